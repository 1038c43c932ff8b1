// Page display in the window, against the way pages were shown before (each page decoded whole
// on the window's thread from the image the service gets, eight such pages kept):
//   (a) from pressing Enter in the queue to the next page drawn, for 30 A4 PDF pages, each
//       looked at briefly first (so pages made ahead are ready); goal under 50 ms;
//   (b) peak resident memory of the window after visiting every page of a 100-page folder
//       (A4 text and scanned PDF pages, 4032 × 3024 photos, PNG scans); goal under 300 MB.
// Each (b) visit runs in a fresh process of this program (`--visit FOLDER new|old|old-bounded`)
// so that its peak is its own.
//
//   cmake --build build --target bench_ui_pages && build/bench/bench_ui_pages
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGraphicsPolygonItem>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/base/json.h"
#include "core/intake/pages.h"
#include "core/reading/batch.h"
#include "core/review/page_cache.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "testkit/child_output.h"
#include "testkit/drawing_pdf.h"
#include "testkit/mixed_folder.h"
#include "ui/image_view.h"
#include "ui/main_window.h"
#include "ui/page_producer.h"

namespace {

using namespace tavilo;
using namespace benchsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double LATENCY_GOAL_MS = 50.0;
constexpr double MEMORY_GOAL_MB = 300.0;
constexpr double A4_W = 595, A4_H = 842;

// 30 A4 text pages in three PDFs.
fs::path make_a4_folder(const fs::path& root) {
    const fs::path folder = root / "a4";
    for (int pdf = 1; pdf <= 3; ++pdf) {
        std::vector<testkit::DrawingPage> pages;
        for (int i = 0; i < 10; ++i)
            pages.push_back({A4_W, A4_H, 60, 1'500, {}, 900u + 10u * pdf + i});
        testkit::write_drawing_pdf(pages, folder / ("text" + std::to_string(pdf) + ".pdf"));
    }
    return folder;
}

Json box_quad(int left, int top, int right, int bottom) {
    JsonArray points;
    const int xs[] = {left, right, right, left};
    const int ys[] = {top, top, bottom, bottom};
    for (int i = 0; i < 4; ++i) points.push_back(Json(JsonObject{{"x", xs[i]}, {"y", ys[i]}}));
    return Json(points);
}

// Every page read, its total flagged (one queue entry per page), the other values placed.
Sheet sheet_of_folder(const fs::path& folder) {
    const FolderPlan plan = plan_folder(folder);
    BatchResult batch;
    const char* names[] = {"issue_date", "vendor", "subject", "total_amount", "tax_amount"};
    for (std::size_t i = 0; i < plan.pages.size(); ++i) {
        Json values = Json::object();
        Json cells = Json::object();
        for (int f = 0; f < 5; ++f) {
            values.set(names[f], Json(std::string("1,") + std::to_string(100 + f)));
            Json cell = Json(JsonObject{{"quad", box_quad(100, 100 + 150 * f, 600, 140 + 150 * f)},
                                        {"verified", Json(true)}});
            if (f == 3)
                cell.set("review",
                         Json(JsonObject{{"reasons", Json(JsonArray{Json("low_ratio")})}}));
            cells.set(names[f], cell);
        }
        Json data = Json::object();
        data.set("values", values);
        data.set("cells", cells);
        PageResult result;
        result.page = plan.pages[i];
        result.index = static_cast<int>(i);
        result.raw = Json(JsonObject{{"data", data}});
        batch.results.push_back(result);
    }
    return build_sheet(batch, INVOICE_FIELDS);
}

void settle(MainWindow& window) {
    while (!window._page_producer->idle()) QApplication::processEvents(QEventLoop::AllEvents, 2);
    QApplication::processEvents();
}

void paint(MainWindow& window) {
    window.page_view->viewport()->repaint();
    window.crop_view->repaint();
}

// The former way: the page image the service gets, decoded whole here, the crop cut from it.
void show_as_before(MainWindow& window, const Row& row, const Cell& cell,
                    PageCache<int, QPixmap>& kept) {
    QPixmap pixmap;
    if (const QPixmap* found = kept.find(row.index)) {
        pixmap = *found;
    } else {
        const std::string bytes = row.image_bytes();
        pixmap.loadFromData(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())));
        kept.put(row.index, pixmap,
                 std::size_t(pixmap.width()) * pixmap.height() * (pixmap.depth() / 8));
    }
    window.page_view->show_page(pixmap);
    std::vector<const Json*> quads;
    for (const Cell& other : row.cells) quads.push_back(&other.quad);
    window.page_view->draw_quads(quads, &cell.quad);
    window.page_view->center_on_quad(&cell.quad);
    window.crop_view->show_crop(pixmap, &cell.quad);
}

// (b) in a fresh process: prints the peak and starting resident KiB.
int visit_every_page(const fs::path& folder, const std::string& way) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "bench_ui_pages";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    QApplication::processEvents();
    window.load_sheet(sheet_of_folder(folder));
    settle(window);
    const long long start_kib = status_kib("VmHWM:");
    const Sheet& sheet = *window._sheet;
    if (way == "new") {
        for (int row = 0; row < static_cast<int>(sheet.rows.size()); ++row) {
            window.table->setCurrentCell(row, 4);
            settle(window);
            paint(window);
        }
    } else {
        const std::size_t bound =
            way == "old-bounded" ? PAGE_CACHE_MAX_BYTES : std::numeric_limits<std::size_t>::max();
        PageCache<int, QPixmap> kept(PAGE_CACHE_LIMIT, bound);
        for (const Row& row : sheet.rows) {
            show_as_before(window, row, *row.cell("total_amount"), kept);
            paint(window);
        }
    }
    std::printf("%lld %lld\n", status_kib("VmHWM:"), start_kib);
    return 0;
}

struct Setup {
    ScratchDir scratch;
    fs::path a4, mixed;
    Setup() {
        a4 = make_a4_folder(scratch.path);
        mixed = testkit::write_mixed_folder(scratch.path);
    }
};

Setup& setup() {
    static Setup made;
    return made;
}

double ms_since(Clock::time_point start) { return 1000.0 * seconds_since(start); }

void BM_EnterToNextPageDrawn(benchmark::State& state) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_ui_pages";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    MainWindow window;
    // Confirmations kept unsynced in a scratch database: the figure is the window's, not the
    // disk's, and the person's own database is never touched.
    window._review_store = std::make_unique<ReviewStore>(setup().scratch.path / "review.sqlite3",
                                                         Durability::unsynced);
    window.show();
    QApplication::processEvents();
    window.load_sheet(sheet_of_folder(setup().a4));
    window.tabs->setCurrentIndex(1);
    settle(window);
    const int entries = static_cast<int>(window._queue.size());

    std::vector<double> before_ms, now_ms, cold_ms;
    for (auto _ : state) {
        // Before: every new page decoded whole on the window's thread.
        PageCache<int, QPixmap> kept(PAGE_CACHE_LIMIT, std::numeric_limits<std::size_t>::max());
        for (int entry = 1; entry < entries; ++entry) {
            const auto [row, cell] = window._queue[entry];
            const auto start = Clock::now();
            show_as_before(window, *row, *cell, kept);
            paint(window);
            before_ms.push_back(ms_since(start));
        }
        // Now: the person looks at each page, then presses Enter.
        window._rebuild_queue();
        for (int entry = 1; entry < entries; ++entry) {
            settle(window);
            const Row* next = window._queue[entry].first;
            const auto start = Clock::now();
            window.next_button->click();
            while (window._current_row != next || window.page_view->is_preparing())
                QApplication::processEvents(QEventLoop::AllEvents, 1);
            paint(window);
            now_ms.push_back(ms_since(start));
        }
        // Now, with no page made ahead: the notice shows at once, the page once it is made.
        for (int entry = 1; entry < entries; ++entry) {
            window._queue_index = entry - 1;
            window._show_queue_item();
            settle(window);
            window._page_images.clear();
            const Row* next = window._queue[entry].first;
            const auto start = Clock::now();
            window.next_button->click();
            while (window._current_row != next || window.page_view->is_preparing())
                QApplication::processEvents(QEventLoop::AllEvents, 1);
            paint(window);
            cold_ms.push_back(ms_since(start));
        }
    }
    const double before = median(before_ms), now = median(now_ms), cold = median(cold_ms);
    const double worst = *std::max_element(now_ms.begin(), now_ms.end());
    state.counters["before_ms"] = before;
    state.counters["now_ms"] = now;
    state.counters["now_worst_ms"] = worst;
    state.counters["not_ready_ms"] = cold;
    std::printf(
        "(a) Enter to next page drawn, %d A4 PDF pages: before %.1f ms, now %.1f ms (worst %.1f, "
        "goal %.0f), ratio now/before %.3f; a page not made ahead %.1f ms (window not blocked)\n",
        entries, before, now, worst, LATENCY_GOAL_MS, now / before, cold);
    std::fflush(stdout);
}

struct VisitFigures {
    double peak_mb = 0;
    double start_mb = 0;
};

VisitFigures visit_in_own_process(const fs::path& folder, const std::string& way) {
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const testkit::ChildOutput child =
        testkit::run_for_output({program, "--visit", folder.string(), way});
    long long peak_kib = 0, start_kib = 0;
    std::istringstream line(child.out);
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0 ||
        !(line >> peak_kib >> start_kib))
        throw std::runtime_error("the visit in its own process failed: " + child.out);
    return {1024.0 * double(peak_kib) / 1e6, 1024.0 * double(start_kib) / 1e6};
}

void BM_PeakAfterVisitingEveryPage(benchmark::State& state) {
    VisitFigures now, before, before_bounded;
    for (auto _ : state) {
        const auto start = Clock::now();
        before = visit_in_own_process(setup().mixed, "old");
        before_bounded = visit_in_own_process(setup().mixed, "old-bounded");
        now = visit_in_own_process(setup().mixed, "new");
        state.SetIterationTime(seconds_since(start));
    }
    state.counters["now_peak_MB"] = now.peak_mb;
    state.counters["before_peak_MB"] = before.peak_mb;
    std::printf(
        "(b) peak after visiting 100 pages: now %.0f MB (goal %.0f, ratio %.2f; %.0f MB after "
        "loading), before %.0f MB (eight whole pages), before with the 150 MB bound %.0f MB; "
        "now/before %.2f\n",
        now.peak_mb, MEMORY_GOAL_MB, now.peak_mb / MEMORY_GOAL_MB, now.start_mb, before.peak_mb,
        before_bounded.peak_mb, now.peak_mb / before.peak_mb);
    std::fflush(stdout);
}

}  // namespace

BENCHMARK(BM_EnterToNextPageDrawn)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakAfterVisitingEveryPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    // Review kept by the window goes to a scratch folder, never the person's own.
    static ScratchDir appdata;
    if (qEnvironmentVariableIsEmpty("TAVILO_BENCH_APPDATA")) {
        qputenv("TAVILO_BENCH_APPDATA", appdata.path.string().c_str());
        qputenv("APPDATA", appdata.path.string().c_str());
        qputenv("HOME", appdata.path.string().c_str());
    }
    if (argc == 4 && std::string(argv[1]) == "--visit") return visit_every_page(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
