// One schema for the whole database, with one version: a new file gets every table, a file made
// before versions were kept is taken as it is, and a file made by a newer version is refused
// untouched.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/base/json.h"
#include "core/reading/database.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/reading/schema.h"
#include "core/review/saved_review.h"
#include "support.h"

using namespace tavilo;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs SQL on the file with SQLite alone, as another program (or an older version) would.
void raw_sql(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(code, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

int user_version(const fs::path& file) {
    Database database(file);
    Statement version(database, "PRAGMA user_version");
    return version.step() ? static_cast<int>(version.integer(0)) : -1;
}

TEST(DatabaseSchema, ANewFileGetsEveryTableAndTheVersion) {
    TempDir dir;
    const fs::path file = dir / "tavilo.sqlite3";
    EXPECT_EQ(user_version(file), SCHEMA_VERSION);
    Database database(file);
    for (const char* table : {"ledger", "ledger_imports", "page_memo", "review"}) {
        Statement find(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
        find.bind(1, std::string_view(table));
        EXPECT_TRUE(find.step()) << table;
    }
}

// The tables as versions before this one made them, with an answer in the ledger.
TEST(DatabaseSchema, AFileFromBeforeVersionsIsTakenWithWhatItHolds) {
    TempDir dir;
    const fs::path file = dir / "tavilo.sqlite3";
    raw_sql(file,
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE ledger (seq INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, response TEXT,"
            " label TEXT NOT NULL DEFAULT '', sent_at REAL, entry TEXT);"
            "CREATE TABLE ledger_imports (file TEXT PRIMARY KEY, stamp TEXT NOT NULL);"
            "INSERT INTO ledger (key, response, label, sent_at) VALUES "
            "('k1', '{\"data\":{\"values\":{\"vendor\":\"山田\"}}}', 'a.png', 1.5);");
    Ledger ledger(file);
    const std::optional<Json> answer = ledger.get("k1");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["data"]["values"]["vendor"].as_string(), "山田");
    PageMemo memo(file);
    memo.remember("m", MemoEntry{"k1", 1, 2, false});
    EXPECT_TRUE(memo.find("m"));
    EXPECT_EQ(user_version(file), SCHEMA_VERSION);
}

TEST(DatabaseSchema, AFileOfANewerVersionIsRefusedUntouched) {
    TempDir dir;
    const fs::path file = dir / "tavilo.sqlite3";
    { Ledger ledger(file); }
    raw_sql(file, "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION + 1));
    const std::string before = testsupport::read_file(file);
    const std::string newer = "は新しい版の Tavilo で作られています（形式" +
                              std::to_string(SCHEMA_VERSION + 1) + "。この版が扱えるのは形式" +
                              std::to_string(SCHEMA_VERSION) + "まで）";
    const std::pair<const char*, std::function<void()>> openers[] = {
        {"the ledger", [&] { Ledger ledger(file); }},
        {"the memo", [&] { PageMemo memo(file); }},
        {"the review", [&] { ReviewStore store(file); }},
        {"any connection", [&] { Database database(file); }},
    };
    for (const auto& [name, open] : openers) {
        SCOPED_TRACE(name);
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (const DatabaseError& refused) {
            EXPECT_NE(std::string(refused.what()).find(newer), std::string::npos) << refused.what();
        }
    }
    EXPECT_EQ(testsupport::read_file(file), before);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find("damaged"), std::string::npos) << entry.path();
}

}  // namespace
