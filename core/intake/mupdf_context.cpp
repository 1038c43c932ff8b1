#include "core/intake/mupdf_context.h"

#include <array>
#include <mutex>

#include "core/intake/explain.h"
#include "core/intake/pages.h"

namespace tavilo {
namespace {

std::array<std::mutex, FZ_LOCK_MAX> mupdf_mutexes;

void lock_mutex(void*, int lock) { mupdf_mutexes[lock].lock(); }
void unlock_mutex(void*, int lock) { mupdf_mutexes[lock].unlock(); }

// Failures reach the caller as exceptions with MuPDF's text; nothing is printed.
void ignore_message(void*, const char*) {}

// Every PDF is opened anew for each page, so what the store keeps of a closed document is
// never used again; a small store lets it go instead of letting it pile up to MuPDF's 256 MB.
constexpr size_t STORE_BYTES = 32u << 20;

// Created on first use and kept for the life of the process: clones share its resource store.
fz_context* base_context() {
    static fz_context* base = [] {
        static const fz_locks_context locks{nullptr, lock_mutex, unlock_mutex};
        fz_context* ctx = fz_new_context(nullptr, &locks, STORE_BYTES);
        if (ctx) {
            fz_set_error_callback(ctx, ignore_message, nullptr);
            fz_set_warning_callback(ctx, ignore_message, nullptr);
        }
        return ctx;
    }();
    return base;
}

}  // namespace

MupdfContext::MupdfContext() {
    fz_context* base = base_context();
    if (base) ctx_ = fz_clone_context(base);
    if (!ctx_) throw PdfError(explain_pdf_failure("out of memory: cannot create a MuPDF context"));
    fz_set_error_callback(ctx_, ignore_message, nullptr);
    fz_set_warning_callback(ctx_, ignore_message, nullptr);
}

MupdfContext::~MupdfContext() { fz_drop_context(ctx_); }

std::string mupdf_file_name(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tavilo
