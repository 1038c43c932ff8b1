// Reading a folder again when every page is in the ledger, printed as a ratio:
//   (a) 300 unchanged PDF pages (text A4, scanned A4, image-only invoices) found through the
//       page-key memo, against rendering, preparing and hashing them all again as reads did
//       before the memo (the same run with an empty memo); wall time and peak memory.
//   (b) the same re-read with the ten fields of qualified invoices, each page's registration
//       number checked on its date against a register of 100,000 issuers and its amounts per
//       rate checked, against the re-read of the five fields without those checks.
//
// Build and run (about two minutes):
//   cmake --build build --target bench_reread kelvora_fake
//   build/bench/bench_reread
// TAVILO_BENCH_PAGES lowers the page count (a multiple of 30) for a quick look.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/intake/pages.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/register/issuer_register.h"
#include "core/review/checks.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "testkit/drawing_pdf.h"
#include "testkit/register_files.h"
#include "testkit/service_process.h"

namespace {

using namespace tavilo;
using namespace benchsupport;
using testkit::DrawingPage;
using testkit::ServiceProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int PAGES = pages_from_env("TAVILO_BENCH_PAGES", 300);
constexpr int PAGES_PER_PDF = 10;

// A third of the pages each: vector text pages, scanned pages (an embedded JPEG at 150 dpi),
// and pages that are one rendered invoice image each.
fs::path make_folder(const fs::path& root) {
    const fs::path folder = root / "monthly";
    fs::create_directories(folder);
    const fs::path images = root / "images";
    fs::create_directories(images);
    for (int pdf = 0; pdf * PAGES_PER_PDF < PAGES; ++pdf) {
        std::vector<DrawingPage> pages;
        const int kind = pdf % 3;
        for (int i = 0; i < PAGES_PER_PDF; ++i) {
            DrawingPage page;
            page.seed = static_cast<unsigned>(pdf * PAGES_PER_PDF + i + 1);
            if (kind == 0) {
                page.lines = 60;
                page.texts = 300;
            } else {
                page.scan = {1240, 1754, kind == 1};
                page.texts = kind == 2 ? 40 : 0;
            }
            pages.push_back(page);
        }
        testkit::write_drawing_pdf(pages, folder / ("2026-12_" + std::to_string(pdf + 1) + ".pdf"));
    }
    return folder;
}

struct Measured {
    double seconds = 0.0;
    double peak_over_start_mb = 0.0;
    double peak_mb = 0.0;
    int prepared = 0;
    int consumed = 0;
};

Measured read_once(const fs::path& folder, const ServiceProcess& service,
                   const std::shared_ptr<Ledger>& ledger, std::shared_ptr<PageMemo> memo) {
    RunOptions options;
    options.client = service.client();
    options.ledger = ledger;
    options.page_memo = std::move(memo);
    options.rate_per_min = 1'000'000;  // the first read only fills the ledger
    malloc_trim(0);                    // what earlier reads left in the heap is not this read's
    const long long before_kib = status_kib("VmRSS:");
    restart_peak_memory();
    const auto start = Clock::now();
    const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);
    Measured measured;
    measured.seconds = seconds_since(start);
    const long long peak_kib = status_kib("VmHWM:");
    measured.peak_over_start_mb = static_cast<double>(peak_kib - before_kib) * 1024 / 1e6;
    measured.peak_mb = static_cast<double>(peak_kib) * 1024 / 1e6;
    measured.prepared = batch.prepared_pages;
    measured.consumed = batch.consumed_pages;
    if (!batch.failed_results().empty()) throw std::runtime_error("pages failed");
    return measured;
}

void BM_RereadThroughTheMemo(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = make_folder(scratch.path);
    ServiceProcess service(0);
    const fs::path database = scratch.path / "data" / "tavilo.sqlite3";
    const auto ledger = std::make_shared<Ledger>(database);
    const auto memo = std::make_shared<PageMemo>(database);
    const Measured first = read_once(folder, service, ledger, memo);
    if (first.consumed != PAGES) state.SkipWithError("the first read did not send every page");

    Measured with_memo, without_memo;
    for (auto _ : state) {
        with_memo = read_once(folder, service, ledger, memo);
        // The old road: nothing remembered, so every page is produced again to find its key.
        remove_database(scratch.path / "empty.sqlite3");
        without_memo = read_once(folder, service, ledger,
                                 std::make_shared<PageMemo>(scratch.path / "empty.sqlite3"));
        state.SetIterationTime(with_memo.seconds);
    }
    if (with_memo.prepared != 0 || with_memo.consumed != 0 || without_memo.consumed != 0)
        state.SkipWithError("a re-read prepared or sent pages");
    const double speedup = without_memo.seconds / with_memo.seconds;
    state.counters["speedup"] = speedup;
    state.counters["memo_s"] = with_memo.seconds;
    state.counters["peak_MB"] = with_memo.peak_mb;
    std::printf(
        "(a) re-read of %d PDF pages all in the ledger: through the memo %.2f s (peak %.0f MB, "
        "%.0f MB over start), rendering again %.1f s (peak %.0f MB): %.0fx faster; goals at "
        "least 20x, under 2 s, under 100 MB\n",
        PAGES, with_memo.seconds, with_memo.peak_mb, with_memo.peak_over_start_mb,
        without_memo.seconds, without_memo.peak_mb, speedup);
}

// The registration numbers of the register's issuers; every page gets one of them.
IssuerRecord issuer(std::int64_t i) {
    return testkit::corporation(i, "株式会社テスト商事" + std::to_string(i));
}

void BM_RereadWithQualifiedInvoiceChecks(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = make_folder(scratch.path);
    ServiceProcess service(0);
    const fs::path database = scratch.path / "data" / "tavilo.sqlite3";
    const auto ledger = std::make_shared<Ledger>(database);
    const auto memo = std::make_shared<PageMemo>(database);
    constexpr std::int64_t ISSUERS = 100'000;
    const fs::path download = scratch.path / testkit::full_file_name("20261130", "zip");
    testkit::write_large_register_zip(download, testkit::full_file_name("20261130", "csv"), ISSUERS,
                                      issuer);
    const fs::path register_path = scratch.path / "registration_register.sqlite3";
    import_register_files(register_path, {download});
    const auto issuers = std::make_shared<const IssuerRegister>(register_path);

    const auto read = [&](const std::vector<FieldSpec>& fields) {
        RunOptions options;
        options.client = service.client();
        options.ledger = ledger;
        options.page_memo = memo;
        options.rate_per_min = 1'000'000;
        return run_folder(folder, fields, options);
    };
    read(FIVE_INVOICE_FIELDS);  // both field sets in the ledger: the re-reads send nothing
    read(INVOICE_FIELDS);

    double before = 0.0, after = 0.0;
    int flagged = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const BatchResult five = read(FIVE_INVOICE_FIELDS);
        const Sheet old_sheet = build_sheet(five, FIVE_INVOICE_FIELDS);
        before = seconds_since(start);

        start = Clock::now();
        BatchResult ten = read(INVOICE_FIELDS);
        // The answers carry numbers of the register (the local fake service knows none).
        for (PageResult& result : ten.results) {
            Json& data = *result.raw->find("data");
            Json values = data["values"];
            values.set("registration_number",
                       Json(testkit::corporate_registration_number(result.index % ISSUERS)));
            data.set("values", std::move(values));
        }
        Sheet sheet = build_sheet(ten, INVOICE_FIELDS);
        sheet.issuers = issuers;
        apply_checks(sheet);
        after = seconds_since(start);
        flagged = sheet.total_flagged() - old_sheet.total_flagged();
        state.SetIterationTime(after);
        if (ten.consumed_pages != 0 || five.consumed_pages != 0)
            state.SkipWithError("a re-read sent pages");
    }
    state.counters["ratio"] = after / before;
    std::printf(
        "(b) re-read of %d pages with the qualified-invoice fields and checks against %lld "
        "issuers: %.2f s, the five fields without them %.2f s: ratio %.2f (goal under 1.2); "
        "%d more cells flagged\n",
        PAGES, static_cast<long long>(ISSUERS), after, before, after / before, flagged);
}

}  // namespace

BENCHMARK(BM_RereadThroughTheMemo)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK(BM_RereadWithQualifiedInvoiceChecks)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
