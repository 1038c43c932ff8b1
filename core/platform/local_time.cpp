#include "core/platform/local_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavilo {

std::string local_time_text(double seconds_since_epoch) {
    const std::time_t moment = static_cast<std::time_t>(std::floor(seconds_since_epoch));
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &moment);
#else
    localtime_r(&moment, &local);
#endif
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace tavilo
