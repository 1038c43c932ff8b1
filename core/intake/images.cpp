#include "core/intake/images.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/intake/explain.h"
#include "core/intake/mupdf_context.h"
#include "core/intake/png_writer.h"
#include "core/intake/vips_codec.h"

namespace tavilo {
namespace {

std::string take_vips_buffer(void* buffer, size_t size) {
    std::string bytes;
    try {
        bytes.assign(static_cast<const char*>(buffer), size);
    } catch (...) {
        g_free(buffer);
        throw;
    }
    g_free(buffer);
    return bytes;
}

std::string resize_note(int long_edge, int target) {
    return "長辺" + std::to_string(long_edge) + "px を " + std::to_string(target) +
           "px に縮小（サーバー側の上限に合わせた）";
}

// Lanczos3 resampling to exactly the given size. The scale is given per axis and the reducing
// gap is off, so libvips resamples in one step without rounding the size its own way.
VipsRef resample(VipsImage* image, int width, int height) {
    VipsImage* out = nullptr;
    const double hscale = static_cast<double>(width) / vips_image_get_width(image);
    const double vscale = static_cast<double>(height) / vips_image_get_height(image);
    if (vips_resize(image, &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, "gap",
                    0.0, nullptr))
        throw vips_failure("cannot resample the image");
    VipsRef resized(out);
    if (vips_image_get_width(out) == width && vips_image_get_height(out) == height) return resized;
    // Should libvips ever land a pixel off, the edge is cut or repeated so that the size sent
    // is the size reported.
    if (vips_embed(resized.get(), &out, 0, 0, width, height, "extend", VIPS_EXTEND_COPY, nullptr))
        throw vips_failure("cannot resample the image");
    return VipsRef(out);
}

}  // namespace

namespace {

// Copies each band of rows libvips computes into the canvas (called in row order).
int copy_rows(VipsRegion* region, VipsRect* area, void* target) {
    auto& canvas = *static_cast<PngCanvas*>(target);
    const std::size_t row_bytes = static_cast<std::size_t>(canvas.width()) * 3;
    for (int y = area->top; y < area->top + area->height; ++y)
        std::memcpy(canvas.row(y), VIPS_REGION_ADDR(region, area->left, y), row_bytes);
    return 0;
}

}  // namespace

std::string _encode(VipsImage* image, bool prefer_jpeg) {
    VipsRef rgb = to_rgb8(image);
    if (!prefer_jpeg) {
        // The pixels are computed straight into the encoder's rows: held once, not twice.
        PngCanvas canvas(vips_image_get_width(rgb.get()), vips_image_get_height(rgb.get()), 3);
        if (vips_sink_disc(rgb.get(), copy_rows, &canvas)) throw vips_failure("cannot encode PNG");
        return encode_png(canvas);
    }
    void* buffer = nullptr;
    size_t size = 0;
    if (vips_jpegsave_buffer(rgb.get(), &buffer, &size, "Q", 92, "subsample_mode",
                             VIPS_FOREIGN_SUBSAMPLE_OFF, "optimize_coding", TRUE, "interlace",
                             FALSE, nullptr))
        throw vips_failure("cannot encode JPEG");
    return take_vips_buffer(buffer, size);
}

namespace {

// prepare_image's work; data is moved into the result only once nothing can fail any more, so
// that a second run sees the same bytes.
PreparedImage prepare_unguarded(std::string& data, int max_long_edge) {
    // The image reads its pixels from data, so data is moved out only once the image is
    // released.
    VipsRef image = open_image_buffer(data);
    const int width = vips_image_get_width(image.get());
    const int height = vips_image_get_height(image.get());
    const int long_edge = std::max(width, height);
    const bool too_long = long_edge > max_long_edge;
    const bool too_heavy = data.size() > images::MAX_RAW_BYTES;

    PreparedImage result;
    result.original_size = {width, height};
    result.width = width;
    result.height = height;

    if (!too_long && !too_heavy) {
        image.reset();
        result.data = std::move(data);
        result.note = NOTE_UNTOUCHED;
        return result;
    }

    check_decodable(image.get());
    if (!too_long) {
        // Still above the limit after this is possible (noisy photographs); the JPEG is sent
        // anyway and the client's own, higher byte limit decides.
        result.data = _encode(image.get(), true);
        result.note = NOTE_RECOMPRESSED;
        return result;
    }

    const double scale = static_cast<double>(max_long_edge) / long_edge;
    const int new_width = std::max(1, static_cast<int>(std::trunc(width * scale)));
    const int new_height = std::max(1, static_cast<int>(std::trunc(height * scale)));
    VipsRef rgb = to_rgb8(image.get());
    VipsRef resized = resample(rgb.get(), new_width, new_height);
    result.data = _encode(resized.get(), too_heavy);
    // A 12-megapixel phone photograph of 3.7 MB with ordinary sensor noise gave a 27 MB PNG,
    // which the service refuses; as JPEG it is read, and no page that went before changes.
    if (!too_heavy && result.data.size() > images::MAX_SENT_BYTES) {
        // The source is read once, in order: the pixels come back from the PNG just made.
        const std::string png = std::move(result.data);
        const VipsRef exact = open_image_buffer(png);
        result.data = _encode(exact.get(), true);
    }
    result.width = new_width;
    result.height = new_height;
    result.resized = true;
    result.note = resize_note(long_edge, max_long_edge);
    return result;
}

// Bytes the encoders hold for the image prepare_image would make: with optimised Huffman tables
// libjpeg keeps every DCT coefficient of the image (two bytes for each of three components per
// pixel at 4:4:4), 52 MB for an A4 scan at 300 dpi; the PNG encoder holds the resampled pixels
// (three bytes a pixel) and their compressed data (up to about one and a half for a noisy
// photograph). 0 for bytes sent untouched. Two phone photographs fit the budget at once.
std::size_t working_bytes(std::string_view data, int max_long_edge) {
    const VipsRef image = open_image_buffer(data);
    double width = vips_image_get_width(image.get());
    double height = vips_image_get_height(image.get());
    if (width * height > static_cast<double>(images::MAX_DECODE_PIXELS)) return 0;  // refused
    const double long_edge = std::max(width, height);
    const bool too_long = long_edge > max_long_edge;
    if (!too_long && data.size() <= images::MAX_RAW_BYTES) return 0;  // untouched
    if (too_long) {
        width = std::trunc(width * max_long_edge / long_edge);
        height = std::trunc(height * max_long_edge / long_edge);
    }
    const bool as_png = too_long && data.size() <= images::MAX_RAW_BYTES;
    return static_cast<std::size_t>((as_png ? 4.5 : 6.0) * width * height);
}

}  // namespace

PreparedImage prepare_image(std::string data, int max_long_edge) {
    if (max_long_edge < 1) throw std::invalid_argument("max_long_edge must be at least 1");
    const std::string_view format = sniff_format(data);
    // Claimed before libvips is entered: a thread waiting for room must not hold back one that
    // waits to use libvips alone (vips_guarded), nor the other way round.
    std::size_t working = 0;
    vips_guarded(format, [&] { working = working_bytes(data, max_long_edge); });
    const MemoryClaim claim(page_memory_budget(), working);
    PreparedImage result;
    vips_guarded(format, [&] { result = prepare_unguarded(data, max_long_edge); });
    return result;
}

PreparedImage prepare_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw std::filesystem::filesystem_error("cannot read file", path, error);
    std::string bytes(size, '\0');
    std::ifstream in(path, std::ios::binary);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
        throw std::filesystem::filesystem_error("cannot read file", path,
                                                std::make_error_code(std::errc::io_error));
    return prepare_image(std::move(bytes));
}

std::string displayable_format(std::string_view data) {
    std::string format;
    vips_guarded(sniff_format(data), [&] {
        format = accepted_format(data);
        const VipsRef image = open_image_buffer(data);
        check_decodable(image.get());
    });
    return format;
}

std::string display_png(std::string_view data) {
    std::string png;
    vips_guarded(sniff_format(data), [&] {
        const VipsRef image = open_image_buffer(data);
        check_decodable(image.get());
        const VipsRef rgb = to_rgb8(image.get());
        void* buffer = nullptr;
        size_t size = 0;
        // Only for display: the fastest compression will do.
        if (vips_pngsave_buffer(rgb.get(), &buffer, &size, "compression", 1, nullptr))
            throw vips_failure("cannot encode PNG");
        png = take_vips_buffer(buffer, size);
    });
    return png;
}

std::string tiff_frame_png(std::string_view data, int frame) {
    std::string png;
    vips_guarded("tiff", [&] {
        if (sniff_format(data) != "tiff")
            throw ImageError(explain_image_failure("tiff", "no TIFF signature"));
        const VipsRef image = open_image_buffer(data, frame);
        check_decodable(image.get());
        void* buffer = nullptr;
        size_t size = 0;
        // zlib's default level: level 9 takes about four times as long on photographs for a
        // fifth less. Frames keep their own colours and depth, which encode_png does not hold.
        if (vips_pngsave_buffer(image.get(), &buffer, &size, "compression", 6, nullptr))
            throw vips_failure("cannot encode PNG");
        png = take_vips_buffer(buffer, size);
    });
    return png;
}

}  // namespace tavilo
