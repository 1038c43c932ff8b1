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

}  // namespace tavilo
