// What a damaged, locked or unusual file becomes on the intake road: its pages in the plan, and
// the one-line Japanese text of each failure, which is the failing file's own even when pages
// fail together on several threads. Multi-frame TIFFs become one page per frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>
#include <vips/vips.h>

#include <QList>
#include <QString>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/intake/explain.h"
#include "core/intake/images.h"
#include "core/intake/pages.h"
#include "core/intake/tiff_pages.h"
#include "core/intake/vips_init.h"
#include "support.h"
#include "tools/testkit/hostile_files.h"
#include "tools/testkit/locked_pdf.h"

namespace {

using namespace tavilo;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
constexpr bool UNDER_THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool UNDER_THREAD_SANITIZER = true;
#else
constexpr bool UNDER_THREAD_SANITIZER = false;
#endif
#else
constexpr bool UNDER_THREAD_SANITIZER = false;
#endif

// Under ThreadSanitizer one failed decoding takes about a minute: libvips then frees buffers
// its worker threads wrote, and each such free passes through the tool's report filter. Those
// cases run in the other builds; failures in the header, which cost nothing, run in all.
bool too_slow_here(bool decodes) { return decodes && UNDER_THREAD_SANITIZER; }

// ---- fixtures ----

// Takes the output by reference: it is read only after the operation has set it.
VipsImage* checked(int status, VipsImage* const& image) {
    if (status != 0) throw std::runtime_error("fixture: " + std::string(vips_error_buffer()));
    return image;
}

// A flat sRGB image of one colour.
VipsImage* flat_rgb(int width, int height, std::vector<double> rgb) {
    ensure_vips();
    VipsImage* out = nullptr;
    VipsImage* black = checked(vips_black(&out, width, height, "bands", 3, nullptr), out);
    std::vector<double> ones(3, 1.0);
    VipsImage* lit = checked(vips_linear(black, &out, ones.data(), rgb.data(), 3, nullptr), out);
    g_object_unref(black);
    VipsImage* cast = checked(vips_cast_uchar(lit, &out, nullptr), out);
    g_object_unref(lit);
    VipsImage* tagged =
        checked(vips_copy(cast, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
    g_object_unref(cast);
    return tagged;
}

std::string saved(VipsImage* image, const char* format) {
    void* buffer = nullptr;
    size_t size = 0;
    const int failed = vips_image_write_to_buffer(image, format, &buffer, &size, nullptr);
    g_object_unref(image);
    if (failed) throw std::runtime_error("fixture: cannot save");
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

constexpr int FRAME_W = 40;
constexpr int FRAME_H = 30;
const std::vector<std::vector<double>> FRAME_COLOURS = {
    {200, 30, 30}, {30, 200, 30}, {30, 30, 200}};

// One TIFF frame per colour, FRAME_W × FRAME_H each: a tall image cut into pages.
std::string frames_tiff(const std::vector<std::vector<double>>& colours) {
    VipsImage* out = nullptr;
    VipsImage* tall = flat_rgb(FRAME_W, FRAME_H, colours[0]);
    for (std::size_t i = 1; i < colours.size(); ++i) {
        VipsImage* next = flat_rgb(FRAME_W, FRAME_H, colours[i]);
        VipsImage* joined =
            checked(vips_join(tall, next, &out, VIPS_DIRECTION_VERTICAL, nullptr), out);
        g_object_unref(tall);
        g_object_unref(next);
        tall = joined;
    }
    VipsImage* paged = checked(vips_copy(tall, &out, nullptr), out);
    g_object_unref(tall);
    vips_image_set_int(paged, "page-height", FRAME_H);
    return saved(paged, ".tif");
}

// Sets a SHORT value in the first directory of a little-endian TIFF.
std::string with_tiff_short(std::string tiff, std::uint16_t tag, std::uint16_t value) {
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(tiff.at(at)) |
                                          static_cast<unsigned char>(tiff.at(at + 1)) << 8);
    };
    if (!tiff.starts_with("II")) throw std::runtime_error("fixture: not little-endian");
    const std::size_t directory = u16(4) | static_cast<std::size_t>(u16(6)) << 16;
    for (std::size_t i = 0, n = u16(directory); i < n; ++i) {
        const std::size_t entry = directory + 2 + 12 * i;
        if (u16(entry) != tag) continue;
        tiff[entry + 8] = static_cast<char>(value & 0xFF);
        tiff[entry + 9] = static_cast<char>(value >> 8);
        return tiff;
    }
    throw std::runtime_error("fixture: no such tag");
}

// A 2 × 2 BMP with a 40-byte info header and the given bits per pixel (24 is valid).
std::string bmp(std::uint16_t bits_per_pixel) {
    auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    };
    const std::string pixels(16, '\x80');  // two rows of 6 bytes, each padded to 8
    std::string out = "BM";
    le(out, 54 + static_cast<std::uint32_t>(pixels.size()), 4);
    le(out, 0, 4);
    le(out, 54, 4);
    le(out, 40, 4);
    le(out, 2, 4);  // width
    le(out, 2, 4);  // height
    le(out, 1, 2);  // planes
    le(out, bits_per_pixel, 2);
    le(out, 0, 4);  // no compression
    le(out, static_cast<std::uint32_t>(pixels.size()), 4);
    le(out, 2835, 4);
    le(out, 2835, 4);
    le(out, 0, 4);
    le(out, 0, 4);
    return out + pixels;
}

// A real JPEG of noise whose frame header is rewritten: marker (FF C0 → FF Cx) or precision.
std::string jpeg_with_frame(char marker, char precision) {
    std::string jpeg = testkit::encoded(64, 48, ".jpg");
    const std::size_t frame = jpeg.find("\xFF\xC0");
    if (frame == std::string::npos) throw std::runtime_error("fixture: no baseline frame");
    jpeg[frame + 1] = marker;
    jpeg[frame + 4] = precision;
    return jpeg;
}

// A one-page PDF saved with AES-256 and the given passwords (empty user password: anyone may
// open it; the owner password only restricts editing).
std::string encrypted_pdf(const fs::path& scratch, const char* user, const char* owner) {
    write_file(scratch / "page.png", saved(flat_rgb(20, 20, {90, 90, 90}), ".png"));
    return testkit::locked_pdf(make_pdf_from_images({scratch / "page.png"}, scratch / "plain.pdf"),
                               user, owner);
}

// Images too wide to go untouched, so that preparing them decodes their pixels.
constexpr int WIDE_W = 4100;
constexpr int WIDE_H = 600;

// Flat and cut early (past its header), so that a failure costs little.
std::string truncated_wide_jpeg() {
    return testkit::truncated(saved(flat_rgb(WIDE_W, WIDE_H, {120, 130, 140}), ".jpg"), 0.1);
}

// SOI, `junk` stray bytes, a JFIF APP0 of the given major version, then the rest of jpeg.
std::string with_jfif(const std::string& jpeg, int junk, char major) {
    const std::string app0 = std::string("\xFF\xE0\x00\x10JFIF\x00", 9) + major +
                             std::string("\x01\x00\x00\x01\x00\x01\x00\x00", 8);
    return jpeg.substr(0, 2) + std::string(junk, '\x11') + app0 + jpeg.substr(2);
}

// 14 stray bytes before its APP0 (a warning, the image reads), then cut near its end: a few
// hundred rows, so that libvips once decoded it with several workers and lost the failure of
// one of them now and then, more often on a busy machine.
std::string stray_bytes_cut_jpeg() {
    return with_jfif(testkit::truncated(testkit::encoded(WIDE_W, 200, ".jpg"), 0.95), 14, 1);
}
std::string stray_bytes_jpeg() { return with_jfif(testkit::encoded(WIDE_W, 200, ".jpg"), 14, 1); }

// A JFIF revision libjpeg warns about, then cut: the warning comes first in libvips' buffer.
std::string unknown_jfif_cut_jpeg() {
    return testkit::truncated(with_jfif(testkit::encoded(WIDE_W, 300, ".jpg"), 0, 3), 0.5);
}

// A 1 × 1 GIF, written out by hand.
std::string one_pixel_gif() {
    return std::string(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF"
        ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
        35);
}

// Cut before its pixel data: the header itself cannot be read.
std::string jpeg_cut_in_header() {
    return testkit::truncated(testkit::encoded(64, 48, ".jpg"), 0.1);
}

// A TIFF without its directory (libvips writes it after the pixels).
std::string tiff_cut_in_half() { return testkit::truncated(frames_tiff({{1, 2, 3}}), 0.5); }

// Compression 99 is no scheme at all: libtiff has no decoder for it.
std::string unknown_compression_tiff() {
    return with_tiff_short(saved(flat_rgb(WIDE_W, WIDE_H, {9, 9, 9}), ".tif"), 259, 99);
}

// ---- the road ----

struct Followed {
    int pages = 0;
    std::vector<std::string> labels;
    std::optional<std::string> reason;  // the plan's, for an unreadable file
    std::optional<std::string> error;   // the first failing page's, as its exception says
};

// Plans a folder holding the one file, then produces and prepares every page as a read does.
Followed follow(const fs::path& folder) {
    const FolderPlan plan = plan_folder(folder);
    Followed followed;
    followed.pages = plan.page_count();
    if (!plan.unreadable.empty()) followed.reason = plan.unreadable.front().second;
    for (const PageRef& page : plan.pages) {
        followed.labels.push_back(page.label());
        try {
            prepare_image(page.load_bytes());
        } catch (const std::exception& failure) {
            if (!followed.error) followed.error = failure.what();
        }
    }
    return followed;
}

std::size_t char_count(const std::string& text) {
    return static_cast<std::size_t>(QString::fromStdString(text).toUcs4().size());
}

// One line, short enough for a table cell and a CSV field.
void expect_one_short_line(const std::string& text) {
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_LE(char_count(text), explain::MAX_TEXT_CHARS) << text;
}

enum class Outcome { Reads, PageFails, Unreadable };

struct FileCase {
    const char* title;
    const char* name;
    std::function<std::string(const fs::path& scratch)> make;
    int pages;  // in the plan
    Outcome outcome;
    std::string text;                      // the exact start of the reason or the failure text
    std::vector<std::string> labels = {};  // checked when given
    bool decodes = false;                  // fails only once its pixels are decoded
};

const std::string UNSUPPORTED(explain::UNSUPPORTED_IMAGE);

const FileCase FILE_CASES[] = {
    {"three-frame TIFF",
     "scan.tif",
     [](const fs::path&) { return frames_tiff(FRAME_COLOURS); },
     3,
     Outcome::Reads,
     "",
     {"scan.tif（1/3ページ）", "scan.tif（2/3ページ）", "scan.tif（3/3ページ）"}},
    {"one-frame TIFF",
     "one.tiff",
     [](const fs::path&) {
         return frames_tiff({{1, 2, 3}});
     },
     1,
     Outcome::Reads,
     "",
     {"one.tiff"}},
    {"truncated JPEG",
     "cut.jpg",
     [](const fs::path&) { return truncated_wide_jpeg(); },
     1,
     Outcome::PageFails,
     "画像が途中で切れています（VipsJpeg: Premature end of input file）",
     {},
     true},
    {"JPEG cut inside its header", "cut_header.jpg",
     [](const fs::path&) { return jpeg_cut_in_header(); }, 1, Outcome::PageFails,
     "画像が途中で切れています（VipsJpeg: Premature end of"},
    {"lossless JPEG", "lossless.jpg", [](const fs::path&) { return jpeg_with_frame('\xC3', 8); }, 1,
     Outcome::PageFails,
     "この種類の JPEG（ロスレス・12ビットなど）には対応していません（VipsJpeg: Unsupported JPEG "
     "process: SOF type 0xc3）"},
    {"12-bit JPEG", "deep.jpg", [](const fs::path&) { return jpeg_with_frame('\xC0', 12); }, 1,
     Outcome::PageFails,
     "この種類の JPEG（ロスレス・12ビットなど）には対応していません（VipsJpeg: Unsupported JPEG "
     "data precision 12）"},
    {"the same JPEG unchanged", "plain.jpg",
     [](const fs::path&) { return jpeg_with_frame('\xC0', 8); }, 1, Outcome::Reads, ""},
    {"BMP of 7 bits per pixel", "odd.bmp", [](const fs::path&) { return bmp(7); }, 1,
     Outcome::PageFails,
     "BMP の中身が壊れているか、対応していない種類です（magick2vips: libMagick error: "
     "unsupported bits per pixel"},
    {"the same BMP at 24 bits", "plain.bmp", [](const fs::path&) { return bmp(24); }, 1,
     Outcome::Reads, ""},
    // Its directory lies in the missing half: the frames cannot be counted, so one page, and
    // libvips' own search would have handed it to ImageMagick ("not a supported format").
    {"TIFF cut in half", "cut.tif",
     [](const fs::path&) {
         return testkit::truncated(frames_tiff({{1, 2, 3}}), 0.5);
     },
     1, Outcome::PageFails, "TIFF の中身が壊れています（source: bad seek to "},
    {"TIFF of a compression libtiff cannot decode",
     "packed.tif",
     [](const fs::path&) { return unknown_compression_tiff(); },
     1,
     Outcome::PageFails,
     "この種類の TIFF（圧縮方式など）には対応していません（source input: Compression scheme 99 "
     "strip decoding is not implemented）",
     {},
     true},
    {"GIF under a PNG name", "moved.png", [](const fs::path&) { return one_pixel_gif(); }, 1,
     Outcome::PageFails, UNSUPPORTED},
    {"JPEG of an unknown JFIF revision, cut",
     "jfif3.jpg",
     [](const fs::path&) { return unknown_jfif_cut_jpeg(); },
     1,
     Outcome::PageFails,
     "画像が途中で切れています（VipsJpeg: Premature end of input file）",
     {},
     true},
    {"JPEG with stray bytes before a marker, cut",
     "stray_cut.jpg",
     [](const fs::path&) { return stray_bytes_cut_jpeg(); },
     1,
     Outcome::PageFails,
     "画像が途中で切れています（VipsJpeg: Premature end of input file）",
     {},
     true},
    {"JPEG with stray bytes before a marker",
     "stray.jpg",
     [](const fs::path&) { return stray_bytes_jpeg(); },
     1,
     Outcome::Reads,
     "",
     {},
     true},
    {"JPEG claiming more than libjpeg's 65500 pixels a side", "wide.jpg",
     [](const fs::path&) { return testkit::jpeg_claiming(65535, 65535); }, 1, Outcome::PageFails,
     "画素数が多すぎます（VipsJpeg: Maximum supported image dimension is 65500 pixels）"},
    {"BMP cut inside its header", "cut.bmp", [](const fs::path&) { return bmp(24).substr(0, 20); },
     1, Outcome::PageFails,
     "BMP の中身が壊れているか、対応していない種類です（magick2vips: libMagick error: improper "
     "image header）"},
    {"BMP without its file header", "headless.bmp",
     [](const fs::path&) { return bmp(24).substr(14); }, 1, Outcome::PageFails,
     std::string(explain::DAMAGED_IMAGE)},
    {"text under a JPEG name", "note.jpg", [](const fs::path&) { return "hello, no image"; }, 1,
     Outcome::PageFails, std::string(explain::NOT_AN_IMAGE)},
    {"PDF locked by a user password", "locked.pdf",
     [](const fs::path& scratch) { return encrypted_pdf(scratch, "secret", "owner"); }, 0,
     Outcome::Unreadable, "パスワードが掛かった PDF です"},
    {"PDF with an owner password only",
     "owned.pdf",
     [](const fs::path& scratch) { return encrypted_pdf(scratch, "", "owner"); },
     1,
     Outcome::Reads,
     "",
     {"owned.pdf（1/1ページ）"}},
    {"PDF whose page tree loops", "loop.pdf",
     [](const fs::path&) { return testkit::looping_tree_pdf(); }, 0, Outcome::Unreadable,
     "PDF が壊れています（cycle in page tree）"},
    {"PDF of nothing but a header", "empty.pdf",
     [](const fs::path&) { return "%PDF-1.4\ngarbage\n"; }, 0, Outcome::Unreadable,
     "PDF が壊れています（no objects found）"},
};

class IntakeFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(IntakeFile, PlansItsPagesAndExplainsItsFailure) {
    const FileCase& c = GetParam();
    if (too_slow_here(c.decodes)) GTEST_SKIP() << "a failed decoding under ThreadSanitizer";
    TempDir scratch, folder;
    write_file(folder / c.name, c.make(scratch.path()));
    const Followed followed = follow(folder.path());

    EXPECT_EQ(followed.pages, c.pages);
    if (!c.labels.empty()) {
        EXPECT_EQ(followed.labels, c.labels);
    }
    switch (c.outcome) {
        case Outcome::Reads:
            EXPECT_FALSE(followed.reason.has_value()) << *followed.reason;
            EXPECT_FALSE(followed.error.has_value()) << *followed.error;
            break;
        case Outcome::PageFails:
            ASSERT_TRUE(followed.error.has_value());
            EXPECT_TRUE(followed.error->starts_with(c.text)) << *followed.error;
            expect_one_short_line(*followed.error);
            if (c.text != UNSUPPORTED) {
                EXPECT_FALSE(followed.error->starts_with(UNSUPPORTED));
            }
            break;
        case Outcome::Unreadable:
            ASSERT_TRUE(followed.reason.has_value());
            EXPECT_TRUE(followed.reason->starts_with(c.text)) << *followed.reason;
            expect_one_short_line(*followed.reason);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IntakeFile, ::testing::ValuesIn(FILE_CASES), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// ---- TIFF frames ----

struct Pixel {
    int width = 0, height = 0;
    std::vector<double> rgb;  // at (0, 0)
};

Pixel decoded(const std::string& bytes) {
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) throw std::runtime_error("cannot decode");
    Pixel pixel{vips_image_get_width(image), vips_image_get_height(image), {}};
    double* values = nullptr;
    int count = 0;
    const int failed = vips_getpoint(image, &values, &count, 0, 0, nullptr);
    g_object_unref(image);
    if (failed) throw std::runtime_error("cannot read a pixel");
    pixel.rgb.assign(values, values + count);
    g_free(values);
    return pixel;
}

TEST(TiffFrames, EachPageIsItsFrameAndTheFirstKeepsTheFilesBytes) {
    TempDir dir;
    const std::string tiff = frames_tiff(FRAME_COLOURS);
    write_file(dir / "scan.tif", tiff);
    const FolderPlan plan = plan_folder(dir.path());
    ASSERT_EQ(plan.page_count(), 3);
    EXPECT_EQ(plan.image_files, std::vector<fs::path>{dir / "scan.tif"});
    EXPECT_EQ(plan.describe(), "画像1枚＝3ページ");

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const PageRef& page = plan.pages[i];
        EXPECT_EQ(page, (PageRef{dir / "scan.tif", i + 1, 3, std::string(PAGE_KIND_IMAGE), {}, i}));
        const std::string bytes = page.load_bytes();
        // The first page goes out as the file did before frames were counted (its ledger key
        // stays); the others as lossless PNGs of their frame alone.
        if (i == 0)
            EXPECT_TRUE(bytes == tiff);
        else
            EXPECT_TRUE(bytes.starts_with("\x89PNG"));
        const Pixel pixel = decoded(bytes);
        EXPECT_EQ(pixel.width, FRAME_W);
        EXPECT_EQ(pixel.height, FRAME_H);
        EXPECT_EQ(pixel.rgb, FRAME_COLOURS[i]);
        // Within the limits, the page's bytes are what is sent and keyed, the same every time.
        EXPECT_TRUE(prepare_image(page.load_bytes()).data == bytes);
    }
}

// One directory of a TIFF being written by libtiff, as a scanner's software writes it.
struct TiffFrame {
    int width, height;
    std::vector<unsigned char> rgb;   // flat colour
    std::uint32_t new_subfile = 0;    // NewSubfileType (254); 0: not written
    std::uint16_t old_subfile = 0;    // SubfileType (255); 0: not written
    std::optional<int> subifd_width;  // a reduced copy kept as a SubIFD of this directory
};

void write_tiff_directory(TIFF* tiff, int width, int height, const std::vector<unsigned char>& rgb,
                          std::uint32_t new_subfile, std::uint16_t old_subfile) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    // libtiff no longer writes the old tag: its entry is written as the new one, then renamed
    // (old_subfile_tags).
    if (new_subfile || old_subfile) TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, new_subfile);
    std::vector<unsigned char> row;
    for (int x = 0; x < width; ++x) row.insert(row.end(), rgb.begin(), rgb.end());
    for (int y = 0; y < height; ++y)
        if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0)
            throw std::runtime_error("fixture: cannot write a row");
}

// Turns the NewSubfileType entry of each frame that asks for an old SubfileType into that
// (SHORT, one value), in a little-endian TIFF's main chain of directories.
std::string old_subfile_tags(std::string tiff, const std::vector<TiffFrame>& frames) {
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(tiff.at(at)) |
                                          static_cast<unsigned char>(tiff.at(at + 1)) << 8);
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    auto put16 = [&](std::size_t at, std::uint32_t value) {
        tiff[at] = static_cast<char>(value & 0xFF);
        tiff[at + 1] = static_cast<char>(value >> 8);
    };
    std::size_t directory = u32(4);
    for (const TiffFrame& frame : frames) {
        if (frame.old_subfile) {
            for (std::size_t i = 0, n = u16(directory); i < n; ++i) {
                const std::size_t entry = directory + 2 + 12 * i;
                if (u16(entry) != TIFFTAG_SUBFILETYPE) continue;
                put16(entry, TIFFTAG_OSUBFILETYPE);
                put16(entry + 2, TIFF_SHORT);
                put16(entry + 8, frame.old_subfile);
                put16(entry + 10, 0);
            }
        }
        directory = u32(directory + 2 + 12 * u16(directory));
    }
    return tiff;
}

std::string tiff_of(const fs::path& scratch, const std::vector<TiffFrame>& frames) {
    const fs::path file = scratch / "written.tif";
    TIFF* tiff = TIFFOpen(file.c_str(), "w");
    if (!tiff) throw std::runtime_error("fixture: cannot write a TIFF");
    for (const TiffFrame& frame : frames) {
        if (frame.subifd_width) {
            toff_t offsets[1] = {0};
            TIFFSetField(tiff, TIFFTAG_SUBIFD, 1, offsets);
        }
        write_tiff_directory(tiff, frame.width, frame.height, frame.rgb, frame.new_subfile,
                             frame.old_subfile);
        TIFFWriteDirectory(tiff);
        // The directory written next is the SubIFD the tag announced.
        if (frame.subifd_width) {
            write_tiff_directory(tiff, *frame.subifd_width, *frame.subifd_width, frame.rgb,
                                 FILETYPE_REDUCEDIMAGE, 0);
            TIFFWriteDirectory(tiff);
        }
    }
    TIFFClose(tiff);
    return old_subfile_tags(read_file(file), frames);
}

TEST(TiffFrames, ReducedResolutionPreviewsAreNoPages) {
    const std::vector<unsigned char> first = {200, 30, 30}, second = {30, 30, 200};
    TempDir scratch, dir;
    const std::string tiff =
        tiff_of(scratch.path(), {
                                    {FRAME_W, FRAME_H, first, 0, 0, 12},           // a page
                                    {10, 8, first, FILETYPE_REDUCEDIMAGE, 0, {}},  // its preview
                                    {4, 3, first, 0, OFILETYPE_REDUCEDIMAGE, {}},  // the old tag
                                    {FRAME_W, FRAME_H, second, FILETYPE_PAGE, 0, {}},  // a page
                                    {10, 8, second, FILETYPE_REDUCEDIMAGE, 0, {}},
                                    {FRAME_W, FRAME_H, second, FILETYPE_MASK, 0, {}},  // its mask
                                });
    EXPECT_EQ(tiff_page_frames(tiff), (std::vector<int>{0, 3}));
    write_file(dir / "scan.tif", tiff);
    EXPECT_EQ(tiff_file_page_frames(dir / "scan.tif"), (std::vector<int>{0, 3}));

    const FolderPlan plan = plan_folder(dir.path());
    ASSERT_EQ(plan.page_count(), 2);
    EXPECT_EQ(plan.describe(), "画像1枚＝2ページ");
    const std::vector<std::vector<double>> colours = {{200, 30, 30}, {30, 30, 200}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const PageRef& page = plan.pages[i];
        EXPECT_EQ(page.label(), "scan.tif（" + std::to_string(i + 1) + "/2ページ）");
        EXPECT_EQ(page.frame, i == 0 ? 0 : 3);
        // Where it lies in the file, as the page numbers were when previews were pages too.
        EXPECT_EQ(page.place_in_source(), i == 0 ? 1 : 4);
        const std::string bytes = page.load_bytes();
        // The same bytes as when every frame was a page: no page read before is paid again.
        EXPECT_TRUE(bytes == (i == 0 ? tiff : tiff_frame_png(tiff, 3)));
        const Pixel pixel = decoded(bytes);
        EXPECT_EQ(pixel.width, FRAME_W);
        EXPECT_EQ(pixel.height, FRAME_H);
        EXPECT_EQ(pixel.rgb, colours[i]);
    }
}

TEST(TiffFrames, AFileOfOnlyPreviewsOrUnreadableDirectoriesIsOnePage) {
    TempDir scratch;
    EXPECT_EQ(tiff_page_frames(
                  tiff_of(scratch.path(), {{10, 8, {1, 2, 3}, FILETYPE_REDUCEDIMAGE, 0, {}}})),
              std::vector<int>{0});
    EXPECT_EQ(tiff_page_frames(tiff_cut_in_half()), std::vector<int>{0});
    EXPECT_EQ(tiff_page_frames(std::string_view("II*\0")), std::vector<int>{0});
    EXPECT_EQ(tiff_file_page_frames(scratch / "missing.tif"), std::vector<int>{0});
    // Written by libvips, three frames and no subfile types: three pages, as before.
    EXPECT_EQ(tiff_page_frames(frames_tiff(FRAME_COLOURS)), (std::vector<int>{0, 1, 2}));
}

TEST(TiffFrames, AFrameThatIsMissingFailsAsADamagedTiff) {
    const std::string tiff = frames_tiff(FRAME_COLOURS);
    EXPECT_EQ(tiff_frame_png(tiff, 2), tiff_frame_png(tiff, 2));
    try {
        tiff_frame_png(tiff, 3);
        ADD_FAILURE() << "no failure";
    } catch (const ImageError& failure) {
        EXPECT_TRUE(std::string(failure.what()).starts_with("TIFF の中身が壊れています（"))
            << failure.what();
    }
    EXPECT_THROW(tiff_frame_png(testkit::encoded(8, 8, ".png"), 1), ImageError);
}

// ---- the texts themselves ----

TEST(Explain, OneShortLineWithTheCauseFirst) {
    const std::string dump = [] {
        std::string text;
        for (int i = 0; i < 400; ++i)
            text += "VipsJpeg: Premature end of input file " + std::to_string(i) + "\n";
        return text;
    }();
    struct Case {
        const char* title;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"the first of many lines",
         explain_image_failure("jpeg", "VipsJpeg: Premature end of JPEG file\nvips2png: bad\n"),
         "画像が途中で切れています（VipsJpeg: Premature end of JPEG file）"},
        {"blank lines and controls",
         explain_image_failure("tiff", "\n\n  TIFFReadDirectory:\tbad\x01 count  \n"),
         "TIFF の中身が壊れています（TIFFReadDirectory: bad  count）"},
        {"no library text", explain_image_failure("png", ""), "PNG の中身が壊れています"},
        {"invalid UTF-8", explain_image_failure("webp", "webp: \xFF bad"),
         "WebP の中身が壊れています（webp: \xEF\xBF\xBD bad）"},
        {"memory first", explain_image_failure("jpeg", "vips_malloc: out of memory"),
         "メモリが足りません（vips_malloc: out of memory）"},
        {"unknown format", explain_image_failure("", "VipsRegion: bad"),
         "画像を読み取れませんでした（VipsRegion: bad）"},
        {"a password", explain_pdf_failure(explain::PDF_NEEDS_PASSWORD),
         std::string(explain::PDF_LOCKED)},
        {"a wrong password", explain_pdf_failure(explain::PDF_PASSWORD_REFUSED),
         "PDF のパスワードが違います"},
        {"a file that went away", explain_pdf_failure("cannot open /x/a.pdf: No such file"),
         "PDF を開けません（cannot open /x/a.pdf: No such file）"},
        {"libjpeg's warnings before its error",
         explain_image_failure("jpeg",
                               "VipsJpeg: Corrupt JPEG data: 14 extraneous bytes before marker "
                               "0xe0\nVipsJpeg: Warning: unknown JFIF revision number 3.01\n"
                               "VipsJpeg: Premature end of input file\n"),
         "画像が途中で切れています（VipsJpeg: Premature end of input file）"},
        {"a warning alone",
         explain_image_failure("jpeg",
                               "VipsJpeg: Corrupt JPEG data: bad "
                               "Huffman code\n"),
         "JPEG の中身が壊れています（VipsJpeg: Corrupt JPEG data: bad Huffman code）"},
        // libtiff reports this about a tag of a type it has no reader for, and reads on.
        {"libtiff's note on a custom tag before its error",
         explain_image_failure("tiff",
                               "TIFFFetchNormalTag: Defined set_field_type of custom tag 65000 "
                               "(Tag 65000) is TIFF_SETGET_UNDEFINED and thus tag is not read "
                               "from file\nsource input: Compression scheme 99 strip decoding "
                               "is not implemented\ntiff2vips: read error\n"),
         "この種類の TIFF（圧縮方式など）には対応していません（source input: Compression scheme 99 "
         "strip decoding is not implemented）"},
        {"ImageMagick's source location",
         explain_image_failure("bmp",
                               "magick2vips: libMagick error: improper image header `' @ "
                               "error/bmp.c/ReadBMPImage/637\n"),
         "BMP の中身が壊れているか、対応していない種類です（magick2vips: libMagick error: improper "
         "image header）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.text, c.expected);
    }
    const std::string long_one = explain_image_failure("jpeg", std::string(5000, 'x'));
    expect_one_short_line(long_one);
    EXPECT_EQ(char_count(long_one), explain::MAX_TEXT_CHARS);
    EXPECT_TRUE(long_one.ends_with("…）"));
    const std::string from_dump = explain_image_failure("jpeg", dump);
    EXPECT_EQ(from_dump, "画像が途中で切れています（VipsJpeg: Premature end of input file 0）");
}

// ---- several threads ----

std::string failure_of(const std::string& bytes) {
    try {
        prepare_image(bytes);
    } catch (const ImageError& failure) {
        return failure.what();
    }
    return "no failure";
}

TEST(Concurrency, EachFailingPageGetsItsOwnTextEveryTime) {
    struct Case {
        const char* title;
        std::function<std::string()> make_a, make_b;
        std::string start_a, start_b;  // of the texts, each taken alone first
        bool decodes;
    };
    const Case cases[] = {
        {"failing while reading the header", jpeg_cut_in_header, tiff_cut_in_half,
         "画像が途中で切れています（", "TIFF の中身が壊れています（", false},
        {"failing while decoding the pixels", truncated_wide_jpeg, unknown_compression_tiff,
         "画像が途中で切れています（", "この種類の TIFF", true},
        // Its stray bytes are a warning; whether its cut failed it once depended on the
        // machine's load. Beside it, one that warns and fails.
        {"cut after a warning, beside another", stray_bytes_cut_jpeg, unknown_jfif_cut_jpeg,
         "画像が途中で切れています（VipsJpeg: Premature end of input file）",
         "画像が途中で切れています（VipsJpeg: Premature end of input file）", true},
    };
    // And a page that reads, alongside (within the limits: its header is read, no pixels).
    const std::string good = saved(flat_rgb(300, 200, {50, 60, 70}), ".png");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        if (too_slow_here(c.decodes)) continue;
        const std::string a = c.make_a(), b = c.make_b();
        const std::string text_a = failure_of(a), text_b = failure_of(b);
        ASSERT_TRUE(text_a.starts_with(c.start_a)) << text_a;
        ASSERT_TRUE(text_b.starts_with(c.start_b)) << text_b;

        const int ROUNDS = c.decodes ? 60 : 200;
        std::vector<std::string> seen_a(ROUNDS), seen_b(ROUNDS);
        int good_differs = 0;
        {
            std::vector<std::thread> threads;
            threads.emplace_back([&] {
                for (int i = 0; i < ROUNDS; ++i) seen_a[i] = failure_of(a);
                image_thread_shutdown();
            });
            threads.emplace_back([&] {
                for (int i = 0; i < ROUNDS; ++i) seen_b[i] = failure_of(b);
                image_thread_shutdown();
            });
            threads.emplace_back([&] {
                for (int i = 0; i < ROUNDS; ++i)
                    if (prepare_image(good).data != good) ++good_differs;
                image_thread_shutdown();
            });
            for (std::thread& thread : threads) thread.join();
        }
        for (int i = 0; i < ROUNDS; ++i) {
            ASSERT_EQ(seen_a[i], text_a) << "round " << i;
            ASSERT_EQ(seen_b[i], text_b) << "round " << i;
        }
        EXPECT_EQ(good_differs, 0);
    }
}

// ---- standard error ----

// Everything written to standard error (file descriptor 2) while work runs.
std::string standard_error_of(const std::function<void()>& work) {
    TempDir dir;
    const fs::path file = dir / "stderr.txt";
    std::fflush(stderr);
    const int saved_fd = ::dup(2);
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, 2);
    ::close(target);
    try {
        work();
    } catch (...) {
        std::fflush(stderr);
        ::dup2(saved_fd, 2);
        ::close(saved_fd);
        throw;
    }
    std::fflush(stderr);
    ::dup2(saved_fd, 2);
    ::close(saved_fd);
    return read_file(file);
}

TEST(LibraryWarnings, StayOffStandardErrorWhileFailuresKeepTheirText) {
    TempDir scratch, folder;
    int expected = 0;
    for (const FileCase& c : FILE_CASES) {
        if (too_slow_here(c.decodes)) continue;
        write_file(folder / c.name, c.make(scratch.path()));
        expected += c.outcome != Outcome::Reads;
    }
    std::vector<std::string> texts;
    const std::string printed = standard_error_of([&] {
        const FolderPlan plan = plan_folder(folder.path());
        for (const auto& [file, reason] : plan.unreadable) texts.push_back(reason);
        for (const PageRef& page : plan.pages) {
            try {
                prepare_image(page.load_bytes());
            } catch (const std::exception& failure) {
                texts.push_back(failure.what());
            }
        }
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(static_cast<int>(texts.size()), expected);
}

}  // namespace
