#pragma once
// Page images for display, made on any thread: QImage only (a QPixmap belongs to the window's
// thread). A page is shown smaller than the image the service got, but outlines and crops are
// measured on that image's full size.
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <stdexcept>
#include <string_view>

#include "core/intake/pages.h"

namespace tavilo {

// Page bytes the window does not show: refused as the read refuses them, or undecodable.
class ImageDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One page as the window shows it.
struct PageImage {
    QImage image;     // at most the fit it was made for; null when it could not be made
    QSize full_size;  // the page image's own size, which quads are measured on
    QString error;    // why it could not be made, for the person

    bool ok() const { return !image.isNull(); }
};

// Page bytes to an image, with the read's refusals (only BMP, JPEG, PNG, TIFF and WebP, at most
// images::MAX_DECODE_PIXELS) checked from the header first; then Qt's reader of exactly that
// format, or the image codec (via PNG) when Qt has none. Throws ImageDecodeError for a refused
// or undecodable page.
QImage image_from_bytes(std::string_view data);

// The page shrunk to fit within fit (never enlarged): a PDF page drawn straight at that size,
// an image decoded once and scaled. Never throws; a failure is told in error.
PageImage make_page_image(const PageRef& page, QSize fit);

// The region (in full-size pixels, clipped to the page) at full resolution: for a PDF page a
// drawing of just that region. Throws ImageDecodeError or PdfError.
QImage make_page_region(const PageRef& page, QRect region);

}  // namespace tavilo
