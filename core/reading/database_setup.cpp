#include "core/reading/database_setup.h"

#include "core/reading/database.h"
#include "core/reading/pg_connection.h"
#include "core/reading/pg_schema.h"
#include "core/reading/schema.h"

namespace tavilo {

std::string store_description(const StoreLocation& location) {
    if (!location.shared()) return "この PC のデータベース（" + location.name() + "）";
    const std::string name = location.name();
    if (name.empty()) return "共有データベース（指定を読めません）";
    return "共有データベース " + name;
}

std::string store_in_use_text(const StoreLocation& location) {
    return "台帳と確認の記録の保存先: " + store_description(location);
}

std::string settings_saved_text(const StoreLocation& now, int cells_taken, int unsaved_saved) {
    const std::string gap = "\u3000";
    std::string line = "共有データベースの設定を保存しました" + gap + store_in_use_text(now);
    if (cells_taken > 0)
        line += gap + "この表の" + std::to_string(cells_taken) +
                "項目は保存先にある確認の内容にしました";
    if (unsaved_saved > 0)
        line += gap + "保存できていなかった確認" + std::to_string(unsaved_saved) +
                "件をこの保存先に保存しました";
    return line;
}

std::optional<std::string> environment_wins_text() {
    const std::optional<StoreLocation> named = store_named_by_environment();
    if (!named) return std::nullopt;
    return std::string("環境変数 ") + DATABASE_ENV + " が " + store_description(*named) +
           " を指定しています。環境変数が設定ファイルより優先されるため、ここでの接続文字列は"
           "使われません（変えるには環境変数を外してください）";
}

ServerCheck check_server(const std::string& conninfo) {
    const std::string name = store_description(StoreLocation::on_server(conninfo));
    try {
        PgConnection connection(conninfo);
        const int version = server_schema_version(connection);
        const std::string reached = name + " に接続できました";
        if (version > SCHEMA_VERSION)
            return {false, reached + "が、新しい版の Tavilo で作られています（形式" +
                               std::to_string(version) + "。この版が扱えるのは形式" +
                               std::to_string(SCHEMA_VERSION) +
                               "まで）。新しい版の Tavilo を使ってください"};
        if (version == 0)
            return {true, reached + "（表はまだありません。最初に使うときに作ります）"};
        if (version < SCHEMA_VERSION)
            return {true, reached + "（表の形式" + std::to_string(version) +
                              "。最初に使うときに形式" + std::to_string(SCHEMA_VERSION) +
                              "にします）"};
        return {true, reached + "（表の形式" + std::to_string(version) + "）"};
    } catch (const DatabaseError& failure) {
        return {false, failure.what()};
    }
}

ServerCheck check_typed_server(const std::string& typed) {
    if (typed.empty())
        return {true,
                "空欄のときは " + store_description(StoreLocation::embedded()) + " を使います"};
    if (const std::optional<std::string> problem = database_settings_problem({typed, ""}))
        return {false, *problem};
    return check_server(typed);
}

MoveTarget ledger_move_target(const std::string& typed) {
    if (const std::optional<StoreLocation> named = store_named_by_environment())
        return {named,
                "取り込み先: " + store_description(*named) + "（環境変数 " + DATABASE_ENV + "）"};
    if (typed.empty())
        return {std::nullopt,
                "共有データベースの接続文字列を入れると、この PC の台帳を取り込めます"};
    if (const std::optional<std::string> problem = database_settings_problem({typed, ""}))
        return {std::nullopt, *problem};
    const StoreLocation to = StoreLocation::on_server(typed);
    const bool saved = load_database_settings().server == typed;
    return {to, "取り込み先: " + store_description(to) + (saved ? "" : "（まだ保存していません）")};
}

}  // namespace tavilo
