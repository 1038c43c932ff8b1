#pragma once
// What the window's behaviour tests share: the Qt application, dialogs that answer from a
// script, waiting on the event loop, page images, and a fixture with a local service and the
// key and data folders pointed at temporary folders.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"
#include "testkit/fake_service.h"
#include "ui/database_settings_dialog.h"
#include "ui/dialogs.h"
#include "ui/export_settings_dialog.h"
#include "ui/main_window.h"
#include "ui_support.h"

// Readable failure output for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace desk {

using uisupport::QtEnvironment;

// One dialog the window opened: its kind ("folder", "save", "password", "information",
// "warning", "question"), title or caption, and text (for "save", the suggested path).
struct DialogCall {
    std::string kind;
    QString title;
    QString text;
};

// Answers each dialog from its own queue. A dialog without a scripted answer fails the test
// and is treated as cancelled.
class ScriptedDialogs : public tavilo::Dialogs {
  public:
    std::deque<QString> folders;                   // "" cancels
    std::deque<QString> save_paths;                // "" cancels
    std::deque<std::optional<QString>> passwords;  // none cancels
    std::deque<bool> answers;                      // questions: true is Yes
    std::vector<DialogCall> calls;

    QString existing_directory(QWidget*, const QString& caption) override {
        calls.push_back({"folder", caption, {}});
        return take(folders, QString(), "folder");
    }
    // The file type chosen in the save dialog; when none is scripted, the one it started on.
    std::deque<QString> save_filters;
    QString save_file_name(QWidget*, const QString& caption, const QString& initial_path,
                           const QString& filters, QString* selected_filter) override {
        calls.push_back({"save", caption, initial_path});
        filter_ = filters;
        offered_filter_ = selected_filter ? *selected_filter : QString();
        if (!save_filters.empty() && selected_filter) *selected_filter = save_filters.front();
        if (!save_filters.empty()) save_filters.pop_front();
        return take(save_paths, QString(), "save");
    }
    // Files chosen in the open dialog; an empty list cancels.
    std::deque<QStringList> open_files;
    QString open_filter;
    QStringList open_file_names(QWidget*, const QString& caption, const QString& filters) override {
        calls.push_back({"open", caption, {}});
        open_filter = filters;
        return take(open_files, QStringList(), "open");
    }
    // Fills the real settings dialog as a person would; returning false cancels it, true
    // presses 保存. A refused 保存 is recorded as a "settings refused" call with the reason.
    std::deque<std::function<bool(tavilo::ExportSettingsDialog&)>> settings_fills;
    std::optional<tavilo::ExportSettings> export_settings(
        QWidget* parent, const tavilo::ExportSettings& current,
        const std::vector<std::string>& vendors) override {
        tavilo::ExportSettingsDialog dialog(current, vendors, parent);
        calls.push_back({"settings", dialog.windowTitle(), {}});
        auto fill =
            take(settings_fills, std::function<bool(tavilo::ExportSettingsDialog&)>(), "settings");
        if (!fill || !fill(dialog)) return std::nullopt;
        dialog.ok_button->click();
        if (dialog.result() != QDialog::Accepted) {
            calls.push_back(
                {"settings refused", dialog.windowTitle(), dialog.problem_label->text()});
            return std::nullopt;
        }
        return dialog.settings();
    }
    // Works the real database settings dialog as a person would, its checks and moves on the
    // window's threads; returning false cancels it, true presses 保存. A refused 保存 is
    // recorded as a "database refused" call with the reason.
    std::deque<std::function<bool(tavilo::DatabaseSettingsDialog&)>> database_fills;
    std::optional<tavilo::DatabaseSettings> database_settings(
        QWidget* parent, const tavilo::DatabaseSettings& current,
        const std::function<void(QObject*)>& run_in_thread) override {
        tavilo::DatabaseSettingsDialog dialog(current, run_in_thread, parent);
        calls.push_back({"database", dialog.windowTitle(), {}});
        auto fill = take(database_fills, std::function<bool(tavilo::DatabaseSettingsDialog&)>(),
                         "database");
        if (!fill || !fill(dialog)) return std::nullopt;
        dialog.ok_button->click();
        if (dialog.result() != QDialog::Accepted) {
            calls.push_back(
                {"database refused", dialog.windowTitle(), dialog.problem_label->text()});
            return std::nullopt;
        }
        return dialog.settings();
    }
    // Key prompts answered here when scripted; otherwise the prompt asks through
    // password_text, as one without a local choice does.
    std::deque<tavilo::KeyPromptAnswer> key_answers;
    tavilo::KeyPromptAnswer key_prompt(QWidget* parent, const QString& title,
                                       const QString& prompt) override {
        if (key_answers.empty()) return Dialogs::key_prompt(parent, title, prompt);
        calls.push_back({"key", title, prompt});
        return take(key_answers, tavilo::KeyPromptAnswer{}, "key");
    }
    std::optional<QString> password_text(QWidget*, const QString& title,
                                         const QString& prompt) override {
        calls.push_back({"password", title, prompt});
        return take(passwords, std::optional<QString>(), "password");
    }
    void information(QWidget*, const QString& title, const QString& text) override {
        calls.push_back({"information", title, text});
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        calls.push_back({"warning", title, text});
    }
    bool question(QWidget*, const QString& title, const QString& text) override {
        calls.push_back({"question", title, text});
        return take(answers, false, "question");
    }

    QString last_filter() const { return filter_; }
    QString offered_filter() const { return offered_filter_; }
    std::vector<DialogCall> of_kind(const std::string& kind) const {
        std::vector<DialogCall> found;
        for (const auto& call : calls)
            if (call.kind == kind) found.push_back(call);
        return found;
    }

  private:
    template <typename T>
    static T take(std::deque<T>& queue, T cancelled, const char* kind) {
        if (queue.empty()) {
            ADD_FAILURE() << "unscripted dialog: " << kind;
            return cancelled;
        }
        T answer = queue.front();
        queue.pop_front();
        return answer;
    }
    QString filter_;
    QString offered_filter_;
};

// Runs the event loop until the condition holds; false after timeout_ms.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 60000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout_ms) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// A page-like PNG, different for every seed, so that each has its own answer and ledger key.
inline void write_page_png(const std::filesystem::path& path, int seed) {
    QImage image(620, 877, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    QFont font;
    font.setPixelSize(28);
    painter.setFont(font);
    painter.drawText(40, 80, QStringLiteral("請求書 No.%1").arg(seed));
    painter.fillRect(40 + seed % 200, 200, 300, 40, QColor::fromHsv(seed * 37 % 360, 90, 200));
    painter.drawText(40, 400, QStringLiteral("合計 ¥%1-").arg(1000 + seed * 731));
    painter.end();
    ASSERT_TRUE(image.save(QString::fromStdU16String(path.u16string()), "PNG"));
}

// Leaves a picture of the widget in the folder TAVILO_SCREENSHOT_DIR names, if it names one.
inline void screenshot(QWidget& widget, const char* name) {
    const QString folder = qEnvironmentVariable("TAVILO_SCREENSHOT_DIR");
    if (folder.isEmpty()) return;
    QCoreApplication::processEvents();
    EXPECT_TRUE(widget.grab().save(folder + "/" + name, "PNG")) << name;
}

inline QString qpath(const std::filesystem::path& path) {
    return QString::fromStdU16String(path.u16string());
}

// Lets requests through until closed; a service handler waits on it while it is closed.
class Gate {
  public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
};

// The key and the base address come from the environment and point at a local service; the
// key file, the ledger and the home folder live in temporary folders.
class DeskTest : public ::testing::Test {
  protected:
    testsupport::TempDir appdata;
    testsupport::TempDir home;
    testsupport::TempDir work;
    // Service handlers may wait here: it outlives the service, whose threads end before it goes.
    Gate gate;
    tavilo::testkit::FakeService service;
    std::optional<testsupport::EnvGuard> appdata_env, home_env, key_env, base_env;
    ScriptedDialogs dialogs;
    tavilo::MainWindow window;  // goes first, once its workers have ended

    void SetUp() override {
        service.start();
        appdata_env.emplace("APPDATA", appdata.path().string());
        home_env.emplace("HOME", home.path().string());
        key_env.emplace("KELVORA_API_KEY", "test-key");
        base_env.emplace("KELVORA_API_BASE", service.base_url());
        window._dialogs = &dialogs;
    }
    // Also after a failed assertion: let held requests go, so that no worker waits forever.
    void TearDown() override {
        gate.open();
        EXPECT_TRUE(wait_until([&] { return window._threads.empty(); }));
    }

    std::size_t requests_to(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : service.received())
            if (request.path == path) ++count;
        return count;
    }

    std::filesystem::path ledger_file() const {
        return appdata.path() / "KelvoraDemo" / "tavilo.sqlite3";
    }
};

}  // namespace desk
