// Load: a folder of 2,000 small distinct page images read against the local service with no
// latency and the rate limit raised out of the way. Checks that every page comes back in page
// order and succeeded, that the ledger holds 2,000 entries once saved and read back, and prints
// the peak memory of the read over its start beside the page bytes in flight.
//
//   cmake --build build --target bench_load kelvora_fake
//   build/bench/bench_load        # about a minute; TAVILO_BENCH_LOAD_PAGES lowers the count
// The service runs as its own process (../tools/kelvora_fake beside the benchmark, or
// TAVILO_FAKE_SERVICE), so what it keeps does not count against the reader.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/reading/batch.h"
#include "core/service/fields.h"
#include "core/reading/ledger.h"
#include "core/intake/pages.h"
#include "core/intake/vips_init.h"
#include "testkit/service_process.h"

namespace {

using namespace tavilo;
using testkit::ServiceProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int pages_from_env(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}
const int LOAD_PAGES = pages_from_env("TAVILO_BENCH_LOAD_PAGES", 2000);

struct ScratchDir {
    fs::path path;
    ScratchDir() {
        path =
            fs::temp_directory_path() / ("tavilo-load-" + std::to_string(std::random_device()()));
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// `pages` PNGs of 160 x 120 random pixels named 1.png ... N.png (natural order differs from
// the order of the names as plain text).
fs::path make_image_folder(const fs::path& root, int pages) {
    ensure_vips();
    const fs::path folder = root / "pages";
    fs::create_directories(folder);
    std::mt19937 random(7);
    const int width = 160, height = 120;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int i = 1; i <= pages; ++i) {
        for (unsigned char& p : pixels) p = static_cast<unsigned char>(random());
        VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height,
                                                      3, VIPS_FORMAT_UCHAR);
        const fs::path file = folder / (std::to_string(i) + ".png");
        if (!image || vips_image_write_to_file(image, file.c_str(), nullptr) != 0)
            throw std::runtime_error("cannot write " + file.string());
        g_object_unref(image);
    }
    return folder;
}

long long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size()));
    }
    return 0;
}

void BM_LoadRead(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = make_image_folder(scratch.path, LOAD_PAGES);
    const std::vector<PageRef> planned = plan_folder(folder).pages;
    ServiceProcess service(0);
    const fs::path ledger_file = scratch.path / "ledger" / "sent_pages.json";

    double seconds = 0.0, peak_mb = 0.0, ledger_mb = 0.0;
    std::size_t stored = 0;
    for (auto _ : state) {
        fs::remove(ledger_file);
        RunOptions options;
        options.client = service.client();
        options.ledger = std::make_shared<Ledger>(ledger_file);
        options.rate_per_min = 1'000'000;
        const long long before_kib = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
        const auto start = Clock::now();
        const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        peak_mb = 1024.0 * static_cast<double>(status_kib("VmHWM:") - before_kib) / 1e6;

        bool in_order = batch.results.size() == planned.size();
        for (std::size_t i = 0; in_order && i < batch.results.size(); ++i) {
            const PageResult& result = batch.results[i];
            in_order = result.index == static_cast<int>(i) && result.page == planned[i] &&
                       result.ok() && !result.from_ledger;
        }
        if (!in_order) state.SkipWithError("pages missing, failed or out of order");
        if (batch.consumed_pages != LOAD_PAGES) state.SkipWithError("not every page was sent");
        stored = Ledger(ledger_file).entries().size();  // read back from the file
        if (stored != static_cast<std::size_t>(LOAD_PAGES))
            state.SkipWithError("the ledger read back does not hold every page");
        ledger_mb = static_cast<double>(fs::file_size(ledger_file)) / 1e6;
    }
    const double page_bytes = static_cast<double>(fs::file_size(planned.at(0).source));
    state.counters["pages"] = LOAD_PAGES;
    state.counters["pages_per_s"] = LOAD_PAGES / seconds;
    state.counters["peak_MB"] = peak_mb;
    state.counters["ledger_MB"] = ledger_mb;
    state.counters["ledger_entries"] = static_cast<double>(stored);
    std::printf(
        "load: %d pages in %.1f s (%.0f pages/s), all in order; ledger %zu entries read back, "
        "%.1f MB on disk; peak memory %.0f MB over start (one page %.0f kB, %d in flight)\n",
        LOAD_PAGES, seconds, LOAD_PAGES / seconds, stored, ledger_mb, peak_mb, page_bytes / 1e3,
        DEFAULT_WORKERS);
}

}  // namespace

BENCHMARK(BM_LoadRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
