#include "core/intake/mupdf_document.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "core/intake/explain.h"
#include "core/intake/mupdf_context.h"
#include "core/intake/pages.h"
#include "core/intake/pdf_password_forms.h"
#include "core/intake/png_writer.h"
#include "core/platform/memory.h"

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

// A password as the person gave it (empty for none) and as AES-256 documents take it; made
// before any fz_try block.
struct Password {
    explicit Password(std::string_view typed)
        : given(typed), prepared(pdf_saslprep_password(typed)) {}
    std::string given;
    std::string prepared;
};

pdf_document* open_pdf(fz_context* ctx, const char* file, const Password& password) {
    pdf_document* doc = pdf_open_document(ctx, file);
    // True only when the empty password does not open it: a PDF with an owner password alone
    // opens and reads as any other.
    if (fz_needs_password(ctx, &doc->super)) {
        const bool given = !password.given.empty();
        // The user's or the owner's password: either decrypts the whole document. MuPDF takes
        // the bytes as they come for AES-256 (revisions 5 and 6), where the standard says to
        // prepare them first: the prepared form is what writers that follow it stored, the
        // typed one what the others did. For revisions 2 to 4 MuPDF itself turns the text
        // into PDFDocEncoding, the only form those revisions know.
        if (given && pdf_crypt_revision(ctx, doc->crypt) >= 5 &&
            password.prepared != password.given &&
            fz_authenticate_password(ctx, &doc->super, password.prepared.c_str()))
            return doc;
        if (given && fz_authenticate_password(ctx, &doc->super, password.given.c_str())) return doc;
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

// Owns an opened document and page, with the resolution its rendering fits at and the pixel
// box of that rendering; declared before fz_try blocks, filled inside them.
struct OpenedPage {
    fz_context* ctx;
    pdf_document* doc = nullptr;
    fz_page* page = nullptr;
    int dpi = 0;
    fz_irect box{};
    ~OpenedPage() {
        fz_drop_page(ctx, page);
        pdf_drop_document(ctx, doc);
    }
};

// Opens the page (1-based) into opened, at mupdf_fitting_dpi of its size at dpi.
void open_fitted_page(OpenedPage& opened, const std::filesystem::path& pdf_path, int page_number,
                      int dpi, int max_long_edge_px, std::string_view password) {
    fz_context* ctx = opened.ctx;
    const std::string file = mupdf_file_name(pdf_path);
    const Password secret(password);
    std::string error;
    fz_try(ctx) {
        opened.doc = open_pdf(ctx, file.c_str(), secret);
        opened.page = load_page(ctx, opened.doc, page_number);
        // The size at the asked resolution comes from the page box, so a poster is never
        // rendered whole at that resolution just to learn that it is too large.
        const fz_irect asked = pixel_box(ctx, opened.page, dpi);
        const int long_edge = std::max(asked.x1 - asked.x0, asked.y1 - asked.y0);
        opened.dpi = mupdf_fitting_dpi(dpi, long_edge, max_long_edge_px);
        opened.box = pixel_box(ctx, opened.page, opened.dpi);
    }
    fz_catch(ctx) { error = caught_text(ctx); }
    if (!error.empty()) throw_pdf_failure(error);
}

// What to claim of the page memory budget before drawing the page into box; never 0, so that
// every rendering waits its turn.
std::size_t rendering_claim_bytes(fz_context* ctx, fz_page* page, fz_irect box) {
    std::string error;
    std::size_t bytes = 0;
    fz_var(bytes);
    fz_try(ctx) { bytes = std::max<std::size_t>(1, mupdf_rendering_bytes(ctx, page, box)); }
    fz_catch(ctx) { error = caught_text(ctx); }
    if (!error.empty()) throw_pdf_failure(error);
    return bytes;
}

// Draws the page through ctm as MuPDF renders a whole page on its own: white, then the page
// drawn onto it. The RGB rows at samples (stride bytes apart) hold the pixels of area.
void draw_page(fz_context* ctx, fz_page* page, fz_matrix ctm, fz_irect area, int stride,
               unsigned char* samples) {
    std::string error;
    fz_pixmap* pixmap = nullptr;
    fz_device* device = nullptr;
    fz_var(pixmap);
    fz_var(device);
    fz_try(ctx) {
        pixmap = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), area.x1 - area.x0,
                                         area.y1 - area.y0, nullptr, 0, stride, samples);
        pixmap->x = area.x0;
        pixmap->y = area.y0;
        fz_clear_pixmap_with_value(ctx, pixmap, 0xFF);
        device = fz_new_draw_device(ctx, ctm, pixmap);
        fz_run_page(ctx, page, device, fz_identity, nullptr);
        fz_close_device(ctx, device);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, device);
        fz_drop_pixmap(ctx, pixmap);
    }
    fz_catch(ctx) { error = caught_text(ctx); }
    if (!error.empty()) throw_pdf_failure(error);
}

}  // namespace

int mupdf_page_count(const std::filesystem::path& pdf_path, std::string_view password) {
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::string file = mupdf_file_name(pdf_path);
    const Password secret(password);
    std::string error;
    pdf_document* doc = nullptr;
    int count = 0;
    fz_var(doc);
    fz_try(ctx) {
        doc = open_pdf(ctx, file.c_str(), secret);
        count = pdf_count_pages(ctx, doc);
        // The count is the page tree's own claim: a tree that loops or lies would plan up to
        // millions of pages that all fail. Finding the last page walks only one branch.
        if (count > 0) {
            fz_try(ctx) { pdf_lookup_page_obj(ctx, doc, count - 1); }
            fz_catch(ctx) {
                // MuPDF's text names the page by the count as its lexer read it, and that
                // lexer lets a number beyond an int wrap: /Count 9999999999 came out as "cannot
                // find page 1410065407". The claim itself is the fault, whatever its figure.
                if (std::string_view(fz_caught_message(ctx)).starts_with("cannot find page"))
                    fz_throw(ctx, FZ_ERROR_GENERIC,
                             "the page tree claims more pages than it holds");
                fz_rethrow(ctx);
            }
        }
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
    const Password secret(password);
    std::string error;
    pdf_document* doc = nullptr;
    fz_page* page = nullptr;
    fz_irect box{};
    fz_var(doc);
    fz_var(page);
    fz_try(ctx) {
        doc = open_pdf(ctx, file.c_str(), secret);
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
    OpenedPage opened{ctx};
    open_fitted_page(opened, pdf_path, page_number, dpi, max_long_edge_px, password);
    const fz_irect box = opened.box;

    // Renderings in flight are bounded by what they hold, not by the pages in flight.
    const MemoryClaim claim(page_memory_budget(), rendering_claim_bytes(ctx, opened.page, box));
    // MuPDF draws straight into the encoder's rows, so the page's pixels exist once.
    PngCanvas canvas(std::max(1, box.x1 - box.x0), std::max(1, box.y1 - box.y0), 3);
    const fz_irect area{box.x0, box.y0, box.x0 + canvas.width(), box.y0 + canvas.height()};
    draw_page(ctx, opened.page, dpi_scale(opened.dpi), area, static_cast<int>(canvas.stride()),
              canvas.row(0));
    return encode_png(canvas, opened.dpi);
}

PagePicture mupdf_render_picture(const std::filesystem::path& pdf_path, int page_number, int dpi,
                                 int max_long_edge_px, std::string_view password,
                                 std::optional<PixelBox> region, int fit_width, int fit_height) {
    MupdfContext context;
    fz_context* ctx = context.get();
    OpenedPage opened{ctx};
    open_fitted_page(opened, pdf_path, page_number, dpi, max_long_edge_px, password);
    const fz_irect box = opened.box;

    PagePicture picture;
    picture.full_width = std::max(1, box.x1 - box.x0);
    picture.full_height = std::max(1, box.y1 - box.y0);
    const PixelBox whole{0, 0, picture.full_width, picture.full_height};
    PixelBox part = region.value_or(whole);
    const int right = std::min(part.x + part.width, whole.width);
    const int bottom = std::min(part.y + part.height, whole.height);
    part.x = std::max(part.x, 0);
    part.y = std::max(part.y, 0);
    part.width = right - part.x;
    part.height = bottom - part.y;
    if (part.width <= 0 || part.height <= 0)
        throw std::invalid_argument("the region lies outside the page");
    picture.region = part;

    double scale = 1.0;
    if (fit_width > 0) scale = std::min(scale, double(fit_width) / part.width);
    if (fit_height > 0) scale = std::min(scale, double(fit_height) / part.height);
    RgbPixels& pixels = picture.pixels;
    pixels.width = std::max(1, static_cast<int>(std::lround(part.width * scale)));
    pixels.height = std::max(1, static_cast<int>(std::lround(part.height * scale)));
    // The rendering's own transform, moved so the region starts at the origin, then shrunk: at
    // full scale every pixel lands exactly where it lands in the whole rendering.
    const fz_matrix drawing = fz_concat(
        fz_concat(dpi_scale(opened.dpi), fz_translate(static_cast<float>(-(box.x0 + part.x)),
                                                      static_cast<float>(-(box.y0 + part.y)))),
        fz_scale(static_cast<float>(double(pixels.width) / part.width),
                 static_cast<float>(double(pixels.height) / part.height)));
    const fz_irect drawn{0, 0, pixels.width, pixels.height};

    const MemoryClaim claim(page_memory_budget(), rendering_claim_bytes(ctx, opened.page, drawn));
    pixels.samples.assign(static_cast<std::size_t>(pixels.width) * pixels.height * 3, '\0');
    draw_page(ctx, opened.page, drawing, drawn, pixels.width * 3,
              reinterpret_cast<unsigned char*>(pixels.samples.data()));
    return picture;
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
