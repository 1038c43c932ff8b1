#include "core/intake/png_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tavilo {
namespace {

enum Filter : unsigned char { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };
constexpr Filter FILTERS[] = {NONE, SUB, UP, AVERAGE, PAETH};

// Rows compressed both ways to choose between them: 16 of every 128 (an eighth of the work).
constexpr int SAMPLE_BAND_ROWS = 16;
constexpr int SAMPLE_EVERY_ROWS = 128;
// The trial of the two filterings compresses at a fast level: the two differ by a sixth or more
// on the pages where the choice matters, far beyond what the level changes between them.
constexpr int TRIAL_DEFLATE_LEVEL = 2;
// Compressed data per IDAT chunk; a chunk's length must stay below 2^31.
constexpr std::size_t MAX_CHUNK_DATA = std::size_t{1} << 30;

int paeth_predictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// The filtered byte as a signed difference's size: what the usual heuristic sums per row.
unsigned magnitude(unsigned char value) { return value < 128 ? value : 256u - value; }

// Filters one row into out and returns the sum of magnitudes, giving up (returning more than
// limit) once the sum passes limit. prev is the unfiltered row above (zeros for the first).
template <int Bpp, Filter F>
std::uint64_t filter_row(const unsigned char* cur, const unsigned char* prev, std::size_t length,
                         unsigned char* out, std::uint64_t limit) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int a = i >= Bpp ? cur[i - Bpp] : 0;
        const int b = prev[i];
        int predicted = 0;
        if constexpr (F == SUB) predicted = a;
        if constexpr (F == UP) predicted = b;
        if constexpr (F == AVERAGE) predicted = (a + b) / 2;
        if constexpr (F == PAETH) predicted = paeth_predictor(a, b, i >= Bpp ? prev[i - Bpp] : 0);
        const auto value = static_cast<unsigned char>(cur[i] - predicted);
        out[i] = value;
        sum += magnitude(value);
        if (sum > limit) return sum;
    }
    return sum;
}

template <int Bpp>
std::uint64_t filter_row(Filter filter, const unsigned char* cur, const unsigned char* prev,
                         std::size_t length, unsigned char* out, std::uint64_t limit) {
    switch (filter) {
        case NONE:
            return filter_row<Bpp, NONE>(cur, prev, length, out, limit);
        case SUB:
            return filter_row<Bpp, SUB>(cur, prev, length, out, limit);
        case UP:
            return filter_row<Bpp, UP>(cur, prev, length, out, limit);
        case AVERAGE:
            return filter_row<Bpp, AVERAGE>(cur, prev, length, out, limit);
        case PAETH:
            break;
    }
    return filter_row<Bpp, PAETH>(cur, prev, length, out, limit);
}

std::uint64_t filter_row(int bpp, Filter filter, const unsigned char* cur,
                         const unsigned char* prev, std::size_t length, unsigned char* out,
                         std::uint64_t limit) {
    return bpp == 1 ? filter_row<1>(filter, cur, prev, length, out, limit)
                    : filter_row<3>(filter, cur, prev, length, out, limit);
}

// Chooses each row's filter by the smallest sum of magnitudes, the usual PNG heuristic for
// photographs.
class AdaptiveFilter {
  public:
    AdaptiveFilter(std::size_t length, int bpp)
        : length_(length), bpp_(bpp), trial_(length), best_(length), zeros_(length, 0) {}

    // Writes the filter type to out[0] and the filtered row to out[1..]; out may be the byte
    // before cur (filtering in place).
    void filter(const unsigned char* cur, const unsigned char* prev, unsigned char* out) {
        if (!prev) prev = zeros_.data();
        Filter chosen = NONE;
        std::uint64_t best_sum = std::numeric_limits<std::uint64_t>::max();
        for (Filter candidate : FILTERS) {
            const std::uint64_t sum =
                filter_row(bpp_, candidate, cur, prev, length_, trial_.data(), best_sum);
            if (sum < best_sum) {
                best_sum = sum;
                chosen = candidate;
                trial_.swap(best_);
            }
        }
        std::memmove(out + 1, best_.data(), length_);
        out[0] = chosen;
    }

  private:
    std::size_t length_;
    int bpp_;
    std::vector<unsigned char> trial_;
    std::vector<unsigned char> best_;
    std::vector<unsigned char> zeros_;
};

class Compressor {
  public:
    explicit Compressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {
        if (!compressor_) throw std::bad_alloc();
    }
    ~Compressor() { libdeflate_free_compressor(compressor_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Raw deflate size of data, for comparing two filterings.
    std::size_t deflated_size(const unsigned char* data, std::size_t size) {
        const std::size_t bound = libdeflate_deflate_compress_bound(compressor_, size);
        if (scratch_.size() < bound) scratch_.resize(bound);
        return libdeflate_deflate_compress(compressor_, data, size, scratch_.data(), bound);
    }

    // The zlib stream of data, written into out (resized to fit).
    std::size_t zlib(const unsigned char* data, std::size_t size,
                     std::unique_ptr<unsigned char[]>& out) {
        const std::size_t bound = libdeflate_zlib_compress_bound(compressor_, size);
        // Not initialised: the memory is touched only as far as the compressed data reaches.
        out.reset(new unsigned char[bound]);
        const std::size_t written =
            libdeflate_zlib_compress(compressor_, data, size, out.get(), bound);
        if (written == 0) throw std::runtime_error("PNG data did not fit its compression bound");
        return written;
    }

  private:
    libdeflate_compressor* compressor_;
    std::vector<unsigned char> scratch_;
};

// True when the adaptive filters compress a sample of the rows smaller than no filtering.
bool adaptive_wins(PngCanvas& canvas) {
    Compressor compressor(TRIAL_DEFLATE_LEVEL);
    const std::size_t length = canvas.stride() - 1;
    AdaptiveFilter adaptive(length, canvas.channels());
    std::vector<unsigned char> band(canvas.stride() * SAMPLE_BAND_ROWS);
    std::size_t unfiltered_size = 0;
    std::size_t filtered_size = 0;
    for (int first = 0; first < canvas.height(); first += SAMPLE_EVERY_ROWS) {
        const int rows = std::min(SAMPLE_BAND_ROWS, canvas.height() - first);
        for (int i = 0; i < rows; ++i) {
            const int y = first + i;
            canvas.row(y)[-1] = NONE;  // free until the final filtering writes it
            adaptive.filter(canvas.row(y), y > 0 ? canvas.row(y - 1) : nullptr,
                            band.data() + static_cast<std::size_t>(i) * canvas.stride());
        }
        const std::size_t size = static_cast<std::size_t>(rows) * canvas.stride();
        unfiltered_size += compressor.deflated_size(canvas.row(first) - 1, size);
        filtered_size += compressor.deflated_size(band.data(), size);
    }
    return filtered_size < unfiltered_size;
}

// Bottom up, so that the row above is still unfiltered when a row is filtered.
void filter_in_place(PngCanvas& canvas, bool adaptive) {
    if (!adaptive) {
        for (int y = 0; y < canvas.height(); ++y) canvas.row(y)[-1] = NONE;
        return;
    }
    AdaptiveFilter filter(canvas.stride() - 1, canvas.channels());
    for (int y = canvas.height() - 1; y >= 0; --y)
        filter.filter(canvas.row(y), y > 0 ? canvas.row(y - 1) : nullptr, canvas.row(y) - 1);
}

void append_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void append_chunk(std::string& out, std::string_view type, std::string_view data) {
    append_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t type_at = out.size();
    out.append(type);
    out.append(data);
    append_u32(out, static_cast<std::uint32_t>(
                        libdeflate_crc32(0, out.data() + type_at, out.size() - type_at)));
}

std::string u32_bytes(std::uint32_t value) {
    std::string bytes;
    append_u32(bytes, value);
    return bytes;
}

}  // namespace

PngCanvas::PngCanvas(int width, int height, int channels)
    : width_(width), height_(height), channels_(channels) {
    if (channels != 1 && channels != 3)
        throw std::invalid_argument("a PNG canvas holds 1 or 3 channels");
    constexpr int PNG_MAX_SIDE = std::numeric_limits<std::int32_t>::max();
    if (width < 1 || height < 1 || width > PNG_MAX_SIDE || height > PNG_MAX_SIDE)
        throw std::invalid_argument("a PNG canvas is at least 1 x 1 pixel");
    stride_ = 1 + static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    if (stride_ > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height))
        throw std::bad_alloc();
    data_.reset(new unsigned char[stride_ * static_cast<std::size_t>(height)]);
}

void PngCanvas::release() {
    data_.reset();
    width_ = height_ = 0;
    stride_ = 1;
}

std::string encode_png(PngCanvas& canvas, int dpi) {
    filter_in_place(canvas, adaptive_wins(canvas));
    Compressor compressor(PNG_DEFLATE_LEVEL);
    std::unique_ptr<unsigned char[]> compressed;
    const std::size_t size = compressor.zlib(canvas.data(), canvas.byte_size(), compressed);
    const int width = canvas.width();
    const int height = canvas.height();
    const int channels = canvas.channels();
    canvas.release();

    std::string png;
    png.reserve(size + 128);
    png.append("\x89PNG\r\n\x1a\n", 8);
    std::string header = u32_bytes(static_cast<std::uint32_t>(width)) +
                         u32_bytes(static_cast<std::uint32_t>(height));
    header.push_back(8);                      // bits per sample
    header.push_back(channels == 1 ? 0 : 2);  // grey or RGB
    header.append(3, '\0');                   // deflate, adaptive filtering, no interlace
    append_chunk(png, "IHDR", header);
    if (dpi > 0) {
        const auto per_metre = static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
        append_chunk(png, "pHYs", u32_bytes(per_metre) + u32_bytes(per_metre) + '\x01');
    }
    const auto* data = reinterpret_cast<const char*>(compressed.get());
    for (std::size_t at = 0; at < size; at += MAX_CHUNK_DATA)
        append_chunk(png, "IDAT", std::string_view(data + at, std::min(MAX_CHUNK_DATA, size - at)));
    append_chunk(png, "IEND", {});
    return png;
}

}  // namespace tavilo
