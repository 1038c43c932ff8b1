#pragma once
// The line the window and tavilo-read show before a read: what the folder holds, what the read
// will use, and how many files it leaves out.
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/intake/pages.h"

namespace tavilo {

// "画像2枚＝2ページ／このあと2回消費します（無料枠の残り…）　（対象外のファイル1件は読み取りません）":
// the plan, the quota answer's figures when it gives them, "このPCで読み取ります（無料）" when
// the pages are read on this computer, then the files left out, counted.
std::string plan_line(const FolderPlan& plan, const std::optional<Json>& quota, bool local);

}  // namespace tavilo
