#include "core/intake/tiff_pages.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

namespace tavilo {
namespace {

// The bytes libtiff reads: a file through a stream (which takes a wide name on Windows) or
// bytes in memory.
class Input {
  public:
    virtual ~Input() = default;
    virtual tmsize_t read(void* into, tmsize_t size) = 0;
    virtual toff_t seek(toff_t offset, int whence) = 0;
    virtual toff_t size() = 0;
};

class FileInput final : public Input {
  public:
    explicit FileInput(const std::filesystem::path& file) : in_(file, std::ios::binary) {}
    bool is_open() const { return in_.is_open(); }
    tmsize_t read(void* into, tmsize_t size) override {
        in_.clear();
        in_.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
        return static_cast<tmsize_t>(in_.gcount());
    }
    toff_t seek(toff_t offset, int whence) override {
        in_.clear();
        const auto way = whence == SEEK_CUR   ? std::ios::cur
                         : whence == SEEK_END ? std::ios::end
                                              : std::ios::beg;
        in_.seekg(static_cast<std::streamoff>(offset), way);
        const std::streamoff at = in_.tellg();
        return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
    }
    toff_t size() override {
        in_.clear();
        const std::streampos here = in_.tellg();
        in_.seekg(0, std::ios::end);
        const std::streamoff end = in_.tellg();
        in_.seekg(here);
        return end < 0 ? 0 : static_cast<toff_t>(end);
    }

  private:
    std::ifstream in_;
};

class MemoryInput final : public Input {
  public:
    explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
    tmsize_t read(void* into, tmsize_t size) override {
        const std::size_t left = at_ < bytes_.size() ? bytes_.size() - at_ : 0;
        const std::size_t count =
            std::min(left, static_cast<std::size_t>(std::max<tmsize_t>(0, size)));
        std::memcpy(into, bytes_.data() + at_, count);
        at_ += count;
        return static_cast<tmsize_t>(count);
    }
    toff_t seek(toff_t offset, int whence) override {
        const toff_t base = whence == SEEK_CUR ? at_ : whence == SEEK_END ? bytes_.size() : 0;
        at_ = static_cast<std::size_t>(base + offset);
        return at_;
    }
    toff_t size() override { return bytes_.size(); }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

Input& input_of(thandle_t handle) { return *static_cast<Input*>(handle); }
tmsize_t read_proc(thandle_t handle, void* into, tmsize_t size) {
    return input_of(handle).read(into, size);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    return input_of(handle).seek(offset, whence);
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return input_of(handle).size(); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// libtiff's messages for this walk are dropped here: the handlers libvips installs for the
// whole process would put them into its error buffer, where another page's failure would
// quote them. A directory that cannot be read ends the walk, which is all this needs to know.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The old SubfileType (tag 255) of the directory libtiff has read, 0 when it has none. libtiff
// ignores the tag on reading (it is deprecated), so its entry is read here from the bytes: a
// directory is a count of entries, each a tag, a type, a count and the value itself when it
// fits (TIFF 6.0, Section 2; BigTIFF widens the count and the entries).
std::uint16_t old_subfile_type(TIFF* tiff, Input& input) {
    const bool big = TIFFIsBigTIFF(tiff);
    const bool swapped = TIFFIsByteSwapped(tiff);
    const toff_t kept = input.seek(0, SEEK_CUR);
    auto number = [&](toff_t at, int bytes) -> std::optional<std::uint64_t> {
        unsigned char raw[8] = {};
        if (input.seek(at, SEEK_SET) != at || input.read(raw, bytes) != bytes) return std::nullopt;
        // "II" files are little-endian, "MM" ones big; swapped: not this machine's order.
        const bool little = (std::endian::native == std::endian::little) != swapped;
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(raw[little ? i : bytes - 1 - i]) << (8 * i);
        return value;
    };
    std::uint16_t found = 0;
    const toff_t directory = TIFFCurrentDirOffset(tiff);
    const int count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12, value_at = big ? 12 : 8;
    if (const auto entries = number(directory, count_bytes)) {
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(*entries, 4096); ++i) {
            const toff_t entry = directory + count_bytes + i * entry_bytes;
            const auto tag = number(entry, 2);
            if (!tag || *tag > TIFFTAG_OSUBFILETYPE) break;  // entries are sorted by tag
            if (*tag != TIFFTAG_OSUBFILETYPE) continue;
            if (const auto type = number(entry + 2, 2); type && *type == TIFF_SHORT)
                found = static_cast<std::uint16_t>(number(entry + value_at, 2).value_or(0));
            break;
        }
    }
    input.seek(kept, SEEK_SET);
    return found;
}

// Whether the directory libtiff has read is a page of its own. NewSubfileType (tag 254) bit 0:
// a reduced-resolution version of another image in the file, bit 2: a transparency mask for
// another image; the old SubfileType (tag 255) value 2: reduced-resolution image data.
// (TIFF 6.0, Section 8; https://www.awaresystems.be/imaging/tiff/tifftags/newsubfiletype.html
// and https://www.awaresystems.be/imaging/tiff/tifftags/subfiletype.html)
bool is_full_image(TIFF* tiff, Input& input) {
    std::uint32_t kind = 0;
    if (TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &kind) &&
        (kind & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) != 0)
        return false;
    return old_subfile_type(tiff, input) != OFILETYPE_REDUCEDIMAGE;
}

std::vector<int> page_frames(Input& input) {
    struct Options {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        ~Options() { TIFFOpenOptionsFree(options); }
    } opened;
    if (!opened.options) return {0};
    TIFFOpenOptionsSetErrorHandlerExtR(opened.options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opened.options, quiet, nullptr);
    // "m": read through the procedures above, never a memory mapping of them.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(
        TIFFClientOpenExt("tiff", "rm", &input, read_proc, write_proc, seek_proc, close_proc,
                          size_proc, map_proc, unmap_proc, opened.options),
        TIFFClose);
    if (!tiff) return {0};
    std::vector<int> frames;
    int directory = 0;
    do {
        if (is_full_image(tiff.get(), input)) frames.push_back(directory);
        ++directory;
    } while (TIFFReadDirectory(tiff.get()));
    if (frames.empty()) return {0};
    return frames;
}

}  // namespace

std::vector<int> tiff_file_page_frames(const std::filesystem::path& file) {
    FileInput input(file);
    if (!input.is_open()) return {0};
    return page_frames(input);
}

std::vector<int> tiff_page_frames(std::string_view bytes) {
    MemoryInput input(bytes);
    return page_frames(input);
}

}  // namespace tavilo
