// Typed corrections into CSV values: the worked number and date tables, then the edge cases.
#include <gtest/gtest.h>

#include <QString>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/service/normalize.h"

namespace tavilo {
namespace {

// One readable text per result, so a failing row shows kind and value together.
std::string show(const Json& value) {
    switch (value.kind()) {
        case Json::Kind::Null:
            return "null";
        case Json::Kind::Integer:
            return "integer " + value.integer_text();
        case Json::Kind::Real:
            return "real " + format_real(value.as_double());
        case Json::Kind::String:
            return "text " + value.as_string();
        default:
            return "other";
    }
}

struct Case {
    std::optional<std::string> typed;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.typed.value_or("(null)"); }

class NumberTable : public testing::TestWithParam<Case> {};

TEST_P(NumberTable, GivesTheWorkedResult) {
    EXPECT_EQ(show(normalize_manual(GetParam().typed, "number")), GetParam().expected)
        << "typed: " << GetParam().typed.value_or("(null)");
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, NumberTable,
    testing::Values(Case{"¥165,000-", "integer 165000"}, Case{"165,000", "integer 165000"},
                    Case{"▲1,200", "integer -1200"},
                    Case{"\u2212"
                         "500",
                         "integer -500"},
                    Case{"１２，０００円", "integer 12000"}, Case{"1,200.50円", "real 1200.5"},
                    Case{"12.0", "integer 12"}, Case{".5", "real 0.5"},
                    Case{"\u3000"
                         "165000\u3000",
                         "integer 165000"},
                    Case{"12-34", "text 12-34"}, Case{"abc", "text abc"}, Case{"   ", "null"}));

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, NumberTable,
    testing::Values(Case{std::nullopt, "null"}, Case{"", "null"}, Case{" \t\u3000\u3000 ", "null"},
                    Case{"1２3４", "integer 1234"},
                    // Mathematical bold digits, outside the Basic Multilingual Plane.
                    Case{"\U0001D7D7\U0001D7CE", "integer 90"},
                    Case{"-165,000-", "integer -165000"}, Case{"-0", "integer 0"},
                    Case{"-0.0", "integer 0"}, Case{"5.", "integer 5"}, Case{"-.25", "real -0.25"},
                    Case{"12345678901234567890", "integer 12345678901234567168"},
                    Case{"1" + std::string(30, '0'), "integer 1000000000000000019884624838656"},
                    Case{"-1" + std::string(30, '0'), "integer -1000000000000000019884624838656"},
                    Case{std::string(400, '9'), "text " + std::string(400, '9')},
                    Case{" 1" + std::string(399, '0') + ".5 ",
                         "text 1" + std::string(399, '0') + ".5"},
                    Case{"0." + std::string(400, '0') + "1", "integer 0"},  // rounds to zero
                    Case{"1.2.3", "text 1.2.3"}, Case{"--5", "text --5"}, Case{"円.", "text 円."},
                    Case{"-.", "text -."}, Case{"¥-", "text ¥-"}, Case{"①②", "text ①②"},
                    Case{"\u200B"
                         "12",
                         "integer 12"},
                    Case{"\uFEFF"
                         "x\uFEFF",
                         "text \uFEFF"
                         "x\uFEFF"}));

class DateTable : public testing::TestWithParam<Case> {};

TEST_P(DateTable, GivesTheWorkedResult) {
    EXPECT_EQ(show(normalize_manual(GetParam().typed, "date")), GetParam().expected)
        << "typed: " << GetParam().typed.value_or("(null)");
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, DateTable,
    testing::Values(Case{"令和8年8月10日", "text 2026-08-10"},
                    Case{"令和 8 年 8 月 10 日", "text 2026-08-10"},
                    Case{"令和８年８月１０日", "text 2026-08-10"},
                    Case{"2026/8/1", "text 2026-08-01"}, Case{"2026年8月1日", "text 2026-08-01"},
                    Case{"2026.8.1", "text 2026-08-01"}, Case{"2026-08-01", "text 2026-08-01"},
                    Case{"２０２６年８月１日", "text 2026-08-01"},
                    Case{"令和元年5月1日", "text 令和元年5月1日"}, Case{"26/8/1", "text 26/8/1"},
                    Case{"２０２６／８／１", "text ２０２６／８／１"},
                    Case{"2026/8/1（金）", "text 2026/8/1（金）"}));

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DateTable,
    testing::Values(
        Case{std::nullopt, "null"}, Case{"\u3000", "null"},
        Case{"令和0年1月1日", "text 2018-01-01"}, Case{"令和008年08月010", "text 2026-08-10"},
        Case{"令和99999999999999999999年1月1日", "text 100000000000000002017-01-01"},
        Case{"2026年8/1", "text 2026-08-01"}, Case{" 2026 / 8 / 1 日\u3000", "text 2026-08-01"},
        Case{"0026-1-1", "text 0026-01-01"}, Case{"20261/8/1", "text 20261/8/1"},
        Case{"2026/123/1", "text 2026/123/1"}, Case{"2026/8/1日日", "text 2026/8/1日日"},
        Case{"2026/8", "text 2026/8"}, Case{"令和8年8月", "text 令和8年8月"},
        Case{"2026\u200B/8/1", "text 2026\u200B/8/1"}));

// Other minus marks and the full-width point read as their ASCII forms; letters between digits
// and dates that cannot exist stay as typed, beside unchanged rows that guard the old reading.
struct TypedCase {
    const char* name;
    std::string typed;
    const char* type;
    std::string expected;
};

void PrintTo(const TypedCase& c, std::ostream* out) { *out << c.typed << " as " << c.type; }

class SignsPointsAndImpossibleValues : public testing::TestWithParam<TypedCase> {};

TEST_P(SignsPointsAndImpossibleValues, GiveTheExpectedValue) {
    EXPECT_EQ(show(normalize_manual(GetParam().typed, GetParam().type)), GetParam().expected)
        << "typed: " << GetParam().typed;
}

INSTANTIATE_TEST_SUITE_P(
    Corrections, SignsPointsAndImpossibleValues,
    testing::Values(
        // Unchanged.
        TypedCase{"BlackTriangle", "▲1,200", "number", "integer -1200"},
        TypedCase{"YenAfter", "1,200円", "number", "integer 1200"},
        TypedCase{"Point", "12.5", "number", "real 12.5"},
        TypedCase{"TrailingDash", "¥165,000-", "number", "integer 165000"},
        TypedCase{"LettersAround", "USD 12.5 ドル", "number", "real 12.5"},
        TypedCase{"WesternDate", "2026/8/10", "date", "text 2026-08-10"},
        TypedCase{"ReiwaDate", "令和8年8月10日", "date", "text 2026-08-10"},
        TypedCase{"YearEnd", "2026年12月31日", "date", "text 2026-12-31"},
        // Full-width hyphen-minus, white triangle, full-width full stop.
        TypedCase{"FullWidthMinus", "\uFF0D1,200", "number", "integer -1200"},
        TypedCase{"FullWidthMinusAlone", "\uFF0D", "number", "text \uFF0D"},
        TypedCase{"WhiteTriangle", "△500", "number", "integer -500"},
        TypedCase{"WhiteTriangleAlone", "△", "number", "text △"},
        TypedCase{"WhiteTriangleTwice", "△△5", "number", "text △△5"},
        TypedCase{"FullWidthPoint", "１２\uFF0E５", "number", "real 12.5"},
        TypedCase{"FullWidthPointFirst", "\uFF0E５", "number", "real 0.5"},
        TypedCase{"FullWidthMinusAndPoint", "\uFF0D１２\uFF0E５", "number", "real -12.5"},
        TypedCase{"TwoPointsMixed", "1.2\uFF0E3", "number", "text 1.2\uFF0E3"},
        // Letters between digits.
        TypedCase{"Exponent", "1.5e3", "number", "text 1.5e3"},
        TypedCase{"ExponentOfWhole", "1e3", "number", "text 1e3"},
        TypedCase{"CapitalExponent", "2E5", "number", "text 2E5"},
        TypedCase{"LetterInside", "12a3", "number", "text 12a3"},
        TypedCase{"FullWidthLetterInside", "１２ａ３", "number", "text １２ａ３"},
        TypedCase{"KanjiInside", "1万2000", "number", "text 1万2000"},
        // Dates that cannot exist, in every accepted form.
        TypedCase{"MonthAndDayTooLarge", "2026/13/45", "date", "text 2026/13/45"},
        TypedCase{"MonthZero", "2026/0/10", "date", "text 2026/0/10"},
        TypedCase{"DayZero", "2026-8-0", "date", "text 2026-8-0"},
        TypedCase{"DayOfShortMonth", "2026.4.31", "date", "text 2026.4.31"},
        TypedCase{"February30", "2026-2-30", "date", "text 2026-2-30"},
        TypedCase{"February29OfCommonYear", "2026-2-29", "date", "text 2026-2-29"},
        TypedCase{"February29Of2025", "2025-2-29", "date", "text 2025-2-29"},
        TypedCase{"February29OfLeapYear", "2024-2-29", "date", "text 2024-02-29"},
        TypedCase{"February29Of1900", "1900-2-29", "date", "text 1900-2-29"},
        TypedCase{"February29Of2000", "2000-2-29", "date", "text 2000-02-29"},
        TypedCase{"KanjiDateDay32", "２０２６年１月３２日", "date", "text ２０２６年１月３２日"},
        TypedCase{"ReiwaDay32", "令和8年8月32日", "date", "text 令和8年8月32日"},
        TypedCase{"ReiwaMonth13", "令和8年13月1日", "date", "text 令和8年13月1日"},
        TypedCase{"ReiwaMonth123", "令和8年123月1日", "date", "text 令和8年123月1日"},
        TypedCase{"ReiwaFebruary29OfCommonYear", "令和8年2月29日", "date", "text 令和8年2月29日"},
        TypedCase{"ReiwaFebruary29OfLeapYear", "令和6年2月29日", "date", "text 2024-02-29"},
        TypedCase{"ReiwaPaddedDay", "令和8年02月0029日", "date", "text 令和8年02月0029日"}),
    [](const testing::TestParamInfo<TypedCase>& info) { return std::string(info.param.name); });

TEST(ParseDate, AnswersNoneForTextThatIsNoDate) {
    EXPECT_EQ(_parse_date("2026年8月1日"), "2026-08-01");
    EXPECT_EQ(_parse_date("令和元年5月1日"), std::nullopt);
    // Written in the ISO form, an impossible date reads back the same, so ask the parser.
    EXPECT_EQ(_parse_date("2026-02-29"), std::nullopt);
    EXPECT_EQ(_parse_date("2026-02-30"), std::nullopt);
    EXPECT_EQ(_parse_date("2024-02-29"), "2024-02-29");
    EXPECT_EQ(_parse_date(""), std::nullopt);
}

TEST(NormalizeManual, OtherTypesGiveTheTrimmedText) {
    const std::string typed = "\u3000株式会社 テスト ";
    for (const std::optional<std::string>& type :
         {std::optional<std::string>("string"), std::optional<std::string>(),
          std::optional<std::string>("boolean")}) {
        EXPECT_EQ(show(normalize_manual(typed, type)), "text 株式会社 テスト");
        EXPECT_EQ(show(normalize_manual("165,000", type)), "text 165,000");
    }
}

TEST(NormalizeManual, TrimsExactlyTheListedWhiteSpace) {
    const char32_t listed[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                               0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                               0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : listed) {
        EXPECT_TRUE(is_manual_white_space(c)) << std::hex << unsigned(c);
        const std::string blank =
            QString::fromUcs4(&c, 1).toUtf8().toStdString();  // one character, in UTF-8
        EXPECT_EQ(show(normalize_manual(blank + "a" + blank, "string")), "text a")
            << std::hex << unsigned(c);
    }
    for (char32_t c : {char32_t(0x200B), char32_t(0xFEFF), char32_t(0x180E), char32_t(0x08),
                       char32_t(0x2060), char32_t(0x00)}) {
        EXPECT_FALSE(is_manual_white_space(c)) << std::hex << unsigned(c);
    }
    EXPECT_EQ(show(normalize_manual("\u200B", "string")), "text \u200B");
}

}  // namespace
}  // namespace tavilo
