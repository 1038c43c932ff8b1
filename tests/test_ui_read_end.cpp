// A read that ends while another window is in front: the window asks for attention and the
// status line says how and when it ended, until the person is back; one watched to its end
// does neither.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTime>
#include <filesystem>
#include <string>

#include "core/reading/read_end.h"
#include "desk_support.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

class ReadEnd : public desk::DeskTest {
  protected:
    QWidget other;  // the window the person went to meanwhile

    void SetUp() override {
        DeskTest::SetUp();
        other.setWindowTitle("elsewhere");
        window.show();
        other.show();
        bring_to_front(window);
    }

    static void bring_to_front(QWidget& widget) {
        widget.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
    }

    void choose_pages(const std::string& name, int pages) {
        const auto folder = work.path() / name;
        std::filesystem::create_directories(folder);
        for (int i = 1; i <= pages; ++i)
            desk::write_page_png(folder / ("page" + std::to_string(i) + ".png"), i + 10 * pages);
        dialogs.folders.push_back(qpath(folder));
        window.choose_folder();
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    }

    // The read's end and everything after it (the quota asked again) are over.
    void wait_for_the_end() {
        ASSERT_TRUE(wait_until([&] { return !window._read_stop && window._threads.empty(); }));
    }

    // The notice as it was worded at some minute between `from` and `to`, or empty.
    static QString notice_between(ReadEnding ending, QTime from, QTime to, const QString& line) {
        for (QTime at : {from, to}) {
            const QString notice =
                QString::fromStdString(read_end_text(ending, at.hour(), at.minute()));
            if (line.startsWith(notice)) return notice;
        }
        return {};
    }
};

TEST_F(ReadEnd, WatchedToItsEndItAsksNothing) {
    choose_pages("watched", 2);
    window.start_read();
    wait_for_the_end();
    ASSERT_NE(window._sheet, nullptr);
    EXPECT_EQ(window._attention_asked, 0);
    EXPECT_TRUE(window._read_end_notice.isEmpty());
    EXPECT_FALSE(window.status_label->text().contains(QStringLiteral("に読み取り")))
        << window.status_label->text().toStdString();
}

TEST_F(ReadEnd, FinishedBehindAnotherWindowItAsksForAttentionAndSaysWhen) {
    choose_pages("behind", 3);
    bring_to_front(other);
    ASSERT_FALSE(window.isActiveWindow());
    const QTime from = QTime::currentTime();
    window.start_read();
    wait_for_the_end();
    const QTime to = QTime::currentTime();
    ASSERT_NE(window._sheet, nullptr);
    EXPECT_EQ(window._attention_asked, 1);
    // The quota answered after the read redrew the line; the notice still leads it.
    const QString line = window.status_label->text();
    const QString notice = notice_between(ReadEnding::finished, from, to, line);
    EXPECT_FALSE(notice.isEmpty()) << line.toStdString();
    EXPECT_EQ(requests_to("/amount"), 2u) << "the line after the read is the plan line";

    // Back at the window, later lines no longer carry it.
    bring_to_front(window);
    window._show_plan();
    EXPECT_FALSE(window.status_label->text().startsWith(notice))
        << window.status_label->text().toStdString();
}

TEST_F(ReadEnd, StoppedBehindAnotherWindowItSaysItWasStopped) {
    choose_pages("stopped", 4);
    gate.close();
    service.script(
        [&](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
            if (request.path == "/ocr/fields") gate.pass();
            return std::nullopt;
        });
    bring_to_front(other);
    const QTime from = QTime::currentTime();
    window.start_read();
    ASSERT_TRUE(service.wait_for_in_flight(1, std::chrono::seconds(30)));
    window.stop_read();
    gate.open();
    wait_for_the_end();
    const QTime to = QTime::currentTime();
    EXPECT_EQ(window._attention_asked, 1);
    EXPECT_FALSE(
        notice_between(ReadEnding::stopped, from, to, window.status_label->text()).isEmpty())
        << window.status_label->text().toStdString();
}

TEST_F(ReadEnd, FailedBehindAnotherWindowItAsksBeforeTheBox) {
    choose_pages("gone", 1);
    std::filesystem::remove_all(work.path() / "gone");
    bring_to_front(other);
    const QTime from = QTime::currentTime();
    window.start_read();
    wait_for_the_end();
    const QTime to = QTime::currentTime();
    ASSERT_EQ(dialogs.of_kind("warning").size(), 1u);
    EXPECT_EQ(window._attention_asked, 1);
    EXPECT_FALSE(
        notice_between(ReadEnding::failed, from, to, window.status_label->text()).isEmpty())
        << window.status_label->text().toStdString();
}

}  // namespace
