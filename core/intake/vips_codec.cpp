#include "core/intake/vips_codec.h"

#include <array>
#include <utility>

#include "core/intake/vips_init.h"

namespace tavilo {
namespace {

// The loaders of the accepted formats with the formats' names. ImageMagick reads many more
// formats (some through outside programs), so it is accepted for BMP only.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> NATIVE_LOADERS = {{
    {"VipsForeignLoadJpegBuffer", "jpeg"},
    {"VipsForeignLoadPngBuffer", "png"},
    {"VipsForeignLoadTiffBuffer", "tiff"},
    {"VipsForeignLoadWebpBuffer", "webp"},
}};

// The format name of an accepted loader, or empty.
std::string_view accepted_loader_format(std::string_view loader, std::string_view data) {
    for (const auto& [native, format] : NATIVE_LOADERS)
        if (loader == native) return format;
    if (loader.starts_with("VipsForeignLoadMagick") && data.starts_with("BM")) return "bmp";
    return {};
}

}  // namespace

ImageError vips_failure(std::string_view fallback) {
    // libvips keeps one error buffer for the process: take the text and clear it.
    char* text = vips_error_buffer_copy();
    std::string message = text ? text : "";
    g_free(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return ImageError(message.empty() ? std::string(fallback) : message);
}

std::string accepted_format(std::string_view data) {
    ensure_vips();
    const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
    if (!loader) throw vips_failure("buffer is not in a known format");
    const std::string_view format = accepted_loader_format(loader, data);
    if (format.empty())
        throw ImageError("対応していない画像形式です（BMP、JPEG、PNG、TIFF、WebP のみ）");
    return std::string(format);
}

VipsRef open_image_buffer(std::string_view data) {
    accepted_format(data);
    VipsImage* image =
        vips_image_new_from_buffer(data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                   "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    if (!image) throw vips_failure("cannot read the image header");
    return VipsRef(image);
}

void check_decodable(VipsImage* image) {
    const long long pixels =
        static_cast<long long>(vips_image_get_width(image)) * vips_image_get_height(image);
    if (pixels > images::MAX_DECODE_PIXELS)
        throw ImageError("画素数が多すぎます（" + std::to_string(vips_image_get_width(image)) +
                         "×" + std::to_string(vips_image_get_height(image)) + "）");
}

VipsRef to_rgb8(VipsImage* image) {
    VipsRef current(image);
    g_object_ref(image);
    VipsImage* out = nullptr;
    if (vips_image_hasalpha(current.get())) {
        if (vips_extract_band(current.get(), &out, 0, "n", current.get()->Bands - 1, nullptr))
            throw vips_failure("cannot drop the alpha channel");
        current = VipsRef(out);
    }
    if (vips_colourspace(current.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr))
        throw vips_failure("cannot convert to RGB");
    current = VipsRef(out);
    if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(current.get(), &out, nullptr)) throw vips_failure("cannot convert");
        current = VipsRef(out);
    }
    // The pixel values are now plain sRGB; a profile of the source's colour space (CMYK, for
    // one) would no longer describe them.
    if (vips_copy(current.get(), &out, nullptr)) throw vips_failure("cannot copy");
    current = VipsRef(out);
    vips_image_remove(current.get(), VIPS_META_ICC_NAME);
    return current;
}

}  // namespace tavilo
