#include "core/intake/vips_codec.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/intake/explain.h"
#include "core/intake/vips_init.h"

namespace tavilo {
namespace {

using namespace std::literals;

// Leading bytes of the accepted formats. Bytes are given to their own format's loader rather
// than to libvips' search over all loaders: that search hands a TIFF whose header is damaged
// to ImageMagick, which then fails as if the file were of some other format.
struct Signature {
    std::string_view format;
    std::string_view lead;
    std::string_view at_8;  // also required at offset 8 (WebP's RIFF form type)
};
constexpr std::array<Signature, 8> SIGNATURES = {{
    {"jpeg", "\xFF\xD8"sv, {}},
    {"png", "\x89PNG\r\n\x1A\n"sv, {}},
    {"tiff", "II*\0"sv, {}},
    {"tiff", "MM\0*"sv, {}},
    {"tiff", "II+\0"sv, {}},  // BigTIFF
    {"tiff", "MM\0+"sv, {}},
    {"webp", "RIFF"sv, "WEBP"sv},
    // ImageMagick reads many more formats (some through outside programs), so it is used for
    // BMP only.
    {"bmp", "BM"sv, {}},
}};

using BufferLoader = int (*)(void* buf, size_t len, VipsImage** out, ...);

// The loader of an accepted format other than TIFF (whose loader also takes the frame).
BufferLoader loader_of(std::string_view format) {
    if (format == "jpeg") return vips_jpegload_buffer;
    if (format == "png") return vips_pngload_buffer;
    if (format == "webp") return vips_webpload_buffer;
    return vips_magickload_buffer;
}

// Lets any number of threads use libvips together, or one thread alone. A thread waiting to be
// alone holds back new arrivals, so that it never waits behind a steady stream of pages
// (std::shared_mutex makes no such promise: glibc's lets readers overtake a waiting writer).
class VipsUse {
  public:
    void enter_together() {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [this] { return !alone_ && waiting_alone_ == 0; });
        ++together_;
    }
    void leave_together() {
        std::lock_guard hold(lock_);
        if (--together_ == 0) changed_.notify_all();
    }
    void enter_alone() {
        std::unique_lock hold(lock_);
        ++waiting_alone_;
        changed_.wait(hold, [this] { return !alone_ && together_ == 0; });
        --waiting_alone_;
        alone_ = true;
    }
    void leave_alone() {
        std::lock_guard hold(lock_);
        alone_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int together_ = 0;
    int waiting_alone_ = 0;
    bool alone_ = false;
};

VipsUse& vips_use() {
    static VipsUse use;
    return use;
}

struct Together {
    Together() { vips_use().enter_together(); }
    ~Together() { vips_use().leave_together(); }
    Together(const Together&) = delete;
    Together& operator=(const Together&) = delete;
};

struct Alone {
    Alone() { vips_use().enter_alone(); }
    ~Alone() { vips_use().leave_alone(); }
    Alone(const Alone&) = delete;
    Alone& operator=(const Alone&) = delete;
};

}  // namespace

VipsFailed vips_failure(std::string_view step) { return VipsFailed(std::string(step)); }

void vips_guarded(std::string_view format, const std::function<void()>& work) {
    ensure_vips();
    {
        Together together;
        try {
            work();
            return;
        } catch (const VipsFailed&) {
            // The buffer may hold other threads' text by now: run again alone.
        }
    }
    Alone alone;
    vips_error_clear();
    try {
        work();  // a failure for want of memory may pass the second time
    } catch (const VipsFailed&) {
        char* text = vips_error_buffer_copy();  // takes the text and clears the buffer
        std::string library_text = text ? text : "";
        g_free(text);
        throw ImageError(explain_image_failure(format, library_text));
    }
}

std::string_view sniff_format(std::string_view data) {
    for (const Signature& signature : SIGNATURES) {
        if (data.starts_with(signature.lead) &&
            (signature.at_8.empty() ||
             (data.size() >= 8 && data.substr(8).starts_with(signature.at_8))))
            return signature.format;
    }
    return {};
}

std::string accepted_format(std::string_view data) {
    ensure_vips();
    const std::string_view format = sniff_format(data);
    if (!format.empty()) return std::string(format);
    // Only to tell the person which it is; libvips' own text adds nothing. ImageMagick's loader
    // guesses over hundreds of formats and takes many damaged files of ours (a BMP whose file
    // header is gone) for one of them: it names no other format.
    const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
    if (!loader) throw ImageError(std::string(explain::NOT_AN_IMAGE));
    if (std::string_view(loader).starts_with("VipsForeignLoadMagick"))
        throw ImageError(std::string(explain::DAMAGED_IMAGE));
    throw ImageError(std::string(explain::UNSUPPORTED_IMAGE));
}

VipsRef open_image_buffer(std::string_view data, int page) {
    const std::string format = accepted_format(data);
    void* bytes = const_cast<char*>(data.data());  // libvips only reads it
    VipsImage* image = nullptr;
    const int failed =
        format == "tiff"
            ? vips_tiffload_buffer(bytes, data.size(), &image, "page", page, "access",
                                   VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr)
            : loader_of(format)(bytes, data.size(), &image, "access", VIPS_ACCESS_SEQUENTIAL,
                                "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    if (failed) throw vips_failure("cannot read the image header");
    // One worker per image. With several, libvips 8.14 now and then drops a loader's failure
    // in one worker and hands on the rows it could not decode as if they were whole (seen on
    // cut JPEGs and undecodable TIFFs of a few hundred rows or less): whether a damaged page
    // failed or was sent depended on how busy the machine was. Pages are prepared on several
    // threads at once, which keeps the cores busy; one photograph resampled alone takes a
    // third longer (0.33 s against 0.44 s for 6000 × 4000).
    vips_image_set_int(image, VIPS_META_CONCURRENCY, 1);
    return VipsRef(image);
}

void check_decodable(VipsImage* image) {
    const long long pixels =
        static_cast<long long>(vips_image_get_width(image)) * vips_image_get_height(image);
    if (pixels > images::MAX_DECODE_PIXELS)
        throw ImageError("画素数が多すぎます（" + std::to_string(vips_image_get_width(image)) +
                         "×" + std::to_string(vips_image_get_height(image)) + "）");
}

VipsRef to_rgb8(VipsImage* image) {
    VipsRef current(image);
    g_object_ref(image);
    VipsImage* out = nullptr;
    if (vips_image_hasalpha(current.get())) {
        if (vips_extract_band(current.get(), &out, 0, "n", current.get()->Bands - 1, nullptr))
            throw vips_failure("cannot drop the alpha channel");
        current = VipsRef(out);
    }
    if (vips_colourspace(current.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr))
        throw vips_failure("cannot convert to RGB");
    current = VipsRef(out);
    if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(current.get(), &out, nullptr)) throw vips_failure("cannot convert");
        current = VipsRef(out);
    }
    // The pixel values are now plain sRGB; a profile of the source's colour space (CMYK, for
    // one) would no longer describe them.
    if (vips_copy(current.get(), &out, nullptr)) throw vips_failure("cannot copy");
    current = VipsRef(out);
    vips_image_remove(current.get(), VIPS_META_ICC_NAME);
    return current;
}

}  // namespace tavilo
