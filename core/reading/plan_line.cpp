#include "core/reading/plan_line.h"

#include <vector>

#include "core/base/join.h"
#include "core/service/quota.h"

namespace tavilo {

std::string plan_line(const FolderPlan& plan, const std::optional<Json>& quota, bool local) {
    const QuotaFigures figures = quota && !local ? read_quota(*quota) : QuotaFigures{};
    std::string line = figures.known()
                           ? plan.describe_with_quota(figures.free_text, figures.balance_text)
                           : plan.describe();
    if (local && plan.page_count() > 0) line += "\u3000このPCで読み取ります（無料）";
    std::vector<std::string> notes;
    if (!plan.skipped.empty())
        notes.push_back("対象外のファイル" + std::to_string(plan.skipped.size()) +
                        "件は読み取りません");
    if (!plan.unreadable.empty())
        notes.push_back("開けないファイル" + std::to_string(plan.unreadable.size()) + "件");
    if (!notes.empty()) line += "\u3000（" + joined(notes, "／") + "）";
    return line;
}

}  // namespace tavilo
