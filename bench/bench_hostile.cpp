// Peak memory of each hostile or odd file on the real road (plan the folder, produce the page
// bytes, prepare them), each in a child process of its own so that one case's peak does not
// hide another's: the child's peak resident size, beside a child that reads one
// small ordinary image. The child reports its own peak (VmHWM).
//
//   cmake --build build --target bench_hostile
//   build/bench/bench_hostile          # about half a minute
// The child's peak includes the program itself (MuPDF's fonts, libvips, Qt Core): compare
// each case with the ordinary small PNG of the first row.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/intake/images.h"
#include "core/intake/mupdf_document.h"
#include "core/intake/pages.h"
#include "core/intake/vips_init.h"
#include "core/reading/batch.h"
#include "testkit/child_output.h"
#include "testkit/hostile_files.h"

namespace {

using namespace tavilo;
using namespace tavilo::testkit;
namespace fs = std::filesystem;

struct HostileCase {
    const char* title;
    const char* file_name;
    std::function<std::string()> make;
    bool at_72_dpi = false;  // render the first page at 72 dpi, no long-edge limit (the old rule)
};

const HostileCase CASES[] = {
    {"ordinary 300x200 PNG (reference)", "plain.png", [] { return encoded(300, 200, ".png"); }},
    {"PNG claiming 60000x60000", "huge.png", [] { return png_claiming(60000, 60000); }},
    {"JPEG claiming 60000x60000", "huge.jpg", [] { return jpeg_claiming(60000, 60000); }},
    {"truncated 4800x600 JPEG", "cut_large.jpg",
     [] { return truncated(encoded(4800, 600, ".jpg"), 0.5); }},
    {"JPEG cut inside its header", "cut_header.jpg",
     [] { return truncated(encoded(64, 48, ".jpg"), 0.1); }},
    {"PDF page 14400 pt on a side", "poster.pdf", [] { return square_page_pdf(14400); }},
    {"same page at 72 dpi (the former floor)", "poster72.pdf",
     [] { return square_page_pdf(14400); }, true},
    {"encrypted PDF", "locked.pdf", encrypted_pdf},
    {"looping page tree", "loop.pdf", looping_tree_pdf},
    {"page tree node listing itself", "self.pdf", self_kid_pdf},
    {"page count of 500000 over a 1-page tree", "overcount.pdf", overcounted_pdf},
    {"file name with , \" line break and leading =", "=a,\"b\"\n.png",
     [] { return encoded(300, 200, ".png"); }},
};

// Child: plans the folder holding the case's file, then loads and prepares every page. Prints
// one line of outcome; the exit status is 0 whatever the outcome, unless it crashed.
int run_case(int index, const fs::path& folder) {
    const HostileCase& c = CASES[index];
    const FolderPlan plan = plan_folder(folder);
    std::string outcome = plan.unreadable.empty() ? "" : "unreadable: " + plan.unreadable[0].second;
    for (const PageRef& page : plan.pages) {
        try {
            const std::string bytes =
                c.at_72_dpi ? mupdf_render_png(page.source, 1, 72, 0) : page.load_bytes();
            const PreparedImage prepared = prepare_image(bytes);
            outcome +=
                "sent " + std::to_string(prepared.width) + "x" + std::to_string(prepared.height);
        } catch (const std::exception& failure) {
            outcome += "failed: " + failure_text(failure);
        }
    }
    // VmHWM belongs to this program's own memory since exec; the rusage figure would also
    // hold the parent's, which the spawn shared until the exec.
    std::ifstream status("/proc/self/status");
    long long hwm_kib = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) hwm_kib = std::stoll(line.substr(6));
    std::printf("%lld %s\n", hwm_kib, outcome.c_str());
    return 0;
}

struct ChildRun {
    long max_rss_kib = 0;
    int status = 0;
    std::string output;
};

ChildRun spawn_case(int index) {
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const std::string folder =
        (fs::temp_directory_path() / ("tavilo-hostile-" + std::to_string(std::random_device()())))
            .string();
    const std::string index_text = std::to_string(index);
    // The file is made here, so that making it does not count against the case.
    fs::create_directories(folder);
    {
        std::ofstream out(fs::path(folder) / CASES[index].file_name, std::ios::binary);
        out << CASES[index].make();
    }
    testkit::ChildOutput child =
        testkit::run_for_output({program, "--hostile-case", index_text, folder});
    ChildRun run;
    run.status = child.status;
    run.output = std::move(child.out);
    std::size_t used = 0;
    try {
        run.max_rss_kib = std::stol(run.output, &used);
    } catch (const std::exception&) {
        run.max_rss_kib = 0;
    }
    run.output.erase(0, used + (used < run.output.size() ? 1 : 0));
    while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
    fs::remove_all(folder);
    return run;
}

void BM_HostileFile(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    ChildRun run;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        run = spawn_case(index);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        state.SkipWithError("the case crashed");
    state.counters["peak_MB"] = static_cast<double>(run.max_rss_kib) * 1024.0 / 1e6;
    state.SetLabel(CASES[index].title);
    std::printf("%-44s peak %6.1f MB  %s\n", CASES[index].title,
                static_cast<double>(run.max_rss_kib) * 1024.0 / 1e6, run.output.c_str());
}

}  // namespace

BENCHMARK(BM_HostileFile)
    ->DenseRange(0, static_cast<int>(std::size(CASES)) - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--hostile-case") == 0)
        return run_case(std::atoi(argv[2]), argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
