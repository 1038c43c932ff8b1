// Whether the window keeps answering while a read runs: a 1 ms timer ticks on the window's
// thread during a read of 30 pages against a slow local service (each answer takes a second),
// and the longest gap between two ticks is reported, split into the read itself and the
// moment its result is loaded into the table and queue.
//
//   cmake --build build --target bench_ui_responsive && build/bench/bench_ui_responsive
//
// Counters: max_gap_read_ms (worst stall while pages are read: should stay a few ms),
// max_gap_load_ms (the one step that builds the sheet, fills the table and shows the first
// page), ticks, pages.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "core/review/sheet.h"
#include "testkit/fake_service.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;

constexpr int PAGES = 30;

fs::path fresh_folder(const std::string& name) {
    std::random_device random;
    const fs::path folder =
        fs::temp_directory_path() / ("tavilo-bench-" + name + "-" + std::to_string(random()));
    fs::create_directories(folder);
    return folder;
}

// A4 at 150 dpi with a little content, different on every page.
void write_pages(const fs::path& folder) {
    for (int i = 0; i < PAGES; ++i) {
        QImage image(1240, 1754, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        for (int line = 0; line < 40; ++line) {
            painter.fillRect(100, 120 + line * 38, 400 + (i * 53 + line * 97) % 600, 14,
                             QColor::fromHsv((i * 29 + line * 7) % 360, 40, 90));
        }
        painter.end();
        const fs::path file = folder / ("page" + std::to_string(i + 1) + ".png");
        if (!image.save(QString::fromStdString(file.string()), "PNG"))
            throw std::runtime_error("cannot write " + file.string());
    }
}

// Answers the folder dialog and nothing else.
class FolderOnlyDialogs : public tavilo::Dialogs {
  public:
    explicit FolderOnlyDialogs(QString folder) : folder_(std::move(folder)) {}
    QString existing_directory(QWidget*, const QString&) override { return folder_; }
    QString save_file_name(QWidget*, const QString&, const QString&, const QString&,
                           QString*) override {
        return {};
    }
    QStringList open_file_names(QWidget*, const QString&, const QString&) override { return {}; }
    std::optional<tavilo::ExportSettings> export_settings(
        QWidget*, const tavilo::ExportSettings&, const std::vector<std::string>&) override {
        return std::nullopt;
    }
    std::optional<tavilo::DatabaseSettings> database_settings(
        QWidget*, const tavilo::DatabaseSettings&, const std::function<void(QObject*)>&) override {
        return std::nullopt;
    }
    std::optional<QString> password_text(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString& title, const QString& text) override {
        throw std::runtime_error((title + ": " + text).toStdString());
    }
    bool question(QWidget*, const QString&, const QString&) override { return false; }

  private:
    QString folder_;
};

void run_until(const std::function<bool()>& done) {
    while (!done()) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

void BM_WindowDuringRead(benchmark::State& state) {
    tavilo::testkit::FakeService service;
    service.set_latency(std::chrono::milliseconds(state.range(0)));
    service.start();
    const fs::path pages = fresh_folder("pages");
    write_pages(pages);
    const fs::path home = fresh_folder("home");
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    qputenv("KELVORA_API_KEY", "bench-key");
    qputenv("KELVORA_API_BASE", QByteArray::fromStdString(service.base_url()));

    double worst_read_ms = 0, worst_load_ms = 0;
    long long ticks = 0;
    for (auto _ : state) {
        // A fresh ledger each time, so every page is sent.
        const fs::path appdata = fresh_folder("appdata");
        qputenv("APPDATA", QByteArray::fromStdString(appdata.string()));
        FolderOnlyDialogs dialogs(QString::fromStdString(pages.string()));
        {
            tavilo::MainWindow window;
            window._dialogs = &dialogs;
            window.show();
            window.choose_folder();
            run_until([&] { return window._threads.empty(); });

            QElapsedTimer clock;
            qint64 last = 0;
            bool loaded = false;
            QTimer ticker;
            ticker.setTimerType(Qt::PreciseTimer);
            ticker.setInterval(1);
            QObject::connect(&ticker, &QTimer::timeout, [&] {
                const qint64 now = clock.nsecsElapsed();
                const double gap_ms = (now - last) / 1e6;
                last = now;
                ++ticks;
                const bool loaded_now = window._sheet != nullptr;
                if (loaded_now && !loaded) {
                    worst_load_ms = std::max(worst_load_ms, gap_ms);
                } else if (!loaded_now) {
                    worst_read_ms = std::max(worst_read_ms, gap_ms);
                }
                loaded = loaded_now;
            });
            clock.start();
            ticker.start();
            window.start_read();
            run_until([&] { return window._sheet != nullptr && window._threads.empty(); });
            ticker.stop();
            if (window._sheet->rows.size() != PAGES || !window._sheet->failed_rows().empty())
                state.SkipWithError("the read did not give 30 good pages");
        }
        fs::remove_all(appdata);
    }
    state.counters["max_gap_read_ms"] = worst_read_ms;
    state.counters["max_gap_load_ms"] = worst_load_ms;
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["pages"] = PAGES;
    fs::remove_all(pages);
    fs::remove_all(home);
}
// Service answer time in milliseconds.
BENCHMARK(BM_WindowDuringRead)->Arg(1000)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
