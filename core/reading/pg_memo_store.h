#pragma once
// The page-key memo on the shared server.
#include <memory>
#include <string>

#include "core/reading/page_memo.h"

namespace tavilo {

// Throws DatabaseError naming the server.
std::unique_ptr<MemoStore> open_shared_memo_store(const std::string& conninfo);

}  // namespace tavilo
