// The ledger on an office's PostgreSQL server against the embedded database, printed as ratios
// from one run (a throw-away server on this computer, reached over loopback TCP):
//   (a) committing one answer, and reading one page's answer;
//   (b) a re-read of 300 unchanged pages, every answer kept, through the page-key memo.
//
// Build and run (about half a minute):
//   cmake --build build --target bench_shared_ledger kelvora_fake
//   build/bench/bench_shared_ledger
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/base/json.h"
#include "core/intake/vips_init.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/reading/store_location.h"
#include "core/service/fields.h"
#include "testkit/pg_server.h"
#include "testkit/service_process.h"

namespace {

using namespace tavilo;
using namespace benchsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int PAGES = pages_from_env("TAVILO_BENCH_PAGES", 300);
constexpr int ANSWERS = 300;

// A small grey page of its own width, so that every page has bytes of its own.
void write_page(const fs::path& path, int width) {
    ensure_vips();
    const std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * 30, 200);
    VipsImage* image =
        vips_image_new_from_memory(pixels.data(), pixels.size(), width, 30, 1, VIPS_FORMAT_UCHAR);
    if (!image || vips_pngsave(image, path.c_str(), nullptr) != 0)
        throw std::runtime_error("cannot write " + path.string());
    g_object_unref(image);
}

Json answer(int n) {
    return parse_json(R"({"data": {"values": {"total_amount": )" + std::to_string(n) +
                      R"(, "vendor": "株式会社テスト商事 )" + std::to_string(n) + R"("}}})");
}

struct PerAnswer {
    double put_ms = 0.0;
    double get_ms = 0.0;
};

PerAnswer time_answers(Ledger& ledger) {
    PerAnswer measured;
    auto start = Clock::now();
    for (int i = 0; i < ANSWERS; ++i) ledger.put("key-" + std::to_string(i), answer(i), "p.png");
    measured.put_ms = seconds_since(start) * 1000 / ANSWERS;
    start = Clock::now();
    for (int i = 0; i < ANSWERS; ++i)
        if (!ledger.get("key-" + std::to_string(i))) throw std::runtime_error("answer lost");
    measured.get_ms = seconds_since(start) * 1000 / ANSWERS;
    return measured;
}

void BM_OneAnswer(benchmark::State& state) {
    ScratchDir scratch;
    testkit::PgServer server;
    Ledger embedded(scratch.path / "tavilo.sqlite3");
    Ledger shared(StoreLocation::on_server(server.new_database("answers")));
    PerAnswer local, remote;
    for (auto _ : state) {
        local = time_answers(embedded);
        remote = time_answers(shared);
        state.SetIterationTime(remote.put_ms / 1000);
    }
    state.counters["put_ratio"] = remote.put_ms / local.put_ms;
    state.counters["get_ratio"] = remote.get_ms / local.get_ms;
    std::printf(
        "(a) one answer committed: shared %.3f ms, embedded %.3f ms (%.1fx); read: shared %.3f "
        "ms, embedded %.3f ms (%.1fx)\n",
        remote.put_ms, local.put_ms, remote.put_ms / local.put_ms, remote.get_ms, local.get_ms,
        remote.get_ms / local.get_ms);
}

double reread(const fs::path& folder, const testkit::ServiceProcess& service,
              const std::shared_ptr<Ledger>& ledger, const std::shared_ptr<PageMemo>& memo,
              int* consumed) {
    RunOptions options;
    options.client = service.client();
    options.ledger = ledger;
    options.page_memo = memo;
    options.rate_per_min = 1'000'000;
    const auto start = Clock::now();
    const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);
    if (consumed) *consumed = batch.consumed_pages;
    return seconds_since(start);
}

void BM_RereadOfUnchangedPages(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = scratch.path / "pages";
    fs::create_directories(folder);
    for (int i = 0; i < PAGES; ++i) write_page(folder / ("p" + std::to_string(i) + ".png"), 40 + i);
    testkit::PgServer server;
    testkit::ServiceProcess service(0);
    const fs::path file = scratch.path / "tavilo.sqlite3";
    const auto embedded = std::make_shared<Ledger>(file);
    const auto embedded_memo = std::make_shared<PageMemo>(file);
    const StoreLocation on_server = StoreLocation::on_server(server.new_database("reread"));
    const auto shared = std::make_shared<Ledger>(on_server);
    const auto shared_memo = std::make_shared<PageMemo>(on_server);
    reread(folder, service, embedded, embedded_memo, nullptr);  // both filled once
    reread(folder, service, shared, shared_memo, nullptr);
    double local = 0.0, remote = 0.0;
    int sent = 0, sent_shared = 0;
    for (auto _ : state) {
        local = reread(folder, service, embedded, embedded_memo, &sent);
        remote = reread(folder, service, shared, shared_memo, &sent_shared);
        state.SetIterationTime(remote);
    }
    if (sent != 0 || sent_shared != 0) state.SkipWithError("a re-read sent pages");
    state.counters["ratio"] = remote / local;
    std::printf(
        "(b) re-read of %d unchanged pages: shared %.2f s, embedded %.2f s: ratio %.2f (goal "
        "under 2)\n",
        PAGES, remote, local, remote / local);
}

}  // namespace

BENCHMARK(BM_OneAnswer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RereadOfUnchangedPages)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
