#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/reading/ledger.h"
#include "support.h"

using namespace tavilo;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

const std::string KEY_A(64, 'a');
const std::string KEY_B(64, 'b');
const std::string KEY_C(64, 'c');

fs::perms permissions(const fs::path& file) {
    return fs::status(file).permissions() & fs::perms::all;
}

// One entry in today's tool's own shape.
std::string entry_text(const std::string& response, double sent_at = 1.5,
                       const std::string& label = "") {
    return "{\"response\": " + response + ", \"label\": \"" + label +
           "\", \"sent_at\": " + format_real(sent_at) + "}";
}

// The file form of today's tool, for one entry in its own shape.
std::string own_entry(const std::string& key, const std::string& response, double sent_at = 1.5,
                      const std::string& label = "") {
    return "\"" + key + "\": " + entry_text(response, sent_at, label);
}

}  // namespace

TEST(ContentKey, HashesBytesZeroByteAndSignature) {
    // sha256(b"abc" + b"\0" + "署名".encode("utf-8"))
    EXPECT_EQ(content_key("abc", "署名"),
              "ae50bf9ae55ab336d49ff1f68a58f9d682b41d5cb65c02b7b1b236f20d6c598a");
    // The zero byte keeps bytes and signature apart.
    EXPECT_NE(content_key("ab", "c"), content_key("a", "bc"));
    EXPECT_EQ(content_key(std::string("x\0y", 3), "").size(), 64u);
}

TEST(Ledger, DefaultPathsFollowAppdataThenHome) {
    TempDir home;
    EnvGuard home_env("HOME", home.path().string());
    {
        EnvGuard appdata("APPDATA", "");
        EXPECT_EQ(default_ledger_path(), home.path() / ".kelvorademo" / "sent_pages.json");
        EXPECT_EQ(default_database_path(), home.path() / ".kelvorademo" / "tavilo.sqlite3");
    }
    {
        EnvGuard appdata("APPDATA", std::nullopt);
        EXPECT_EQ(default_database_path(), home.path() / ".kelvorademo" / "tavilo.sqlite3");
    }
    {
        EnvGuard appdata("APPDATA", (home.path() / "roaming").string());
        const fs::path folder = home.path() / "roaming" / "KelvoraDemo";
        EXPECT_EQ(default_ledger_path(), folder / "sent_pages.json");
        Ledger ledger;  // an empty path means the default database
        EXPECT_EQ(ledger.path(), folder / "tavilo.sqlite3");
        EXPECT_TRUE(fs::is_regular_file(folder / "tavilo.sqlite3"));
    }
}

// Every file form today's tool reads comes back, exported, as the bytes today's tool would
// write for it; one it cannot read comes back empty. The file itself is never changed.
TEST(Ledger, ImportThenExportGivesTodaysBytes) {
    const std::string odd_values =
        R"({"data": {"values": {"total_amount": 1.0, "vendor": "株式会社テスト\n\"様\"\u0001"}, )"
        R"("z": 1, "a": {"b": [1e-05, 123456789012345678901234567890, -0.0, null, true]}}, )"
        R"("ratio": 1e+16, "solidus": "a/b"})";
    struct Case {
        const char* name;
        std::string file;
        bool readable;
    };
    const Case cases[] = {
        {"entries in the tool's own form",
         "{" + own_entry(KEY_A, odd_values, 1712345678.123456, "請求書 1.png") + ", " +
             own_entry(KEY_B, "{}", 1e-05) + "}",
         true},
        {"empty", "{}", true},
        {"white space and pretty printing",
         "{\n  \"" + KEY_A +
             "\" : {\"response\" : {\"v\" : [1 , 2.50]},"
             " \"label\":\"x\", \"sent_at\":2.0 } }\n",
         true},
        {"odd entries kept as they are",
         "{\"" + KEY_A + "\": 5, \"" + KEY_B + "\": {\"label\": \"no response\"}, \"" + KEY_C +
             "\": {\"sent_at\": 3, \"response\": {\"v\": 1}, \"label\": \"reordered\", "
             "\"extra\": [1]}, \"not a key\": {\"response\": null}}",
         true},
        {"a repeated key keeps its first place and last value",
         "{" + own_entry(KEY_A, "{\"n\": 1}") + ", " + own_entry(KEY_B, "{}") + ", " +
             own_entry(KEY_A, "{\"n\": 2}") + "}",
         true},
        {"zero bytes after the object, as a crash may leave",
         "{" + own_entry(KEY_A, "{}") + "}" + std::string(64, '\0'), true},
        {"byte order mark", "\xEF\xBB\xBF{" + own_entry(KEY_A, "{}") + "}", false},
        {"array at the top", "[{" + own_entry(KEY_A, "{}") + "}]", false},

        {"not JSON", "{\"" + KEY_A + "\": ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file_form = dir / "sent_pages.json";
        write_file(file_form, c.file);
        const std::string todays_bytes =
            c.readable ? write_json_compact(parse_json(c.file)) : std::string("{}");

        Ledger ledger(dir / "tavilo.sqlite3");  // imports the file form beside it
        EXPECT_EQ(ledger.notice().has_value(), !c.readable) << ledger.notice().value_or("");
        EXPECT_EQ(ledger.export_text(), todays_bytes);
        ledger.export_to(dir / "exported.json");
        EXPECT_EQ(read_file(dir / "exported.json"), todays_bytes);
        EXPECT_EQ(permissions(dir / "exported.json"),
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_file(file_form), c.file) << "the file form is never changed";

        // Through a second database by explicit import, and after reopening: the same bytes.
        Ledger again(dir / "again.sqlite3");
        again.import_file(dir / "exported.json");
        EXPECT_EQ(again.export_text(), todays_bytes);
        EXPECT_EQ(Ledger(dir / "tavilo.sqlite3").export_text(), todays_bytes);
    }
}

// A file form holding entries the reader refuses: every other entry is imported exactly, what
// the database holds already is kept, and the notice names the file, how many entries were
// left out and why, once.
TEST(Ledger, AFileFormIsImportedEntryByEntry) {
    const std::string KEY_D(64, 'd');
    const std::string KEY_E(64, 'e');
    const std::string huge = R"({"total": 1)" + std::string(400, '0') + "}";
    const std::string deep = R"({"v": )" + std::string(600, '[') + std::string(600, ']') + "}";
    const std::string good_a = entry_text(R"({"v": 1, "big": 123456789012345678901234567890})",
                                          1712345678.25, "請求書 1.png");
    const std::string good_d = entry_text(R"({"from": "file"})");
    const auto member = [](const std::string& key, const std::string& entry) {
        return "\"" + key + "\": " + entry;
    };
    const std::string paid_again =
        "取り込めなかったページは、台帳になければ次の読み取りで再送されます";
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::pair<std::string, std::string>> taken;  // key, entry as in the file
        std::string notice;                                      // after the file's name
    };
    std::string five_refused;
    for (char n = '1'; n <= '5'; ++n)
        five_refused +=
            member(std::string(64, n), entry_text(huge, 1.5, std::string("p") + n + ".png")) + ", ";
    const Case cases[] = {
        {"an answer holding an integer of 401 digits",
         "{" + member(KEY_A, good_a) + ", " + own_entry(KEY_B, huge, 2.5, "請求書 2.png") + ", " +
             member(KEY_D, good_d) + "}",
         {{KEY_A, good_a}},
         " の1件（読める範囲を超える数値があります: 「請求書 2.png」）を取り込めませんでした。"
         "ほかの2件は取り込みました。" +
             paid_again},
        {"entries refused for each reason, one without a label",
         "{" + member(KEY_A, good_a) + ", " + own_entry(KEY_B, deep, 1.5, "b.png") + ", " +
             member(KEY_C, R"({"response": {"v": "\x"}})") + ", " + member(KEY_D, good_d) + ", " +
             own_entry(KEY_E, R"({"v": 1e400})", 1.5, "e.png") + "}",
         {{KEY_A, good_a}},
         " の3件（JSON として正しくありません 1件、読める範囲を超える数値があります 1件、"
         "入れ子が深すぎます 1件: 「b.png」、キー cccccccccccccccc…、「e.png」）を取り込めません"
         "でした。ほかの2件は取り込みました。" +
             paid_again},
        {"more entries refused than are named",
         "{" + five_refused + member(KEY_A, good_a) + ", " + member(KEY_D, good_d) + "}",
         {{KEY_A, good_a}},
         " の5件（読める範囲を超える数値があります: 「p1.png」、「p2.png」、「p3.png」、ほか2件）"
         "を取り込めませんでした。ほかの2件は取り込みました。" +
             paid_again},
        {"a refused entry named by a key that is no digest, cut between characters",
         "{" + member(KEY_A, good_a) + ", " + member(KEY_D, good_d) + ", " +
             member("請求書の控え（二〇二四年一月分）その一", "[1e400]") + "}",
         {{KEY_A, good_a}},
         " の1件（読める範囲を超える数値があります: キー 請求書の控え（二〇二四年一月分）…）を"
         "取り込めませんでした。ほかの2件は取り込みました。" +
             paid_again},
        {"a file cut short",
         "{" + member(KEY_A, good_a) + ", " + member(KEY_D, good_d) + ", \"" + KEY_B +
             R"(": {"response": {"v": 1)",
         {{KEY_A, good_a}},
         " の3件目から先（JSON として正しくありません）を取り込めませんでした。"
         "ほかの2件は取り込みました。" +
             paid_again},
        {"a refused entry, then a missing comma",
         "{" + member(KEY_A, good_a) + ", " + own_entry(KEY_B, huge, 1.5, "b.png") + ", " +
             member(KEY_D, good_d) + " " + member(KEY_C, good_d) + "}",
         {{KEY_A, good_a}},
         " の1件（読める範囲を超える数値があります: 「b.png」）と4件目から先（JSON として正しく"
         "ありません）を取り込めませんでした。ほかの2件は取り込みました。" +
             paid_again},
        {"a repeated key whose later entry is refused keeps the earlier",
         "{" + member(KEY_A, good_a) + ", " + member(KEY_D, good_d) + ", " +
             own_entry(KEY_A, huge, 1.5, "again.png") + "}",
         {{KEY_A, good_a}},
         " の1件（読める範囲を超える数値があります: 「again.png」）を取り込めませんでした。"
         "ほかの2件は取り込みました。" +
             paid_again},
        {"no entry readable",
         "{\"" + KEY_A + "\": ",
         {},
         " の1件目から先（JSON として正しくありません）を取り込めませんでした。" + paid_again},
        {"an array at the top",
         "[{" + member(KEY_A, good_a) + "}]",
         {},
         " を取り込めませんでした（JSON のオブジェクトではありません）。この中の回答のページは、"
         "台帳になければ次の読み取りで再送されます"},
        {"a byte order mark",
         "\xEF\xBB\xBF{" + member(KEY_A, good_a) + "}",
         {},
         " を取り込めませんでした（先頭に BOM（バイト順マーク）があります）。この中の回答の"
         "ページは、台帳になければ次の読み取りで再送されます"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path database = dir / "tavilo.sqlite3";
        const fs::path file_form = dir / "sent_pages.json";
        Ledger(database).put(KEY_D, parse_json(R"({"from": "database"})"), "d.png");
        write_file(file_form, c.file);

        Ledger ledger(database);
        EXPECT_EQ(ledger.notice(), "台帳ファイル " + path_text(file_form) + c.notice);
        const Json entries = ledger.entries();
        std::vector<std::string> keys{KEY_D};
        for (const auto& [key, entry] : c.taken) {
            keys.push_back(key);
            EXPECT_EQ(entries[key], parse_json(entry)) << "imported exactly";
        }
        std::vector<std::string> stored;
        for (const auto& [key, entry] : entries.as_object()) stored.push_back(key);
        EXPECT_EQ(stored, keys);
        EXPECT_EQ(ledger.get(KEY_D), parse_json(R"({"from": "database"})"));
        EXPECT_EQ(read_file(file_form), c.file) << "the file form is never changed";
        EXPECT_FALSE(Ledger(database).notice()) << "told once for each version of the file";
    }
}

// Versions that read the file form whole took none of a file with one entry they could not
// read, and recorded its size and modification time as imported: it is read again.
TEST(Ledger, AFileFormAnEarlierVersionSkippedWholeIsReadAgain) {
    TempDir dir;
    const fs::path database = dir / "tavilo.sqlite3";
    const fs::path file_form = dir / "sent_pages.json";
    Ledger(database).put(KEY_C, parse_json("{}"));
    write_file(dir / "kept.json", "{" + own_entry(KEY_A, R"({"v": 1})") + ", " +
                                      own_entry(KEY_B, "[1" + std::string(400, '0') + "]") + "}");
    fs::rename(dir / "kept.json", file_form);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        const std::string stamp =
            std::to_string(fs::file_size(file_form)) + " " +
            std::to_string(fs::last_write_time(file_form).time_since_epoch().count());
        const std::string sql = "INSERT INTO ledger_imports (file, stamp) VALUES ('" +
                                file_form.string() + "', '" + stamp + "')";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    Ledger ledger(database);
    EXPECT_EQ(ledger.get(KEY_A), parse_json(R"({"v": 1})"));
    EXPECT_FALSE(ledger.get(KEY_B));
    ASSERT_TRUE(ledger.notice());
    EXPECT_NE(ledger.notice()->find(" の1件（読める範囲を超える数値があります: キー bbbb"),
              std::string::npos)
        << *ledger.notice();
}

TEST(Ledger, AnExplicitImportSaysWhatItLeftOut) {
    TempDir dir;
    Ledger ledger(dir / "tavilo.sqlite3");
    write_file(dir / "other.json", "{" + own_entry(KEY_A, "{}") + ", " +
                                       own_entry(KEY_B, "[1e400]", 1.5, "b.png") + "}");
    const LedgerImport imported = ledger.import_file(dir / "other.json");
    EXPECT_EQ(imported.added, 1u);
    EXPECT_EQ(imported.notice, "台帳ファイル " + path_text(dir / "other.json") +
                                   " の1件（読める範囲を超える数値があります: 「b.png」）を取り込め"
                                   "ませんでした。ほかの1件は取り込みました。取り込めなかったページ"
                                   "は、台帳になければ次の読み取りで再送されます");
    EXPECT_EQ(ledger.import_file(dir / "other.json").added, 0u) << "held already";
    EXPECT_FALSE(ledger.notice()) << "only what opening found";

    EXPECT_EQ(ledger.import_file(dir / "missing.json").notice,
              "台帳ファイル " + path_text(dir / "missing.json") +
                  " を読めなかったため、取り込んでいません。この中の回答のページは、台帳になけれ"
                  "ば次の読み取りで再送されます");
}

TEST(Ledger, LookupsFollowTheEntryShape) {
    TempDir dir;
    write_file(dir / "sent_pages.json",
               "{\"" + KEY_A + "\": 5, \"" + KEY_B + "\": {\"response\": null}, \"" + KEY_C +
                   "\": {\"label\": \"x\", \"response\": {\"v\": 1}, \"more\": true}}");
    Ledger ledger(dir / "tavilo.sqlite3");
    EXPECT_FALSE(ledger.get(KEY_A));  // not an object: a miss
    EXPECT_FALSE(ledger.get(KEY_B));  // a response that is no object: a miss
    EXPECT_EQ(ledger.get(KEY_C), parse_json(R"({"v": 1})"));
    EXPECT_FALSE(ledger.get(std::string(64, 'f')));

    // A miss is replaced in its place by the page sent again.
    ledger.put(KEY_A, parse_json(R"({"v": 3})"), "a.png");
    EXPECT_EQ(ledger.get(KEY_A), parse_json(R"({"v": 3})"));
    std::vector<std::string> keys;
    const Json entries = ledger.entries();
    for (const auto& [key, entry] : entries.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{KEY_A, KEY_B, KEY_C}));
}

TEST(Ledger, ImportsTheFileFormOnFirstUseAndWhenItChanged) {
    TempDir dir;
    const fs::path file_form = dir / "sent_pages.json";
    const fs::path database = dir / "tavilo.sqlite3";
    write_file(file_form, "{" + own_entry(KEY_A, R"({"from": "file"})") + "}");
    {
        Ledger ledger(database);
        EXPECT_EQ(ledger.size(), 1u);
        ledger.put(KEY_B, parse_json(R"({"from": "database"})"));
        ledger.forget(KEY_A);
    }
    // Unchanged file: not imported again, so what was forgotten stays forgotten.
    EXPECT_FALSE(Ledger(database).get(KEY_A));

    // Another copy of the tool writes the file again: its new entries come in, what the
    // database holds already is kept.
    write_file(file_form, "{" + own_entry(KEY_B, R"({"from": "file"})") + ", " +
                              own_entry(KEY_C, R"({"from": "file"})") + ", " +
                              own_entry(KEY_A, R"({"from": "file"})") + "}");
    fs::last_write_time(file_form, fs::last_write_time(file_form) + std::chrono::seconds(5));
    Ledger ledger(database);
    EXPECT_EQ(ledger.get(KEY_B), parse_json(R"({"from": "database"})"));
    EXPECT_EQ(ledger.get(KEY_C), parse_json(R"({"from": "file"})"));
    EXPECT_EQ(ledger.get(KEY_A), parse_json(R"({"from": "file"})"));
    std::vector<std::string> keys;
    const Json entries = ledger.entries();
    for (const auto& [key, entry] : entries.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{KEY_B, KEY_C, KEY_A}));
}

TEST(Ledger, StoredAnswersLastAndKeepEveryValue) {
    const std::string response_text =
        R"({"data": {"values": {"total_amount": 1.0, "vendor": "株式会社テスト"}}, )"
        R"("big": 123456789012345678901234567890, "tiny": 1e-05})";
    TempDir dir;
    const fs::path database = dir / "tavilo.sqlite3";
    {
        Ledger ledger(database);
        ledger.put(KEY_A, parse_json(response_text), "請求書.png");
        ledger.put(KEY_B, parse_json(R"({"v": 2})"));
        ledger.put(KEY_A, parse_json(response_text), "請求書（再）.png");  // replaced in place
    }
    Ledger again(database);
    const std::optional<Json> stored = again.get(KEY_A);
    ASSERT_TRUE(stored);
    EXPECT_EQ(write_json_compact(*stored), response_text);
    EXPECT_TRUE((*stored)["data"]["values"]["total_amount"].is_real());
    const std::string text = again.export_text();
    const std::string head = "{\"" + KEY_A + "\": {\"response\": " + response_text +
                             ", \"label\": \"請求書（再）.png\", \"sent_at\": ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(again.entries()[KEY_A]["sent_at"].is_real());
    EXPECT_EQ(again.entries()[KEY_B]["label"], Json(""));

    // The copy handed out is the caller's own.
    Json copy = *again.get(KEY_B);
    copy.set("v", 3);
    EXPECT_EQ(again.get(KEY_B), parse_json(R"({"v": 2})"));

    again.forget(KEY_A);
    again.forget(KEY_A);  // forgetting twice is harmless
    EXPECT_FALSE(Ledger(database).get(KEY_A));
    EXPECT_EQ(Ledger(database).size(), 1u);
}

TEST(Ledger, DisabledTouchesNoFile) {
    TempDir dir;
    const fs::path database = dir / "KelvoraDemo" / "tavilo.sqlite3";
    Ledger ledger(database, false);
    ledger.put(KEY_A, parse_json("{}"));
    EXPECT_FALSE(ledger.get(KEY_A));
    EXPECT_EQ(ledger.export_text(), "{}");
    EXPECT_FALSE(fs::exists(database.parent_path()));  // not even the folder
}

TEST(Ledger, FilesAreTheOwnersAlone) {
    TempDir dir;
    const fs::path database = dir / "tavilo.sqlite3";
    write_file(database, "");
    fs::permissions(database,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    Ledger ledger(database);
    ledger.put(KEY_A, parse_json("{}"));
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(permissions(database), owner_only);
    for (const char* companion : {"tavilo.sqlite3-wal", "tavilo.sqlite3-shm"}) {
        ASSERT_TRUE(fs::exists(dir / companion)) << companion;
        EXPECT_EQ(permissions(dir / companion), owner_only) << companion;
    }
}

// Whether another process sees a write lock on the file.
bool locked_for_others(const fs::path& file) {
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDWR);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        _exit(held ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Closing any descriptor of a file drops every POSIX lock the process holds on it: opening a
// second connection (or narrowing rights) must never do that to a connection's locks.
TEST(Ledger, OpeningTheDatabaseAgainKeepsThisProcesssLocks) {
    TempDir dir;
    const fs::path database = dir / "tavilo.sqlite3";
    Ledger ledger(database);
    ledger.put(KEY_A, parse_json("{}"));
    const int fd = ::open(database.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 1 << 30;  // far from where SQLite locks
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    ASSERT_TRUE(locked_for_others(database));
    {
        Ledger again(database);
        EXPECT_TRUE(again.get(KEY_A));
    }
    EXPECT_TRUE(locked_for_others(database)) << "a descriptor of the file was opened and closed";
    ::close(fd);
}

TEST(Ledger, ADamagedDatabaseIsKeptAsideNeverReplaced) {
    TempDir dir;
    const fs::path database = dir / "tavilo.sqlite3";
    write_file(dir / "sent_pages.json", "{" + own_entry(KEY_A, "{}") + "}");
    const std::string damaged = "SQLite format 3" + std::string(1, '\0') + std::string(5000, 'x');
    write_file(database, damaged);

    Ledger ledger(database);
    ASSERT_TRUE(ledger.notice());
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("tavilo.sqlite3.damaged-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), damaged);
    EXPECT_NE(ledger.notice()->find(aside[0].filename().string()), std::string::npos)
        << *ledger.notice();
    // The new database works and took the file form in again.
    EXPECT_TRUE(ledger.get(KEY_A));
    ledger.put(KEY_B, parse_json("{}"));
    EXPECT_FALSE(Ledger(database).notice());
    EXPECT_EQ(Ledger(database).size(), 2u);
}

// Several windows and tavilo-read (threads here, each with its own connection, as processes
// have) find the same damaged database at once: it is moved aside once, and every answer any
// of them stores lands in the one new database, none in a file moved aside as damaged.
TEST(Ledger, OpenersOfADamagedDatabaseAtOnceShareOneNewDatabase) {
    TempDir dir;
    const fs::path database = dir / "tavilo.sqlite3";
    write_file(database, "SQLite format 3" + std::string(1, '\0') + std::string(5000, 'x'));
    constexpr int OPENERS = 4;
    std::atomic<int> not_ready{OPENERS};
    std::vector<std::string> failures(OPENERS);
    std::vector<std::thread> openers;
    for (int i = 0; i < OPENERS; ++i) {
        openers.emplace_back([&, i] {
            --not_ready;
            while (not_ready > 0) std::this_thread::yield();  // all start at once
            try {
                Ledger ledger(database);
                ledger.put(std::string(64, static_cast<char>('a' + i)), parse_json("{}"));
            } catch (const std::exception& failure) {
                failures[i] = failure.what();
            }
        });
    }
    for (std::thread& opener : openers) opener.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        aside += entry.path().filename().string().starts_with("tavilo.sqlite3.damaged-");
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(Ledger(database).size(), static_cast<std::size_t>(OPENERS));
}

TEST(Ledger, RefusesToOpenTheFileFormAsItsDatabase) {
    TempDir dir;
    const std::string file = "{" + own_entry(KEY_A, "{}") + "}";
    write_file(dir / "sent_pages.json", file);
    EXPECT_THROW(Ledger(dir / "sent_pages.json"), DatabaseError);
    EXPECT_EQ(read_file(dir / "sent_pages.json"), file);
}

TEST(Ledger, AFailedWriteLosesNothingStoredBefore) {
    TempDir dir;
    const fs::path database = dir / "tavilo.sqlite3";
    Ledger ledger(database);
    ledger.put(KEY_A, parse_json(R"({"v": 1})"));

    // A file size limit makes the write fail part way, as a full disk would.
    Json big = Json::object();
    big.set("text", std::string(400'000, 'x'));
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 64 * 1024;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(ledger.put(KEY_B, big), DatabaseError);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(ledger.get(KEY_A), parse_json(R"({"v": 1})"));
    EXPECT_FALSE(ledger.get(KEY_B));
    ledger.put(KEY_B, big);  // and the next write succeeds
    EXPECT_EQ(Ledger(database).size(), 2u);
}

// Two connections writing at once, as two windows or a window and the command line do:
// every answer of both is kept.
TEST(Ledger, TwoWritersAtOnceLoseNothing) {
    TempDir dir;
    const fs::path database = dir / "tavilo.sqlite3";
    constexpr int PER_WRITER = 150;
    auto writer = [&](char prefix) {
        Ledger ledger(database);
        for (int i = 0; i < PER_WRITER; ++i) {
            std::string key = std::string(1, prefix) + std::to_string(i);
            ledger.put(key, parse_json("{}"), key);
            if (!ledger.get(key)) ADD_FAILURE() << key;
        }
    };
    std::thread first(writer, 'x');
    std::thread second(writer, 'y');
    first.join();
    second.join();
    EXPECT_EQ(Ledger(database).size(), 2u * PER_WRITER);
}

// A name that is not UTF-8 (Shift_JIS bytes from an archive made on Windows) never makes the
// ledger unreadable: stored labels, the export and an import all hold U+FFFD in its place.
TEST(Ledger, TextThatIsNotUtf8NeverSpoilsTheLedger) {
    const std::string shift_jis_name = "\x90\xbf\x8b\x81\x8f\x91.png";  // 請求書.png
    const std::string replaced =
        "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
        "\xEF\xBF\xBD.png";
    TempDir dir;
    {
        Ledger ledger(dir / "tavilo.sqlite3");
        ledger.put(KEY_A, parse_json(R"({"v": 1})"), shift_jis_name);
        ledger.export_to(dir / "exported.json");
    }
    const std::string exported = read_file(dir / "exported.json");
    ASSERT_TRUE(try_parse_json(exported)) << "the export is valid UTF-8 JSON";
    EXPECT_EQ(parse_json(exported)[KEY_A]["label"], Json(replaced));

    // A file form an older version wrote with the raw bytes: the other entries still count.
    TempDir other;
    write_file(other / "sent_pages.json", "{" + own_entry(KEY_A, "{}", 1.5, shift_jis_name) + ", " +
                                              own_entry(KEY_B, R"({"v": 2})") + "}");
    Ledger imported(other / "tavilo.sqlite3");
    EXPECT_FALSE(imported.notice()) << "no entry left out";
    EXPECT_EQ(imported.size(), 2u);
    EXPECT_EQ(imported.get(KEY_B), parse_json(R"({"v": 2})"));
    EXPECT_EQ(imported.entries()[KEY_A]["label"], Json(replaced));
}
