#pragma once
// One connection to an office's PostgreSQL server through libpq. Every value travels as a bound
// parameter, as text; a connection the server dropped (a restart, a terminated session) is
// opened again and the statement run once more, so statements sent through it must be safe to
// repeat.
#include <libpq-fe.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reading/database.h"

namespace tavilo {

// How long a dropped connection is tried again before the statement fails: a server restart
// takes a second or two.
inline constexpr double RECONNECT_WAIT_SEC = 10.0;
// How long a first connection may take before the server counts as unreachable.
inline constexpr int CONNECT_TIMEOUT_SEC = 5;

// A double as a statement's text parameter, with every digit the server needs to read back the
// same double (times in seconds since 1970).
std::string real_parameter(double value);

// The server a connection string names, for messages: "host:port/database", never the user's
// password or other options. Empty text when the string cannot be read.
std::string server_name(const std::string& conninfo);

// Whether the connection string carries a password, which the tool never keeps in its files
// (libpq's password file or the system's own store keeps it instead).
bool has_password(const std::string& conninfo);

// Whether every host it names is this computer (a Unix socket, localhost, 127.0.0.0/8, ::1).
bool names_only_this_computer(const std::string& conninfo);

// The keywords and values a connection is opened with: the string's own, the Japanese-safe
// encoding, a connect time-out unless it sets one, and for any other computer TLS with the
// server's certificate and name verified. Throws DatabaseError for a string libpq cannot read,
// or one that asks another computer for less than a verified certificate.
std::vector<std::pair<std::string, std::string>> connection_parameters(const std::string& conninfo);

// A result, freed when it goes.
class PgResult {
  public:
    explicit PgResult(PGresult* result) : result_(result) {}
    PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgResult& operator=(PgResult&& other) noexcept;
    ~PgResult();

    bool ok() const;
    std::string error() const;
    int rows() const { return PQntuples(result_); }
    bool is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
    std::string text(int row, int column) const;
    double real(int row, int column) const;
    long long integer(int row, int column) const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    long long changed() const;

  private:
    PGresult* result_;
};

// A parameter: text, or none for NULL.
using PgParam = std::optional<std::string_view>;

class PgConnection {
  public:
    // Connects and runs `setup` (session settings) on the new session, and again on every
    // session opened after a dropped one. Throws DatabaseError naming the server.
    PgConnection(const std::string& conninfo, std::vector<std::string> setup = {});
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    const std::string& server() const { return server_; }

    // Runs one statement with its parameters ($1, $2, …). Throws DatabaseError.
    PgResult run(const char* sql, std::initializer_list<PgParam> params = {});
    PgResult run(const char* sql, const std::vector<PgParam>& params);
    // Runs several statements without parameters (a schema step).
    void script(const char* sql);
    // Runs work between BEGIN and COMMIT; a failure rolls back. A session dropped before the
    // commit runs the whole work again on a new one.
    void transaction(const std::function<void()>& work);
    // Called after a dropped session was replaced, before the statement is run again: what
    // the old session held (its locks) is gone.
    void on_reconnect(std::function<void()> hook) { on_reconnect_ = std::move(hook); }
    // Whether another session's notification (NOTIFY, on a channel the setup listens to) came
    // since the last call, read without waiting. A session that was replaced counts as one: it
    // may have missed some while it was gone.
    bool notified();

  private:
    PgResult run_once(const char* sql, const std::vector<PgParam>& params);
    bool lost() const;
    void reconnect();
    void connect();
    [[noreturn]] void fail(const std::string& what, const std::string& reason) const;

    std::vector<std::pair<std::string, std::string>> parameters_;
    std::vector<std::string> setup_;
    std::string server_;
    PGconn* connection_ = nullptr;
    bool in_transaction_ = false;
    bool replaced_ = false;
    std::function<void()> on_reconnect_;
};

}  // namespace tavilo
