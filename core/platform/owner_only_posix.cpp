#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/base/utf8.h"
#include "core/platform/owner_only.h"
#include "core/platform/whole_file.h"

namespace tavilo {

namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw FileWriteError(std::system_category().message(error) + ": " + path_text(path));
}

}  // namespace

void make_owner_only_file(const std::filesystem::path& path) {
    // An existing file is never opened: closing any descriptor of a file drops every POSIX
    // lock this process holds on it, and a database connection of this process may hold the
    // locks that keep other processes from rewriting its log under it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) {
            if (S_ISLNK(status.st_mode)) fail(ELOOP, path);
            if ((status.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0)
                fail(errno, path);
            return;
        }
        if (errno != ENOENT) fail(errno, path);
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            // The creation mask may have taken rights away; the file has no other holder yet.
            const int failed = ::fchmod(fd, 0600) != 0 ? errno : 0;
            ::close(fd);
            if (failed) fail(failed, path);
            return;
        }
        if (errno != EEXIST) fail(errno, path);
        // Made by another process meanwhile: narrow it as an existing file.
    }
    fail(EEXIST, path);
}

}  // namespace tavilo
