// Peak resident memory of whole reads with six workers, against the 400 MB goal:
//   (a) large-format PDF pages: A0 drawings (dense line work and text), A2 sheets (half of them
//       a 300-dpi scan embedded as JPEG), 1:10 strips (half with a long grey scan stored
//       flate-compressed), 24 pages in 8 PDFs;
//   (b) 100 mixed pages: A4 text PDFs, A4 scans in PDFs, 4032 x 3024 JPEG photos (resampled to 4000
//   on
//       the long edge) and PNG scans;
// each as a first read (every page sent to the local service) and a second read (every answer
// already in the ledger, nothing sent).
//
// Every read runs in a fresh process of this program (`--read FOLDER LEDGER BASE_URL`), so that
// its peak is the whole process's own (VmHWM), with nothing left over from writing the
// fixtures or from an earlier read. The figure beside each peak is the pixels of the six
// largest page images of the folder as the read decodes or renders them (three bytes a pixel):
// what six pages in flight hold at the least.
//
// Build and run (about three minutes; the service runs as its own process):
//   cmake --build build --target bench_large_pages kelvora_fake
//   build/bench/bench_large_pages
// The service program is looked up beside the benchmark (../tools/kelvora_fake) unless
// TAVILO_FAKE_SERVICE names it. For a profiler, the pieces run alone:
//   build/bench/bench_large_pages --make-fixtures DIR     # DIR/large and DIR/mixed
//   build/bench/bench_large_pages --read DIR/large LEDGER_FILE BASE_URL
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/intake/images.h"
#include "core/intake/mupdf_document.h"
#include "core/intake/pages.h"
#include "core/intake/vips_codec.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/service/fields.h"
#include "testkit/child_output.h"
#include "testkit/drawing_pdf.h"
#include "testkit/mixed_folder.h"
#include "testkit/service_process.h"

namespace {

using namespace tavilo;
using namespace benchsupport;
using testkit::DrawingPage;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double GOAL_MB = 400.0;
// The service answers after this, so pages wait with their bytes as they do in real use.
constexpr int SERVICE_LATENCY_MS = 1000;

// A0, A2 and 1:10 strip pages in points.
constexpr double A0_W = 2384, A0_H = 3370, A2_W = 1191, A2_H = 1684, STRIP_W = 842, STRIP_H = 8420;

// Eight PDFs of three pages each: an A0 drawing, an A2 sheet (a scan under line work on every
// other one, else drawing only), a strip (every other one with a long grey scan).
fs::path make_large_folder(const fs::path& root) {
    const fs::path folder = root / "large";
    for (int pdf = 1; pdf <= 8; ++pdf) {
        const unsigned seed = 100u * static_cast<unsigned>(pdf);
        DrawingPage a0{A0_W, A0_H, 30'000, 2'000, {}, seed + 1};
        DrawingPage a2{A2_W, A2_H, 15'000, 1'000, {}, seed + 2};
        if (pdf % 2 == 1) a2 = DrawingPage{A2_W, A2_H, 3'000, 300, {4961, 7016, true}, seed + 2};
        DrawingPage strip{STRIP_W, STRIP_H, 8'000, 500, {}, seed + 3};
        if (pdf % 2 == 0) strip.scan = {1240, 12400, false};
        char name[32];
        std::snprintf(name, sizeof name, "drawing%02d.pdf", pdf);
        testkit::write_drawing_pdf({a0, a2, strip}, folder / name);
    }
    return folder;
}

// Pixels of a page as the read holds them: a PDF page's rendering, an image's decoded size.
double page_image_bytes(const PageRef& page) {
    if (page.kind == PAGE_KIND_PDF) {
        const auto [w, h] = mupdf_page_pixel_size(page.source, page.page_number, pages::RENDER_DPI);
        const int dpi =
            mupdf_fitting_dpi(pages::RENDER_DPI, std::max(w, h), pages::MAX_LONG_EDGE_PX);
        const auto [fw, fh] = mupdf_page_pixel_size(page.source, page.page_number, dpi);
        return 3.0 * fw * fh;
    }
    const std::string bytes = page.load_bytes();
    double size = 0.0;
    vips_guarded(sniff_format(bytes), [&] {
        const VipsRef image = open_image_buffer(bytes);
        size = 3.0 * vips_image_get_width(image.get()) * vips_image_get_height(image.get());
    });
    return size;
}

double six_largest_page_images_mb(const fs::path& folder) {
    std::vector<double> sizes;
    for (const PageRef& page : plan_folder(folder).pages) sizes.push_back(page_image_bytes(page));
    std::sort(sizes.rbegin(), sizes.rend());
    double sum = 0.0;
    for (std::size_t i = 0; i < std::min<std::size_t>(DEFAULT_WORKERS, sizes.size()); ++i)
        sum += sizes[i];
    return sum / 1e6;
}

// What one read in its own process reports.
struct ReadFigures {
    double peak_mb = 0.0;   // the whole process's peak resident memory
    double start_mb = 0.0;  // resident when the read began
    double seconds = 0.0;
    int pages = 0;
    int sent = 0;
    int failed = 0;
};

// The child's side: one read, then one line of figures on standard output.
int read_once(const fs::path& folder, const fs::path& ledger_file, const std::string& base_url) {
    RunOptions options;
    options.client = std::make_shared<KelvoraClient>(Credentials{"bench-key", base_url, "bench"});
    options.ledger = std::make_shared<Ledger>(ledger_file);
    options.rate_per_min = 1'000'000;  // the service's pace, not the limit, keeps pages waiting
    const long long start_kib = status_kib("VmRSS:");
    restart_peak_memory();
    const auto started = Clock::now();
    const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long long peak_kib = status_kib("VmHWM:");
    int failed = 0;
    for (const PageResult& result : batch.results) {
        if (result.ok()) continue;
        if (failed++ == 0)
            std::fprintf(stderr, "%s: %s\n", result.page.label().c_str(),
                         result.error.value_or("").c_str());
    }
    std::printf("%lld %lld %.3f %zu %d %d\n", peak_kib, start_kib, seconds, batch.results.size(),
                batch.consumed_pages, failed);
    return 0;
}

// Runs read_once in a fresh process of this program.
ReadFigures read_in_own_process(const fs::path& folder, const fs::path& ledger_file,
                                const std::string& base_url) {
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const testkit::ChildOutput child = testkit::run_for_output(
        {program, "--read", folder.string(), ledger_file.string(), base_url});
    const std::string& text = child.out;
    const int status = child.status;
    long long peak_kib = 0, start_kib = 0;
    ReadFigures figures;
    std::istringstream line(text);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !(line >> peak_kib >> start_kib >> figures.seconds >> figures.pages >> figures.sent >>
          figures.failed))
        throw std::runtime_error("the read in its own process failed: " + text);
    figures.peak_mb = 1024.0 * static_cast<double>(peak_kib) / 1e6;
    figures.start_mb = 1024.0 * static_cast<double>(start_kib) / 1e6;
    return figures;
}

// The fixtures and the service, made once for all four benchmarks.
struct Setup {
    ScratchDir scratch;
    fs::path large, mixed;
    double large_six_mb = 0.0, mixed_six_mb = 0.0;
    std::unique_ptr<testkit::ServiceProcess> service;

    Setup() {
        large = make_large_folder(scratch.path);
        mixed = testkit::write_mixed_folder(scratch.path);
        large_six_mb = six_largest_page_images_mb(large);
        mixed_six_mb = six_largest_page_images_mb(mixed);
        service = std::make_unique<testkit::ServiceProcess>(SERVICE_LATENCY_MS);
    }
    fs::path ledger(const fs::path& folder) const {
        return scratch.path / ("ledger-" + folder.filename().string()) / "tavilo.sqlite3";
    }
};

Setup& setup() {
    static Setup made;
    return made;
}

void measure(benchmark::State& state, const char* label, bool large, bool second) {
    Setup& s = setup();
    const fs::path folder = large ? s.large : s.mixed;
    const double six_mb = large ? s.large_six_mb : s.mixed_six_mb;
    const fs::path ledger = s.ledger(folder);
    if (!second) remove_database(ledger);
    // A second read needs the first's answers; with a filter it may run alone.
    if (second && !fs::exists(ledger)) read_in_own_process(folder, ledger, s.service->base_url());
    ReadFigures figures;
    for (auto _ : state) {
        figures = read_in_own_process(folder, ledger, s.service->base_url());
        state.SetIterationTime(figures.seconds);
    }
    const int expected_sent = second ? 0 : figures.pages;
    if (figures.failed != 0 || figures.sent != expected_sent)
        state.SkipWithError("pages failed or were sent again");
    state.counters["peak_MB"] = figures.peak_mb;
    state.counters["goal_ratio"] = figures.peak_mb / GOAL_MB;
    state.counters["six_images_MB"] = six_mb;
    std::printf(
        "%s: peak %.0f MB, goal %.0f MB, ratio %.2f (start %.0f MB, over start %.0f MB); "
        "six largest page images %.0f MB, peak over start / those %.2f; %d pages, %d sent, "
        "%.1f s\n",
        label, figures.peak_mb, GOAL_MB, figures.peak_mb / GOAL_MB, figures.start_mb,
        figures.peak_mb - figures.start_mb, six_mb, (figures.peak_mb - figures.start_mb) / six_mb,
        figures.pages, figures.sent, figures.seconds);
    std::fflush(stdout);
}

void BM_LargePagesFirstRead(benchmark::State& state) {
    measure(state, "(a) large pages, first read", true, false);
}
void BM_LargePagesSecondRead(benchmark::State& state) {
    measure(state, "(a) large pages, second read (all in the ledger)", true, true);
}
void BM_MixedPagesFirstRead(benchmark::State& state) {
    measure(state, "(b) 100 mixed pages, first read", false, false);
}
void BM_MixedPagesSecondRead(benchmark::State& state) {
    measure(state, "(b) 100 mixed pages, second read (all in the ledger)", false, true);
}

}  // namespace

BENCHMARK(BM_LargePagesFirstRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LargePagesSecondRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MixedPagesFirstRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MixedPagesSecondRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--read") return read_once(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::string(argv[1]) == "--make-fixtures") {
        make_large_folder(argv[2]);
        testkit::write_mixed_folder(argv[2]);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
