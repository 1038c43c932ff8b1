#pragma once
// Times as the person's computer shows them.
#include <string>

namespace tavilo {

// "2025-04-01 09:30:05": the moment (seconds since 1970) in this computer's time zone.
std::string local_time_text(double seconds_since_epoch);

}  // namespace tavilo
