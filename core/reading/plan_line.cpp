#include "core/reading/plan_line.h"

#include <vector>

#include "core/base/join.h"

namespace tavilo {

long long requests_short(long long to_send, const QuotaFigures& figures) {
    if (!figures.known()) return 0;
    const long long after_free = to_send - *figures.free_remaining;
    if (after_free <= *figures.balance) return 0;  // never adds: no overflow however large
    return after_free - *figures.balance;
}

std::string plan_line(const FolderPlan& plan, const std::optional<Json>& quota, bool local,
                      const std::optional<PlanCost>& cost) {
    const QuotaFigures figures = quota && !local ? read_quota(*quota) : QuotaFigures{};
    const int kept = cost ? cost->kept : 0;
    const long long to_send = cost ? cost->to_send : plan.page_count();
    std::string line = plan.describe();
    if (kept > 0 && plan.page_count() > 0)
        line += "（うち" + std::to_string(kept) +
                (local ? "ページは読み取り済み）" : "ページは読み取り済みのため課金なし）");
    if (figures.known()) {
        line += "／このあと" + std::to_string(to_send) + "回消費します（無料枠の残り" +
                figures.free_text + "回・購入済み残高" + figures.balance_text +
                "回。無料枠から先に使われます）";
        if (const long long short_by = requests_short(to_send, figures))
            line += "\u3000無料枠と購入済み残高を合わせても" + std::to_string(short_by) +
                    "回足りません";
    }
    if (local && plan.page_count() > 0) line += "\u3000このPCで読み取ります（無料）";
    std::vector<std::string> notes;
    if (!plan.skipped.empty())
        notes.push_back("対象外のファイル" + std::to_string(plan.skipped.size()) +
                        "件は読み取りません");
    if (!plan.unreadable.empty())
        notes.push_back("開けないファイル" + std::to_string(plan.unreadable.size()) + "件");
    if (plan.files_in_subfolders > 0)
        notes.push_back("サブフォルダのファイル" + std::to_string(plan.files_in_subfolders) +
                        "件は読み取りません");
    if (!notes.empty()) line += "\u3000（" + joined(notes, "／") + "）";
    return line;
}

}  // namespace tavilo
