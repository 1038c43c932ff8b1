#include "core/reading/database.h"

#include <QDateTime>
#include <optional>
#include <system_error>

#include "core/base/utf8.h"
#include "core/platform/file_lock.h"
#include "core/platform/folders.h"
#include "core/platform/owner_only.h"
#include "core/platform/whole_file.h"
#include "core/reading/schema.h"

namespace tavilo {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(fs::path path, const std::string& suffix) {
    path += suffix;
    return path;
}

// The write-ahead log and the shared-memory index beside a database file.
constexpr const char* COMPANION_SUFFIXES[] = {WRITE_AHEAD_LOG_SUFFIX, SHARED_MEMORY_INDEX_SUFFIX};

bool is_damage(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

}  // namespace

fs::path default_database_path() { return application_data_folder() / "tavilo.sqlite3"; }

Database::Database(fs::path path, Durability durability, int busy_timeout_ms)
    : path_(std::move(path)) {
    std::error_code error;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), error);
    if (error)
        throw DatabaseError("台帳のフォルダーを作れませんでした（" +
                            path_text(path_.parent_path()) + "）: " + error.message());
    // One opener at a time, across processes: one that finds the database damaged moves it
    // aside and begins a new one before any other opens the name, so none moves aside the new
    // database another has just begun writing answers into, nor opens a file being moved.
    std::optional<FileLock> opening;
    try {
        opening.emplace(with_suffix(path_, OPENING_LOCK_SUFFIX));
    } catch (const FileWriteError& failure) {
        throw DatabaseError(std::string("台帳を開けませんでした: ") + failure.what());
    }
    int code = open_and_prepare_schema_access(durability, busy_timeout_ms);
    if (is_damage(code)) {
        const std::string reason = sqlite3_errstr(code);
        close();
        keep_damaged_file_aside(reason);
        code = open_and_prepare_schema_access(durability, busy_timeout_ms);
    }
    if (code != SQLITE_OK) {
        const std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        close();
        throw DatabaseError("台帳を開けませんでした（" + path_text(path_) + "）: " + reason);
    }
    try {
        prepare_schema(*this);
    } catch (...) {
        close();
        throw;
    }
}

Database::~Database() { close(); }

void Database::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

int Database::open_and_prepare_schema_access(Durability durability, int busy_timeout_ms) {
    try {
        // Created owner-only before SQLite sees it: its log and index files take the
        // database file's rights.
        make_owner_only_file(path_);
        for (const char* suffix : COMPANION_SUFFIXES) {
            std::error_code error;
            const fs::path companion = with_suffix(path_, suffix);
            if (fs::exists(companion, error)) make_owner_only_file(companion);
        }
    } catch (const FileWriteError& failure) {
        throw DatabaseError(std::string("台帳を開けませんでした: ") + failure.what());
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int code = sqlite3_open_v2(path_text(path_).c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) return code;
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // Reading the schema is what finds a file that is no database, or a damaged one.
    code = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; SELECT count(*) FROM sqlite_master;",
                        nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) return code;
    // In write-ahead mode FULL syncs every commit before it returns; NORMAL leaves commits to
    // the next sync but still syncs the log before a checkpoint and the database file after it
    // (https://www.sqlite.org/pragma.html#pragma_synchronous). OFF is never used: a checkpoint
    // run by such a connection copies other connections' synced answers into the file and
    // restarts the log without a single sync.
    const char* sync = durability == Durability::synced ? "PRAGMA synchronous=FULL;"
                                                        : "PRAGMA synchronous=NORMAL;";
    return sqlite3_exec(db_, sync, nullptr, nullptr, nullptr);
}

// The damaged file may still hold paid answers someone can recover: it is renamed, never
// overwritten, and the user is told where it went.
void Database::keep_damaged_file_aside(const std::string& reason) {
    const std::string stamp =
        QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString();
    fs::path aside = with_suffix(path_, ".damaged-" + stamp);
    std::error_code error;
    for (int n = 2; fs::exists(aside, error); ++n)
        aside = with_suffix(path_, ".damaged-" + stamp + "-" + std::to_string(n));
    fs::rename(path_, aside, error);
    if (error)
        throw DatabaseError("壊れた台帳を別名で残せませんでした（" + path_text(path_) +
                            "）: " + error.message());
    for (const char* suffix : COMPANION_SUFFIXES) {
        std::error_code ignored;
        const fs::path companion = with_suffix(path_, suffix);
        if (fs::exists(companion, ignored))
            fs::rename(companion, with_suffix(aside, suffix), ignored);
    }
    notice_ = "台帳ファイル " + path_text(path_) + " を開けなかったため " + path_text(aside) +
              " として残し、新しく作りました（" + reason + "）";
}

void Database::fail(const std::string& what) const {
    throw DatabaseError(what + "（" + path_text(path_) + "）: " + sqlite3_errmsg(db_));
}

void Database::execute(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("台帳を読み書きできませんでした");
}

void Database::transaction(const std::function<void()>& work) { between("BEGIN IMMEDIATE", work); }

void Database::reading(const std::function<void()>& work) { between("BEGIN", work); }

void Database::between(const char* begin, const std::function<void()>& work) {
    execute(begin);
    try {
        work();
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Statement::Statement(const Database& database, const char* sql) : database_(database) {
    if (sqlite3_prepare_v3(database.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_,
                           nullptr) != SQLITE_OK)
        database.fail("台帳の問い合わせを準備できませんでした");
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        database_.fail("台帳に値を渡せませんでした");
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (sqlite3_bind_double(statement_, index, value) != SQLITE_OK)
        database_.fail("台帳に値を渡せませんでした");
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK)
        database_.fail("台帳に値を渡せませんでした");
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK)
        database_.fail("台帳に値を渡せませんでした");
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    sqlite3_reset(statement_);
    database_.fail("台帳を読み書きできませんでした");
}

void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

std::string_view Statement::text_view(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(size)) : std::string_view();
}

double Statement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

}  // namespace tavilo
