#pragma once
// The user's home folder, as the operating system names it.
#include <filesystem>

namespace tavilo {

// HOME (USERPROFILE on Windows), else the account's home folder, else the current folder.
std::filesystem::path home_folder();

}  // namespace tavilo
