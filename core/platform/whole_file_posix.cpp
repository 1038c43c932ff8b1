#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/base/utf8.h"
#include "core/platform/whole_file.h"

namespace tavilo {
namespace {

FileWriteError write_error(const std::string& message, const std::filesystem::path& path) {
    return FileWriteError(message + ": " + path_text(path));
}

// The system's text for an error number, with the path it concerns.
FileWriteError system_error(int error, const std::filesystem::path& path) {
    return write_error(std::system_category().message(error), path);
}

// A new file beside the target, removed again unless it is renamed over the target.
class TemporaryFile {
  public:
    TemporaryFile(const std::filesystem::path& target, FileAccess access) {
        const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; fd_ < 0; ++attempt) {
            path_ = target;
            path_ += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd_ < 0 && (errno != EEXIST || attempt > 100)) throw system_error(errno, target);
        }
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }

    void commit_as(const std::filesystem::path& target) {
        if (::fsync(fd_) != 0) throw system_error(errno, target);
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) throw system_error(errno, target);
        if (::rename(path_.c_str(), target.c_str()) != 0) throw system_error(errno, target);
        committed_ = true;
        // The rename itself lasts only once the folder is synced; a failure here changes
        // nothing about the file, which is already whole.
        const std::filesystem::path folder =
            target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd >= 0) {
            ::fsync(folder_fd);
            ::close(folder_fd);
        }
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

void write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                      FileAccess access) {
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throw write_error(error.message(), folder);
    }
    // Written beside the target, synced and renamed over it, so the target is either the
    // earlier file or the whole new one. Plain system calls: every short write and every
    // failed sync is seen, with the system's own message.
    TemporaryFile temp(path, access);
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(temp.fd(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw system_error(errno, path);
        written += static_cast<std::size_t>(n);
    }
    temp.commit_as(path);
}

}  // namespace tavilo
