#pragma once
// Pieces every benchmark program shares: a scratch folder, figures from the environment,
// the process's memory figures, timing helpers, and folders of small distinct images.
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/intake/vips_init.h"

namespace benchsupport {

namespace fs = std::filesystem;

// Seconds of the steady clock since start.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle of the measured values (the upper middle of an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A folder removed with everything in it.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        path =
            fs::temp_directory_path() / ("tavilo-bench-" + std::to_string(std::random_device()()));
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A page count from the environment, for a quick look with fewer pages.
inline int pages_from_env(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size()));
    }
    return 0;
}

// Starts the peak resident figure (VmHWM) again from the present one.
inline void restart_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `pages` PNGs of 160 x 120 random pixels named 1.png ... N.png in root/name (natural order
// differs from the order of the names as plain text); each seed gives other pixels.
inline fs::path make_image_folder(const fs::path& root, int pages,
                                  const std::string& name = "pages", unsigned seed = 7) {
    tavilo::ensure_vips();
    const fs::path folder = root / name;
    fs::create_directories(folder);
    std::mt19937 random(seed);
    const int width = 160, height = 120;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int i = 1; i <= pages; ++i) {
        for (unsigned char& p : pixels) p = static_cast<unsigned char>(random());
        VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height,
                                                      3, VIPS_FORMAT_UCHAR);
        const fs::path file = folder / (std::to_string(i) + ".png");
        if (!image || vips_image_write_to_file(image, file.c_str(), nullptr) != 0)
            throw std::runtime_error("cannot write " + file.string());
        g_object_unref(image);
    }
    return folder;
}

// The database file and its write-ahead log and index.
inline void remove_database(const fs::path& database) {
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(fs::path(database.string() + suffix));
}

inline double database_megabytes(const fs::path& database) {
    std::uintmax_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code missing;
        const auto size = fs::file_size(fs::path(database.string() + suffix), missing);
        if (!missing) bytes += size;
    }
    return static_cast<double>(bytes) / 1e6;
}

}  // namespace benchsupport
