// A read that waits for the per-minute limit never looks hung in the real window: the status
// line counts the wait down while the window goes on handling events, the progress comes back
// when it ends, and the progress bar says how long the read has left.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/reading/batch.h"
#include "core/review/sheet.h"
#include "desk_support.h"
#include "ui/main_window.h"
#include "ui/workers.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

// The limiter's time, moved on only by the test; the read's pool threads sleep until it has.
// A sleep counts from the time its thread last read, as a real clock's would: time the test
// moves on between that reading and the sleep shortens it rather than being lost.
class HeldClock : public LimiterClock {
  public:
    double now() override {
        std::lock_guard guard(lock_);
        last_read_[std::this_thread::get_id()] = time_;
        return time_;
    }
    void sleep(double seconds, std::stop_token stop) override {
        std::unique_lock guard(lock_);
        const auto read = last_read_.find(std::this_thread::get_id());
        const double until = (read != last_read_.end() ? read->second : time_) + seconds;
        moved_.wait(guard, stop, [&] { return time_ >= until; });
    }
    void advance(double seconds) {
        {
            std::lock_guard guard(lock_);
            time_ += seconds;
        }
        moved_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable_any moved_;
    double time_ = 1000.0;
    std::map<std::thread::id, double> last_read_;
};

QString waiting(int seconds) {
    return QStringLiteral("1分あたりの上限に達したため待っています（あと%1秒）").arg(seconds);
}

class Waiting : public desk::DeskTest {
  protected:
    std::shared_ptr<HeldClock> clock = std::make_shared<HeldClock>();

    // A folder of pages, chosen, with the quota query after it done; reads keep to `per_window`
    // starts a minute on the held clock.
    void choose_pages(int pages, int per_window) {
        const auto folder = work.path() / "pages";
        std::filesystem::create_directories(folder);
        for (int i = 1; i <= pages; ++i)
            desk::write_page_png(folder / ("page" + std::to_string(i) + ".png"), i);
        window._read_pace = ReadPace{per_window, 60.0, clock};
        dialogs.folders.push_back(qpath(folder));
        window.choose_folder();
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    }
    // Ends a held read: time moves on until no page waits any more.
    void TearDown() override {
        clock->advance(3600.0);
        DeskTest::TearDown();
    }
};

TEST_F(Waiting, TheStatusLineCountsDownAWaitAndPutsTheProgressBack) {
    choose_pages(2, 1);
    // The second request waits at the gate, so the read is still on when its wait ends.
    std::atomic<int> scans{0};
    gate.close();
    service.script(
        [&](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
            if (request.path == "/ocr/fields" && ++scans == 2) gate.pass();
            return std::nullopt;
        });
    window.show();
    window.start_read();

    // One page starts, the other waits the whole minute.
    ASSERT_TRUE(wait_until([&] { return window.status_label->text() == waiting(60); }))
        << window.status_label->text().toStdString();
    ASSERT_TRUE(wait_until([&] { return window.progress->value() == 1; }));
    EXPECT_EQ(window.status_label->text(), waiting(60)) << "a finished page keeps the countdown";
    EXPECT_TRUE(window.progress->isVisible());
    EXPECT_TRUE(window.read_button->isEnabled()) << "the read can be stopped while it waits";

    // The window goes on handling events while the worker waits: a timer fires, and the line
    // follows the limiter's clock.
    bool fired = false;
    QTimer::singleShot(0, &window, [&] { fired = true; });
    clock->advance(18.0);
    ASSERT_TRUE(wait_until([&] { return fired && window.status_label->text() == waiting(42); }))
        << window.status_label->text().toStdString();

    // The minute is over: the second page starts, and the progress is back.
    const QString progress_line = window._progress_text;
    EXPECT_TRUE(progress_line.startsWith(QStringLiteral("読み取り中… 1/2\u3000page")))
        << progress_line.toStdString();
    clock->advance(42.0);
    ASSERT_TRUE(wait_until([&] { return window.status_label->text() == progress_line; }))
        << window.status_label->text().toStdString();
    gate.open();
    ASSERT_TRUE(wait_until([&] { return window._sheet && window._threads.empty(); }));
    EXPECT_EQ(window._sheet->rows.size(), 2u);
}

TEST_F(Waiting, TheProgressBarShowsTheTimeLeftOnceAFewPagesAreDone) {
    choose_pages(4, 3);
    window.start_read();
    EXPECT_EQ(window.progress->format(), QStringLiteral("%p%"));
    // Three pages are done at once; the fourth cannot start before the next minute.
    ASSERT_TRUE(wait_until([&] { return window.progress->value() == 3; }));
    ASSERT_TRUE(wait_until([&] {
        return window.progress->format() == QStringLiteral("%p%\u3000残り約1分");
    })) << window.progress->format().toStdString();
    clock->advance(60.0);
    ASSERT_TRUE(wait_until([&] { return window._sheet && window._threads.empty(); }));
    EXPECT_EQ(window.progress->format(), QStringLiteral("%p%")) << "the next read starts afresh";
}

// The window's handlers fed directly, in the orders a read can bring them.
TEST_F(Waiting, ProgressDuringAWaitAndAStopAreShownInTheirTurn) {
    choose_pages(3, 60);
    gate.close();
    service.script(
        [&](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
            if (request.path == "/ocr/fields") gate.pass();
            return std::nullopt;
        });
    window.start_read();
    struct Step {
        const char* name;
        std::function<void()> act;
        QString status;
    };
    const Step steps[] = {
        {"a wait begins", [&] { window._on_waiting(30.2); }, waiting(31)},
        {"a page finishes meanwhile",
         [&] { window._on_progress(1, 3, QStringLiteral("page1.png")); }, waiting(31)},
        {"the countdown goes on", [&] { window._on_waiting(29.2); }, waiting(30)},
        {"the wait ends", [&] { window._on_waiting(0.0); },
         QStringLiteral("読み取り中… 1/3\u3000page1.png")},
        {"pages go on", [&] { window._on_progress(2, 3, QStringLiteral("page2.png")); },
         QStringLiteral("読み取り中… 2/3\u3000page2.png")},
        {"a stop",
         [&] {
             window._on_waiting(12.0);
             window.stop_read();
         },
         QStringLiteral("読み取りを中止しています。送信中のページの回答を待って保存します")},
        {"a wait told after the stop", [&] { window._on_waiting(11.0); },
         QStringLiteral("読み取りを中止しています。送信中のページの回答を待って保存します")},
        {"and its end", [&] { window._on_waiting(0.0); },
         QStringLiteral("読み取りを中止しています。送信中のページの回答を待って保存します")},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(window.status_label->text(), step.status) << step.name;
    }
    gate.open();
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
}

}  // namespace
