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

#include "core/base/json.h"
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

// The file form of today's tool, for one entry in its own shape.
std::string own_entry(const std::string& key, const std::string& response, double sent_at = 1.5,
                      const std::string& label = "") {
    return "\"" + key + "\": {\"response\": " + response + ", \"label\": \"" + label +
           "\", \"sent_at\": " + format_real(sent_at) + "}";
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
    EXPECT_EQ(imported.size(), 2u);
    EXPECT_EQ(imported.get(KEY_B), parse_json(R"({"v": 2})"));
    EXPECT_EQ(imported.entries()[KEY_A]["label"], Json(replaced));
}
