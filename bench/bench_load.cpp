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
#include "bench_support.h"

namespace {

using namespace tavilo;
using testkit::ServiceProcess;
namespace fs = std::filesystem;
using namespace benchsupport;
using Clock = std::chrono::steady_clock;

const int LOAD_PAGES = pages_from_env("TAVILO_BENCH_LOAD_PAGES", 2000);




void BM_LoadRead(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = make_image_folder(scratch.path, LOAD_PAGES);
    const std::vector<PageRef> planned = plan_folder(folder).pages;
    ServiceProcess service(0);
    const fs::path ledger_file = scratch.path / "ledger" / "tavilo.sqlite3";

    double seconds = 0.0, peak_mb = 0.0, ledger_mb = 0.0;
    std::size_t stored = 0;
    for (auto _ : state) {
        remove_database(ledger_file);
        RunOptions options;
        options.client = service.client();
        options.ledger = std::make_shared<Ledger>(ledger_file);
        options.rate_per_min = 1'000'000;
        const long long before_kib = status_kib("VmRSS:");
        restart_peak_memory();  // restart the peak from here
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
        stored = Ledger(ledger_file).entries().size();  // read back from the disk
        if (stored != static_cast<std::size_t>(LOAD_PAGES))
            state.SkipWithError("the ledger read back does not hold every page");
        ledger_mb = database_megabytes(ledger_file);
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
