// Export from the real window: the format chosen among the save dialog's file types, accounts
// set in the settings dialog, the file read back; and what the window does when a format
// cannot hold a character, the kept settings cannot be read, or the dialog is given nonsense.
#include <sys/stat.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <filesystem>
#include <string>

#include "core/export/export_settings.h"
#include "core/export/exporter.h"
#include "core/export/formats.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "desk_support.h"
#include "sheet_support.h"
#include "ui/export_settings_dialog.h"
#include "ui/main_window.h"

using namespace tavilo;
using desk::qpath;
namespace fs = std::filesystem;

namespace {

// Each test loads a sheet built in memory into the fixture's window, queues the person's replies
// in dialogs, clicks a button, and compares the recorded dialog calls, the status line and the
// bytes on disk. Replies have to be queued before the click, because the checks follow it directly
// without waiting. Sheets come from small_sheet, which turns hand-written service answers into
// rows through build_sheet. The kept settings file at default_export_settings_path is what carries
// accounts from the settings dialog to a later export, so several checks read or remove it.
const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

// A fixed day handed to build_sheet, so the sheet does not depend on when the test runs. Both
// invoice dates, 10 August and 1 September 2026, lie before it.
constexpr std::chrono::year_month_day TODAY{std::chrono::year{2026}, std::chrono::December,
                                            std::chrono::day{15}};

// A read page's answer with normalised date, total and tax; tax_reason flags the tax cell.
std::string answer(const std::string& date, const std::string& vendor, const std::string& subject,
                   int total, int tax, const std::string& tax_reason = "") {
    // The leading comma lets this follow the "normalized" object inside the tax cell. With no
    // reason the string is empty and the cell has no "review" key at all.
    const std::string review =
        tax_reason.empty() ? "" : R"(, "review": {"reasons": [")" + tax_reason + R"("]})";
    // The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The
    // date must be written YYYY/MM/DD in 2026: from "2026/08/10" the two substr calls take "08"
    // and "10", and the normalised value becomes "2026-08-10".
    return R"({"data": {"values": {"issue_date": ")" + date + R"(", "vendor": ")" + vendor +
           R"(", "subject": ")" + subject + R"(", "total_amount": ")" + std::to_string(total) +
           R"(", "tax_amount": ")" + std::to_string(tax) +
           R"("}, "cells": {"total_amount": {"normalized": {"value": )" + std::to_string(total) +
           R"(}}, "tax_amount": {"normalized": {"value": )" + std::to_string(tax) + "}" + review +
           R"(}, "issue_date": {"normalized": {"value": "2026-)" + date.substr(5, 2) + "-" +
           date.substr(8, 2) + R"("}}}}})";
}

// A 10 % invoice, an 8 % one whose tax is still to be compared, and a page that failed.
Sheet small_sheet(const std::string& first_vendor = "山田商事") {
    // The indexes 0, 1 and 2 follow the order of the pages. Here 1000 of tax on a net 10000 makes
    // the 10 % invoice.
    BatchResult batch;
    batch.results.push_back(testsupport::answered_page(
        0, "a.pdf", answer("2026/08/10", first_vendor, "事務用品", 11000, 1000)));
    // 800 on a net 10000 is 8 %. The reason flags the tax cell, which is why exporting this sheet
    // raises the question about unchecked cells.
    batch.results.push_back(testsupport::answered_page(
        1, "b.png", answer("2026/09/01", "青果店", "野菜", 10800, 800, "low_ocr_confidence")));
    // A failed page carries an error and no values, so it adds no vendor to the settings dialog
    // and no line to the 弥生 file.
    PageResult failed;
    failed.index = 2;
    failed.page.source = "/papers/d.pdf";
    failed.error = "HTTP 500";
    batch.results.push_back(failed);
    return build_sheet(batch, INVOICE_FIELDS, TODAY);
}

// The name must be one that find_format knows, since its result is dereferenced directly.
QString filter_of(const char* name) {
    return QString::fromStdString(std::string(find_format(name)->file_filter));
}

class WindowExport : public desk::DeskTest {
  protected:
    // The base set-up is called explicitly because this override replaces it, and it runs before
    // the window is shown.
    void SetUp() override {
        DeskTest::SetUp();
        window.show();
    }
};

// One folder read in the window and by tavilo-read gives the same bytes in every format: both
// take one road from the answers to the file.
TEST_F(WindowExport, TheWindowAndTaviloReadWriteTheSameFiles) {
    const fs::path folder = work.path() / "papers";
    fs::create_directories(folder);
    for (int i = 1; i <= 3; ++i)
        desk::write_page_png(folder / ("page" + std::to_string(i) + ".png"), 40 + i);
    dialogs.folders.push_back(qpath(folder));
    window.choose_folder();
    ASSERT_TRUE(desk::wait_until([&] { return window._threads.empty(); }));
    // Read twice, so that the window's sheet comes from the ledger as tavilo-read's will.
    for (int read = 0; read < 2; ++read) {
        window.start_read();
        ASSERT_TRUE(desk::wait_until([&] { return window._sheet && window._threads.empty(); }));
    }
    const std::size_t scans = requests_to("/ocr/fields");
    ASSERT_EQ(scans, 3u);

    for (const char* name : {"tavilo", "yayoi", "yayoi_online", "freee", "moneyforward"}) {
        SCOPED_TRACE(name);
        const ExportFormat& format = *find_format(name);
        const fs::path from_window = work.path() / (std::string(name) + "-window.csv");
        dialogs.save_filters.push_back(filter_of(name));
        dialogs.save_paths.push_back(qpath(from_window));
        if (pending_question(*window._sheet, format)) dialogs.answers.push_back(true);
        window.export_csv();

        const fs::path from_command = work.path() / (std::string(name) + "-command.csv");
        const testsupport::ProgramRun run = testsupport::run_program(
            testsupport::built_program("tavilo-read"),
            {folder.string(), "--format", name, "-o", from_command.string()}, work.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(testsupport::read_file(from_window), testsupport::read_file(from_command));
    }
    EXPECT_EQ(requests_to("/ocr/fields"), scans) << "tavilo-read read every page from the ledger";
}

// On a folder half in the ledger the window's plan line and tavilo-read --plan count alike.
TEST_F(WindowExport, TheWindowAndTaviloReadPlanTheSameCounts) {
    const fs::path folder = work.path() / "half";
    fs::create_directories(folder);
    for (int i = 1; i <= 2; ++i)
        desk::write_page_png(folder / ("page" + std::to_string(i) + ".png"), 40 + i);
    dialogs.folders.push_back(qpath(folder));
    window.choose_folder();
    ASSERT_TRUE(desk::wait_until([&] { return window._threads.empty(); }));
    window.start_read();
    ASSERT_TRUE(desk::wait_until([&] { return window._sheet && window._threads.empty(); }));
    for (int i = 3; i <= 4; ++i)
        desk::write_page_png(folder / ("page" + std::to_string(i) + ".png"), 40 + i);
    dialogs.folders.push_back(qpath(folder));
    window.choose_folder();
    ASSERT_TRUE(desk::wait_until([&] { return window._threads.empty(); }));
    const QString line = window.status_label->text();
    EXPECT_TRUE(line.startsWith(QStringLiteral(
        "画像4枚＝4ページ（うち2ページは読み取り済みのため課金なし）／このあと2回消費します")))
        << line.toStdString();

    const testsupport::ProgramRun run = testsupport::run_program(
        testsupport::built_program("tavilo-read"), {folder.string(), "--plan"}, work.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t start = run.out.find('\n') + 1;  // after the line naming the engine
    EXPECT_EQ(QString::fromStdString(run.out.substr(start, run.out.find('\n', start) - start)),
              line);
}

// The box after an accounting export lists the rows posted with a transitional share of the
// tax and the pages left out; a receipt at two rates is one line per rate.
TEST_F(WindowExport, TheReportBoxListsTransitionalRowsAndPagesLeftOut) {
    BatchResult batch;
    // A receipt at both rates, no registration number, dated in the 80 % period.
    batch.results.push_back(testsupport::answered_page(0, "receipt.png", R"({"data": {
        "values": {"issue_date": "2026-09-30", "vendor": "青果店", "subject": "食品と日用品",
                   "total_amount": "1630", "tax_amount": "130", "amount_10": "550",
                   "tax_10": "50", "amount_8": "1080", "tax_8": "80"},
        "cells": {"issue_date": {"normalized": {"value": "2026-09-30"}},
                  "total_amount": {"normalized": {"value": 1630}},
                  "tax_amount": {"normalized": {"value": 130}},
                  "amount_10": {"normalized": {"value": 550}},
                  "tax_10": {"normalized": {"value": 50}},
                  "amount_8": {"normalized": {"value": 1080}},
                  "tax_8": {"normalized": {"value": 80}}}}})"));
    // An invoice without a number in the 70 % period.
    batch.results.push_back(testsupport::answered_page(1, "invoice.png", R"({"data": {
        "values": {"issue_date": "2026-10-01", "vendor": "山田商事", "subject": "事務用品",
                   "total_amount": "11000", "tax_amount": "1000"},
        "cells": {"issue_date": {"normalized": {"value": "2026-10-01"}},
                  "total_amount": {"normalized": {"value": 11000}},
                  "tax_amount": {"normalized": {"value": 1000}}}}})"));
    // A page whose date is no date.
    batch.results.push_back(testsupport::answered_page(2, "smudged.png", R"({"data": {
        "values": {"issue_date": "令和?年", "vendor": "店", "subject": "品",
                   "total_amount": "1100", "tax_amount": "100"},
        "cells": {"total_amount": {"normalized": {"value": 1100}},
                  "tax_amount": {"normalized": {"value": 100}}}}})"));
    window.load_sheet(build_sheet(batch, INVOICE_FIELDS, TODAY));

    const fs::path written = work.path() / "仕訳.csv";
    dialogs.save_filters.push_back(filter_of("yayoi"));
    dialogs.save_paths.push_back(qpath(written));
    if (pending_question(*window._sheet, *find_format("yayoi"))) dialogs.answers.push_back(true);
    window.export_csv();
    ASSERT_TRUE(fs::exists(written));
    const auto boxes = dialogs.of_kind("information");
    ASSERT_FALSE(boxes.empty());
    const QString box = boxes.back().text;
    EXPECT_TRUE(box.contains(QStringLiteral("1行目 80%"))) << box.toStdString();
    EXPECT_TRUE(box.contains(QStringLiteral("2行目 70%"))) << box.toStdString();
    EXPECT_TRUE(box.contains(QStringLiteral("書き出していません"))) << box.toStdString();
    EXPECT_TRUE(box.contains(QStringLiteral("3行目"))) << box.toStdString();
    // Two lines for the receipt (one per rate), one for the invoice, none for the smudged page.
    const std::string bytes = testsupport::read_file(written);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3) << bytes;
}

TEST_F(WindowExport, AFormatChosenWithAccountsSetIsWrittenAndOfferedFirstNextTime) {
    window.load_sheet(small_sheet());

    // The settings dialog lists the sheet's vendors; the person sets both accounts, the 弥生
    // tax categories of 税抜経理, and one vendor's own account.
    dialogs.settings_fills.push_back([](ExportSettingsDialog& dialog) {
        EXPECT_EQ(dialog.vendor_table->rowCount(), 2);
        EXPECT_EQ(dialog.vendor_table->item(0, 0)->text(), QStringLiteral("山田商事"));
        dialog.debit_box->setCurrentText(QStringLiteral("消耗品費"));
        dialog.credit_box->setCurrentText(QStringLiteral(" 未払金 "));  // blanks are trimmed
        dialog.tax_edits.at("yayoi").standard->setText(QStringLiteral("課対仕入内10%"));
        dialog.tax_edits.at("yayoi").reduced->setText(QStringLiteral("課対仕入内軽減8%"));
        dialog.untaxed_box->setCurrentIndex(
            dialog.untaxed_box->findData(QString::fromUtf8(UNTAXED_NON_TAXABLE.data())));
        dialog.settlement_edit->setText(QStringLiteral(" 現金 "));
        const int row = dialog.vendor_row("青果店");
        EXPECT_GE(row, 0);
        if (row >= 0) dialog.vendor_account_box(row)->setCurrentText(QStringLiteral("仕入高"));
        dialog.vendor_account_box(dialog.vendor_row("山田商事"))
            ->setCurrentText(QStringLiteral("事務用品費"));
        dialog.show();
        desk::screenshot(dialog, "export_settings.png");
        return true;
    });
    window.export_settings_button->click();
    EXPECT_EQ(window.status_label->text(), QStringLiteral("書き出しの設定を保存しました"));
    const fs::path kept = default_export_settings_path();
    struct stat status {};
    ASSERT_EQ(::stat(kept.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const ExportSettings settings = load_export_settings();
    EXPECT_EQ(settings.debit_account, "消耗品費");
    EXPECT_EQ(settings.credit_account, "未払金");
    EXPECT_EQ(settings.untaxed, UNTAXED_NON_TAXABLE);
    EXPECT_EQ(settings.settlement_account, "現金");
    EXPECT_EQ(debit_account_for(settings, "青果店"), "仕入高");
    EXPECT_EQ(debit_account_for(settings, "山田商事"), "事務用品費");

    // Export as 弥生会計, answering the question about the unchecked tax once.
    const fs::path file = work.path() / "out" / "弥生.csv";
    dialogs.save_filters.push_back(filter_of("yayoi"));
    dialogs.save_paths.push_back(qpath(file));
    dialogs.answers.push_back(true);
    window.csv_button->click();
    desk::screenshot(window, "exported.png");
    EXPECT_EQ(dialogs.offered_filter(), filter_of("tavilo"));
    const auto questions = dialogs.of_kind("question");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].text,
              QString::fromStdString(*pending_question(*window._sheet, *find_format("yayoi"))));
    EXPECT_EQ(
        testsupport::read_file(file),
        testsupport::iconv_cp932(
            "2000,,,2026/08/10,事務用品費,,,課対仕入内10%区分80%,11000,1000,未払金,,,対象外,11000,"
            "0,山田商事 事務用品,,,0,,,0,0,no\r\n"
            "2000,,,2026/09/01,仕入高,,,課対仕入内軽減8%区分80%,10800,800,未払金,,,対象外,10800,"
            "0,青果店 野菜,,,0,,要確認: 税額,0,0,no\r\n"));
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("弥生会計 仕訳インポート形式 を書き出しました: ") + qpath(file) +
                  QStringLiteral("（借方 消耗品費／貸方 未払金）"));
    // What the file leaves out is said, not only shown in passing.
    const auto told = dialogs.of_kind("information");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(
        told[0].text.contains(QStringLiteral("読み取れなかったページ 1 件は書き出していません")))
        << told[0].text.toStdString();

    // The next export starts on the format chosen, with that format's file name.
    dialogs.save_paths.push_back(QString());
    window.csv_button->click();
    EXPECT_EQ(dialogs.offered_filter(), filter_of("yayoi"));
    EXPECT_EQ(dialogs.of_kind("save").back().text,
              qpath(home.path() / "書類_弥生会計インポート.csv"));

    // Another sheet: its vendors first, then those remembered, with their accounts.
    window.load_sheet(small_sheet("佐藤商店"));
    dialogs.settings_fills.push_back([](ExportSettingsDialog& dialog) {
        const std::pair<const char*, const char*> rows[] = {
            {"佐藤商店", ""}, {"青果店", "仕入高"}, {"山田商事", "事務用品費"}};
        EXPECT_EQ(dialog.vendor_table->rowCount(), 3);
        for (int row = 0; row < dialog.vendor_table->rowCount() && row < 3; ++row) {
            EXPECT_EQ(dialog.vendor_table->item(row, 0)->text(),
                      QString::fromUtf8(rows[row].first));
            EXPECT_EQ(dialog.vendor_account_box(row)->currentText(),
                      QString::fromUtf8(rows[row].second));
        }
        EXPECT_EQ(dialog.debit_box->currentText(), QStringLiteral("消耗品費"));
        EXPECT_NE(dialog.debit_box->findText(QStringLiteral("事務用品費")), -1);
        return false;
    });
    window.export_settings_button->click();
    EXPECT_TRUE(dialogs.settings_fills.empty());
}

TEST_F(WindowExport, NothingIsWrittenWhatCannotBeWrittenAndTheOwnCsvStillIs) {
    struct Case {
        const char* name;
        std::string vendor;
        std::string kept_settings;  // export_settings.json's bytes; "" for none
        QString refusal;            // what the warning must say for the 弥生 format
    };
    const Case cases[] = {
        {"a character CP932 lacks", "山田商事😀", "",
         QStringLiteral("1行目 取引先「😀」（U+1F600）")},
        {"kept settings that cannot be read", "山田商事",
         "{\"debit_account\": ", QStringLiteral("書き出しの設定ファイルを読めません")},
        // The very check tavilo-read makes before reading.
        {"kept settings with an empty account", "山田商事", R"({"debit_account": ""})",
         QStringLiteral("書き出しの設定を使えません（")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path kept = default_export_settings_path();
        fs::remove(kept);
        if (!c.kept_settings.empty()) {
            fs::create_directories(kept.parent_path());
            testsupport::write_file(kept, c.kept_settings);
        }
        window.load_sheet(small_sheet(c.vendor));
        dialogs.calls.clear();

        const fs::path refused = work.path() / (std::string(c.name) + ".csv");
        dialogs.save_filters.push_back(filter_of("yayoi"));
        dialogs.save_paths.push_back(qpath(refused));
        // Unreadable settings stop the export before the question about unchecked cells.
        if (c.kept_settings.empty()) dialogs.answers.push_back(true);
        window.csv_button->click();
        const auto warnings = dialogs.of_kind("warning");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].text.contains(c.refusal)) << warnings[0].text.toStdString();
        EXPECT_FALSE(fs::exists(refused));
        if (!c.kept_settings.empty()) {
            EXPECT_TRUE(warnings[0].text.contains(qpath(kept))) << warnings[0].text.toStdString();
            EXPECT_EQ(testsupport::read_file(kept), c.kept_settings);
        }

        // The tool's own CSV holds every character and needs no settings.
        const fs::path own = work.path() / (std::string(c.name) + " own.csv");
        dialogs.save_filters.push_back(filter_of("tavilo"));
        dialogs.save_paths.push_back(qpath(own));
        dialogs.answers.push_back(true);
        window.csv_button->click();
        EXPECT_EQ(window.status_label->text(),
                  QStringLiteral("CSV を書き出しました: ") + qpath(own));
        EXPECT_NE(testsupport::read_file(own).find(c.vendor), std::string::npos);
        if (!c.kept_settings.empty()) EXPECT_EQ(testsupport::read_file(kept), c.kept_settings);
    }
}

// Covers two ways out of the dialog that save nothing: accepted with a value that is refused, and
// cancelled with a valid one.
TEST_F(WindowExport, TheSettingsDialogKeepsNothingItRefusesOrIsCancelled) {
    window.load_sheet(small_sheet());
    const QString before = window.status_label->text();

    dialogs.settings_fills.push_back([](ExportSettingsDialog& dialog) {
        // Blanks are trimmed, so two spaces count as an empty account and are refused even though
        // the lambda accepts.
        dialog.debit_box->setCurrentText(QStringLiteral("  "));
        return true;
    });
    window.export_settings_button->click();
    const auto refused = dialogs.of_kind("settings refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].text, QStringLiteral("借方勘定科目が空です"));

    dialogs.settings_fills.push_back([](ExportSettingsDialog& dialog) {
        dialog.debit_box->setCurrentText(QStringLiteral("消耗品費"));
        return false;  // 取消
    });
    window.export_settings_button->click();

    // Checked after both attempts: no file was created, the status line never changed to the saved
    // message, and loading without a file yields the default settings.
    EXPECT_FALSE(fs::exists(default_export_settings_path()));
    EXPECT_EQ(window.status_label->text(), before);
    EXPECT_EQ(load_export_settings(), ExportSettings{});
}

}  // namespace
