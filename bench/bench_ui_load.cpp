// The window with a sheet of 2,000 pages: how long building the sheet, loading it (table,
// queue and first page) and refilling the table take, and the longest gap between ticks of a
// 1 ms timer on the window's thread while the sheet is loaded and while the table is then
// scrolled and the current cell moved through the rows.
//
//   cmake --build build --target bench_ui_load && build/bench/bench_ui_load   # under a minute
//
// The pages are real small PNG files; their answers are the local service's own answers
// (fake_ocr_answer), so the sheet has the flags, failures of normalisation and notes of a read.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/reading/batch.h"
#include "core/service/fields.h"
#include "core/service/kelvora.h"
#include "core/review/sheet.h"
#include "tools/testkit/fake_answers.h"
#include "ui/main_window.h"

namespace {

using namespace tavilo;
namespace fs = std::filesystem;

constexpr int PAGES = 2000;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A finished read of PAGES small distinct images, every page answered, in page order.
BatchResult read_of_pages(const fs::path& folder) {
    fs::create_directories(folder);
    Json payload = Json::array();
    for (const FieldSpec& field : INVOICE_FIELDS) payload.push_back(field.to_payload());
    std::mt19937 random(11);
    BatchResult batch;
    for (int i = 0; i < PAGES; ++i) {
        QImage image(160, 120, QImage::Format_RGB32);
        image.fill(QColor::fromRgb(random()));
        const fs::path file = folder / (std::to_string(i + 1) + ".png");
        if (!image.save(QString::fromStdString(file.string()), "PNG"))
            throw std::runtime_error("cannot write " + file.string());
        PageResult result;
        result.page = PageRef{file};
        result.index = i;
        result.raw = testkit::fake_ocr_answer(file_bytes(file) + std::to_string(i), payload);
        result.sent_size = std::make_pair(160, 120);
        batch.results.push_back(std::move(result));
    }
    batch.plan = plan_folder(folder);
    batch.consumed_pages = PAGES;
    return batch;
}

// Runs the event loop until `done`, with a 1 ms timer whose longest gap is returned.
double longest_gap_ms(const std::function<void()>& start, const std::function<bool()>& done) {
    QElapsedTimer clock;
    qint64 last = 0;
    double worst = 0.0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, (now - last) / 1e6);
        last = now;
    });
    clock.start();
    ticker.start();
    QTimer::singleShot(5, start);
    while (!done()) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // A little longer, so that the tick ending the last step's gap is counted.
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    ticker.stop();
    return worst;
}

void BM_WindowWithLargeSheet(benchmark::State& state) {
    const fs::path folder =
        fs::temp_directory_path() / ("tavilo-ui-load-" + std::to_string(std::random_device()()));
    const BatchResult batch = read_of_pages(folder);

    double build_ms = 0, load_ms = 0, fill_ms = 0, gap_load_ms = 0, gap_browse_ms = 0;
    for (auto _ : state) {
        MainWindow window;
        window.resize(1400, 900);
        window.show();
        QElapsedTimer clock;

        clock.start();
        Sheet sheet = build_sheet(batch, INVOICE_FIELDS);
        build_ms = clock.nsecsElapsed() / 1e6;

        bool loaded = false;
        gap_load_ms = longest_gap_ms(
            [&] {
                QElapsedTimer load_clock;
                load_clock.start();
                window.load_sheet(std::move(sheet));
                load_ms = load_clock.nsecsElapsed() / 1e6;
                loaded = true;
            },
            [&] { return loaded; });
        if (!window._sheet || window.table->rowCount() != PAGES)
            state.SkipWithError("the table does not hold every page");

        clock.restart();
        window._fill_table();
        fill_ms = clock.nsecsElapsed() / 1e6;

        // Browsing: the current cell moves down the table in steps, one step per event.
        int row = 0;
        std::function<void()> step = [&] {
            window.table->setCurrentCell(row, 1);
            row += 97;
            if (row < PAGES) QTimer::singleShot(0, step);
        };
        gap_browse_ms = longest_gap_ms(step, [&] { return row >= PAGES; });
    }
    state.counters["build_sheet_ms"] = build_ms;
    state.counters["load_sheet_ms"] = load_ms;
    state.counters["fill_table_ms"] = fill_ms;
    state.counters["max_gap_load_ms"] = gap_load_ms;
    state.counters["max_gap_browse_ms"] = gap_browse_ms;
    std::printf(
        "window with %d rows: build_sheet %.0f ms, load_sheet %.0f ms, _fill_table %.0f ms; "
        "longest event-loop gap %.0f ms while loading, %.0f ms while moving through rows\n",
        PAGES, build_ms, load_ms, fill_ms, gap_load_ms, gap_browse_ms);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_WindowWithLargeSheet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
