#pragma once
// Files that hold invoice contents or the key are readable by their owner alone.
#include <filesystem>

namespace tavilo {

// Creates path as an empty file readable and writable by its owner only, or narrows an
// existing file to those rights without opening it (which would drop this process's locks on
// it). Never follows a link at path. Throws FileWriteError.
void make_owner_only_file(const std::filesystem::path& path);

}  // namespace tavilo
