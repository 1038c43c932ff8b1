#pragma once
// MuPDF contexts for use from several threads at once: one process-wide base context with lock
// callbacks, and a clone of it for every call, so no two threads share an exception stack.
#include <mupdf/fitz.h>

#include <filesystem>
#include <string>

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

}  // namespace tavilo
