#include "core/intake/vips_init.h"

#include <vips/vips.h>

#include <mutex>
#include <string>

#include "core/intake/images.h"

namespace tavilo {

void ensure_vips() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        if (VIPS_INIT("tavilo") != 0) {
            char* text = vips_error_buffer_copy();
            failure = text && *text ? text : "libvips could not start";
            g_free(text);
            return;
        }
        // The operation cache would keep images that point into callers' buffers after those
        // buffers are gone, and could hand out such an image for a new buffer at the same
        // address. Every image here is used once, so caching gains nothing.
        vips_cache_set_max(0);
    });
    if (!failure.empty()) throw ImageError(failure);
}

void image_thread_shutdown() { vips_thread_shutdown(); }

}  // namespace tavilo
