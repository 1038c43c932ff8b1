#pragma once
// Lossless PNG of 8-bit pixels, compressed by libdeflate. The pixels are filtered in place and
// compressed as one block, so a page costs its pixels once plus its compressed size.
#include <cstddef>
#include <memory>
#include <string>

namespace tavilo {

// 8-bit pixels laid out for PNG: every row is preceded by one free byte, where its filter type
// goes. Renderers write straight into row(y).
class PngCanvas {
  public:
    // channels: 1 (grey) or 3 (RGB). Throws std::invalid_argument for other channel counts or
    // sizes below 1 or beyond what PNG can hold; std::bad_alloc when memory is short.
    PngCanvas(int width, int height, int channels);

    int width() const { return width_; }
    int height() const { return height_; }
    int channels() const { return channels_; }
    // Bytes from one row's pixels to the next row's: 1 + width * channels.
    std::size_t stride() const { return stride_; }
    std::size_t byte_size() const { return stride_ * static_cast<std::size_t>(height_); }
    unsigned char* row(int y) { return data_.get() + static_cast<std::size_t>(y) * stride_ + 1; }
    const unsigned char* row(int y) const {
        return data_.get() + static_cast<std::size_t>(y) * stride_ + 1;
    }

    // The whole buffer, filter bytes included (for encode_png).
    unsigned char* data() { return data_.get(); }

    // Frees the pixels; the canvas is then empty.
    void release();

  private:
    int width_;
    int height_;
    int channels_;
    std::size_t stride_;
    std::unique_ptr<unsigned char[]> data_;  // left uninitialised: the renderer fills it
};

// libdeflate's level: measured on rendered text pages, scans and photographs, level 6 is both
// smaller and several times faster than zlib's level 9; its levels 10 to 12 are smaller still
// but slower than zlib 9 (a text page: 6 s against 1.8 s).
inline constexpr int PNG_DEFLATE_LEVEL = 6;

// The PNG of the canvas's pixels, in the canvas's channels; dpi > 0 records the resolution
// (pHYs). Rows are either all left unfiltered (rendered text: long runs that repeat) or each
// given the filter that leaves the smallest differences (photographs and scans), whichever
// compresses a sample of rows smaller. The same pixels always give the same bytes.
// The canvas is consumed: released before the result is assembled, so that a page's pixels
// and both copies of its compressed data are never held at once. Throws std::bad_alloc when
// memory is short.
std::string encode_png(PngCanvas& canvas, int dpi = 0);

}  // namespace tavilo
