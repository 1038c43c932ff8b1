#include "core/reading/store_choice.h"

#include "core/reading/page_memo.h"
#include "core/reading/pg_ledger_store.h"
#include "core/reading/pg_memo_store.h"
#include "core/reading/sqlite_ledger_store.h"

namespace tavilo {

std::unique_ptr<LedgerStore> open_ledger_store(const StoreLocation& location,
                                               Durability durability) {
    // The server keeps its own durability: every commit is on its disk before it returns.
    if (location.shared()) return open_shared_ledger_store(location.server);
    return open_embedded_ledger_store(location.file, durability);
}

std::unique_ptr<MemoStore> open_memo_store(const StoreLocation& location) {
    if (location.shared()) return open_shared_memo_store(location.server);
    return open_embedded_memo_store(location.file);
}

}  // namespace tavilo
