// A folder read by the local engine through the batch runner: nothing is sent or paid, answers
// are kept in the ledger under keys of their own, and local and paid answers never stand in
// for each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/local/local_engine.h"
#include "core/reading/batch.h"
#include "core/reading/database.h"
#include "core/reading/ledger.h"
#include "core/reading/store_location.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/closed_port.h"
#include "testkit/fake_service.h"
#include "testkit/invoice_pages.h"

using namespace tavilo;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;

class LocalReading : public ::testing::Test {
  protected:
    void SetUp() override {
        // No key anywhere: a client made by mistake would fail the read.
        appdata_env.emplace("APPDATA", appdata.path().string());
        key_env.emplace("KELVORA_API_KEY", std::nullopt);
        const std::vector<testkit::InvoiceSheet> sheets = testkit::sample_invoices();
        ASSERT_GE(sheets.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const testkit::DrawnPage page = testkit::draw_invoice(sheets[i]);
            testsupport::write_file(folder.path() / (sheets[i].name + ".png"), page.bytes);
        }
        engine = std::make_shared<LocalEnginePool>();
    }

    BatchResult read(std::shared_ptr<Ledger> ledger, bool locally) {
        RunOptions options;
        options.ledger = std::move(ledger);
        if (locally) {
            options.local_engine = engine;
        } else {
            options.client =
                std::make_shared<KelvoraClient>(Credentials{"k", service.base_url(), "test"});
        }
        return run_folder(folder.path(), INVOICE_FIELDS, options);
    }
    std::shared_ptr<Ledger> ledger_at(const std::string& name) {
        return std::make_shared<Ledger>(appdata.path() / name / "tavilo.sqlite3");
    }

    TempDir appdata, folder;
    std::optional<testsupport::EnvGuard> appdata_env, key_env;
    testkit::FakeService service;
    std::shared_ptr<LocalEnginePool> engine;
};

TEST_F(LocalReading, ReadsFreeAndKeepsItsAnswersApart) {
    service.start();
    const std::shared_ptr<Ledger> ledger = ledger_at("one");

    const BatchResult first = read(ledger, /*locally=*/true);
    ASSERT_EQ(first.results.size(), 2u);
    for (const PageResult& result : first.results) {
        EXPECT_FALSE(result.error) << *result.error;
        EXPECT_FALSE(result.from_ledger);
        ASSERT_TRUE(result.raw);
        EXPECT_TRUE((*result.raw)["data"]["values"].is_object());
    }
    EXPECT_TRUE(first.read_locally);
    EXPECT_EQ(first.consumed_pages, 0);
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(ledger->size(), 2u);

    // Read again locally: every answer comes from the ledger.
    const BatchResult again = read(ledger, /*locally=*/true);
    for (const PageResult& result : again.results) EXPECT_TRUE(result.from_ledger);
    EXPECT_EQ(again.prepared_pages + again.consumed_pages, 0);

    // The service still gets every page: a local answer never stands in for a paid one.
    const BatchResult paid = read(ledger, /*locally=*/false);
    for (const PageResult& result : paid.results) EXPECT_FALSE(result.from_ledger);
    EXPECT_EQ(paid.consumed_pages, 2);
    EXPECT_EQ(service.request_count(), 2u);
    EXPECT_EQ(ledger->size(), 4u);
}

TEST_F(LocalReading, APaidAnswerNeverStandsInForALocalOne) {
    service.start();
    const std::shared_ptr<Ledger> ledger = ledger_at("two");
    const BatchResult paid = read(ledger, /*locally=*/false);
    EXPECT_EQ(paid.consumed_pages, 2);

    const BatchResult local = read(ledger, /*locally=*/true);
    for (const PageResult& result : local.results) {
        EXPECT_FALSE(result.from_ledger);
        ASSERT_TRUE(result.raw);
        // The local engine's own answer, not the service's canned one.
        EXPECT_TRUE((*result.raw)["engine"].is_string());
    }
    EXPECT_EQ(local.consumed_pages, 0);
    EXPECT_EQ(service.request_count(), 2u);
}

}  // namespace

namespace {

// The office's server cannot be reached, so the free engine keeps its answers in this
// computer's database, which turns out damaged and is set aside: both are told, neither hides
// the other.
TEST_F(LocalReading, AnUnreachableServerAndADamagedDatabaseAreBothTold) {
    testkit::ClosedPort closed;
    const testsupport::EnvGuard server(
        DATABASE_ENV, "host=127.0.0.1 port=" + std::to_string(closed.port()) + " dbname=office");
    fs::create_directories(default_database_path().parent_path());
    testsupport::write_file(default_database_path(), std::string(4096, 'x'));

    const BatchResult batch = read(nullptr, /*locally=*/true);
    ASSERT_TRUE(batch.ledger_notice);
    const std::string& notice = *batch.ledger_notice;
    EXPECT_NE(notice.find("共有データベース 127.0.0.1:" + std::to_string(closed.port()) +
                          "/office に接続できませんでした"),
              std::string::npos)
        << notice;
    EXPECT_NE(notice.find(path_text(default_database_path()) + ".damaged-"), std::string::npos)
        << notice;
    EXPECT_EQ(Ledger(StoreLocation::embedded()).size(), 2u) << "the answers are kept here";
}

}  // namespace
