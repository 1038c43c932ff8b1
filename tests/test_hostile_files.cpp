// Hostile and odd files on the real road: planning, producing the page bytes, preparing them,
// a whole read against the local service, and the CSV. Each is refused cleanly (its own page
// fails, or its PDF is listed as unreadable) or read correctly; nothing else is disturbed.
#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/export/csvout.h"
#include "core/intake/images.h"
#include "core/intake/mupdf_context.h"
#include "core/intake/mupdf_document.h"
#include "core/intake/pages.h"
#include "core/intake/vips_init.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "support.h"
#include "tools/testkit/fake_service.h"
#include "tools/testkit/hostile_files.h"

namespace {

using namespace tavilo;
using namespace tavilo::testkit;
using testkit::FakeService;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

// ---- the road ----

// What became of one file: listed unreadable by the plan, or its pages' outcomes.
struct Outcome {
    std::optional<std::string> unreadable;  // the plan's text
    int pages = 0;
    std::optional<std::string> error;               // first page's failure, kind and text
    std::optional<std::pair<int, int>> sent_size;   // first page's prepared size
    std::optional<std::pair<int, int>> bytes_size;  // first page's produced image size
};

std::pair<int, int> header_size(const std::string& bytes) {
    ensure_vips();
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) return {0, 0};
    const std::pair<int, int> size{vips_image_get_width(image), vips_image_get_height(image)};
    g_object_unref(image);
    return size;
}

Outcome follow(const fs::path& file) {
    TempDir dir;
    fs::copy_file(file, dir / file.filename().string());
    const FolderPlan plan = plan_folder(dir.path());
    Outcome outcome;
    if (!plan.unreadable.empty()) outcome.unreadable = plan.unreadable.front().second;
    outcome.pages = plan.page_count();
    if (plan.pages.empty()) return outcome;
    try {
        const std::string bytes = plan.pages.front().load_bytes();
        outcome.bytes_size = header_size(bytes);
        const PreparedImage prepared = prepare_image(bytes);
        outcome.sent_size = std::make_pair(prepared.width, prepared.height);
    } catch (const std::exception& failure) {
        outcome.error = failure_text(failure);
    }
    return outcome;
}

enum class Expect { PageFails, Unreadable, Read };

struct HostileCase {
    const char* title;
    const char* file_name;
    std::function<std::string()> make;
    Expect expect;
    const char* error_part;                        // part of the failure text ("" for any)
    std::optional<std::pair<int, int>> sent_size;  // for Expect::Read
};

const HostileCase HOSTILE_CASES[] = {
    {"PNG claiming 60000 x 60000", "huge.png", [] { return png_claiming(60000, 60000); },
     Expect::PageFails, "画素数が多すぎます（60000×60000）", std::nullopt},
    {"JPEG claiming 60000 x 60000", "huge.jpg", [] { return jpeg_claiming(60000, 60000); },
     Expect::PageFails, "画素数が多すぎます（60000×60000）", std::nullopt},
    // Too long to go untouched: it must be decoded, and the missing half is an error.
    {"truncated JPEG that needs resampling", "cut_large.jpg",
     [] { return truncated(encoded(4800, 600, ".jpg"), 0.5); }, Expect::PageFails,
     "画像が途中で切れています（VipsJpeg: Premature end", std::nullopt},
    {"JPEG cut inside its header", "cut_header.jpg",
     [] { return truncated(encoded(64, 48, ".jpg"), 0.1); }, Expect::PageFails,
     "画像が途中で切れています（VipsJpeg: Premature end", std::nullopt},
    // 14,400 points at 300 dpi is 60,000 pixels: rendered straight at 20 dpi, 4000 on a side.
    {"PDF page 14400 points on a side", "poster.pdf", [] { return square_page_pdf(14400); },
     Expect::Read, "", std::make_pair(4000, 4000)},
    {"encrypted PDF", "locked.pdf", encrypted_pdf, Expect::Unreadable,
     "パスワードが掛かった PDF です", std::nullopt},
    // A tree that loops, or claims more pages than it holds, is refused while planning rather
    // than planned as up to millions of pages that all fail.
    {"page tree looping back to its parent", "loop.pdf", looping_tree_pdf, Expect::Unreadable,
     "PDF が壊れています（cycle in page tree）", std::nullopt},
    {"page tree node listing itself", "self.pdf", self_kid_pdf, Expect::Unreadable,
     "PDF が壊れています（cycle in page tree）", std::nullopt},
    {"page count above the pages the tree holds", "overcount.pdf", overcounted_pdf,
     Expect::Unreadable, "PDF が壊れています（the page tree claims more pages than it holds）",
     std::nullopt},
    // MuPDF's lexer read 9999999999 as 1410065407, and the text named a page of that number.
    {"page count beyond an int", "bigcount.pdf",
     [] {
         return pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [3 0 R] /Count 9999999999 >>",
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"});
     },
     Expect::Unreadable, "PDF が壊れています（the page tree claims more pages than it holds）",
     std::nullopt},
};

class HostileFile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFile, IsRefusedCleanlyOrReadAtTheBoundedSize) {
    const HostileCase& c = GetParam();
    TempDir dir;
    write_file(dir / c.file_name, c.make());
    const Outcome outcome = follow(dir / c.file_name);
    switch (c.expect) {
        case Expect::PageFails:
            ASSERT_EQ(outcome.pages, 1);
            ASSERT_TRUE(outcome.error.has_value());
            EXPECT_NE(outcome.error->find(c.error_part), std::string::npos) << *outcome.error;
            std::printf("  %s: %s\n", c.file_name, outcome.error->c_str());
            break;
        case Expect::Unreadable:
            ASSERT_TRUE(outcome.unreadable.has_value());
            EXPECT_EQ(outcome.pages, 0);
            EXPECT_NE(outcome.unreadable->find(c.error_part), std::string::npos)
                << *outcome.unreadable;
            std::printf("  %s: %s\n", c.file_name, outcome.unreadable->c_str());
            break;
        case Expect::Read:
            ASSERT_EQ(outcome.pages, 1);
            ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
            EXPECT_EQ(outcome.bytes_size, c.sent_size) << "rendered within the long-edge limit";
            EXPECT_EQ(outcome.sent_size, c.sent_size);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFile, ::testing::ValuesIn(HOSTILE_CASES),
                         [](const auto& info) {
                             std::string name = info.param.file_name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(FittingDpi, NeverRendersAboveTheLongEdgeLimit) {
    // Above 4000 points no resolution of 72 dpi or more fits; the fitted one is used instead.
    EXPECT_EQ(mupdf_fitting_dpi(300, 60000, 4000), 20);
    EXPECT_EQ(mupdf_fitting_dpi(300, 17500, 4000), 68);
    EXPECT_EQ(mupdf_fitting_dpi(300, 14042, 4000), 85);
    EXPECT_EQ(mupdf_fitting_dpi(300, 4000, 4000), 300);
    EXPECT_GE(mupdf_fitting_dpi(300, 2'000'000'000, 4000), 1);
}

// MuPDF's own whole-page PNG of page 1 at dpi: what the banded encoder must equal byte for
// byte, so that no page read before keeps a different ledger key.
// ---- a whole read ----

std::shared_ptr<KelvoraClient> client_for(const FakeService& service) {
    return std::make_shared<KelvoraClient>(Credentials{"test-key", service.base_url(), "test"});
}

// RFC 4180 records of a whole CSV file (byte order mark dropped).
std::vector<std::vector<std::string>> parse_csv(std::string text) {
    if (text.starts_with(ENCODING)) text.erase(0, ENCODING.size());
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (quoted) {
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                field += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            record.push_back(std::move(field));
            field.clear();
        } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            record.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(record));
            record.clear();
            ++i;
        } else {
            field += ch;
        }
    }
    return records;
}

TEST(HostileFolder, OnlyTheHostilePagesFailAndNothingOfThemIsStored) {
    TempDir dir;
    const fs::path folder = dir / "folder";
    fs::create_directories(folder);
    for (const HostileCase& c : HOSTILE_CASES) write_file(folder / c.file_name, c.make());
    write_file(folder / "good.png", encoded(300, 200, ".png"));

    FakeService service;
    service.start();
    RunOptions options;
    options.client = client_for(service);
    options.ledger = std::make_shared<Ledger>(dir / "ledger" / "tavilo.sqlite3");
    options.rate_per_min = 1'000'000;
    const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);

    std::vector<std::string> read, failed;
    for (const PageResult& result : batch.results) {
        (result.ok() ? read : failed).push_back(result.page.source.filename().string());
        if (!result.ok()) {
            EXPECT_FALSE(result.error->empty());
        }
    }
    EXPECT_EQ(read, (std::vector<std::string>{"good.png", "poster.pdf"}));
    for (const char* name : {"cut_header.jpg", "cut_large.jpg", "huge.jpg", "huge.png"})
        EXPECT_NE(std::find(failed.begin(), failed.end(), name), failed.end()) << name;
    EXPECT_EQ(batch.consumed_pages, 2);
    EXPECT_EQ(service.request_count(), 2u) << "no request for a refused page";
    std::vector<std::string> unreadable;
    for (const auto& [file, text] : batch.plan.unreadable) unreadable.push_back(file.filename());
    EXPECT_EQ(unreadable, (std::vector<std::string>{"bigcount.pdf", "locked.pdf", "loop.pdf",
                                                    "overcount.pdf", "self.pdf"}));
    EXPECT_EQ(batch.results.size(), 6u);
    EXPECT_EQ(Ledger(dir / "ledger" / "tavilo.sqlite3").entries().size(), 2u);
}

TEST(OddFileNames, ArePlannedLabelledAndWrittenToTheCsvIntact) {
    struct Name {
        std::string file;
        std::string csv_text;  // what the first column reads back as
    };
    const std::vector<Name> names = {
        {"=SUM(A1).png", "'=SUM(A1).png"},
        {"a,b.png", "a,b.png"},
        {"line\nbreak.png", "line\nbreak.png"},
        {"say \"hi\".png", "say \"hi\".png"},
        {"請求書,\"写し\"\r\n=2.png", "請求書,\"写し\"\r\n=2.png"},
    };
    TempDir dir;
    const fs::path folder = dir / "folder";
    fs::create_directories(folder);
    const std::string image = encoded(40, 30, ".png");
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Distinct bytes, so that every page is its own ledger entry.
        write_file(folder / names[i].file, image + std::string(i + 1, '\0'));
    }

    const FolderPlan plan = plan_folder(folder);
    ASSERT_EQ(plan.page_count(), static_cast<int>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(plan.pages[i].label(), names[i].file);

    FakeService service;
    service.start();
    RunOptions options;
    options.client = client_for(service);
    options.ledger = std::make_shared<Ledger>(dir / "tavilo.sqlite3");
    options.rate_per_min = 1'000'000;
    const BatchResult batch = run_folder(folder, INVOICE_FIELDS, options);
    ASSERT_EQ(batch.results.size(), names.size());
    for (const PageResult& result : batch.results) EXPECT_TRUE(result.ok()) << *result.error;

    const fs::path csv = write_csv(build_sheet(batch, INVOICE_FIELDS), dir / "out.csv");
    const auto records = parse_csv(read_file(csv));
    ASSERT_EQ(records.size(), names.size() + 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(records[i + 1].size(), records[0].size()) << "record " << i + 1;
        EXPECT_EQ(records[i + 1].at(0), names[i].csv_text);
    }
}

}  // namespace
