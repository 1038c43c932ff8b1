#pragma once
// Where the ledger, the page-key memo and the review are kept: the embedded database of this
// computer (the default, for one person), or an office's PostgreSQL server that everyone there
// shares. Chosen in one place, chosen_store(): the environment variable TAVILO_DATABASE, else
// the settings file, else the embedded database.
#include <filesystem>
#include <optional>
#include <string>

namespace tavilo {

// A libpq connection string naming the shared server; wins over the settings file.
inline constexpr const char* DATABASE_ENV = "TAVILO_DATABASE";

struct StoreLocation {
    std::filesystem::path file;  // the embedded database, used when server is empty
    std::string server;          // a libpq connection string; empty: the embedded database

    bool shared() const { return !server.empty(); }
    bool operator==(const StoreLocation&) const = default;
    // For messages: the server's "host:port/database", else the file's path. Never a password.
    std::string name() const;

    static StoreLocation embedded(std::filesystem::path file = {});
    static StoreLocation on_server(std::string conninfo);
};

// What the settings say about the database (database.json in the application's folder).
struct DatabaseSettings {
    std::string server;         // empty: the embedded database
    std::string reviewer_name;  // who made a correction; empty: the account's name
};

std::filesystem::path default_database_settings_path();
// Why save_database_settings would refuse these settings, in its words; none when it would not.
std::optional<std::string> database_settings_problem(const DatabaseSettings& settings);
// Empty settings when there is no file or it cannot be read.
DatabaseSettings load_database_settings(const std::filesystem::path& file = {});
// Owner-only, whole. Throws DatabaseError, writing nothing, when the connection string holds a
// password (it belongs in libpq's password file) or cannot be read; FileWriteError otherwise.
void save_database_settings(const DatabaseSettings& settings,
                            const std::filesystem::path& file = {});

// The server TAVILO_DATABASE names, when it is set and not empty: it wins over the file.
std::optional<StoreLocation> store_named_by_environment();

// TAVILO_DATABASE when set and not empty, else the settings' server, else the embedded
// database at default_database_path().
StoreLocation chosen_store();

// The name review records carry: the settings' name, else the account's.
std::string reviewer_name();

}  // namespace tavilo
