#include <utility>

#include "core/platform/file_lock.h"
#include "core/platform/windows_support.h"

namespace tavilo {

namespace {

constexpr std::intptr_t NO_HANDLE = -1;

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

// LockFileEx on the first byte: the lock belongs to the handle, so a second handle of this
// process waits as another process would. Locking past the end of a file is allowed, and the
// file stays empty.
FileLock::FileLock(const std::filesystem::path& path, Wait wait) {
    windows::OwnerOnlySecurity security(path);
    windows::Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
    if (!file) throw windows::failure(GetLastError(), path);
    OVERLAPPED at{};
    const DWORD flags =
        LOCKFILE_EXCLUSIVE_LOCK | (wait == Wait::no ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    if (!LockFileEx(file.get(), flags, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION) return;  // held elsewhere: no handle
        throw windows::failure(error, path);
    }
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

FileLock::FileLock(const std::filesystem::path& path) : FileLock(path, Wait::yes) {}

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    FileLock lock(path, Wait::no);
    if (lock.handle_ == NO_HANDLE) return std::nullopt;
    return lock;
}

void FileLock::release() noexcept {
    if (handle_ == NO_HANDLE) return;
    OVERLAPPED at{};
    UnlockFileEx(as_handle(handle_), 0, 1, 0, &at);
    CloseHandle(as_handle(handle_));
    handle_ = NO_HANDLE;
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, NO_HANDLE)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, NO_HANDLE);
    }
    return *this;
}

}  // namespace tavilo
