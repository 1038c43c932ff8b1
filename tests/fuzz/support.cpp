#include "support.h"

#include <unistd.h>

#include <fstream>

namespace fuzzsupport {

std::filesystem::path scratch_file(std::string_view name, const std::uint8_t* data,
                                   std::size_t size) {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    auto dir = base / ("tavilo-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / std::string(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace fuzzsupport
