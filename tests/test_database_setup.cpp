// What the database settings show and check: the reasons a connection string is refused (the
// same whether saved or only checked), a check against a real throw-away server and a closed
// port, where a move of this computer's ledger goes, and the lines that tell the outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/reading/database.h"
#include "core/reading/database_setup.h"
#include "core/reading/ledger.h"
#include "core/reading/pg_connection.h"
#include "core/reading/schema.h"
#include "core/reading/store_location.h"
#include "support.h"
#include "testkit/closed_port.h"
#include "testkit/pg_server.h"

namespace fs = std::filesystem;
using namespace tavilo;

namespace {

class DatabaseSetup : public ::testing::Test {
  protected:
    testsupport::TempDir root_;
    testsupport::EnvGuard appdata_{"APPDATA", (root_ / "appdata").string()};
    testsupport::EnvGuard chosen_{DATABASE_ENV, std::nullopt};
};

TEST_F(DatabaseSetup, WhatCannotBeSavedIsRefusedInTheSameWordsWhenOnlyChecked) {
    struct Case {
        const char* name;
        std::string server;
        std::string cause;  // in the reason; empty: accepted
    };
    const Case cases[] = {
        {"password in a URI", "postgresql://tavilo:s3cret@127.0.0.1/office", "パスワード"},
        {"password keyword", "host=127.0.0.1 user=tavilo password=s3cret dbname=office",
         "パスワード"},
        {"remote host, weaker TLS", "host=db.office.example sslmode=require dbname=office",
         "sslmode=verify-full"},
        {"not a connection string", "host='unterminated", "postgresql://利用者@サーバー"},
        {"loopback without TLS", "host=127.0.0.1 port=5433 user=tavilo dbname=office", ""},
        {"remote host, verified TLS", "host=db.office.example sslmode=verify-full dbname=o", ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path file = root_ / (std::string(row.name) + ".json");
        const std::optional<std::string> problem = database_settings_problem({row.server, ""});
        if (row.cause.empty()) {
            EXPECT_EQ(problem, std::nullopt);
            save_database_settings({row.server, ""}, file);
            EXPECT_EQ(load_database_settings(file).server, row.server);
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(row.cause), std::string::npos) << *problem;
        EXPECT_EQ(problem->find("s3cret"), std::string::npos) << *problem;
        try {
            save_database_settings({row.server, "佐藤"}, file);
            ADD_FAILURE() << "saved";
        } catch (const DatabaseError& refused) {
            EXPECT_EQ(refused.what(), *problem);
        }
        EXPECT_FALSE(fs::exists(file));
        const ServerCheck checked = check_typed_server(row.server);
        EXPECT_FALSE(checked.usable);
        EXPECT_EQ(checked.text, *problem);
    }
}

TEST_F(DatabaseSetup, ACheckNamesTheServerAndTheVersionOfItsTablesAndChangesNothing) {
    testkit::PgServer& server = testkit::shared_pg_server();
    const std::string office = server.new_database("setup_check");
    const std::string name = "共有データベース 127.0.0.1:" + std::to_string(server.port()) +
                             "/setup_check に接続できました";
    ServerCheck checked = check_typed_server(office);
    EXPECT_TRUE(checked.usable);
    EXPECT_EQ(checked.text, name + "（表はまだありません。最初に使うときに作ります）");
    EXPECT_EQ(server.admin("SELECT to_regclass('tavilo_schema') IS NULL", "setup_check"), "t");

    { const Ledger made(StoreLocation::on_server(office)); }
    checked = check_typed_server(office);
    EXPECT_TRUE(checked.usable);
    EXPECT_EQ(checked.text, name + "（表の形式" + std::to_string(SCHEMA_VERSION) + "）");

    struct Case {
        int version;
        bool usable;
        std::string says;
    };
    const Case cases[] = {
        {SCHEMA_VERSION - 1, true,
         name + "（表の形式" + std::to_string(SCHEMA_VERSION - 1) + "。最初に使うときに形式" +
             std::to_string(SCHEMA_VERSION) + "にします）"},
        {SCHEMA_VERSION + 1, false,
         name + "が、新しい版の Tavilo で作られています（形式" +
             std::to_string(SCHEMA_VERSION + 1) + "。この版が扱えるのは形式" +
             std::to_string(SCHEMA_VERSION) + "まで）。新しい版の Tavilo を使ってください"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.version);
        server.admin("UPDATE tavilo_schema SET version = " + std::to_string(row.version),
                     "setup_check");
        checked = check_server(office);
        EXPECT_EQ(checked.usable, row.usable);
        EXPECT_EQ(checked.text, row.says);
        EXPECT_EQ(server.admin("SELECT max(version)::text FROM tavilo_schema", "setup_check"),
                  std::to_string(row.version));
    }
}

TEST_F(DatabaseSetup, AServerThatDoesNotAnswerIsTheConnectionsOwnFailure) {
    const testkit::ClosedPort closed;
    const std::string port = std::to_string(closed.port());
    const ServerCheck checked =
        check_typed_server("host=127.0.0.1 port=" + port + " user=tavilo dbname=office");
    EXPECT_FALSE(checked.usable);
    EXPECT_EQ(checked.text.rfind(
                  "共有データベース 127.0.0.1:" + port + "/office に接続できませんでした: ", 0),
              0u)
        << checked.text;
    EXPECT_EQ(checked.text.find("user="), std::string::npos) << checked.text;
}

TEST_F(DatabaseSetup, AnEmptyStringIsThisComputersDatabase) {
    const ServerCheck checked = check_typed_server("");
    EXPECT_TRUE(checked.usable);
    EXPECT_EQ(checked.text, "空欄のときは この PC のデータベース（" +
                                (root_ / "appdata" / "KelvoraDemo" / "tavilo.sqlite3").string() +
                                "） を使います");
    EXPECT_EQ(store_in_use_text(chosen_store()),
              "台帳と確認の記録の保存先: この PC のデータベース（" +
                  (root_ / "appdata" / "KelvoraDemo" / "tavilo.sqlite3").string() + "）");
    EXPECT_EQ(store_description(StoreLocation::on_server("host='unterminated")),
              "共有データベース（指定を読めません）");
}

TEST_F(DatabaseSetup, TheVariableIsSaidToWinByTheServersNameOnly) {
    EXPECT_EQ(environment_wins_text(), std::nullopt);
    save_database_settings({"host=127.0.0.1 port=5433 dbname=from_file", ""});
    const testsupport::EnvGuard named(
        DATABASE_ENV, "host=127.0.0.1 port=5434 user=tavilo password=s3cret dbname=from_env");
    const std::optional<std::string> text = environment_wins_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        "環境変数 TAVILO_DATABASE が 共有データベース 127.0.0.1:5434/from_env を指定しています。"
        "環境変数が設定ファイルより優先されるため、ここでの接続文字列は使われません"
        "（変えるには環境変数を外してください）");
    EXPECT_EQ(store_in_use_text(chosen_store()),
              "台帳と確認の記録の保存先: 共有データベース 127.0.0.1:5434/from_env");
}

TEST_F(DatabaseSetup, TheMoveGoesToTheServerTypedUnlessTheVariableDecides) {
    const std::string saved = "host=127.0.0.1 port=5433 dbname=saved";
    const std::string other = "host=127.0.0.1 port=5433 dbname=other";
    const std::string env = "host=127.0.0.1 port=5434 dbname=env";
    struct Case {
        const char* name;
        std::string saved;  // in database.json; empty: none
        std::optional<std::string> env;
        std::string typed;
        std::optional<std::string> to;  // the server moved to; none: no move
        std::string says;
    };
    const Case cases[] = {
        {"nothing typed", "", std::nullopt, "", std::nullopt,
         "共有データベースの接続文字列を入れると、この PC の台帳を取り込めます"},
        {"typed, not saved", "", std::nullopt, other, other,
         "取り込み先: 共有データベース 127.0.0.1:5433/other（まだ保存していません）"},
        {"saved and shown", saved, std::nullopt, saved, saved,
         "取り込み先: 共有データベース 127.0.0.1:5433/saved"},
        {"saved, another typed", saved, std::nullopt, other, other,
         "取り込み先: 共有データベース 127.0.0.1:5433/other（まだ保存していません）"},
        {"saved, field emptied", saved, std::nullopt, "", std::nullopt,
         "共有データベースの接続文字列を入れると、この PC の台帳を取り込めます"},
        {"a password typed", "", std::nullopt, "host=127.0.0.1 password=secret dbname=o",
         std::nullopt, *database_settings_problem({"host=127.0.0.1 password=secret dbname=o", ""})},
        {"the variable decides", saved, env, other, env,
         "取り込み先: 共有データベース 127.0.0.1:5434/env（環境変数 TAVILO_DATABASE）"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        save_database_settings({row.saved, ""});
        const testsupport::EnvGuard named(DATABASE_ENV, row.env);
        const MoveTarget target = ledger_move_target(row.typed);
        EXPECT_EQ(target.to ? std::optional<std::string>(target.to->server) : std::nullopt, row.to);
        EXPECT_EQ(target.text, row.says);
    }
}

TEST(DatabaseSetupTexts, OutcomesAreToldInOneLine) {
    const StoreLocation office = StoreLocation::on_server("host=10.0.0.5 port=5432 dbname=office");
    EXPECT_EQ(
        settings_saved_text(office, 0, 0),
        "共有データベースの設定を保存しました\u3000台帳と確認の記録の保存先: 共有データベース "
        "10.0.0.5:5432/office");
    EXPECT_EQ(
        settings_saved_text(office, 2, 1),
        "共有データベースの設定を保存しました\u3000台帳と確認の記録の保存先: 共有データベース "
        "10.0.0.5:5432/office\u3000この表の2項目は保存先にある確認の内容にしました\u3000"
        "保存できていなかった確認1件をこの保存先に保存しました");
}

}  // namespace
