#pragma once
// The review on the office's shared server.
#include <memory>
#include <string>

#include "core/review/saved_review.h"

namespace tavilo {

// Saves wait at most busy_timeout_ms for another's lock on the same record. Throws
// DatabaseError naming the server.
std::unique_ptr<ReviewBackend> open_shared_review(const std::string& conninfo, int busy_timeout_ms);

}  // namespace tavilo
