#pragma once
// The user's folders, as the operating system names them.
#include <filesystem>
#include <optional>
#include <string>

namespace tavilo {

// HOME (USERPROFILE on Windows), else the account's home folder, else the current folder.
std::filesystem::path home_folder();

// The name of the account the program runs as, in UTF-8 (empty when none can be found).
std::string account_name();

// Where programs keep this user's data: APPDATA when set and not empty; on Windows otherwise
// the account's roaming application-data folder; none elsewhere.
std::optional<std::filesystem::path> application_data_root();

// This tool's folder there: KelvoraDemo under the application-data root, or ~/.kelvorademo
// without one. Everything the tool keeps for the user lives in it.
inline std::filesystem::path application_data_folder() {
    if (const std::optional<std::filesystem::path> root = application_data_root())
        return *root / "KelvoraDemo";
    return home_folder() / ".kelvorademo";
}

// The folder for files that may be lost: TMPDIR, TMP, TEMP and the like, as the system
// chooses.
std::filesystem::path temporary_folder();

}  // namespace tavilo
