#include "core/reading/plan_cost.h"

#include <optional>
#include <set>

#include "core/reading/database.h"

namespace tavilo {

PlanCost plan_cost(const std::vector<PageRef>& pages, const std::string& signature,
                   const Ledger* ledger, const PageMemo* memo) {
    PlanCost cost;
    SourceDigests digests;
    std::set<std::string> counted;  // memo keys of pages counted to send
    for (const PageRef& page : pages) {
        const std::optional<std::string> digest = digests.of(page.source);
        if (!digest) {
            ++cost.to_send;  // its read fails or sends it: never counted as free
            continue;
        }
        const std::string key = page_memo_key(*digest, page, signature);
        std::optional<MemoEntry> entry;
        try {
            if (memo) entry = memo->find(key);
        } catch (const DatabaseError&) {
            // Only a hint: the page counts as one to send.
        }
        if (entry && ledger && ledger->get(entry->content_key)) {
            ++cost.kept;
        } else if (counted.insert(key).second) {
            ++cost.to_send;
        }
    }
    return cost;
}

}  // namespace tavilo
