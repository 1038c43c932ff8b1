// Where the person left off and what they add up: the sums below the table follow every
// correction and undo, a folder read before opens again from the ledger with no request, and
// the subfolder box reads the folders below, kept for the next start.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <filesystem>

#include "core/review/review_editor.h"
#include "core/review/sheet.h"
#include "core/review/sums.h"
#include "core/session/folder_choice.h"
#include "desk_support.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

class Folders : public desk::DeskTest {
  protected:
    std::filesystem::path folder = work.path() / "請求書";

    void write_pages(int pages) {
        std::filesystem::create_directories(folder);
        for (int i = 0; i < pages; ++i)
            desk::write_page_png(folder / ("page" + std::to_string(i + 1) + ".png"), i + 1);
    }

    void read_folder(MainWindow& into) {
        dialogs.folders.push_back(qpath(folder));
        into.choose_folder();
        ASSERT_TRUE(into._plan.has_value());
        ASSERT_TRUE(wait_until([&] { return into.read_button->isEnabled(); }));
        into.start_read();
        ASSERT_TRUE(wait_until([&] { return into._sheet && into._threads.empty(); }));
    }

    static int column_of(const Sheet& sheet, const std::string& field) {
        return 1 + static_cast<int>(
                       std::find(sheet.field_names.begin(), sheet.field_names.end(), field) -
                       sheet.field_names.begin());
    }
};

TEST_F(Folders, TheSumsBelowTheTableFollowEachCorrectionAndUndo) {
    write_pages(2);
    read_folder(window);
    const Sheet& sheet = *window._sheet;
    const auto shown = [&] { return window.sums_label->text().toStdString(); };
    EXPECT_EQ(shown(), sums_line(sheet));
    EXPECT_TRUE(shown().starts_with("合計 金額 ")) << shown();

    const int total = column_of(sheet, "total_amount");
    window.table->item(0, total)->setText(QStringLiteral("1000000"));
    window.table->item(1, total)->setText(QStringLiteral("２，０００，０００"));
    EXPECT_TRUE(shown().starts_with("合計 金額 3,000,000円")) << shown();
    EXPECT_EQ(shown(), sums_line(sheet));

    window.undo_review();
    EXPECT_FALSE(shown().starts_with("合計 金額 3,000,000円")) << shown();
    EXPECT_EQ(shown(), sums_line(sheet));
    window.redo_review();
    EXPECT_TRUE(shown().starts_with("合計 金額 3,000,000円")) << shown();
}

TEST_F(Folders, ANewWindowOffersTheLastFolderAndShowsItsReadWithNoRequest) {
    write_pages(3);
    read_folder(window);
    const int total = column_of(*window._sheet, "total_amount");
    window.table->item(1, total)->setText(QStringLiteral("4321"));
    desk::write_page_png(folder / "page9.png", 9);  // never read

    MainWindow next;  // the next start
    next._dialogs = &dialogs;
    EXPECT_TRUE(next.folder_label->text().contains(qpath(folder)))
        << next.folder_label->text().toStdString();
    next.recent_menu->aboutToShow();
    const QList<QAction*> offered = next.recent_menu->actions();
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered[0]->text(), QString::fromStdString(folder.string()));

    const std::size_t before = service.received().size();
    offered[0]->trigger();
    ASSERT_TRUE(wait_until([&] { return next._sheet && next._threads.empty(); }));
    EXPECT_EQ(service.received().size(), before) << "nothing at all is asked of the service";
    const Sheet& shown = *next._sheet;
    ASSERT_EQ(shown.rows.size(), 4u);
    EXPECT_EQ(shown.rows[1].cell("total_amount")->edited_value, std::optional<std::string>("4321"))
        << "the review as it was";
    EXPECT_TRUE(shown.rows[3].not_read_yet);
    EXPECT_EQ(shown.rows[3].error, std::optional<std::string>(NOT_READ_YET));
    EXPECT_TRUE(
        next.status_label->text().contains(QStringLiteral("1ページはまだ読み取っていません")))
        << next.status_label->text().toStdString();
    EXPECT_TRUE(next.read_button->isEnabled()) << "the page never read is read on request";
}

TEST_F(Folders, TheSubfolderBoxReadsTheFoldersBelowAndIsKept) {
    write_pages(1);
    std::filesystem::create_directories(folder / "2026-11");
    desk::write_page_png(folder / "2026-11" / "page2.png", 2);
    dialogs.folders.push_back(qpath(folder));
    window.choose_folder();
    ASSERT_TRUE(window._plan);
    EXPECT_EQ(window._plan->page_count(), 1);
    EXPECT_TRUE(window.status_label->text().contains(
        QStringLiteral("（サブフォルダのファイル1件は読み取りません）")))
        << window.status_label->text().toStdString();

    window.subfolders_box->click();
    ASSERT_EQ(window._plan->page_count(), 2);
    EXPECT_FALSE(window.status_label->text().contains(QStringLiteral("サブフォルダ")));
    EXPECT_TRUE(load_folder_choice().read_subfolders);
    window.start_read();
    ASSERT_TRUE(wait_until([&] { return window._sheet && window._threads.empty(); }));
    ASSERT_EQ(window._sheet->rows.size(), 2u);
    QStringList labels;
    for (int r = 0; r < window.table->rowCount(); ++r) labels << window.table->item(r, 0)->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("2026-11/page2.png")))
        << labels.join(",").toStdString();

    MainWindow next;
    EXPECT_TRUE(next.subfolders_box->isChecked()) << "kept for the next start";
}

}  // namespace
