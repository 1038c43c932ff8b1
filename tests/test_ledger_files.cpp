// The ledger's own files, however a path names them: no export is written over the live
// database, a file beside it or the file form it imports.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/reading/ledger.h"
#include "core/reading/ledger_files.h"
#include "support.h"

using namespace tavilo;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// What a path holds: its bytes, or none when there is no file.
std::optional<std::string> held(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return read_file(path);
}

std::size_t temporary_files_in(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        count += entry.path().filename().string().find(".tmp-") != std::string::npos;
    return count;
}

}  // namespace

TEST(LedgerFiles, ArePathsOfTheDatabaseAndItsFileForm) {
    const fs::path database = fs::path("data") / "tavilo.sqlite3";
    std::vector<std::pair<LedgerFileRole, fs::path>> files;
    for (const LedgerFile& file : ledger_files(database)) files.emplace_back(file.role, file.path);
    const std::vector<std::pair<LedgerFileRole, fs::path>> expected = {
        {LedgerFileRole::database, "data/tavilo.sqlite3"},
        {LedgerFileRole::write_ahead_log, "data/tavilo.sqlite3-wal"},
        {LedgerFileRole::shared_memory_index, "data/tavilo.sqlite3-shm"},
        {LedgerFileRole::rollback_journal, "data/tavilo.sqlite3-journal"},
        {LedgerFileRole::opening_lock, "data/tavilo.sqlite3.lock"},
        {LedgerFileRole::file_form, "data/sent_pages.json"},
    };
    EXPECT_EQ(files, expected);
}

// Each spelling of a ledger file is found and refused, with nothing written; other files are
// written as usual.
TEST(LedgerFiles, AreFoundHoweverThePathIsSpelt) {
    TempDir dir;
    const fs::path folder = dir / "KelvoraDemo";
    const fs::path database = folder / "tavilo.sqlite3";
    write_file(folder / "sent_pages.json", "{}");
    Ledger ledger(database);  // open: its log, index and lock are there
    ledger.put(std::string(64, 'a'), parse_json(R"({"v": 1})"), "a.png");
    fs::create_symlink(database, dir / "link.json");
    fs::create_directory_symlink(folder, dir / "linked");
    fs::create_hard_link(database, dir / "hard.json");
    // Another file on this system, whose file names tell cases apart.
    write_file(folder / "TAVILO.SQLITE3", "another file");

    struct Case {
        const char* name;
        fs::path path;
        std::optional<LedgerFileRole> role;
    };
    const Case cases[] = {
        {"the database", database, LedgerFileRole::database},
        {"the database through . and ..", folder / "." / ".." / "KelvoraDemo" / "tavilo.sqlite3",
         LedgerFileRole::database},
        {"the database relative to the working folder", fs::relative(database),
         LedgerFileRole::database},
        {"a symbolic link to the database", dir / "link.json", LedgerFileRole::database},
        {"a hard link to the database", dir / "hard.json", LedgerFileRole::database},
        {"the write-ahead log in a linked folder", dir / "linked" / "tavilo.sqlite3-wal",
         LedgerFileRole::write_ahead_log},
        {"the shared-memory index", folder / "tavilo.sqlite3-shm",
         LedgerFileRole::shared_memory_index},
        {"the opening lock", folder / "tavilo.sqlite3.lock", LedgerFileRole::opening_lock},
        {"the rollback journal, not there", folder / "tavilo.sqlite3-journal",
         LedgerFileRole::rollback_journal},
        {"the rollback journal through a folder not there yet",
         folder / "new" / ".." / "tavilo.sqlite3-journal", LedgerFileRole::rollback_journal},
        {"the rollback journal in other cases, neither there", folder / "Tavilo.SQLite3-Journal",
         LedgerFileRole::rollback_journal},
        {"the file form", folder / "sent_pages.json", LedgerFileRole::file_form},
        {"the file form in capitals, a name not there", dir / "linked" / "SENT_PAGES.JSON",
         LedgerFileRole::file_form},
        {"another file in the folder", folder / "ledger.json", std::nullopt},
        {"a longer name", folder / "tavilo.sqlite3.json", std::nullopt},
        {"the database's name in another folder", dir / "other" / "tavilo.sqlite3", std::nullopt},
        {"a name in capitals that is another file here", folder / "TAVILO.SQLITE3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<LedgerFile> found = ledger_file_named(c.path, database);
        ASSERT_EQ(found.has_value(), c.role.has_value());
        if (!c.role) {
            ledger.export_to(c.path);
            EXPECT_EQ(read_file(c.path), ledger.export_text());
            continue;
        }
        EXPECT_EQ(found->role, *c.role);
        const std::optional<std::string> before = held(c.path);
        EXPECT_THROW(ledger.export_to(c.path), LedgerFileWriteRefused);
        EXPECT_EQ(held(c.path), before) << "nothing written";
        EXPECT_EQ(temporary_files_in(folder), 0u);
    }
    EXPECT_FALSE(fs::exists(folder / "new")) << "no folder made for a refused write";
    EXPECT_EQ(Ledger(database).size(), 1u);
    EXPECT_EQ(read_file(folder / "sent_pages.json"), "{}");
}

TEST(LedgerFiles, TheRefusalNamesTheTargetAndWhichFileItIs) {
    TempDir dir;
    const fs::path database = dir / "KelvoraDemo" / "tavilo.sqlite3";
    const Ledger ledger(database);
    fs::create_symlink(dir / "KelvoraDemo", dir / "linked");
    struct Case {
        fs::path target;
        std::string message;
    };
    const Case cases[] = {
        {dir / "linked" / "tavilo.sqlite3",
         "台帳を書き出せません: " + path_text(dir / "linked" / "tavilo.sqlite3") +
             " は使用中の台帳のデータベース（" + path_text(database) +
             "）です。別のファイルを指定してください"},
        {dir / "KelvoraDemo" / "sent_pages.json",
         "台帳を書き出せません: " + path_text(dir / "KelvoraDemo" / "sent_pages.json") +
             " は台帳の取り込み元のファイル（" +
             path_text(dir / "KelvoraDemo" / "sent_pages.json") +
             "）です。別のファイルを指定してください"},
    };
    for (const Case& c : cases) {
        try {
            ledger.export_to(c.target);
            ADD_FAILURE() << "written: " << c.target;
        } catch (const LedgerFileWriteRefused& refused) {
            EXPECT_EQ(refused.what(), c.message);
        }
    }
}
