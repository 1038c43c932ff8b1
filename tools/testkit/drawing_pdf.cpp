#include "testkit/drawing_pdf.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "core/intake/mupdf_context.h"
#include "core/intake/vips_init.h"

namespace tavilo::testkit {
namespace {

namespace fs = std::filesystem;

// Fast enough for tens of millions of pixels; std::mt19937 per pixel is not.
struct XorShift {
    std::uint32_t state;
    explicit XorShift(unsigned seed) : state(seed * 2654435761u + 1u) {}
    std::uint32_t operator()() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

std::string encode_pixels(const std::vector<unsigned char>& pixels, int width, int height,
                          int channels, const char* format, int quality) {
    ensure_vips();
    VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height,
                                                  channels, VIPS_FORMAT_UCHAR);
    if (!image) throw std::runtime_error("vips cannot wrap the pixels");
    void* buffer = nullptr;
    size_t size = 0;
    const int failed = std::string(format) == ".png"
                           ? vips_pngsave_buffer(image, &buffer, &size, "compression", 6, nullptr)
                           : vips_jpegsave_buffer(image, &buffer, &size, "Q", quality, nullptr);
    g_object_unref(image);
    if (failed) throw std::runtime_error("vips cannot encode the fixture image");
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

std::string content_stream(const DrawingPage& page, bool has_scan) {
    std::mt19937 random(page.seed);
    std::uniform_real_distribution<double> x(0.0, page.width_pt), y(0.0, page.height_pt);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string out;
    out.reserve(static_cast<std::size_t>(page.lines) * 48 + page.texts * 64 + 128);
    char line[160];
    if (has_scan) {
        std::snprintf(line, sizeof line, "q %.2f 0 0 %.2f 0 0 cm /Im0 Do Q\n", page.width_pt,
                      page.height_pt);
        out += line;
    }
    // Drawing programs write one path per segment, each with its own width and grey.
    for (int i = 0; i < page.lines; ++i) {
        const double x0 = x(random), y0 = y(random);
        const double length = 5.0 + 400.0 * unit(random) * unit(random);
        const double angle = (random() % 4 == 0) ? unit(random) * 6.283 : (random() % 2) * 1.5708;
        std::snprintf(line, sizeof line, "%.2f w %.2f G %.2f %.2f m %.2f %.2f l S\n",
                      0.1 + 1.4 * unit(random), 0.6 * unit(random), x0, y0,
                      x0 + length * std::cos(angle), y0 + length * std::sin(angle));
        out += line;
    }
    static const char LETTERS[] = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789-./ ";
    for (int i = 0; i < page.texts; ++i) {
        char word[24];
        const int n = 4 + static_cast<int>(random() % 16);
        for (int k = 0; k < n; ++k) word[k] = LETTERS[random() % (sizeof LETTERS - 1)];
        word[n] = '\0';
        std::snprintf(line, sizeof line, "BT /F1 %.1f Tf 0 g %.2f %.2f Td (%s) Tj ET\n",
                      4.0 + 14.0 * unit(random), x(random), y(random), word);
        out += line;
    }
    return out;
}

}  // namespace

std::string scanned_image(int width, int height, int channels, unsigned seed, const char* format) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * channels);
    XorShift noise(seed);
    const int line_pitch = std::max(12, height / 160);
    const int stroke = std::max(3, line_pitch / 3);
    for (int row = 0; row < height; ++row) {
        unsigned char* p = &pixels[static_cast<std::size_t>(row) * width * channels];
        // A slightly uneven paper tone, darker toward one edge as on a flatbed.
        const int paper = 238 - 10 * row / height;
        for (int i = 0; i < width * channels; ++i)
            p[i] = static_cast<unsigned char>(paper - static_cast<int>(noise() % 24));
        const int in_line = row % line_pitch;
        if (in_line < line_pitch / 4 || in_line >= line_pitch / 4 + stroke) continue;
        std::mt19937 line_words(seed * 7919u + static_cast<unsigned>(row / line_pitch));
        for (int x0 = width / 12; x0 < width - width / 12;) {
            const int word = stroke * (2 + static_cast<int>(line_words() % 12));
            for (int xx = x0; xx < std::min(x0 + word, width - width / 12); ++xx) {
                if (noise() % 4 == 0) continue;  // broken toner, not solid bars
                for (int c = 0; c < channels; ++c)
                    p[static_cast<std::size_t>(xx) * channels + c] =
                        static_cast<unsigned char>(30 + noise() % 50);
            }
            x0 += word + stroke * 2;
        }
    }
    return encode_pixels(pixels, width, height, channels, format, 85);
}

std::string photo_jpeg(int width, int height, unsigned seed) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    XorShift noise(seed);
    std::mt19937 random(seed);
    const double fx = 1.0 + random() % 5, fy = 1.0 + random() % 5, phase = (random() % 628) / 100.0;
    for (int row = 0; row < height; ++row) {
        unsigned char* p = &pixels[static_cast<std::size_t>(row) * width * 3];
        const double v = static_cast<double>(row) / height;
        for (int col = 0; col < width; ++col) {
            const double u = static_cast<double>(col) / width;
            const double base = 0.5 + 0.5 * std::sin(6.283 * (fx * u + fy * v) + phase);
            for (int c = 0; c < 3; ++c) {
                const int value =
                    static_cast<int>(40 + 170 * base * (0.6 + 0.2 * c) * (1 - v / 2)) +
                    static_cast<int>(noise() % 5) - 2;
                p[col * 3 + c] = static_cast<unsigned char>(std::clamp(value, 0, 255));
            }
        }
    }
    return encode_pixels(pixels, width, height, 3, ".jpg", 90);
}

void write_drawing_pdf(const std::vector<DrawingPage>& pages, const fs::path& out_path) {
    // Everything with a destructor is made before MuPDF's setjmp-based blocks.
    std::vector<std::string> contents, scans;
    for (const DrawingPage& page : pages) {
        const bool has_scan = page.scan.width > 0 && page.scan.height > 0;
        contents.push_back(content_stream(page, has_scan));
        scans.push_back(has_scan ? scanned_image(page.scan.width, page.scan.height,
                                                 page.scan.jpeg ? 3 : 1, page.seed + 17,
                                                 page.scan.jpeg ? ".jpg" : ".png")
                                 : std::string());
    }
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
    const std::string file = mupdf_file_name(out_path);

    MupdfContext context;
    fz_context* ctx = context.get();
    pdf_document* doc = nullptr;
    fz_font* font = nullptr;
    pdf_obj* font_ref = nullptr;
    fz_buffer* buffer = nullptr;
    fz_image* image = nullptr;
    pdf_obj* resources = nullptr;
    pdf_obj* page_obj = nullptr;
    std::string failure;
    fz_var(doc);
    fz_var(font);
    fz_var(font_ref);
    fz_var(buffer);
    fz_var(image);
    fz_var(resources);
    fz_var(page_obj);
    fz_try(ctx) {
        doc = pdf_create_document(ctx);
        font = fz_new_base14_font(ctx, "Helvetica");
        font_ref = pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            resources = pdf_new_dict(ctx, doc, 2);
            pdf_obj* fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
            pdf_dict_puts(ctx, fonts, "F1", font_ref);
            if (!scans[i].empty()) {
                buffer = fz_new_buffer_from_copied_data(
                    ctx, reinterpret_cast<const unsigned char*>(scans[i].data()), scans[i].size());
                // A JPEG stays DCT-compressed in the file; a PNG is decoded and stored flate.
                image = fz_new_image_from_buffer(ctx, buffer);
                fz_drop_buffer(ctx, buffer);
                buffer = nullptr;
                pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
                pdf_dict_puts_drop(ctx, xobjects, "Im0", pdf_add_image(ctx, doc, image));
                fz_drop_image(ctx, image);
                image = nullptr;
            }
            buffer = fz_new_buffer_from_copied_data(
                ctx, reinterpret_cast<const unsigned char*>(contents[i].data()),
                contents[i].size());
            const fz_rect mediabox = {0, 0, static_cast<float>(pages[i].width_pt),
                                      static_cast<float>(pages[i].height_pt)};
            page_obj = pdf_add_page(ctx, doc, mediabox, 0, resources, buffer);
            pdf_insert_page(ctx, doc, -1, page_obj);
            pdf_drop_obj(ctx, page_obj);
            page_obj = nullptr;
            fz_drop_buffer(ctx, buffer);
            buffer = nullptr;
            pdf_drop_obj(ctx, resources);
            resources = nullptr;
        }
        pdf_write_options options = pdf_default_write_options;
        options.do_compress = 1;
        pdf_save_document(ctx, doc, file.c_str(), &options);
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, page_obj);
        pdf_drop_obj(ctx, resources);
        fz_drop_image(ctx, image);
        fz_drop_buffer(ctx, buffer);
        pdf_drop_obj(ctx, font_ref);
        fz_drop_font(ctx, font);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) { failure = std::string("MuPDF: ") + fz_caught_message(ctx); }
    if (!failure.empty()) throw std::runtime_error("cannot write a drawing PDF: " + failure);
}

}  // namespace tavilo::testkit
