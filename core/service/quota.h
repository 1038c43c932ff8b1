#pragma once
// What the service's quota answer (GET /amount) says is left, read the same way by every front
// end: the plan line shows it and the spending question starts from it.
#include <optional>
#include <string>

#include "core/base/json.h"

namespace tavilo {

// Counts of whole requests. A real figure is taken down to the requests it allows and a
// negative one as none; a figure that is missing or not a number is unknown.
struct QuotaFigures {
    std::optional<long long> free_remaining;  // free scans left
    std::optional<long long> balance;         // bought requests left
    // The same as the plan line shows them: decimal digits, exact however large.
    std::string free_text, balance_text;
    bool known() const { return free_remaining && balance; }
};

QuotaFigures read_quota(const Json& amount);

}  // namespace tavilo
