// The review's history and the review shared between people: every change of a cell kept with
// who made it and when, on the embedded database and on a real throw-away PostgreSQL server
// (initdb into a temporary folder, on 127.0.0.1).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/export/history_csv.h"
#include "core/reading/batch.h"
#include "core/reading/database.h"
#include "core/reading/ledger.h"
#include "core/reading/store_location.h"
#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/pg_server.h"

namespace fs = std::filesystem;
using namespace tavilo;

namespace {

const std::string ANSWER = R"({"data": {
  "values": {"issue_date": "2026/8/10", "subject": "事務用品", "total_amount": "¥165,000-",
             "tax_amount": "15,000"},
  "cells": {"total_amount": {"normalized": {"value": 165000},
                             "review": {"reasons": ["ambiguous_occurrence"]}}}}})";

BatchResult two_pages() {
    BatchResult batch;
    for (int i = 0; i < 2; ++i) {
        PageResult page;
        page.index = i;
        page.page.source = fs::path("/papers") / (i == 0 ? "a.png" : "b.png");
        page.raw = parse_json(ANSWER);
        page.content_key = content_key(i == 0 ? "page a" : "page b", "invoice fields");
        batch.results.push_back(page);
    }
    return batch;
}

Sheet sheet_of(const BatchResult& batch) { return build_sheet(batch, INVOICE_FIELDS); }

const CellPlace VENDOR{0, "vendor"};
const CellPlace TOTAL{1, "total_amount"};

enum class Kept { embedded, shared };

class ReviewHistory : public ::testing::TestWithParam<Kept> {
  protected:
    void SetUp() override {
        if (GetParam() == Kept::shared) {
            std::string name = "h_";
            for (char c :
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
                name += std::isalnum(static_cast<unsigned char>(c))
                            ? static_cast<char>(std::tolower(c))
                            : '_';
            location_ = StoreLocation::on_server(testkit::shared_pg_server().new_database(name));
        } else {
            location_ = StoreLocation::embedded(root_ / "ledger.sqlite3");
        }
    }
    std::unique_ptr<ReviewStore> store_of(const std::string& who) const {
        auto store = std::make_unique<ReviewStore>(location_);
        store->set_who(who);
        return store;
    }
    // Another's change reaches a poll once the server has sent it on; the embedded database
    // knows at once.
    static bool sees_change(ReviewStore& store) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (store.changed_elsewhere()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    testsupport::TempDir root_;
    testsupport::EnvGuard appdata_{"APPDATA", (root_ / "appdata").string()};
    testsupport::EnvGuard chosen_{DATABASE_ENV, std::nullopt};
    StoreLocation location_;
};

}  // namespace

TEST_P(ReviewHistory, TwoPeopleChangingOneCellKeepBothChangesAndTheLaterStands) {
    const BatchResult batch = two_pages();
    const auto sato = store_of("佐藤");
    const auto suzuki = store_of("鈴木");
    Sheet first = sheet_of(batch), second = sheet_of(batch);
    ReviewEditor by_sato(first, sato.get()), by_suzuki(second, suzuki.get());
    ASSERT_TRUE(by_sato.enter(VENDOR, "株式会社あ"));
    ASSERT_TRUE(by_suzuki.enter(VENDOR, "株式会社い"));
    ASSERT_TRUE(by_suzuki.confirm(VENDOR));

    const std::vector<HistoryEntry> history = sato->history_of(second.rows[0], "vendor");
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].who, "佐藤");
    EXPECT_EQ(history[0].before, CellReview{});
    EXPECT_EQ(history[0].after.edited_value, "株式会社あ");
    EXPECT_EQ(history_action(history[0]), "訂正");
    EXPECT_EQ(history[1].who, "鈴木");
    EXPECT_EQ(history[1].before.edited_value, "株式会社あ") << "it replaced the other's";
    EXPECT_EQ(history[1].after.edited_value, "株式会社い");
    EXPECT_EQ(history_action(history[2]), "確認");
    EXPECT_LE(history[0].saved_at, history[2].saved_at);
    EXPECT_EQ(history[0].page_label, second.rows[0].page.label());

    Sheet fresh = sheet_of(batch);
    ASSERT_EQ(store_of("田中")->restore(fresh), 1);
    const Cell& kept = *fresh.rows[0].cell("vendor");
    EXPECT_EQ(kept.edited_value, "株式会社い") << "the later one stands";
    EXPECT_TRUE(kept.confirmed);
}

TEST_P(ReviewHistory, AnotherPersonsCorrectionArrivesInAnOpenSheetWithTheirName) {
    const BatchResult batch = two_pages();
    const auto sato = store_of("佐藤");
    const auto suzuki = store_of("鈴木");
    Sheet mine = sheet_of(batch), theirs = sheet_of(batch);
    ReviewEditor editor(mine, sato.get()), other(theirs, suzuki.get());
    const auto nothing_held = [](int, const std::string&) { return false; };

    ASSERT_TRUE(editor.enter(TOTAL, "165000"));
    EXPECT_FALSE(sato->changed_elsewhere()) << "its own save is no news";
    ASSERT_TRUE(sees_change(*suzuki));
    std::vector<ArrivedChange> arrived = suzuki->take_arrived(theirs, nothing_held);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].row, TOTAL.row);
    EXPECT_EQ(arrived[0].field, TOTAL.field);
    EXPECT_EQ(arrived[0].who, "佐藤");
    EXPECT_EQ(theirs.rows[1].cell("total_amount")->display(), "165000");
    EXPECT_TRUE(suzuki->take_arrived(theirs, nothing_held).empty()) << "taken once";

    // Taken back: the cell is the value as read again, and the history says who did it.
    ASSERT_TRUE(editor.clear(TOTAL));
    ASSERT_TRUE(sees_change(*suzuki));
    arrived = suzuki->take_arrived(theirs, nothing_held);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].who, "佐藤");
    EXPECT_FALSE(theirs.rows[1].cell("total_amount")->edited());

    // A change the window has not saved yet is held back, not overwritten.
    ASSERT_TRUE(editor.enter(VENDOR, "株式会社う"));
    ASSERT_TRUE(sees_change(*suzuki));
    arrived = suzuki->take_arrived(theirs, [](int row, const std::string& field) {
        return row == VENDOR.row && field == VENDOR.field;
    });
    EXPECT_TRUE(arrived.empty());
    EXPECT_FALSE(theirs.rows[0].cell("vendor")->edited());
}

TEST_P(ReviewHistory, TheHistoryCsvNamesPageFieldTimeWhoBeforeAfterAndAction) {
    const BatchResult batch = two_pages();
    const auto sato = store_of("佐藤");
    Sheet sheet = sheet_of(batch);
    ReviewEditor editor(sheet, sato.get());
    ASSERT_TRUE(editor.enter(TOTAL, "=166000"));
    ASSERT_TRUE(editor.clear(TOTAL));

    const std::string bytes = history_csv_bytes(sato->history());
    const std::string label = sheet.rows[1].page.label();
    const std::string amount = field_label("total_amount");
    ASSERT_TRUE(bytes.starts_with("\xEF\xBB\xBF")) << "UTF-8 announced by its byte order mark";
    const std::string body = bytes.substr(3);
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> found;
        for (std::size_t at = 0, end; (end = body.find("\r\n", at)) != std::string::npos;
             at = end + 2)
            found.push_back(body.substr(at, end - at));
        return found;
    }();
    ASSERT_EQ(lines.size(), 3u) << body;
    EXPECT_EQ(lines[0], "ページ,項目,日時,変更した人,変更前,変更後,操作");
    // The time is the computer's own ("2026-08-10 09:30:05"); its form alone is checked.
    const auto has = [&](const std::string& line, const std::string& after_time) {
        const std::string head = label + "," + amount + ",";
        ASSERT_TRUE(line.starts_with(head)) << line;
        const std::string time = line.substr(head.size(), 19);
        EXPECT_EQ(time[4], '-') << time;
        EXPECT_EQ(time[10], ' ') << time;
        EXPECT_EQ(line.substr(head.size() + 19), after_time);
    };
    // A value with a comma is quoted; a text a spreadsheet would run gets its apostrophe.
    has(lines[1], ",佐藤,\"¥165,000-\",'=166000,訂正");
    has(lines[2], ",佐藤,'=166000,\"¥165,000-\",削除");

    // The command line writes the same, from the store the settings choose.
    testsupport::EnvGuard chosen(
        DATABASE_ENV, location_.shared() ? std::optional(location_.server) : std::nullopt);
    if (!location_.shared()) {
        // The embedded database the command line opens is the default one.
        ReviewStore at_default(StoreLocation::embedded());
        at_default.set_who("佐藤");
        Sheet again = sheet_of(batch);
        ReviewEditor into_default(again, &at_default);
        ASSERT_TRUE(into_default.enter(TOTAL, "=166000"));
        ASSERT_TRUE(into_default.clear(TOTAL));
    }
    const fs::path out = root_ / "出力" / "履歴.csv";
    const testsupport::ProgramRun run =
        testsupport::run_program(testsupport::built_program("tavilo-read"),
                                 {"--export-history", out.string()}, root_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("2件"), std::string::npos) << run.out;
    const std::string written = testsupport::read_file(out);
    EXPECT_EQ(written.substr(0, written.find("\r\n") + 2),
              "\xEF\xBB\xBFページ,項目,日時,変更した人,変更前,変更後,操作\r\n");
    EXPECT_NE(written.find(",佐藤,'=166000,\"¥165,000-\",削除\r\n"), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(Stores, ReviewHistory, ::testing::Values(Kept::embedded, Kept::shared),
                         [](const ::testing::TestParamInfo<Kept>& kept) {
                             return kept.param == Kept::embedded ? "Embedded" : "Shared";
                         });

// A database of the first version keeps its review and gains the history.
TEST(ReviewHistoryMigration, AFirstVersionDatabaseKeepsItsReviewAndGainsTheHistory) {
    testsupport::TempDir root;
    const fs::path file = root / "ledger.sqlite3";
    const BatchResult batch = two_pages();
    const Sheet sheet = sheet_of(batch);
    {
        Database made(file);
        made.execute(
            "DROP TABLE review_history; DROP TABLE review; CREATE TABLE review (page_key TEXT NOT "
            "NULL, field TEXT NOT NULL, answer_key TEXT NOT NULL, edited_value TEXT, confirmed "
            "INTEGER NOT NULL, saved_at REAL NOT NULL, PRIMARY KEY (page_key, field)) WITHOUT "
            "ROWID; PRAGMA user_version = 1");
        Statement kept(made, "INSERT INTO review VALUES (?1, 'vendor', ?2, '株式会社え', 1, 1.0)");
        kept.bind(1, sheet.rows[0].page_key).bind(2, sheet.rows[0].answer_key);
        kept.step();
    }
    ReviewStore store{StoreLocation::embedded(file)};
    Sheet fresh = sheet_of(batch);
    ASSERT_EQ(store.restore(fresh), 1);
    EXPECT_EQ(fresh.rows[0].cell("vendor")->edited_value, "株式会社え");
    ReviewEditor editor(fresh, &store);
    ASSERT_TRUE(editor.enter(VENDOR, "株式会社お"));
    const std::vector<HistoryEntry> history = store.history_of(fresh.rows[0], "vendor");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].before.edited_value, "株式会社え");
    EXPECT_EQ(history[0].who, store.who());
}
