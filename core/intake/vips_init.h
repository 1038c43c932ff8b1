#pragma once
// libvips start-up, once per process and safe to call from any thread.

namespace tavilo {

// Starts libvips on first call; throws ImageError when it cannot start.
void ensure_vips();

}  // namespace tavilo
