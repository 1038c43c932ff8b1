#pragma once
// The review in this computer's embedded database.
#include <filesystem>
#include <memory>

#include "core/reading/database.h"
#include "core/review/saved_review.h"

namespace tavilo {

// Saves wait at most busy_timeout_ms for another program's write. Throws DatabaseError naming
// the file.
std::unique_ptr<ReviewBackend> open_embedded_review(const std::filesystem::path& file,
                                                    Durability durability, int busy_timeout_ms);

}  // namespace tavilo
