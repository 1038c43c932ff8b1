#pragma once
// A lock that processes take on a file before changing something they share. The system lets
// it go when the holder ends, however it ends, so a crash never leaves it held.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavilo {

class FileLock {
  public:
    // Waits until this holder has the lock on path, creating the file (owner-only, empty) when
    // missing. Holders exclude each other across processes and within one. Throws
    // FileWriteError.
    explicit FileLock(const std::filesystem::path& path);
    // The lock at once, or none when another holds it. Throws FileWriteError.
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);
    ~FileLock();

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    enum class Wait { yes, no };
    FileLock(const std::filesystem::path& path, Wait wait);
    void release() noexcept;

    // A descriptor on POSIX, a HANDLE on Windows; none once released or moved from.
    std::intptr_t handle_ = -1;
};

}  // namespace tavilo
