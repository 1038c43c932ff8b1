#pragma once
// The user's folders, as the operating system names them.
#include <filesystem>
#include <optional>

namespace tavilo {

// HOME (USERPROFILE on Windows), else the account's home folder, else the current folder.
std::filesystem::path home_folder();

// Where programs keep this user's data: APPDATA when set and not empty; on Windows otherwise
// the account's roaming application-data folder; none elsewhere.
std::optional<std::filesystem::path> application_data_root();

// The folder for files that may be lost: TMPDIR, TMP, TEMP and the like, as the system
// chooses.
std::filesystem::path temporary_folder();

}  // namespace tavilo
