#include "core/reading/plan_cost.h"

#include <optional>
#include <set>

#include "core/reading/database.h"

namespace tavilo {

namespace {

// Whether the memo maps the page under this signature to an answer the ledger holds.
bool kept_under(const std::string& digest, const PageRef& page, const std::string& signature,
                const Ledger* ledger, const PageMemo* memo) {
    if (!ledger || !memo) return false;
    try {
        const std::optional<MemoEntry> entry = memo->find(page_memo_key(digest, page, signature));
        return entry && ledger->get(entry->content_key);
    } catch (const DatabaseError&) {
        return false;  // only a hint: the page counts as one to send
    }
}

}  // namespace

PlanCost plan_cost(const std::vector<PageRef>& pages, const std::string& signature,
                   const Ledger* ledger, const PageMemo* memo,
                   const std::vector<std::string>& earlier_signatures) {
    PlanCost cost;
    SourceDigests digests;
    std::set<std::string> counted;  // memo keys of pages counted to send
    for (const PageRef& page : pages) {
        const std::optional<std::string> digest = digests.of(page.source);
        if (!digest) {
            ++cost.to_send;  // its read fails or sends it: never counted as free
            continue;
        }
        bool kept = kept_under(*digest, page, signature, ledger, memo);
        for (const std::string& earlier : earlier_signatures)
            kept = kept || kept_under(*digest, page, earlier, ledger, memo);
        if (kept) {
            ++cost.kept;
        } else if (counted.insert(page_memo_key(*digest, page, signature)).second) {
            ++cost.to_send;
        }
    }
    return cost;
}

}  // namespace tavilo
