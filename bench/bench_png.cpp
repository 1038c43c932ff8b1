// PNG encoding of prepared pages against the zlib encoders used before, one line per case with
// ratios; times are medians of TAVILO_BENCH_RUNS runs (default 3), taken in the same run:
//   Photo/6000x4000, Photo/4032x3024: prepare_image of a camera and of a phone-sized photo
//       (Lanczos3 resampling to 4000 pixels on the long edge, then encode_png) against the same
//       resampling saved by libvips at zlib level 9, as images were prepared before. Goal: at
//       least 2x faster, no larger, the same pixels. prepare_image sends JPEG instead when the
//       PNG would pass 18 MB; the line then says so, and the PNG alone is timed as well.
//   PdfPage/text, PdfPage/jpeg_scan, PdfPage/grey_scan: mupdf_render_png of an A4 page at
//       300 dpi (vector text: 60 lines and 300 texts; an RGB JPEG scan of 1240 x 1754; a grey
//       flate scan of 1240 x 1754 under 40 texts) against MuPDF's own rendering and PNG (zlib
//       level 6, Sub filter on every row), as pages were rendered before, and against the same
//       pixels saved by libvips at zlib level 9.
// The photos are made here, as noisy as phone photographs: smooth test gradients compress far
// better than a real 12-megapixel photo, whose PNG at zlib level 9 had 27 MB. The top quarter
// is a sky (a smooth blue gradient), the rest large colour patches under a fine texture;
// sensor noise of 2 levels (sky) and 3 levels (below) in every channel covers all of it; saved
// as JPEG quality 90 with 4:2:0 chroma, as phones save. At 4032 x 3024: a 2.9 MB JPEG whose
// zlib 9 PNG at 4000 x 3000 has 26 MB.
//
// Build and run (about a minute and a half):
//   cmake --build build --target bench_png
//   build/bench/bench_png                     # or --benchmark_filter=Photo etc.
#include <benchmark/benchmark.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/intake/images.h"
#include "core/intake/mupdf_context.h"
#include "core/intake/mupdf_document.h"
#include "core/intake/pages.h"
#include "core/intake/vips_codec.h"
#include "core/intake/vips_init.h"
#include "testkit/drawing_pdf.h"
#include "testkit/noisy_photo.h"
#include "testkit/vips_make.h"

namespace {

using namespace tavilo;
using namespace benchsupport;
using testkit::DrawingPage;
using testkit::take_vips_bytes;
using testkit::vips_make;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int RUNS = pages_from_env("TAVILO_BENCH_RUNS", 3);
constexpr int DPI = pages::RENDER_DPI;

template <typename Work>
double seconds_of(Work&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }
// The image decoded and resampled as prepare_image does it: 8-bit RGB, Lanczos3 with a scale
// per axis and no reducing gap. Lazy: the work happens when the result is saved.
VipsRef resampled(const std::string& jpeg, int width, int height) {
    const VipsRef image = open_image_buffer(jpeg);
    const VipsRef rgb = to_rgb8(image.get());
    const double hscale = static_cast<double>(width) / vips_image_get_width(rgb.get());
    const double vscale = static_cast<double>(height) / vips_image_get_height(rgb.get());
    return vips_make([&](VipsImage** out) {
        return vips_resize(rgb.get(), out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                           "gap", 0.0, nullptr);
    });
}

// The encoder used before for resampled images (and here for rendered pages): libvips' PNG at
// zlib level 9, no row filter.
std::string zlib9_png(VipsImage* image) {
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_pngsave_buffer(image, &buffer, &size, "compression", 9, nullptr))
        throw std::runtime_error(vips_error_buffer());
    return take_vips_bytes(buffer, size);
}

// Decoded 8-bit pixels of an image file, rows packed.
std::string decoded_pixels(const std::string& file) {
    const VipsRef image = open_image_buffer(file);
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(image.get(), &size);
    if (!memory) throw std::runtime_error(vips_error_buffer());
    return take_vips_bytes(memory, size);
}

void BM_Photo(benchmark::State& state, int width, int height) {
    ensure_vips();
    const std::string jpeg =
        testkit::noisy_photo_jpeg(width, height, width, testkit::SensorNoise(width, height));
    // The size prepare_image resamples to.
    const double scale = static_cast<double>(images::MAX_LONG_EDGE_PX) / std::max(width, height);
    const int new_width = static_cast<int>(std::trunc(width * scale));
    const int new_height = static_cast<int>(std::trunc(height * scale));

    std::vector<double> old_s, png_s, prepare_s;
    std::string old_png, new_png;
    PreparedImage prepared;
    for (auto _ : state) {
        old_s.push_back(
            seconds_of([&] { old_png = zlib9_png(resampled(jpeg, new_width, new_height).get()); }));
        png_s.push_back(seconds_of(
            [&] { new_png = _encode(resampled(jpeg, new_width, new_height).get(), false); }));
        std::string bytes = jpeg;
        prepare_s.push_back(seconds_of([&] { prepared = prepare_image(std::move(bytes)); }));
        state.SetIterationTime(prepare_s.back());
    }
    const bool same_pixels = decoded_pixels(new_png) == decoded_pixels(old_png);
    const bool sent_png = sniff_format(prepared.data) == "png";
    if (!same_pixels || (sent_png && prepared.data != new_png))
        state.SkipWithError("the new PNG's pixels differ from the old one's");
    const double old_time = median(old_s), png_time = median(png_s);
    const double prepare_time = median(prepare_s);
    state.counters["speedup"] = old_time / prepare_time;
    state.counters["bytes_ratio"] =
        static_cast<double>(prepared.data.size()) / static_cast<double>(old_png.size());
    std::printf(
        "photo %dx%d (JPEG %.2f MB) -> %dx%d: zlib 9 PNG %.2f s, %.1f MB; prepare_image %.2f s, "
        "%s %.1f MB: %.2fx faster, %.3f of the bytes; its PNG alone %.2f s, %.1f MB: %.2fx "
        "faster, %.3f of the bytes; same pixels: %s\n",
        width, height, megabytes(jpeg.size()), new_width, new_height, old_time,
        megabytes(old_png.size()), prepare_time, sent_png ? "PNG" : "JPEG",
        megabytes(prepared.data.size()), old_time / prepare_time,
        static_cast<double>(prepared.data.size()) / static_cast<double>(old_png.size()), png_time,
        megabytes(new_png.size()), old_time / png_time,
        static_cast<double>(new_png.size()) / static_cast<double>(old_png.size()),
        same_pixels ? "yes" : "NO");
}

// Three A4 pages: vector text, an RGB JPEG scan, a grey flate scan under some text.
const fs::path& pdf_fixture() {
    static ScratchDir scratch;
    static const fs::path pdf = [] {
        DrawingPage text;
        text.lines = 60;
        text.texts = 300;
        text.seed = 1;
        DrawingPage jpeg_scan;
        jpeg_scan.scan = {1240, 1754, true};
        jpeg_scan.seed = 2;
        DrawingPage grey_scan;
        grey_scan.scan = {1240, 1754, false};
        grey_scan.texts = 40;
        grey_scan.seed = 3;
        const fs::path path = scratch.path / "pages.pdf";
        testkit::write_drawing_pdf({text, jpeg_scan, grey_scan}, path);
        return path;
    }();
    return pdf;
}

// MuPDF's own rendering of a page at DPI as RGB, and its own PNG of it: the road before.
struct MupdfOwn {
    double render_s = 0.0;
    double png_s = 0.0;
    std::string png;
    std::string samples;  // rows packed
    int width = 0;
    int height = 0;
};

MupdfOwn mupdf_own(const fs::path& pdf, int page_number) {
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::string file = mupdf_file_name(pdf);
    MupdfOwn own;
    pdf_document* doc = nullptr;
    fz_page* page = nullptr;
    fz_pixmap* pixmap = nullptr;
    fz_buffer* png = nullptr;
    std::string error;
    fz_var(doc);
    fz_var(page);
    fz_var(pixmap);
    fz_var(png);
    fz_try(ctx) {
        const auto start = Clock::now();
        doc = pdf_open_document(ctx, file.c_str());
        page = fz_load_page(ctx, &doc->super, page_number - 1);
        const float zoom = DPI / 72.0f;
        pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(zoom, zoom), fz_device_rgb(ctx), 0);
        const auto rendered = Clock::now();
        png = fz_new_buffer_from_pixmap_as_png(ctx, pixmap, fz_default_color_params);
        own.png_s = std::chrono::duration<double>(Clock::now() - rendered).count();
        own.render_s = std::chrono::duration<double>(rendered - start).count();
        unsigned char* data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, png, &data);
        own.png.assign(reinterpret_cast<const char*>(data), size);
        own.width = fz_pixmap_width(ctx, pixmap);
        own.height = fz_pixmap_height(ctx, pixmap);
        const std::size_t row = static_cast<std::size_t>(own.width) * 3;
        for (int y = 0; y < own.height; ++y)
            own.samples.append(reinterpret_cast<const char*>(fz_pixmap_samples(ctx, pixmap)) +
                                   static_cast<std::size_t>(y) * fz_pixmap_stride(ctx, pixmap),
                               row);
    }
    fz_always(ctx) {
        fz_drop_buffer(ctx, png);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_page(ctx, page);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) { error = fz_caught_message(ctx); }
    if (!error.empty()) throw std::runtime_error(error);
    return own;
}

void BM_PdfPage(benchmark::State& state, int page, const char* kind) {
    ensure_vips();
    const fs::path& pdf = pdf_fixture();
    std::vector<double> own_s, render_s, zlib9_s, new_s;
    MupdfOwn own;
    std::string zlib9, fresh;
    for (auto _ : state) {
        own = mupdf_own(pdf, page);
        own_s.push_back(own.render_s + own.png_s);
        render_s.push_back(own.render_s);
        // The same pixels at zlib level 9: MuPDF's render time plus libvips' encoding.
        const VipsRef pixels = vips_make([&](VipsImage** out) {
            *out = vips_image_new_from_memory(own.samples.data(), own.samples.size(), own.width,
                                              own.height, 3, VIPS_FORMAT_UCHAR);
            return *out ? 0 : -1;
        });
        zlib9_s.push_back(own.render_s + seconds_of([&] { zlib9 = zlib9_png(pixels.get()); }));
        new_s.push_back(
            seconds_of([&] { fresh = mupdf_render_png(pdf, page, DPI, pages::MAX_LONG_EDGE_PX); }));
        state.SetIterationTime(new_s.back());
    }
    const bool same_pixels = decoded_pixels(fresh) == own.samples;
    if (!same_pixels) state.SkipWithError("the new PNG's pixels differ from MuPDF's own");
    const double own_time = median(own_s), zlib9_time = median(zlib9_s);
    const double new_time = median(new_s);
    const auto ratio = [&](const std::string& old) {
        return static_cast<double>(fresh.size()) / static_cast<double>(old.size());
    };
    state.counters["speedup_mupdf"] = own_time / new_time;
    state.counters["bytes_mupdf"] = ratio(own.png);
    std::printf(
        "A4 %s page %dx%d: MuPDF render + PNG %.3f s (render %.3f s), %.2f MB; render + zlib 9 "
        "%.3f s, %.2f MB; mupdf_render_png %.3f s, %.2f MB: %.2fx faster than MuPDF's own at "
        "%.3f of its bytes, %.2fx faster than zlib 9 at %.3f of its bytes; same pixels: %s\n",
        kind, own.width, own.height, own_time, median(render_s), megabytes(own.png.size()),
        zlib9_time, megabytes(zlib9.size()), new_time, megabytes(fresh.size()), own_time / new_time,
        ratio(own.png), zlib9_time / new_time, ratio(zlib9), same_pixels ? "yes" : "NO");
}

}  // namespace

BENCHMARK_CAPTURE(BM_Photo, 6000x4000, 6000, 4000)
    ->Iterations(RUNS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Photo, 4032x3024, 4032, 3024)
    ->Iterations(RUNS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PdfPage, text, 1, "text")
    ->Iterations(RUNS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PdfPage, jpeg_scan, 2, "JPEG scan")
    ->Iterations(RUNS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PdfPage, grey_scan, 3, "grey scan")
    ->Iterations(RUNS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
