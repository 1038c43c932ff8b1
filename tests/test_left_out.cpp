// The lines naming each file a read leaves out, with why: from plans made by hand and from a
// real folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/intake/pages.h"
#include "core/reading/left_out.h"
#include "support.h"

using namespace tavilo;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

const std::string KIND = ": 読み取らない種類のファイルです（";

TEST(LeftOut, SkippedFilesByNameWithTheirSuffixInPlanOrder) {
    struct Case {
        const char* name;
        std::vector<fs::path> skipped;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"a suffix, the folder dropped",
         {"/docs/8月/memo.xlsx"},
         {"memo.xlsx" + KIND + "拡張子 .xlsx）"}},
        {"no suffix", {"/docs/README"}, {"README" + KIND + "拡張子なし）"}},
        // A phone's photograph: what to do about it, in the same line.
        {"a HEIC photograph",
         {"/docs/IMG_0001.HEIC", "/docs/scan.heif"},
         {"IMG_0001.HEIC" + KIND +
              "拡張子 .HEIC。HEIC は読めないので JPEG か PNG に変換してください）",
          "scan.heif" + KIND +
              "拡張子 .heif。HEIC は読めないので JPEG か PNG に変換してください）"}},
        {"a leading dot is a hidden name, no suffix",
         {"/docs/.DS_Store"},
         {".DS_Store" + KIND + "拡張子なし）"}},
        {"a trailing dot", {"/docs/draft."}, {"draft." + KIND + "拡張子なし）"}},
        {"the last suffix, spelt as in the name",
         {"/docs/backup.tar.GZ"},
         {"backup.tar.GZ" + KIND + "拡張子 .GZ）"}},
        {"Japanese names, in the plan's order",
         {"/docs/請求書 控え.docx", "/docs/見積.txt"},
         {"請求書 控え.docx" + KIND + "拡張子 .docx）", "見積.txt" + KIND + "拡張子 .txt）"}},
        {"a line break in a name keeps the line whole",
         {"/docs/a\nb.txt"},
         {"a\uFFFDb.txt" + KIND + "拡張子 .txt）"}},
        {"bytes that are no UTF-8", {"/docs/\xff.csv"}, {"\uFFFD.csv" + KIND + "拡張子 .csv）"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderPlan plan;
        plan.skipped = c.skipped;
        EXPECT_EQ(skipped_file_lines(plan), c.lines);
        EXPECT_TRUE(unreadable_file_lines(plan).empty());
    }
}

TEST(LeftOut, UnreadableFilesByNameWithThePlansReason) {
    using Unreadable = std::vector<std::pair<fs::path, std::string>>;
    struct Case {
        const char* name;
        Unreadable unreadable;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"the reason as given, the folder dropped",
         {{"/docs/sub/x.pdf", "ページがありません"}},
         {"x.pdf: ページがありません"}},
        {"in the plan's order",
         {{"/docs/b.pdf", "PDFとして開けませんでした"}, {"/docs/a.pdf", "no objects found"}},
         {"b.pdf: PDFとして開けませんでした", "a.pdf: no objects found"}},
        {"a reason of several lines becomes one",
         {{"/docs/c.pdf", "first\nsecond\r\nthird"}},
         {"c.pdf: first second  third"}},
        {"markup in a name stays text", {{"/docs/<b>x&amp;.pdf", "r"}}, {"<b>x&amp;.pdf: r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderPlan plan;
        plan.unreadable = c.unreadable;
        EXPECT_EQ(unreadable_file_lines(plan), c.lines);
        EXPECT_TRUE(skipped_file_lines(plan).empty());
    }
}

// A real folder: the plan's own reason for a PDF that is garbage, and a file of another kind.
TEST(LeftOut, ARealFolderNamesItsBrokenPdfAndOtherFiles) {
    TempDir folder;
    write_file(folder / "x.pdf", "this is no PDF at all");
    write_file(folder / "memo.txt", "not a page");
    testsupport::write_grey_png(folder / "p1.png", 10, 7);
    const FolderPlan plan = plan_folder(folder.path());
    ASSERT_EQ(plan.unreadable.size(), 1u);
    ASSERT_FALSE(plan.unreadable[0].second.empty());
    EXPECT_EQ(unreadable_file_lines(plan),
              std::vector<std::string>{"x.pdf: " + plan.unreadable[0].second});
    EXPECT_EQ(skipped_file_lines(plan),
              std::vector<std::string>{"memo.txt" + KIND + "拡張子 .txt）"});
}

}  // namespace
