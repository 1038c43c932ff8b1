#include "core/reading/pg_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace tavilo {

namespace {

// The options libpq reads from a connection string, freed when they go.
struct ParsedOptions {
    PQconninfoOption* options = nullptr;
    ~ParsedOptions() { PQconninfoFree(options); }
};

// None when libpq cannot read the string. Its own message is not passed on: it may quote the
// string, password and all.
std::optional<std::vector<std::pair<std::string, std::string>>> parse(const std::string& conninfo) {
    char* error = nullptr;
    ParsedOptions parsed{PQconninfoParse(conninfo.c_str(), &error)};
    PQfreemem(error);
    if (!parsed.options) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> set;
    for (const PQconninfoOption* option = parsed.options; option->keyword; ++option)
        if (option->val) set.emplace_back(option->keyword, option->val);
    return set;
}

std::optional<std::string> value_of(const std::vector<std::pair<std::string, std::string>>& set,
                                    std::string_view keyword) {
    for (const auto& [name, value] : set)
        if (name == keyword) return value;
    return std::nullopt;
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == ',') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

bool is_this_computer(const std::string& host) {
    // Empty: libpq's default, the Unix socket (localhost on Windows).
    if (host.empty() || host.front() == '/' || host.front() == '@') return true;
    if (host == "localhost" || host == "::1") return true;
    return host.rfind("127.", 0) == 0;
}

bool only_this_computer(const std::vector<std::pair<std::string, std::string>>& set) {
    for (const char* keyword : {"host", "hostaddr"}) {
        const std::optional<std::string> hosts = value_of(set, keyword);
        if (!hosts) continue;
        for (const std::string& host : split_commas(*hosts))
            if (!is_this_computer(host)) return false;
    }
    return true;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::string real_parameter(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string server_name(const std::string& conninfo) {
    const auto set = parse(conninfo);
    if (!set) return {};
    std::string host = value_of(*set, "host").value_or(value_of(*set, "hostaddr").value_or(""));
    if (host.empty()) host = "localhost";
    const std::string port = value_of(*set, "port").value_or("5432");
    const std::string database =
        value_of(*set, "dbname").value_or(value_of(*set, "user").value_or(""));
    return host + ":" + port + "/" + database;
}

bool has_password(const std::string& conninfo) {
    const auto set = parse(conninfo);
    return set && value_of(*set, "password").has_value();
}

bool names_only_this_computer(const std::string& conninfo) {
    const auto set = parse(conninfo);
    return set && only_this_computer(*set);
}

std::vector<std::pair<std::string, std::string>> connection_parameters(
    const std::string& conninfo) {
    std::optional<std::vector<std::pair<std::string, std::string>>> set = parse(conninfo);
    if (!set)
        throw DatabaseError(
            "共有データベースの指定を読めませんでした。postgresql://利用者@サーバー:ポート/"
            "データベース の形で指定してください");
    const std::string server = server_name(conninfo);
    if (!only_this_computer(*set)) {
        // Answers and corrections are invoice contents: to another computer only over TLS,
        // with the server's certificate and name checked
        // (https://www.postgresql.org/docs/15/libpq-ssl.html, "verify-full").
        const std::optional<std::string> mode = value_of(*set, "sslmode");
        if (mode && *mode != "verify-full")
            throw DatabaseError("共有データベース " + server +
                                " には、サーバーの証明書を確かめる TLS 接続（sslmode=verify-full）"
                                "でなければ接続しません（指定は sslmode=" +
                                *mode + "）");
        if (!mode) set->emplace_back("sslmode", "verify-full");
    }
    if (!value_of(*set, "connect_timeout"))
        set->emplace_back("connect_timeout", std::to_string(CONNECT_TIMEOUT_SEC));
    if (!value_of(*set, "application_name")) set->emplace_back("application_name", "tavilo");
    std::erase_if(*set, [](const auto& option) { return option.first == "client_encoding"; });
    set->emplace_back("client_encoding", "UTF8");
    return *set;
}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

PgResult::~PgResult() { PQclear(result_); }

bool PgResult::ok() const {
    if (!result_) return false;  // out of memory, or no connection at all
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string PgResult::error() const { return result_ ? PQresultErrorMessage(result_) : ""; }

std::string PgResult::text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

double PgResult::real(int row, int column) const {
    return std::stod(PQgetvalue(result_, row, column));
}

long long PgResult::integer(int row, int column) const {
    return std::stoll(PQgetvalue(result_, row, column));
}

long long PgResult::changed() const {
    const char* count = PQcmdTuples(result_);
    return count && *count ? std::stoll(count) : 0;
}

PgConnection::PgConnection(const std::string& conninfo, std::vector<std::string> setup)
    : parameters_(connection_parameters(conninfo)),
      setup_(std::move(setup)),
      server_(server_name(conninfo)) {
    connect();
}

PgConnection::~PgConnection() {
    if (connection_) PQfinish(connection_);
}

void PgConnection::connect() {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [keyword, value] : parameters_) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    connection_ = PQconnectdbParams(keywords.data(), values.data(), 0);
    if (!connection_ || PQstatus(connection_) != CONNECTION_OK) {
        const std::string reason = connection_ ? trimmed(PQerrorMessage(connection_)) : "";
        if (connection_) PQfinish(connection_);
        connection_ = nullptr;
        throw DatabaseError("共有データベース " + server_ + " に接続できませんでした: " + reason);
    }
    // The server's notices would go to the standard error: the tool keeps no log.
    PQsetNoticeProcessor(
        connection_, [](void*, const char*) {}, nullptr);
    for (const std::string& statement : setup_) run_once(statement.c_str(), {});
}

bool PgConnection::lost() const { return !connection_ || PQstatus(connection_) != CONNECTION_OK; }

void PgConnection::reconnect() {
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::duration<double>(RECONNECT_WAIT_SEC);
    for (;;) {
        PQreset(connection_);
        if (PQstatus(connection_) == CONNECTION_OK) {
            for (const std::string& statement : setup_) run_once(statement.c_str(), {});
            replaced_ = true;
            if (on_reconnect_) on_reconnect_();
            return;
        }
        if (clock::now() >= give_up)
            fail("共有データベース " + server_ + " との接続が切れ、つなぎ直せませんでした",
                 PQerrorMessage(connection_));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void PgConnection::fail(const std::string& what, const std::string& reason) const {
    throw DatabaseError(what + ": " + trimmed(reason));
}

PgResult PgConnection::run_once(const char* sql, const std::vector<PgParam>& params) {
    // Text parameters must end in a zero byte: libpq reads them as C strings.
    std::vector<std::string> texts;
    texts.reserve(params.size());
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const PgParam& param : params) {
        if (param) {
            texts.emplace_back(*param);
            values.push_back(texts.back().c_str());
        } else {
            values.push_back(nullptr);
        }
    }
    PgResult result(PQexecParams(connection_, sql, static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0));
    if (!result.ok())
        fail("共有データベース " + server_ + " を読み書きできませんでした",
             result.error().empty() ? PQerrorMessage(connection_) : result.error());
    return result;
}

PgResult PgConnection::run(const char* sql, std::initializer_list<PgParam> params) {
    return run(sql, std::vector<PgParam>(params));
}

PgResult PgConnection::run(const char* sql, const std::vector<PgParam>& params) {
    if (in_transaction_) return run_once(sql, params);
    try {
        return run_once(sql, params);
    } catch (const DatabaseError&) {
        if (!lost()) throw;
    }
    reconnect();
    return run_once(sql, params);
}

bool PgConnection::notified() {
    bool arrived = std::exchange(replaced_, false);
    if (lost() || !PQconsumeInput(connection_)) return true;  // the next statement reconnects
    const int own = PQbackendPID(connection_);
    while (PGnotify* notice = PQnotifies(connection_)) {
        if (notice->be_pid != own) arrived = true;
        PQfreemem(notice);
    }
    return arrived;
}

void PgConnection::script(const char* sql) {
    PgResult result(PQexec(connection_, sql));
    if (!result.ok())
        fail("共有データベース " + server_ + " を読み書きできませんでした",
             result.error().empty() ? PQerrorMessage(connection_) : result.error());
}

void PgConnection::transaction(const std::function<void()>& work) {
    for (int attempt = 0;; ++attempt) {
        try {
            run("BEGIN");
            in_transaction_ = true;
            work();
            run_once("COMMIT", {});
            in_transaction_ = false;
            return;
        } catch (const DatabaseError&) {
            in_transaction_ = false;
            if (!lost()) {
                PQclear(PQexec(connection_, "ROLLBACK"));
                throw;
            }
            if (attempt > 0) throw;
        } catch (...) {
            in_transaction_ = false;
            if (!lost()) PQclear(PQexec(connection_, "ROLLBACK"));
            throw;
        }
        reconnect();
    }
}

}  // namespace tavilo
