#pragma once
// The ledger's entries in the embedded database of this computer.
#include <filesystem>
#include <memory>

#include "core/reading/database.h"
#include "core/reading/ledger_store.h"

namespace tavilo {

// Opens (or creates) the database file. Throws DatabaseError.
std::unique_ptr<LedgerStore> open_embedded_ledger_store(const std::filesystem::path& file,
                                                        Durability durability);

}  // namespace tavilo
