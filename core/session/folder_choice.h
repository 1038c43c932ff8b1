#pragma once
// Where the person left off: the folders read last, newest first, and whether subfolders are
// read, kept beside the ledger like the window's other settings (folders.json, owner-only).
#include <cstddef>
#include <filesystem>
#include <vector>

namespace tavilo {

// How many folders the window offers again.
inline constexpr std::size_t RECENT_FOLDERS_KEPT = 8;

struct FolderChoice {
    std::vector<std::filesystem::path> recent;  // newest first, each once
    bool read_subfolders = false;
};

// folders.json in the application's data folder.
std::filesystem::path default_folder_choice_path();

// What is kept, with the folders that no longer exist left out. A missing or damaged file, or
// entries of the wrong kind, give what could be taken (at worst nothing): never an error.
FolderChoice load_folder_choice(const std::filesystem::path& path = {});

// The choice with folder put first (once), at most RECENT_FOLDERS_KEPT folders.
FolderChoice with_recent_folder(FolderChoice choice, const std::filesystem::path& folder);

// Replaces the file whole, owner-only. Throws FileWriteError.
void save_folder_choice(const FolderChoice& choice, const std::filesystem::path& path = {});

}  // namespace tavilo
