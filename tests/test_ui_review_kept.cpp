// A person's review outlives the window: corrections, confirmations, clearings and undos are
// kept in the database as they are made and come back on every later read of the same pages
// with the same answers, in a new window, after a rename or a move, and in tavilo-read's CSV.
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/reading/database.h"
#include "core/reading/ledger.h"
#include "core/reading/store_location.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "desk_support.h"
#include "held_write.h"
#include "testkit/fake_answers.h"
#include "testkit/pg_server.h"
#include "ui/main_window.h"

namespace tavilo {
// Readable failure output for kept reviews.
void PrintTo(const CellReview& review, std::ostream* out) {
    *out << "{edited: " << (review.edited_value ? '"' + *review.edited_value + '"' : "none")
         << ", confirmed: " << review.confirmed << "}";
}
}  // namespace tavilo

using namespace tavilo;
using desk::qpath;
using desk::wait_until;
namespace fs = std::filesystem;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

// A cell as the review is kept: the page's content key and the field name.
using Key = std::pair<std::string, std::string>;
using Reviews = std::map<Key, CellReview>;

// Pages are grey images told apart by their size: page n is (FIRST_WIDTH + n) pixels wide.
constexpr int FIRST_WIDTH = 40;
constexpr int PAGE_COUNT = 4;
constexpr int FLAGGED_PER_PAGE = 3;  // date and amount to compare, vendor to choose

// Written the way a service may write: keys out of order, an escaped character (店), a real
// number, quotes and a comma that the CSV must quote. The answer's digest must not depend on
// whether it came from the service or from the ledger's copy.
const char* const ANSWER = R"({"data": {
    "values": {"vendor": "@vendor", "issue_date": "2026年8月@day日",
               "subject": "\"至急\" 件名@day", "total_amount": "¥@amount-", "tax_amount": "@tax"},
    "cells": {"issue_date": {"normalized": {"value": "2026-08-0@day"},
                             "review": {"reasons": ["low_ocr_confidence"]}},
              "vendor": {"review": {"reasons": ["overwide_box"]}},
              "total_amount": {"normalized": {"value": @amount}, "verified": false},
              "tax_amount": {"normalized": {"value": @tax.0}}},
    "image": {"width": @width, "height": @height}}})";

std::string answer_for(int page, bool changed) {
    const std::string day = std::to_string(page + 1);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"@vendor", changed     ? "別の商店" + day
                    : page == 1 ? "山田商事, 本店"
                                : "商\\u5e97" + day},
        {"@day", day},
        {"@amount", std::to_string((page + 1) * 11000 + (changed ? 500 : 0))},
        {"@tax", std::to_string((page + 1) * 1000)},
        {"@width", std::to_string(FIRST_WIDTH + page)},
        {"@height", std::to_string(30 + page)},
    };
    std::string text = ANSWER;
    for (const auto& [name, value] : values)
        for (auto at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

// The page a request carries, from its image's width; none for any other image.
std::optional<int> page_of(const testkit::ReceivedRequest& request) {
    const std::string image = testkit::decode_base64(parse_json(request.body)["image"].as_string());
    long long width = 0;
    long long height = 0;
    if (!testkit::read_image_size(image, width, height)) return std::nullopt;
    const long long page = width - FIRST_WIDTH;
    if (page < 0 || page > 9) return std::nullopt;
    return static_cast<int>(page);
}

void write_page(const fs::path& file, int page) {
    testsupport::write_grey_png(file, FIRST_WIDTH + page, 30 + page);
}

Reviews reviews_of(const Sheet& sheet) {
    Reviews found;
    for (const Row& row : sheet.rows) {
        EXPECT_FALSE(row.page_key.empty()) << row.label();
        for (const Cell& cell : row.cells)
            if (!review_of(cell).clean()) found[{row.page_key, cell.path}] = review_of(cell);
    }
    return found;
}

// Only the reviews of these pages.
Reviews of_pages(const Reviews& reviews, const std::set<std::string>& page_keys) {
    Reviews kept;
    for (const auto& [key, review] : reviews)
        if (page_keys.count(key.first)) kept[key] = review;
    return kept;
}

const Row* row_with_key(const Sheet& sheet, const std::string& page_key) {
    for (const Row& row : sheet.rows)
        if (row.page_key == page_key) return &row;
    return nullptr;
}

// The table's column of a field; -1 when the table has none for it.
int column_of(const MainWindow& window, const std::string& field) {
    const auto& names = window._table_fields;
    const auto found = std::find(names.begin(), names.end(), field);
    return found == names.end() ? -1 : static_cast<int>(found - names.begin()) + 1;
}

Key key_at(const MainWindow& window, int row, const std::string& field) {
    return {window._sheet->rows[static_cast<std::size_t>(row)].page_key, field};
}

// A correction typed into the table.
void type_in_table(MainWindow& window, int row, const std::string& field, const QString& text) {
    window.tabs->setCurrentIndex(0);
    window.table->item(row, column_of(window, field))->setText(text);
}

void select_in_table(MainWindow& window, int row, const std::string& field) {
    window.tabs->setCurrentIndex(0);
    window.table->setCurrentCell(row, column_of(window, field));
}

Key queue_key(const MainWindow& window) {
    const auto [row, cell] = window._current_pair();
    if (!cell) {
        ADD_FAILURE() << "the queue has no current entry";
        return {};
    }
    return {row->page_key, cell->path};
}

// Every field cell of the table shows its cell's value in its state's colour.
void expect_table_shows(const MainWindow& window) {
    const Sheet& sheet = *window._sheet;
    ASSERT_EQ(window.table->rowCount(), static_cast<int>(sheet.rows.size()));
    for (int r = 0; r < window.table->rowCount(); ++r) {
        for (const Cell& cell : sheet.rows[static_cast<std::size_t>(r)].cells) {
            if (column_of(window, cell.path) < 0) continue;  // an optional field no page carries
            const QTableWidgetItem* item = window.table->item(r, column_of(window, cell.path));
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->text().toStdString(), cell.display()) << r << " " << cell.path;
            if (cell.edited() || cell.confirmed) {
                EXPECT_EQ(item->background().color().name(),
                          QString(cell.edited() ? EDITED_COLOR : CONFIRMED_COLOR))
                    << r << " " << cell.path;
            }
        }
    }
}

class KeptReview : public desk::DeskTest {
  protected:
    void SetUp() override {
        DeskTest::SetUp();
        service.script([this](const testkit::ReceivedRequest& request)
                           -> std::optional<testkit::CannedResponse> {
            if (request.path != "/ocr/fields") return std::nullopt;
            const std::optional<int> page = page_of(request);
            if (!page) return std::nullopt;
            return testkit::CannedResponse::json(200, answer_for(*page, *page == changed_page));
        });
        fs::create_directories(folder);
        for (int page = 0; page < PAGE_COUNT; ++page)
            write_page(folder / ("p" + std::to_string(page + 1) + ".png"), page);
    }
    void TearDown() override {
        DeskTest::TearDown();
        EXPECT_TRUE(dialogs.of_kind("warning").empty())
            << dialogs.of_kind("warning")[0].text.toStdString();
        service.clear_script();
    }

    std::unique_ptr<MainWindow> open_window() {
        auto made = std::make_unique<MainWindow>();
        made->_dialogs = &dialogs;
        made->show();
        return made;
    }

    // Chooses the folder and reads it; returns once the sheet is loaded and every worker ended.
    void read(MainWindow& desk, const fs::path& chosen, std::size_t rows = PAGE_COUNT) {
        dialogs.folders.push_back(qpath(chosen));
        desk.choose_folder();
        const std::shared_ptr<Sheet> before = desk._sheet;
        desk.read_button->click();
        ASSERT_TRUE(wait_until([&] { return desk._sheet != before && desk._threads.empty(); }));
        ASSERT_EQ(desk._sheet->rows.size(), rows);
    }

    std::string export_to(MainWindow& desk, const fs::path& file) {
        dialogs.save_paths.push_back(qpath(file));
        if (desk._sheet->total_pending() > 0) dialogs.answers.push_back(true);
        desk.export_csv();
        EXPECT_TRUE(dialogs.save_paths.empty());
        EXPECT_TRUE(dialogs.answers.empty());
        return testsupport::read_file(file);
    }

    // Corrects three cells (two in the table, one of them to the empty text, and one in the
    // queue) and confirms two (one in the queue, one in the table); the first table correction
    // is confirmed as well. Returns what must be kept.
    Reviews review_five(MainWindow& desk) {
        Reviews made;
        type_in_table(desk, 0, "subject", QStringLiteral("直した件名"));
        type_in_table(desk, 1, "tax_amount", QString());
        made[key_at(desk, 0, "subject")] = {"直した件名", true};
        made[key_at(desk, 1, "tax_amount")] = {"", false};

        desk.tabs->setCurrentIndex(1);
        made[queue_key(desk)] = {"訂正商店", false};
        desk.confirm_edit->setText(QStringLiteral("訂正商店"));
        desk.next_button->click();
        made[queue_key(desk)] = {std::nullopt, true};
        desk.confirm_edit->setText(QStringLiteral("捨てる入力"));
        desk.keep_button->click();

        select_in_table(desk, 3, "issue_date");
        desk.confirm_current_cell();
        made[key_at(desk, 3, "issue_date")] = {std::nullopt, true};
        select_in_table(desk, 0, "subject");
        desk.confirm_current_cell();

        EXPECT_EQ(made.size(), 5u);
        EXPECT_EQ(reviews_of(*desk._sheet), made);
        return made;
    }

    const fs::path folder = work.path() / "請求書 8月";
    std::atomic<int> changed_page{-1};  // the page answered differently from now on
};

TEST_F(KeptReview, ReviewComesBackInANewWindowAndExportsTheSameCsv) {
    // A first read pays for the pages, so that both exports below take them from the ledger
    // and carry the same note.
    ASSERT_NO_FATAL_FAILURE(read(window, folder));
    ASSERT_EQ(requests_to("/ocr/fields"), static_cast<std::size_t>(PAGE_COUNT));

    Reviews made;
    int pending = 0;
    std::string first_csv;
    {
        const auto desk = open_window();
        ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
        made = review_five(*desk);
        pending = desk->_sheet->total_pending();
        // The vendor kept in the queue and the date confirmed in the table were flagged.
        EXPECT_EQ(pending, PAGE_COUNT * FLAGGED_PER_PAGE - 3);
        first_csv = export_to(*desk, work.path() / "first.csv");
        EXPECT_NE(first_csv.find("直した件名"), std::string::npos);
        EXPECT_NE(first_csv.find("訂正商店"), std::string::npos);
    }

    const auto desk = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
    EXPECT_EQ(requests_to("/ocr/fields"), static_cast<std::size_t>(PAGE_COUNT));
    EXPECT_EQ(reviews_of(*desk->_sheet), made);
    expect_table_shows(*desk);
    EXPECT_EQ(desk->table->item(0, column_of(*desk, "subject"))->text(),
              QStringLiteral("直した件名"));
    EXPECT_EQ(desk->table->item(1, column_of(*desk, "tax_amount"))->text(), QString());
    EXPECT_EQ(desk->_sheet->total_pending(), pending);
    EXPECT_EQ(export_to(*desk, work.path() / "second.csv"), first_csv);
}

TEST_F(KeptReview, ReviewFollowsThePageWhenItsFileIsRenamedOrMoved) {
    Reviews made;
    std::string renamed_key;
    std::string moved_key;
    {
        const auto desk = open_window();
        ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
        made = review_five(*desk);
        renamed_key = desk->_sheet->rows[0].page_key;
        moved_key = desk->_sheet->rows[1].page_key;
    }
    ASSERT_EQ(of_pages(made, {renamed_key}).size(), 2u);
    ASSERT_EQ(of_pages(made, {moved_key}).size(), 2u);

    // The first page gets a name that sorts last; the second goes to another folder, next to
    // a page never read.
    fs::rename(folder / "p1.png", folder / "z_改名.png");
    const fs::path other = work.path() / "別のフォルダ";
    fs::create_directories(other);
    fs::rename(folder / "p2.png", other / "移動.png");
    write_page(other / "新規.png", PAGE_COUNT);

    const auto desk = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder, PAGE_COUNT - 1));
    EXPECT_EQ(requests_to("/ocr/fields"), static_cast<std::size_t>(PAGE_COUNT));
    const Row* renamed = row_with_key(*desk->_sheet, renamed_key);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->label(), "z_改名.png");
    EXPECT_EQ(renamed, &desk->_sheet->rows.back());
    std::set<std::string> here;
    for (const Row& row : desk->_sheet->rows) here.insert(row.page_key);
    EXPECT_EQ(reviews_of(*desk->_sheet), of_pages(made, here));
    expect_table_shows(*desk);

    ASSERT_NO_FATAL_FAILURE(read(*desk, other, 2));
    EXPECT_EQ(requests_to("/ocr/fields"), static_cast<std::size_t>(PAGE_COUNT + 1))
        << "only the new page is sent";
    const Row* moved = row_with_key(*desk->_sheet, moved_key);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->label(), "移動.png");
    EXPECT_EQ(reviews_of(*desk->_sheet), of_pages(made, {moved_key}));
    expect_table_shows(*desk);
}

TEST_F(KeptReview, APageWithAnotherAnswerStartsCleanWhileTheOthersKeepTheirReview) {
    const auto desk = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
    const Reviews made = review_five(*desk);

    // Both pages are forgotten and sent again; only the second is answered differently.
    struct Case {
        int row;
        bool changed;
    };
    const Case cases[] = {{0, false}, {1, true}};
    Reviews expected = made;
    {
        Ledger ledger(ledger_file());
        for (const Case& c : cases) {
            const std::string key = desk->_sheet->rows[static_cast<std::size_t>(c.row)].page_key;
            ASSERT_FALSE(of_pages(made, {key}).empty()) << "row " << c.row;
            ledger.forget(key);
            if (c.changed)
                for (const auto& [cell, review] : of_pages(made, {key})) expected.erase(cell);
        }
    }
    changed_page = 1;  // p2.png, the second row
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
    EXPECT_EQ(requests_to("/ocr/fields"), static_cast<std::size_t>(PAGE_COUNT + 2));

    const Sheet& sheet = *desk->_sheet;
    EXPECT_EQ(reviews_of(sheet), expected);
    const Row& changed = sheet.rows[1];
    EXPECT_EQ(changed.cell("vendor")->printed, "別の商店2");
    EXPECT_EQ(changed.pending_count(), FLAGGED_PER_PAGE);
    // The vendor kept on that page counts as unchecked again.
    EXPECT_EQ(sheet.total_pending(), PAGE_COUNT * FLAGGED_PER_PAGE - 2);
    expect_table_shows(*desk);

    // A review of the new answer is kept, and the one of the old answer stays gone.
    type_in_table(*desk, 1, "vendor", QStringLiteral("新しい訂正"));
    expected[key_at(*desk, 1, "vendor")] = {"新しい訂正", false};
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
    EXPECT_EQ(requests_to("/ocr/fields"), static_cast<std::size_t>(PAGE_COUNT + 2));
    EXPECT_EQ(reviews_of(*desk->_sheet), expected);
    expect_table_shows(*desk);
}

TEST_F(KeptReview, ClearingUndoAndRedoAreKeptToo) {
    Reviews expected;
    {
        const auto desk = open_window();
        ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
        MainWindow& w = *desk;
        const auto clear_in_queue = [&] {
            w.tabs->setCurrentIndex(1);
            w.prev_button->click();
            w.clear_current_review();
        };
        // Each step and the review its cell must have afterwards (none: clean).
        struct Step {
            const char* what;
            int row;
            const char* field;
            std::function<void()> act;
            std::optional<CellReview> after;
        };
        const std::vector<Step> steps = {
            {"kept in the queue", 0, "vendor",
             [&] {
                 w.tabs->setCurrentIndex(1);
                 w.keep_button->click();
             },
             CellReview{std::nullopt, true}},
            {"corrected in the table", 0, "subject",
             [&] { type_in_table(w, 0, "subject", QStringLiteral("件名A")); },
             CellReview{"件名A", false}},
            {"correction cleared in the table", 0, "subject",
             [&] {
                 select_in_table(w, 0, "subject");
                 w.clear_current_review();
             },
             std::nullopt},
            {"confirmation cleared in the queue", 0, "vendor", clear_in_queue, std::nullopt},
            {"confirmed in the table", 1, "issue_date",
             [&] {
                 select_in_table(w, 1, "issue_date");
                 w.confirm_current_cell();
             },
             CellReview{std::nullopt, true}},
            {"corrected over the confirmation", 1, "issue_date",
             [&] { type_in_table(w, 1, "issue_date", QStringLiteral("2026-09-09")); },
             CellReview{"2026-09-09", true}},
            {"that correction undone", 1, "issue_date", [&] { w.undo_review(); },
             CellReview{std::nullopt, true}},
            {"another correction", 2, "total_amount",
             [&] { type_in_table(w, 2, "total_amount", QStringLiteral("¥5-")); },
             CellReview{"¥5-", false}},
            {"undone", 2, "total_amount", [&] { w.undo_review(); }, std::nullopt},
            {"redone", 2, "total_amount", [&] { w.redo_review(); }, CellReview{"¥5-", false}},
        };
        for (const Step& step : steps) {
            step.act();
            const Key key = key_at(w, step.row, step.field);
            if (step.after) {
                expected[key] = *step.after;
            } else {
                expected.erase(key);
            }
            EXPECT_EQ(reviews_of(*w._sheet), expected) << step.what;
        }
        ASSERT_EQ(expected.size(), 2u);
    }

    const auto desk = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
    EXPECT_EQ(reviews_of(*desk->_sheet), expected);
    expect_table_shows(*desk);
}

TEST_F(KeptReview, CommandLineExportGivesTheWindowsCsv) {
    std::optional<testsupport::EnvGuard> binary_dir;
    if (qEnvironmentVariableIsEmpty("TAVILO_BINARY_DIR"))
        binary_dir.emplace("TAVILO_BINARY_DIR",
                           (QCoreApplication::applicationDirPath() + "/..").toStdString());
    const fs::path program = testsupport::built_program("tavilo-read");
    ASSERT_TRUE(fs::exists(program)) << "build the program tavilo-read first";

    const auto desk = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
    const Reviews made = review_five(*desk);
    // Read again, so that the window's pages come from the ledger as the program's do: the
    // note column says so ("前回の結果を再利用"), and after a paid read it is empty instead.
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
    EXPECT_EQ(reviews_of(*desk->_sheet), made);
    const std::string window_csv = export_to(*desk, work.path() / "window.csv");

    const fs::path program_csv = work.path() / "program.csv";
    const testsupport::ProgramRun run = testsupport::run_program(
        program, {folder.string(), "--output", program_csv.string()}, work.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(requests_to("/ocr/fields"), static_cast<std::size_t>(PAGE_COUNT));
    EXPECT_EQ(testsupport::read_file(program_csv), window_csv);
    EXPECT_NE(window_csv.find("直した件名"), std::string::npos);
}

// The same invoice scanned twice, or one file copied: two rows with one content key. They are
// one page with one review, in the window as soon as it is made and after a new read, so what
// the person saw is what comes back, and the CSV with it.
TEST_F(KeptReview, TwoCopiesOfOnePageShareOneReview) {
    fs::copy_file(folder / "p1.png", folder / "p1のコピー.png");
    // Paid for first, so that both exports take every page from the ledger.
    ASSERT_NO_FATAL_FAILURE(read(window, folder, PAGE_COUNT + 1));
    // Each row's review by its label, as the person sees the rows.
    const auto by_row = [](const Sheet& sheet) {
        std::map<std::pair<std::string, std::string>, CellReview> found;
        for (const Row& row : sheet.rows)
            for (const Cell& cell : row.cells)
                if (!review_of(cell).clean()) found[{row.label(), cell.path}] = review_of(cell);
        return found;
    };
    std::map<std::pair<std::string, std::string>, CellReview> left;
    std::string first_csv;
    {
        const auto desk = open_window();
        ASSERT_NO_FATAL_FAILURE(read(*desk, folder, PAGE_COUNT + 1));
        ASSERT_EQ(desk->_sheet->rows[0].page_key, desk->_sheet->rows[1].page_key);
        type_in_table(*desk, 0, "subject", QStringLiteral("一枚目の訂正"));
        type_in_table(*desk, 1, "subject", QStringLiteral("二枚目の訂正"));
        select_in_table(*desk, 1, "vendor");
        desk->confirm_current_cell();
        left = by_row(*desk->_sheet);
        // Copies of one page are one page: the later correction and the confirmation show on
        // both rows at once, as they will come back.
        ASSERT_EQ(left.size(), 4u);
        for (int r : {0, 1}) {
            EXPECT_EQ(desk->_sheet->rows[r].cell("subject")->edited_value,
                      std::optional<std::string>("二枚目の訂正"));
            EXPECT_TRUE(desk->_sheet->rows[r].cell("vendor")->confirmed);
        }
        expect_table_shows(*desk);
        first_csv = export_to(*desk, work.path() / "first.csv");
    }
    const auto desk = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder, PAGE_COUNT + 1));
    EXPECT_EQ(by_row(*desk->_sheet), left);
    expect_table_shows(*desk);
    EXPECT_EQ(export_to(*desk, work.path() / "second.csv"), first_csv);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Saves the database does not take: told, retried, asked about on closing, never dropped

// The status line while changes are unsaved, up to the database's reason.
QString unsaved_line(int count) {
    return QStringLiteral("確認した内容のうち%1件をまだ保存できていません。自動でやり直します（")
        .arg(count);
}

// What the store gives back to a copy of the sheet without its review.
Reviews kept_for(const Sheet& sheet, const fs::path& database) {
    Sheet fresh = sheet;
    for (Row& row : fresh.rows)
        for (Cell& cell : row.cells) apply_review(cell, {});
    ReviewStore(database).restore(fresh);
    return reviews_of(fresh);
}

TEST_F(KeptReview, ASaveWhileAnotherProgramWritesIsToldRetriedAndAskedAboutOnClosing) {
    const auto desk = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
    testsupport::HeldWrite holder(ledger_file());
    ASSERT_TRUE(holder.held()) << "build the program crash_writer first";

    const auto began = std::chrono::steady_clock::now();
    type_in_table(*desk, 0, "subject", QStringLiteral("保存待ちの件名"));
    select_in_table(*desk, 3, "issue_date");
    desk->confirm_current_cell();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10))
        << "the window waited for the other program";
    const Reviews made = reviews_of(*desk->_sheet);
    EXPECT_EQ(made.size(), 2u) << "both changes stand in the window";
    const QString line = desk->status_label->text();
    EXPECT_TRUE(line.startsWith(unsaved_line(2))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("locked"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QChar('\n')));
    EXPECT_TRUE(desk->review_retry_timer->isActive());

    // Closing asks; No keeps the window open with its changes.
    dialogs.answers.push_back(false);
    EXPECT_FALSE(desk->close());
    EXPECT_TRUE(desk->isVisible());
    ASSERT_EQ(dialogs.of_kind("question").size(), 1u);
    EXPECT_TRUE(dialogs.of_kind("question")[0].text.startsWith(
        QStringLiteral("確認した内容のうち2件をまだ保存できていません。")));
    EXPECT_TRUE(desk->status_label->text().startsWith(unsaved_line(2)));

    // The other program's write ends: the timer's next retry saves both.
    holder.release();
    desk->review_retry_timer->start(20);
    ASSERT_TRUE(wait_until([&] { return !desk->review_retry_timer->isActive(); }));
    EXPECT_EQ(desk->status_label->text(),
              QStringLiteral("保存できていなかった確認の内容をすべて保存しました"));
    EXPECT_EQ(kept_for(*desk->_sheet, ledger_file()), made);

    EXPECT_TRUE(desk->close());
    EXPECT_EQ(dialogs.of_kind("question").size(), 1u) << "nothing unsaved, nothing to ask";
}

// The review store cannot be opened when the sheet comes (another program holds a write and
// the database, from before its review table, is still to be brought to this version): it is
// opened on a later try and takes the changes made meanwhile.
TEST_F(KeptReview, AStoreThatCouldNotBeOpenedIsOpenedLaterAndTakesTheChanges) {
    ASSERT_NO_FATAL_FAILURE(read(window, folder));  // the answers are in the ledger
    Database(ledger_file()).execute("DROP TABLE review; PRAGMA user_version = 0");
    testsupport::HeldWrite holder(ledger_file());
    ASSERT_TRUE(holder.held()) << "build the program crash_writer first";

    // A read would wait to store what it did; the sheet it gave is what the window loads.
    const auto desk = open_window();
    desk->load_sheet(*window._sheet);
    EXPECT_EQ(desk->_review_store, nullptr);
    ASSERT_EQ(dialogs.of_kind("warning").size(), 1u);
    EXPECT_TRUE(dialogs.of_kind("warning")[0].text.startsWith(QStringLiteral(
        "確認の記録を開けませんでした。確認した内容は、開けるまで自動でやり直して保存します。")));
    dialogs.calls.clear();

    type_in_table(*desk, 1, "vendor", QStringLiteral("開くまで待つ商店"));
    desk->retry_review_saves();
    const Reviews made = reviews_of(*desk->_sheet);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(desk->status_label->text().startsWith(unsaved_line(1)))
        << desk->status_label->text().toStdString();
    EXPECT_TRUE(dialogs.of_kind("warning").empty()) << "the failure is told in a box once";

    holder.release();
    desk->retry_review_saves();
    EXPECT_NE(desk->_review_store, nullptr);
    EXPECT_FALSE(desk->review_retry_timer->isActive());
    EXPECT_EQ(kept_for(*desk->_sheet, ledger_file()), made);
    EXPECT_TRUE(desk->close());
    EXPECT_TRUE(dialogs.of_kind("question").empty());
}

// A new sheet comes while a change to the one before is unsaved: the change is not dropped with
// that sheet but saved with the next retry.
TEST_F(KeptReview, AChangeLeftUnsavedWhenANewSheetComesIsStillSaved) {
    const auto desk = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*desk, folder));
    const Sheet unreviewed = *desk->_sheet;
    testsupport::HeldWrite holder(ledger_file());
    ASSERT_TRUE(holder.held()) << "build the program crash_writer first";
    type_in_table(*desk, 2, "vendor", QStringLiteral("前の表の商店"));
    const Reviews made = reviews_of(*desk->_sheet);
    ASSERT_EQ(made.size(), 1u);

    desk->load_sheet(unreviewed);  // as a read's result comes (a read would wait to store)
    EXPECT_TRUE(reviews_of(*desk->_sheet).empty());
    EXPECT_TRUE(desk->status_label->text().startsWith(unsaved_line(1)))
        << desk->status_label->text().toStdString();
    EXPECT_TRUE(desk->review_retry_timer->isActive());
    dialogs.answers.push_back(false);
    EXPECT_FALSE(desk->close()) << "closing asks about the replaced sheet's change too";

    holder.release();
    desk->retry_review_saves();
    EXPECT_TRUE(desk->_earlier_unsaved.empty());
    EXPECT_FALSE(desk->review_retry_timer->isActive());
    EXPECT_EQ(kept_for(unreviewed, ledger_file()), made);
    EXPECT_TRUE(desk->close());
    EXPECT_EQ(dialogs.of_kind("question").size(), 1u);
}

// Two people on one shared database: each window takes the other's correction as it arrives and
// says who made it; both changes of the cell stay in its history, the later one standing.
TEST_F(KeptReview, TwoWindowsOnASharedDatabaseSeeEachOthersCorrectionsAndBothStayInTheHistory) {
    testsupport::EnvGuard shared(DATABASE_ENV,
                                 testkit::shared_pg_server().new_database("ui_two_windows"));
    save_database_settings({"", "佐藤"});
    const auto sato = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*sato, folder));
    save_database_settings({"", "鈴木"});
    const auto suzuki = open_window();
    ASSERT_NO_FATAL_FAILURE(read(*suzuki, folder));
    const auto shows = [](const MainWindow& w, const std::string& text) {
        const int column = column_of(w, "vendor");
        return w._sheet->rows[0].cell("vendor")->display() == text &&
               w.table->item(0, column)->text().toStdString() == text;
    };

    type_in_table(*sato, 0, "vendor", QStringLiteral("佐藤の訂正"));
    ASSERT_TRUE(wait_until([&] { return shows(*suzuki, "佐藤の訂正"); }));
    EXPECT_TRUE(suzuki->status_label->text().startsWith(QStringLiteral("佐藤さんが 1行目 ")))
        << suzuki->status_label->text().toStdString();

    type_in_table(*suzuki, 0, "vendor", QStringLiteral("鈴木の訂正"));
    ASSERT_TRUE(wait_until([&] { return shows(*sato, "鈴木の訂正"); }));
    EXPECT_TRUE(sato->status_label->text().startsWith(QStringLiteral("鈴木さんが 1行目 ")))
        << sato->status_label->text().toStdString();

    // The queue's panel shows the cell's history, newest first.
    MainWindow& w = *sato;
    const Cell* vendor = w._sheet->rows[0].cell("vendor");
    for (int i = 0; i < static_cast<int>(w._queue.size()); ++i)
        if (w._queue[static_cast<std::size_t>(i)].second == vendor) w._queue_index = i;
    w.tabs->setCurrentIndex(1);
    w._show_queue_item();
    const std::string history = w.confirm_history->text().toStdString();
    const std::size_t by_suzuki = history.find(" 鈴木: 「佐藤の訂正」→「鈴木の訂正」（訂正）");
    const std::size_t by_sato = history.find(" 佐藤: 「");
    ASSERT_NE(by_suzuki, std::string::npos) << history;
    ASSERT_NE(by_sato, std::string::npos) << history;
    EXPECT_LT(by_suzuki, by_sato) << history;
    EXPECT_NE(history.find("」→「佐藤の訂正」（訂正）"), std::string::npos) << history;
}
