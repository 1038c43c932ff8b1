#include "core/register/issuer_register.h"

#include <sqlite3.h>

#include <QLocale>
#include <algorithm>
#include <map>
#include <system_error>

#include "core/base/utf8.h"
#include "core/platform/folders.h"
#include "core/platform/owner_only.h"
#include "core/platform/whole_file.h"
#include "core/register/register_files.h"

namespace tavilo {

namespace fs = std::filesystem;

namespace {

constexpr const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS issuers(
  number INTEGER NOT NULL,
  registration_date TEXT NOT NULL,
  latest INTEGER NOT NULL,
  individual INTEGER NOT NULL,
  name TEXT NOT NULL,
  trade_name TEXT NOT NULL,
  popular_name TEXT NOT NULL,
  disposal_date TEXT NOT NULL,
  expire_date TEXT NOT NULL,
  PRIMARY KEY (number, registration_date)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS imports(
  position INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  data_date TEXT NOT NULL,
  file TEXT NOT NULL,
  records INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS facts(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
)";

// The open register file and its statements, for one import or one reader.
class Connection {
  public:
    Connection(const fs::path& path, bool create) : path_(path) {
        if (create) {
            try {
                make_owner_only_file(path);
            } catch (const FileWriteError& failure) {
                throw RegisterError(std::string("登録番号データを作れませんでした: ") +
                                    failure.what());
            }
        }
        const int flags =
            create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE;
        if (sqlite3_open_v2(path_text(path).c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string reason = db_ ? sqlite3_errmsg(db_) : "開けません";
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw RegisterError("登録番号データを開けませんでした（" + path_text(path) +
                                "）: " + reason);
        }
        sqlite3_busy_timeout(db_, 60'000);
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    void execute(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    }
    [[noreturn]] void fail() const {
        throw RegisterError("登録番号データを読み書きできませんでした（" + path_text(path_) +
                            "）: " + sqlite3_errmsg(db_));
    }

  private:
    fs::path path_;
    sqlite3* db_ = nullptr;
};

class Query {
  public:
    Query(Connection& connection, const char* sql) : connection_(connection) {
        if (sqlite3_prepare_v3(connection.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_,
                               nullptr) != SQLITE_OK)
            connection.fail();
    }
    ~Query() { sqlite3_finalize(statement_); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int index, std::string_view text) {
        sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
        return *this;
    }
    Query& bind(int index, std::int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    bool step() {
        const int code = sqlite3_step(statement_);
        if (code == SQLITE_ROW) return true;
        sqlite3_reset(statement_);
        if (code != SQLITE_DONE) connection_.fail();
        return false;
    }
    // Runs a statement that returns no rows, ready for the next.
    void run() {
        while (step()) {
        }
        sqlite3_reset(statement_);
    }
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(statement_, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   std::size_t(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    void reset() { sqlite3_reset(statement_); }

  private:
    Connection& connection_;
    sqlite3_stmt* statement_ = nullptr;
};

// "T" + 13 digits as the key the register stores.
std::optional<std::int64_t> number_key(std::string_view number) {
    if (number.size() != 14 || number[0] != 'T') return std::nullopt;
    std::int64_t key = 0;
    for (const char c : number.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        key = key * 10 + (c - '0');
    }
    return key;
}

std::optional<RegisterCurrency> read_currency(Connection& connection) {
    Query full(connection,
               "SELECT data_date, position FROM imports WHERE kind = 'full' "
               "ORDER BY position DESC LIMIT 1");
    if (!full.step()) return std::nullopt;
    RegisterCurrency currency;
    currency.full_date = full.text(0);
    const std::int64_t position = full.integer(1);
    full.reset();
    Query difference(connection,
                     "SELECT max(data_date) FROM imports WHERE kind = 'difference' AND "
                     "position > ?1");
    difference.bind(1, position);
    if (difference.step()) currency.difference_date = difference.text(0);
    difference.reset();
    Query count(connection, "SELECT value FROM facts WHERE name = 'issuers'");
    if (count.step()) currency.issuers = count.integer(0);
    count.reset();
    return currency;
}

bool has_table(Connection& connection) {
    Query query(connection, "SELECT 1 FROM sqlite_master WHERE name = 'imports'");
    const bool found = query.step();
    query.reset();
    return found;
}

std::string grouped(std::int64_t n) {
    return QLocale(QLocale::Japanese).toString(qlonglong(n)).toStdString();
}

int part(const std::string& date, int from, int length) {
    return std::stoi(date.substr(std::size_t(from), std::size_t(length)));
}

std::string japanese_date(const std::string& date, bool with_year) {
    std::string text;
    if (with_year) text += std::to_string(part(date, 0, 4)) + "年";
    return text + std::to_string(part(date, 5, 2)) + "月" + std::to_string(part(date, 8, 2)) + "日";
}

// The records of one import, written into an open transaction.
class Writer {
  public:
    explicit Writer(Connection& connection)
        : insert_(connection,
                  "INSERT OR REPLACE INTO issuers(number, registration_date, latest, individual, "
                  "name, trade_name, popular_name, disposal_date, expire_date) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
          forget_(connection, "DELETE FROM issuers WHERE number = ?1"),
          not_latest_(connection,
                      "UPDATE issuers SET latest = 0 WHERE number = ?1 AND registration_date <> ?2 "
                      "AND latest = 1"),
          corrected_(connection,
                     "DELETE FROM issuers WHERE number = ?1 AND registration_date <> ?2 AND "
                     "latest = 1"),
          record_(connection,
                  "INSERT INTO imports(kind, data_date, file, records) VALUES (?1, ?2, ?3, ?4)") {}

    // A record of full data: the registrations as they stand.
    void add(const IssuerRecord& r) {
        if (r.process == PROCESS_DELETED) return;
        insert(r);
    }

    // A record of difference data. Deletion (99) takes the number out of the published
    // register; a correction (訂正区分 1) of the latest registration replaces it, whatever its
    // registration date had been; any other record is the registration of its number and
    // date as it now stands, and the latest one makes the others history.
    void apply(const IssuerRecord& r) {
        const std::int64_t key = *number_key(r.number);
        if (r.process == PROCESS_DELETED) {
            forget_.bind(1, key).run();
            return;
        }
        if (r.latest == "1") {
            Query& clear = r.correct == "1" ? corrected_ : not_latest_;
            clear.bind(1, key).bind(2, r.registration_date).run();
        }
        insert(r);
    }

    void record(std::string_view kind, const RegisterFile& file, std::int64_t records) {
        record_.bind(1, kind)
            .bind(2, file.date)
            .bind(3, path_text(file.path.filename()))
            .bind(4, records)
            .run();
    }

  private:
    void insert(const IssuerRecord& r) {
        insert_.bind(1, *number_key(r.number))
            .bind(2, r.registration_date)
            .bind(3, std::int64_t(r.latest == "1"))
            .bind(4, std::int64_t(r.kind == KIND_INDIVIDUAL))
            .bind(5, r.name)
            .bind(6, r.trade_name)
            .bind(7, r.popular_name)
            .bind(8, r.disposal_date)
            .bind(9, r.expire_date)
            .run();
    }

    Query insert_, forget_, not_latest_, corrected_, record_;
};

fs::path with_suffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
    fs::remove(with_suffix(path, "-journal"), ignored);
}

}  // namespace

fs::path default_register_path() {
    return application_data_folder() / "registration_register.sqlite3";
}

std::string currency_line(const std::optional<RegisterCurrency>& currency) {
    if (!currency) return "登録番号データ: 取り込まれていません（登録番号は形だけを確かめます）";
    std::string line =
        "登録番号データ: " + japanese_date(currency->full_date, true) + "時点（全件）";
    if (!currency->difference_date.empty()) {
        const bool other_year =
            currency->difference_date.substr(0, 4) != currency->full_date.substr(0, 4);
        line += "＋差分 " + japanese_date(currency->difference_date, other_year) + "分まで";
    }
    return line;
}

std::string RegisterImport::line() const {
    std::string done;
    if (full) done = "全件 " + grouped(full_records) + "件";
    if (difference_files > 0)
        done += (done.empty() ? "" : "、") + std::string("差分 ") +
                std::to_string(difference_files) + "ファイル " + grouped(difference_records) + "件";
    std::string text = done.empty() ? "新しい登録番号データはありませんでした。"
                                    : "登録番号データを取り込みました（" + done + "）。";
    text += currency_line(currency);
    if (!skipped.empty()) {
        text += "。取り込み済みのため使わなかった差分: ";
        for (std::size_t i = 0; i < skipped.size(); ++i) text += (i ? "、" : "") + skipped[i];
    }
    return text;
}

IssuerRegister::IssuerRegister(fs::path path) : path_(std::move(path)) {
    std::error_code error;
    if (!fs::exists(path_, error)) return;
    if (sqlite3_open_v2(path_text(path_).c_str(), &db_,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        const std::string reason = db_ ? sqlite3_errmsg(db_) : "開けません";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw RegisterError("登録番号データを開けませんでした（" + path_text(path_) +
                            "）: " + reason);
    }
    // Read through a connection of the class's own: the same statements as an import's.
    Connection reader(path_, false);
    if (has_table(reader)) currency_ = read_currency(reader);
}

IssuerRegister::~IssuerRegister() { sqlite3_close_v2(db_); }

std::vector<IssuerPeriod> IssuerRegister::periods(std::string_view number) const {
    std::vector<IssuerPeriod> found;
    const std::optional<std::int64_t> key = number_key(number);
    if (!db_ || !currency_ || !key) return found;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT registration_date, disposal_date, expire_date, latest, "
                           "individual, name, trade_name, popular_name FROM issuers "
                           "WHERE number = ?1 ORDER BY registration_date",
                           -1, &statement, nullptr) != SQLITE_OK)
        throw RegisterError("登録番号データを読めませんでした（" + path_text(path_) +
                            "）: " + sqlite3_errmsg(db_));
    sqlite3_bind_int64(statement, 1, *key);
    auto text = [&](int column) {
        const auto* bytes = sqlite3_column_text(statement, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes)) : std::string();
    };
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        IssuerPeriod period;
        period.registration_date = text(0);
        period.disposal_date = text(1);
        period.expire_date = text(2);
        period.latest = sqlite3_column_int(statement, 3) != 0;
        period.individual = sqlite3_column_int(statement, 4) != 0;
        period.name = text(5);
        period.trade_name = text(6);
        period.popular_name = text(7);
        found.push_back(std::move(period));
    }
    const std::string reason = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE)
        throw RegisterError("登録番号データを読めませんでした（" + path_text(path_) +
                            "）: " + reason);
    return found;
}

RegisterImport import_register_files(const fs::path& register_path,
                                     const std::vector<fs::path>& paths,
                                     const std::function<void(const std::string&)>& progress) {
    auto say = [&](const std::string& line) {
        if (progress) progress(line);
    };
    std::vector<RegisterFile> fulls, differences;
    for (const fs::path& path : paths) {
        RegisterFile file = classify_register_file(path);
        (file.kind == RegisterFileKind::full ? fulls : differences).push_back(std::move(file));
    }
    auto by_date = [](const RegisterFile& a, const RegisterFile& b) {
        return std::pair(a.date, path_text(a.path.filename())) <
               std::pair(b.date, path_text(b.path.filename()));
    };
    std::sort(fulls.begin(), fulls.end(), by_date);
    std::sort(differences.begin(), differences.end(), by_date);
    // A full download may come in several files; they are all of one day.
    for (const RegisterFile& file : fulls)
        if (file.date != fulls.front().date)
            throw RegisterError("全件データは同じ日の分だけを選んでください（" +
                                path_text(fulls.front().path.filename()) + " と " +
                                path_text(file.path.filename()) + "）");

    std::error_code error;
    if (register_path.has_parent_path()) fs::create_directories(register_path.parent_path(), error);
    const bool rebuild = !fulls.empty();
    const fs::path target = rebuild ? with_suffix(register_path, ".new") : register_path;
    if (rebuild) {
        remove_quietly(target);
    } else if (!fs::exists(register_path, error)) {
        throw RegisterError("差分データだけでは取り込めません。先に全件データを取り込んでください");
    }

    RegisterImport result;
    result.full = rebuild;
    try {
        std::optional<Connection> connection;
        connection.emplace(target, rebuild);
        if (rebuild) {
            // A new file that takes the register's place only once whole: nothing to
            // journal, and one sync at the end (the last commit, with synchronous FULL).
            connection->execute(
                "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                "PRAGMA cache_size=-65536;");
            connection->execute(SCHEMA);
        } else if (!has_table(*connection)) {
            throw RegisterError(
                "登録番号データが見当たりません。先に全件データを取り込んでください");
        }
        std::string after;  // differences up to this day are in the register already
        if (!rebuild) {
            const std::optional<RegisterCurrency> current = read_currency(*connection);
            if (!current)
                throw RegisterError(
                    "差分データだけでは取り込めません。先に全件データを取り込んでください");
            after = std::max(current->full_date, current->difference_date);
        } else {
            after = fulls.front().date;
        }
        connection->execute(rebuild ? "BEGIN" : "BEGIN IMMEDIATE");
        try {
            Writer writer(*connection);
            for (const RegisterFile& file : fulls) {
                const std::string name = path_text(file.path.filename());
                say("登録番号データを取り込み中… " + name + "（全件）");
                std::int64_t records = 0;
                read_register_file(file.path, [&](const IssuerRecord& r) {
                    writer.add(r);
                    if (++records % 500'000 == 0)
                        say("登録番号データを取り込み中… " + name + " " + grouped(records) + "件");
                });
                writer.record("full", file, records);
                result.full_records += records;
            }
            for (const RegisterFile& file : differences) {
                const std::string name = path_text(file.path.filename());
                if (file.date <= after) {
                    result.skipped.push_back(name);
                    continue;
                }
                say("登録番号データを取り込み中… " + name + "（差分）");
                std::int64_t records = 0;
                read_register_file(file.path, [&](const IssuerRecord& r) {
                    writer.apply(r);
                    ++records;
                });
                writer.record("difference", file, records);
                ++result.difference_files;
                result.difference_records += records;
                after = file.date;
            }
            connection->execute(
                "INSERT OR REPLACE INTO facts(name, value) "
                "SELECT 'issuers', count(DISTINCT number) FROM issuers;");
            connection->execute("COMMIT");
            // One write with synchronous FULL syncs the whole new file before it replaces
            // the old one.
            if (rebuild)
                connection->execute(
                    "PRAGMA synchronous=FULL; BEGIN; "
                    "UPDATE facts SET value = value; COMMIT;");
        } catch (...) {
            sqlite3_exec(connection->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        const std::optional<RegisterCurrency> currency = read_currency(*connection);
        if (currency) result.currency = *currency;
        connection.reset();
        if (rebuild) {
            fs::rename(target, register_path, error);
            if (error)
                throw RegisterError("新しい登録番号データに置き換えられませんでした（" +
                                    path_text(register_path) + "）: " + error.message());
        }
    } catch (...) {
        if (rebuild) remove_quietly(target);
        throw;
    }
    say(result.line());
    return result;
}

}  // namespace tavilo
