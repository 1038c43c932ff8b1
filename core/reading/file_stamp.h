#pragma once
// What changes whenever a file is written: its size and its modification time to the clock's
// finest step, as one text. None when the file cannot be looked at.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tavilo {

inline std::optional<std::string> file_stamp(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    return std::to_string(size) + " " + std::to_string(modified.time_since_epoch().count());
}

}  // namespace tavilo
