#pragma once
// The one embedded database that keeps what must not be lost (paid answers first): owner-only,
// write-ahead logged, shared safely by several processes through SQLite's own locking.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavilo {

// A database operation failed; the message names the file and SQLite's reason, in Japanese.
class DatabaseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// tavilo.sqlite3 in the application's folder: the database of the ledger, the page-key memo
// and the review.
std::filesystem::path default_database_path();

// Whether each commit reaches the disk before it returns. Unsynced commits (the page-key memo,
// which a read can rebuild, and benchmarks measuring what syncing costs) may be lost in a power
// cut. A checkpoint is synced on every connection whatever its durability: any connection may
// run it, and it moves every connection's commits, paid answers among them, into the file.
enum class Durability { synced, unsynced };

// The files kept beside a database, by the ending added to its name: SQLite's write-ahead log,
// its shared-memory index and its rollback journal (while write-ahead logging is not yet on),
// and the lock every opener holds.
inline constexpr const char* WRITE_AHEAD_LOG_SUFFIX = "-wal";
inline constexpr const char* SHARED_MEMORY_INDEX_SUFFIX = "-shm";
inline constexpr const char* ROLLBACK_JOURNAL_SUFFIX = "-journal";
inline constexpr const char* OPENING_LOCK_SUFFIX = ".lock";

// How long a writer waits for another process's write to end before failing.
inline constexpr int DATABASE_BUSY_TIMEOUT_MS = 60'000;
// The same for a connection whose writes are only a shortcut (the page-key memo): a read goes
// on without them rather than wait for someone else's long write.
inline constexpr int SHORTCUT_BUSY_TIMEOUT_MS = 200;

class Database {
  public:
    // Opens or creates the file (and its folder). A file that is not a database, or whose
    // structure is damaged, is moved aside under a dated name, never replaced, and a new
    // database begins; notice() then says so. Throws DatabaseError when it cannot be opened.
    explicit Database(std::filesystem::path path, Durability durability = Durability::synced,
                      int busy_timeout_ms = DATABASE_BUSY_TIMEOUT_MS);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // "台帳ファイル … を開けなかったため … として残し、新しく作りました（…）", or none.
    const std::optional<std::string>& notice() const { return notice_; }

    // Runs statements that return no rows.
    void execute(const char* sql);
    // Runs work between BEGIN IMMEDIATE and COMMIT; a failure rolls everything back. Waits up
    // to the busy time-out for other writers.
    void transaction(const std::function<void()>& work);
    // Runs reads as one: a single consistent view and one lock rather than one per statement.
    void reading(const std::function<void()>& work);

    sqlite3* handle() const { return db_; }
    [[noreturn]] void fail(const std::string& what) const;

  private:
    // SQLite's result code of the first statements, or SQLITE_OK.
    int open_and_prepare_schema_access(Durability durability, int busy_timeout_ms);
    void keep_damaged_file_aside(const std::string& reason);
    // Runs work after `begin` and commits; a failure rolls back.
    void between(const char* begin, const std::function<void()>& work);
    void close();

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    std::optional<std::string> notice_;
};

// One prepared statement: bind, step through the rows, read columns. Not shared across
// threads; the owner of the database serialises its use.
class Statement {
  public:
    Statement(const Database& database, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, double value);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_null(int index);
    // Advances to the next row: true when one is ready, false when done.
    bool step();
    // Clears bindings and rewinds, ready for the next use.
    void reset();

    bool is_null(int column) const;
    std::string text(int column) const;
    // The same without a copy: valid until the next step or reset.
    std::string_view text_view(int column) const;
    double real(int column) const;
    std::int64_t integer(int column) const;

  private:
    const Database& database_;
    sqlite3_stmt* statement_ = nullptr;
};

// Rewinds a statement when the scope ends, so no statement is left holding a read open.
class StatementUse {
  public:
    explicit StatementUse(Statement& statement) : statement_(statement) {}
    ~StatementUse() { statement_.reset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    Statement* operator->() const { return &statement_; }

  private:
    Statement& statement_;
};

}  // namespace tavilo
