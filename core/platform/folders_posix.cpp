#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/platform/folders.h"

namespace tavilo {

namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

std::filesystem::path home_folder() {
    if (const char* home = non_empty_env("HOME")) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return std::filesystem::current_path();
}

std::string account_name() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        return entry->pw_name;
    if (const char* user = non_empty_env("USER")) return user;
    return {};
}

std::optional<std::filesystem::path> application_data_root() {
    if (const char* appdata = non_empty_env("APPDATA")) return std::filesystem::path(appdata);
    return std::nullopt;
}

std::filesystem::path temporary_folder() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : folder;
}

}  // namespace tavilo
