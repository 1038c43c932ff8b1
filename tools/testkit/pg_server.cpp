#include "testkit/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavilo::testkit {

namespace fs = std::filesystem;

namespace {

constexpr const char* ADMIN = "tavilo_admin";
constexpr const char* ROLE = "tavilo";

fs::path server_programs() {
    if (const char* bin = std::getenv("TAVILO_PG_BIN"); bin && *bin) return bin;
    for (const char* version : {"15", "16", "17", "14", "13"}) {
        const fs::path bin = fs::path("/usr/lib/postgresql") / version / "bin";
        if (fs::exists(bin / "initdb")) return bin;
    }
    throw std::runtime_error("PostgreSQL's server programs are missing (Debian: postgresql-15)");
}

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (s >= 0) close(s);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    close(s);
    return ntohs(address.sin_port);
}

std::string whole(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts program with args as owner:group (when this process is root), output to log.
pid_t spawn_as(uid_t owner, gid_t group, const std::vector<std::string>& args,
               const fs::path& log) {
    // Everything the child needs is made before fork: a threaded program's child may only make
    // async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const bool drop = geteuid() == 0;
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    if (drop && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(owner) != 0))
        _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct Connection {
    PGconn* connection;
    ~Connection() { PQfinish(connection); }
};

}  // namespace

PgServer::PgServer() : bin_(server_programs()) {
    owner_ = geteuid();
    group_ = getegid();
    if (owner_ == 0) {
        const passwd* entry = getpwnam("postgres");
        if (!entry) entry = getpwnam("nobody");
        if (!entry) throw std::runtime_error("no account to run PostgreSQL as");
        owner_ = entry->pw_uid;
        group_ = entry->pw_gid;
    }
    std::string pattern = (fs::temp_directory_path() / "tavilo-pg-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    folder_ = pattern;
    if (chown(folder_.c_str(), owner_, group_) != 0)
        throw std::runtime_error("cannot hand the server's folder over");
    const fs::path log = folder_ / "initdb.log";
    const int status =
        wait_for(spawn_as(owner_, group_,
                          {(bin_ / "initdb").string(), "-D", (folder_ / "data").string(), "-U",
                           ADMIN, "-A", "trust", "-N", "-E", "UTF8", "--locale=C"},
                          log));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("initdb failed: " + whole(log));
    port_ = free_port();
    start();
    admin(std::string("CREATE ROLE ") + ROLE + " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE");
}

PgServer::~PgServer() {
    stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void PgServer::start() {
    const fs::path log = folder_ / "server.log";
    for (int attempt = 0; attempt < 5; ++attempt) {
        pid_ = spawn_as(owner_, group_,
                        {(bin_ / "postgres").string(), "-D", (folder_ / "data").string(), "-k",
                         folder_.string(), "-p", std::to_string(port_), "-c",
                         "listen_addresses=127.0.0.1", "-c", "max_connections=200"},
                        log);
        const std::string probe = conninfo("postgres");
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            if (PQping(probe.c_str()) == PQPING_OK) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ != 0) break;
        port_ = free_port();  // the port was taken meanwhile: another one
    }
    throw std::runtime_error("PostgreSQL did not start: " + whole(log));
}

void PgServer::stop() {
    if (pid_ == 0) return;
    kill(pid_, SIGINT);  // fast shutdown: sessions end, everything committed is kept
    wait_for(pid_);
    pid_ = 0;
}

void PgServer::restart() {
    stop();
    start();
}

std::string PgServer::conninfo(const std::string& database) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + ROLE + " dbname=" + database;
}

std::string PgServer::admin(const std::string& sql, const std::string& database) const {
    const std::string info = "host=" + folder_.string() + " port=" + std::to_string(port_) +
                             " user=" + ADMIN + " dbname=" + database;
    const Connection connection{PQconnectdb(info.c_str())};
    if (PQstatus(connection.connection) != CONNECTION_OK)
        throw std::runtime_error(std::string("cannot connect: ") +
                                 PQerrorMessage(connection.connection));
    PQsetNoticeProcessor(
        connection.connection, [](void*, const char*) {}, nullptr);
    PGresult* result = PQexec(connection.connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    const std::string error = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + error);
    return value;
}

std::string PgServer::new_database(const std::string& name) {
    admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    admin("CREATE DATABASE " + name + " OWNER " + ROLE);
    return conninfo(name);
}

void PgServer::terminate_sessions() const {
    admin(std::string("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                      "usename = '") +
          ROLE + "'");
}

PgServer& shared_pg_server() {
    static PgServer server;
    return server;
}

}  // namespace tavilo::testkit
