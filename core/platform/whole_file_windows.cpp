#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/platform/whole_file.h"
#include "core/platform/windows_support.h"

namespace tavilo {
namespace {

using windows::Handle;

// Windows 10 1607 names, which SDK headers show only to builds aimed at that version or later.
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;

// Virus scanners and indexers open a file the moment it is written or renamed, usually without
// letting anyone delete or rename it meanwhile; they let go within milliseconds. Waiting up to
// about a second for them costs nothing when no one holds the file.
constexpr auto HOLDER_PATIENCE = std::chrono::milliseconds(1000);
constexpr auto HOLDER_PAUSE = std::chrono::milliseconds(25);

bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
}

// Renames source over target for a holder that lets others delete the file (a viewer, an
// indexer): the name moves to the new file and the holder keeps reading the old one, as on
// POSIX. Needs Windows 10 1607 or later and NTFS; false elsewhere and in Wine.
bool rename_under_holders(const std::filesystem::path& source,
                          const std::filesystem::path& target) {
    Handle file(CreateFileW(source.c_str(), DELETE | GENERIC_WRITE | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::error_code unknown;
    const std::wstring name = std::filesystem::absolute(target, unknown).wstring();
    if (!file || unknown) return false;
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // Flags share their place with ReplaceIfExists, the only name older headers give it.
    const DWORD flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy(name.begin(), name.end(), info->FileName);
    if (!SetFileInformationByHandle(file.get(), FILE_RENAME_INFO_EX, info,
                                    static_cast<DWORD>(buffer.size())))
        return false;
    // This road has no write-through; flushing the moved file is the nearest to it.
    FlushFileBuffers(file.get());
    return true;
}

// MoveFileExW with write-through, waiting out short-lived holders; 0 or the last error.
DWORD replace(const std::filesystem::path& source, const std::filesystem::path& target) {
    const auto give_up = std::chrono::steady_clock::now() + HOLDER_PATIENCE;
    for (;;) {
        if (MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        const DWORD error = GetLastError();
        if (!held_by_another(error)) return error;
        if (rename_under_holders(source, target)) return 0;
        if (std::chrono::steady_clock::now() >= give_up) return error;
        std::this_thread::sleep_for(HOLDER_PAUSE);
    }
}

// A new file beside the target, removed again unless it is renamed over the target.
class TemporaryFile {
  public:
    TemporaryFile(const std::filesystem::path& target, FileAccess access) {
        std::optional<windows::OwnerOnlySecurity> security;
        if (access == FileAccess::owner_only) security.emplace(target);
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; !file_; ++attempt) {
            path_ = target;
            path_ +=
                ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
            // No sharing while it is written: nothing else has business with it yet.
            file_ = Handle(CreateFileW(path_.c_str(), GENERIC_WRITE, 0,
                                       security ? security->attributes() : nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
            const DWORD error = file_ ? 0 : GetLastError();
            if (!file_ && (error != ERROR_FILE_EXISTS || attempt > 100))
                throw windows::failure(error, target);
        }
    }
    ~TemporaryFile() {
        file_.reset();
        if (committed_) return;
        // A scanner may already hold the new file; it lets go soon.
        const auto give_up = std::chrono::steady_clock::now() + HOLDER_PATIENCE;
        while (!DeleteFileW(path_.c_str()) && held_by_another(GetLastError()) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(HOLDER_PAUSE);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    HANDLE handle() const { return file_.get(); }

    void commit_as(const std::filesystem::path& target) {
        if (!FlushFileBuffers(file_.get())) throw windows::failure(GetLastError(), target);
        if (!file_.reset()) throw windows::failure(GetLastError(), target);
        if (const DWORD error = replace(path_, target)) throw windows::failure(error, target);
        committed_ = true;
    }

  private:
    std::filesystem::path path_;
    Handle file_;
    bool committed_ = false;
};

}  // namespace

void write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                      FileAccess access) {
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throw windows::failure(error, folder);
    }
    // Written beside the target, flushed and moved over it with write-through, so the target
    // is either the earlier file or the whole new one.
    TemporaryFile temp(path, access);
    for (std::size_t written = 0; written < bytes.size();) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(temp.handle(), bytes.data() + written, chunk, &done, nullptr))
            throw windows::failure(GetLastError(), path);
        written += done;
    }
    temp.commit_as(path);
}

}  // namespace tavilo
