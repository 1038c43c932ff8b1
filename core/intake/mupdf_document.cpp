#include "core/intake/mupdf_document.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/intake/explain.h"
#include "core/intake/mupdf_context.h"
#include "core/intake/pages.h"

// fz_try is setjmp/longjmp: inside it only plain pointers and values, never objects with
// destructors; every C++ object used there is declared before the block.

namespace tavilo {
namespace {

fz_matrix dpi_scale(int dpi) {
    const float zoom = static_cast<float>(dpi) / 72.0f;
    return fz_scale(zoom, zoom);
}

// Exactly as fz_new_pixmap_from_page sizes its pixmap.
fz_irect pixel_box(fz_context* ctx, fz_page* page, int dpi) {
    return fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), dpi_scale(dpi)));
}

// password: empty for none.
pdf_document* open_pdf(fz_context* ctx, const char* file, const char* password) {
    pdf_document* doc = pdf_open_document(ctx, file);
    // True only when the empty password does not open it: a PDF with an owner password alone
    // opens and reads as any other.
    if (fz_needs_password(ctx, &doc->super)) {
        const bool given = *password != '\0';
        // The user's or the owner's password: either decrypts the whole document.
        if (given && fz_authenticate_password(ctx, &doc->super, password)) return doc;
        pdf_drop_document(ctx, doc);
        fz_throw(ctx, FZ_ERROR_GENERIC, "%s",
                 given ? explain::PDF_PASSWORD_REFUSED : explain::PDF_NEEDS_PASSWORD);
    }
    return doc;
}

[[noreturn]] void throw_pdf_failure(const std::string& library_text) {
    if (library_text == explain::PDF_NEEDS_PASSWORD)
        throw PdfLocked(explain_pdf_failure(library_text), false);
    if (library_text == explain::PDF_PASSWORD_REFUSED)
        throw PdfLocked(explain_pdf_failure(library_text), true);
    throw PdfError(explain_pdf_failure(library_text));
}

fz_page* load_page(fz_context* ctx, pdf_document* doc, int page_number) {
    const int count = pdf_count_pages(ctx, doc);
    if (page_number < 1 || page_number > count)
        fz_throw(ctx, FZ_ERROR_GENERIC, "page %d does not exist (the document has %d)", page_number,
                 count);
    return fz_load_page(ctx, &doc->super, page_number - 1);
}

// Never empty, so that an empty text always means success.
std::string caught_text(fz_context* ctx) {
    const char* message = fz_caught_message(ctx);
    std::string text = message && *message ? message : "MuPDF failed without a message";
    // MuPDF's texts for this ("malloc (…) failed") do not say it.
    if (fz_caught(ctx) == FZ_ERROR_MEMORY) text = "out of memory: " + text;
    return text;
}

// Rows handed to the PNG encoder at a time. Given the whole page at once, MuPDF's encoder
// allocates two more buffers of the page's size (filtered rows and deflate output), tripling
// the memory of every page in flight.
constexpr int PNG_BAND_ROWS = 64;

// PNG of the pixmap written band by band (one deflate stream, so the same compressed data).
void write_png_in_bands(fz_context* ctx, fz_pixmap* pixmap, fz_output* out) {
    fz_band_writer* writer = fz_new_png_band_writer(ctx, out);
    fz_try(ctx) {
        fz_write_header(ctx, writer, pixmap->w, pixmap->h, pixmap->n, pixmap->alpha, pixmap->xres,
                        pixmap->yres, 0, pixmap->colorspace, pixmap->seps);
        for (int y = 0; y < pixmap->h; y += PNG_BAND_ROWS) {
            fz_write_band(ctx, writer, static_cast<int>(pixmap->stride),
                          std::min(PNG_BAND_ROWS, pixmap->h - y),
                          pixmap->samples + static_cast<std::ptrdiff_t>(y) * pixmap->stride);
        }
        fz_close_band_writer(ctx, writer);
    }
    fz_always(ctx) { fz_drop_band_writer(ctx, writer); }
    fz_catch(ctx) { fz_rethrow(ctx); }
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

void append_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Calls visit(type, chunk, payload, data_before) for every chunk after the signature,
// data_before being the IDAT payload bytes met before it.
template <class Visit>
void for_each_chunk(std::string_view png, Visit visit) {
    std::size_t data_before = 0;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = read_u32(png, at);
        const std::string_view type = png.substr(at + 4, 4);
        const std::string_view payload = png.substr(at + 8, length);
        visit(type, png.substr(at, 12 + length), payload, data_before);
        if (type == "IDAT") data_before += payload.size();
        at += 12 + length;
    }
}

// The banded encoder writes one IDAT chunk per band; the page's bytes (and so its ledger key)
// stay those of the whole-page encoder, which writes the compressed data as one IDAT chunk.
// Written straight into the result: gathering the data apart first held two more copies of a
// page's PNG (tens of megabytes for a scan) beside MuPDF's buffer.
std::string join_idat_chunks(std::string_view png) {
    constexpr std::size_t SIGNATURE = 8;
    std::size_t data_size = 0;
    for_each_chunk(
        png, [&](std::string_view type, std::string_view, std::string_view payload, std::size_t) {
            if (type == "IDAT") data_size += payload.size();
        });
    std::string joined;
    joined.reserve(png.size() + 12);
    joined.append(png.substr(0, SIGNATURE));
    // Chunks before any IDAT data, the data as one chunk, then the chunks after it.
    for_each_chunk(png, [&](std::string_view type, std::string_view chunk, std::string_view,
                            std::size_t before) {
        if (type != "IDAT" && before == 0) joined.append(chunk);
    });
    append_u32(joined, static_cast<std::uint32_t>(data_size));
    const std::size_t type_at = joined.size();
    joined += "IDAT";
    for_each_chunk(
        png, [&](std::string_view type, std::string_view, std::string_view payload, std::size_t) {
            if (type == "IDAT") joined.append(payload);
        });
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(joined.data() + type_at),
                              static_cast<uInt>(4 + data_size));
    append_u32(joined, crc);
    for_each_chunk(png, [&](std::string_view type, std::string_view chunk, std::string_view,
                            std::size_t before) {
        if (type != "IDAT" && before != 0) joined.append(chunk);
    });
    return joined;
}

}  // namespace

int mupdf_page_count(const std::filesystem::path& pdf_path, std::string_view password) {
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::string file = mupdf_file_name(pdf_path);
    const std::string secret(password);
    std::string error;
    pdf_document* doc = nullptr;
    int count = 0;
    fz_var(doc);
    fz_try(ctx) {
        doc = open_pdf(ctx, file.c_str(), secret.c_str());
        count = pdf_count_pages(ctx, doc);
        // The count is the page tree's own claim: a tree that loops or lies would plan up to
        // millions of pages that all fail. Finding the last page walks only one branch.
        if (count > 0) pdf_lookup_page_obj(ctx, doc, count - 1);
    }
    fz_always(ctx) { pdf_drop_document(ctx, doc); }
    fz_catch(ctx) { error = caught_text(ctx); }
    if (!error.empty()) throw_pdf_failure(error);
    return count;
}

std::pair<int, int> mupdf_page_pixel_size(const std::filesystem::path& pdf_path, int page_number,
                                          int dpi, std::string_view password) {
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::string file = mupdf_file_name(pdf_path);
    const std::string secret(password);
    std::string error;
    pdf_document* doc = nullptr;
    fz_page* page = nullptr;
    fz_irect box{};
    fz_var(doc);
    fz_var(page);
    fz_try(ctx) {
        doc = open_pdf(ctx, file.c_str(), secret.c_str());
        page = load_page(ctx, doc, page_number);
        box = pixel_box(ctx, page, dpi);
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) { error = caught_text(ctx); }
    if (!error.empty()) throw_pdf_failure(error);
    return {box.x1 - box.x0, box.y1 - box.y0};
}

int mupdf_fitting_dpi(int dpi, int long_edge_px, int max_long_edge_px) {
    if (max_long_edge_px <= 0 || long_edge_px <= max_long_edge_px) return dpi;
    const double product = static_cast<double>(dpi) * max_long_edge_px;
    // No floor at 72 dpi: below it lie only pages over 4000 points, which 72 dpi would render
    // above the limit (a 14,400-point page as 622 MB of pixels, then refused as too large).
    return std::max(1, static_cast<int>(std::trunc(product / long_edge_px)));
}

std::string mupdf_render_png(const std::filesystem::path& pdf_path, int page_number, int dpi,
                             int max_long_edge_px, std::string_view password) {
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::string file = mupdf_file_name(pdf_path);
    const std::string secret(password);
    std::string error;
    pdf_document* doc = nullptr;
    fz_page* page = nullptr;
    fz_pixmap* pixmap = nullptr;
    fz_buffer* png = nullptr;
    fz_output* out = nullptr;
    std::size_t budgeted = 0;  // bytes claimed from the page memory budget; 0: not entered
    fz_var(doc);
    fz_var(page);
    fz_var(pixmap);
    fz_var(png);
    fz_var(out);
    fz_var(budgeted);
    fz_try(ctx) {
        doc = open_pdf(ctx, file.c_str(), secret.c_str());
        page = load_page(ctx, doc, page_number);
        // The size at the asked resolution comes from the page box, so a poster is never
        // rendered whole at that resolution just to learn that it is too large.
        const fz_irect box = pixel_box(ctx, page, dpi);
        const int long_edge = std::max(box.x1 - box.x0, box.y1 - box.y0);
        const int used_dpi = mupdf_fitting_dpi(dpi, long_edge, max_long_edge_px);
        // Renderings in flight are bounded by what they hold, not by the pages in flight: the
        // page is still rendered whole, so its bytes (its ledger key) do not change.
        const std::size_t claim = std::max<std::size_t>(
            1, mupdf_rendering_bytes(ctx, page, pixel_box(ctx, page, used_dpi)));
        page_memory_budget().enter(claim);
        budgeted = claim;
        pixmap = fz_new_pixmap_from_page(ctx, page, dpi_scale(used_dpi), fz_device_rgb(ctx), 0);
        png = fz_new_buffer(ctx, 1024);
        out = fz_new_output_with_buffer(ctx, png);
        write_png_in_bands(ctx, pixmap, out);
        fz_close_output(ctx, out);
    }
    fz_always(ctx) {
        fz_drop_output(ctx, out);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_page(ctx, page);
        pdf_drop_document(ctx, doc);
        if (budgeted) page_memory_budget().leave(budgeted);
    }
    fz_catch(ctx) {
        error = caught_text(ctx);
        fz_drop_buffer(ctx, png);
    }
    if (!error.empty()) throw_pdf_failure(error);

    unsigned char* data = nullptr;
    const size_t size = fz_buffer_storage(ctx, png, &data);
    std::string bytes;
    try {
        bytes = join_idat_chunks(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (...) {
        fz_drop_buffer(ctx, png);
        throw;
    }
    fz_drop_buffer(ctx, png);
    return bytes;
}

void mupdf_write_image_pdf(const std::vector<RgbPixels>& images,
                           const std::filesystem::path& out_path) {
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::string file = mupdf_file_name(out_path);
    std::string error;
    pdf_document* doc = nullptr;
    fz_pixmap* pixmap = nullptr;
    fz_image* image = nullptr;
    fz_buffer* contents = nullptr;
    pdf_obj* resources = nullptr;
    pdf_obj* page = nullptr;
    fz_var(doc);
    fz_var(pixmap);
    fz_var(image);
    fz_var(contents);
    fz_var(resources);
    fz_var(page);
    fz_try(ctx) {
        doc = pdf_create_document(ctx);
        for (const RgbPixels& pixels : images) {
            // MuPDF does not write through the samples of a pixmap it did not allocate.
            auto* samples =
                reinterpret_cast<unsigned char*>(const_cast<char*>(pixels.samples.data()));
            pixmap = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), pixels.width, pixels.height,
                                             nullptr, 0, pixels.width * 3, samples);
            image = fz_new_image_from_pixmap(ctx, pixmap, nullptr);
            resources = pdf_new_dict(ctx, doc, 1);
            pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
            pdf_dict_puts_drop(ctx, xobjects, "Im0", pdf_add_image(ctx, doc, image));
            contents = fz_new_buffer(ctx, 64);
            fz_append_printf(ctx, contents, "q %d 0 0 %d 0 0 cm /Im0 Do Q", pixels.width,
                             pixels.height);
            const fz_rect mediabox = {0, 0, static_cast<float>(pixels.width),
                                      static_cast<float>(pixels.height)};
            page = pdf_add_page(ctx, doc, mediabox, 0, resources, contents);
            pdf_insert_page(ctx, doc, -1, page);
            pdf_drop_obj(ctx, page);
            page = nullptr;
            fz_drop_buffer(ctx, contents);
            contents = nullptr;
            pdf_drop_obj(ctx, resources);
            resources = nullptr;
            fz_drop_image(ctx, image);
            image = nullptr;
            fz_drop_pixmap(ctx, pixmap);
            pixmap = nullptr;
        }
        pdf_save_document(ctx, doc, file.c_str(), nullptr);
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, page);
        fz_drop_buffer(ctx, contents);
        pdf_drop_obj(ctx, resources);
        fz_drop_image(ctx, image);
        fz_drop_pixmap(ctx, pixmap);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) { error = caught_text(ctx); }
    if (!error.empty()) throw PdfError(explain_pdf_failure(error));
}

}  // namespace tavilo
