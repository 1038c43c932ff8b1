// The PNG encoder: its pages decode to exactly the pixels given (synthetic images, PDF pages
// as MuPDF renders them on its own, resampled photos as libvips resamples them), the filtering
// it chooses, and the same bytes for the same pixels.
#include <gtest/gtest.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <vips/vips.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/intake/images.h"
#include "core/intake/mupdf_context.h"
#include "core/intake/mupdf_document.h"
#include "core/intake/pages.h"
#include "core/intake/png_writer.h"
#include "core/intake/vips_init.h"
#include "support.h"
#include "tools/testkit/drawing_pdf.h"
#include "tools/testkit/hostile_files.h"

namespace {

using namespace tavilo;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

// samples holds width * height * channels bytes, one byte per sample, with the channels of a pixel
// side by side. Both the encoder's input and every decoded or rendered result take this form, so
// two pictures can be compared as plain strings.
struct Pixels {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string samples;  // rows packed without padding
};

// An independent decoder's view of PNG bytes: libvips (libspng or libpng underneath).
Pixels decoded(const std::string& png) {
    ensure_vips();
    VipsImage* image = nullptr;
    // A non-zero return means the load failed. The closing nullptr ends libvips' variable argument
    // list and has to stay.
    if (vips_pngload_buffer(const_cast<char*>(png.data()), png.size(), &image, nullptr))
        throw std::runtime_error("not a PNG libvips can decode");
    Pixels pixels{vips_image_get_width(image), vips_image_get_height(image), image->Bands, {}};
    size_t size = 0;
    // libvips evaluates lazily, so pixel data may be decoded only here, and damage in it shows up
    // as a null result. The image is released before that check so that the failing path releases
    // it too.
    void* memory = vips_image_write_to_memory(image, &size);
    g_object_unref(image);
    if (!memory) throw std::runtime_error("cannot decode the PNG's pixels");
    pixels.samples.assign(static_cast<const char*>(memory), size);
    g_free(memory);
    return pixels;
}

// Copies row by row through canvas.row(y), so nothing here depends on how the canvas lays out its
// rows relative to each other.
PngCanvas canvas_of(const Pixels& pixels) {
    PngCanvas canvas(pixels.width, pixels.height, pixels.channels);
    const std::size_t row = static_cast<std::size_t>(pixels.width) * pixels.channels;
    for (int y = 0; y < pixels.height; ++y)
        std::memcpy(canvas.row(y), pixels.samples.data() + y * row, row);
    return canvas;
}

// Builds a fresh canvas on each call, so encoding the same pixels twice shares no canvas state. A
// dpi of 0 leaves the resolution out.
std::string encoded_png(const Pixels& pixels, int dpi = 0) {
    PngCanvas canvas = canvas_of(pixels);
    return encode_png(canvas, dpi);
}

// Calls value once per sample, by row, then column, then channel. Callbacks that draw from a
// random engine rely on that fixed order to give the same picture each time.
Pixels generated(int width, int height, int channels,
                 const std::function<int(int x, int y, int c)>& value) {
    Pixels pixels{width, height, channels, {}};
    pixels.samples.reserve(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                pixels.samples.push_back(static_cast<char>(value(x, y, c)));
    return pixels;
}

// Smooth colour with sensor noise, as a photograph looks.
Pixels photo_like(int width, int height) {
    // The seed is fixed and the engine is local, so equal dimensions give equal pixels on every
    // call.
    std::mt19937 noise(7);
    return generated(width, height, 3, [&](int x, int y, int c) {
        // At x = 80, y = 40, c = 1 this is (160 + 80) / 8 = 30, and the noise then adds 0 to 6.
        // Neighbouring samples stay close, which is what makes row filters worthwhile. Large
        // pictures pass 255 and wrap through the mask.
        const int smooth = (x * (c + 1) + y * (3 - c)) / 8;
        return (smooth + static_cast<int>(noise() % 7)) & 0xFF;
    });
}

// The row filter types of a PNG written by encode_png (one IDAT stream).
std::set<int> filter_types(const std::string& png, const Pixels& pixels) {
    std::string data;
    // Chunks start after the 8-byte signature. Each has 12 bytes around its data: length, type and
    // checksum, 4 bytes each. The loop ends when not even an empty chunk would fit.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        // The length is big-endian. Going through uint8_t first keeps bytes of 0x80 and above from
        // being sign-extended into the higher bits.
        const std::size_t length = (std::uint32_t(std::uint8_t(png[at])) << 24) |
                                   (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                                   (std::uint32_t(std::uint8_t(png[at + 2])) << 8) |
                                   std::uint32_t(std::uint8_t(png[at + 3]));
        // Chunk data is joined before inflating because one zlib stream may be split over several
        // IDAT chunks.
        if (png.compare(at + 4, 4, "IDAT") == 0) data += png.substr(at + 8, length);
        at += 12 + length;
    }
    // Each row is stored as one filter byte followed by its samples, so a grey row 300 pixels wide
    // takes 301 bytes.
    const std::size_t stride = 1 + static_cast<std::size_t>(pixels.width) * pixels.channels;
    std::string raw(stride * pixels.height, '\0');
    uLongf raw_size = raw.size();
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                         reinterpret_cast<const Bytef*>(data.data()), data.size()),
              Z_OK);
    std::set<int> types;
    for (int y = 0; y < pixels.height; ++y) types.insert(std::uint8_t(raw[y * stride]));
    return types;
}

TEST(PngWriter, DecodesToExactlyThePixelsGiven) {
    // The noise case draws from this engine while the table is built, so its pixels are already
    // fixed when the loop encodes them twice.
    std::mt19937 random(11);
    const struct {
        const char* name;
        Pixels pixels;
    } cases[] = {
        {"grey 1 x 1", generated(1, 1, 1, [](int, int, int) { return 137; })},
        {"RGB 1 x 1", generated(1, 1, 3, [](int, int, int c) { return 60 * c; })},
        {"RGB 4000 x 7 noise",
         generated(4000, 7, 3, [&](int, int, int) { return static_cast<int>(random() & 0xFF); })},
        {"grey gradient 300 x 200",
         generated(300, 200, 1, [](int x, int y, int) { return (x + 2 * y) & 0xFF; })},
        {"grey 7 x 4000", generated(7, 4000, 1, [](int x, int y, int) { return (x * y) & 0xFF; })},
        {"photo-like 900 x 700", photo_like(900, 700)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = encoded_png(c.pixels);
        const Pixels back = decoded(png);
        EXPECT_EQ(back.width, c.pixels.width);
        EXPECT_EQ(back.height, c.pixels.height);
        EXPECT_EQ(back.channels, c.pixels.channels);
        // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which run to
        // 1,890,000 bytes each for the 900 x 700 case.
        EXPECT_TRUE(back.samples == c.pixels.samples);
        EXPECT_EQ(encoded_png(c.pixels), png) << "the same pixels must give the same bytes";
    }
}

TEST(PngWriter, RecordsTheResolutionWhenGiven) {
    const Pixels pixels = generated(3, 2, 3, [](int x, int, int) { return x * 80; });
    const std::string with = encoded_png(pixels, 300);
    const std::size_t at = with.find("pHYs");
    // Must be fatal: with npos, at + 4 would wrap round to 3 and the next check would read
    // unrelated bytes.
    ASSERT_NE(at, std::string::npos);
    // 300 dpi is 11811 pixels per metre on both axes; unit 1 is the metre.
    EXPECT_EQ(with.substr(at + 4, 9), std::string("\0\0\x2e\x23\0\0\x2e\x23\x01", 9));
    EXPECT_EQ(encoded_png(pixels).find("pHYs"), std::string::npos);
}

TEST(PngWriter, RefusesCanvasesPngCannotHold) {
    EXPECT_THROW(PngCanvas(10, 10, 2), std::invalid_argument);
    EXPECT_THROW(PngCanvas(10, 10, 4), std::invalid_argument);
    EXPECT_THROW(PngCanvas(0, 10, 3), std::invalid_argument);
    EXPECT_THROW(PngCanvas(10, -1, 1), std::invalid_argument);
}

// MuPDF's own rendering of a whole page, as the renderer did before drawing into the encoder.
Pixels mupdf_whole_page(const fs::path& pdf, int dpi) {
    // Declared first so that it outlives the document, page and pixmap, which are all dropped
    // through ctx.
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::string file = mupdf_file_name(pdf);
    pdf_document* doc = pdf_open_document(ctx, file.c_str());
    fz_page* page = fz_load_page(ctx, &doc->super, 0);
    // PDF space has 72 units to the inch, so 300 dpi scales by about 4.17. The final 0 asks for no
    // alpha, which leaves three channels per pixel.
    fz_pixmap* pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(dpi / 72.0f, dpi / 72.0f),
                                                fz_device_rgb(ctx), 0);
    Pixels pixels{pixmap->w, pixmap->h, pixmap->n, {}};
    // MuPDF's stride may exceed the bytes a row uses, so only w * n bytes are taken from each row.
    for (int y = 0; y < pixmap->h; ++y)
        pixels.samples.append(reinterpret_cast<const char*>(pixmap->samples) + y * pixmap->stride,
                              static_cast<std::size_t>(pixmap->w) * pixmap->n);
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_page(ctx, page);
    pdf_drop_document(ctx, doc);
    return pixels;
}

TEST(PngWriter, LeavesRenderedTextUnfilteredAndFiltersPhotographs) {
    // Rendered text compresses best as it is: its glyphs repeat byte for byte.
    TempDir dir;
    testkit::DrawingPage page;
    page.lines = 60;
    page.texts = 300;
    testkit::write_drawing_pdf({page}, dir / "text.pdf");
    const Pixels text = mupdf_whole_page(dir / "text.pdf", 300);
    // Equality with {0} requires every row to be unfiltered, while the photograph below needs just
    // one row with another filter type.
    EXPECT_EQ(filter_types(encoded_png(text), text), std::set<int>{0});

    const Pixels photo = photo_like(1200, 800);
    const std::set<int> types = filter_types(encoded_png(photo), photo);
    EXPECT_NE(types, std::set<int>{0}) << "a photograph was left unfiltered";
}

TEST(RenderedPage, DecodesToMuPdfsOwnRenderingOfThePage) {
    TempDir dir;
    write_file(dir / "photo.png", testkit::encoded(300, 420, ".png"));
    const fs::path photo = make_pdf_from_images({dir / "photo.png"}, dir / "photo.pdf");
    write_file(dir / "square.pdf", testkit::square_page_pdf(200));
    testkit::DrawingPage text;
    text.lines = 20;
    text.texts = 80;
    testkit::write_drawing_pdf({text}, dir / "text.pdf");
    const struct {
        fs::path pdf;
        int dpi;
    } cases[] = {{photo, 72},
                 {photo, 100},
                 {photo, 213},
                 {dir / "square.pdf", 23},
                 {dir / "square.pdf", 300},
                 {dir / "text.pdf", 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pdf.filename().string() + " at " + std::to_string(c.dpi));
        const Pixels expected = mupdf_whole_page(c.pdf, c.dpi);
        // Page 1 here is the page that mupdf_whole_page loads as index 0.
        const Pixels back = decoded(mupdf_render_png(c.pdf, 1, c.dpi, 0));
        EXPECT_EQ(back.width, expected.width);
        EXPECT_EQ(back.height, expected.height);
        EXPECT_EQ(back.channels, 3);
        EXPECT_TRUE(back.samples == expected.samples);
    }
}

TEST(ResampledPhoto, DecodesToLibvipsResampledPixels) {
    ensure_vips();
    const std::string jpeg = testkit::photo_jpeg(1200, 800, 5);
    // Limiting 1200 x 800 to 500 gives a height of 800 * 500 / 1200 = 333.3, hence 333.
    const PreparedImage prepared = prepare_image(jpeg, 500);
    ASSERT_TRUE(prepared.resized);
    EXPECT_EQ(std::pair(prepared.width, prepared.height), std::pair(500, 333));

    // The resampling the preparation documents, done here with libvips directly.
    VipsImage* source = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
    ASSERT_NE(source, nullptr);
    VipsImage* resized = nullptr;
    // The rounded height makes the two scales differ slightly, 0.41667 across and 0.41625 down, so
    // vscale is passed separately. The optional numbers must be doubles, since variable arguments
    // are not converted: 0 in place of 0.0 would be misread.
    ASSERT_EQ(vips_resize(source, &resized, 500.0 / 1200, "vscale", 333.0 / 800, "kernel",
                          VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr),
              0);
    size_t size = 0;
    // The resize may run only now, reading from source and the JPEG bytes behind it, so both must
    // still be alive at this point.
    void* memory = vips_image_write_to_memory(resized, &size);
    const std::string expected(static_cast<const char*>(memory), size);
    g_free(memory);
    g_object_unref(resized);
    g_object_unref(source);

    const Pixels back = decoded(prepared.data);
    EXPECT_EQ(back.channels, 3);
    EXPECT_TRUE(back.samples == expected);
}

}  // namespace
