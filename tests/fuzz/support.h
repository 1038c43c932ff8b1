#pragma once
// Helpers for fuzz targets whose code under test reads files rather than bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzzsupport {

// A per-process scratch file (in /dev/shm when there is one) rewritten for every input.
std::filesystem::path scratch_file(std::string_view name, const std::uint8_t* data,
                                   std::size_t size);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzzsupport
