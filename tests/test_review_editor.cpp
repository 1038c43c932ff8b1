// The review editor and the review kept in the database: changes, undo and redo with their
// effect on counts and the CSV, what comes back when a folder is read again, the order of the
// doubtful-cell navigation, and two windows writing to one database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/action.h"
#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/reading/database.h"
#include "core/reading/ledger.h"
#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "held_write.h"
#include "support.h"

namespace tavilo {

// Found by the test framework next to CellPlace, so failures show the place.
void PrintTo(const CellPlace& place, std::ostream* out) {
    *out << "(" << place.row << ", " << place.field << ")";
}

namespace {

using testsupport::TempDir;

// Vendor missing (type in), subject and amount to choose, date to compare; tax read cleanly.
const std::string ANSWER_A = R"({"data": {
  "values": {"issue_date": "2026/8/10", "subject": "事務用品", "total_amount": "¥165,000-",
             "tax_amount": "15,000"},
  "cells": {"issue_date": {"normalized": {"value": "2026-08-10"}, "verified": false},
            "subject": {"review": {"reasons": ["overwide_box"]}},
            "total_amount": {"normalized": {"value": 165000},
                             "review": {"reasons": ["ambiguous_occurrence"]}},
            "tax_amount": {"normalized": {"value": 15000}, "verified": true}}}})";

// Both amounts missing (type in), subject to choose, vendor to compare.
const std::string ANSWER_C = R"({"data": {
  "values": {"issue_date": "令和8年9月1日", "vendor": "山田商事", "subject": "文具"},
  "cells": {"issue_date": {"normalized": {"value": "2026-09-01"}, "verified": true},
            "vendor": {"verified": false},
            "subject": {"review": {"reasons": ["pattern_mismatch"]}}}}})";

// Nothing flagged.
const std::string ANSWER_D = R"({"data": {
  "values": {"issue_date": "2026/10/1", "vendor": "株式会社テスト", "subject": "紙",
             "total_amount": "11,000", "tax_amount": "1,000"},
  "cells": {"total_amount": {"normalized": {"value": 11000}},
            "tax_amount": {"normalized": {"value": 1000}}}}})";

// The places of the flagged cells, in the order of the confirmation queue.
const CellPlace T1{0, "vendor"}, T2{2, "total_amount"}, T3{2, "tax_amount"};
const CellPlace C1{0, "subject"}, C2{0, "total_amount"}, C3{2, "subject"};
const CellPlace P1{0, "issue_date"}, P2{2, "vendor"};
const std::vector<CellPlace> QUEUE = {T1, T2, T3, C1, C2, C3, P1, P2};
constexpr int FLAGGED = 8;

// A few unflagged cells.
const CellPlace A_TAX{0, "tax_amount"}, D_SUBJECT{3, "subject"}, D_TOTAL{3, "total_amount"};

// The key a prepared page gets, from made-up page bytes.
std::string key_of(const std::string& bytes) { return content_key(bytes, "invoice fields"); }

PageResult ok_page(int index, const std::string& file, const std::string& answer,
                   const std::string& bytes) {
    PageResult result;
    result.page.source = std::filesystem::path("/papers") / file;
    result.index = index;
    result.raw = parse_json(answer);
    result.content_key = key_of(bytes);
    return result;
}

PageResult failed_page(int index, const std::string& file, const std::string& error) {
    PageResult result;
    result.page.source = std::filesystem::path("/papers") / file;
    result.index = index;
    result.error = error;
    return result;
}

// Four pages: two with flags, one that failed before it was prepared, one clean.
BatchResult four_pages() {
    BatchResult batch;
    batch.results = {ok_page(0, "a.png", ANSWER_A, "page a"), failed_page(1, "b.png", "HTTP 500"),
                     ok_page(2, "c.png", ANSWER_C, "page c"),
                     ok_page(3, "d.png", ANSWER_D, "page d")};
    return batch;
}

Sheet sheet_of(const BatchResult& batch) { return build_sheet(batch, INVOICE_FIELDS); }

const Cell& cell_at(const Sheet& sheet, const CellPlace& place) {
    return *sheet.rows.at(static_cast<std::size_t>(place.row)).cell(place.field);
}

// The text of one CSV column of one row, by the column's header.
std::string csv_text(const Sheet& sheet, int row, const std::string& header) {
    const std::vector<std::string> headers = sheet.csv_header();
    const auto column = std::find(headers.begin(), headers.end(), header);
    EXPECT_NE(column, headers.end()) << header;
    if (column == headers.end()) return "?";
    return value_text(sheet.csv_rows()
                          .at(static_cast<std::size_t>(row))
                          .at(static_cast<std::size_t>(column - headers.begin())));
}

TEST(ReviewFixture, FlagsAndQueueAreAsTheTestsAssume) {
    const Sheet sheet = sheet_of(four_pages());
    EXPECT_EQ(
        sheet.counts(false),
        (std::map<Action, int>{{Action::TYPE_IN, 3}, {Action::CHOOSE, 3}, {Action::COMPARE, 2}}));
    std::vector<CellPlace> queue;
    for (Action action : ACTION_ORDER)
        for (const ConstCellRef& at : sheet.cells_for(action, false))
            queue.push_back({static_cast<int>(at.row - sheet.rows.data()), at.cell->path});
    EXPECT_EQ(queue, QUEUE);
    EXPECT_TRUE(sheet.rows[1].page_key.empty());
    EXPECT_FALSE(sheet.rows[0].page_key.empty());
    EXPECT_FALSE(sheet.rows[0].answer_key.empty());
}

// ---------------------------------------------------------------------------------------------
// Changes, undo and redo

enum class Op { enter, keep, confirm, clear, undo, redo };

struct Step {
    Op op;
    CellPlace place;                    // of a change
    std::string text;                   // of enter
    bool changed = true;                // what a change returns
    std::optional<CellPlace> returned;  // what undo or redo returns
};

Step Enter(CellPlace place, std::string text, bool changed = true) {
    return {Op::enter, std::move(place), std::move(text), changed, {}};
}
Step Keep(CellPlace place, bool changed = true) { return {Op::keep, place, "", changed, {}}; }
Step Confirm(CellPlace place, bool changed = true) { return {Op::confirm, place, "", changed, {}}; }
Step Clear(CellPlace place, bool changed = true) { return {Op::clear, place, "", changed, {}}; }
Step Undo(std::optional<CellPlace> returned) { return {Op::undo, {}, "", true, returned}; }
Step Redo(std::optional<CellPlace> returned) { return {Op::redo, {}, "", true, returned}; }

struct Touched {
    CellPlace place;
    CellReview review;
};

struct CsvExpect {
    int row;
    std::string header;
    std::string text;
};

struct Sequence {
    std::string name;
    std::vector<Step> steps;
    std::map<Action, int> pending;  // after the last step
    std::vector<Touched> touched;   // every cell not listed is clean afterwards
    std::vector<CsvExpect> csv;
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

std::map<Action, int> pending(int type_in, int choose, int compare) {
    return {{Action::TYPE_IN, type_in}, {Action::CHOOSE, choose}, {Action::COMPARE, compare}};
}

CellReview edited(std::string text, bool confirmed = false) { return {std::move(text), confirmed}; }
const CellReview CONFIRMED{std::nullopt, true};

// Runs one step and checks what it returns.
void run_step(ReviewEditor& editor, const Step& step) {
    switch (step.op) {
        case Op::enter:
            EXPECT_EQ(editor.enter(step.place, step.text), step.changed);
            break;
        case Op::keep:
            EXPECT_EQ(editor.keep(step.place), step.changed);
            break;
        case Op::confirm:
            EXPECT_EQ(editor.confirm(step.place), step.changed);
            break;
        case Op::clear:
            EXPECT_EQ(editor.clear(step.place), step.changed);
            break;
        case Op::undo:
            EXPECT_EQ(editor.undo(), step.returned);
            break;
        case Op::redo:
            EXPECT_EQ(editor.redo(), step.returned);
            break;
    }
}

std::string step_name(std::size_t index) { return "step " + std::to_string(index + 1); }

// Amounts that end up corrected still fit their page's tax at 10 % (or a mix of 10 % and 8 %),
// so the checks before posting flag nothing here; test_posting_checks covers what they flag.
const std::vector<Sequence> SEQUENCES = {
    {"CorrectionThenUndo",
     {Enter(C2, "¥170,000"), Undo(C2)},
     pending(3, 3, 2),
     {},
     {{0, "金額", "165000"}, {0, "修正した項目", ""}, {0, "要確認", "日付／取引先／件名／金額"}}},
    {"CorrectionUndoRedo",
     {Enter(C2, "¥170,000"), Undo(C2), Redo(C2)},
     pending(3, 2, 2),
     {{C2, edited("¥170,000")}},
     {{0, "金額", "170000"}, {0, "修正した項目", "金額"}, {0, "要確認", "日付／取引先／件名"}}},
    {"PrintedTextTypedBackConfirms",
     {Enter(P1, "2026/8/10")},
     pending(3, 3, 1),
     {{P1, CONFIRMED}},
     {{0, "日付", "2026-08-10"}, {0, "修正した項目", ""}, {0, "要確認", "取引先／件名／金額"}}},
    {"PrintedTextWithATrailingBlankIsACorrection",
     {Enter(P1, "2026/8/10 ")},
     pending(3, 3, 1),
     {{P1, edited("2026/8/10 ")}},
     {{0, "日付", "2026-08-10"}, {0, "修正した項目", "日付"}}},
    {"PrintedTextTypedBackDropsTheCorrection",
     {Enter(C2, "1"), Enter(C2, "¥165,000-")},
     pending(3, 2, 2),
     {{C2, CONFIRMED}},
     {{0, "金額", "165000"}, {0, "修正した項目", ""}}},
    {"UndoBringsTheDroppedCorrectionBack",
     {Enter(C2, "165,001"), Enter(C2, "¥165,000-"), Undo(C2)},
     pending(3, 2, 2),
     {{C2, edited("165,001")}},
     {{0, "金額", "165001"}, {0, "修正した項目", "金額"}}},
    {"EmptyTextOverAMissingValueConfirms",
     {Enter(T1, "")},
     pending(2, 3, 2),
     {{T1, CONFIRMED}},
     {{0, "取引先", ""}, {0, "修正した項目", ""}, {0, "要確認", "日付／件名／金額"}}},
    {"EmptyTextOverAPrintedValueIsACorrection",
     {Enter(C2, "")},
     pending(3, 2, 2),
     {{C2, edited("")}},
     {{0, "金額", ""}, {0, "修正した項目", "金額"}}},
    {"CorrectionKeepsTheConfirmation",
     {Confirm(P1), Enter(P1, "2026/8/11")},
     pending(3, 3, 1),
     {{P1, edited("2026/8/11", true)}},
     {{0, "日付", "2026-08-11"}, {0, "修正した項目", "日付"}}},
    {"ConfirmKeepsTheCorrection",
     {Enter(P2, "山田商事株式会社"), Confirm(P2)},
     pending(3, 3, 1),
     {{P2, edited("山田商事株式会社", true)}},
     {{2, "取引先", "山田商事株式会社"}, {2, "修正した項目", "取引先"}}},
    {"UndoingCorrectionAndConfirmation",
     {Enter(P2, "山田商事株式会社"), Confirm(P2), Undo(P2), Undo(P2), Undo(std::nullopt)},
     pending(3, 3, 2),
     {},
     {{2, "取引先", "山田商事"},
      {2, "修正した項目", ""},
      {2, "要確認", "取引先／件名／金額／税額"}}},
    {"KeepDropsTheCorrection",
     {Enter(T2, "¥52,800"), Keep(T2)},
     pending(2, 3, 2),
     {{T2, CONFIRMED}},
     {{2, "金額", ""}, {2, "修正した項目", ""}, {2, "要確認", "取引先／件名／税額"}}},
    {"ClearTwiceThenUndo",
     {Enter(T3, "4,800"), Confirm(T3), Clear(T3), Clear(T3, false), Undo(T3)},
     pending(2, 3, 2),
     {{T3, edited("4,800", true)}},
     {{2, "税額", "4800"}, {2, "修正した項目", "税額"}}},
    {"UnchangedOperationsRecordNothing",
     {Confirm(P1), Confirm(P1, false), Keep(P1, false), Clear(A_TAX, false), Undo(P1),
      Undo(std::nullopt), Redo(P1), Redo(std::nullopt)},
     pending(3, 3, 1),
     {{P1, CONFIRMED}},
     {{0, "要確認", "取引先／件名／金額"}}},
    {"UndoAllThenRedoAll",
     {Enter(T1, "株式会社テスト"), Keep(C3), Enter(D_SUBJECT, "文房具"), Undo(D_SUBJECT), Undo(C3),
      Undo(T1), Undo(std::nullopt), Redo(T1), Redo(C3), Redo(D_SUBJECT), Redo(std::nullopt)},
     pending(2, 2, 2),
     {{T1, edited("株式会社テスト")}, {C3, CONFIRMED}, {D_SUBJECT, edited("文房具")}},
     {{0, "取引先", "株式会社テスト"},
      {2, "件名", "文具"},
      {3, "件名", "文房具"},
      {3, "修正した項目", "件名"},
      {3, "要確認", ""}}},
    {"NewChangeAfterUndoDropsTheRedoList",
     {Enter(C2, "1"), Enter(T3, "500"), Undo(T3), Undo(C2), Confirm(P1), Redo(std::nullopt),
      Undo(P1), Undo(std::nullopt), Redo(P1)},
     pending(3, 3, 1),
     {{P1, CONFIRMED}},
     {{0, "金額", "165000"}, {2, "税額", ""}}},
    {"SameCellChangedAgainAndAgain",
     {Enter(C2, "165001"), Enter(C2, "165002"), Enter(C2, "165003"), Undo(C2), Undo(C2), Redo(C2)},
     pending(3, 2, 2),
     {{C2, edited("165002")}},
     {{0, "金額", "165002"}}},
    {"CellsThatDoNotExistChangeNothing",
     {Enter({9, "vendor"}, "x", false), Confirm({-1, "vendor"}, false),
      Keep({0, "no_such_field"}, false), Clear({4, "vendor"}, false), Undo(std::nullopt),
      Redo(std::nullopt)},
     pending(3, 3, 2),
     {},
     {}},
    {"CorrectionOfAnUnflaggedCell",
     {Enter(D_TOTAL, "¥11,010")},
     pending(3, 3, 2),
     {{D_TOTAL, edited("¥11,010")}},
     {{3, "金額", "11010"}, {3, "修正した項目", "金額"}, {3, "要確認", ""}}},
};

// Every cell: the listed ones as listed, all others clean.
void expect_cells(const Sheet& sheet, const std::vector<Touched>& touched) {
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
        for (const Cell& cell : sheet.rows[r].cells) {
            const CellPlace place{static_cast<int>(r), cell.path};
            CellReview expected;
            for (const Touched& t : touched)
                if (t.place == place) expected = t.review;
            EXPECT_EQ(review_of(cell), expected)
                << "cell (" << place.row << ", " << place.field << ")";
        }
    }
}

void expect_outcome(const Sheet& sheet, const Sequence& sequence) {
    EXPECT_EQ(sheet.counts(true), sequence.pending);
    int pending_total = 0;
    for (const auto& [action, count] : sequence.pending) pending_total += count;
    EXPECT_EQ(sheet.total_pending(), pending_total);
    EXPECT_EQ(sheet.total_flagged(), FLAGGED);
    EXPECT_EQ(sheet.completion_message(),
              "要確認8件のうち" + std::to_string(FLAGGED - pending_total) + "件を確認しました");
    expect_cells(sheet, sequence.touched);
    for (const CsvExpect& csv : sequence.csv)
        EXPECT_EQ(csv_text(sheet, csv.row, csv.header), csv.text)
            << "row " << csv.row << " column " << csv.header;
}

// What a second window sees: a fresh sheet of the same read, restored from the same file.
void expect_persisted(const BatchResult& batch, const std::filesystem::path& file,
                      const Sheet& edited_sheet) {
    Sheet fresh = sheet_of(batch);
    ReviewStore other(file);
    const int restored = other.restore(fresh);
    int kept = 0;
    for (std::size_t r = 0; r < edited_sheet.rows.size(); ++r) {
        const Row& row = edited_sheet.rows[r];
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
            const CellReview review = review_of(row.cells[c]);
            if (!row.page_key.empty() && !review.clean()) ++kept;
            EXPECT_EQ(review_of(fresh.rows[r].cells[c]), review)
                << "kept review of (" << r << ", " << row.cells[c].path << ")";
        }
    }
    EXPECT_EQ(restored, kept) << "records kept beside the reviewed cells";
}

class ReviewSequences : public testing::TestWithParam<Sequence> {};

TEST_P(ReviewSequences, GiveTheExpectedSheet) {
    const Sequence& sequence = GetParam();
    Sheet sheet = sheet_of(four_pages());
    ReviewEditor editor(sheet, nullptr);
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
        SCOPED_TRACE(step_name(i));
        run_step(editor, sequence.steps[i]);
    }
    expect_outcome(sheet, sequence);
}

TEST_P(ReviewSequences, KeepTheDatabaseInStepWithEveryChange) {
    const Sequence& sequence = GetParam();
    TempDir dir;
    const std::filesystem::path file = dir / "tavilo.sqlite3";
    const BatchResult batch = four_pages();
    Sheet sheet = sheet_of(batch);
    ReviewStore store(file);
    ReviewEditor editor(sheet, &store);
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
        SCOPED_TRACE(step_name(i));
        run_step(editor, sequence.steps[i]);
        expect_persisted(batch, file, sheet);
    }
    expect_outcome(sheet, sequence);
}

INSTANTIATE_TEST_SUITE_P(Table, ReviewSequences, testing::ValuesIn(SEQUENCES),
                         [](const testing::TestParamInfo<Sequence>& info) {
                             return info.param.name;
                         });

TEST(ReviewEditor, DescribesPlacesByRowNumberAndFieldLabel) {
    Sheet sheet = sheet_of(four_pages());
    ReviewEditor editor(sheet, nullptr);
    const std::vector<std::pair<CellPlace, std::string>> cases = {
        {C2, "1行目 金額"},
        {{1, "tax_amount"}, "2行目 税額"},
        {P2, "3行目 取引先"},
        {{3, "issue_date"}, "4行目 日付"},
        {{3, "subject"}, "4行目 件名"},
        {{0, "memo"}, "1行目 memo"},
    };
    for (const auto& [place, text] : cases) EXPECT_EQ(editor.describe(place), text);

    // What the window shows after an undo or redo names the cell it went back to.
    ASSERT_TRUE(editor.enter(T2, "¥52,800"));
    const std::optional<CellPlace> undone = editor.undo();
    ASSERT_TRUE(undone);
    EXPECT_EQ(editor.describe(*undone), "3行目 金額");
    const std::optional<CellPlace> redone = editor.redo();
    ASSERT_TRUE(redone);
    EXPECT_EQ(editor.describe(*redone), "3行目 金額");
}

TEST(ReviewEditor, CanUndoAndCanRedoFollowTheLists) {
    Sheet sheet = sheet_of(four_pages());
    ReviewEditor editor(sheet, nullptr);
    EXPECT_FALSE(editor.can_undo());
    EXPECT_FALSE(editor.can_redo());
    editor.confirm(P1);
    EXPECT_TRUE(editor.can_undo());
    EXPECT_FALSE(editor.can_redo());
    editor.undo();
    EXPECT_FALSE(editor.can_undo());
    EXPECT_TRUE(editor.can_redo());
    editor.keep(C1);  // a new change ends the redo list
    EXPECT_TRUE(editor.can_undo());
    EXPECT_FALSE(editor.can_redo());
}

// ---------------------------------------------------------------------------------------------
// What comes back when a folder is read again

class RestoreRules : public testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path file = dir / "tavilo.sqlite3";

    // Reviews every flagged cell of the four pages and one cell of the failed page.
    void review_everything() {
        Sheet sheet = sheet_of(four_pages());
        ReviewStore store(file);
        ReviewEditor editor(sheet, &store);
        for (const CellPlace& place : QUEUE) ASSERT_TRUE(editor.enter(place, "直した"));
        ASSERT_TRUE(editor.confirm({1, "vendor"}));
    }
};

TEST_F(RestoreRules, TheSameContentUnderAnotherNameGetsTheReview) {
    review_everything();
    // The same pages, renamed and in another order, the failed one gone.
    BatchResult again;
    again.results = {ok_page(0, "renamed-c.png", ANSWER_C, "page c"),
                     ok_page(1, "renamed-a.png", ANSWER_A, "page a")};
    Sheet sheet = sheet_of(again);
    EXPECT_EQ(ReviewStore(file).restore(sheet), FLAGGED);
    for (const Row& row : sheet.rows)
        for (const Cell& cell : row.cells)
            EXPECT_EQ(cell.edited_value,
                      cell.action ? std::optional<std::string>("直した") : std::nullopt)
                << row.label() << " " << cell.path;
    EXPECT_EQ(sheet.total_pending(), 0);
    EXPECT_EQ(csv_text(sheet, 1, "ファイル"), "renamed-a.png");
    EXPECT_EQ(csv_text(sheet, 1, "修正した項目"), "日付／取引先／件名／金額");
}

TEST_F(RestoreRules, APageWithAnotherAnswerStartsClean) {
    review_everything();
    // Page a read again gave another answer (the vendor found this time); page c the same.
    std::string changed = ANSWER_A;
    changed.replace(changed.find("\"subject\": \"事務用品\""), 0, "\"vendor\": \"山田商事\", ");
    BatchResult again;
    again.results = {ok_page(0, "a.png", changed, "page a"),
                     ok_page(1, "c.png", ANSWER_C, "page c")};
    Sheet sheet = sheet_of(again);
    ASSERT_NE(sheet.rows[0].answer_key, sheet_of(four_pages()).rows[0].answer_key);
    EXPECT_EQ(ReviewStore(file).restore(sheet), 4) << "only page c's four reviews";
    for (const Cell& cell : sheet.rows[0].cells)
        EXPECT_EQ(review_of(cell), CellReview{}) << cell.path;
    for (const Cell& cell : sheet.rows[1].cells)
        EXPECT_EQ(cell.edited(), cell.action.has_value()) << cell.path;
}

TEST_F(RestoreRules, PagesWithoutKeyOrAnswerKeepNothing) {
    BatchResult batch = four_pages();
    // Prepared (so it has a key) but failed at the service: no answer to review against.
    PageResult prepared = failed_page(4, "e.png", "HTTP 503");
    prepared.content_key = key_of("page e");
    batch.results.push_back(prepared);
    {
        Sheet sheet = sheet_of(batch);
        ReviewStore store(file);
        ReviewEditor editor(sheet, &store);
        ASSERT_TRUE(editor.enter({1, "vendor"}, "手入力"));
        ASSERT_TRUE(editor.confirm({4, "total_amount"}));
        EXPECT_EQ(sheet.rows[1].cell("vendor")->edited_value, "手入力") << "the sheet has it";
    }
    Sheet fresh = sheet_of(batch);
    EXPECT_EQ(ReviewStore(file).restore(fresh), 0);
    EXPECT_FALSE(fresh.rows[1].cell("vendor")->edited());
    EXPECT_FALSE(fresh.rows[4].cell("total_amount")->confirmed);
    Database database(file);
    Statement count(database, "SELECT count(*) FROM review");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.integer(0), 0);
}

TEST_F(RestoreRules, ClearingACellRemovesItsRecord) {
    const BatchResult batch = four_pages();
    {
        Sheet sheet = sheet_of(batch);
        ReviewStore store(file);
        ReviewEditor editor(sheet, &store);
        ASSERT_TRUE(editor.enter(C2, "¥1"));
        ASSERT_TRUE(editor.confirm(C2));
        ASSERT_TRUE(editor.keep(P2));
        ASSERT_TRUE(editor.clear(C2));
    }
    Sheet fresh = sheet_of(batch);
    EXPECT_EQ(ReviewStore(file).restore(fresh), 1);
    EXPECT_EQ(review_of(cell_at(fresh, C2)), CellReview{});
    EXPECT_EQ(review_of(cell_at(fresh, P2)), CONFIRMED);
    Database database(file);
    Statement fields(database, "SELECT field FROM review");
    ASSERT_TRUE(fields.step());
    EXPECT_EQ(fields.text(0), "vendor");
    EXPECT_FALSE(fields.step()) << "a cleared cell leaves no record";
}

// ---------------------------------------------------------------------------------------------
// The next and previous doubtful cell

struct NavigationCase {
    std::string name;
    std::vector<CellPlace> reviewed;  // confirmed before the search
    std::optional<CellPlace> from;
    int step;
    std::optional<CellPlace> expected;
};

void PrintTo(const NavigationCase& c, std::ostream* out) { *out << c.name; }

const CellPlace UNFLAGGED{3, "vendor"};
const std::vector<CellPlace> ALL_BUT_C2 = {T1, T2, T3, C1, C3, P1, P2};

const std::vector<NavigationCase> NAVIGATION = {
    {"FromNoneForwardIsTheFirst", {}, std::nullopt, 1, T1},
    {"FromNoneBackwardIsTheLast", {}, std::nullopt, -1, P2},
    {"WithinAnAction", {}, T1, 1, T2},
    {"FieldOrderWithinARow", {}, T2, 1, T3},
    {"IntoTheNextAction", {}, T3, 1, C1},
    {"ActionsBeforeRows", {}, C3, 1, P1},
    {"BackIntoThePreviousAction", {}, C1, -1, T3},
    {"ForwardWrapsAround", {}, P2, 1, T1},
    {"BackwardWrapsAround", {}, T1, -1, P2},
    {"SkipsReviewedCells", {T2, T3, C1}, T1, 1, C2},
    {"SkipsReviewedCellsBackward", {T2, T3, C1}, C2, -1, T1},
    {"FromAReviewedCellGoesOnFromItsPlace", {T2}, T2, 1, T3},
    {"FromAReviewedCellBackward", {C1}, C1, -1, T3},
    {"FromAnUnflaggedCellForward", {}, UNFLAGGED, 1, T1},
    {"FromAnUnflaggedCellBackward", {}, UNFLAGGED, -1, P2},
    {"FromAPlaceOutsideTheSheet", {}, CellPlace{9, "vendor"}, 1, T1},
    {"FirstPendingIsNotTheFirstFlagged", {T1, T2}, std::nullopt, 1, T3},
    {"NeverFromItself", ALL_BUT_C2, C2, 1, std::nullopt},
    {"NeverFromItselfBackward", ALL_BUT_C2, C2, -1, std::nullopt},
    {"TheOnlyOtherPendingForward", ALL_BUT_C2, P2, 1, C2},
    {"TheOnlyOtherPendingBackward", ALL_BUT_C2, C3, -1, C2},
    {"TheOnlyPendingFromNone", ALL_BUT_C2, std::nullopt, -1, C2},
    {"OnlyTheLastPendingFromNone", {T1, T2, T3, C1, C2, C3, P1}, std::nullopt, 1, P2},
    {"OnlyTheFirstPendingFromNoneBackward", {T2, T3, C1, C2, C3, P1, P2}, std::nullopt, -1, T1},
    {"NothingPending", QUEUE, T1, 1, std::nullopt},
    {"NothingPendingFromNone", QUEUE, std::nullopt, -1, std::nullopt},
};

class NextDoubtful : public testing::TestWithParam<NavigationCase> {};

TEST_P(NextDoubtful, FollowsTheQueueOrder) {
    const NavigationCase& c = GetParam();
    Sheet sheet = sheet_of(four_pages());
    ReviewEditor editor(sheet, nullptr);
    for (const CellPlace& place : c.reviewed) ASSERT_TRUE(editor.confirm(place));
    EXPECT_EQ(next_doubtful(sheet, c.from, c.step), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, NextDoubtful, testing::ValuesIn(NAVIGATION),
                         [](const testing::TestParamInfo<NavigationCase>& info) {
                             return info.param.name;
                         });

TEST(NextDoubtfulWithoutFlags, IsNone) {
    BatchResult batch;
    batch.results = {ok_page(0, "d.png", ANSWER_D, "page d"), failed_page(1, "b.png", "x")};
    const Sheet sheet = sheet_of(batch);
    EXPECT_EQ(next_doubtful(sheet, std::nullopt, 1), std::nullopt);
    EXPECT_EQ(next_doubtful(sheet, CellPlace{0, "vendor"}, -1), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Two windows, one database

TEST(TwoStores, EachKeepsItsOwnChangesAndTheLastSaveOfACellWins) {
    TempDir dir;
    const std::filesystem::path file = dir / "tavilo.sqlite3";
    const BatchResult batch = four_pages();
    Sheet left_sheet = sheet_of(batch), right_sheet = sheet_of(batch);
    ReviewStore left_store(file), right_store(file);
    ReviewEditor left(left_sheet, &left_store), right(right_sheet, &right_store);

    ASSERT_TRUE(left.enter(C2, "¥170,000"));
    ASSERT_TRUE(right.enter(T3, "4,800"));
    ASSERT_TRUE(left.confirm(P1));
    ASSERT_TRUE(right.keep(P2));
    ASSERT_TRUE(left.enter(D_SUBJECT, "文房具"));
    ASSERT_TRUE(right.confirm(C3));
    {
        Sheet third = sheet_of(batch);
        EXPECT_EQ(ReviewStore(file).restore(third), 6);
        EXPECT_EQ(review_of(cell_at(third, C2)), edited("¥170,000"));
        EXPECT_EQ(review_of(cell_at(third, T3)), edited("4,800"));
        EXPECT_EQ(review_of(cell_at(third, P1)), CONFIRMED);
        EXPECT_EQ(review_of(cell_at(third, P2)), CONFIRMED);
        EXPECT_EQ(review_of(cell_at(third, D_SUBJECT)), edited("文房具"));
        EXPECT_EQ(review_of(cell_at(third, C3)), CONFIRMED);
    }

    // One cell changed in both windows, in turn.
    const std::vector<std::pair<ReviewEditor*, std::string>> turns = {
        {&left, "株式会社一"}, {&right, "株式会社二"}, {&left, "株式会社三"}};
    for (const auto& [editor, text] : turns) {
        ASSERT_TRUE(editor->enter(T1, text));
        Sheet third = sheet_of(batch);
        ReviewStore(file).restore(third);
        EXPECT_EQ(cell_at(third, T1).edited_value, text);
    }
    // An undo is a save as well: the left window goes back to what it showed before its last
    // change, and that is what is kept.
    ASSERT_EQ(left.undo(), T1);
    Sheet third = sheet_of(batch);
    ReviewStore(file).restore(third);
    EXPECT_EQ(review_of(cell_at(third, T1)), edited("株式会社一"));
}

// ---------------------------------------------------------------------------------------------
// A store that cannot write: changes stay unsaved and are saved once it writes again

// Whether the store holds what the sheet shows, for every cell of every page it keeps.
void expect_store_matches(const std::filesystem::path& file, const Sheet& sheet) {
    Sheet fresh = sheet_of(four_pages());
    ReviewStore(file).restore(fresh);
    for (std::size_t row = 0; row < sheet.rows.size(); ++row) {
        if (!ReviewStore::keeps(sheet.rows[row])) continue;
        for (const Cell& cell : sheet.rows[row].cells)
            EXPECT_EQ(review_of(*fresh.rows[row].cell(cell.path)), review_of(cell))
                << "row " << row << " " << cell.path;
    }
}

TEST(FailingStore, ChangesStandUnsavedOneEachCellAndAreSavedWhenItWritesAgain) {
    TempDir dir;
    const std::filesystem::path file = dir / "tavilo.sqlite3";
    Sheet sheet = sheet_of(four_pages());
    ReviewStore store(file);
    ReviewEditor editor(sheet, &store);
    ASSERT_TRUE(editor.confirm(P1));
    // Still fits the tax of 15,000 (a mix of 10 % and 8 %): no check flags the tax.
    ASSERT_TRUE(editor.enter(C2, "¥165,500"));
    EXPECT_EQ(editor.unsaved_count(), 0);
    EXPECT_EQ(editor.save_failure(), std::nullopt);

    // Another connection makes every write to the table fail, as a full disk would. (A write
    // that finds no record to change or remove would not fail: each step below has one.)
    Database other(file);
    other.execute(
        "CREATE TRIGGER no_insert BEFORE INSERT ON review BEGIN SELECT RAISE(ABORT, 'full'); END;"
        "CREATE TRIGGER no_update BEFORE UPDATE ON review BEGIN SELECT RAISE(ABORT, 'full'); END;"
        "CREATE TRIGGER no_delete BEFORE DELETE ON review BEGIN SELECT RAISE(ABORT, 'full'); "
        "END;");

    ASSERT_TRUE(editor.enter(C2, "¥170,000"));
    EXPECT_EQ(review_of(cell_at(sheet, C2)), edited("¥170,000"));
    EXPECT_EQ(csv_text(sheet, 0, "金額"), "170000");
    EXPECT_EQ(editor.unsaved_count(), 1);
    EXPECT_TRUE(editor.is_unsaved(C2));
    ASSERT_TRUE(editor.save_failure());
    EXPECT_NE(editor.save_failure()->find("full"), std::string::npos) << *editor.save_failure();

    // The same cell again, by undo and redo, is still one unsaved cell; another cell is a second.
    ASSERT_EQ(editor.undo(), C2);
    ASSERT_EQ(editor.redo(), C2);
    EXPECT_EQ(editor.unsaved_count(), 1);
    ASSERT_TRUE(editor.clear(P1));  // a removal fails too
    EXPECT_EQ(review_of(cell_at(sheet, P1)), CellReview{});
    EXPECT_EQ(editor.unsaved_count(), 2);
    EXPECT_FALSE(editor.save_unsaved());
    EXPECT_EQ(editor.unsaved_count(), 2) << "a failed retry drops nothing";
    EXPECT_TRUE(editor.can_undo());

    // Writable again: the next change saves itself and both cells left unsaved.
    other.execute("DROP TRIGGER no_insert; DROP TRIGGER no_update; DROP TRIGGER no_delete;");
    ASSERT_TRUE(editor.keep(P2));
    EXPECT_EQ(editor.unsaved_count(), 0);
    EXPECT_EQ(editor.save_failure(), std::nullopt);
    expect_store_matches(file, sheet);
    Sheet fresh = sheet_of(four_pages());
    EXPECT_EQ(ReviewStore(file).restore(fresh), 2) << "the amount and the vendor; the date cleared";
    EXPECT_EQ(review_of(cell_at(fresh, C2)), edited("¥170,000"));
}

// Another program holds a write: with the window's short busy wait a save fails at once
// instead of after a minute, and once the write ends the retry saves everything.
TEST(BusyStore, ASaveFailsFastIsKeptUnsavedAndIsSavedOnTheRetryAfterTheWriteEnds) {
    TempDir dir;
    const std::filesystem::path file = dir / "tavilo.sqlite3";
    Sheet sheet = sheet_of(four_pages());
    ReviewStore(file).restore(sheet);  // the database and its table exist
    testsupport::HeldWrite holder(file);
    ASSERT_TRUE(holder.held()) << "build the program crash_writer first";

    // A database with the table opens while the other program writes.
    ReviewStore store(file, Durability::synced, REVIEW_BUSY_TIMEOUT_MS);
    ReviewEditor editor(sheet, &store);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(editor.enter(T1, "株式会社保存待ち"));
    ASSERT_TRUE(editor.confirm(P2));
    ASSERT_EQ(editor.undo(), P2);
    ASSERT_EQ(editor.redo(), P2);
    EXPECT_FALSE(editor.save_unsaved());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10))
        << "each save waited for the holder";
    EXPECT_EQ(editor.unsaved_count(), 2);
    EXPECT_TRUE(editor.is_unsaved(T1));
    EXPECT_TRUE(editor.is_unsaved(P2));
    ASSERT_TRUE(editor.save_failure());
    EXPECT_NE(editor.save_failure()->find("locked"), std::string::npos) << *editor.save_failure();

    holder.release();
    EXPECT_TRUE(editor.save_unsaved());
    EXPECT_EQ(editor.unsaved_count(), 0);
    EXPECT_EQ(editor.save_failure(), std::nullopt);
    Sheet fresh = sheet_of(four_pages());
    EXPECT_EQ(ReviewStore(file).restore(fresh), 2);
    EXPECT_EQ(review_of(cell_at(fresh, T1)), edited("株式会社保存待ち"));
    EXPECT_EQ(review_of(cell_at(fresh, P2)), CONFIRMED);
}

// Without a store (it could not be opened) every change is unsaved; the store found later
// takes them all. Rows the store keeps nothing of are never unsaved.
TEST(NoStore, ChangesWaitForTheStoreAttachedLater) {
    TempDir dir;
    const std::filesystem::path file = dir / "tavilo.sqlite3";
    Sheet sheet = sheet_of(four_pages());
    ReviewEditor editor(sheet, nullptr);
    ASSERT_TRUE(editor.enter(T3, "4,800"));
    ASSERT_TRUE(editor.keep(C1));
    ASSERT_TRUE(editor.confirm({1, "vendor"}));  // the failed page: no key, nothing to keep
    EXPECT_EQ(editor.unsaved_count(), 2);
    EXPECT_FALSE(editor.is_unsaved({1, "vendor"}));
    EXPECT_FALSE(editor.save_unsaved());
    EXPECT_EQ(editor.save_failure(), std::nullopt) << "the window says why there is no store";

    ReviewStore store(file);
    editor.attach_store(store);
    EXPECT_EQ(editor.unsaved_count(), 0);
    expect_store_matches(file, sheet);
    Sheet fresh = sheet_of(four_pages());
    EXPECT_EQ(ReviewStore(file).restore(fresh), 2);
}

// The review moving to another store (the settings named another database): what the first
// took stays there, a change made while none is attached waits, and the next store takes it.
TEST(NoStore, ChangesMadeWhileTheStoreMovesGoToTheNextOne) {
    TempDir dir;
    const std::filesystem::path before = dir / "before.sqlite3";
    const std::filesystem::path after = dir / "after.sqlite3";
    Sheet sheet = sheet_of(four_pages());
    auto first = std::make_unique<ReviewStore>(before);
    ReviewEditor editor(sheet, first.get());
    ASSERT_TRUE(editor.keep(C1));
    EXPECT_EQ(editor.unsaved_count(), 0);

    editor.detach_store();
    first.reset();  // the editor must not reach it any more
    ASSERT_TRUE(editor.enter(T3, "4,800"));
    EXPECT_EQ(editor.unsaved_count(), 1);
    EXPECT_TRUE(editor.is_unsaved(T3));

    ReviewStore next(after);
    editor.attach_store(next);
    EXPECT_EQ(editor.unsaved_count(), 0);
    Sheet from_before = sheet_of(four_pages());
    EXPECT_EQ(ReviewStore(before).restore(from_before), 1);
    EXPECT_EQ(review_of(cell_at(from_before, C1)), CONFIRMED);
    EXPECT_TRUE(review_of(cell_at(from_before, T3)).clean());
    Sheet from_after = sheet_of(four_pages());
    EXPECT_EQ(ReviewStore(after).restore(from_after), 1);
    EXPECT_EQ(review_of(cell_at(from_after, T3)), edited("4,800"));
}

}  // namespace
}  // namespace tavilo
