// The window's 登録番号データの取り込み…: files chosen in the open dialog are imported on a
// worker, the status line follows, and a box gives the result; a refused file is named in a
// warning and the register imported before still answers.
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <filesystem>
#include <string>

#include "core/register/issuer_register.h"
#include "desk_support.h"
#include "testkit/fake_answers.h"
#include "testkit/fake_service.h"
#include "testkit/register_files.h"
#include "ui/main_window.h"

using namespace tavilo;
using desk::qpath;
namespace fs = std::filesystem;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

class WindowRegister : public desk::DeskTest {
  protected:
    void SetUp() override {
        DeskTest::SetUp();
        window.show();
        testkit::write_register_zip(full, testkit::full_file_name("20261130", "csv"),
                                    {testkit::corporation(1, "株式会社山田商事")});
        testkit::write_register_csv(difference,
                                    {testkit::corporation(2, "株式会社北浜物産", "2026-12-18")});
    }

    // Clicks the button and waits until the import has told its result in a box.
    void import_through_the_window(const QStringList& files) {
        const std::size_t boxes =
            dialogs.of_kind("information").size() + dialogs.of_kind("warning").size();
        dialogs.open_files.push_back(files);
        window.register_button->click();
        ASSERT_TRUE(desk::wait_until([&] {
            return dialogs.of_kind("information").size() + dialogs.of_kind("warning").size() >
                   boxes;
        }));
        ASSERT_TRUE(desk::wait_until([&] { return window.register_button->isEnabled(); }));
    }

    fs::path register_file() const {
        return appdata.path() / "KelvoraDemo" / "registration_register.sqlite3";
    }

    const fs::path full = work.path() / testkit::full_file_name("20261130", "zip");
    const fs::path difference = work.path() / testkit::difference_file_name("20261218", "csv");
};

TEST_F(WindowRegister, ImportsTheChosenFilesAndShowsHowCurrentTheRegisterIs) {
    EXPECT_EQ(window.register_button->text(), QStringLiteral("登録番号データの取り込み…"));
    import_through_the_window({qpath(difference), qpath(full)});
    ASSERT_EQ(dialogs.of_kind("open").size(), 1u);
    EXPECT_TRUE(dialogs.last_filter().isEmpty());  // no save dialog was opened
    EXPECT_TRUE(dialogs.open_filter.contains(QStringLiteral("*.zip *.csv")));
    ASSERT_EQ(dialogs.of_kind("information").size(), 1u);
    const QString line = QStringLiteral(
        "登録番号データを取り込みました（全件 1件、差分 1ファイル 1件）。登録番号データ: "
        "2026年11月30日時点（全件）＋差分 12月18日分まで");
    EXPECT_EQ(dialogs.of_kind("information")[0].text, line);
    EXPECT_EQ(window.status_label->text(), line);
    EXPECT_EQ(
        IssuerRegister(register_file()).periods(testkit::corporate_registration_number(2)).size(),
        1u);
}

TEST_F(WindowRegister, ARefusedFileIsNamedAndTheRegisterBeforeItStays) {
    import_through_the_window({qpath(full)});
    const fs::path damaged = work.path() / testkit::full_file_name("20261231", "zip");
    testsupport::write_file(damaged, "PK\x03\x04 not really a zip");
    import_through_the_window({qpath(damaged)});
    ASSERT_EQ(dialogs.of_kind("warning").size(), 1u);
    const QString text = dialogs.of_kind("warning")[0].text;
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("登録番号データを取り込めませんでした。前のデータは"
                                       "そのままです。\n00_zenkoku_all_20261231.zip: zip "
                                       "ファイルとして開けません")))
        << text.toStdString();
    const IssuerRegister issuers(register_file());
    EXPECT_EQ(currency_line(issuers.currency()), "登録番号データ: 2026年11月30日時点（全件）");
    // Cancelling the dialog imports nothing and opens no box.
    dialogs.open_files.push_back({});
    window.register_button->click();
    EXPECT_EQ(dialogs.of_kind("open").size(), 3u);
    EXPECT_EQ(dialogs.of_kind("warning").size(), 1u);
}

// A page's answer with a registration number, told apart by the image's width.
std::optional<testkit::CannedResponse> numbered_answer(const testkit::ReceivedRequest& request) {
    if (request.path != "/ocr/fields") return std::nullopt;
    long long width = 0, height = 0;
    testkit::read_image_size(testkit::decode_base64(parse_json(request.body)["image"].as_string()),
                             width, height);
    const std::string number = testkit::corporate_registration_number(width == 10 ? 1 : 2);
    return testkit::CannedResponse::json(200, R"({"data": {"values": {"issue_date": "2026-08-10",
        "vendor": "株式会社山田商事", "subject": "品", "total_amount": "1100", "tax_amount": "100",
        "registration_number": ")" + number + R"("}, "cells": {"issue_date": {"normalized":
        {"value": "2026-08-10"}}, "total_amount": {"normalized": {"value": 1100}},
        "tax_amount": {"normalized": {"value": 100}}}}})");
}

// Imported through the window, the register checks the pages read next: the number registered
// only after the invoice's date is flagged in the table and in the queue with the registration
// it turned on, and a correction to a number registered on that date clears it.
TEST_F(WindowRegister, ThePagesReadAreCheckedAndACorrectionChangesTheOutcome) {
    import_through_the_window({qpath(full), qpath(difference)});
    service.script(numbered_answer);
    const fs::path folder = work.path() / "papers";
    fs::create_directories(folder);
    testsupport::write_grey_png(folder / "a.png", 10, 7);
    testsupport::write_grey_png(folder / "b.png", 11, 7);
    dialogs.folders.push_back(qpath(folder));
    window.choose_folder();
    ASSERT_TRUE(desk::wait_until([&] { return window._threads.empty(); }));
    window.start_read();
    ASSERT_TRUE(desk::wait_until([&] { return window._sheet && window._threads.empty(); }));

    const auto number_cell = [&](int row) {
        return window._sheet->rows.at(static_cast<std::size_t>(row)).cell("registration_number");
    };
    EXPECT_FALSE(number_cell(0)->action) << number_cell(0)->reason_text();
    ASSERT_TRUE(number_cell(1)->action);
    EXPECT_NE(number_cell(1)->reason_text().find("北浜物産"), std::string::npos)
        << number_cell(1)->reason_text();
    const auto column =
        std::find(window._table_fields.begin(), window._table_fields.end(), "registration_number");
    ASSERT_NE(column, window._table_fields.end()) << "the table shows the numbers";
    const int c = static_cast<int>(column - window._table_fields.begin()) + 1;
    EXPECT_EQ(window.table->item(1, c)->text().toStdString(),
              testkit::corporate_registration_number(2));
    EXPECT_TRUE(window.table->item(1, c)->toolTip().contains(QStringLiteral("北浜物産")));
    const Row* second = &window._sheet->rows.at(1);
    EXPECT_TRUE(std::any_of(window._queue.begin(), window._queue.end(), [&](const auto& entry) {
        return entry.first == second && entry.second->path == "registration_number";
    })) << "the number is in the queue";

    window.resize(1600, 1000);
    desk::screenshot(window, "registration_numbers_1600.png");
    window.table->item(1, c)->setText(
        QString::fromStdString(testkit::corporate_registration_number(1)));
    EXPECT_TRUE(number_cell(1)->check_reasons.empty()) << number_cell(1)->reason_text();
}

}  // namespace
