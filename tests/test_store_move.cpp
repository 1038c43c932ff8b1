// Moving a computer's whole store (answers, page-key memo, review and its history) into the
// office's: a real embedded database in a temporary folder, moved into a real throw-away
// PostgreSQL server (initdb into a temporary folder, on 127.0.0.1) and into another embedded
// database, so both back ends' imports are exercised.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/reading/database.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/reading/store_choice.h"
#include "core/reading/store_location.h"
#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/review/store_move.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/pg_server.h"

namespace fs = std::filesystem;
using namespace tavilo;

namespace {

const std::string ANSWER = R"({"data": {
  "values": {"issue_date": "2026/8/10", "vendor": "株式会社テスト", "total_amount": "¥165,000-",
             "tax_amount": "15,000"},
  "cells": {"total_amount": {"normalized": {"value": 165000},
                             "review": {"reasons": ["ambiguous_occurrence"]}}}}})";
constexpr int PAGES = 3;

std::string page_key(int n) { return content_key("page " + std::to_string(n), "invoice fields"); }
std::string memo_key(int n) { return "memo " + std::to_string(n); }

BatchResult pages() {
    BatchResult batch;
    for (int n = 0; n < PAGES; ++n) {
        PageResult page;
        page.index = n;
        page.page.source = fs::path("/papers") / ("請求書" + std::to_string(n) + ".png");
        page.raw = parse_json(ANSWER);
        page.content_key = page_key(n);
        batch.results.push_back(page);
    }
    return batch;
}

Sheet sheet_of(const BatchResult& batch) { return build_sheet(batch, INVOICE_FIELDS); }

const CellPlace FIRST_VENDOR{0, "vendor"};
const CellPlace SECOND_TOTAL{1, "total_amount"};
const CellPlace THIRD_VENDOR{2, "vendor"};

void expect_same_history(const std::vector<HistoryEntry>& a, const std::vector<HistoryEntry>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].page_key, b[i].page_key);
        EXPECT_EQ(a[i].field, b[i].field);
        EXPECT_EQ(a[i].page_label, b[i].page_label);
        EXPECT_EQ(a[i].printed, b[i].printed);
        EXPECT_EQ(a[i].saved_at, b[i].saved_at) << "the time exactly";
        EXPECT_EQ(a[i].who, b[i].who);
        EXPECT_EQ(a[i].before, b[i].before);
        EXPECT_EQ(a[i].after, b[i].after);
    }
}

enum class Office { embedded, shared };

class StoreMoveTest : public ::testing::TestWithParam<Office> {
  protected:
    void SetUp() override {
        if (GetParam() == Office::shared) {
            std::string name = "m_";
            for (char c :
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
                name += std::isalnum(static_cast<unsigned char>(c))
                            ? static_cast<char>(std::tolower(c))
                            : '_';
            office_ = StoreLocation::on_server(testkit::shared_pg_server().new_database(name));
        } else {
            office_ = StoreLocation::embedded(root_ / "office.sqlite3");
        }
        fill_computer();
    }

    // Three answers, their memo entries, and 佐藤's review: two cells kept, four changes (one
    // correction taken back, so one change leaves no correction behind).
    void fill_computer() {
        Ledger ledger(computer_);
        for (int n = 0; n < PAGES; ++n)
            ledger.put(page_key(n), parse_json(ANSWER), "請求書" + std::to_string(n) + ".png");
        const std::unique_ptr<MemoStore> memo = open_memo_store(computer_);
        for (int n = 0; n < PAGES; ++n)
            memo->remember(memo_key(n), MemoEntry{page_key(n), 800 + n, 1131, n == 1}, 1.0e9 + n);
        ReviewStore review(computer_);
        review.set_who("佐藤");
        Sheet sheet = sheet_of(batch_);
        ReviewEditor editor(sheet, &review);
        ASSERT_TRUE(editor.enter(FIRST_VENDOR, "株式会社あ"));
        ASSERT_TRUE(editor.confirm(SECOND_TOTAL));
        ASSERT_TRUE(editor.enter(THIRD_VENDOR, "株式会社う"));
        ASSERT_TRUE(editor.clear(THIRD_VENDOR));
    }

    std::vector<HistoryEntry> computer_history() const { return ReviewStore(computer_).history(); }

    testsupport::TempDir root_;
    testsupport::EnvGuard appdata_{"APPDATA", (root_ / "appdata").string()};
    testsupport::EnvGuard chosen_{DATABASE_ENV, std::nullopt};
    const BatchResult batch_ = pages();
    const StoreLocation computer_ = StoreLocation::embedded(root_ / "computer.sqlite3");
    StoreLocation office_;
};

}  // namespace

TEST_P(StoreMoveTest, EveryKindArrivesWholeAndASecondMoveAddsNothing) {
    const StoreMove moved = move_store(computer_, office_);
    EXPECT_EQ(moved.server, office_.name());
    struct Kind {
        const char* name;
        MovedCount count;
        std::size_t expected;
    };
    for (const Kind& kind : {Kind{"answers", moved.answers, PAGES},
                             {"memo", moved.memo, PAGES},
                             {"reviews", moved.reviews, 2},
                             {"changes", moved.changes, 4}}) {
        SCOPED_TRACE(kind.name);
        EXPECT_EQ(kind.count.found, kind.expected);
        EXPECT_EQ(kind.count.added, kind.expected);
    }

    // Read back where the office reads them.
    const Ledger ledger(office_);
    const std::unique_ptr<MemoStore> memo = open_memo_store(office_);
    for (int n = 0; n < PAGES; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(ledger.get(page_key(n)));
        EXPECT_EQ(write_json_compact(*ledger.get(page_key(n))),
                  write_json_compact(parse_json(ANSWER)));
        EXPECT_EQ(memo->find(memo_key(n)), (MemoEntry{page_key(n), 800 + n, 1131, n == 1}));
    }
    const ReviewStore office(office_);
    Sheet fresh = sheet_of(batch_);
    ASSERT_EQ(office.restore(fresh), 2);
    EXPECT_EQ(fresh.rows[0].cell("vendor")->edited_value, "株式会社あ");
    EXPECT_TRUE(fresh.rows[1].cell("total_amount")->confirmed);
    EXPECT_FALSE(fresh.rows[2].cell("vendor")->edited());
    for (const PageReview& kept : office.records()) EXPECT_EQ(kept.record.who, "佐藤");
    expect_same_history(office.history(), computer_history());
    EXPECT_EQ(history_action(office.history_of(fresh.rows[2], "vendor").back()), "削除");

    const StoreMove again = move_store(computer_, office_);
    for (const MovedCount& count : {again.answers, again.memo, again.reviews, again.changes})
        EXPECT_EQ(count.added, 0u);
    EXPECT_EQ(again.changes.found, 4u);
    EXPECT_EQ(ledger.size(), static_cast<std::size_t>(PAGES));
    expect_same_history(office.history(), computer_history());
}

TEST_P(StoreMoveTest, ACellReviewedInTheOfficeKeepsItsReviewAndGainsTheComputersHistory) {
    // Later than 佐藤's changes on the computer: 鈴木 corrects the same cell in the office, whose
    // memo holds another entry under one of the computer's keys.
    ReviewStore office(office_);
    office.set_who("鈴木");
    Sheet theirs = sheet_of(batch_);
    ReviewEditor editor(theirs, &office);
    ASSERT_TRUE(editor.enter(FIRST_VENDOR, "株式会社か"));
    const MemoEntry offices_entry{"another key", 1, 1, false};
    open_memo_store(office_)->remember(memo_key(0), offices_entry, 5.0);

    const StoreMove moved = move_store(computer_, office_);
    EXPECT_EQ(moved.reviews.found, 2u);
    EXPECT_EQ(moved.reviews.added, 1u) << "the office's record of the first vendor stands";
    EXPECT_EQ(moved.changes.added, 4u) << "every change of the computer is kept";
    EXPECT_EQ(moved.memo.added, static_cast<std::size_t>(PAGES - 1));
    EXPECT_EQ(open_memo_store(office_)->find(memo_key(0)), offices_entry);

    Sheet fresh = sheet_of(batch_);
    ASSERT_EQ(office.restore(fresh), 2);
    EXPECT_EQ(fresh.rows[0].cell("vendor")->edited_value, "株式会社か");
    EXPECT_TRUE(fresh.rows[1].cell("total_amount")->confirmed);
    const std::vector<HistoryEntry> cell = office.history_of(fresh.rows[0], "vendor");
    ASSERT_EQ(cell.size(), 2u);
    EXPECT_EQ(cell[0].who, "佐藤");
    EXPECT_EQ(cell[0].after.edited_value, "株式会社あ");
    EXPECT_EQ(cell[1].who, "鈴木");

    // The whole history is in the order the changes were made, the computer's older ones
    // before the office's, though they arrived after it.
    const std::vector<HistoryEntry> all = office.history();
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].saved_at, all[i].saved_at);
    EXPECT_EQ(all.front().who, "佐藤");
    EXPECT_EQ(all.back().who, "鈴木");

    const StoreMove again = move_store(computer_, office_);
    EXPECT_EQ(again.reviews.added, 0u);
    EXPECT_EQ(again.changes.added, 0u);
    EXPECT_EQ(office.history().size(), 5u);
}

// One change given twice is kept once; the same change with another outcome is another one.
TEST_P(StoreMoveTest, AChangeIsKeptOnceByItsCellTimePersonAndOutcome) {
    const std::vector<HistoryEntry> computer = computer_history();
    HistoryEntry other_outcome = computer.front();
    other_outcome.after.confirmed = !other_outcome.after.confirmed;
    ReviewStore office(office_);
    const ReviewAdded added = office.add_missing({}, {computer.front(), computer.front()});
    EXPECT_EQ(added.changes, 1u);
    EXPECT_EQ(office.add_missing({}, {computer.front(), other_outcome}).changes, 1u);
    EXPECT_EQ(office.history().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Offices, StoreMoveTest,
                         ::testing::Values(Office::embedded, Office::shared),
                         [](const ::testing::TestParamInfo<Office>& office) {
                             return office.param == Office::embedded ? "Embedded" : "Shared";
                         });

TEST(StoreMoveText, OneLinePerKindAndWhatTheServerKeptIsSaid) {
    StoreMove moved;
    moved.answers = {5, 3};
    moved.memo = {4, 4};
    moved.reviews = {3, 1};
    moved.changes = {6, 6};
    moved.server = "127.0.0.1:5432/office";
    EXPECT_EQ(
        store_move_text(moved),
        "この PC の台帳（5件）から 3件を共有データベース 127.0.0.1:5432/office に取り込みました\n"
        "この PC のページの対応表（4件）から 4件を共有データベース 127.0.0.1:5432/office "
        "に取り込みました\n"
        "この PC の確認の記録（3件）から 1件を共有データベース 127.0.0.1:5432/office "
        "に取り込みました（2件は共有データベースに同じ項目の確認の記録があるため、そちらを残し"
        "ました）\n"
        "この PC の確認と訂正の履歴（6件）から 6件を共有データベース 127.0.0.1:5432/office "
        "に取り込みました");
}

TEST(StoreMoveChoice, WithoutAServerChosenNothingMovesAndTheMessageSaysWhereToChooseOne) {
    testsupport::TempDir root;
    testsupport::EnvGuard appdata("APPDATA", (root / "appdata").string());
    testsupport::EnvGuard chosen(DATABASE_ENV, std::nullopt);
    try {
        move_store_to_shared();
        FAIL() << "moved without a server";
    } catch (const DatabaseError& refused) {
        const std::string text = refused.what();
        EXPECT_NE(text.find("共有データベースが設定されていません"), std::string::npos) << text;
        EXPECT_NE(text.find(DATABASE_ENV), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(default_database_path())) << "this computer's store left untouched";
}
