#pragma once
// What a read of a plan will cost before anything is prepared or sent: the pages whose answers
// the ledger keeps (found through the page-key memo), and at most how many requests the others
// take.
#include <string>
#include <vector>

#include "core/intake/pages.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"

namespace tavilo {

struct PlanCost {
    int kept = 0;     // pages answered from the ledger: no request
    int to_send = 0;  // requests at most: the other pages, each identical page once
};

// `signature` is the read's part of every key (read_signature in batch.h). A page the memo does
// not know counts as one to send, unless an identical page of the plan was counted already.
// Without a ledger (none yet) nothing is kept. A page kept under one of the earlier signatures
// (field sets read before) counts as kept: its added fields are read on this computer.
PlanCost plan_cost(const std::vector<PageRef>& pages, const std::string& signature,
                   const Ledger* ledger, const PageMemo* memo,
                   const std::vector<std::string>& earlier_signatures = {});

}  // namespace tavilo
