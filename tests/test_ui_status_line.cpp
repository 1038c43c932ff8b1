// The window's bottom bar against a local service: a service that cannot be reached is told in
// Japanese first, and a read's headline stays in view after the quota answer has taken the
// status line.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <atomic>

#include "core/review/sheet.h"
#include "desk_support.h"
#include "testkit/closed_port.h"
#include "ui/main_window.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;
using testsupport::EnvGuard;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

class StatusLine : public desk::DeskTest {
  protected:
    std::filesystem::path folder_with_pages(int pages) {
        const auto folder = work.path() / "請求書";
        std::filesystem::create_directories(folder);
        for (int i = 1; i <= pages; ++i)
            desk::write_page_png(folder / ("page" + std::to_string(i) + ".png"), i);
        return folder;
    }
    void choose(const std::filesystem::path& folder) {
        dialogs.folders.push_back(qpath(folder));
        window.choose_folder();
    }
    // Shown in the window: the widget and every parent visible, with room on screen.
    static bool in_view(QWidget* widget) {
        return widget->isVisible() && !widget->visibleRegion().isEmpty();
    }
};

TEST_F(StatusLine, AServiceThatCannotBeReachedIsToldInJapaneseFirst) {
    const testkit::ClosedPort closed;
    const std::string port = std::to_string(closed.port());
    EnvGuard unreachable("KELVORA_API_BASE", "http://127.0.0.1:" + port);
    window.show();
    choose(folder_with_pages(1));
    const QString expected =
        QStringLiteral("残量を取得できませんでした: 通信に失敗しました: 接続できません（") +
        QStringLiteral("Failed to connect to 127.0.0.1 port %1 ").arg(closed.port());
    ASSERT_TRUE(wait_until([&] { return window.status_label->text().startsWith(expected); }))
        << window.status_label->text().toStdString();
    EXPECT_TRUE(window.status_label->text().endsWith(QStringLiteral("）")));
    EXPECT_TRUE(in_view(window.status_label));
}

TEST_F(StatusLine, TheHeadlineOfAReadStaysInViewAfterTheQuotaAnswer) {
    // The quota answers after the read wait at the gate: the headline is seen first.
    std::atomic<bool> hold_quota = false;
    service.script(
        [&](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
            if (request.path == "/amount" && hold_quota) gate.pass();
            return std::nullopt;
        });
    window.resize(1600, 1000);
    window.show();
    choose(folder_with_pages(3));
    ASSERT_TRUE(wait_until([&] { return window._threads.empty() && window._quota; }));
    EXPECT_FALSE(window.headline_label->isVisible());  // no read yet

    hold_quota = true;
    gate.close();
    window.read_button->click();
    ASSERT_TRUE(wait_until([&] { return window._sheet != nullptr; }));
    const QString headline = QString::fromStdString(window._sheet->headline());
    ASSERT_TRUE(headline.startsWith(QStringLiteral("3ページを読み取りました")))
        << headline.toStdString();
    // The status line shows it: not a second time below.
    EXPECT_TRUE(window.status_label->text().startsWith(headline));
    QApplication::processEvents();
    EXPECT_FALSE(window.headline_label->isVisible());

    // The quota answer takes the status line; the headline, with its time and request count,
    // is in view below it.
    hold_quota = false;
    gate.open();
    ASSERT_TRUE(wait_until([&] {
        return window._threads.empty() &&
               window.status_label->text().contains(QStringLiteral("無料枠の残り97回"));
    })) << window.status_label->text().toStdString();
    EXPECT_FALSE(window.status_label->text().contains(headline));
    ASSERT_TRUE(wait_until([&] { return in_view(window.headline_label); }, 5000));
    EXPECT_TRUE(
        window.headline_label->text().startsWith(QStringLiteral("読み取り結果: ") + headline))
        << window.headline_label->text().toStdString();
    EXPECT_TRUE(window.headline_label->text().endsWith(QStringLiteral("／API 3回）")))
        << window.headline_label->text().toStdString();
    desk::screenshot(window, "headline_after_quota.png");

    // A sheet loaded anew shows its headline on the status line again: once, there.
    window.load_sheet(*window._sheet);
    ASSERT_TRUE(wait_until([&] { return !window.headline_label->isVisible(); }, 5000));
    EXPECT_TRUE(window.status_label->text().startsWith(headline));
}

}  // namespace
