#include "core/reading/store_location.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/platform/folders.h"
#include "core/platform/whole_file.h"
#include "core/reading/database.h"
#include "core/reading/pg_connection.h"

namespace tavilo {

std::string StoreLocation::name() const {
    if (shared()) return server_name(server);
    return path_text(file.empty() ? default_database_path() : file);
}

StoreLocation StoreLocation::embedded(std::filesystem::path file) {
    return {file.empty() ? default_database_path() : std::move(file), {}};
}

StoreLocation StoreLocation::on_server(std::string conninfo) {
    return {default_database_path(), std::move(conninfo)};
}

std::filesystem::path default_database_settings_path() {
    return application_data_folder() / "database.json";
}

DatabaseSettings load_database_settings(const std::filesystem::path& file) {
    std::ifstream in(file.empty() ? default_database_settings_path() : file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    DatabaseSettings settings;
    try {
        const Json kept = parse_json(text.str());
        if (kept["server"].is_string()) settings.server = kept["server"].as_string();
        if (kept["name"].is_string()) settings.reviewer_name = kept["name"].as_string();
    } catch (const std::exception&) {
        return {};  // damaged settings: the embedded database, as without any
    }
    return settings;
}

std::optional<std::string> database_settings_problem(const DatabaseSettings& settings) {
    if (settings.server.empty()) return std::nullopt;
    try {
        connection_parameters(settings.server);  // a string libpq cannot read, a weak sslmode
    } catch (const DatabaseError& refused) {
        return std::string(refused.what());
    }
    if (has_password(settings.server))
        return "共有データベースのパスワードは設定ファイルに保存しません。接続文字列から"
               "パスワードを外し、PostgreSQL のパスワードファイル（pgpass）に書いてください";
    return std::nullopt;
}

void save_database_settings(const DatabaseSettings& settings, const std::filesystem::path& file) {
    if (const std::optional<std::string> problem = database_settings_problem(settings))
        throw DatabaseError(*problem);
    Json kept = Json::object();
    kept.set("server", Json(settings.server));
    kept.set("name", Json(settings.reviewer_name));
    write_file_whole(file.empty() ? default_database_settings_path() : file,
                     write_json_compact(kept) + "\n", FileAccess::owner_only);
}

std::optional<StoreLocation> store_named_by_environment() {
    if (const char* named = std::getenv(DATABASE_ENV); named && *named)
        return StoreLocation::on_server(named);
    return std::nullopt;
}

StoreLocation chosen_store() {
    if (std::optional<StoreLocation> named = store_named_by_environment()) return *named;
    const DatabaseSettings settings = load_database_settings();
    if (!settings.server.empty()) return StoreLocation::on_server(settings.server);
    return StoreLocation::embedded();
}

std::string reviewer_name() {
    std::string name = load_database_settings().reviewer_name;
    return name.empty() ? account_name() : name;
}

}  // namespace tavilo
