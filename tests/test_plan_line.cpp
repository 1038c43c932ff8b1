// The plan line is one text for the window and tavilo-read: the plan, the quota figures when the
// answer gives them, the free local read, and the files left out.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/intake/pages.h"
#include "core/reading/plan_line.h"
#include "support.h"

using namespace tavilo;
using testsupport::TempDir;

namespace {

TEST(PlanLine, SaysWhatTheReadUsesAndWhatItLeavesOut) {
    TempDir dir;
    testsupport::write_grey_png(dir / "a.png", 10, 7);
    testsupport::write_grey_png(dir / "b.png", 11, 7);
    const FolderPlan plain = plan_folder(dir.path());
    testsupport::write_file(dir / "memo.txt", "not a page");
    testsupport::write_file(dir / "broken.pdf", "%PDF-1.4 nothing more");
    const FolderPlan messy = plan_folder(dir.path());
    std::filesystem::create_directories(dir / "2026-11" / "控え");
    testsupport::write_grey_png(dir / "2026-11" / "c.png", 12, 7);
    testsupport::write_file(dir / "2026-11" / "控え" / "d.txt", "not a page");
    const FolderPlan flat = plan_folder(dir.path(), false);
    const FolderPlan deep = plan_folder(dir.path(), true);
    const std::string quota = R"({"free": {"remaining": 37.0}, "balance": 1200})";
    const std::string figures =
        "／このあと2回消費します（無料枠の残り37回・購入済み残高1200回。無料枠から先に使われます）";
    struct Case {
        const char* name;
        const FolderPlan& plan;
        std::optional<std::string> quota;
        bool local;
        std::string line;
    };
    const Case cases[] = {
        {"no quota answer", plain, std::nullopt, false, "画像2枚＝2ページ"},
        {"the quota's figures", plain, quota, false, "画像2枚＝2ページ" + figures},
        {"an answer without figures", plain, R"({"free": null})", false, "画像2枚＝2ページ"},
        {"read on this computer, whatever the service said", plain, quota, true,
         "画像2枚＝2ページ\u3000このPCで読み取ります（無料）"},
        {"files left out", messy, quota, false,
         "画像2枚＝2ページ" + figures +
             "\u3000（対象外のファイル1件は読み取りません／開けないファイル1件）"},
        {"left out, read locally", messy, std::nullopt, true,
         "画像2枚＝2ページ\u3000このPCで読み取ります（無料）"
         "\u3000（対象外のファイル1件は読み取りません／開けないファイル1件）"},
        {"subfolders not read", flat, std::nullopt, false,
         "画像2枚＝2ページ\u3000（対象外のファイル1件は読み取りません／開けないファイル1件"
         "／サブフォルダのファイル2件は読み取りません）"},
        {"subfolders read", deep, std::nullopt, false,
         "画像3枚＝3ページ\u3000（対象外のファイル2件は読み取りません／開けないファイル1件）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Json> answer =
            c.quota ? std::optional<Json>(parse_json(*c.quota)) : std::nullopt;
        EXPECT_EQ(plan_line(c.plan, answer, c.local), c.line);
    }
}

TEST(PlanLine, CountsThePagesTheLedgerKeepsAndTheRequestsThatFallShort) {
    TempDir dir;
    testsupport::write_grey_png(dir / "a.png", 10, 7);
    testsupport::write_grey_png(dir / "b.png", 11, 7);
    testsupport::write_grey_png(dir / "c.png", 12, 7);
    const FolderPlan plan = plan_folder(dir.path());
    const auto quota = [](const char* free, const char* balance) {
        return parse_json(std::string(R"({"free": {"remaining": )") + free + R"(}, "balance": )" +
                          balance + "}");
    };
    struct Case {
        const char* name;
        PlanCost cost;
        std::optional<Json> quota;
        bool local;
        std::string line;
    };
    const Case cases[] = {
        {"all kept",
         {3, 0},
         quota("37", "1200"),
         false,
         "画像3枚＝3ページ（うち3ページは読み取り済みのため課金なし）／このあと0回消費します（"
         "無料枠の残り37回・購入済み残高1200回。無料枠から先に使われます）"},
        {"one kept, no quota answer",
         {1, 2},
         std::nullopt,
         false,
         "画像3枚＝3ページ（うち1ページは読み取り済みのため課金なし）"},
        {"free scans and balance just enough",
         {0, 3},
         quota("1", "2"),
         false,
         "画像3枚＝3ページ／このあと3回消費します（無料枠の残り1回・購入済み残高2回。無料枠から"
         "先に使われます）"},
        {"one short",
         {0, 3},
         quota("1", "1"),
         false,
         "画像3枚＝3ページ／このあと3回消費します（無料枠の残り1回・購入済み残高1回。無料枠から"
         "先に使われます）\u3000無料枠と購入済み残高を合わせても1回足りません"},
        {"a balance beyond 64 bits is never short",
         {0, 3},
         quota("0", "123456789012345678901234567890"),
         false,
         "画像3枚＝3ページ／このあと3回消費します（無料枠の残り0回・購入済み残高"
         "123456789012345678901234567890回。無料枠から先に使われます）"},
        {"kept on this computer",
         {2, 1},
         std::nullopt,
         true,
         "画像3枚＝3ページ（うち2ページは読み取り済み）\u3000このPCで読み取ります（無料）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_line(plan, c.quota, c.local, c.cost), c.line);
    }
}

TEST(RequestsShort, BeyondTheFreeScansAndTheBalanceTogether) {
    struct Case {
        long long to_send;
        std::optional<long long> free, balance;
        long long short_by;
    };
    const Case cases[] = {
        {1813, 37, 1200, 576},
        {1237, 37, 1200, 0},
        {10, 20, 0, 0},
        {10, std::nullopt, 0, 0},  // a figure unknown: nothing said
        {5, 0, 9223372036854775807LL, 0},
    };
    for (const Case& c : cases) {
        QuotaFigures figures;
        figures.free_remaining = c.free;
        figures.balance = c.balance;
        EXPECT_EQ(requests_short(c.to_send, figures), c.short_by) << c.to_send;
    }
}

}  // namespace
