#pragma once
// A throw-away PostgreSQL server for tests and benchmarks: Debian's own server programs,
// initdb into a temporary folder, listening on a free port of 127.0.0.1 and on a Unix socket in
// that folder, stopped and removed when the object goes. The tool connects as the role
// "tavilo", which is no superuser and owns the databases made for it; the setup itself uses a
// superuser of its own.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tavilo::testkit {

class PgServer {
  public:
    // Throws std::runtime_error, with the server's log, when it cannot start.
    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    int port() const { return port_; }
    // A new empty database owned by the tool's role, for one test: its connection string.
    std::string new_database(const std::string& name);
    // The connection string of the tool's role to `database` over TCP on 127.0.0.1.
    std::string conninfo(const std::string& database) const;
    // Runs one statement as the superuser in `database`; the first value of the first row.
    std::string admin(const std::string& sql, const std::string& database = "postgres") const;
    // Ends every session of the tool's role, as an administrator would.
    void terminate_sessions() const;
    // Stops the server (fast shutdown) and starts it again on the same port.
    void restart();

  private:
    void start();
    void stop();

    std::filesystem::path folder_;
    std::filesystem::path bin_;
    pid_t pid_ = 0;
    int port_ = 0;
    uid_t owner_ = 0;  // runs the server (PostgreSQL refuses to run as root)
    gid_t group_ = 0;
};

// One server for a whole test program, started on first use.
PgServer& shared_pg_server();

}  // namespace tavilo::testkit
