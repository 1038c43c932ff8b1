// JSON: member order, exact integers, reals kept apart, and the three writer forms.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/base/json.h"
#include "core/base/utf8.h"

using namespace tavilo;

TEST(Json, ResponseSurvivesParseAndCompactWriteUnchanged) {
    // Reals, integers beyond 64 bits, nested member order, non-ASCII text and escapes.
    const std::string text =
        R"({"data": {"values": {"vendor": "株式会社テスト", "total_amount": 12345}, )"
        R"("z": 1.0, "a": -0.5, "big": 123456789012345678901234567890, )"
        R"("neg": -98765432109876543210, "u64": 18446744073709551615, )"
        R"("tiny": 1e-05, "huge": 1e+16, "emoji": "😀", "ctl": "a\"b\\c\n\u0001/)"
        "\x7f"
        R"(", "list": [true, false, null, [], {}]}, "ok": 0.0001})";
    Json value = parse_json(text);
    EXPECT_EQ(write_json_compact(value), text);
    EXPECT_EQ(parse_json(write_json_compact(value)), value);

    const Json& data = value["data"];
    EXPECT_EQ(data.as_object()[0].first, "values");
    EXPECT_EQ(data.as_object()[1].first, "z");
    EXPECT_TRUE(data["z"].is_real());
    EXPECT_TRUE(data["big"].is_integer());
    EXPECT_EQ(data["big"].integer_text(), "123456789012345678901234567890");
    EXPECT_FALSE(data["big"].as_int64().has_value());
    EXPECT_EQ(data["neg"].integer_text(), "-98765432109876543210");
    EXPECT_EQ(data["u64"].integer_text(), "18446744073709551615");
    EXPECT_EQ(data["values"]["total_amount"].as_int64(), 12345);
}

TEST(Json, NumberKindsOnParse) {
    struct Case {
        const char* text;
        Json::Kind kind;
        const char* written;
    };
    const Case cases[] = {
        {"0", Json::Kind::Integer, "0"},
        {"-0", Json::Kind::Integer, "0"},  // an integer has no negative zero
        {"-0.0", Json::Kind::Real, "-0.0"},
        {"1.0", Json::Kind::Real, "1.0"},
        {"1E2", Json::Kind::Real, "100.0"},
        {"9223372036854775807", Json::Kind::Integer, "9223372036854775807"},
        {"-9223372036854775808", Json::Kind::Integer, "-9223372036854775808"},
        {"-9223372036854775809", Json::Kind::Integer, "-9223372036854775809"},
        {"100000000000000000000000000000000000000000", Json::Kind::Integer,
         "100000000000000000000000000000000000000000"},
        {"1e400", Json::Kind::Null, nullptr},  // beyond double: refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.written) {
            EXPECT_THROW(parse_json(c.text), JsonError);
            continue;
        }
        Json value = parse_json(c.text);
        EXPECT_EQ(value.kind(), c.kind);
        EXPECT_EQ(write_json_compact(value), c.written);
    }
}

TEST(Json, InvalidTextsAreRefused) {
    const char* cases[] = {"",     "{",   "[1,]",     "{\"a\" 1}", "\xEF\xBB\xBF{}",
                           "{} x", "nul", "\"\xFF\"", "01"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_json(text), JsonError);
        EXPECT_FALSE(try_parse_json(text).has_value());
    }
    EXPECT_THROW(parse_json(std::string(10000, '[') + std::string(10000, ']')), JsonError);
}

// A refusal says why, so that a file holding one refused value can say what costs it.
TEST(Json, RefusalsSayWhy) {
    struct Case {
        const char* name;
        std::string text;
        JsonFault fault;
    };
    const Case cases[] = {
        {"an integer of 401 digits", "{\"v\": 1" + std::string(400, '0') + "}",
         JsonFault::number_out_of_range},
        {"a real beyond a double", "[1e400]", JsonFault::number_out_of_range},
        {"nesting deeper than the reader goes", std::string(600, '[') + std::string(600, ']'),
         JsonFault::too_deep},
        {"a byte order mark", "\xEF\xBB\xBF{}", JsonFault::byte_order_mark},
        {"cut short", "{\"v\": ", JsonFault::syntax},
        {"a bad escape", "\"\\x\"", JsonFault::syntax},
        {"text that is not UTF-8", "\"\xFF\"", JsonFault::syntax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_json(c.text);
            ADD_FAILURE() << "read";
        } catch (const JsonParseError& refused) {
            EXPECT_EQ(refused.fault(), c.fault) << refused.what();
        }
    }
    // The largest integers a double still holds are read exactly.
    const std::string largest = "1" + std::string(308, '0');
    EXPECT_EQ(parse_json(largest).integer_text(), largest);
}

TEST(Json, RepeatedNameKeepsFirstPlaceAndLastValue) {
    Json value = parse_json(R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_EQ(write_json_compact(value), R"({"a": 3, "b": 2})");
}

TEST(Json, AsciiFormEscapesUtf16Units) {
    Json body = Json::object();
    body.set("name", "請求日");
    body.set("emoji", "x😀");
    body.set("ctl", "\t\x1f");
    body.set("min", 0);
    body.set("real", 0.5);
    const std::string expected =
        R"({"name": "\u8acb\u6c42\u65e5", "emoji": "x\ud83d\ude00", "ctl": "\t\u001f", )"
        R"("min": 0, "real": 0.5})";
    EXPECT_EQ(write_json_ascii(body), expected);
    EXPECT_EQ(parse_json(write_json_ascii(body)), body);
    // A cut UTF-8 sequence, as in a file name from another system: U+FFFD, in every form.
    EXPECT_EQ(write_json_ascii(Json("a\xC3")), R"("a\ufffd")");
    EXPECT_EQ(write_json_compact(Json("a\xC3"
                                      "b")),
              "\"a\xEF\xBF\xBD"
              "b\"");
    EXPECT_EQ(valid_utf8("\x90\xbfok\xE8\xAB\x8B"), "\xEF\xBF\xBD\xEF\xBF\xBDok\xE8\xAB\x8B");
}

TEST(Utf8, EncodedCodePointsDecodeBackAtEveryLength) {
    const std::pair<char32_t, std::string_view> cases[] = {
        {U'A', "A"},
        {0x00A5, "\xC2\xA5"},           // ¥, two bytes
        {0x7FF, "\xDF\xBF"},            // the last of two bytes
        {0xFF0D, "\xEF\xBC\x8D"},       // －, three bytes
        {0x1F600, "\xF0\x9F\x98\x80"},  // an emoji, four bytes
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    std::u32string all;
    std::string all_bytes;
    for (const auto& [code_point, bytes] : cases) {
        EXPECT_EQ(encode_utf8(code_point), bytes);
        std::size_t at = 0;
        EXPECT_EQ(decode_utf8(bytes, at), code_point);
        all += code_point;
        all_bytes += bytes;
    }
    EXPECT_EQ(encode_utf8(all), all_bytes);
}

TEST(Json, PrettyFormIndentsByTwo) {
    Json value = parse_json(R"({"a": [1, {"b": "日本"}], "e": {}, "f": []})");
    EXPECT_EQ(write_json_pretty(value),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"日本\"\n    }\n  ],\n"
              "  \"e\": {},\n  \"f\": []\n}");
}

TEST(Json, FormatRealNotation) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {1e16, "1e+16"},
        {1.2345e16, "1.2345e+16"},
        {1e15, "1000000000000000.0"},
        {123.456, "123.456"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {9007199254740993.0, "9007199254740992.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_real(c.value), c.text);
    EXPECT_THROW(format_real(std::nan("")), JsonError);
}

TEST(Json, FormatRealReadsBackAsTheSameDouble) {
    std::mt19937_64 random(20261215);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        std::string text = format_real(value);
        ASSERT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
        Json back = parse_json(text);
        ASSERT_TRUE(back.is_real()) << text;
        ASSERT_EQ(back.as_double(), value) << text;
        // Shortest: the same value rounded to one significant digit fewer reads back otherwise.
        std::string mantissa = text.substr(0, text.find('e'));
        std::string digits;
        for (char c : mantissa)
            if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        digits.erase(digits.find_last_not_of('0') + 1);
        if (digits.size() > 1) {
            char shorter[64];
            std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits.size()) - 2,
                          value);
            ASSERT_NE(std::strtod(shorter, nullptr), value) << text;
        }
    }
}

TEST(Json, ObjectEditingKeepsPlaces) {
    Json value;
    value.set("a", 1);
    value.set("b", 2);
    value.set("a", "x");
    EXPECT_EQ(write_json_compact(value), R"({"a": "x", "b": 2})");
    EXPECT_TRUE(value.erase("a"));
    EXPECT_FALSE(value.erase("a"));
    EXPECT_EQ(value["missing"], Json());
    EXPECT_EQ(value.find("missing"), nullptr);
    Json list;
    list.push_back(1.0);
    EXPECT_EQ(write_json_compact(list), "[1.0]");
    EXPECT_THROW(list.set("a", 1), JsonError);
    EXPECT_THROW(Json(1).as_string(), JsonError);
}

TEST(Json, IntegerFromText) {
    EXPECT_EQ(Json::integer_from_text("-000123").integer_text(), "-123");
    EXPECT_EQ(Json::integer_from_text("-0").integer_text(), "0");
    EXPECT_EQ(Json::integer_from_text("123"), Json(123));
    EXPECT_NE(Json(1), Json(1.0));
    for (const char* bad : {"", "-", "1.0", "+1", " 1", "1e3"})
        EXPECT_THROW(Json::integer_from_text(bad), JsonError) << bad;
    EXPECT_DOUBLE_EQ(Json::integer_from_text("123456789012345678901234567890").as_double(),
                     1.2345678901234568e29);
}

TEST(Json, EmptyValues) {
    for (const char* text : {"null", "{}", "[]", "\"\""})
        EXPECT_TRUE(parse_json(text).is_empty_value()) << text;
    for (const char* text : {"0", "false", "\" \"", "[null]", "{\"a\": null}"})
        EXPECT_FALSE(parse_json(text).is_empty_value()) << text;
}
