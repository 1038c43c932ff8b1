#include "core/reading/ledger_files.h"

#include <system_error>

#include "core/base/utf8.h"
#include "core/reading/database.h"

namespace tavilo {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

// The path with ".", ".." and symbolic links resolved as far as it exists, the rest as written.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path out = fs::weakly_canonical(path, error);
    if (!error) return out;
    return fs::absolute(path, error).lexically_normal();
}

bool is_there(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The file system's own answer: one file under two names.
bool one_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_but_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (folded(a[i]) != folded(b[i])) return false;
    return true;
}

bool same_folder(const fs::path& a, const fs::path& b) { return a == b || one_file(a, b); }

bool names_same_file(const fs::path& path, const fs::path& file) {
    if (is_there(path) && is_there(file)) return one_file(path, file);
    const fs::path a = resolved(path);
    const fs::path b = resolved(file);
    if (a == b) return true;
    return same_but_case(path_text(a.filename()), path_text(b.filename())) &&
           same_folder(a.parent_path(), b.parent_path());
}

std::string role_text(LedgerFileRole role) {
    switch (role) {
        case LedgerFileRole::database:
            return "使用中の台帳のデータベース";
        case LedgerFileRole::write_ahead_log:
            return "使用中の台帳のデータベースの更新ログ";
        case LedgerFileRole::shared_memory_index:
            return "使用中の台帳のデータベースの共有メモリ索引";
        case LedgerFileRole::rollback_journal:
            return "使用中の台帳のデータベースのジャーナル";
        case LedgerFileRole::opening_lock:
            return "台帳のデータベースのロックファイル";
        case LedgerFileRole::file_form:
            break;
    }
    return "台帳の取り込み元のファイル";
}

}  // namespace

fs::path file_form_beside(const fs::path& database) {
    return database.parent_path() / FILE_FORM_NAME;
}

std::vector<LedgerFile> ledger_files(const fs::path& database) {
    return {
        {LedgerFileRole::database, database},
        {LedgerFileRole::write_ahead_log, with_suffix(database, WRITE_AHEAD_LOG_SUFFIX)},
        {LedgerFileRole::shared_memory_index, with_suffix(database, SHARED_MEMORY_INDEX_SUFFIX)},
        {LedgerFileRole::rollback_journal, with_suffix(database, ROLLBACK_JOURNAL_SUFFIX)},
        {LedgerFileRole::opening_lock, with_suffix(database, OPENING_LOCK_SUFFIX)},
        {LedgerFileRole::file_form, file_form_beside(database)},
    };
}

std::optional<LedgerFile> ledger_file_named(const fs::path& path, const fs::path& database) {
    for (const LedgerFile& file : ledger_files(database))
        if (names_same_file(path, file.path)) return file;
    return std::nullopt;
}

void refuse_writing_ledger_file(const fs::path& target, const fs::path& database) {
    const std::optional<LedgerFile> file = ledger_file_named(target, database);
    if (!file) return;
    throw LedgerFileWriteRefused("台帳を書き出せません: " + path_text(target) + " は" +
                                 role_text(file->role) + "（" + path_text(file->path) +
                                 "）です。別のファイルを指定してください");
}

}  // namespace tavilo
