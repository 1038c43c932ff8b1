// The register of invoice issuers: importing a full download of 4,000,000 records in the
// published layout (a zip of one CSV), and one lookup in it. Figures, not timed tests; the
// goals are an import under 2 minutes and 300 MB on two cores (taskset -c 0,1) and a lookup
// under 0.1 ms.
//
//   taskset -c 0,1 build/bench/bench_register      (REGISTER_RECORDS=… for fewer records)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench_support.h"
#include "core/register/issuer_register.h"
#include "core/register/registration_check.h"
#include "testkit/register_files.h"

namespace {

namespace fs = std::filesystem;
using namespace tavilo;
using namespace benchsupport;

// Companies' names of realistic length, and one in eight a sole proprietor without a name.
IssuerRecord record(std::int64_t i) {
    IssuerRecord r =
        testkit::corporation(i, "株式会社テスト商事ホールディングス" + std::to_string(i));
    if (i % 8 == 0) {
        r.kind = "1";
        r.name.clear();
        r.address.clear();
    }
    return r;
}

struct Fixture {
    ScratchDir dir;
    std::int64_t records = pages_from_env("REGISTER_RECORDS", 4'000'000);
    fs::path full = dir.path / testkit::full_file_name("20261130", "zip");
    fs::path register_path = dir.path / "registration_register.sqlite3";
    Fixture() {
        testkit::write_large_register_zip(full, testkit::full_file_name("20261130", "csv"), records,
                                          record);
    }
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

void BM_ImportFullRegister(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        restart_peak_memory();
        const long long before = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const RegisterImport done = import_register_files(f.register_path, {f.full});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["records"] = double(done.full_records);
        state.counters["seconds"] = seconds;
        state.counters["peak_MB"] = double(status_kib("VmHWM:")) / 1024.0;
        state.counters["over_start_MB"] = double(status_kib("VmHWM:") - before) / 1024.0;
        state.counters["zip_MB"] = double(fs::file_size(f.full)) / 1e6;
        state.counters["register_MB"] = double(fs::file_size(f.register_path)) / 1e6;
        std::printf(
            "import of %lld records: %.1f s (goal 120), peak %.0f MB (goal 300), "
            "zip %.0f MB, register file %.0f MB\n",
            (long long)done.full_records, seconds, state.counters["peak_MB"].value,
            state.counters["zip_MB"].value, state.counters["register_MB"].value);
    }
}
BENCHMARK(BM_ImportFullRegister)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Lookup(benchmark::State& state) {
    Fixture& f = fixture();
    if (!IssuerRegister(f.register_path).imported())
        import_register_files(f.register_path, {f.full});
    const IssuerRegister issuers(f.register_path);
    std::vector<double> times;
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string number = testkit::corporate_registration_number((i * 7919) % f.records);
        const auto start = std::chrono::steady_clock::now();
        const RegistrationCheck check =
            check_registration(&issuers, number,
                               std::chrono::year_month_day{std::chrono::year{2024},
                                                           std::chrono::June, std::chrono::day{1}},
                               "株式会社テスト商事ホールディングス");
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        benchmark::DoNotOptimize(check);
        ++i;
    }
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[times.size() * 99 / 100];
    std::printf("lookup: median %.1f us, p99 %.1f us (goal: median under 100 us)\n",
                times[times.size() / 2], times[times.size() * 99 / 100]);
}
BENCHMARK(BM_Lookup)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
