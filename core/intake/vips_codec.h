#pragma once
// Small libvips helpers shared by image preparation and the test PDF writer.
#include <vips/vips.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/intake/images.h"

namespace tavilo {

// Owns one reference to a VipsImage.
class VipsRef {
  public:
    VipsRef() = default;
    explicit VipsRef(VipsImage* image) : image_(image) {}
    ~VipsRef() { reset(); }
    VipsRef(VipsRef&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
    VipsRef& operator=(VipsRef&& other) noexcept {
        if (this != &other) {
            reset();
            image_ = other.image_;
            other.image_ = nullptr;
        }
        return *this;
    }
    VipsRef(const VipsRef&) = delete;
    VipsRef& operator=(const VipsRef&) = delete;

    VipsImage* get() const { return image_; }
    void reset() {
        if (image_) g_object_unref(image_);
        image_ = nullptr;
    }

  private:
    VipsImage* image_ = nullptr;
};

// The failure libvips just reported, as an ImageError with libvips' text.
ImageError vips_failure(std::string_view fallback);

// Opens an image from bytes, reading the header only. The image points into data without a
// copy: data must outlive it. Only BMP, JPEG, PNG, TIFF and WebP are accepted; damaged pixel
// data fails when the pixels are decoded.
VipsRef open_image_buffer(std::string_view data);

// The accepted format of bytes, as an image library names it: "jpeg", "png", "tiff", "webp" or
// "bmp". Throws ImageError for any other.
std::string accepted_format(std::string_view data);

// Refuses to decode an image whose header claims more than images::MAX_DECODE_PIXELS.
void check_decodable(VipsImage* image);

// 8-bit sRGB with three bands: alpha dropped (not blended), grey, palette and 16-bit converted.
VipsRef to_rgb8(VipsImage* image);

}  // namespace tavilo
