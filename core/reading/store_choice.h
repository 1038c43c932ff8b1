#pragma once
// The one place where a store's back end is chosen: the embedded database for a file, the
// shared server for a connection string.
#include <memory>

#include "core/reading/database.h"
#include "core/reading/ledger_store.h"
#include "core/reading/store_location.h"

namespace tavilo {

// Throws DatabaseError (naming the file or the server) when it cannot be opened.
std::unique_ptr<LedgerStore> open_ledger_store(const StoreLocation& location,
                                               Durability durability);

class MemoStore;  // page_memo.h

// The page-key memo beside the ledger: unsynced in the embedded database, asynchronous commits
// on the server (a lost entry costs one more rendering).
std::unique_ptr<MemoStore> open_memo_store(const StoreLocation& location);

}  // namespace tavilo
