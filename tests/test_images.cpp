#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/intake/explain.h"
#include "core/intake/images.h"
#include "core/intake/pages.h"
#include "core/intake/vips_codec.h"
#include "core/intake/vips_init.h"
#include "support.h"

using namespace tavilo;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string UNTOUCHED = NOTE_UNTOUCHED;
const std::string RECOMPRESSED = NOTE_RECOMPRESSED;

std::string shrink_note(int long_edge, int target) {
    return "長辺" + std::to_string(long_edge) + "px を " + std::to_string(target) +
           "px に縮小（サーバー側の上限に合わせた）";
}

// Takes the output by reference: it is read only after the operation has set it.
VipsRef checked(int status, VipsImage* const& image) {
    if (status != 0) throw vips_failure("fixture");
    return VipsRef(image);
}

// A flat image: bands values in order (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA).
VipsRef flat(int width, int height, std::vector<double> values,
             VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    ensure_vips();
    VipsImage* out = nullptr;
    VipsRef black = checked(
        vips_black(&out, width, height, "bands", static_cast<int>(values.size()), nullptr), out);
    const std::vector<double> ones(values.size(), 1.0);
    VipsRef image = checked(vips_linear(black.get(), &out, const_cast<double*>(ones.data()),
                                        values.data(), static_cast<int>(values.size()), nullptr),
                            out);
    VipsRef cast = checked(vips_cast(image.get(), &out, format, nullptr), out);
    const bool colour = values.size() >= 3;
    VipsInterpretation interpretation =
        format == VIPS_FORMAT_USHORT
            ? (colour ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16)
            : (colour ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W);
    return checked(vips_copy(cast.get(), &out, "interpretation", interpretation, nullptr), out);
}

// Independent noise in three bands: hard to compress.
VipsRef noise(int width, int height) {
    ensure_vips();
    VipsImage* out = nullptr;
    std::vector<VipsRef> bands;
    VipsImage* raw[3];
    for (int i = 0; i < 3; ++i) {
        VipsRef band = checked(vips_gaussnoise(&out, width, height, "sigma", 60.0, "mean", 128.0,
                                               "seed", i + 1, nullptr),
                               out);
        bands.push_back(checked(vips_cast_uchar(band.get(), &out, nullptr), out));
        raw[i] = bands.back().get();
    }
    VipsRef joined = checked(vips_bandjoin(raw, &out, 3, nullptr), out);
    return checked(
        vips_copy(joined.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
}

// Encodes with a libvips format string such as ".png[bitdepth=16]" or ".tif[compression=none]".
std::string encode(const VipsRef& image, const char* format) {
    void* buffer = nullptr;
    size_t size = 0;
    if (vips_image_write_to_buffer(image.get(), format, &buffer, &size, nullptr))
        throw vips_failure("fixture");
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

std::string encode_bmp(const VipsRef& image) {
    void* buffer = nullptr;
    size_t size = 0;
    if (vips_magicksave_buffer(image.get(), &buffer, &size, "format", "BMP", nullptr))
        throw vips_failure("fixture");
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// Trailing bytes after a TIFF's data are ignored by readers: a way to reach an exact size.
std::string padded_to(std::string bytes, std::size_t size) {
    EXPECT_LE(bytes.size(), size);
    bytes.resize(size, '\0');
    return bytes;
}

std::string kind_of(const std::string& bytes) {
    if (bytes.starts_with("\x89PNG")) return "png";
    if (bytes.starts_with("\xFF\xD8")) return "jpeg";
    if (bytes.starts_with("II*") || bytes.starts_with("MM")) return "tiff";
    return "other";
}

struct Decoded {
    int width, height, bands;
    VipsBandFormat format;
    std::vector<double> pixel;  // at (0, 0)
};

Decoded decode(const std::string& bytes) {
    VipsRef image = open_image_buffer(bytes);
    Decoded out{vips_image_get_width(image.get()),
                vips_image_get_height(image.get()),
                vips_image_get_bands(image.get()),
                vips_image_get_format(image.get()),
                {}};
    double* values = nullptr;
    int count = 0;
    if (vips_getpoint(image.get(), &values, &count, 0, 0, nullptr)) throw vips_failure("decode");
    out.pixel.assign(values, values + count);
    g_free(values);
    return out;
}

struct JpegFrame {
    bool baseline = false;
    int components = 0;
    std::vector<int> sampling;  // per component: horizontal * 16 + vertical
};

// Walks the JPEG segments up to the frame header.
JpegFrame read_frame(const std::string& jpeg) {
    JpegFrame frame;
    std::size_t at = 2;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg.at(i)); };
    while (at + 4 <= jpeg.size() && byte(at) == 0xFF) {
        const int marker = byte(at + 1);
        const std::size_t length = byte(at + 2) * 256 + byte(at + 3);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            frame.baseline = marker == 0xC0;
            frame.components = byte(at + 9);
            for (int c = 0; c < frame.components; ++c)
                frame.sampling.push_back(byte(at + 11 + 3 * c));
            return frame;
        }
        at += 2 + length;
    }
    ADD_FAILURE() << "no frame header";
    return frame;
}

// A PNG whose header claims the given size, followed by a few bytes of pixel data only.
std::string png_header_only(unsigned width, unsigned height) {
    auto be32 = [](unsigned v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
        return be32(static_cast<unsigned>(data.size())) + body + be32(static_cast<unsigned>(crc));
    };
    const std::string row(16, '\0');
    std::string deflated(64, '\0');
    uLongf size = deflated.size();
    compress(reinterpret_cast<Bytef*>(deflated.data()), &size,
             reinterpret_cast<const Bytef*>(row.data()), row.size());
    deflated.resize(size);
    return "\x89PNG\r\n\x1a\n" +
           chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
           chunk("IDAT", deflated) + chunk("IEND", "");
}

}  // namespace

TEST(PrepareImage, Boundaries) {
    struct Case {
        const char* title;
        std::function<std::string()> make;
        int width, height;  // expected in data
        bool resized;
        std::string note;
        std::string kind;  // "same": the input bytes themselves
    };
    const Case cases[] = {
        {"4000 px long edge is not too long", [] { return encode(flat(4000, 30, {9}), ".png"); },
         4000, 30, false, UNTOUCHED, "same"},
        {"exactly 13,000,000 bytes is not too heavy",
         [] {
             return padded_to(encode(flat(3000, 4000, {90}), ".tif[compression=none]"), 13'000'000);
         },
         3000, 4000, false, UNTOUCHED, "same"},
        {"one byte more is re-compressed at full size",
         [] {
             return padded_to(encode(flat(3000, 4000, {90}), ".tif[compression=none]"), 13'000'001);
         },
         3000, 4000, false, RECOMPRESSED, "jpeg"},
        {"4001 px", [] { return encode(flat(4001, 10, {9}), ".png"); }, 4000, 9, true,
         shrink_note(4001, 4000), "png"},
        {"6000 x 4243", [] { return encode(flat(6000, 4243, {200}), ".png"); }, 4000, 2828, true,
         shrink_note(6000, 4000), "png"},
        {"long edge 4210 becomes 3999", [] { return encode(flat(50, 4210, {200}), ".png"); }, 47,
         3999, true, shrink_note(4210, 4000), "png"},
        {"a side never below one pixel", [] { return encode(flat(1, 5000, {200}), ".png"); }, 1,
         4000, true, shrink_note(5000, 4000), "png"},
        {"6000 x 4000 light: PNG",
         [] {
             return encode(flat(6000, 4000, {200, 10, 10}), ".webp");
         },
         4000, 2666, true, shrink_note(6000, 4000), "png"},
        {"4032 x 3024 noisy photo, light as JPEG but too heavy as PNG: JPEG",
         [] { return encode(noise(4032, 3024), ".jpg[Q=75]"); }, 4000, 3000, true,
         shrink_note(4032, 4000), "jpeg"},
        {"6000 x 4000 heavy: JPEG",
         [] { return encode(flat(6000, 4000, {70}), ".tif[compression=none]"); }, 4000, 2666, true,
         shrink_note(6000, 4000), "jpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string input = c.make();
        const std::string copy = input;
        const char* buffer = input.data();
        const PreparedImage prepared = prepare_image(std::move(input));
        EXPECT_EQ(prepared.width, c.width);
        EXPECT_EQ(prepared.height, c.height);
        EXPECT_EQ(prepared.resized, c.resized);
        EXPECT_EQ(prepared.note, c.note);
        EXPECT_EQ(prepared.byte_size(), prepared.data.size());
        if (c.kind == "same") {
            EXPECT_TRUE(prepared.data == copy);
            EXPECT_EQ(prepared.data.data(), buffer) << "the caller's bytes, not a copy";
            continue;
        }
        EXPECT_EQ(kind_of(prepared.data), c.kind);
        const Decoded out = decode(prepared.data);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.bands, 3);
        EXPECT_EQ(out.format, VIPS_FORMAT_UCHAR);
        if (c.kind == "jpeg") {
            const JpegFrame frame = read_frame(prepared.data);
            EXPECT_TRUE(frame.baseline);
            EXPECT_EQ(frame.components, 3);
            EXPECT_EQ(frame.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
        }
    }
}

TEST(PrepareImage, OriginalSizeAndCustomLimit) {
    const PreparedImage prepared = prepare_image(encode(flat(300, 120, {5, 6, 7}), ".jpg"), 100);
    EXPECT_EQ(prepared.original_size, std::make_pair(300, 120));
    EXPECT_EQ(prepared.width, 100);
    EXPECT_EQ(prepared.height, 40);
    EXPECT_EQ(prepared.note, shrink_note(300, 100));
    EXPECT_THROW(prepare_image(encode(flat(3, 3, {5}), ".png"), 0), std::invalid_argument);
}

TEST(PrepareImage, HeavyJpegStillAboveTheLimitIsReturned) {
    // Noise does not compress: the full-size JPEG stays above 13,000,000 bytes and goes out as
    // it is, for the client's own limit to judge.
    const std::string input = encode(noise(3000, 3000), ".tif[compression=none]");
    ASSERT_GT(input.size(), images::MAX_RAW_BYTES);
    const PreparedImage prepared = prepare_image(input);
    EXPECT_GT(prepared.byte_size(), images::MAX_RAW_BYTES);
    EXPECT_EQ(kind_of(prepared.data), "jpeg");
    EXPECT_EQ(prepared.width, 3000);
    EXPECT_EQ(prepared.height, 3000);
    EXPECT_FALSE(prepared.resized);
    EXPECT_EQ(prepared.note, RECOMPRESSED);
}

TEST(PrepareImage, ReadsEveryAcceptedFormatAndMakesEightBitRgb) {
    struct Case {
        const char* title;
        std::function<std::string()> make;
        std::vector<double> pixel;  // expected RGB after conversion
    };
    const Case cases[] = {
        {"BMP",
         [] {
             return encode_bmp(flat(4100, 20, {10, 120, 230}));
         },
         {10, 120, 230}},
        {"JPEG",
         [] {
             return encode(flat(4100, 20, {128, 128, 128}), ".jpg");
         },
         {128, 128, 128}},
        {"PNG",
         [] {
             return encode(flat(4100, 20, {10, 120, 230}), ".png");
         },
         {10, 120, 230}},
        {"TIFF",
         [] {
             return encode(flat(4100, 20, {10, 120, 230}), ".tif");
         },
         {10, 120, 230}},
        {"WebP",
         [] {
             return encode(flat(4100, 20, {10, 120, 230}), ".webp[lossless]");
         },
         {10, 120, 230}},
        {"grey", [] { return encode(flat(4100, 20, {77}), ".png"); }, {77, 77, 77}},
        {"palette",
         [] {
             return encode(flat(4100, 20, {10, 120, 230}), ".png[palette]");
         },
         {10, 120, 230}},
        {"16-bit RGB",
         [] {
             return encode(flat(4100, 20, {2570, 30840, 59110}, VIPS_FORMAT_USHORT), ".png");
         },
         {10, 120, 230}},
        {"16-bit grey",
         [] { return encode(flat(4100, 20, {25700}, VIPS_FORMAT_USHORT), ".png"); },
         {100, 100, 100}},
        {"transparent RGBA: alpha dropped, not blended",
         [] {
             return encode(flat(4100, 20, {10, 120, 230, 0}), ".png");
         },
         {10, 120, 230}},
        {"grey with alpha",
         [] {
             return encode(flat(4100, 20, {60, 128}), ".png");
         },
         {60, 60, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const PreparedImage prepared = prepare_image(c.make());
        EXPECT_TRUE(prepared.resized);
        EXPECT_EQ(prepared.width, 4000);
        EXPECT_EQ(prepared.height, 19);
        EXPECT_EQ(kind_of(prepared.data), "png");
        const Decoded out = decode(prepared.data);
        EXPECT_EQ(out.bands, 3);
        EXPECT_EQ(out.format, VIPS_FORMAT_UCHAR);
        ASSERT_EQ(out.pixel.size(), 3u);
        for (int band = 0; band < 3; ++band) EXPECT_NEAR(out.pixel[band], c.pixel[band], 1.0);

        // Within the limits, every format goes out untouched.
        const std::string small = c.make();
        EXPECT_EQ(prepare_image(small, 5000).data, small);
    }
}

TEST(PrepareImage, HeavyGreyWithAlphaBecomesRgbJpeg) {
    const std::string input =
        padded_to(encode(flat(2000, 3000, {50, 0}), ".tif[compression=none]"), 13'000'001);
    const PreparedImage prepared = prepare_image(input);
    EXPECT_EQ(prepared.note, RECOMPRESSED);
    const JpegFrame frame = read_frame(prepared.data);
    EXPECT_EQ(frame.components, 3);
    const Decoded out = decode(prepared.data);
    EXPECT_NEAR(out.pixel[0], 50, 1.0);
}

TEST(PrepareImage, MultiPageTiffUsesTheFirstPageOnly) {
    // Two pages of 5000 x 100: white, then black, stored as one tall image split into pages.
    VipsImage* out = nullptr;
    VipsRef white = flat(5000, 100, {250});
    VipsRef black = flat(5000, 100, {5});
    VipsRef both =
        checked(vips_join(white.get(), black.get(), &out, VIPS_DIRECTION_VERTICAL, nullptr), out);
    VipsRef paged = checked(vips_copy(both.get(), &out, nullptr), out);
    vips_image_set_int(paged.get(), "page-height", 100);
    const std::string tiff = encode(paged, ".tif");
    const PreparedImage prepared = prepare_image(tiff);
    EXPECT_EQ(prepared.original_size, std::make_pair(5000, 100));
    EXPECT_EQ(prepared.width, 4000);
    EXPECT_EQ(prepared.height, 80);
    const Decoded decoded = decode(prepared.data);
    EXPECT_EQ(decoded.height, 80);
    EXPECT_NEAR(decoded.pixel[0], 250, 1.0);
    // Untouched, the whole file goes out.
    EXPECT_EQ(prepare_image(tiff, 5000).data, tiff);
}

TEST(PrepareImage, BadInput) {
    const std::string jpeg = encode(noise(600, 600), ".jpg");
    const std::string truncated = jpeg.substr(0, jpeg.size() / 2);
    struct Case {
        const char* title;
        std::string data;
        int max_long_edge;
        std::string message;  // empty: any text
    };
    const Case cases[] = {
        {"not an image", "hello, not an image", 4000, std::string(explain::NOT_AN_IMAGE)},
        {"a PDF is not an image here", "%PDF-1.4 hello", 4000,
         "対応していない画像形式です（BMP、JPEG、PNG、TIFF、WebP のみ）"},
        {"no bytes", "", 4000, std::string(explain::NOT_AN_IMAGE)},
        {"a format that is not accepted", encode(flat(10, 10, {1, 2, 3}), ".gif"), 4000,
         "対応していない画像形式です（BMP、JPEG、PNG、TIFF、WebP のみ）"},
        {"damaged pixels behind a good header, decoded", truncated, 300,
         "画像が途中で切れています（VipsJpeg: Premature end of input file）"},
        {"a header claiming 400 megapixels", png_header_only(20000, 20000), 4000,
         "画素数が多すぎます（20000×20000）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        try {
            prepare_image(c.data, c.max_long_edge);
            ADD_FAILURE() << "no failure";
        } catch (const ImageError& failure) {
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(failure.what()), c.message);
            }
            EXPECT_STRNE(failure.what(), "");
        }
    }
    // Untouched, damaged bytes go out as they are: no pixel is decoded.
    EXPECT_EQ(prepare_image(truncated).data, truncated);
}

TEST(PrepareFile, ReadsTheWholeFile) {
    TempDir dir;
    const std::string png = encode(flat(30, 20, {1}), ".png");
    testsupport::write_file(dir / "a.png", png);
    const PreparedImage prepared = prepare_file(dir / "a.png");
    EXPECT_EQ(prepared.data, png);
    EXPECT_EQ(prepared.original_size, std::make_pair(30, 20));
    EXPECT_THROW(prepare_file(dir / "missing.png"), fs::filesystem_error);
}

TEST(Encode, JpegAndPng) {
    VipsRef image = flat(64, 48, {30, 40});
    const std::string jpeg = _encode(image.get(), true);
    EXPECT_EQ(kind_of(jpeg), "jpeg");
    EXPECT_EQ(read_frame(jpeg).sampling, (std::vector<int>{0x11, 0x11, 0x11}));
    VipsRef rgb = flat(64, 48, {30, 40, 50});
    const std::string png = _encode(rgb.get(), false);
    EXPECT_EQ(kind_of(png), "png");
    EXPECT_EQ(decode(png).pixel, (std::vector<double>{30, 40, 50}));
}

TEST(Intake, SeveralThreadsRenderAndPrepareAtOnce) {
    TempDir dir;
    // Pages of several sizes, one of them rendered at a lower resolution; and a long image
    // that is resampled.
    {
        // Narrower in sanitizer builds, still past the long-edge limit both ways.
        constexpr int S = testsupport::FIXTURE_SHRINK;
        const std::string tall = encode(flat(200 / S, 1000, {20, 80, 140}), ".png");
        testsupport::write_file(dir / "tall.png", tall);
        testsupport::write_file(dir / "wide.png",
                                encode(flat(4500, 300 / S, {200, 100, 0}), ".png"));
        make_pdf_from_images({dir / "tall.png", dir / "wide.png", dir / "tall.png"},
                             dir / "doc.pdf");
    }
    const FolderPlan plan = plan_folder(dir.path());
    ASSERT_EQ(plan.page_count(), 5);

    auto work = [](const PageRef& page) { return prepare_image(page.load_bytes()).data; };
    std::vector<std::string> expected;
    for (const PageRef& page : plan.pages) expected.push_back(work(page));

    for (int round = 0; round < 3; ++round) {
        constexpr int THREADS = 4;
        std::vector<std::vector<std::string>> got(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            got[t].resize(plan.page_count());
            threads.emplace_back([&, t] {
                // Each thread walks the pages from a different start, so different pages meet.
                for (int i = 0; i < plan.page_count(); ++i) {
                    const int index = (i + t) % plan.page_count();
                    got[t][index] = work(plan.pages[index]);
                }
                image_thread_shutdown();
            });
        }
        for (auto& thread : threads) thread.join();
        for (int t = 0; t < THREADS; ++t) {
            for (int i = 0; i < plan.page_count(); ++i) {
                EXPECT_TRUE(got[t][i] == expected[i])
                    << "round " << round << " thread " << t << " page " << i;
            }
        }
    }
}
