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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Json> answer =
            c.quota ? std::optional<Json>(parse_json(*c.quota)) : std::nullopt;
        EXPECT_EQ(plan_line(c.plan, answer, c.local), c.line);
    }
}

}  // namespace
