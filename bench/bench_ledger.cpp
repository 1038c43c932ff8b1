// What the ledger costs a read, printed as ratios measured in the same run:
//   (a) reading one new page with a ledger of 50,000 answers (about 1.5 kB each) against the
//       same read with an empty ledger (goal: under 1.2), with the peak memory of that read
//       (goal: under 100 MB);
//   (b) a fresh read of 120 small pages with every answer synced to disk before its page
//       counts as done, against the same read with commits not synced: the cost of durability.
// The service runs as its own process, answering at once, with no rate limit worth the name,
// so the ledger's share is not hidden behind the service's pace.
//   cmake --build build --target bench_ledger kelvora_fake
//   build/bench/bench_ledger            # about a minute; TAVILO_BENCH_LEDGER_ENTRIES to vary
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/service/fields.h"
#include "testkit/service_process.h"

namespace {

using namespace tavilo;
using namespace benchsupport;
using testkit::ServiceProcess;
using Clock = std::chrono::steady_clock;

const int LEDGER_ENTRIES = pages_from_env("TAVILO_BENCH_LEDGER_ENTRIES", 50'000);
constexpr int ONE_PAGE_ROUNDS = 15;
constexpr int FRESH_PAGES = 120;
constexpr int FRESH_ROUNDS = 3;

// An answer of about 1.5 kB, as the service gives for one invoice page.
Json answer_like_the_service(int n) {
    std::string cells;
    for (const char* field : {"issue_date", "vendor", "subject", "total_amount", "tax_amount"}) {
        if (!cells.empty()) cells += ", ";
        cells += std::string("\"") + field +
                 R"(": {"normalized": {"value": "2026-08-10"}, "verified": true, "quad": [)"
                 R"({"x": 120, "y": 88}, {"x": 410, "y": 88}, {"x": 410, "y": 121}, )"
                 R"({"x": 120, "y": 121}], "review": {"flagged": false, "reasons": []}})";
    }
    return parse_json(
        R"({"data": {"values": {"issue_date": "令和8年8月10日", "vendor": "山田商事 )" +
        std::to_string(n) +
        R"(", "subject": "事務用品一式", "total_amount": "¥165,000-",)"
        R"( "tax_amount": "15,000"}, "cells": {)" +
        cells + R"(}, "image": {"width": 2480, "height": 3508}}})");
}

// Seconds for one read of the folder, opening the ledger at database as a run does.
double timed_read(const fs::path& folder, const fs::path& database, Durability durability,
                  const std::shared_ptr<KelvoraClient>& client) {
    const auto start = Clock::now();
    RunOptions options;
    options.client = client;
    options.ledger = std::make_shared<Ledger>(database, true, durability);
    options.rate_per_min = 1'000'000;
    const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (batch.consumed_pages != static_cast<int>(batch.results.size()))
        throw std::runtime_error("a page was not sent as new");
    return seconds;
}

void BM_OneNewPageWithABigLedger(benchmark::State& state) {
    ScratchDir scratch;
    ServiceProcess service(0);
    const fs::path big = scratch.path / "big" / "tavilo.sqlite3";
    {
        Ledger filling(big, true, Durability::unsynced);  // filling is not what is measured
        for (int i = 0; i < LEDGER_ENTRIES; ++i)
            filling.put(content_key(std::to_string(i), "bench"), answer_like_the_service(i),
                        "page-" + std::to_string(i) + ".png");
    }
    std::vector<fs::path> folders;
    for (int i = 0; i < 2 * ONE_PAGE_ROUNDS + 1; ++i)
        folders.push_back(make_image_folder(scratch.path, 1, "one-" + std::to_string(i), 100 + i));
    // "Empty": made once and holding only the pages of this benchmark, at most 16.
    const fs::path empty = scratch.path / "empty" / "tavilo.sqlite3";
    const auto client = service.client();
    // The first read pays for starting the connection and the libraries.
    timed_read(folders.back(), empty, Durability::synced, client);

    std::vector<double> with_big, with_empty;
    double peak_mb = 0.0;
    long long peak_kib = 0;
    for (auto _ : state) {
        for (int round = 0; round < ONE_PAGE_ROUNDS; ++round) {
            with_empty.push_back(timed_read(folders[2 * round], empty, Durability::synced, client));
            const long long before_kib = status_kib("VmRSS:");
            restart_peak_memory();
            with_big.push_back(timed_read(folders[2 * round + 1], big, Durability::synced, client));
            peak_mb = std::max(
                peak_mb, static_cast<double>(status_kib("VmHWM:") - before_kib) * 1024.0 / 1e6);
            peak_kib = std::max(peak_kib, status_kib("VmHWM:"));
        }
        state.SetIterationTime(median(with_big));
    }
    const double ratio = median(with_big) / median(with_empty);
    state.counters["ratio"] = ratio;
    state.counters["peak_MB"] = peak_mb;
    std::printf(
        "one new page: %.1f ms with a ledger of %d answers (%.0f MB on disk), %.1f ms with an "
        "empty one: ratio %.2f (goal under 1.2); peak memory of the read %.2f MB over start "
        "(goal under 100), the whole process at most %.0f MB\n",
        1e3 * median(with_big), LEDGER_ENTRIES, database_megabytes(big), 1e3 * median(with_empty),
        ratio, peak_mb, static_cast<double>(peak_kib) * 1024.0 / 1e6);
}
BENCHMARK(BM_OneNewPageWithABigLedger)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_DurableCommits(benchmark::State& state) {
    ScratchDir scratch;
    ServiceProcess service(0);
    const fs::path folder = make_image_folder(scratch.path, FRESH_PAGES);
    const fs::path database = scratch.path / "ledger" / "tavilo.sqlite3";
    const auto client = service.client();
    remove_database(database);
    timed_read(folder, database, Durability::unsynced, client);  // warm up

    std::vector<double> synced, unsynced;
    for (auto _ : state) {
        for (int round = 0; round < FRESH_ROUNDS; ++round) {
            remove_database(database);
            unsynced.push_back(timed_read(folder, database, Durability::unsynced, client));
            remove_database(database);
            synced.push_back(timed_read(folder, database, Durability::synced, client));
        }
        state.SetIterationTime(median(synced));
    }
    const double ratio = median(synced) / median(unsynced);
    const double per_page_ms = 1e3 * (median(synced) - median(unsynced)) / FRESH_PAGES;
    state.counters["ratio"] = ratio;
    state.counters["sync_ms_per_page"] = per_page_ms;
    std::printf(
        "fresh read of %d pages: %.2f s with every answer synced, %.2f s unsynced: ratio %.2f, "
        "%.2f ms per page for durability (6 workers, service answering at once)\n",
        FRESH_PAGES, median(synced), median(unsynced), ratio, per_page_ms);
}
BENCHMARK(BM_DurableCommits)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
