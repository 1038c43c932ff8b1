#include "core/platform/home_folder.h"

#include <cstdlib>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace tavilo {

namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

std::filesystem::path home_folder() {
#ifdef _WIN32
    if (const char* profile = non_empty_env("USERPROFILE")) return profile;
#else
    if (const char* home = non_empty_env("HOME")) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
#endif
    return std::filesystem::current_path();
}

}  // namespace tavilo
