// The whole road in the real window against a local service: folder, plan line with quota,
// read, coloured table with headline and notes, corrections in table and queue, export, and a
// second read that is answered by the ledger alone.
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <atomic>

#include "core/export/csvout.h"
#include "core/export/formats.h"
#include "core/intake/pages.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "desk_support.h"
#include "ui/main_window.h"

using namespace tavilo;
using desk::qpath;
using desk::screenshot;
using desk::wait_until;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

class EndToEnd : public desk::DeskTest {};

// With TAVILO_SCREENSHOT_DIR set (tools/screenshots.sh), the window is saved there as a PNG.
QString expected_headline(const Sheet& sheet) {
    return QString::fromStdString(sheet.headline()) +
           QStringLiteral("（%1秒／API %2回）")
               .arg(QString::number(sheet.elapsed_sec, 'f', 1))
               .arg(sheet.consumed_pages);
}

QString expected_notes(const Sheet& sheet) {
    QStringList lines;
    for (const auto& line : sheet.note_lines()) lines << QString::fromStdString(line);
    if (!sheet.unknown_reasons.empty()) {
        QStringList names;
        for (const auto& name : sheet.unknown_reasons) names << QString::fromStdString(name);
        lines << QStringLiteral("未知のflag理由: ") + names.join(QStringLiteral(" / "));
    }
    return lines.join(QChar(0x3000));
}

// The background a field cell must have for the cell's state.
QColor expected_background(const Cell& cell) {
    if (cell.edited()) return QColor(EDITED_COLOR);
    if (cell.confirmed) return QColor(CONFIRMED_COLOR);
    if (cell.action) return QColor(ACTION_COLORS.at(*cell.action));
    return QColor();
}

void expect_table_matches_sheet(const MainWindow& window) {
    const Sheet& sheet = *window._sheet;
    ASSERT_EQ(window.table->rowCount(), static_cast<int>(sheet.rows.size()));
    for (int r = 0; r < window.table->rowCount(); ++r) {
        const Row& row = sheet.rows[r];
        // The table's columns: every field a page carries (shown_fields).
        for (std::size_t f = 0; f < window._table_fields.size(); ++f) {
            const Cell& cell = *row.cell(window._table_fields[f]);
            const QTableWidgetItem* item = window.table->item(r, static_cast<int>(f) + 1);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->text().toStdString(), cell.display()) << "row " << r << " field " << f;
            const QColor want = expected_background(cell);
            const QBrush got = item->background();
            if (want.isValid()) {
                EXPECT_EQ(got.color().name(), want.name()) << "row " << r << " field " << f;
            } else {
                EXPECT_EQ(got.style(), Qt::NoBrush) << "row " << r << " field " << f;
            }
        }
    }
}

TEST_F(EndToEnd, FolderToCsvAndASecondReadFromTheLedger) {
    // Two photos and a three-page PDF.
    const auto folder = work.path() / "2026年8月";
    std::filesystem::create_directories(folder);
    desk::write_page_png(folder / "scan1.png", 1);
    desk::write_page_png(folder / "scan2.png", 2);
    std::vector<std::filesystem::path> pdf_pages;
    for (int i = 0; i < 3; ++i) {
        pdf_pages.push_back(work.path() / ("p" + std::to_string(i) + ".png"));
        desk::write_page_png(pdf_pages.back(), 10 + i);
    }
    make_pdf_from_images(pdf_pages, folder / "bundle.pdf");

    // Quota answers after a read wait at this gate, so the headline can be seen first.
    std::atomic<bool> hold_quota = false;
    service.script(
        [&](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
            if (request.path == "/amount" && hold_quota) gate.pass();
            return std::nullopt;
        });

    window.show();

    // Choose the folder: the plan line, then the same with the quota numbers.
    dialogs.folders.push_back(qpath(folder));
    window.choose_button->click();
    EXPECT_EQ(window.folder_label->text(), qpath(folder));
    const QString plan_line = QStringLiteral(
        "画像2枚＋PDF1本＝5ページ／このあと5回消費します（無料枠の残り100回・購入済み残高5000回。"
        "無料枠から先に使われます）");
    ASSERT_TRUE(wait_until([&] { return window.status_label->text() == plan_line; }))
        << window.status_label->text().toStdString();
    EXPECT_TRUE(window.read_button->isEnabled());
    EXPECT_FALSE(window.csv_button->isEnabled());

    // Read.
    hold_quota = true;
    gate.close();
    window.read_button->click();
    EXPECT_TRUE(window.progress->isVisible());
    EXPECT_EQ(window.progress->maximum(), 5);
    EXPECT_EQ(window.read_button->text(), QStringLiteral("読み取りを中止"));
    EXPECT_FALSE(window.choose_button->isEnabled());
    screenshot(window, "reading.png");
    ASSERT_TRUE(wait_until([&] { return window._sheet != nullptr; }));
    EXPECT_FALSE(window.progress->isVisible());
    EXPECT_TRUE(window.read_button->isEnabled());
    EXPECT_TRUE(window.choose_button->isEnabled());
    EXPECT_TRUE(window.csv_button->isEnabled());
    EXPECT_EQ(requests_to("/ocr/fields"), 5u);

    const std::shared_ptr<Sheet> first_sheet = window._sheet;
    const Sheet& sheet = *first_sheet;
    ASSERT_EQ(sheet.rows.size(), 5u);
    EXPECT_EQ(sheet.consumed_pages, 5);
    EXPECT_EQ(window.status_label->text(), expected_headline(sheet));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^5ページを読み取りました.*（\\d+\\.\\d秒／API 5回）$"))
            .match(window.status_label->text())
            .hasMatch())
        << window.status_label->text().toStdString();
    EXPECT_EQ(window.notes_label->text(), expected_notes(sheet));
    EXPECT_EQ(window.table->columnCount(), 7);
    // Natural order of the file names: the PDF's pages first.
    EXPECT_EQ(window.table->item(0, 0)->text(), QStringLiteral("bundle.pdf（1/3ページ）"));
    EXPECT_EQ(window.table->item(3, 0)->text(), QStringLiteral("scan1.png"));
    ASSERT_GE(sheet.total_flagged(), 3) << "the fixture pages must raise at least three flags";
    expect_table_matches_sheet(window);
    // The first field of the first page is selected and shown.
    EXPECT_EQ(window.table->currentRow(), 0);
    EXPECT_EQ(window.table->currentColumn(), 1);

    // The quota answer then takes the place of the headline with the new numbers.
    hold_quota = false;
    gate.open();
    ASSERT_TRUE(wait_until([&] {
        return window.status_label->text().contains(QStringLiteral("無料枠の残り95回"));
    })) << window.status_label->text().toStdString();
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    screenshot(window, "read_table.png");
    window.tabs->setCurrentIndex(1);
    screenshot(window, "read_queue.png");
    window.tabs->setCurrentIndex(0);

    // In the queue: correct the first entry, keep the second. Done before the table's correction,
    // which then stands whichever cells the queue began with.
    window.tabs->setCurrentIndex(1);
    ASSERT_FALSE(window._queue.empty());
    auto [first_row, first_cell] = window._current_pair();
    ASSERT_NE(first_cell, nullptr);
    window.confirm_edit->setText(QStringLiteral("直した値"));
    window.next_button->click();
    EXPECT_EQ(first_cell->edited_value, std::optional<std::string>("直した値"));
    auto [kept_row, kept_cell] = window._current_pair();
    ASSERT_NE(kept_cell, first_cell);
    window.confirm_edit->setText(QStringLiteral("捨てられる入力"));
    window.keep_button->click();
    EXPECT_TRUE(kept_cell->confirmed);
    EXPECT_FALSE(kept_cell->edited());
    expect_table_matches_sheet(window);
    screenshot(window, "reviewed_queue.png");
    window.tabs->setCurrentIndex(0);

    // Correct one cell in the table: an amount typed the way it is printed.
    const int amount_column = 4;
    ASSERT_EQ(window.table->horizontalHeaderItem(amount_column)->text(), QStringLiteral("金額"));
    window.table->item(0, amount_column)->setText(QStringLiteral("¥12,345-"));
    Cell& table_cell = *window._sheet->rows[0].cell("total_amount");
    ASSERT_TRUE(table_cell.edited());
    EXPECT_EQ(*table_cell.edited_value, "¥12,345-");
    screenshot(window, "reviewed_table.png");

    // Export, answering the question about unchecked cells.
    const int pending = window._sheet->total_pending();
    ASSERT_GT(pending, 0);
    const auto csv_path = work.path() / "out" / "result.csv";
    dialogs.save_paths.push_back(qpath(csv_path));
    dialogs.answers.push_back(true);
    window.csv_button->click();
    const auto saves = dialogs.of_kind("save");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].title, QStringLiteral("CSV の保存先"));
    EXPECT_EQ(saves[0].text, qpath(folder / "2026年8月_読み取り結果.csv"));
    // Every format is offered; the tool's own CSV first and chosen unless the person changes it.
    EXPECT_EQ(dialogs.last_filter(), QString::fromStdString(file_filters()));
    EXPECT_EQ(dialogs.offered_filter(), QStringLiteral("CSV (*.csv)"));
    const auto questions = dialogs.of_kind("question");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, QStringLiteral("未確認の項目があります"));
    EXPECT_EQ(questions[0].text,
              QStringLiteral("確認していない項目が%1件あります。このまま書き出しますか。\n"
                             "（未確認の項目は CSV の「要確認」列に残します）")
                  .arg(pending));
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("CSV を書き出しました: ") + qpath(csv_path));

    const std::string bytes = testsupport::read_file(csv_path);
    EXPECT_EQ(bytes, csv_bytes(window._sheet->csv_header(), window._sheet->csv_rows()));
    const std::string header =
        "\xEF\xBB\xBF"
        "ファイル,ページ,日付,取引先,件名,金額,税額,要確認,修正した項目,備考,登録番号,10%対象,"
        "10%税額,8%対象,8%税額\r\n";
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    // The first page's record: its amount is the typed correction, normalised, and listed.
    const std::string first_record =
        bytes.substr(header.size(), bytes.find("\r\n", header.size()) - header.size());
    EXPECT_EQ(first_record.rfind("bundle.pdf,1,", 0), 0u) << first_record;
    EXPECT_NE(first_record.find(",12345,"), std::string::npos) << first_record;
    EXPECT_NE(first_record.find("金額"), std::string::npos) << first_record;
    std::size_t records = 0;
    for (std::size_t at = 0; (at = bytes.find("\r\n", at)) != std::string::npos; at += 2) ++records;
    EXPECT_EQ(records, 6u);

    // A second read of the same folder sends nothing and says so in every row.
    hold_quota = true;
    gate.close();
    window.read_button->click();
    ASSERT_TRUE(wait_until([&] { return window._sheet != first_sheet; }));
    EXPECT_EQ(requests_to("/ocr/fields"), 5u);
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(window.table->item(r, 6)->text(),
                  QStringLiteral("前回の結果を再利用（課金なし）"));
    }
    EXPECT_EQ(window.status_label->text(), expected_headline(*window._sheet));
    EXPECT_TRUE(window.status_label->text().endsWith(QStringLiteral("秒／API 0回）")));
    hold_quota = false;
    gate.open();
    // The same pages with the same answers: the review made before comes back with them.
    EXPECT_EQ(window._sheet->rows[0].cell("total_amount")->edited_value,
              std::optional<std::string>("¥12,345-"));
    EXPECT_EQ(window.table->item(0, amount_column)->text(), QStringLiteral("¥12,345-"));
    EXPECT_EQ(window._sheet->total_pending(), pending);
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    EXPECT_TRUE(dialogs.of_kind("warning").empty());
}

}  // namespace
