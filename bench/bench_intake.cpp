// Folder intake costs, each beside the same work done by the library's own command-line tool
// (mutool, vips), so the ratio to what the library itself achieves shows:
//   Render/A4_300dpi_png      one text-heavy A4 page rendered at 300 dpi and encoded as PNG
//   Prepare/photo_6000x4000   a 6000 x 4000 photograph resampled to 4000 x 2666 and PNG-encoded
//   Plan/1000_pdfs            planning a folder of 1000 PDFs (page counts only)
// Times are wall-clock milliseconds per item; the tool rows include starting the process.
#include <benchmark/benchmark.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/intake/images.h"
#include "core/intake/pages.h"
#include "core/intake/vips_init.h"

namespace fs = std::filesystem;
using namespace tavilo;

namespace {

// Inputs made once per process in a temporary folder, removed at exit.
struct Fixtures {
    fs::path dir;
    fs::path a4_pdf;
    fs::path photo_jpg;
    fs::path pdf_folder;

    Fixtures() {
        dir = fs::temp_directory_path() / ("tavilo-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        a4_pdf = dir / "a4.pdf";
        write_text_pdf(a4_pdf, 1);
        photo_jpg = dir / "photo.jpg";
        write_photo(photo_jpg);
        pdf_folder = dir / "pdfs";
        fs::create_directories(pdf_folder);
        const fs::path small = dir / "small.pdf";
        write_text_pdf(small, 2);
        for (int i = 1; i <= 1000; ++i)
            fs::copy_file(small, pdf_folder / ("invoice" + std::to_string(i) + ".pdf"));
    }
    ~Fixtures() {
        std::error_code error;
        fs::remove_all(dir, error);
    }

    // A4 pages full of small text in a standard font, like a printed invoice.
    static void write_text_pdf(const fs::path& path, int pages) {
        fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
        pdf_document* doc = pdf_create_document(ctx);
        for (int p = 0; p < pages; ++p) {
            pdf_obj* resources = pdf_new_dict(ctx, doc, 1);
            pdf_obj* fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
            fz_font* helvetica = fz_new_base14_font(ctx, "Helvetica");
            pdf_dict_puts_drop(ctx, fonts, "F1",
                               pdf_add_simple_font(ctx, doc, helvetica, PDF_SIMPLE_ENCODING_LATIN));
            fz_drop_font(ctx, helvetica);
            fz_buffer* contents = fz_new_buffer(ctx, 65536);
            fz_append_string(ctx, contents, "BT /F1 9 Tf 11 TL 36 806 Td\n");
            for (int line = 0; line < 70; ++line)
                fz_append_printf(ctx, contents,
                                 "(%04d  Invoice item %d  quantity %d  unit price %d.00  amount "
                                 "%d.00  tax %d.00  total %d.00) '\n",
                                 line, line * 7 + p, line % 9 + 1, 120 + line, 240 + line * 3,
                                 24 + line, 264 + line * 4);
            fz_append_string(ctx, contents, "ET\n");
            pdf_obj* page =
                pdf_add_page(ctx, doc, fz_make_rect(0, 0, 595, 842), 0, resources, contents);
            pdf_insert_page(ctx, doc, -1, page);
            pdf_drop_obj(ctx, page);
            pdf_drop_obj(ctx, resources);
            fz_drop_buffer(ctx, contents);
        }
        pdf_save_document(ctx, doc, path.c_str(), nullptr);
        pdf_drop_document(ctx, doc);
        fz_drop_context(ctx);
    }

    // Smooth shading with a little noise, saved as an ordinary camera JPEG.
    static void write_photo(const fs::path& path) {
        ensure_vips();
        VipsImage *xyz = nullptr, *shade = nullptr, *grain = nullptr, *sum = nullptr,
                  *rgb = nullptr, *photo = nullptr;
        if (vips_xyz(&xyz, 6000, 4000, nullptr) || vips_linear1(xyz, &shade, 0.02, 40.0, nullptr) ||
            vips_gaussnoise(&grain, 6000, 4000, "sigma", 12.0, "mean", 0.0, nullptr) ||
            vips_add(shade, grain, &sum, nullptr) ||
            vips_bandjoin_const1(sum, &rgb, 128.0, nullptr) ||
            vips_cast_uchar(rgb, &photo, nullptr) ||
            vips_image_write_to_file(photo, (path.string() + "[Q=90]").c_str(), nullptr))
            throw std::runtime_error(vips_error_buffer());
        for (VipsImage* image : {xyz, shade, grain, sum, rgb, photo}) g_object_unref(image);
    }
};

Fixtures& fixtures() {
    static Fixtures instance;
    return instance;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a tool once per iteration and reports its wall-clock time.
void run_tool(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void timed(benchmark::State& state, auto&& work) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void Render_A4_300dpi_png_tavilo(benchmark::State& state) {
    const fs::path pdf = fixtures().a4_pdf;
    timed(state, [&] { benchmark::DoNotOptimize(render_pdf_page(pdf, 1)); });
}

void Render_A4_300dpi_png_mutool(benchmark::State& state) {
    const Fixtures& f = fixtures();
    run_tool(state, "mutool draw -q -r 300 -c rgb -o '" + (f.dir / "mutool.png").string() + "' '" +
                        f.a4_pdf.string() + "' 1");
}

void Prepare_photo_6000x4000_tavilo(benchmark::State& state) {
    const std::string bytes = read_all(fixtures().photo_jpg);
    timed(state, [&] {
        const PreparedImage prepared = prepare_image(bytes);
        if (prepared.width != 4000 || prepared.height != 2666) state.SkipWithError("wrong size");
        benchmark::DoNotOptimize(prepared.data);
    });
}

void Prepare_photo_6000x4000_vips(benchmark::State& state) {
    const Fixtures& f = fixtures();
    // The same resampling (exact scales per axis, no reducing gap), PNG at zlib level 9.
    run_tool(state, "vips resize '" + f.photo_jpg.string() + "' '" + (f.dir / "vips.png").string() +
                        "[compression=9]' 0.6666666666666666 --vscale 0.6665 "
                        "--kernel lanczos3 --gap 0");
}

void Plan_1000_pdfs_tavilo(benchmark::State& state) {
    const fs::path folder = fixtures().pdf_folder;
    timed(state, [&] {
        const FolderPlan plan = plan_folder(folder);
        if (plan.page_count() != 2000) state.SkipWithError("wrong page count");
    });
}

void Plan_1000_pdfs_mutool(benchmark::State& state) {
    const Fixtures& f = fixtures();
    // One process opening every file and counting its pages, like planning does.
    const fs::path script = f.dir / "count.js";
    std::ofstream(script) << "var n = 0;\n"
                             "for (var i = 1; i <= 1000; ++i)\n"
                             "  n += new Document(scriptArgs[0] + '/invoice' + i + "
                             "'.pdf').countPages();\n"
                             "if (n != 2000) throw 'wrong page count';\n";
    run_tool(state, "mutool run '" + script.string() + "' '" + f.pdf_folder.string() + "'");
}

}  // namespace

BENCHMARK(Render_A4_300dpi_png_tavilo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Render_A4_300dpi_png_mutool)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Prepare_photo_6000x4000_tavilo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Prepare_photo_6000x4000_vips)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Plan_1000_pdfs_tavilo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Plan_1000_pdfs_mutool)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
