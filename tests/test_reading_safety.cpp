// A read pays for each page content once and loses no paid answer: identical pages in one run
// share one request, every answer is on disk before its page counts as done, and a stopped run
// (by the person, or by a no to spending) starts no request while the ones in flight are kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/reading/batch.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/fake_answers.h"
#include "testkit/fake_service.h"

using namespace tavilo;
using namespace std::chrono_literals;
using testkit::CannedResponse;
using testkit::FakeService;
using testkit::ReceivedRequest;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

class ReadingSafety : public testing::Test {
  protected:
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard appdata_env{"APPDATA", (home.path() / "appdata").string()};
    TempDir folder;
    FakeService service;

    void SetUp() override { service.start(); }

    // p01.png … pNN.png, each of its own size.
    void write_pages(int count) {
        for (int i = 1; i <= count; ++i) {
            const std::string name = (i < 10 ? "p0" : "p") + std::to_string(i) + ".png";
            testsupport::write_grey_png(folder / name, 10 + i, 8 + i);
        }
    }

    RunOptions options() {
        RunOptions options;
        options.client =
            std::make_shared<KelvoraClient>(Credentials{"test-key", service.base_url(), "test"});
        options.ledger = std::make_shared<Ledger>(home / "ledger" / "tavilo.sqlite3");
        options.rate_per_min = 100'000;
        return options;
    }

    // The image of each request to read a page, in the order they arrived.
    std::vector<std::string> sent_images() const {
        std::vector<std::string> images;
        for (const ReceivedRequest& r : service.received()) {
            if (r.path != "/ocr/fields") continue;
            images.push_back(testkit::decode_base64(parse_json(r.body)["image"].as_string()));
        }
        return images;
    }
};

int count_with_error(const BatchResult& batch, const std::string& error) {
    return static_cast<int>(std::count_if(batch.results.begin(), batch.results.end(),
                                          [&](const PageResult& r) { return r.error == error; }));
}

}  // namespace

TEST_F(ReadingSafety, TheSameImageUnderThreeNamesIsSentOnce) {
    testsupport::write_grey_png(folder / "a.png", 40, 30);
    const std::string image = read_file(folder / "a.png");
    write_file(folder / "b.png", image);
    write_file(folder / "c.png", image);
    testsupport::write_grey_png(folder / "d.png", 20, 20);
    service.set_latency(150ms);  // all four are in flight together

    const BatchResult batch = run_folder(folder.path(), INVOICE_FIELDS, options());
    EXPECT_EQ(sent_images().size(), 2u);
    EXPECT_EQ(batch.consumed_pages, 2);
    ASSERT_EQ(batch.results.size(), 4u);
    for (const PageResult& result : batch.results) EXPECT_TRUE(result.ok()) << *result.error;
    EXPECT_EQ(batch.results[0].raw, batch.results[1].raw);
    EXPECT_EQ(batch.results[0].raw, batch.results[2].raw);
}

TEST_F(ReadingSafety, IdenticalPagesOfAFirstReadShareThePageReadOnceNotAnEarlierRead) {
    testsupport::write_grey_png(folder / "a.png", 40, 30);
    const std::string image = read_file(folder / "a.png");
    write_file(folder / "b.png", image);
    write_file(folder / "c.png", image);
    testsupport::write_grey_png(folder / "d.png", 20, 20);
    service.set_latency(50ms);

    const BatchResult first = run_folder(folder.path(), INVOICE_FIELDS, options());
    ASSERT_EQ(first.results.size(), 4u);
    // Whichever of the three went out is read itself; the other two name it.
    std::vector<int> read_itself;
    for (int i = 0; i < 3; ++i) {
        const PageResult& result = first.results[static_cast<std::size_t>(i)];
        if (!result.same_as) {
            read_itself.push_back(i);
            EXPECT_FALSE(result.from_ledger);
        }
    }
    ASSERT_EQ(read_itself.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        const PageResult& result = first.results[static_cast<std::size_t>(i)];
        if (i == read_itself[0]) continue;
        EXPECT_EQ(result.same_as, read_itself[0]) << result.page.label();
        EXPECT_TRUE(result.from_ledger) << "no request of its own";
    }
    EXPECT_FALSE(first.results[3].same_as);
    EXPECT_FALSE(first.results[3].from_ledger);

    // A second read takes every page from the earlier read: none names a page of this one.
    const BatchResult second = run_folder(folder.path(), INVOICE_FIELDS, options());
    EXPECT_EQ(second.consumed_pages, 0);
    for (const PageResult& result : second.results) {
        EXPECT_TRUE(result.from_ledger) << result.page.label();
        EXPECT_FALSE(result.same_as) << result.page.label();
    }
}

TEST_F(ReadingSafety, WhenTheFirstOfIdenticalPagesFailsTheNextIsSent) {
    testsupport::write_grey_png(folder / "a.png", 40, 30);
    const std::string image = read_file(folder / "a.png");
    write_file(folder / "b.png", image);
    write_file(folder / "c.png", image);
    std::atomic<int> seen{0};
    service.script([&](const ReceivedRequest&) -> std::optional<CannedResponse> {
        if (seen++ > 0) return std::nullopt;
        CannedResponse refused =
            CannedResponse::json(500, R"({"error": {"message": "busy", "code": "x"}})");
        refused.delay = 150ms;
        return refused;
    });

    const BatchResult batch = run_folder(folder.path(), INVOICE_FIELDS, options());
    EXPECT_EQ(sent_images().size(), 2u) << "one failed request, then one that answered";
    EXPECT_EQ(batch.ok_results().size(), 2u);
    EXPECT_EQ(batch.failed_results().size(), 1u);
}

TEST_F(ReadingSafety, EveryAnswerIsOnDiskBeforeItsPageCountsAsDone) {
    write_pages(8);
    RunOptions run = options();
    const fs::path database = run.ledger->path();
    std::mutex checked_lock;
    int checked = 0;
    run.progress = [&](int, int, const PageResult& result) {
        // Another connection, as a process started after a crash here would open.
        Ledger other(database);
        std::lock_guard guard(checked_lock);
        ++checked;
        const Json entries = other.entries();
        bool found = false;
        for (const auto& [key, entry] : entries.as_object())
            found = found || entry["label"] == Json(result.page.label());
        EXPECT_TRUE(found) << result.page.label();
    };
    const BatchResult batch = run_folder(folder.path(), INVOICE_FIELDS, run);
    EXPECT_EQ(batch.ok_results().size(), 8u);
    EXPECT_EQ(checked, 8);
}

// The service holds the first requests until the test has stopped the run: exactly those are
// sent, answered and stored; every other page is listed as not read, and the next read sends
// exactly those.
TEST_F(ReadingSafety, StoppingStartsNoRequestAndKeepsTheOnesInFlight) {
    write_pages(10);
    std::atomic<bool> release{false};
    service.script([&](const ReceivedRequest&) -> std::optional<CannedResponse> {
        while (!release) std::this_thread::sleep_for(2ms);
        return std::nullopt;
    });
    std::stop_source stop;
    RunOptions run = options();
    run.workers = 3;
    run.stop = stop.get_token();
    std::thread stopper([&] {
        EXPECT_TRUE(service.wait_for_in_flight(3, 10s));
        stop.request_stop();
        std::this_thread::sleep_for(100ms);  // time for a wrongly started request to arrive
        release = true;
    });
    const BatchResult first = run_folder(folder.path(), INVOICE_FIELDS, run);
    stopper.join();

    EXPECT_EQ(sent_images().size(), 3u);
    ASSERT_EQ(first.results.size(), 10u);
    EXPECT_EQ(first.ok_results().size(), 3u);
    EXPECT_EQ(count_with_error(first, NOT_READ_AFTER_STOP), 7);
    EXPECT_TRUE(first.stopped);
    EXPECT_EQ(first.consumed_pages, 3);
    EXPECT_EQ(run.ledger->size(), 3u);
    EXPECT_NE(first.headline().find("（7ページは失敗）"), std::string::npos) << first.headline();

    service.clear_script();
    RunOptions again = options();
    const BatchResult second = run_folder(folder.path(), INVOICE_FIELDS, again);
    EXPECT_EQ(sent_images().size(), 10u) << "only the seven unread pages were sent";
    EXPECT_EQ(second.ok_results().size(), 10u);
    EXPECT_FALSE(second.stopped);
}

TEST_F(ReadingSafety, SpendingPastTheLimitWaitsForOneAnswer) {
    struct Case {
        const char* name;
        bool has_callback;
        bool answer;
        std::size_t sent;
        int not_read;
        int questions;
    };
    const Case cases[] = {
        {"yes: every page is read", true, true, 6, 0, 1},
        {"no: the run stops at the limit", true, false, 2, 4, 1},
        {"no callback: a hard cap", false, false, 2, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir pages;
        for (int i = 1; i <= 6; ++i)
            testsupport::write_grey_png(pages / ("p" + std::to_string(i) + ".png"), 10 + i, 9);
        FakeService fresh;
        fresh.set_latency(30ms);
        fresh.start();
        RunOptions run = options();
        run.client = std::make_shared<KelvoraClient>(Credentials{"k", fresh.base_url(), "test"});
        run.ledger = std::make_shared<Ledger>(pages / "tavilo.sqlite3");
        run.requests_before_asking = 2;
        std::atomic<int> questions{0};
        SpendingQuestion asked;
        if (c.has_callback) {
            run.ask_before_spending = [&](const SpendingQuestion& question, std::stop_token) {
                ++questions;
                asked = question;
                return c.answer;
            };
        }
        const BatchResult batch = run_folder(pages.path(), INVOICE_FIELDS, run);
        EXPECT_EQ(fresh.request_count(), c.sent);
        EXPECT_EQ(count_with_error(batch, NOT_READ_AFTER_STOP), c.not_read);
        EXPECT_EQ(batch.stopped, c.not_read > 0);
        EXPECT_EQ(questions, c.questions);
        if (c.questions > 0) {
            EXPECT_EQ(asked.limit, 2);
            EXPECT_EQ(asked.sent, 2);
            EXPECT_GE(asked.pages_left, 4);
            EXPECT_LE(asked.pages_left, 6);
        }
    }
}

// A file name that is not UTF-8 (Shift_JIS bytes unpacked from a Windows archive): the second
// read sends nothing, and nothing of the ledger is ever set aside.
TEST_F(ReadingSafety, AFileNameThatIsNotUtf8IsReadOnce) {
    testsupport::write_grey_png(folder / "\x90\xbf\x8b\x81\x8f\x91.png", 30, 20);
    testsupport::write_grey_png(folder / "b.png", 20, 30);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const BatchResult batch = run_folder(folder.path(), INVOICE_FIELDS, options());
        for (const PageResult& result : batch.results) EXPECT_TRUE(result.ok());
        EXPECT_EQ(sent_images().size(), 2u);
    }
    const Json entries = Ledger(home / "ledger" / "tavilo.sqlite3").entries();
    ASSERT_EQ(entries.size(), 2u);
    bool replaced = false;
    for (const auto& [key, entry] : entries.as_object())
        replaced = replaced || entry["label"].as_string().starts_with("\xEF\xBF\xBD");
    EXPECT_TRUE(replaced);
    for (const auto& file : fs::directory_iterator(home / "ledger"))
        EXPECT_EQ(file.path().filename().string().find("damaged"), std::string::npos);
}
