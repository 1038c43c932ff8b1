#pragma once
// Makes one page's bytes fit to send, doing as little as possible: bytes within both limits
// go out untouched; a too-long image is resampled; a merely too-heavy one is re-compressed.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

typedef struct _VipsImage VipsImage;

namespace tavilo {

// Constants of the image module (pages::MAX_LONG_EDGE_PX is the renderer's own limit).
namespace images {
// Longest edge in pixels; longer images are resampled.
inline constexpr int MAX_LONG_EDGE_PX = 4000;
// Byte count above which an image is re-compressed. The service client's refusal limit of
// 18,000,000 bytes is a separate constant of the client.
inline constexpr std::size_t MAX_RAW_BYTES = 13'000'000;
// The most the service takes (the client refuses more, by its own constant of the same value).
// A resampled image whose PNG is larger goes as JPEG instead.
inline constexpr std::size_t MAX_SENT_BYTES = 18'000'000;
// Decoding refuses images whose header claims more pixels than this (decompression bombs).
inline constexpr long long MAX_DECODE_PIXELS = 200'000'000;
}  // namespace images

inline constexpr const char* NOTE_UNTOUCHED = "無加工（サーバー側の上限に収まっている）";
inline constexpr const char* NOTE_RECOMPRESSED = "画素は変えずに再圧縮（縮小はしていない）";

// libvips could not read, decode or encode an image, or refused it before decoding
// (unsupported format, too many pixels). The text is one line for the person: a short
// Japanese cause, then libvips' own first line in parentheses (see explain.h).
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct PreparedImage {
    std::string data;  // the bytes to send; on the untouched path the caller's own bytes
    int width = 0;     // pixel size of the image in data
    int height = 0;
    bool resized = false;                 // the pixels were resampled
    std::pair<int, int> original_size{};  // (width, height) of the input image
    std::string note;                     // what was done, one of the three note texts

    std::size_t byte_size() const { return data.size(); }
};

// Prepares one page's bytes (BMP, JPEG, PNG, TIFF or WebP). Taken by value so that a caller
// who moves its bytes in gets them back on the untouched path without a copy.
// A too-heavy image whose full-size JPEG is still above MAX_RAW_BYTES is returned as that JPEG
// with the re-compression note; the client's own byte limit then decides. A resampled image
// is PNG unless its PNG would pass MAX_SENT_BYTES (a noisy phone photograph): then JPEG.
// Throws ImageError.
PreparedImage prepare_image(std::string data, int max_long_edge = images::MAX_LONG_EDGE_PX);

// prepare_image of the whole content of the file, with the default limit.
PreparedImage prepare_file(const std::filesystem::path& path);

// Encodes a decoded image: JPEG (prefer_jpeg) as 8-bit RGB, alpha dropped, baseline, quality
// 92, 4:4:4, optimised Huffman tables; otherwise 8-bit RGB PNG by encode_png.
std::string _encode(VipsImage* image, bool prefer_jpeg);

// What the window may decode: the format ("jpeg", "png", "tiff", "webp" or "bmp") of bytes that
// preparation would also accept, after the same refusals (other formats, too many pixels),
// reading the header only. Throws ImageError.
std::string displayable_format(std::string_view data);

// The image as 8-bit RGB PNG at a fast compression, for a viewer that has no decoder of its
// own for the format; the same refusals first. Throws ImageError.
std::string display_png(std::string_view data);

// One frame (0-based top-level directory, as tiff_page_frames numbers them) of TIFF bytes on
// its own, as PNG: lossless, in the frame's own colours
// (what PNG cannot hold converted by libvips), at zlib's default compression. The same frame
// gives the same bytes on every call. Throws ImageError.
std::string tiff_frame_png(std::string_view data, int frame);

// Releases libvips' per-thread buffers; call at the end of a worker thread that prepared
// images. Harmless on a thread that never did.
void image_thread_shutdown();

}  // namespace tavilo
