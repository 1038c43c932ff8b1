// What keeping a person's review costs, measured in the same run:
//   (a) building the sheet of a 2,000-page read and restoring its kept reviews (two cells of
//       every page) against building the sheet alone (goal: ratio at most 1.20), once with a
//       database holding only those reviews and once among 50,000 reviews of other reads;
//   (b) one review saved, synced to disk before it returns, into a database that already
//       holds 50,000 reviews: the 50th and 99th percentile of 2,000 saves (goal: p99 under
//       5 ms, so a key press never waits on the disk noticeably).
//   cmake --build build --target bench_review
//   build/bench/bench_review     # TAVILO_BENCH_REVIEW_ROWS and _RECORDS to vary
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"

namespace {

using namespace tavilo;
using namespace benchsupport;
using Clock = std::chrono::steady_clock;

const int ROWS = pages_from_env("TAVILO_BENCH_REVIEW_ROWS", 2'000);
const int RECORDS = pages_from_env("TAVILO_BENCH_REVIEW_RECORDS", 50'000);
constexpr int SHEET_ROUNDS = 15;
constexpr int SAVES = 2'000;

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

// An answer as the service gives for one invoice page, every field with its cell; every third
// page has its amount to choose and its date to compare, every seventh lacks its vendor.
Json answer_like_the_service(int n) {
    const bool doubtful = n % 3 == 0;
    std::string cells;
    for (const char* field : {"issue_date", "vendor", "subject", "total_amount", "tax_amount"}) {
        if (!cells.empty()) cells += ", ";
        const std::string name = field;
        const bool choose = doubtful && name == "total_amount";
        const bool compare = doubtful && name == "issue_date";
        cells += "\"" + name + R"(": {"normalized": {"value": "2026-08-10"}, "verified": )" +
                 (compare ? "false" : "true") +
                 R"(, "quad": [{"x": 120, "y": 88}, {"x": 410, "y": 88}, {"x": 410, "y": 121}, )"
                 R"({"x": 120, "y": 121}], "review": {"flagged": )" +
                 (choose ? R"(true, "reasons": ["ambiguous_occurrence"]})"
                         : R"(false, "reasons": []})") +
                 "}";
    }
    const std::string vendor =
        n % 7 == 0 ? "" : R"("vendor": "山田商事 )" + std::to_string(n) + R"(", )";
    return parse_json(R"({"data": {"values": {"issue_date": "令和8年8月10日", )" + vendor +
                      R"("subject": "事務用品一式", "total_amount": "¥165,000-",)"
                      R"( "tax_amount": "15,000"}, "cells": {)" +
                      cells + R"(}, "image": {"width": 2480, "height": 3508}}})");
}

BatchResult read_of(int rows) {
    BatchResult batch;
    for (int i = 0; i < rows; ++i) {
        PageResult result;
        result.page.source = "請求書_" + std::to_string(i) + ".png";
        result.index = i;
        result.raw = answer_like_the_service(i);
        result.content_key = content_key("page " + std::to_string(i), "bench");
        batch.results.push_back(std::move(result));
    }
    return batch;
}

// Reviews of other reads, one confirmed cell per page, as a database in use for months holds.
void fill_with_other_reviews(const fs::path& database) {
    ReviewStore filling(database, Durability::unsynced);  // the filling is not measured
    Row row;
    row.answer_key = "earlier answer";
    Cell cell;
    cell.path = "total_amount";
    cell.confirmed = true;
    for (int i = 0; i < RECORDS; ++i) {
        row.page_key = content_key("earlier page " + std::to_string(i), "bench");
        filling.save(row, cell);
    }
}

// Two reviewed cells on every page of the read: a correction and a confirmation.
void save_reviews_of(const BatchResult& batch, const fs::path& database) {
    Sheet reviewed = build_sheet(batch, INVOICE_FIELDS);
    ReviewStore filling(database, Durability::unsynced);
    for (Row& row : reviewed.rows) {
        Cell& amount = *row.cell("total_amount");
        amount.edited_value = "¥170,000";
        filling.save(row, amount);
        Cell& date = *row.cell("issue_date");
        date.confirmed = true;
        filling.save(row, date);
    }
}

// Seconds to build the sheet and, with a store, restore into it.
double timed_open(const BatchResult& batch, const ReviewStore* store, int* restored) {
    const auto start = Clock::now();
    Sheet sheet = build_sheet(batch, INVOICE_FIELDS);
    if (store) *restored = store->restore(sheet);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(sheet);
    return seconds;
}

void BM_RestoreOnOpen(benchmark::State& state) {
    ScratchDir scratch;
    const BatchResult batch = read_of(ROWS);
    // The read's reviews alone, and the same among many reviews of other reads.
    const fs::path own = scratch.path / "own.sqlite3";
    const fs::path full = scratch.path / "full.sqlite3";
    save_reviews_of(batch, own);
    fill_with_other_reviews(full);
    save_reviews_of(batch, full);
    const ReviewStore own_store(own), full_store(full);
    int restored_own = 0, restored_full = 0;
    // The first round pays for warming the caches.
    timed_open(batch, &own_store, &restored_own);
    timed_open(batch, &full_store, &restored_full);

    // Interleaved, so a change of the machine's load touches all three alike.
    std::vector<double> alone, with_own, with_full;
    for (auto _ : state) {
        for (int round = 0; round < SHEET_ROUNDS; ++round) {
            alone.push_back(timed_open(batch, nullptr, nullptr));
            with_own.push_back(timed_open(batch, &own_store, &restored_own));
            with_full.push_back(timed_open(batch, &full_store, &restored_full));
        }
        state.SetIterationTime(median(with_own));
    }
    if (restored_own != 2 * ROWS || restored_full != 2 * ROWS)
        throw std::runtime_error("not every review came back");
    const double ratio = median(with_own) / median(alone);
    const double ratio_full = median(with_full) / median(alone);
    state.counters["ratio"] = ratio;
    state.counters["ratio_full"] = ratio_full;
    std::printf(
        "sheet of %d pages: %.1f ms built; built and %d reviews restored: %.1f ms, ratio %.2f "
        "(goal at most 1.20); the same among %d reviews of other reads: %.1f ms, ratio %.2f\n",
        ROWS, 1e3 * median(alone), restored_own, 1e3 * median(with_own), ratio, RECORDS,
        1e3 * median(with_full), ratio_full);
}
BENCHMARK(BM_RestoreOnOpen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SyncedSave(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path database = scratch.path / "tavilo.sqlite3";
    fill_with_other_reviews(database);
    const BatchResult batch = read_of(SAVES);
    Sheet sheet = build_sheet(batch, INVOICE_FIELDS);
    ReviewStore store(database);

    // A person's work: mostly corrections and confirmations of new cells, now and then one
    // changed again or cleared (a delete).
    std::vector<double> saves_ms;
    for (auto _ : state) {
        for (int i = 0; i < SAVES; ++i) {
            Row& row = sheet.rows[static_cast<std::size_t>(i)];
            Cell& cell = *row.cell(i % 2 == 0 ? "total_amount" : "vendor");
            if (i % 2 == 0)
                cell.edited_value = std::to_string(160'000 + i);
            else
                cell.confirmed = true;
            const auto start = Clock::now();
            store.save(row, cell);
            saves_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (i % 10 == 9) {
                Row& earlier = sheet.rows[static_cast<std::size_t>(i - 5)];
                Cell& again = *earlier.cell("vendor");
                again.edited_value =
                    i % 20 == 19 ? std::optional<std::string>("直した") : std::nullopt;
                again.confirmed = false;
                const auto again_start = Clock::now();
                store.save(earlier, again);
                saves_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - again_start).count());
            }
        }
        state.SetIterationTime(median(saves_ms) / 1e3);
    }
    const double p50 = percentile(saves_ms, 0.50), p99 = percentile(saves_ms, 0.99);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    std::printf(
        "%zu synced saves into a database of %d reviews (%.1f MB): p50 %.2f ms, p99 %.2f ms, "
        "slowest %.2f ms (goal: p99 under 5 ms)\n",
        saves_ms.size(), RECORDS, database_megabytes(database), p50, p99,
        percentile(saves_ms, 1.0));
}
BENCHMARK(BM_SyncedSave)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
