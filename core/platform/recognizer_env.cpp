// POSIX; recognizer_env_windows.cpp takes its place on Windows.
#include "core/platform/recognizer_env.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace tavilo {

std::optional<std::filesystem::path> tessdata_prefix() {
    const char* value = std::getenv("TESSDATA_PREFIX");
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

const char* null_device() { return "/dev/null"; }

void keep_openmp_to_this_thread() {
    static std::once_flag once;
    std::call_once(once, [] { ::setenv("OMP_THREAD_LIMIT", "1", 1); });
    // Looked up rather than linked: a recogniser built without OpenMP has nothing to limit.
    using SetLevels = void (*)(int);
    static const auto set_max_active_levels =
        reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (set_max_active_levels) set_max_active_levels(0);
}

}  // namespace tavilo
