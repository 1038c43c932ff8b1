// The checks before posting: which (total, tax, date) values flag which cells, duplicates over
// three pages, and that the flags follow corrections made through the review editor and kept
// reviews restored into a new sheet.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/action.h"
#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/review/checks.h"
#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "support.h"

namespace tavilo {
namespace {

using namespace std::chrono;
using Reasons = std::vector<std::string>;

constexpr year_month_day TODAY{year{2026}, December, day{15}};

// One page's answer with normalised values; a null leaves the field unread.
struct Paper {
    Json date;
    Json vendor;
    Json total;
    Json tax;
    std::string flagged_tax_reason = "";  // a service flag on the tax cell
};

std::string answer_of(const Paper& paper) {
    Json values = Json::object();
    Json cells = Json::object();
    const std::pair<const char*, const Json*> fields[] = {{"issue_date", &paper.date},
                                                          {"vendor", &paper.vendor},
                                                          {"total_amount", &paper.total},
                                                          {"tax_amount", &paper.tax}};
    for (const auto& [name, value] : fields) {
        if (value->is_null()) continue;
        values.set(name, Json(value_text(*value)));
        Json cell = Json::object();
        if (value->is_number() || std::string(name) == "issue_date")
            cell.set("normalized", Json(JsonObject{{"value", *value}}));
        cells.set(name, cell);
    }
    values.set("subject", Json("件名"));
    if (!paper.flagged_tax_reason.empty()) {
        Json tax = cells["tax_amount"];
        tax.set("review",
                Json(JsonObject{{"reasons", Json(JsonArray{Json(paper.flagged_tax_reason)})}}));
        cells.set("tax_amount", tax);
    }
    return write_json_compact(
        Json(JsonObject{{"data", Json(JsonObject{{"values", values}, {"cells", cells}})}}));
}

BatchResult batch_of(const std::vector<Paper>& papers) {
    BatchResult batch;
    for (std::size_t i = 0; i < papers.size(); ++i) {
        PageResult result;
        result.index = static_cast<int>(i);
        result.page.source = "/papers/p" + std::to_string(i) + ".png";
        result.raw = parse_json(answer_of(papers[i]));
        result.content_key = content_key("page " + std::to_string(i), "fields");
        batch.results.push_back(result);
    }
    return batch;
}

Sheet sheet_of(const std::vector<Paper>& papers, year_month_day today = TODAY) {
    return build_sheet(batch_of(papers), INVOICE_FIELDS, today);
}

std::map<std::string, Reasons> checks_of(const Row& row) {
    std::map<std::string, Reasons> found;
    for (const Cell& cell : row.cells)
        if (!cell.check_reasons.empty()) found[cell.path] = cell.check_reasons;
    return found;
}

const Reasons MISMATCH = {"tax_rate_mismatch"};
const Reasons EXCEEDS = {"tax_exceeds_total"};

TEST(PostingChecks, TotalTaxAndDateCases) {
    struct Case {
        const char* name;
        Json total;
        Json tax;
        Json date;
        std::map<std::string, Reasons> flags;
    };
    const Json ok_date("2026-10-01");
    const Case cases[] = {
        {"10 % exactly", 11000, 1000, ok_date, {}},
        {"10 % rounded down", 1234, 112, ok_date, {}},
        {"10 % one yen over", 11000, 1001, ok_date, {}},
        {"8 % exactly", 10800, 800, ok_date, {}},
        {"8 % rounded up", 1234, 92, ok_date, {}},
        {"a mix of 10 % and 8 %", 16400, 1400, ok_date, {}},
        {"a real total", 11000.0, 1000, ok_date, {}},
        {"a credit note", -11000, -1000, ok_date, {}},
        // No tax on a positive total: compared until confirmed, a misread 0 loses the credit.
        {"no consumption tax", 5000, 0, ok_date, {{"tax_amount", {"tax_zero"}}}},
        {"no tax on a zero total", 0, 0, ok_date, {}},
        // Past what a double holds exactly: 10 % of 9,007,199,254,740,993 within it.
        {"a total beyond 2^53 at 10 %",
         Json(9007199254740993LL),
         Json(818836295885545LL),
         ok_date,
         {}},
        {"one yen too many beyond 2^53",
         Json(9007199254740993LL),
         Json(818836295885547LL),
         ok_date,
         {{"total_amount", MISMATCH}, {"tax_amount", MISMATCH}}},
        {"tax read as text", 11000, Json("千円"), ok_date, {}},
        {"10 % of the total instead of the tax within it",
         11000,
         1100,
         ok_date,
         {{"total_amount", MISMATCH}, {"tax_amount", MISMATCH}}},
        {"tax below any rate",
         11000,
         500,
         ok_date,
         {{"total_amount", MISMATCH}, {"tax_amount", MISMATCH}}},
        {"three yen over 10 %",
         11000,
         1003,
         ok_date,
         {{"total_amount", MISMATCH}, {"tax_amount", MISMATCH}}},
        {"signs differ",
         -11000,
         1000,
         ok_date,
         {{"total_amount", MISMATCH}, {"tax_amount", MISMATCH}}},
        {"tax larger than the total",
         1000,
         5000,
         ok_date,
         {{"total_amount", EXCEEDS}, {"tax_amount", EXCEEDS}}},
        {"tax on a zero total",
         0,
         100,
         ok_date,
         {{"total_amount", EXCEEDS}, {"tax_amount", EXCEEDS}}},
        {"today", 11000, 1000, Json("2026-12-15"), {}},
        {"tomorrow", 11000, 1000, Json("2026-12-16"), {{"issue_date", {"date_in_future"}}}},
        {"seven years back to the day", 11000, 1000, Json("2019-12-15"), {}},
        {"a day more than seven years back",
         11000,
         1000,
         Json("2019-12-14"),
         {{"issue_date", {"date_too_old"}}}},
        {"a date that is no date", 11000, 1000, Json("令和8年"), {}},
        {"tax and date at once",
         11000,
         2000,
         Json("2027-01-05"),
         {{"total_amount", MISMATCH},
          {"tax_amount", MISMATCH},
          {"issue_date", {"date_in_future"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sheet sheet = sheet_of({{c.date, Json("山田商事"), c.total, c.tax}});
        const Row& row = sheet.rows[0];
        EXPECT_EQ(checks_of(row), c.flags);
        int flagged = 0;
        for (const Cell& cell : row.cells) {
            if (cell.check_reasons.empty()) continue;
            ++flagged;
            EXPECT_EQ(cell.action, Action::COMPARE) << cell.path;
            EXPECT_EQ(cell.review_source, "check") << cell.path;
            EXPECT_TRUE(cell.needs_review()) << cell.path;
        }
        // Counted like the service's flags: headline, pending and flagged counts.
        EXPECT_EQ(sheet.total_pending(), flagged);
        EXPECT_EQ(sheet.counts(true).at(Action::COMPARE), flagged);
        if (flagged == 0)
            EXPECT_NE(sheet.headline().find("確認が必要な項目はありませんでした"),
                      std::string::npos);
        else
            EXPECT_NE(sheet.headline().find("要確認 見比べる " + std::to_string(flagged) + "件"),
                      std::string::npos)
                << sheet.headline();
    }
}

TEST(PostingChecks, SevenYearsBeforeALeapDayIsTheEndOfFebruary) {
    const year_month_day leap_day{year{2028}, February, day{29}};
    const std::pair<const char*, Reasons> cases[] = {{"2021-02-28", {}},
                                                     {"2021-02-27", {"date_too_old"}}};
    for (const auto& [date, reasons] : cases) {
        const Sheet sheet = sheet_of({{Json(date), Json("店"), 1100, 100}}, leap_day);
        EXPECT_EQ(sheet.rows[0].cell("issue_date")->check_reasons, reasons) << date;
    }
}

TEST(PostingChecks, AServiceFlagKeepsItsActionAndGainsTheReason) {
    const Sheet sheet = sheet_of({{Json("2026-10-01"), Json("店"), 11000, 500, "weak_source"}});
    const Cell& tax = *sheet.rows[0].cell("tax_amount");
    EXPECT_EQ(tax.action, Action::TYPE_IN);
    EXPECT_EQ(tax.review_source, "api_flag");
    EXPECT_EQ(tax.reasons, Reasons{"weak_source"});
    EXPECT_EQ(tax.check_reasons, MISMATCH);
    EXPECT_EQ(tax.reason_text(), "weak_source / 税額が金額の10%・8%（その組み合わせ）に合いません");
    EXPECT_EQ(
        sheet.counts(true),
        (std::map<Action, int>{{Action::TYPE_IN, 1}, {Action::CHOOSE, 0}, {Action::COMPARE, 1}}));
}

TEST(PostingChecks, SameVendorDateAndTotalFlagsBothPagesAndKeepsThem) {
    Sheet sheet = sheet_of({
        {Json("2026-08-10"), Json("株式会社 山田商事"), 11000, 1000},
        {Json("2026-09-10"), Json("株式会社山田商事"), 11000, 1000},      // next month's invoice
        {Json("2026-08-10"), Json("株式会社　山田商事"), 11000.0, 1000},  // the same paper again
    });
    ASSERT_EQ(sheet.rows.size(), 3u) << "never merged";
    const Reasons duplicate = {"possible_duplicate"};
    EXPECT_EQ(checks_of(sheet.rows[0]),
              (std::map<std::string, Reasons>{{"issue_date", duplicate}}));
    EXPECT_EQ(checks_of(sheet.rows[1]), (std::map<std::string, Reasons>{}));
    EXPECT_EQ(checks_of(sheet.rows[2]),
              (std::map<std::string, Reasons>{{"issue_date", duplicate}}));
    EXPECT_EQ(sheet.total_pending(), 2);
    EXPECT_NE(sheet.rows[0].cell("issue_date")->reason_text().find("二重の請求書"),
              std::string::npos);

    // The date corrected to the paper's real one: neither page is a copy any more.
    ReviewEditor editor(sheet, nullptr);
    ASSERT_TRUE(editor.enter({2, "issue_date"}, "令和8年7月10日"));
    EXPECT_TRUE(checks_of(sheet.rows[0]).empty());
    EXPECT_TRUE(checks_of(sheet.rows[2]).empty());
    EXPECT_EQ(sheet.total_pending(), 0);
    // Taken back: both are flagged again.
    ASSERT_TRUE(editor.undo());
    EXPECT_EQ(checks_of(sheet.rows[0]),
              (std::map<std::string, Reasons>{{"issue_date", duplicate}}));
    EXPECT_EQ(sheet.rows[2].cell("issue_date")->check_reasons, duplicate);
}

TEST(PostingChecks, CorrectionsThroughTheEditorMoveTheFlags) {
    Sheet sheet = sheet_of({{Json("2026-10-01"), Json("店"), 11000, 1000}});
    ReviewEditor editor(sheet, nullptr);
    const CellPlace total{0, "total_amount"};
    const CellPlace tax{0, "tax_amount"};

    // A total typed wrongly: the tax no longer fits and asks to be compared.
    ASSERT_TRUE(editor.enter(total, "18,000"));
    EXPECT_EQ(editor.rechecked(), (std::vector<CellPlace>{total, tax}));
    EXPECT_EQ(editor.cell_at(tax)->check_reasons, MISMATCH);
    EXPECT_EQ(editor.cell_at(tax)->action, Action::COMPARE);
    EXPECT_EQ(editor.cell_at(total)->check_reasons, MISMATCH);
    EXPECT_FALSE(editor.cell_at(total)->needs_review()) << "the person typed it";
    EXPECT_EQ(sheet.total_pending(), 1);
    EXPECT_EQ(sheet.csv_rows()[0][7], Json("税額"));

    // Confirming the tax settles it; the reason stays visible.
    ASSERT_TRUE(editor.confirm(tax));
    EXPECT_TRUE(editor.rechecked().empty());
    EXPECT_EQ(sheet.total_pending(), 0);
    EXPECT_EQ(editor.cell_at(tax)->check_reasons, MISMATCH);

    // The right total: the flags go, and with them the action the check gave.
    ASSERT_TRUE(editor.enter(total, "11000"));
    EXPECT_EQ(editor.rechecked(), (std::vector<CellPlace>{total, tax}));
    EXPECT_TRUE(editor.cell_at(tax)->check_reasons.empty());
    EXPECT_FALSE(editor.cell_at(tax)->action.has_value());
    EXPECT_EQ(editor.cell_at(tax)->review_source, "");
    EXPECT_EQ(sheet.total_flagged(), 0);
}

TEST(PostingChecks, KeptCorrectionsAreCheckedWhenRestored) {
    testsupport::TempDir dir;
    const std::filesystem::path database = dir / "tavilo.sqlite3";
    const std::vector<Paper> papers = {{Json("2026-10-01"), Json("店"), 11000, 1000}};
    {
        Sheet sheet = sheet_of(papers);
        ReviewStore store(database);
        ReviewEditor editor(sheet, &store);
        ASSERT_TRUE(editor.enter({0, "tax_amount"}, "5,000"));
    }
    Sheet again = sheet_of(papers);
    EXPECT_TRUE(checks_of(again.rows[0]).empty());
    ASSERT_EQ(ReviewStore(database).restore(again), 1);
    EXPECT_EQ(again.rows[0].cell("total_amount")->check_reasons, MISMATCH);
    EXPECT_TRUE(again.rows[0].cell("total_amount")->needs_review());
}

TEST(PostingChecks, VendorKeyIgnoresWidthAndBlanks) {
    EXPECT_EQ(vendor_key("株式会社 山田商事"), vendor_key("株式会社　山田商事"));
    EXPECT_EQ(vendor_key("ＡＢＣ商会"), vendor_key("ABC 商会"));
    EXPECT_NE(vendor_key("山田商事"), vendor_key("山田商店"));
}

}  // namespace
}  // namespace tavilo
