#include "core/intake/mupdf_context.h"

#include <mupdf/pdf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/intake/explain.h"
#include "core/intake/pages.h"
#include "core/platform/memory.h"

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

// MuPDF's allocations pass through here so that renderings can be held back while it holds much.
std::atomic<std::size_t> bytes_in_use{0};

void* counted_malloc(void*, size_t size) {
    void* block = std::malloc(size);
    bytes_in_use.fetch_add(heap_block_size(block), std::memory_order_relaxed);
    return block;
}

void* counted_realloc(void*, void* old, size_t size) {
    const std::size_t before = heap_block_size(old);
    void* block = std::realloc(old, size);
    if (block || size == 0) {  // a failed realloc leaves the old block as it was
        bytes_in_use.fetch_add(heap_block_size(block), std::memory_order_relaxed);
        bytes_in_use.fetch_sub(before, std::memory_order_relaxed);
    }
    return block;
}

void counted_free(void*, void* block) {
    bytes_in_use.fetch_sub(heap_block_size(block), std::memory_order_relaxed);
    std::free(block);
}

// Created on first use and kept for the life of the process: clones share its resource store.
fz_context* base_context() {
    static fz_context* base = [] {
        give_large_blocks_back();  // before the first page is rendered
        static const fz_locks_context locks{nullptr, lock_mutex, unlock_mutex};
        static const fz_alloc_context alloc{nullptr, counted_malloc, counted_realloc, counted_free};
        fz_context* ctx = fz_new_context(&alloc, &locks, STORE_BYTES);
        if (ctx) {
            fz_set_error_callback(ctx, ignore_message, nullptr);
            fz_set_warning_callback(ctx, ignore_message, nullptr);
        }
        return ctx;
    }();
    return base;
}

std::size_t saturating_product(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        return std::numeric_limits<std::size_t>::max();
    return a * b;
}

std::size_t saturating_sum(std::size_t a, std::size_t b) {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max()
                                                           : a + b;
}

// Components of an image's decoded pixels: 1 for masks and grey, 4 for CMYK, the profile's own
// count for ICC, the base's for an indexed space, else 3.
std::size_t image_components(fz_context* ctx, pdf_obj* image) {
    if (pdf_dict_get_bool(ctx, image, PDF_NAME(ImageMask))) return 1;
    pdf_obj* space = pdf_dict_get(ctx, image, PDF_NAME(ColorSpace));
    for (int depth = 0; depth < 3 && pdf_is_array(ctx, space); ++depth) {
        pdf_obj* family = pdf_array_get(ctx, space, 0);
        if (pdf_name_eq(ctx, family, PDF_NAME(ICCBased))) {
            const int n = pdf_dict_get_int(ctx, pdf_array_get(ctx, space, 1), PDF_NAME(N));
            return n > 0 && n <= 32 ? static_cast<std::size_t>(n) : 3;
        }
        space = pdf_name_eq(ctx, family, PDF_NAME(Indexed)) ? pdf_array_get(ctx, space, 1) : family;
    }
    if (pdf_name_eq(ctx, space, PDF_NAME(DeviceGray)) ||
        pdf_name_eq(ctx, space, PDF_NAME(CalGray)) || pdf_name_eq(ctx, space, PDF_NAME(G)))
        return 1;
    if (pdf_name_eq(ctx, space, PDF_NAME(DeviceCMYK)) || pdf_name_eq(ctx, space, PDF_NAME(CMYK)))
        return 4;
    return 3;
}

std::size_t image_bytes(fz_context* ctx, pdf_obj* image) {
    const int width = pdf_dict_get_int(ctx, image, PDF_NAME(Width));
    const int height = pdf_dict_get_int(ctx, image, PDF_NAME(Height));
    if (width <= 0 || height <= 0) return 0;
    return saturating_product(
        saturating_product(static_cast<std::size_t>(width), static_cast<std::size_t>(height)),
        image_components(ctx, image));
}

// Decoded bytes of the images (soft masks included) that resources name, and of those of the
// forms they name, down to a few levels; `visited` bounds the work on a huge or looping tree.
std::size_t resource_image_bytes(fz_context* ctx, pdf_obj* resources, int depth, int& visited) {
    pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
    const int count = pdf_dict_len(ctx, xobjects);
    std::size_t total = 0;
    for (int i = 0; i < count && visited < 10'000; ++i, ++visited) {
        pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
        pdf_obj* subtype = pdf_dict_get(ctx, xobject, PDF_NAME(Subtype));
        if (pdf_name_eq(ctx, subtype, PDF_NAME(Image))) {
            total = saturating_sum(total, image_bytes(ctx, xobject));
            total = saturating_sum(total,
                                   image_bytes(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(SMask))));
        } else if (pdf_name_eq(ctx, subtype, PDF_NAME(Form)) && depth < 3) {
            total = saturating_sum(
                total, resource_image_bytes(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Resources)),
                                            depth + 1, visited));
        }
    }
    return total;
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

std::size_t mupdf_bytes_in_use() { return bytes_in_use.load(std::memory_order_relaxed); }

std::size_t mupdf_rendering_bytes(fz_context* ctx, fz_page* page, fz_irect box) {
    const std::size_t width = static_cast<std::size_t>(std::max(0, box.x1 - box.x0));
    const std::size_t height = static_cast<std::size_t>(std::max(0, box.y1 - box.y0));
    const std::size_t pixels = saturating_product(saturating_product(width, height), 3);
    pdf_page* pdf = pdf_page_from_fz_page(ctx, page);
    if (!pdf) return pixels;
    int visited = 0;
    const std::size_t images = resource_image_bytes(ctx, pdf_page_resources(ctx, pdf), 0, visited);
    if (images == 0) return pixels;
    return saturating_sum(saturating_sum(pixels, pixels), images);
}

MemoryBudget& page_memory_budget() {
    static MemoryBudget budget(PAGE_MEMORY_BUDGET_BYTES, mupdf_bytes_in_use);
    return budget;
}

}  // namespace tavilo
