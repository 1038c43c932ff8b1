#pragma once
// Files that are replaced whole or not at all: what the user paid for (the ledger) and what
// the user exports (the CSV) never end up half written.
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace tavilo {

// The file could not be written; the message is the system's, followed by the path. An
// earlier file at the path is left as it was, and no partial file remains.
class FileWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Who may read a file the tool writes: files that hold the key or invoice contents are the
// owner's alone from their first byte; an exported CSV follows the user's umask.
enum class FileAccess { everyone, owner_only };

// Replaces path with bytes through a temporary file in the same folder, synced to disk and
// renamed over the target. Creates missing folders. Throws FileWriteError.
void write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                      FileAccess access = FileAccess::everyone);

}  // namespace tavilo
