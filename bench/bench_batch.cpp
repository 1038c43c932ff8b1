// Reading a folder end to end against the local service, printed as ratios:
//   (a) a fresh read of 120 A4 PDF pages (service answering in 1.5 s, 6 workers, 60 starts a
//       minute) against the best schedule those limits allow;
//   (b) a second read of the same folder, all from the ledger, against producing, preparing
//       and hashing the same pages on both cores;
//   (c) peak memory while reading 100 A4 PDF pages, against six decoded page images;
//   (d) the rate limit seen from the service: the shortest span of any five request arrivals
//       with four starts allowed per 0.5 s window, against that window (at least 1 minus the
//       time a request takes to arrive).
//
// Build and run (about four minutes; the service runs as its own process so that what it keeps
// does not count against the reader's memory):
//   cmake --build build --target bench_batch kelvora_fake
//   build/bench/bench_batch                       # or --benchmark_filter=FreshRead etc.
// The service program is looked up beside the benchmark (../tools/kelvora_fake) unless
// TAVILO_FAKE_SERVICE names it.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/intake/images.h"
#include "core/intake/pages.h"
#include "core/intake/vips_init.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/service/fields.h"
#include "testkit/fake_service.h"
#include "testkit/service_process.h"

namespace {

using namespace tavilo;
using testkit::ServiceProcess;
namespace fs = std::filesystem;
using namespace benchsupport;
using Clock = std::chrono::steady_clock;

// Page counts can be lowered for a quick look: TAVILO_BENCH_PAGES, TAVILO_BENCH_MEMORY_PAGES.
const int FRESH_PAGES = pages_from_env("TAVILO_BENCH_PAGES", 120);
const int MEMORY_PAGES = pages_from_env("TAVILO_BENCH_MEMORY_PAGES", 100);
constexpr int PAGES_PER_PDF = 10;
constexpr int SERVICE_LATENCY_MS = 1500;

// An A4 page at 72 dpi (595 × 842) with rows of dark "words" on white, different per seed,
// so every page has its own bytes and compresses like a text page.
void write_text_page(const fs::path& path, unsigned seed) {
    const int width = 595, height = 842;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 255);
    std::mt19937 random(seed);
    for (int line = 40; line + 8 < height - 40; line += 14) {
        for (int x = 40; x < width - 40;) {
            const int word = 6 + static_cast<int>(random() % 40);
            for (int y = line; y < line + 8; ++y) {
                for (int i = x; i < std::min(x + word, width - 40); ++i) {
                    if (random() % 3 == 0) continue;  // broken strokes, not solid bars
                    unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + i) * 3];
                    p[0] = p[1] = p[2] = 30;
                }
            }
            x += word + 5;
        }
    }
    VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, 3,
                                                  VIPS_FORMAT_UCHAR);
    if (!image || vips_image_write_to_file(image, path.c_str(), nullptr) != 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
    g_object_unref(image);
}

// A folder of PDFs holding `pages` A4 pages in all.
fs::path make_pdf_folder(const fs::path& root, int pages, unsigned first_seed) {
    ensure_vips();
    const fs::path folder = root / ("pdfs-" + std::to_string(first_seed));
    const fs::path images = root / ("images-" + std::to_string(first_seed));
    fs::create_directories(folder);
    fs::create_directories(images);
    for (int done = 0, pdf = 1; done < pages; ++pdf) {
        std::vector<fs::path> page_images;
        for (int i = 0; i < PAGES_PER_PDF && done < pages; ++i, ++done) {
            page_images.push_back(images / ("p" + std::to_string(done) + ".png"));
            write_text_page(page_images.back(), first_seed + static_cast<unsigned>(done));
        }
        make_pdf_from_images(page_images, folder / ("invoices" + std::to_string(pdf) + ".pdf"));
    }
    return folder;
}

// The earliest a read can end when every start waits for a free worker and for the sliding
// window, and every answer takes `latency` seconds.
double best_schedule_seconds(int pages, int workers, double latency, int per_window,
                             double window) {
    std::priority_queue<double, std::vector<double>, std::greater<>> worker_free;
    for (int i = 0; i < workers; ++i) worker_free.push(0.0);
    std::vector<double> starts;
    double end = 0.0;
    for (int k = 0; k < pages; ++k) {
        double start = worker_free.top();
        worker_free.pop();
        if (k >= per_window) start = std::max(start, starts[k - per_window] + window);
        starts.push_back(start);
        worker_free.push(start + latency);
        end = std::max(end, start + latency);
    }
    return end;
}

void BM_FreshRead(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = make_pdf_folder(scratch.path, FRESH_PAGES, 1000);
    ServiceProcess service(SERVICE_LATENCY_MS);
    const double bound =
        best_schedule_seconds(FRESH_PAGES, DEFAULT_WORKERS, SERVICE_LATENCY_MS / 1000.0,
                              DEFAULT_RATE_PER_MIN, RATE_WINDOW_SEC);
    double seconds = 0.0;
    for (auto _ : state) {
        RunOptions options;
        options.client = service.client();
        options.ledger = std::make_shared<Ledger>(scratch.path / "ledger" / "tavilo.sqlite3");
        const auto start = Clock::now();
        const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);
        seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        if (batch.consumed_pages != FRESH_PAGES) state.SkipWithError("pages failed");
    }
    state.counters["bound_s"] = bound;
    state.counters["ratio"] = seconds / bound;
    std::printf("(a) fresh read of %d pages: %.1f s, best schedule %.1f s, ratio %.3f\n",
                FRESH_PAGES, seconds, bound, seconds / bound);
}

void BM_SecondReadFromLedger(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = make_pdf_folder(scratch.path, FRESH_PAGES, 1000);
    ServiceProcess service(0);
    auto ledger_file = scratch.path / "ledger" / "tavilo.sqlite3";
    RunOptions fill;
    fill.client = service.client();
    fill.ledger = std::make_shared<Ledger>(ledger_file);
    fill.rate_per_min = 1'000'000;  // filling the ledger is not what is measured
    run_folder(folder, INVOICE_FIELDS, fill);

    // Producing, preparing and hashing every page on both cores, nothing else.
    const std::string signature = fields_signature(INVOICE_FIELDS);
    const std::vector<PageRef> pages = plan_folder(folder).pages;
    const auto baseline_start = Clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < pages.size();) {
                benchmark::DoNotOptimize(
                    content_key(prepare_image(pages[i].load_bytes()).data, signature));
            }
            image_thread_shutdown();
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double baseline = seconds_since(baseline_start);

    double seconds = 0.0;
    for (auto _ : state) {
        RunOptions options;
        options.client = service.client();
        options.ledger = std::make_shared<Ledger>(ledger_file);
        const auto start = Clock::now();
        const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);
        seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        if (batch.consumed_pages != 0) state.SkipWithError("pages were sent again");
    }
    state.counters["baseline_s"] = baseline;
    state.counters["ratio"] = seconds / baseline;
    std::printf("(b) second read of %d pages: %.1f s, produce+prepare+hash %.1f s, ratio %.3f\n",
                FRESH_PAGES, seconds, baseline, seconds / baseline);
}

void BM_PeakMemory(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = make_pdf_folder(scratch.path, MEMORY_PAGES, 5000);
    ServiceProcess service(SERVICE_LATENCY_MS);
    const PageRef first = plan_folder(folder).pages.at(0);
    const PreparedImage sample = prepare_image(first.load_bytes());
    const double page_image_bytes = 3.0 * sample.width * sample.height;  // decoded RGB

    double peak_over_start = 0.0;
    for (auto _ : state) {
        RunOptions options;
        options.client = service.client();
        options.ledger = std::make_shared<Ledger>(scratch.path / "ledger" / "tavilo.sqlite3");
        const long long before_kib = status_kib("VmRSS:");
        restart_peak_memory();  // restart the peak from here
        const auto start = Clock::now();
        const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);
        state.SetIterationTime(seconds_since(start));
        peak_over_start = 1024.0 * static_cast<double>(status_kib("VmHWM:") - before_kib);
        if (batch.consumed_pages != MEMORY_PAGES) state.SkipWithError("pages failed");
    }
    const double ratio = peak_over_start / (6.0 * page_image_bytes);
    state.counters["peak_MB"] = peak_over_start / 1e6;
    state.counters["six_pages_MB"] = 6.0 * page_image_bytes / 1e6;
    state.counters["ratio"] = ratio;
    std::printf(
        "(c) peak memory reading %d pages: %.0f MB over start, six %dx%d page images "
        "%.0f MB, ratio %.2f\n",
        MEMORY_PAGES, peak_over_start / 1e6, sample.width, sample.height,
        6.0 * page_image_bytes / 1e6, ratio);
}

}  // namespace

void BM_RateWindowSeenByTheService(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = make_image_folder(scratch.path, 12);
    testkit::FakeService service;
    service.start();
    auto client = std::make_shared<KelvoraClient>(Credentials{"k", service.base_url(), "bench"});
    constexpr double WINDOW_SEC = 0.5;
    constexpr int PER_WINDOW = 4;
    double shortest = 0.0;
    for (auto _ : state) {
        RunOptions options;
        options.client = client;
        options.ledger = std::make_shared<Ledger>(fs::path(), false);
        options.rate_per_min = PER_WINDOW;
        options.rate_window_sec = WINDOW_SEC;
        const std::size_t before = service.request_count();
        run_folder(folder, INVOICE_FIELDS, options);
        std::vector<Clock::time_point> arrivals;
        const auto received = service.received();
        for (std::size_t i = before; i < received.size(); ++i)
            arrivals.push_back(received[i].received_at);
        std::sort(arrivals.begin(), arrivals.end());
        shortest = 1e9;
        for (std::size_t i = 0; i + PER_WINDOW < arrivals.size(); ++i)
            shortest = std::min(
                shortest,
                std::chrono::duration<double>(arrivals[i + PER_WINDOW] - arrivals[i]).count());
        state.SetIterationTime(shortest);
    }
    state.counters["span_to_window"] = shortest / WINDOW_SEC;
    std::printf(
        "rate window: the shortest span of any %d arrivals is %.3f s, %.3f of the %.1f s "
        "window\n",
        PER_WINDOW + 1, shortest, shortest / WINDOW_SEC, WINDOW_SEC);
}

BENCHMARK(BM_FreshRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SecondReadFromLedger)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PeakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RateWindowSeenByTheService)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
