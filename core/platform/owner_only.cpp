#include "core/platform/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/base/utf8.h"
#include "core/platform/whole_file.h"

namespace tavilo {

void make_owner_only_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw FileWriteError(std::system_category().message(error) + ": " + path_text(path));
    }
    ::close(fd);
}

}  // namespace tavilo
