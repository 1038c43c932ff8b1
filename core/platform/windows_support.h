#pragma once
// What the Windows sources of this folder share: UTF-8 and UTF-16 text, the system's own
// words for an error, and handles closed on every road. Included by *_windows.cpp only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/utf8.h"
#include "core/platform/whole_file.h"

namespace tavilo::windows {

inline std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

inline std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// The system's sentence for an error code in the user's language (Japanese on a Japanese
// Windows), without its closing line break: the counterpart of strerror.
inline std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(code);
    return utf8(text);
}

// The path as the user types it: backslashes, UTF-8.
inline std::string shown(const std::filesystem::path& path) {
    return path_text(std::filesystem::path(path).make_preferred());
}

inline FileWriteError failure(DWORD code, const std::filesystem::path& path) {
    return FileWriteError(error_text(code) + ": " + shown(path));
}

// A failure reported by std::filesystem: a Windows error code in the system category, else an
// errno value that its own category words.
inline FileWriteError failure(const std::error_code& error, const std::filesystem::path& path) {
    if (error.category() == std::system_category())
        return failure(static_cast<DWORD>(error.value()), path);
    return FileWriteError(error.message() + ": " + shown(path));
}

// A handle closed when it goes out of scope.
class Handle {
  public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    // Closes now; false (GetLastError tells why) when closing failed.
    bool reset() {
        if (!*this) return true;
        const BOOL closed = CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed != FALSE;
    }

  private:
    HANDLE handle_;
};

}  // namespace tavilo::windows

namespace tavilo::windows {

// A security descriptor whose list grants the current user (from the process token) every
// right and nobody else any, shielded from the entries the folder passes on. Throws
// FileWriteError naming path when the process token cannot be read.
class OwnerOnlySecurity {
  public:
    explicit OwnerOnlySecurity(const std::filesystem::path& path);
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    PACL list() { return reinterpret_cast<PACL>(list_.data()); }

  private:
    std::vector<unsigned char> user_;  // the token's user record, which holds the SID
    std::vector<unsigned char> list_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace tavilo::windows
