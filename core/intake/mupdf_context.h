#pragma once
// MuPDF contexts for use from several threads at once: one process-wide base context with lock
// callbacks, and a clone of it for every call, so no two threads share an exception stack.
// The base context counts what MuPDF holds, which meters the budget of page memory.
#include <mupdf/fitz.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/platform/memory.h"

namespace tavilo {

// A context of its own for one call, cloned from the base context; dropped at scope end.
// Throws PdfError when MuPDF cannot provide one.
class MupdfContext {
  public:
    MupdfContext();
    ~MupdfContext();
    MupdfContext(const MupdfContext&) = delete;
    MupdfContext& operator=(const MupdfContext&) = delete;

    fz_context* get() const { return ctx_; }

  private:
    fz_context* ctx_ = nullptr;
};

// MuPDF takes file names as UTF-8 on every platform.
std::string mupdf_file_name(const std::filesystem::path& path);

// Bytes MuPDF holds right now in every context of the process, its store included.
std::size_t mupdf_bytes_in_use();

// What a rendering of the page into the pixel box holds at its height: the pixels (RGB, three
// bytes each) and, for every image the page's resources name (forms' too, a few levels deep),
// its decoded pixels plus one more page of pixels for drawing it scaled. MuPDF decodes an image
// whole before scaling it, so a scan embedded at 600 dpi costs more than the page itself.
// Throws MuPDF errors (call it inside fz_try).
std::size_t mupdf_rendering_bytes(fz_context* ctx, fz_page* page, fz_irect box);

// Memory for page renderings and whole-image encoders in flight, all threads together, metered
// by mupdf_bytes_in_use. Six pages rendered at once each held their pixels (34 MB for an A0
// sheet fitted to 4000 pixels) and every image decoded whole, which with large pages passed
// 600 MB; a few at a time take no longer on two cores, and each page is still rendered whole,
// so its bytes (its ledger key) stay the same. Four A4 pages at 300 dpi (26 MB each) render
// at once; the encoded pages waiting beside them (up to 25 MB each for a scan) are not counted.
inline constexpr std::size_t PAGE_MEMORY_BUDGET_BYTES = 128u << 20;

MemoryBudget& page_memory_budget();

}  // namespace tavilo
