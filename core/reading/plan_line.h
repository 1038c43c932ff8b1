#pragma once
// The line the window and tavilo-read show before a read: what the folder holds, what the read
// will use, and how many files it leaves out.
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/intake/pages.h"
#include "core/reading/plan_cost.h"
#include "core/service/quota.h"

namespace tavilo {

// "画像12枚＝12ページ（うち10ページは読み取り済みのため課金なし）／このあと2回消費します
// （無料枠の残り…）　（対象外のファイル1件は読み取りません）": the plan, the pages the ledger
// keeps (cost; none: every page counts), the quota answer's figures when it gives them, and by
// how many requests they fall short; "このPCで読み取ります（無料）" when the pages are read on
// this computer; then the files left out, counted, those in subfolders a read without them
// leaves too ("サブフォルダのファイル12件は読み取りません").
std::string plan_line(const FolderPlan& plan, const std::optional<Json>& quota, bool local,
                      const std::optional<PlanCost>& cost = std::nullopt);

// Requests beyond the free scans and the bought balance together; 0 when they suffice or a
// figure is unknown.
long long requests_short(long long to_send, const QuotaFigures& figures);

}  // namespace tavilo
