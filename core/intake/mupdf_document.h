#pragma once
// PDF operations on MuPDF. Every call opens its own document and closes it before returning,
// on failure too. Failures are thrown as PdfError with the cause and MuPDF's text
// (explain_pdf_failure); a PDF that needs a password it was not given, or whose given password
// does not open it, as PdfLocked. A password is used only when the document needs one (the
// empty password does not open it); it is never written or logged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavilo {

int mupdf_page_count(const std::filesystem::path& pdf_path, std::string_view password = {});

// Pixel (width, height) of the page (1-based) rendered at dpi, rounded as MuPDF's renderer
// rounds the page box (outward), without rendering.
std::pair<int, int> mupdf_page_pixel_size(const std::filesystem::path& pdf_path, int page_number,
                                          int dpi, std::string_view password = {});

// The resolution at which a page whose rendering at dpi has long_edge_px pixels fits
// max_long_edge_px: dpi itself when it fits, else max(1, trunc(dpi * max / long edge)).
int mupdf_fitting_dpi(int dpi, int long_edge_px, int max_long_edge_px);

// PNG of the page rendered as RGB without alpha, at mupdf_fitting_dpi of its size at dpi
// (max_long_edge_px 0: exactly at dpi). One rendering only.
std::string mupdf_render_png(const std::filesystem::path& pdf_path, int page_number, int dpi,
                             int max_long_edge_px, std::string_view password = {});

// 8-bit RGB pixels, rows packed, for one PDF page.
struct RgbPixels {
    int width = 0;
    int height = 0;
    std::string samples;  // width * height * 3 bytes
};

// A rectangle of whole pixels.
struct PixelBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const PixelBox&) const = default;
};

// What a viewer shows of a page: a part of the rendering mupdf_render_png would make, drawn
// straight to pixels at that rendering's scale or smaller, never encoded.
struct PagePicture {
    int full_width = 0;  // the whole rendering's size, which value outlines are measured on
    int full_height = 0;
    PixelBox region;  // the part drawn, in the whole rendering's pixels
    RgbPixels pixels;
};

// Draws region (none: the whole page) of the page's rendering at mupdf_fitting_dpi, shrunk to
// fit fit_width × fit_height when larger (0: no limit on that side), never enlarged. A region
// drawn at full scale has the very pixels of that part of the PNG's rendering. The region is
// clipped to the page; std::invalid_argument when nothing of it is left.
PagePicture mupdf_render_picture(const std::filesystem::path& pdf_path, int page_number, int dpi,
                                 int max_long_edge_px, std::string_view password,
                                 std::optional<PixelBox> region, int fit_width, int fit_height);

// Writes a PDF with one image per page; each page is as large as its image at 72 dpi.
void mupdf_write_image_pdf(const std::vector<RgbPixels>& images,
                           const std::filesystem::path& out_path);

}  // namespace tavilo
