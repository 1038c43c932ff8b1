// The field rules on rows of text, without the recogniser: what each field takes from the
// lines of a page, its normalised form, and the review action its reasons lead to.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/local/invoice_rules.h"
#include "core/local/local_engine.h"
#include "core/review/triage.h"
#include "core/service/fields.h"

using namespace tavilo;

namespace tavilo {
// Failures name the action as the window does.
void PrintTo(Action action, std::ostream* out) { *out << action_text(action); }
}  // namespace tavilo

namespace {

constexpr int GLYPH_PX = 40, ROW_PITCH = 60, CELL_GAP_PX = 200;

// Rows from text: one string a row, cells split at tabs, each character 40 px wide and 40 px
// high, rows 60 px apart, confidence 95; a row written with a leading "?" was read with
// confidence 50.
std::vector<PageRow> rows_of(const std::vector<std::string>& lines) {
    std::vector<PageRow> rows;
    for (std::size_t r = 0; r < lines.size(); ++r) {
        std::string_view line = lines[r];
        float confidence = 95;
        if (!line.empty() && line.front() == '?') {
            confidence = 50;
            line.remove_prefix(1);
        }
        const int top = int(r) * ROW_PITCH;
        PageRow row;
        int x = 0;
        PageCell cell;
        for (std::size_t i = 0; i < line.size();) {
            const std::size_t start = i;
            decode_utf8(line, i);
            const std::string one(line.substr(start, i - start));
            if (one == "\t") {
                row.cells.push_back(std::move(cell));
                cell = {};
                x += CELL_GAP_PX;
            } else if (one == " ") {
                cell.chars.push_back({one, {}, 100});
                x += GLYPH_PX / 2;
            } else {
                cell.chars.push_back({one, {x, top, x + GLYPH_PX, top + 40}, confidence});
                x += GLYPH_PX;
            }
        }
        row.cells.push_back(std::move(cell));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> field_names() {
    std::vector<std::string> names;
    for (const FieldSpec& field : INVOICE_FIELDS) names.push_back(field.name);
    return names;
}

struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* field;
    const char* printed;           // "" when nothing is found
    Json normalized;               // null for text fields and values that cannot be normalised
    std::optional<Action> action;  // none: the value is sure
};

const std::optional<Action> SURE;
const std::optional<Action> TYPE_IN = Action::TYPE_IN, CHOOSE = Action::CHOOSE,
                            COMPARE = Action::COMPARE;

// Reads the lines as a page answer and checks one field through the review's own triage.
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const Json answer = local_answer(read_fields(rows_of(c.lines), INVOICE_FIELDS), 2000, 3000,
                                     INVOICE_FIELDS, "test");
    const Json& data = answer["data"];
    const Json& value = data["values"][c.field];
    if (*c.printed) {
        ASSERT_TRUE(value.is_string()) << write_json_compact(value);
        EXPECT_EQ(value.as_string(), c.printed);
    } else {
        EXPECT_TRUE(value.is_null()) << write_json_compact(value);
    }
    EXPECT_EQ(data["cells"][c.field]["normalized"]["value"], c.normalized)
        << write_json_compact(data["cells"][c.field]);
    std::optional<Action> action;
    for (const ReviewItem& item : triage_cells(answer, field_names()))
        if (item.path == c.field) action = item.action;
    EXPECT_EQ(action, c.action) << write_json_compact(data["cells"][c.field]["review"]);
}

}  // namespace

TEST(InvoiceRules, IssueDate) {
    const Case cases[] = {
        {"kanji", {"発行日 2026年1月5日"}, "issue_date", "2026年1月5日", "2026-01-05", SURE},
        {"slashes in the next cell",
         {"請求日\t2026/01/05"},
         "issue_date",
         "2026/01/05",
         "2026-01-05",
         SURE},
        {"hyphens, one digit", {"日付 2026-1-5"}, "issue_date", "2026-1-5", "2026-01-05", SURE},
        {"reiwa", {"発行日 令和7年3月15日"}, "issue_date", "令和7年3月15日", "2025-03-15", SURE},
        {"reiwa first year",
         {"令和元年5月1日"},
         "issue_date",
         "令和元年5月1日",
         "2019-05-01",
         SURE},
        {"heisei last day",
         {"発行日 平成31年4月30日"},
         "issue_date",
         "平成31年4月30日",
         "2019-04-30",
         SURE},
        {"R with points", {"発行日 R6.1.5"}, "issue_date", "R6.1.5", "2024-01-05", SURE},
        {"full-width digits",
         {"発行日 ２０２６年１月５日"},
         "issue_date",
         "２０２６年１月５日",
         "2026-01-05",
         SURE},
        {"due date passed over",
         {"お支払期限 2026年2月28日", "発行日 2026年1月5日"},
         "issue_date",
         "2026年1月5日",
         "2026-01-05",
         SURE},
        {"deadline before まで passed over",
         {"2026年2月10日までにお振込みください", "2026年1月20日"},
         "issue_date",
         "2026年1月20日",
         "2026-01-20",
         SURE},
        {"two unlabelled dates: the first, to choose",
         {"2026年1月20日", "作業完了 2026年1月18日"},
         "issue_date",
         "2026年1月20日",
         "2026-01-20",
         CHOOSE},
        {"a day that does not exist",
         {"発行日 2026年2月30日"},
         "issue_date",
         "2026年2月30日",
         Json(),
         TYPE_IN},
        {"heisei after its end",
         {"発行日 平成31年5月1日"},
         "issue_date",
         "平成31年5月1日",
         Json(),
         TYPE_IN},
        {"no date", {"請求書"}, "issue_date", "", Json(), TYPE_IN},
        {"only a due date", {"支払期限 2026年2月28日"}, "issue_date", "", Json(), TYPE_IN},
        {"read with low confidence",
         {"?発行日 2026年1月5日"},
         "issue_date",
         "2026年1月5日",
         "2026-01-05",
         COMPARE},
    };
    for (const Case& c : cases) check(c);
}

TEST(InvoiceRules, TotalAndTax) {
    const std::vector<std::string> invoice = {"ご請求金額 ¥13,200-", "小計\t12,000",
                                              "消費税(10%)\t1,200", "合計\t13,200"};
    const Case cases[] = {
        {"invoice total", invoice, "total_amount", "¥13,200-", Json(13200), SURE},
        {"invoice tax beside its rate", invoice, "tax_amount", "1,200", Json(1200), SURE},
        {"円 after the amount",
         {"合計金額 55,000円（税込）", "消費税額 5,000円"},
         "total_amount",
         "55,000円",
         Json(55000),
         SURE},
        {"receipt total without a word, fitting its 8 % tax",
         {"¥1,080-", "内消費税 ¥80 (8%)"},
         "total_amount",
         "¥1,080-",
         Json(1080),
         SURE},
        {"backslash for yen, point for comma, cleared by the tax",
         {"合計 \\1.080", "内消費税 ¥80"},
         "total_amount",
         "¥1.080",
         Json(1080),
         SURE},
        {"point for comma, nothing to check it",
         {"合計 ¥1.080"},
         "total_amount",
         "¥1.080",
         Json(1080),
         COMPARE},
        {"full-width digits",
         {"合計\t￥２，２００", "(内消費税等\t¥200)"},
         "total_amount",
         "￥２，２００",
         Json(2200),
         SURE},
        {"paid and change are not the total",
         {"合計 ¥2,200", "お預り ¥3,000", "お釣り ¥800"},
         "total_amount",
         "¥2,200",
         Json(2200),
         SURE},
        {"no tax printed", {"合計 ¥2,200", "お預り ¥3,000"}, "tax_amount", "", Json(), TYPE_IN},
        {"the word 合計 misread: the money that fits the tax",
         {"文庫本\t¥1,320", "Si\t¥2,200", "(内消費税等\t¥200)"},
         "total_amount",
         "¥2,200",
         Json(2200),
         SURE},
        {"two totals that disagree",
         {"ご請求金額 ¥18,200", "合計 13,200"},
         "total_amount",
         "¥18,200",
         Json(18200),
         CHOOSE},
        {"the total that fits the tax wins",
         {"ご請求金額 ¥18,200", "合計 13,200", "消費税 1,200"},
         "total_amount",
         "13,200",
         Json(13200),
         SURE},
        {"a tax that fits neither rate",
         {"合計 10,000", "消費税 500"},
         "tax_amount",
         "500",
         Json(500),
         COMPARE},
        {"a blank inside the number",
         {"合計金額 ¥3 14,172", "消費税額 23,272"},
         "total_amount",
         "¥3 14,172",
         Json(314172),
         SURE},
        {"the amount under its word, nothing on the page to confirm it",
         {"ご請求金額", "¥13,200-"},
         "total_amount",
         "¥13,200-",
         Json(13200),
         COMPARE},
        {"the amount under its word, its tax beside it",
         {"ご請求金額", "¥13,200-", "消費税 ¥1,200"},
         "total_amount",
         "¥13,200-",
         Json(13200),
         SURE},
        {"smaller than the subtotal: a digit lost",
         {"小計 290,900", "合計 31,417"},
         "total_amount",
         "31,417",
         Json(31417),
         COMPARE},
        {"postal code, telephone and time are no money",
         {"〒100-0001 東京都千代田区1-2-3", "TEL 03-1234-5678", "14:32"},
         "total_amount",
         "",
         Json(),
         TYPE_IN},
        {"read with low confidence",
         {"?合計 ¥2,200"},
         "total_amount",
         "¥2,200",
         Json(2200),
         COMPARE},
    };
    for (const Case& c : cases) check(c);
}

TEST(InvoiceRules, Vendor) {
    const Case cases[] = {
        {"the addressee before 御中 is passed over",
         {"株式会社サンプル商事 御中", "有限会社テスト工業", "〒100-0001 東京都千代田区1-2-3"},
         "vendor",
         "有限会社テスト工業",
         Json(),
         SURE},
        {"a person before 様, on the row of the date",
         {"山田 太郎 様\t請求日 2026/01/05", "合同会社みどり企画"},
         "vendor",
         "合同会社みどり企画",
         Json(),
         SURE},
        {"御中 on the row below the addressee",
         {"有限会社テスト工業", "御中", "株式会社ABCシステムズ", "〒220-0012 神奈川県横浜市西区"},
         "vendor",
         "株式会社ABCシステムズ",
         Json(),
         SURE},
        {"a company ending in 様 is an addressee",
         {"株式会社ABCシステムズ 様", "株式会社ミナト商店"},
         "vendor",
         "株式会社ミナト商店",
         Json(),
         SURE},
        {"the name over the registration number",
         {"株式会社北斗物流", "株式会社青葉システム", "登録番号 T1234567890123"},
         "vendor",
         "株式会社青葉システム",
         Json(),
         SURE},
        {"label and telephone cut off",
         {"請求元：株式会社ミナト商店 TEL 03-1234-5678"},
         "vendor",
         "株式会社ミナト商店",
         Json(),
         SURE},
        {"(株) for 株式会社",
         {"(株)ミナト商店", "登録番号 T1234567890123"},
         "vendor",
         "(株)ミナト商店",
         Json(),
         SURE},
        {"a blank read inside 株式会社",
         {"株 式会社ABCシステムズ"},
         "vendor",
         "株 式会社ABCシステムズ",
         Json(),
         SURE},
        {"two companies, neither the issuer's block",
         {"株式会社北斗物流", "株式会社青葉システム"},
         "vendor",
         "株式会社北斗物流",
         Json(),
         CHOOSE},
        {"no legal form: the name over the registration number, to choose",
         {"ひかり書店", "登録番号 T5555666677778"},
         "vendor",
         "ひかり書店",
         Json(),
         CHOOSE},
        {"only the addressee", {"株式会社サンプル商事 御中"}, "vendor", "", Json(), TYPE_IN},
        {"read with low confidence",
         {"?株式会社ミナト商店"},
         "vendor",
         "株式会社ミナト商店",
         Json(),
         COMPARE},
    };
    for (const Case& c : cases) check(c);
}

TEST(InvoiceRules, Subject) {
    const Case cases[] = {
        {"件名 and a colon", {"件名：事務用品一式"}, "subject", "事務用品一式", Json(), SURE},
        {"件名 with the subject in the next cell",
         {"件名:\t3月分 保守サービス料"},
         "subject",
         "3月分 保守サービス料",
         Json(),
         SURE},
        {"但し on a receipt", {"但し お品代として"}, "subject", "お品代として", Json(), SURE},
        {"品名 names one item: to choose",
         {"品名 ソフトウェア利用料"},
         "subject",
         "ソフトウェア利用料",
         Json(),
         CHOOSE},
        {"a table headed 品名: its first item, to choose",
         {"品名\t数量\t単価\t金額", "コピー用紙\t5\t1,000\t5,000"},
         "subject",
         "コピー用紙",
         Json(),
         CHOOSE},
        {"件名 before the table",
         {"件名：事務用品一式", "品名\t数量", "コピー用紙\t5"},
         "subject",
         "事務用品一式",
         Json(),
         SURE},
        {"a sentence about the content", {"内容をご確認ください"}, "subject", "", Json(), TYPE_IN},
        {"nothing", {"請求書"}, "subject", "", Json(), TYPE_IN},
    };
    for (const Case& c : cases) check(c);
}

TEST(InvoiceRules, FieldsOutsideTheInvoiceSetAreReadAfterTheirLabels) {
    FieldSpec due{"due_date", "date", {}, std::vector<std::string>{"支払期限"}, {}, {}, {}, {}, {}};
    FieldSpec paid{"paid", "number", {}, std::string("お預り"), {}, {}, {}, {}, {}};
    FieldSpec bank{"bank", "string", {}, std::string("振込先"), {}, {}, {}, {}, {}};
    FieldSpec absent{"order", "string", {}, std::string("注文番号"), {}, {}, {}, {}, {}};
    const auto readings = read_fields(
        rows_of({"お支払期限 2026年2月28日", "お預り ¥3,000", "振込先：みずほ銀行 丸の内支店"}),
        {due, paid, bank, absent});
    EXPECT_EQ(readings.at("due_date").normalized, Json("2026-02-28"));
    EXPECT_EQ(readings.at("paid").normalized, Json(3000));
    EXPECT_EQ(readings.at("bank").printed, "みずほ銀行 丸の内支店");
    EXPECT_EQ(readings.at("order").reasons, std::vector<std::string>{"missing"});
}

TEST(InvoiceRules, TaxConsistency) {
    struct Row {
        long long total, tax;
        bool consistent;
    };
    const Row rows[] = {
        {13200, 1200, true}, {1080, 80, true},      {2160, 160, true},   {1000, 91, true},
        {1000, 90, true},    {1000, 92, false},     {10000, 500, false}, {0, 0, false},
        {100, 100, false},   {314172, 23272, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(tax_consistent(row.total, row.tax), row.consistent)
            << row.total << " " << row.tax;
}

TEST(InvoiceRules, SecondReadingsAgree) {
    struct Row {
        const char* type;
        const char* first;
        const char* second;
        bool agree;
    };
    const Row rows[] = {
        {"number", "¥13,200-", "¥13,200", true},
        {"number", "¥13,200", "¥18,200", false},
        {"date", "令和7年3月15日", "令和7年3月16日", false},
        {"date", "2026/01/05", "2026/01/05", true},
        {"string", "株式会社東和電", "株式会社東和電機", false},
        {"string", "3月分 保守サービス料", "3月分保守サービス料。", true},
        {"string", "ＡＢＣ", "ABC", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(readings_agree(row.type, row.first, row.second), row.agree) << row.first;
}

// ---- Receipts ----

const std::vector<std::string> STATION_RECEIPT = {
    "えきまえベーカリー",
    "博多駅南口店",
    "福岡県福岡市博多区博多駅前2-1-1",
    "TEL 092-123-4567",
    "登録番号 T1234567890123",
    "2025/10/12(日) 14:32",
    "※クロワッサン\t¥540",
    "レジ袋\t¥110",
    "小計\t¥650",
    "(8%対象\t¥540)",
    "(内消費税\t¥40)",
    "(10%対象\t¥110)",
    "(内消費税\t¥10)",
    "合計\t¥650",
    "お預り\t¥1,000",
    "お釣り\t¥350",
};

std::vector<std::string> with_line(std::vector<std::string> lines, std::size_t at,
                                   std::string line) {
    lines[at] = std::move(line);
    return lines;
}

TEST(InvoiceRules, Receipts) {
    const Case cases[] = {
        {"the shop's name with its branch", STATION_RECEIPT, "vendor",
         "えきまえベーカリー 博多駅南口店", Json(), SURE},
        {"brand and branch on one line",
         with_line(with_line(STATION_RECEIPT, 0, "珈琲館もみじ 本店"), 1,
                   "東京都新宿区西新宿1-5-2"),
         "vendor", "珈琲館もみじ 本店", Json(), SURE},
        {"the operating company is not the shop",
         with_line(STATION_RECEIPT, 3, "運営 株式会社みなと商事"), "vendor",
         "えきまえベーカリー 博多駅南口店", Json(), SURE},
        {"the total confirmed by the rates and the change", STATION_RECEIPT, "total_amount", "¥650",
         650, SURE},
        {"a damaged 合計 label: the arithmetic finds the total",
         with_line(STATION_RECEIPT, 13, "合言十\t¥650"), "total_amount", "¥650", 650, SURE},
        {"no 対象 line and no お預り as the total",
         {"スーパーあおば", "小計\t¥4,400", "(8%対象\t¥750)", "(内消費税\t¥55)",
          "(10%対象\t¥3,650)", "(内消費税\t¥331)", "合言十\t¥4,400", "お預り\t¥5,000",
          "お釣り\t¥600"},
         "total_amount",
         "¥4,400",
         4400,
         SURE},
        {"お預り − お釣り confirms a total whose label is lost",
         {"いちば屋", "食パン\t¥220", "牛乳\t¥198", "\t¥418", "お預り\t¥1,000", "お釣\t¥582"},
         "total_amount",
         "¥418",
         418,
         SURE},
        {"two rates: the taxes summed", STATION_RECEIPT, "tax_amount", "¥50", 50, SURE},
        {"two rates on tax lines of their own",
         {"ドラッグひまわり", "8%対象\t¥1,258", "内消費税等 8%\t¥93", "10%対象\t¥121",
          "内消費税等 10%\t¥11", "合計\t¥1,379", "お預り\t¥2,000", "お釣り\t¥621"},
         "tax_amount",
         "¥104",
         104,
         SURE},
        {"合計's label lost, the 小計 printed again",
         {"寿司いさり", "小計\t2,018", "(LO%xt SR\t1,388)", "(内消費税\t126)", "(8%対象\t630)",
          "(内消費税\t46)", "83\t¥2,018", "お預かり\t3,000", "お的\t982"},
         "total_amount",
         "¥2,018",
         2018,
         SURE},
        {"an item above the 小計 that costs as much is no second place",
         {"ご請求金額59,290\t(税込)", "ボールペン\t7\t7,700\t53,900", "小計\t53,900",
          "消費税額\t5,390", "Ba\t59,290"},
         "total_amount",
         "59,290",
         59290,
         SURE},
        {"a total that fits one rate's tax on a page of two rates is no check",
         {"寿司いさり", "(LO%xt SR\t1,388)", "(内消費税\t126)", "(8%対象\t630)", "(内消費税\t46)",
          "83\t¥2,018"},
         "total_amount",
         "1,388",
         1388,
         COMPARE},
        {"a total no check confirms is flagged",
         {"いちば屋", "食パン\t¥220", "合計\t¥220"},
         "total_amount",
         "¥220",
         220,
         COMPARE},
    };
    for (const Case& c : cases) check(c);
}

TEST(InvoiceRules, PerRateSumsAndTheRegistrationNumber) {
    const auto field = [](const char* name, const char* type) {
        return FieldSpec{name, type, {}, {}, {}, {}, {}, {}, {}};
    };
    const std::vector<FieldSpec> fields = {field("registration_number", "string"),
                                           field("amount_10", "number"), field("tax_10", "number"),
                                           field("amount_8", "number"), field("tax_8", "number")};
    struct Want {
        const char* name;
        std::vector<std::string> lines;
        Json registration, amount_10, tax_10, amount_8, tax_8;
    };
    const Want wants[] = {
        {"taxes inside the amounts", STATION_RECEIPT, "T1234567890123", 110, 10, 540, 40},
        {"taxes on top (外税)",
         {"小計\t¥2,278", "外税8%対象\t¥2,278", "外税8%\t¥182", "合計\t¥2,460",
          "登録番号：T2602607408890"},
         "T2602607408890",
         Json(),
         Json(),
         2460,
         182},
        {"an invoice's table per rate",
         {"税率区分\t対象金額(税抜)\t消費税", "10%対象\t¥50,000\t¥5,000",
          "8%対象(軽減)\t¥10,000\t¥800", "登録番号 T 1234 5678 9012 3"},
         "T1234567890123",
         55000,
         5000,
         10800,
         800},
    };
    for (const Want& want : wants) {
        SCOPED_TRACE(want.name);
        const auto readings = read_fields(rows_of(want.lines), fields);
        EXPECT_EQ(readings.at("registration_number").printed, want.registration.as_string());
        EXPECT_TRUE(readings.at("registration_number").reasons.empty());
        const std::pair<const char*, Json> sums[] = {{"amount_10", want.amount_10},
                                                     {"tax_10", want.tax_10},
                                                     {"amount_8", want.amount_8},
                                                     {"tax_8", want.tax_8}};
        for (const auto& [name, value] : sums) {
            const FieldReading& reading = readings.at(name);
            EXPECT_EQ(reading.normalized, value) << name;
            if (!value.is_null()) EXPECT_TRUE(reading.reasons.empty()) << name;
            // A rate the page does not print is no value to type in.
            if (value.is_null()) EXPECT_FALSE(reading.found() || !reading.reasons.empty()) << name;
        }
    }
}

TEST(InvoiceRules, RegistrationNumberWithItsTMisread) {
    const FieldReading reading = read_registration_number(rows_of({"登録番号12146744741556"}));
    EXPECT_EQ(reading.printed, "T2146744741556");
    EXPECT_EQ(reading.reasons, std::vector<std::string>{"text_mismatch"});  // to compare
    // Fourteen digits elsewhere are no registration number.
    EXPECT_FALSE(read_registration_number(rows_of({"No.12146744741556"})).found());
}

TEST(InvoiceRules, PagesThatAreNoSingleInvoiceSaySo) {
    struct Want {
        const char* name;
        std::vector<std::string> lines;
        const char* note;  // a part of the page's note; "" for none
    };
    const Want wants[] = {
        {"a quote",
         {"御見積書", "株式会社山田製作所 御中", "株式会社北斗物流", "御見積金額\t¥33,000-",
          "合計\t33,000"},
         "（見積書）"},
        {"a cover letter",
         {"2025年5月10日", "株式会社中央建設 御中", "株式会社青葉システム", "書類送付のご案内",
          "拝啓 時下ますますご清栄のこととお慶び申し上げます。", "請求書 1部"},
         "（送付状）"},
        {"four receipts side by side",
         {"いちば屋\tいちば屋", "小計\t¥220\t小計\t¥310", "お釣り\t¥80\tお釣り\t¥690",
          "いちば屋\tいちば屋", "小計\t¥150\t小計\t¥500", "お釣り\t¥50\tお釣り\t¥0"},
         "領収書が4枚"},
        {"an invoice", {"請求書", "株式会社サンプル商事 御中", "ご請求金額\t¥13,200"}, ""},
        {"a receipt", STATION_RECEIPT, ""},
    };
    for (const Want& want : wants) {
        SCOPED_TRACE(want.name);
        const PageReading page = read_page(rows_of(want.lines), INVOICE_FIELDS);
        const Json answer =
            local_answer(page.fields, 2000, 3000, INVOICE_FIELDS, "test", page.notes);
        const Json& notes = answer["data"]["review"]["notes"];
        if (!*want.note) {
            EXPECT_EQ(notes.size(), 0u) << write_json_compact(notes);
            continue;
        }
        ASSERT_EQ(notes.size(), 1u) << write_json_compact(notes);
        const std::string issue = notes.as_array()[0]["issue"].as_string();
        EXPECT_NE(issue.find(want.note), std::string::npos) << issue;
        // Nothing on such a page is taken as an invoice's value without a person.
        std::set<std::string> flagged;
        for (const ReviewItem& item : triage_cells(answer, field_names()))
            flagged.insert(item.path);
        for (const FieldSpec& field : FIVE_INVOICE_FIELDS)
            EXPECT_TRUE(flagged.count(field.name)) << field.name;
        // Its note reaches the sheet's notes as it is.
        EXPECT_EQ(summarize(answer, field_names()).note_messages(),
                  std::vector<std::string>{issue});
    }
}
