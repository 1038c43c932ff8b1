#pragma once
// Small libvips helpers for fixtures and benchmarks.
#include <vips/vips.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/intake/vips_codec.h"

namespace tavilo::testkit {

// One libvips call that makes an image: make(&out) returns non-zero on failure, which throws
// std::runtime_error with libvips' text.
template <typename Make>
VipsRef vips_make(Make&& make) {
    VipsImage* out = nullptr;
    if (make(&out)) throw std::runtime_error(vips_error_buffer());
    return VipsRef(out);
}

// The bytes of a buffer libvips allocated, which is freed.
inline std::string take_vips_bytes(void* buffer, std::size_t size) {
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

}  // namespace tavilo::testkit
