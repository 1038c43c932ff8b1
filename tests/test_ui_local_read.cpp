// The whole road on this computer, in the real window: no key, the key prompt's local choice,
// a read by the local engine, a review step and the CSV, with no connection to the service.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <filesystem>
#include <optional>
#include <string>

#include "core/reading/engine_choice.h"
#include "core/review/sheet.h"
#include "desk_support.h"
#include "testkit/invoice_pages.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;
using testsupport::EnvGuard;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

class LocalRead : public desk::DeskTest {
  protected:
    std::filesystem::path invoices() {
        const auto folder = work.path() / "請求書";
        std::filesystem::create_directories(folder);
        const auto sheets = testkit::sample_invoices();
        for (int i = 0; i < 2; ++i)
            testsupport::write_file(folder / (sheets[i].name + ".png"),
                                    testkit::draw_invoice(sheets[i]).bytes);
        return folder;
    }
};

TEST_F(LocalRead, TheKeyPromptsLocalChoiceReadsReviewsAndExportsOffline) {
    EnvGuard no_key("KELVORA_API_KEY", std::nullopt);
    save_engine_choice(ReadingEngine::service);  // chosen once, but no key any more
    ASSERT_EQ(window.reading_engine(), ReadingEngine::service);

    dialogs.key_answers.push_back(KeyPromptAnswer{std::nullopt, true});
    dialogs.folders.push_back(qpath(invoices()));
    window.choose_folder();
    ASSERT_EQ(dialogs.of_kind("key").size(), 1u);
    EXPECT_EQ(window.reading_engine(), ReadingEngine::local);
    EXPECT_EQ(load_engine_choice(), ReadingEngine::local);  // kept for the next start
    EXPECT_EQ(window.engine_box->currentData().toInt(), int(ReadingEngine::local));
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("画像2枚＝2ページ\u3000このPCで読み取ります（無料）"));

    window.read_button->click();
    ASSERT_TRUE(wait_until([&] { return window._sheet && window._threads.empty(); }, 300000));
    ASSERT_EQ(window._sheet->rows.size(), 2u);
    for (const Row& row : window._sheet->rows) EXPECT_FALSE(row.error) << *row.error;
    EXPECT_EQ(window._sheet->consumed_pages, 0);
    EXPECT_TRUE(window.status_label->text().endsWith(QStringLiteral("／API 0回）")))
        << window.status_label->text().toStdString();

    // One review step: the first queued value confirmed as printed.
    window.tabs->setCurrentIndex(1);
    if (!window._queue.empty()) {
        Cell* first = window._queue.front().second;
        window.keep_button->click();
        EXPECT_TRUE(first->confirmed);
    }

    const auto csv = work.path() / "out.csv";
    dialogs.save_paths.push_back(qpath(csv));
    dialogs.answers.push_back(true);  // written though cells are still to check
    window.export_csv();
    const std::string written = testsupport::read_file(csv);
    EXPECT_NE(written.find(testkit::sample_invoices()[0].name), std::string::npos) << written;

    // Nothing went to the service, not even the free quota question.
    EXPECT_EQ(service.connection_count(), 0u);
    EXPECT_TRUE(dialogs.of_kind("password").empty());
}

TEST_F(LocalRead, WithoutAKeyTheWindowStartsReadyToReadLocally) {
    EnvGuard no_key("KELVORA_API_KEY", std::nullopt);
    MainWindow fresh;
    fresh._dialogs = &dialogs;
    EXPECT_EQ(fresh.reading_engine(), ReadingEngine::local);
    EXPECT_EQ(fresh.engine_box->currentData().toInt(), int(ReadingEngine::local));

    // The person turns to the service: it is kept, and its quota is asked for (with the key).
    EnvGuard key("KELVORA_API_KEY", "test-key");
    fresh.choose_engine(ReadingEngine::service);
    EXPECT_EQ(load_engine_choice(), ReadingEngine::service);
    dialogs.folders.push_back(qpath(invoices()));
    fresh.choose_folder();
    EXPECT_TRUE(wait_until([&] { return fresh._threads.empty() && fresh._quota.has_value(); }));
    EXPECT_EQ(requests_to("/amount"), 1u);
    EXPECT_TRUE(dialogs.of_kind("key").empty());
}

}  // namespace
