#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/base/utf8.h"
#include "core/platform/file_lock.h"
#include "core/platform/whole_file.h"

namespace tavilo {

namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw FileWriteError(std::system_category().message(error) + ": " + path_text(path));
}

}  // namespace

// flock, not fcntl: an fcntl lock belongs to the process, so a second holder in this process
// would pass, and closing any descriptor of the file would drop it. flock belongs to the open
// file and excludes other opens of this process too.
FileLock::FileLock(const std::filesystem::path& path, Wait wait) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail(errno, path);
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait == Wait::no ? LOCK_NB : 0)) == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        ::close(fd);
        if (error == EWOULDBLOCK) return;  // held elsewhere: no handle
        fail(error, path);
    }
    handle_ = fd;
}

FileLock::FileLock(const std::filesystem::path& path) : FileLock(path, Wait::yes) {}

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    FileLock lock(path, Wait::no);
    if (lock.handle_ < 0) return std::nullopt;
    return lock;
}

void FileLock::release() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing the file lets the lock go
    handle_ = -1;
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

}  // namespace tavilo
