#pragma once
// The files the live ledger is kept in, and the file form it imports: no file the tool writes
// may be one of them, however its path is spelt.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavilo {

// The ledger's file form beside its database: imported, never written.
inline constexpr const char* FILE_FORM_NAME = "sent_pages.json";
std::filesystem::path file_form_beside(const std::filesystem::path& database);

enum class LedgerFileRole {
    database,
    write_ahead_log,
    shared_memory_index,
    rollback_journal,
    opening_lock,
    file_form,
};

struct LedgerFile {
    LedgerFileRole role;
    std::filesystem::path path;
};

// The files of the ledger whose database is `database`: the database, the files SQLite and
// the opening lock keep beside it, and the file form it imports.
std::vector<LedgerFile> ledger_files(const std::filesystem::path& database);

// The ledger file that `path` names, none when it names none of them. Paths are compared after
// "." and "..", symbolic links and the working folder are resolved; a file there already is
// compared by identity (a hard link, a case the file system ignores, a short name); a file not
// there yet matches a name in the same folder that differs only in the case of its letters,
// since on Windows and macOS writing it would make or replace that very file.
std::optional<LedgerFile> ledger_file_named(const std::filesystem::path& path,
                                            const std::filesystem::path& database);

// A write refused because its target is one of the ledger's files; the message names the target
// and which file it is.
class LedgerFileWriteRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws LedgerFileWriteRefused, before anything is written, when `target` is one of the files
// of the ledger whose database is `database`.
void refuse_writing_ledger_file(const std::filesystem::path& target,
                                const std::filesystem::path& database);

}  // namespace tavilo
