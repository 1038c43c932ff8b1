#include "ui/page_images.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <exception>
#include <string>

#include "core/intake/images.h"

namespace tavilo {
namespace {

QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Qt's reader of exactly that format, as QImage::loadFromData reads it; null when Qt has none or
// it fails.
QImage read_with_qt(std::string_view data, const std::string& format, QRect clip = {}) {
    QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, QByteArray(format.c_str()));
    // Only the rows and columns asked for, where the reader can leave the rest undecoded; not
    // on an image it turns, whose clip would apply before the turn.
    const bool reader_clips = clip.isValid() && reader.supportsOption(QImageIOHandler::ClipRect) &&
                              reader.transformation() == QImageIOHandler::TransformationNone;
    if (reader_clips) reader.setClipRect(clip);
    QImage image = reader.read();
    if (!image.isNull() && clip.isValid() && !reader_clips) image = image.copy(clip);
    return image;
}

// A form the window's pixmaps take without another conversion.
QImage for_display(QImage image) {
    const QImage::Format format =
        image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    return image.format() == format ? image : image.convertToFormat(format);
}

QImage rgb_image(RgbPixels pixels) {
    auto* owned = new std::string(std::move(pixels.samples));
    return QImage(
        reinterpret_cast<const uchar*>(owned->data()), pixels.width, pixels.height,
        pixels.width * 3, QImage::Format_RGB888,
        [](void* samples) { delete static_cast<std::string*>(samples); }, owned);
}

// The page's own bytes decoded whole; for a later TIFF frame its PNG.
QImage decode_page(const PageRef& page, QRect clip = {}) {
    const std::string bytes = page.load_bytes();
    if (!clip.isValid()) return image_from_bytes(bytes);
    std::string format;
    try {
        format = displayable_format(bytes);
    } catch (const ImageError& refused) {
        throw ImageDecodeError(refused.what());
    }
    QImage region = read_with_qt(bytes, format, clip);
    if (region.isNull()) region = image_from_bytes(bytes).copy(clip);
    if (region.isNull()) throw ImageDecodeError("画像を読み込めませんでした");
    return region;
}

}  // namespace

QImage image_from_bytes(std::string_view data) {
    // The read's refusals first (other formats, too many pixels), from the header alone: the
    // window never decodes what the read would not.
    std::string format;
    try {
        format = displayable_format(data);
    } catch (const ImageError& refused) {
        throw ImageDecodeError(refused.what());
    }
    QImage image = read_with_qt(data, format);
    if (!image.isNull()) return image;
    try {
        const std::string png = display_png(data);
        image.loadFromData(QByteArray::fromRawData(png.data(), static_cast<qsizetype>(png.size())),
                           "PNG");
    } catch (const ImageError& failure) {
        throw ImageDecodeError(failure.what());
    }
    if (image.isNull()) throw ImageDecodeError("画像を読み込めませんでした");
    return image;
}

PageImage make_page_image(const PageRef& page, QSize fit) {
    PageImage made;
    try {
        if (page.kind == PAGE_KIND_PDF) {
            PagePicture picture = render_pdf_picture(page, std::nullopt, fit.width(), fit.height());
            made.full_size = QSize(picture.full_width, picture.full_height);
            made.image = for_display(rgb_image(std::move(picture.pixels)));
        } else {
            QImage image = decode_page(page);
            made.full_size = image.size();
            if (image.width() > fit.width() || image.height() > fit.height())
                image = image.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            made.image = for_display(std::move(image));
        }
    } catch (const std::exception& failure) {
        made.image = QImage();
        made.error = qs(failure.what());
    }
    return made;
}

QImage make_page_region(const PageRef& page, QRect region) {
    QImage image;
    if (page.kind == PAGE_KIND_PDF) {
        const PixelBox box{region.x(), region.y(), region.width(), region.height()};
        image = for_display(rgb_image(render_pdf_picture(page, box).pixels));
    } else {
        image = for_display(decode_page(page, region));
    }
    return image;
}

}  // namespace tavilo
