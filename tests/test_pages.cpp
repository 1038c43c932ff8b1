#include <gtest/gtest.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <vips/vips.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/intake/images.h"
#include "core/intake/mupdf_document.h"
#include "core/intake/pages.h"
#include "core/intake/vips_init.h"
#include "support.h"

using namespace tavilo;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

std::string name_of(const fs::path& path) { return path.filename().string(); }

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(name_of(path));
    return out;
}

// A small grey PNG written with libvips.
void write_png(const fs::path& path, int width, int height, double grey = 128) {
    ensure_vips();
    VipsImage* black = nullptr;
    VipsImage* image = nullptr;
    ASSERT_EQ(vips_black(&black, width, height, nullptr), 0);
    ASSERT_EQ(vips_linear1(black, &image, 1.0, grey, "uchar", TRUE, nullptr), 0);
    fs::create_directories(path.parent_path());
    ASSERT_EQ(vips_image_write_to_file(image, path.c_str(), nullptr), 0);
    g_object_unref(image);
    g_object_unref(black);
}

// A PDF with one image page per size, each page as many points as the image has pixels.
void write_image_pdf(const fs::path& pdf, const std::vector<std::pair<int, int>>& sizes) {
    TempDir scratch;
    std::vector<fs::path> images;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        images.push_back(scratch / ("p" + std::to_string(i) + ".png"));
        write_png(images.back(), sizes[i].first, sizes[i].second, 40.0 * (i % 5));
    }
    make_pdf_from_images(images, pdf);
}

// A PDF whose pages have the given sizes in points (fractions allowed), each with a filled
// rectangle and a stroked frame so that renderings differ between resolutions.
void write_sized_pdf(const fs::path& pdf, const std::vector<std::pair<float, float>>& sizes) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    ASSERT_NE(ctx, nullptr);
    pdf_document* doc = pdf_create_document(ctx);
    for (const auto& [width, height] : sizes) {
        fz_buffer* contents = fz_new_buffer(ctx, 128);
        fz_append_printf(ctx, contents, "0 0 1 rg 20 20 %g %g re f 1 0 0 RG 3 w 5 5 %g %g re S",
                         width / 3, height / 4, width - 10, height - 10);
        pdf_obj* resources = pdf_new_dict(ctx, doc, 1);
        pdf_obj* page =
            pdf_add_page(ctx, doc, fz_make_rect(0, 0, width, height), 0, resources, contents);
        pdf_insert_page(ctx, doc, -1, page);
        pdf_drop_obj(ctx, page);
        pdf_drop_obj(ctx, resources);
        fz_drop_buffer(ctx, contents);
    }
    pdf_save_document(ctx, doc, pdf.c_str(), nullptr);
    pdf_drop_document(ctx, doc);
    fz_drop_context(ctx);
}

// Pixel size of PNG bytes, from the IHDR chunk.
std::pair<int, int> png_size(const std::string& png) {
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

}  // namespace

// ---- natural order -------------------------------------------------------------------------

TEST(NaturalKey, OrdersByTextAndNumberValue) {
    const std::string forty_nines(40, '9');
    const std::string one_and_forty_zeros = "1" + std::string(40, '0');
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"scan2.jpg", "scan10.jpg"},
        {"1a.png", "a1.png"},                    // the empty text before the 1 sorts first
        {"scan\uFF12.png", "scan10.png"},        // full-width 2
        {"scan\u0663.png", "scan10.png"},        // Arabic-Indic 3
        {"scan\u0967\u0968.png", "scan13.png"},  // Devanagari 12
        {"scan\U0001D7D9.png", "scan2.png"},     // mathematical 1, outside the BMP
        {"x" + forty_nines + ".png", "x" + one_and_forty_zeros + ".png"},
        {"x" + one_and_forty_zeros + ".png", "x" + one_and_forty_zeros.substr(0, 40) + "1.png"},
        {"a1.png", "a.png"},                // text "a" is the start of "a.png"
        {"Zeta.png", "\u00E9t\u00E9.png"},  // lower-cased z < é by code point
        {"b.png", "\u2460.png"},            // circled one is text, after ASCII letters
        {"page9", "page9b"},                // the shorter key first
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(_natural_less(c.before, c.after)) << c.before << " < " << c.after;
        EXPECT_FALSE(_natural_less(c.after, c.before)) << c.after << " > " << c.before;
    }
}

TEST(NaturalKey, SplitsIntoAlternatingParts) {
    struct Case {
        std::string name;
        std::vector<std::u32string> texts;
        std::vector<std::string> numbers;
    };
    const Case cases[] = {
        {"\u24602.png", {U"\u2460", U".png"}, {"2"}},  // circled digit stays text
        {"a\u00B2.png", {U"a\u00B2.png"}, {}},         // so does a superscript
        {"007", {U"", U""}, {"7"}},
        {"0", {U"", U""}, {"0"}},
        {"Scan\uFF10\uFF11\uFF12B", {U"scan", U"b"}, {"12"}},
        {"\u0130X", {U"i\u0307x"}, {}},  // full lower-case mapping: one letter becomes two
        {"dir/sub/12.PNG", {U"", U".png"}, {"12"}},  // the name alone, not its folder
    };
    for (const Case& c : cases) {
        const NaturalKey key = _natural_key(c.name);
        EXPECT_EQ(key.texts, c.texts) << c.name;
        EXPECT_EQ(key.numbers, c.numbers) << c.name;
    }
}

TEST(NaturalKey, EqualKeysForCaseAndLeadingZeros) {
    const std::pair<std::string, std::string> cases[] = {
        {"a01.png", "A1.png"}, {"Ä.PNG", "ä.png"}, {"x/1.png", "y/1.png"}, {"0", "00"}};
    for (const auto& [a, b] : cases) {
        EXPECT_EQ(_natural_key(a), _natural_key(b)) << a << " / " << b;
        EXPECT_FALSE(_natural_less(a, b));
        EXPECT_FALSE(_natural_less(b, a));
    }
}

TEST(PlanFolder, EqualKeysKeepTheListingOrder) {
    TempDir dir;
    for (const char* name : {"a01.png", "A1.png", "a1.png", "a001.png"})
        write_file(dir / name, "x");
    std::vector<std::string> listing;
    for (const auto& entry : fs::directory_iterator(dir.path())) listing.push_back(name_of(entry));
    EXPECT_EQ(names(plan_folder(dir.path()).image_files), listing);
}

// ---- planning ------------------------------------------------------------------------------

struct PlanCase {
    const char* title;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, what to write
    bool recursive;
    std::vector<std::string> images, pdfs, skipped, unreadable;
    std::vector<std::string> labels;
    std::string summary;
};

// What to write: "png" an image, "pdfN" an N-page PDF, "dir" an empty folder, else the text.
void write_entry(const fs::path& path, const std::string& what) {
    if (what == "png") {
        write_png(path, 8, 6);
    } else if (what.starts_with("pdf")) {
        write_image_pdf(path,
                        std::vector<std::pair<int, int>>(std::stoi(what.substr(3)), {20, 30}));
    } else if (what == "dir") {
        fs::create_directories(path);
    } else {
        write_file(path, what);
    }
}

TEST(PlanFolder, Cases) {
    const std::string none = "読み取れるファイルがありませんでした";
    const PlanCase cases[] = {
        {"only subfolders",
         {{"sub/x.png", "png"}, {"empty", "dir"}},
         false,
         {},
         {},
         {},
         {},
         {},
         none},
        {"only other suffixes",
         {{"notes.txt", "t"}, {"data.csv", "t"}},
         false,
         {},
         {},
         {"data.csv", "notes.txt"},
         {},
         {},
         none},
        {"suffix case",
         {{"PHOTO.JPG", "png"}, {"Scan.Pdf", "pdf1"}},
         false,
         {"PHOTO.JPG"},
         {"Scan.Pdf"},
         {},
         {},
         {"PHOTO.JPG", "Scan.Pdf（1/1ページ）"},
         "画像1枚＋PDF1本＝2ページ"},
        {"names without a suffix or with another one",
         {{".png", "t"},
          {"report.tar.gz", "t"},
          {"README", "t"},
          {"trail.", "t"},
          {"x.gif", "t"},
          {"ok.webp", "png"}},
         false,
         {"ok.webp"},
         {},
         {".png", "README", "report.tar.gz", "trail.", "x.gif"},
         {},
         {"ok.webp"},
         "画像1枚＝1ページ"},
        {"a fake and an empty PDF",
         {{"invoice.pdf", "this is not a pdf"}, {"empty.pdf", ""}, {"a.png", "png"}},
         false,
         {"a.png"},
         {},
         {},
         {"empty.pdf", "invoice.pdf"},
         {"a.png"},
         "画像1枚＝1ページ"},
        {"a five-page PDF between images",
         {{"scan10.png", "png"}, {"scan2.png", "png"}, {"scan3.pdf", "pdf5"}},
         false,
         {"scan2.png", "scan10.png"},
         {"scan3.pdf"},
         {},
         {},
         {"scan2.png", "scan3.pdf（1/5ページ）", "scan3.pdf（2/5ページ）", "scan3.pdf（3/5ページ）",
          "scan3.pdf（4/5ページ）", "scan3.pdf（5/5ページ）", "scan10.png"},
         "画像2枚＋PDF1本＝7ページ"},
        {"recursion orders by names across folders",
         {{"a/2.png", "png"}, {"b/1.png", "png"}, {"b/deep/er/3.txt", "t"}, {"0.pdf", "pdf2"}},
         true,
         {"1.png", "2.png"},
         {"0.pdf"},
         {"3.txt"},
         {},
         {"0.pdf（1/2ページ）", "0.pdf（2/2ページ）", "b/1.png", "a/2.png"},
         "画像2枚＋PDF1本＝4ページ"},
        {"no recursion ignores subfolders",
         {{"a/2.png", "png"}, {"b/1.txt", "t"}, {"top.png", "png"}},
         false,
         {"top.png"},
         {},
         {},
         {},
         {"top.png"},
         "画像1枚＝1ページ"},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        for (const auto& [relative, what] : c.files) write_entry(dir / relative, what);
        const FolderPlan plan = plan_folder(dir.path(), c.recursive);
        EXPECT_EQ(names(plan.image_files), c.images);
        EXPECT_EQ(names(plan.pdf_files), c.pdfs);
        EXPECT_EQ(names(plan.skipped), c.skipped);
        std::vector<std::string> unreadable;
        for (const auto& [path, reason] : plan.unreadable) {
            unreadable.push_back(name_of(path));
            EXPECT_FALSE(reason.empty());
        }
        EXPECT_EQ(unreadable, c.unreadable);
        std::vector<std::string> labels;
        for (const PageRef& page : plan.pages) labels.push_back(page.label());
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(plan.page_count(), static_cast<int>(c.labels.size()));
        EXPECT_EQ(plan.describe(), c.summary);
    }
}

TEST(PlanFolder, SubfoldersAreReadWhenAskedAndCountedWhenNot) {
    TempDir dir;
    write_entry(dir / "2026-10" / "請求書.pdf", "pdf2");
    write_entry(dir / "2026-11" / "請求書.pdf", "pdf1");
    write_entry(dir / "2026-11" / "控え" / "memo.txt", "t");
    write_entry(dir / "top.png", "png");
    write_entry(dir / "empty", "dir");
    const struct {
        bool recursive;
        std::vector<std::string> labels;
        int in_subfolders;
        std::vector<std::string> skipped;
    } cases[] = {
        {false, {"top.png"}, 3, {}},
        {true,
         {"top.png", "2026-10/請求書.pdf（1/2ページ）", "2026-10/請求書.pdf（2/2ページ）",
          "2026-11/請求書.pdf（1/1ページ）"},
         0,
         {"memo.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recursive);
        const FolderPlan plan = plan_folder(dir.path(), c.recursive);
        std::vector<std::string> labels;
        for (const PageRef& page : plan.pages) labels.push_back(page.label());
        // Natural order of the names first, then of the folders for files of one name.
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(plan.files_in_subfolders, c.in_subfolders);
        EXPECT_EQ(names(plan.skipped), c.skipped);
    }
    // A folder whose files all sit in subfolders says how many there are.
    TempDir monthly;
    write_entry(monthly / "2026-11" / "a.png", "png");
    write_entry(monthly / "2026-12" / "b.png", "png");
    const FolderPlan only_below = plan_folder(monthly.path(), false);
    EXPECT_EQ(only_below.page_count(), 0);
    EXPECT_EQ(only_below.files_in_subfolders, 2);
}

TEST(PlanFolder, UnreadableReasons) {
    TempDir dir;
    write_file(dir / "invoice.pdf", "this is not a pdf");
    write_file(dir / "zero.pdf",
               "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
               "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
    const FolderPlan plan = plan_folder(dir.path());
    ASSERT_EQ(plan.unreadable.size(), 2u);
    // The fake carries the cause with MuPDF's own text; the empty one the fixed text.
    EXPECT_EQ(name_of(plan.unreadable[0].first), "invoice.pdf");
    EXPECT_EQ(plan.unreadable[0].second, "PDF が壊れています（no objects found）");
    EXPECT_THROW(_pdf_page_count(dir / "invoice.pdf"), PdfError);
    try {
        _pdf_page_count(dir / "invoice.pdf");
    } catch (const PdfError& failure) {
        EXPECT_EQ(plan.unreadable[0].second, failure.what());
    }
    EXPECT_EQ(plan.unreadable[1],
              std::make_pair(dir / "zero.pdf", std::string("ページがありません")));
    EXPECT_TRUE(plan.pages.empty());
}

TEST(PlanFolder, PagesCarryTheirSourceAndNumbers) {
    TempDir dir;
    write_entry(dir / "doc.pdf", "pdf3");
    write_entry(dir / "p.png", "png");
    const FolderPlan plan = plan_folder(dir.path());
    const std::vector<PageRef> expected = {
        {dir / "doc.pdf", 1, 3, "pdf"},
        {dir / "doc.pdf", 2, 3, "pdf"},
        {dir / "doc.pdf", 3, 3, "pdf"},
        {dir / "p.png", 1, 1, "image"},
    };
    EXPECT_EQ(plan.pages, expected);
}

TEST(PlanFolder, NotAFolder) {
    TempDir dir;
    write_file(dir / "file.png", "x");
    for (const fs::path& path : {dir / "gone", dir / "file.png"}) {
        try {
            plan_folder(path);
            ADD_FAILURE() << "no failure for " << path;
        } catch (const FolderNotFound& failure) {
            EXPECT_EQ(std::string(failure.what()), "フォルダが見つかりません: " + path.string());
        }
    }
}

// ---- texts ---------------------------------------------------------------------------------

TEST(PageRef, Labels) {
    struct Case {
        PageRef page;
        std::string label;
    };
    const Case cases[] = {
        {{"/in/report.pdf", 3, 10, "pdf"}, "report.pdf（3/10ページ）"},
        {{"/in/one.pdf", 1, 1, "pdf"}, "one.pdf（1/1ページ）"},
        {{"/in/請求書 5.JPG", 1, 1, "image"}, "請求書 5.JPG"},
        {{"/in/scan.tif", 2, 3, "image"}, "scan.tif（2/3ページ）"},
        {{"/in/scan.tif", 1, 1, "image"}, "scan.tif"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.page.label(), c.label);
}

TEST(FolderPlan, DescribeWithQuota) {
    FolderPlan plan;
    plan.image_files = {"a.png", "b.png"};
    plan.pdf_files = {"c.pdf"};
    plan.pages = {{"a.png"},
                  {"b.png"},
                  {"c.pdf", 1, 3, "pdf"},
                  {"c.pdf", 2, 3, "pdf"},
                  {"c.pdf", 3, 3, "pdf"}};
    EXPECT_EQ(plan.describe(), "画像2枚＋PDF1本＝5ページ");
    EXPECT_EQ(
        plan.describe_with_quota(120, 0),
        "画像2枚＋PDF1本＝5ページ／このあと5回消費します（無料枠の残り120回・購入済み残高0回。"
        "無料枠から先に使われます）");
    EXPECT_EQ(plan.describe_with_quota("0", "123456789012345678901234567890"),
              "画像2枚＋PDF1本＝5ページ／このあと5回消費します（無料枠の残り0回・"
              "購入済み残高123456789012345678901234567890回。無料枠から先に使われます）");
    EXPECT_EQ(FolderPlan{}.describe_with_quota(-3, 9223372036854775807LL),
              "読み取れるファイルがありませんでした／このあと0回消費します（無料枠の残り-3回・"
              "購入済み残高9223372036854775807回。無料枠から先に使われます）");
    for (const char* bad : {"", "-", "1.5", "1e3", " 1", "+1"})
        EXPECT_THROW(plan.describe_with_quota(bad, "1"), std::invalid_argument) << bad;

    FolderPlan pdf_only;
    pdf_only.pdf_files = {"c.pdf"};
    pdf_only.pages = {{"c.pdf", 1, 1, "pdf"}};
    EXPECT_EQ(pdf_only.describe(), "PDF1本＝1ページ");
}

// ---- page bytes and rendering --------------------------------------------------------------

// Links inside the folder are read; a link, or a link to a folder, leading outside it is not,
// whatever the link's own name.
TEST(PlanFolder, LinksLeadingOutsideAreNotRead) {
    TempDir outside;
    write_png(outside / "private.png", 10, 10);
    TempDir dir;
    write_png(dir / "a.png", 10, 10);
    fs::create_directory_symlink(outside.path(), dir / "elsewhere");
    fs::create_symlink(outside / "private.png", dir / "b.png");
    fs::create_symlink(dir / "a.png", dir / "c.png");  // inside: read
    fs::create_symlink(dir / "missing.png", dir / "d.png");
    for (const bool recursive : {false, true}) {
        SCOPED_TRACE(recursive);
        const FolderPlan plan = plan_folder(dir.path(), recursive);
        std::vector<std::string> read, refused;
        for (const PageRef& page : plan.pages) read.push_back(name_of(page.source));
        for (const auto& [file, reason] : plan.unreadable) {
            refused.push_back(name_of(file));
            if (name_of(file) == "b.png") {
                EXPECT_EQ(reason, "選んだフォルダの外を指すリンクのため読み取りません");
            }
        }
        EXPECT_EQ(read, (std::vector<std::string>{"a.png", "c.png"}));
        EXPECT_EQ(refused, (std::vector<std::string>{"b.png"}));
    }
}

TEST(PageRef, RefusesAnImageFileLargerThanAnyPage) {
    TempDir dir;
    write_file(dir / "huge.png", "");
    fs::resize_file(dir / "huge.png", pages::MAX_IMAGE_FILE_BYTES + 1);  // sparse: no disk used
    try {
        PageRef{dir / "huge.png"}.load_bytes();
        ADD_FAILURE() << "read whole";
    } catch (const FileTooLarge& refused) {
        EXPECT_EQ(std::string(refused.what()),
                  "ファイルが大きすぎます（100000001 バイト。画像は 100 MB までです）: huge.png");
    }
}

TEST(PageRef, LoadBytes) {
    TempDir dir;
    const std::string not_an_image = std::string("any bytes\0at all", 16);
    write_file(dir / "odd.png", not_an_image);
    EXPECT_EQ((PageRef{dir / "odd.png"}.load_bytes()), not_an_image);

    write_image_pdf(dir / "two.pdf", {{30, 20}, {72, 144}});
    const std::string second = PageRef{dir / "two.pdf", 2, 2, "pdf"}.load_bytes();
    EXPECT_EQ(png_size(second), std::make_pair(300, 600));  // 1 x 2 inches at 300 dpi
    EXPECT_EQ(second, render_pdf_page(dir / "two.pdf", 2));

    EXPECT_THROW((PageRef{dir / "vanished.png"}.load_bytes()), fs::filesystem_error);
    EXPECT_THROW((PageRef{dir / "two.pdf", 3, 2, "pdf"}.load_bytes()), PdfError);
    EXPECT_THROW((PageRef{dir / "vanished.pdf", 1, 1, "pdf"}.load_bytes()), PdfError);
}

TEST(RenderPdfPage, LongEdgeRule) {
    struct Case {
        const char* title;
        float width_pt, height_pt;
        int size_at_300_w, size_at_300_h;  // as MuPDF rounds the page box
        int chosen_dpi;
    };
    const Case cases[] = {
        {"A4", 595, 842, 2480, 3509, 300},
        {"A3", 842, 1191, 3509, 4963, 241},
        {"exactly 4000 px", 500, 960, 2084, 4000, 300},
        {"4001 px", 960.24f, 500, 4001, 2084, 299},
        {"A0 poster", 2384, 3370, 9934, 14042, 85},
    };
    TempDir dir;
    std::vector<std::pair<float, float>> sizes;
    for (const Case& c : cases) sizes.emplace_back(c.width_pt, c.height_pt);
    const fs::path pdf = dir / "sizes.pdf";
    write_sized_pdf(pdf, sizes);
    ASSERT_EQ(_pdf_page_count(pdf), static_cast<int>(std::size(cases)));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.title);
        const int page = static_cast<int>(i) + 1;
        const auto [w300, h300] = mupdf_page_pixel_size(pdf, page, 300);
        EXPECT_EQ(w300, c.size_at_300_w);
        EXPECT_EQ(h300, c.size_at_300_h);
        EXPECT_EQ(mupdf_fitting_dpi(300, std::max(w300, h300), 4000), c.chosen_dpi);

        const std::string png = render_pdf_page(pdf, page);
        EXPECT_EQ(png_size(png), mupdf_page_pixel_size(pdf, page, c.chosen_dpi));
        EXPECT_EQ(png, mupdf_render_png(pdf, page, c.chosen_dpi, 0));
    }
}

TEST(RenderPdfPage, SameBytesAsRenderingTwice) {
    // The rule as first stated: render at 300 dpi, look at the result, render again if needed.
    TempDir dir;
    const fs::path pdf = dir / "pages.pdf";
    write_sized_pdf(pdf, {{842, 1191}, {960.24f, 300}, {300, 960}});
    for (int page = 1; page <= 3; ++page) {
        const auto [w, h] = png_size(mupdf_render_png(pdf, page, 300, 0));
        const int long_edge = std::max(w, h);
        const int dpi =
            long_edge > 4000 ? std::max(72, static_cast<int>(300.0 * 4000 / long_edge)) : 300;
        EXPECT_EQ(render_pdf_page(pdf, page), mupdf_render_png(pdf, page, dpi, 0)) << page;
    }
}

TEST(RenderPdfPage, RgbWithoutAlphaAtTheAskedResolution) {
    TempDir dir;
    write_sized_pdf(dir / "a.pdf", {{144, 72}});
    const std::string png = render_pdf_page(dir / "a.pdf", 1, 100);
    EXPECT_EQ(png_size(png), std::make_pair(200, 100));
    EXPECT_EQ(png[25], 2) << "PNG colour type 2: RGB without alpha";
    EXPECT_EQ(png[24], 8) << "8 bits per sample";
    EXPECT_THROW(render_pdf_page(dir / "a.pdf", 0), PdfError);
    EXPECT_THROW(render_pdf_page(dir / "a.pdf", 2), PdfError);
    EXPECT_THROW(render_pdf_page(dir / "a.pdf", 1, 0), std::invalid_argument);
}

TEST(IterPageBytes, ProducesEachPageOnlyWhenReached) {
    TempDir dir;
    write_file(dir / "1.png", "first");
    write_file(dir / "3.png", "third");
    PageBytesRange range = iter_page_bytes({{dir / "1.png"}, {dir / "2.png"}, {dir / "3.png"}});
    auto it = range.begin();
    EXPECT_EQ(it->second, "first");
    ++it;
    // 2.png did not exist when the sequence was made; it is read only now.
    write_file(dir / "2.png", "second");
    EXPECT_EQ(it->first.source, dir / "2.png");
    EXPECT_EQ(it->second, "second");
    fs::remove(dir / "3.png");
    ++it;
    EXPECT_THROW(*it, fs::filesystem_error);
    ++it;
    EXPECT_TRUE(it == range.end());

    std::vector<std::string> all;
    for (const auto& [page, bytes] : iter_page_bytes({{dir / "1.png"}, {dir / "2.png"}}))
        all.push_back(page.label() + "=" + bytes);
    EXPECT_EQ(all, (std::vector<std::string>{"1.png=first", "2.png=second"}));
}

TEST(MakePdfFromImages, OnePagePerImageInOrder) {
    TempDir dir;
    write_png(dir / "a.png", 30, 40);
    write_png(dir / "b.png", 50, 20);
    const fs::path out = dir / "new" / "folder" / "out.pdf";
    EXPECT_EQ(make_pdf_from_images({dir / "b.png", dir / "a.png"}, out), out);
    ASSERT_EQ(_pdf_page_count(out), 2);
    EXPECT_EQ(mupdf_page_pixel_size(out, 1, 72), std::make_pair(50, 20));
    EXPECT_EQ(mupdf_page_pixel_size(out, 2, 72), std::make_pair(30, 40));
    EXPECT_THROW(make_pdf_from_images({}, dir / "none.pdf"), std::invalid_argument);
    write_file(dir / "bad.png", "not an image");
    EXPECT_THROW(make_pdf_from_images({dir / "bad.png"}, dir / "bad.pdf"), ImageError);
}
