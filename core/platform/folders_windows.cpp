#include <string>

#include "core/platform/folders.h"
#include "core/platform/windows_support.h"

namespace tavilo {

namespace {

// The process environment in UTF-16: getenv would give the ANSI code page, which cannot
// spell most Japanese user names.
std::optional<std::filesystem::path> non_empty_env(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size <= 1) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    if (length == 0 || length >= size) return std::nullopt;
    value.resize(length);
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    wchar_t* found = nullptr;
    std::optional<std::filesystem::path> folder;
    if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found) == S_OK && found && *found)
        folder = std::filesystem::path(found);
    CoTaskMemFree(found);
    return folder;
}

}  // namespace

std::filesystem::path home_folder() {
    if (auto profile = non_empty_env(L"USERPROFILE")) return *profile;
    if (auto profile = known_folder(FOLDERID_Profile)) return *profile;
    return std::filesystem::current_path();
}

std::string account_name() {
    // USERNAME is the signed-in account's name, in UTF-16 like every Japanese name here.
    const std::optional<std::filesystem::path> name = non_empty_env(L"USERNAME");
    if (!name) return {};
    const std::u8string text = name->u8string();
    return std::string(text.begin(), text.end());
}

std::optional<std::filesystem::path> application_data_root() {
    if (auto appdata = non_empty_env(L"APPDATA")) return appdata;
    return known_folder(FOLDERID_RoamingAppData);
}

std::filesystem::path temporary_folder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) return home_folder();
    // GetTempPathW ends the folder with a backslash; a path names it without one.
    return std::filesystem::path(std::wstring(buffer, length)).parent_path();
}

}  // namespace tavilo
