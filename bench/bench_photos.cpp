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
#include "testkit/service_process.h"

namespace {

using namespace tavilo;
using namespace benchsupport;
using testkit::ServiceProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int PAGES = pages_from_env("TAVILO_BENCH_PAGES", 60);
constexpr int PHOTO_WIDTH = 4032, PHOTO_HEIGHT = 3024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double megabytes(double bytes) { return bytes / 1e6; }

// One libvips call that makes an image: make(&out) returns non-zero on failure.
template <typename Make>
VipsRef vips_make(Make&& make) {
    VipsImage* out = nullptr;
    if (make(&out)) throw std::runtime_error(vips_error_buffer());
    return VipsRef(out);
}

std::string take_buffer(void* buffer, std::size_t size) {
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// Three bands of Gaussian noise (one seed each), joined.
VipsRef noise3(int width, int height, double sigma, double mean, int seed) {
    VipsRef bands[3];
    for (int i = 0; i < 3; ++i)
        bands[i] = vips_make([&](VipsImage** out) {
            return vips_gaussnoise(out, width, height, "sigma", sigma, "mean", mean, "seed",
                                   seed + i, nullptr);
        });
    VipsImage* in[3] = {bands[0].get(), bands[1].get(), bands[2].get()};
    return vips_make([&](VipsImage** out) { return vips_bandjoin(in, out, 3, nullptr); });
}

// Noise made at 1/scale of the size and enlarged smoothly: features about scale pixels wide.
VipsRef enlarged(const VipsRef& small, int scale, int width, int height) {
    const VipsRef large = vips_make([&](VipsImage** out) {
        return vips_resize(small.get(), out, scale, "kernel", VIPS_KERNEL_CUBIC, nullptr);
    });
    return vips_make(
        [&](VipsImage** out) { return vips_crop(large.get(), out, 0, 0, width, height, nullptr); });
}

// Sensor noise for photos of one size, 16 levels of deviation in every channel, held in memory
// (signed bytes): making it is most of a photo's cost, so photos share it.
VipsRef sensor_noise(int width, int height) {
    const VipsRef noise = noise3(width, height, 16.0, 0.0, 1);
    const VipsRef bytes = vips_make(
        [&](VipsImage** out) { return vips_cast(noise.get(), out, VIPS_FORMAT_CHAR, nullptr); });
    return vips_make([&](VipsImage** out) {
        *out = vips_image_copy_memory(bytes.get());
        return *out ? 0 : -1;
    });
}

// The phone-like photograph of the header comment, as JPEG bytes. The seed varies the scene
// and where the shared noise falls.
std::string noisy_photo_jpeg(int width, int height, int seed, VipsImage* sensor) {
    const VipsRef patches =
        enlarged(noise3(width / 64 + 2, height / 64 + 2, 45, 120, seed), 64, width, height);
    const VipsRef fine = vips_make([&](VipsImage** out) {
        return vips_gaussnoise(out, width / 3 + 2, height / 3 + 2, "sigma", 20.0, "mean", 0.0,
                               "seed", seed + 3, nullptr);
    });
    const VipsRef texture = enlarged(fine, 3, width, height);
    const VipsRef scene = vips_make(
        [&](VipsImage** out) { return vips_add(patches.get(), texture.get(), out, nullptr); });
    const VipsRef xyz =
        vips_make([&](VipsImage** out) { return vips_xyz(out, width, height, nullptr); });
    const VipsRef y =
        vips_make([&](VipsImage** out) { return vips_extract_band(xyz.get(), out, 1, nullptr); });
    // The sky, from blue at the top to a lighter tone at the horizon.
    double slope[3] = {60.0 / height, 40.0 / height, 20.0 / height}, top[3] = {120, 165, 220};
    const VipsRef sky = vips_make(
        [&](VipsImage** out) { return vips_linear(y.get(), out, slope, top, 3, nullptr); });
    const VipsRef noise = vips_make([&](VipsImage** out) {
        return vips_wrap(sensor, out, "x", seed * 7919 % width, "y", seed * 104729 % height,
                         nullptr);
    });
    const VipsRef sky_noise = vips_make(
        [&](VipsImage** out) { return vips_linear1(noise.get(), out, 2 / 16.0, 0.0, nullptr); });
    const VipsRef ground_noise = vips_make(
        [&](VipsImage** out) { return vips_linear1(noise.get(), out, 3 / 16.0, 0.0, nullptr); });
    const VipsRef noisy_sky = vips_make(
        [&](VipsImage** out) { return vips_add(sky.get(), sky_noise.get(), out, nullptr); });
    const VipsRef noisy_ground = vips_make(
        [&](VipsImage** out) { return vips_add(scene.get(), ground_noise.get(), out, nullptr); });
    const VipsRef is_sky = vips_make(
        [&](VipsImage** out) { return vips_less_const1(y.get(), out, height / 4.0, nullptr); });
    const VipsRef photo = vips_make([&](VipsImage** out) {
        return vips_ifthenelse(is_sky.get(), noisy_sky.get(), noisy_ground.get(), out, nullptr);
    });
    const VipsRef pixels =
        vips_make([&](VipsImage** out) { return vips_cast_uchar(photo.get(), out, nullptr); });
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_jpegsave_buffer(pixels.get(), &buffer, &size, "Q", 90, "subsample_mode",
                             VIPS_FOREIGN_SUBSAMPLE_ON, nullptr))
        throw std::runtime_error(vips_error_buffer());
    return take_buffer(buffer, size);
}

// photo1.jpg ... photoN.jpg, each of its own scene.
fs::path make_photo_folder(const fs::path& root) {
    ensure_vips();
    const fs::path folder = root / "photos";
    fs::create_directories(folder);
    const VipsRef sensor = sensor_noise(PHOTO_WIDTH, PHOTO_HEIGHT);
    for (int i = 1; i <= PAGES; ++i) {
        const std::string jpeg = noisy_photo_jpeg(PHOTO_WIDTH, PHOTO_HEIGHT, i, sensor.get());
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
