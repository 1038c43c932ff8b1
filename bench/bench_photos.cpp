// A fresh read of phone photos against the local service at the default rate limit, printed as
// a ratio: 60 photos of 4032 x 3024 (JPEG, each resampled to 4000 x 3000 and sent as PNG, or as
// JPEG should its PNG pass 18 MB), DEFAULT_WORKERS workers, DEFAULT_RATE_PER_MIN starts in any
// minute, the service answering at once. The bound is the service's pace: pages x 60 s /
// DEFAULT_RATE_PER_MIN, 60 s for 60 pages. The limiter's window lets the first 60 starts go at
// once, so the read ends below the bound when the photos are prepared fast enough; goal at most
// 1.1. Also printed: the pages prepared, one photo prepared alone (its time and what it is sent
// as), and the peak resident memory of the read.
// The photos are as noisy as phone photographs (smooth test gradients compress far better than
// a real 12-megapixel photo, whose PNG at zlib level 9 had 27 MB): the top quarter a sky (a
// smooth blue gradient), the rest large colour patches under a fine texture, sensor noise of 2
// levels (sky) and 3 levels (below) in every channel over all of it, JPEG quality 90 with 4:2:0
// chroma as phones save; about 2.9 MB each, 26 MB as a zlib level 9 PNG at 4000 x 3000. Each
// photo has its own scene; the noise is made once and laid at another offset in each.
//
// Build and run (about two minutes; the service runs as its own process):
//   cmake --build build --target bench_photos kelvora_fake
//   build/bench/bench_photos
// TAVILO_BENCH_PAGES lowers the photo count for a quick look (the bound falls with it). The
// service program is looked up beside the benchmark (../tools/kelvora_fake) unless
// TAVILO_FAKE_SERVICE names it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "core/intake/images.h"
#include "core/intake/vips_codec.h"
#include "core/intake/vips_init.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/service/fields.h"
#include "testkit/noisy_photo.h"
#include "testkit/service_process.h"

namespace {

using namespace tavilo;
using namespace benchsupport;
using testkit::ServiceProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int PAGES = pages_from_env("TAVILO_BENCH_PAGES", 60);
constexpr int PHOTO_WIDTH = 4032, PHOTO_HEIGHT = 3024;

double megabytes(double bytes) { return bytes / 1e6; }
// photo1.jpg ... photoN.jpg, each of its own scene.
fs::path make_photo_folder(const fs::path& root) {
    ensure_vips();
    const fs::path folder = root / "photos";
    fs::create_directories(folder);
    const testkit::SensorNoise sensor(PHOTO_WIDTH, PHOTO_HEIGHT);
    for (int i = 1; i <= PAGES; ++i) {
        const std::string jpeg = testkit::noisy_photo_jpeg(PHOTO_WIDTH, PHOTO_HEIGHT, i, sensor);
        std::ofstream out(folder / ("photo" + std::to_string(i) + ".jpg"), std::ios::binary);
        out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
        if (!out) throw std::runtime_error("cannot write a photo");
    }
    return folder;
}

void BM_FreshReadOfPhotos(benchmark::State& state) {
    ScratchDir scratch;
    const fs::path folder = make_photo_folder(scratch.path);
    // One photo alone, for what the read's pages cost and are sent as; not kept during the read.
    const auto alone_start = Clock::now();
    std::string sample = prepare_file(folder / "photo1.jpg").data;
    const double alone = seconds_since(alone_start);
    const bool sample_png = sniff_format(sample) == "png";
    const std::size_t sample_bytes = sample.size();
    std::string().swap(sample);
    ServiceProcess service(0);
    const double bound = PAGES * RATE_WINDOW_SEC / DEFAULT_RATE_PER_MIN;

    double seconds = 0.0;
    long long before_kib = 0, peak_kib = 0;
    BatchResult batch;
    for (auto _ : state) {
        RunOptions options;
        options.client = service.client();
        options.ledger = std::make_shared<Ledger>(scratch.path / "ledger" / "tavilo.sqlite3");
        options.workers = DEFAULT_WORKERS;
        options.rate_per_min = DEFAULT_RATE_PER_MIN;
        malloc_trim(0);  // what making the photos left in the heap is not the read's
        before_kib = status_kib("VmRSS:");
        restart_peak_memory();
        const auto start = Clock::now();
        batch = run_folder(folder, INVOICE_FIELDS, options);
        seconds = seconds_since(start);
        peak_kib = status_kib("VmHWM:");
        state.SetIterationTime(seconds);
    }
    if (batch.consumed_pages != PAGES || !batch.failed_results().empty())
        state.SkipWithError("pages failed");
    state.counters["bound_s"] = bound;
    state.counters["ratio"] = seconds / bound;
    state.counters["peak_MB"] = megabytes(1024.0 * static_cast<double>(peak_kib));
    std::printf(
        "fresh read of %d photos %dx%d: %.1f s, the service's pace %.1f s (%d pages x %.0f s / "
        "%d starts), ratio %.3f; %d prepared, %d sent; one photo alone %.2f s, sent as %s of "
        "%.1f MB; peak %.0f MB (%.0f MB over the start); goal at most 1.1\n",
        PAGES, PHOTO_WIDTH, PHOTO_HEIGHT, seconds, bound, PAGES, RATE_WINDOW_SEC,
        DEFAULT_RATE_PER_MIN, seconds / bound, batch.prepared_pages, batch.consumed_pages, alone,
        sample_png ? "PNG" : "JPEG", megabytes(static_cast<double>(sample_bytes)),
        megabytes(1024.0 * static_cast<double>(peak_kib)),
        megabytes(1024.0 * static_cast<double>(peak_kib - before_kib)));
}

}  // namespace

BENCHMARK(BM_FreshReadOfPhotos)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
