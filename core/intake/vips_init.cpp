#include "core/intake/vips_init.h"

#include <vips/vips.h>

// After vips.h, whose types it uses.
#include <vips/vector.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/intake/images.h"
#include "core/platform/memory.h"

namespace tavilo {
namespace {

// libvips reports each failure in its error buffer, which the pages' texts come from; its
// warnings (and libtiff's, which it passes on as its own) only repeat them, one line per tile
// of a broken image, and flooded standard error. Criticals and errors still print.
void drop_warning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Whether libvips was started in this process: a thread of a read that prepared no image
// (every page found through the memo) must not ask libvips to let go of anything.
std::atomic<bool> vips_started{false};

}  // namespace

void ensure_vips() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        give_large_blocks_back();  // before the first image is decoded or encoded
        // Info and debug lines stay GLib's (shown with G_MESSAGES_DEBUG=VIPS).
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          drop_warning, nullptr);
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
        // The run-time compiled vector loops of liborc 0.4.33 free their code without a lock
        // that covers every thread: decoding pages on several threads crashed inside
        // orc_code_free about once in thirty runs. The plain C loops are safe.
        vips_vector_set_enabled(FALSE);
        vips_started = true;
    });
    if (!failure.empty()) throw ImageError(failure);
}

void image_thread_shutdown() {
    if (vips_started) vips_thread_shutdown();
}

}  // namespace tavilo
