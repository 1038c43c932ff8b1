#include "core/platform/owner_only.h"
#include "core/platform/windows_support.h"

namespace tavilo {

namespace windows {

OwnerOnlySecurity::OwnerOnlySecurity(const std::filesystem::path& path) {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token))
        throw failure(GetLastError(), path);
    const Handle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size))
        throw failure(GetLastError(), path);
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

    // One entry: this user, every right. No SYSTEM or Administrators entry: the key and the
    // invoices are no one else's business, and backup software reads through its privilege.
    const DWORD list_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    list_.resize(list_size);
    if (!InitializeAcl(list(), list_size, ACL_REVISION) ||
        !AddAccessAllowedAce(list(), ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, list(), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        throw failure(GetLastError(), path);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

}  // namespace windows

void make_owner_only_file(const std::filesystem::path& path) {
    windows::OwnerOnlySecurity security(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Opened for its security only: sharing everything, so a database connection that has
        // the file open keeps working, and never through a link.
        windows::Handle existing(CreateFileW(
            path.c_str(), READ_CONTROL | WRITE_DAC,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (existing) {
            BY_HANDLE_FILE_INFORMATION info{};
            if (!GetFileInformationByHandle(existing.get(), &info))
                throw windows::failure(GetLastError(), path);
            if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                throw windows::failure(ERROR_CANT_ACCESS_FILE, path);
            // Protected: the folder's inherited entries go as well.
            const DWORD error =
                SetSecurityInfo(existing.get(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, security.list(), nullptr);
            if (error != ERROR_SUCCESS) throw windows::failure(error, path);
            return;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) throw windows::failure(error, path);
        windows::Handle created(CreateFileW(
            path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (created) return;
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS) throw windows::failure(error, path);
        // Made by another process meanwhile: narrow it as an existing file.
    }
    throw windows::failure(ERROR_FILE_EXISTS, path);
}

}  // namespace tavilo
