#pragma once
// Small libvips helpers shared by image preparation and the test PDF writer. The helpers below
// VipsRef throw VipsFailed; the public image functions call them inside vips_guarded.
#include <vips/vips.h>

#include <filesystem>
#include <functional>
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

// A libvips call failed. Its text names only the step that failed: the error buffer, the only
// place libvips keeps the reason, is shared by every thread. vips_guarded turns it into an
// ImageError with this failure's own reason.
class VipsFailed : public ImageError {
  public:
    using ImageError::ImageError;
};

VipsFailed vips_failure(std::string_view step);

// Runs work, which calls libvips, alongside other threads' work. When work fails, it is run
// once more with no other guarded work running, so that libvips' error buffer then holds this
// failure's text alone: the ImageError thrown then says the cause for format (as
// sniff_format names it, or empty) with libvips' first line, the same on every run. Other
// failures of work pass unchanged. Guarded work never calls vips_guarded itself (the second
// run waits for every other to end).
void vips_guarded(std::string_view format, const std::function<void()>& work);

// The accepted format the bytes begin like ("jpeg", "png", "tiff", "webp" or "bmp"), by their
// leading signature alone; empty for any other.
std::string_view sniff_format(std::string_view data);

// Opens an image from bytes, reading the header only, with the loader of the format the bytes
// begin like. The image points into data without a copy: data must outlive it. Only BMP,
// JPEG, PNG, TIFF and WebP are accepted; damaged pixel data fails when the pixels are decoded.
// page: the 0-based frame of a TIFF.
VipsRef open_image_buffer(std::string_view data, int page = 0);

// The accepted format of bytes (see sniff_format). Throws ImageError for any other, telling
// apart a format that is not accepted from bytes that are no known image at all.
std::string accepted_format(std::string_view data);

// Refuses to decode an image whose header claims more than images::MAX_DECODE_PIXELS.
void check_decodable(VipsImage* image);

// 8-bit sRGB with three bands: alpha dropped (not blended), grey, palette and 16-bit converted.
VipsRef to_rgb8(VipsImage* image);

}  // namespace tavilo
