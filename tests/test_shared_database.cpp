// The ledger on an office's shared PostgreSQL server: a real throw-away server (initdb into a
// temporary folder, on 127.0.0.1), the tool's role without superuser rights, one database per
// test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/json.h"
#include "core/reading/ledger.h"
#include "core/reading/pg_connection.h"
#include "core/reading/pg_ledger_store.h"
#include "core/reading/pg_schema.h"
#include "core/reading/schema.h"
#include "core/reading/store_location.h"
#include "support.h"
#include "testkit/closed_port.h"
#include "testkit/pg_server.h"

namespace fs = std::filesystem;
using namespace tavilo;
using testkit::shared_pg_server;

namespace {

class SharedDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string database = "t_";
        for (char c : name) database += static_cast<char>(std::tolower(c));
        server_ = shared_pg_server().new_database(database);
    }
    StoreLocation location() const { return StoreLocation::on_server(server_); }

    testsupport::TempDir root_;
    testsupport::EnvGuard appdata_{"APPDATA", (root_ / "appdata").string()};
    testsupport::EnvGuard chosen_{DATABASE_ENV, std::nullopt};
    std::string server_;
};

Json answer(int n) {
    return parse_json(R"({"data": {"values": {"total_amount": )" + std::to_string(n) +
                      R"(, "rate": 1.0, "vendor": "株式会社 )" + std::to_string(n) + R"("}}})");
}

}  // namespace

TEST_F(SharedDatabase, AnEmptyDatabaseGetsTheSchemaAtTheEmbeddedVersionWithoutSuperuserRights) {
    PgConnection connection(server_);
    EXPECT_EQ(connection.run("SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user")
                  .text(0, 0),
              "false");
    EXPECT_EQ(server_schema_version(connection), 0);
    prepare_server_schema(connection);
    EXPECT_EQ(server_schema_version(connection), SCHEMA_VERSION);
    prepare_server_schema(connection);  // a second program finds it made
    EXPECT_EQ(connection.run("SELECT count(*) FROM tavilo_schema").integer(0, 0), 1);
    for (const char* table : {"ledger", "ledger_imports", "page_memo", "review"})
        EXPECT_EQ(connection.run("SELECT to_regclass($1) IS NOT NULL", {table}).text(0, 0), "t")
            << table;
}

TEST_F(SharedDatabase, ANewerSchemaIsRefusedUntouched) {
    { Ledger made(location()); }
    PgConnection connection(server_);
    connection.run("UPDATE tavilo_schema SET version = version + 1");
    try {
        Ledger ledger(location());
        FAIL() << "a newer schema was opened";
    } catch (const DatabaseError& refused) {
        EXPECT_NE(std::string(refused.what()).find("新しい版の Tavilo で作られています"),
                  std::string::npos)
            << refused.what();
    }
    EXPECT_EQ(server_schema_version(connection), SCHEMA_VERSION + 1);
}

TEST_F(SharedDatabase, AnswersComeBackExactlyAndTheExportIsTheEmbeddedOnes) {
    Ledger shared(location());
    Ledger embedded(root_ / "local.sqlite3");
    for (int n = 0; n < 3; ++n) {
        shared.put("k" + std::to_string(n), answer(n), "請求書 " + std::to_string(n) + ".pdf");
        embedded.put("k" + std::to_string(n), answer(n), "請求書 " + std::to_string(n) + ".pdf");
    }
    shared.put("k0", answer(10));  // replaced in its place
    embedded.put("k0", answer(10));
    ASSERT_TRUE(shared.get("k1"));
    EXPECT_EQ(write_json_compact(*shared.get("k1")), write_json_compact(answer(1)));
    EXPECT_TRUE((*shared.get("k1"))["data"]["values"]["rate"].is_real());
    EXPECT_FALSE(shared.get("missing"));
    EXPECT_EQ(shared.size(), 3u);
    // Times differ; everything else is the same text.
    Json a = shared.entries(), b = embedded.entries();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a.as_object()[i].first, b.as_object()[i].first);
        EXPECT_EQ(write_json_compact(a.as_object()[i].second["response"]),
                  write_json_compact(b.as_object()[i].second["response"]));
        EXPECT_EQ(a.as_object()[i].second["label"].as_string(),
                  b.as_object()[i].second["label"].as_string());
    }
    shared.forget("k2");
    EXPECT_FALSE(shared.get("k2"));
}

TEST_F(SharedDatabase, AServerThatCannotBeReachedIsNamedInJapaneseBeforeAnything) {
    testkit::ClosedPort closed;
    const std::string info =
        "host=127.0.0.1 port=" + std::to_string(closed.port()) + " user=tavilo dbname=office";
    try {
        Ledger ledger(StoreLocation::on_server(info));
        FAIL() << "opened a ledger on a closed port";
    } catch (const DatabaseError& failure) {
        const std::string text = failure.what();
        EXPECT_EQ(text.rfind("共有データベース 127.0.0.1:" + std::to_string(closed.port()) +
                                 "/office に接続できませんでした",
                             0),
                  0u)
            << text;
    }
}

TEST(SharedDatabaseSettings, AnotherComputerIsReachedOnlyOverVerifiedTls) {
    struct Case {
        const char* name;
        std::string conninfo;
        std::optional<std::string> sslmode;  // none: refused
    };
    const Case cases[] = {
        {"socket", "host=/run/postgresql dbname=office", std::nullopt},
        {"loopback", "postgresql://tavilo@127.0.0.1:5433/office", std::nullopt},
        {"remote gets verify-full", "postgresql://tavilo@db.office.example/office", "verify-full"},
        {"remote keeps verify-full", "host=10.0.0.5 sslmode=verify-full dbname=o", "verify-full"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::optional<std::string> mode;
        for (const auto& [keyword, value] : connection_parameters(row.conninfo))
            if (keyword == "sslmode") mode = value;
        if (row.sslmode)
            EXPECT_EQ(mode, row.sslmode);
        else
            EXPECT_TRUE(!mode || *mode != "verify-full");
    }
    for (const char* weak : {"host=10.0.0.5 sslmode=require", "host=db.example sslmode=disable",
                             "postgresql://db.example/o?sslmode=prefer"}) {
        SCOPED_TRACE(weak);
        EXPECT_THROW(connection_parameters(weak), DatabaseError);
    }
}

TEST(SharedDatabaseSettings, ThePasswordIsNeverKeptNorShownAndTheVariableWinsOverTheFile) {
    testsupport::TempDir root;
    testsupport::EnvGuard appdata("APPDATA", (root / "appdata").string());
    testsupport::EnvGuard chosen(DATABASE_ENV, std::nullopt);
    const std::string with_password = "postgresql://tavilo:s3cret@db.example/office";
    EXPECT_EQ(server_name(with_password), "db.example:5432/office");
    EXPECT_THROW(save_database_settings({with_password, ""}), DatabaseError);
    EXPECT_FALSE(fs::exists(default_database_settings_path()));
    try {
        Ledger ledger(StoreLocation::on_server(
            "host=127.0.0.1 port=1 user=tavilo password=s3cret dbname=office"));
    } catch (const DatabaseError& failure) {
        EXPECT_EQ(std::string(failure.what()).find("s3cret"), std::string::npos);
    }

    EXPECT_FALSE(chosen_store().shared());  // nothing set: the embedded database
    save_database_settings({"host=127.0.0.1 port=5433 dbname=from_file", "佐藤"});
    EXPECT_EQ(load_database_settings().reviewer_name, "佐藤");
    EXPECT_EQ(reviewer_name(), "佐藤");
    EXPECT_EQ(chosen_store().server, "host=127.0.0.1 port=5433 dbname=from_file");
    testsupport::EnvGuard named(DATABASE_ENV, "host=127.0.0.1 port=5433 dbname=from_env");
    EXPECT_EQ(chosen_store().server, "host=127.0.0.1 port=5433 dbname=from_env");
    // A ledger opened without a place goes where the choice says.
    EXPECT_TRUE(Ledger(fs::path(), false).location().shared());
}

// Two ledgers on one server stand for two computers: a key one holds waits for the other, and
// a session the server ends frees its claims at once.
TEST_F(SharedDatabase, AClaimIsTheServersAndEndsWithItsSession) {
    Ledger first(location());
    Ledger second(location());
    std::unique_ptr<KeyClaim> held = first.claim("page", {});
    ASSERT_TRUE(held);
    std::stop_source give_up;
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        if (second.claim("page", give_up.get_token())) got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(second.claim("another page", {}));
    held.reset();
    waiter.join();
    EXPECT_TRUE(got.load());

    // A waiter that is stopped gives up.
    std::unique_ptr<KeyClaim> again = first.claim("page", {});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(second.claim("page", stop.get_token()));

    // The server ends the holder's sessions (as when its program dies): the claim is free, and
    // the holder, reconnected, takes its claims again where it can.
    {
        Ledger third(location());
        std::unique_ptr<KeyClaim> dead = third.claim("orphan", {});
        // Only third's claims connection holds "orphan"; end that session alone.
        shared_pg_server().admin(
            "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND "
            "objid = " +
                std::to_string(static_cast<unsigned long long>(claim_number("orphan")) &
                               0xffffffffULL),
            "postgres");
        std::stop_source bounded;
        std::jthread timer([&](std::stop_token done) {
            std::mutex lock;
            std::condition_variable_any woken;
            std::unique_lock waiting(lock);
            woken.wait_for(waiting, done, std::chrono::seconds(5), [] { return false; });
            if (!done.stop_requested()) bounded.request_stop();
        });
        EXPECT_TRUE(second.claim("orphan", bounded.get_token()));
        timer.request_stop();
    }
}

// An answer reported stored survives a restart of the server, and the ledger goes on after the
// restart, and after its session was ended, on a new session.
TEST_F(SharedDatabase, StoredAnswersSurviveARestartAndACutSession) {
    Ledger ledger(location());
    ledger.put("before", answer(1));
    shared_pg_server().restart();
    ledger.put("after restart", answer(2));
    shared_pg_server().terminate_sessions();
    ledger.put("after cut", answer(3));
    Ledger reopened(location());
    EXPECT_TRUE(reopened.get("before"));
    EXPECT_TRUE(reopened.get("after restart"));
    EXPECT_TRUE(reopened.get("after cut"));
}

// Moving a computer's embedded ledger to the office's server: what is there is kept, and
// importing again adds nothing.
TEST_F(SharedDatabase, ImportingAnEmbeddedLedgerTwiceAddsNothingTheSecondTime) {
    const int COUNT = 50'000;
    Ledger embedded(root_ / "computer.sqlite3", true, Durability::unsynced);
    std::vector<std::pair<std::string, Json>> entries;
    std::string file_form = "{";
    for (int n = 0; n < COUNT; ++n) {
        if (n) file_form += ", ";
        file_form += "\"key" + std::to_string(n) +
                     "\": {\"response\": " + write_json_compact(answer(n)) + ", \"label\": \"p" +
                     std::to_string(n) + "\", \"sent_at\": 1.5}";
    }
    testsupport::write_file(root_ / "form.json", file_form + "}");
    ASSERT_EQ(embedded.import_file(root_ / "form.json").added, static_cast<std::size_t>(COUNT));

    Ledger shared(location());
    shared.put("key7", answer(-7));  // answered on the server already: kept
    EXPECT_EQ(shared.import_from(embedded), static_cast<std::size_t>(COUNT - 1));
    EXPECT_EQ(shared.import_from(embedded), 0u);
    EXPECT_EQ(shared.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(write_json_compact(*shared.get("key7")), write_json_compact(answer(-7)));
    EXPECT_EQ(write_json_compact(*shared.get("key49999")), write_json_compact(answer(49'999)));
}
