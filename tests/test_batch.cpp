#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "core/intake/images.h"
#include "core/reading/batch.h"
#include "core/review/triage.h"
#include "core/service/config.h"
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

// The image and HTTP libraries are not built with the thread checker, so it cannot see their
// own locks; what it reports inside them is noise. Our code is checked in full.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libvips.so\n"
           "race:libpng16.so\n"
           "race:libz.so\n"
           "race:libcpp-httplib.so\n";
}

namespace {

// A small RGB PNG written with zlib alone: no image-library threads in the fixtures, so the
// thread checker sees only the reading road itself.
void write_png(const fs::path& path, int width, int height) {
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        const auto crc =
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        return be32(static_cast<std::uint32_t>(data.size())) + body +
               be32(static_cast<std::uint32_t>(crc));
    };
    std::string rows;
    for (int y = 0; y < height; ++y) {
        rows += '\0';  // no filter
        for (int x = 0; x < width * 3; ++x) rows += static_cast<char>((x * 7 + y * 13) & 0xff);
    }
    std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
    uLongf packed_size = static_cast<uLongf>(packed.size());
    ASSERT_EQ(
        compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                 reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size())),
        Z_OK);
    packed.resize(packed_size);
    const std::string header = be32(static_cast<std::uint32_t>(width)) +
                               be32(static_cast<std::uint32_t>(height)) +
                               std::string{8, 2, 0, 0, 0};  // 8-bit RGB
    write_file(path, "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", packed) +
                         chunk("IEND", ""));
}

Json payloads(const std::vector<FieldSpec>& fields) {
    Json list = Json::array();
    for (const FieldSpec& field : fields) list.push_back(field.to_payload());
    return list;
}

// Every finished page as the progress callback saw it, from any thread.
struct ProgressLog {
    std::mutex lock;
    std::vector<std::pair<int, int>> done_total;
    std::vector<int> indices;  // order of completion
    std::set<std::thread::id> threads;

    ProgressCallback callback() {
        return [this](int done, int total, const PageResult& result) {
            std::lock_guard guard(lock);
            done_total.emplace_back(done, total);
            indices.push_back(result.index);
            threads.insert(std::this_thread::get_id());
        };
    }
};

class BatchRun : public testing::Test {
  protected:
    // No real ledger or key file is ever touched.
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard appdata_env{"APPDATA", (home.path() / "appdata").string()};
    EnvGuard key_env{"KELVORA_API_KEY", std::nullopt};
    EnvGuard base_env{"KELVORA_API_BASE", std::nullopt};
    TempDir folder;
    FakeService service;
    std::shared_ptr<KelvoraClient> client;

    void SetUp() override {
        service.start();
        client =
            std::make_shared<KelvoraClient>(Credentials{"test-key", service.base_url(), "test"});
    }

    // p1.png … pN.png, each of its own size; their bytes in page order.
    std::vector<std::string> write_pages(int count, const fs::path& dir) {
        std::vector<std::string> bytes;
        for (int i = 1; i <= count; ++i) {
            const fs::path file = dir / ("p" + std::to_string(i) + ".png");
            write_png(file, 10 + i, 7 + 2 * i);
            bytes.push_back(read_file(file));
        }
        return bytes;
    }

    RunOptions options_with_own_ledger() {
        RunOptions options;
        options.client = client;
        options.ledger = std::make_shared<Ledger>(home / "ledger" / "tavilo.sqlite3");
        return options;
    }

    std::vector<ReceivedRequest> ocr_requests() const {
        std::vector<ReceivedRequest> found;
        for (const ReceivedRequest& r : service.received()) {
            if (r.path == "/ocr/fields") found.push_back(r);
        }
        return found;
    }
};

}  // namespace

TEST(FieldsSignature, InvoiceFieldsByteForByte) {
    const std::string expected =
        R"([{"description": "請求書の発行日", "label": ["発行日", "請求日", "日付"], )"
        R"("name": "issue_date", "type": "date"}, )"
        R"({"description": "請求元（発行した会社）の名称", "label": ["請求元", "発行元"], )"
        R"("name": "vendor", "type": "string"}, )"
        R"({"description": "件名・品目の概要", "label": ["件名", "品名", "内容"], )"
        R"("name": "subject", "type": "string"}, )"
        R"({"description": "税込の請求合計金額", "label": ["合計", "ご請求金額", "御請求額", )"
        R"("請求金額"], "min": 0, "name": "total_amount", "type": "number"}, )"
        R"({"description": "消費税額", "label": ["消費税", "消費税額", "税額"], "min": 0, )"
        R"("name": "tax_amount", "type": "number"}])";
    // The five fields' answers are kept under these keys: the set that grew keeps them findable.
    EXPECT_EQ(fields_signature(FIVE_INVOICE_FIELDS), expected);
    EXPECT_EQ(fields_signature(EARLIER_INVOICE_FIELD_SETS.at(0)), expected);
    // sha256(b"page" + b"\0" + expected.encode("utf-8"))
    EXPECT_EQ(content_key("page", fields_signature(FIVE_INVOICE_FIELDS)),
              "1ab96378eecd3a1eff354411c55c32862922e8a04fcd69fc22be0db3a4e8b34d");
}

TEST(FieldsSignature, EveryMemberSortedAndKeptInItsKind) {
    FieldSpec field;
    field.name = "n";
    field.type = "number";
    field.description = "d";
    field.label = std::string("single");
    field.required = false;
    field.pattern = std::vector<std::string>{"b", "a"};
    field.min = Json(0.5);
    field.max = Json(100);
    field.enum_ = std::vector<std::string>{"y", "x"};
    FieldSpec name_only;
    name_only.name = "only";
    EXPECT_EQ(fields_signature({field, name_only}),
              R"([{"description": "d", "enum": ["y", "x"], "label": "single", "max": 100, )"
              R"("min": 0.5, "name": "n", "pattern": ["b", "a"], "required": false, )"
              R"("type": "number"}, {"name": "only"}])");
    EXPECT_EQ(fields_signature({}), "[]");
}

// Time the test sets: sleeping moves it on, and every sleep is recorded.
class FakeClock : public LimiterClock {
  public:
    double now() override { return time; }
    void sleep(double seconds, std::stop_token stop) override {
        sleeps.push_back(seconds);
        if (stop_on_sleep) stop_on_sleep->request_stop();
        if (!stop.stop_requested()) time += seconds;
    }
    double time = 1000.0;
    std::vector<double> sleeps;
    std::stop_source* stop_on_sleep = nullptr;
};

TEST(RateLimiterTest, WaitsUntilTheOldestStartLeavesTheWindow) {
    auto clock = std::make_shared<FakeClock>();
    RateLimiter limiter(2, 60.0, clock);
    limiter.acquire();
    clock->time += 10.0;
    limiter.acquire();
    EXPECT_TRUE(clock->sleeps.empty());
    clock->time += 5.0;
    limiter.acquire();  // the first start leaves the window 45 s later, plus the 0.01 s margin
    ASSERT_EQ(clock->sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(clock->sleeps[0], 45.01);
    EXPECT_DOUBLE_EQ(clock->time, 1060.01);
    EXPECT_THROW(RateLimiter(0), std::invalid_argument);
    EXPECT_THROW(RateLimiter(1, 0.0), std::invalid_argument);
}

// Many starts at uneven moments: no window of 60 s ever holds more than the limit, and no start
// waits longer than it must.
TEST(RateLimiterTest, NoWindowEverHoldsMoreThanTheLimit) {
    auto clock = std::make_shared<FakeClock>();
    constexpr int PER_MINUTE = 4;
    RateLimiter limiter(PER_MINUTE, 60.0, clock);
    std::mt19937 random(11);
    std::vector<double> starts;
    for (int i = 0; i < 200; ++i) {
        clock->time += std::uniform_real_distribution<double>(0.0, 20.0)(random);
        const std::size_t sleeps_before = clock->sleeps.size();
        limiter.acquire();
        starts.push_back(clock->time);
        if (starts.size() > PER_MINUTE) {
            const double oldest_in_window = starts[starts.size() - 1 - PER_MINUTE];
            EXPECT_GE(starts.back() - oldest_in_window, 60.0) << i;
            // A start that had to wait came the moment the window let it, plus the margin.
            if (clock->sleeps.size() > sleeps_before) {
                EXPECT_NEAR(starts.back() - oldest_in_window, 60.01, 1e-9) << i;
            }
        }
    }
}

TEST(RateLimiterTest, AStopEndsTheWaitWithoutAStart) {
    auto clock = std::make_shared<FakeClock>();
    RateLimiter limiter(1, 60.0, clock);
    std::stop_source stop;
    EXPECT_TRUE(limiter.acquire(stop.get_token()));
    clock->stop_on_sleep = &stop;  // stopped while it waits
    EXPECT_FALSE(limiter.acquire(stop.get_token()));
    EXPECT_EQ(clock->sleeps.size(), 1u);
    EXPECT_FALSE(limiter.acquire(stop.get_token())) << "stopped before asking";
    EXPECT_EQ(clock->sleeps.size(), 1u);
}

// Every wait told as the limiter tells it, from any thread.
struct WaitingLog {
    std::mutex lock;
    std::vector<std::pair<std::thread::id, double>> reports;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    WaitingCallback callback() {
        return [this](double seconds_left) {
            if (inside++ > 0) overlapped = true;
            {
                std::lock_guard guard(lock);
                reports.emplace_back(std::this_thread::get_id(), seconds_left);
            }
            --inside;
        };
    }
    std::vector<double> seconds() {
        std::lock_guard guard(lock);
        std::vector<double> values;
        for (const auto& [thread, value] : reports) values.push_back(value);
        return values;
    }
};

// 45 s, 44 s, … 1 s, then 0.
std::vector<double> countdown_from(int seconds) {
    std::vector<double> values;
    for (int s = seconds; s >= 1; --s) values.push_back(s);
    values.push_back(0.0);
    return values;
}

TEST(RateLimiterTest, TellsAWaitEverySecondAndItsEndButNotTheNormalPace) {
    struct Case {
        const char* name;
        double third_start_after;  // seconds after the first of two starts 10 s apart
        std::vector<double> reports;
        std::vector<double> sleeps;
    };
    const Case cases[] = {
        {"a wait of 45 s", 15.0, countdown_from(45), std::vector<double>(45, 1.0)},
        {"a wait of 1.5 s", 58.5, {1.5, 0.5, 0.0}, {1.0, 0.51}},
        {"a wait below a second is the pace", 59.5, {}, {0.51}},
        {"no wait at all", 61.0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<FakeClock>();
        WaitingLog log;
        RateLimiter limiter(2, 60.0, clock, log.callback());
        limiter.acquire();
        clock->time += 10.0;
        limiter.acquire();
        clock->time += c.third_start_after - 10.0;
        limiter.acquire();
        EXPECT_EQ(log.seconds(), c.reports);
        ASSERT_EQ(clock->sleeps.size(), c.sleeps.size());
        for (std::size_t i = 0; i < c.sleeps.size(); ++i)
            EXPECT_NEAR(clock->sleeps[i], c.sleeps[i], 1e-9) << i;
        EXPECT_GE(clock->time, 1060.0) << "no start before the first leaves the window";
    }
}

TEST(RateLimiterTest, AFailingDisplayCostsNoStart) {
    auto clock = std::make_shared<FakeClock>();
    int calls = 0;
    RateLimiter limiter(1, 60.0, clock, [&](double) {
        ++calls;
        throw std::runtime_error("display gone");
    });
    limiter.acquire();
    limiter.acquire();
    EXPECT_EQ(calls, 61);  // 60 s counted down, then the end
    EXPECT_DOUBLE_EQ(clock->time, 1060.0);
}

// Time that moves only when the test moves it; sleepers wait for it on their own threads.
class ManualClock : public LimiterClock {
  public:
    double now() override {
        std::lock_guard guard(lock_);
        return time_;
    }
    void sleep(double seconds, std::stop_token stop) override {
        std::unique_lock guard(lock_);
        const double until = time_ + seconds;
        const int generation = generation_;
        ++fresh_sleepers_;
        changed_.notify_all();
        changed_.wait(guard, stop, [&] { return time_ >= until; });
        if (generation == generation_) --fresh_sleepers_;
    }
    // Moves time on; every sleep it ends starts afresh.
    void advance(double seconds) {
        std::lock_guard guard(lock_);
        time_ += seconds;
        ++generation_;
        fresh_sleepers_ = 0;
        changed_.notify_all();
    }
    // Until `count` threads have gone to sleep since the last advance (a generous guard, not
    // a timing: false only when something hangs).
    bool wait_for_sleepers(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 30s, [&] { return fresh_sleepers_ == count; });
    }

  private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    double time_ = 1000.0;
    int generation_ = 0;
    int fresh_sleepers_ = 0;
};

// Six threads wait for the same window: one of them tells the wait, once a second, and no
// other starts telling until its report has ended with 0.
TEST(RateLimiterTest, SixWaitingThreadsTellOneWaitAtATime) {
    auto clock = std::make_shared<ManualClock>();
    WaitingLog log;
    RateLimiter limiter(2, 60.0, clock, log.callback());
    limiter.acquire();
    limiter.acquire();
    std::stop_source stop;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            if (limiter.acquire(stop.get_token())) ++started;
        });
    }
    ASSERT_TRUE(clock->wait_for_sleepers(6));
    EXPECT_EQ(log.seconds(), std::vector<double>{60.0});
    for (int s = 1; s <= 10; ++s) {
        clock->advance(1.0);
        ASSERT_TRUE(clock->wait_for_sleepers(6)) << s;
    }
    const std::vector<double> first_ten = log.seconds();
    EXPECT_EQ(first_ten, (std::vector<double>{60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50}));

    // The window opens for two, and then for two more a minute later.
    clock->advance(50.0);
    ASSERT_TRUE(clock->wait_for_sleepers(4));
    for (int s = 1; s <= 60; ++s) {
        clock->advance(1.0);
        ASSERT_TRUE(clock->wait_for_sleepers(s < 60 ? 4 : 2)) << s;
    }
    EXPECT_EQ(started, 4);
    stop.request_stop();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(started, 4) << "a stop starts nothing";

    EXPECT_FALSE(log.overlapped);
    std::lock_guard guard(log.lock);
    ASSERT_FALSE(log.reports.empty());
    EXPECT_EQ(log.reports.back().second, 0.0) << "the stop ended the wait";
    for (std::size_t i = 1; i < log.reports.size(); ++i) {
        const auto& [thread, seconds] = log.reports[i];
        const auto& [previous_thread, previous_seconds] = log.reports[i - 1];
        if (thread != previous_thread) {
            EXPECT_EQ(previous_seconds, 0.0) << i;
        }
        if (seconds > 0.0) {
            EXPECT_GE(seconds, MIN_REPORTED_WAIT_SEC) << i;
            EXPECT_LE(seconds, 60.0) << i;
        }
    }
}

TEST_F(BatchRun, ARunWaitingForTheLimitTellsTheSecondsLeftAndTheEnd) {
    write_pages(3, folder.path());
    auto clock = std::make_shared<FakeClock>();  // one worker: only its thread sleeps
    WaitingLog log;
    RunOptions options = options_with_own_ledger();
    options.workers = 1;
    options.rate_per_min = 2;
    options.limiter_clock = clock;
    options.on_waiting = log.callback();
    const BatchResult batch = run_folder(folder.path(), INVOICE_FIELDS, options);
    EXPECT_EQ(batch.ok_results().size(), 3u);
    EXPECT_EQ(ocr_requests().size(), 3u);
    // The first two start at once; the third waits the whole window.
    EXPECT_EQ(log.seconds(), countdown_from(60));
    EXPECT_DOUBLE_EQ(clock->time, 1060.0);
}

TEST(WaitingText, WholeSecondsRoundedUp) {
    const std::pair<double, const char*> cases[] = {
        {42.0, "1分あたりの上限に達したため待っています（あと42秒）"},
        {41.2, "1分あたりの上限に達したため待っています（あと42秒）"},
        {0.3, "1分あたりの上限に達したため待っています（あと1秒）"},
        {60.0, "1分あたりの上限に達したため待っています（あと60秒）"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(waiting_text(seconds), text) << seconds;
}

TEST(TimeLeft, TextsInSecondsThenMinutes) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "残りわずか"},  {9.9, "残りわずか"},    {10.0, "残り約10秒"}, {42.0, "残り約40秒"},
        {54.9, "残り約50秒"}, {55.0, "残り約1分"},    {89.0, "残り約1分"},  {90.0, "残り約2分"},
        {180.0, "残り約3分"}, {3600.0, "残り約60分"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(time_left_text(seconds), text) << seconds;
}

TEST(TimeLeft, ThePaceSoFarButNeverSoonerThanTheLimitAllows) {
    struct Case {
        const char* name;
        int done;
        int requested;
        int total;
        double elapsed;
        std::optional<double> left;
    };
    const Case cases[] = {
        {"too few pages to say", 2, 2, 100, 4.0, std::nullopt},
        {"all done", 10, 10, 10, 20.0, 0.0},
        {"under the limit: the pace alone", 10, 10, 40, 20.0, 60.0},
        // 120 requests: the last 60 cannot start before the second minute.
        {"the window is full: wait for it, then the pace", 60, 60, 120, 15.0, 60.0},
        {"past one window: the pace is slower than the limit", 70, 70, 120, 140.0, 100.0},
        // Half the pages came from the ledger: 30 more requests, all in this window.
        {"known pages make no request", 60, 30, 120, 15.0, 15.0},
        {"nothing sent so far: the pace alone", 50, 0, 500, 5.0, 45.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeLeftEstimate estimate(60, 60.0);
        for (int i = 0; i < c.done; ++i) estimate.page_done(i < c.requested);
        const std::optional<double> left = estimate.seconds_left(c.total, c.elapsed);
        ASSERT_EQ(left.has_value(), c.left.has_value());
        if (left) {
            EXPECT_NEAR(*left, *c.left, 1e-9);
        }
    }
}

TEST(TimeLeft, WhichPagesMadeARequest) {
    struct Case {
        const char* name;
        bool from_ledger;
        std::string content_key;
        std::optional<std::string> error;
        bool requested;
    };
    const Case cases[] = {
        {"answered", false, "k", std::nullopt, true},
        {"refused by the service", false, "k", "boom / status=500", true},
        {"from the ledger", true, "k", std::nullopt, false},
        {"failed before sending", false, "", "x", false},
        {"left by a stop", false, "k", NOT_READ_AFTER_STOP, false},
    };
    for (const Case& c : cases) {
        PageResult result;
        result.from_ledger = c.from_ledger;
        result.content_key = c.content_key;
        result.error = c.error;
        EXPECT_EQ(made_request(result), c.requested) << c.name;
    }
}

TEST_F(BatchRun, ResultsInPageOrderWhileAnswersComeOutOfOrder) {
    const std::vector<std::string> pages = write_pages(6, folder.path());
    // All six are held until all are in flight; then each page is answered only once the page
    // after it has finished, so completion runs exactly backwards.
    std::atomic<int> finished{0};
    service.script([&](const ReceivedRequest& request) -> std::optional<CannedResponse> {
        EXPECT_TRUE(service.wait_for_in_flight(6, 10s));
        const Json body = parse_json(request.body);
        const std::string image = testkit::decode_base64(body["image"].as_string());
        const auto page = std::find(pages.begin(), pages.end(), image) - pages.begin();
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (finished < 5 - page && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        return CannedResponse::json(
            200, write_json_compact(testkit::fake_ocr_answer(image, body["fields"])));
    });
    ProgressLog log;
    RunOptions options = options_with_own_ledger();
    const ProgressCallback logged = log.callback();
    options.progress = [&](int done, int total, const PageResult& result) {
        logged(done, total, result);
        ++finished;
    };
    const BatchResult batch = run_folder(folder.path(), INVOICE_FIELDS, options);

    ASSERT_EQ(batch.results.size(), 6u);
    EXPECT_EQ(batch.consumed_pages, 6);
    EXPECT_EQ(batch.plan.page_count(), 6);
    for (int i = 0; i < 6; ++i) {
        const PageResult& result = batch.results[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(result.index, i);
        EXPECT_EQ(result.page, batch.plan.pages[i]);
        ASSERT_TRUE(result.ok());
        EXPECT_FALSE(result.error);
        EXPECT_EQ(*result.raw, testkit::fake_ocr_answer(pages[i], payloads(INVOICE_FIELDS)));
        EXPECT_FALSE(result.from_ledger);
        EXPECT_FALSE(result.resized);
        EXPECT_EQ(result.sent_size, std::pair(11 + i, 9 + 2 * i));
        EXPECT_GT(result.elapsed_sec, 0.0);
    }
    const std::vector<std::pair<int, int>> done_total = {{1, 6}, {2, 6}, {3, 6},
                                                         {4, 6}, {5, 6}, {6, 6}};
    EXPECT_EQ(log.done_total, done_total);
    EXPECT_EQ(log.indices, (std::vector<int>{5, 4, 3, 2, 1, 0}));
    EXPECT_GT(batch.elapsed_sec, 0.0);

    // Stored in the ledger under the page labels, in the order the answers came.
    const Json entries = options.ledger->entries();
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries.as_object().front().second["label"], Json("p6.png"));
    EXPECT_EQ(Ledger(options.ledger->path()).size(), 6u);  // on disk, seen by a new connection
}

TEST_F(BatchRun, LedgerAvoidsEverySecondSend) {
    const std::vector<std::string> pages = write_pages(3, folder.path());
    RunOptions options;  // default ledger file under APPDATA
    options.client = client;
    const BatchResult first = run_folder(folder.path(), INVOICE_FIELDS, options);
    ASSERT_EQ(ocr_requests().size(), 3u);
    EXPECT_TRUE(fs::exists(home / "appdata" / "KelvoraDemo" / "tavilo.sqlite3"));

    const BatchResult second = run_folder(folder.path(), INVOICE_FIELDS, options);
    EXPECT_EQ(ocr_requests().size(), 3u);
    EXPECT_EQ(second.consumed_pages, 0);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(second.results[i].from_ledger);
        EXPECT_EQ(second.results[i].raw, first.results[i].raw);
        EXPECT_EQ(second.results[i].sent_size, first.results[i].sent_size);
    }

    // The same image under another name in another folder is known by its content.
    TempDir other;
    write_file(other / "renamed copy.png", pages[1]);
    const BatchResult renamed = run_folder(other.path(), INVOICE_FIELDS, options);
    EXPECT_EQ(ocr_requests().size(), 3u);
    EXPECT_TRUE(renamed.results.at(0).from_ledger);

    // Another field set makes every page new.
    std::vector<FieldSpec> changed = INVOICE_FIELDS;
    changed[1].description = "請求元の名称";
    const BatchResult again = run_folder(folder.path(), changed, options);
    EXPECT_EQ(ocr_requests().size(), 6u);
    EXPECT_EQ(again.consumed_pages, 3);

    // use_ledger off: nothing looked up, so everything is sent again.
    options.use_ledger = false;
    run_folder(folder.path(), INVOICE_FIELDS, options);
    EXPECT_EQ(ocr_requests().size(), 9u);
}

TEST_F(BatchRun, OneBadPageFailsAloneWithItsText) {
    const std::vector<std::string> pages = write_pages(4, folder.path());
    write_file(folder / "p2b.png", "this is no image");
    // The service refuses page 3.
    service.script([&](const ReceivedRequest& request) -> std::optional<CannedResponse> {
        const Json body = parse_json(request.body);
        if (testkit::decode_base64(body["image"].as_string()) != pages[2]) return std::nullopt;
        return CannedResponse::json(
            500, R"({"error": {"message": "boom", "code": "oops", "requestId": "r1"}})");
    });
    RunOptions options = options_with_own_ledger();
    const BatchResult batch = run_folder(folder.path(), INVOICE_FIELDS, options);

    ASSERT_EQ(batch.results.size(), 5u);  // p1, p2, p2b, p3, p4
    const PageResult& broken = batch.results[2];
    EXPECT_EQ(broken.page.source.filename(), "p2b.png");
    EXPECT_FALSE(broken.ok());
    ASSERT_TRUE(broken.error);
    // The image's own Japanese text, without a class name in front.
    EXPECT_FALSE(broken.error->starts_with("ImageError")) << *broken.error;
    EXPECT_FALSE(broken.error->empty());
    EXPECT_FALSE(broken.sent_size);

    const PageResult& refused = batch.results[3];
    EXPECT_EQ(refused.error, "boom / code=oops / status=500 / requestId=r1");
    EXPECT_EQ(refused.sent_size, std::pair(13, 13));  // prepared before it was refused

    for (int i : {0, 1, 4}) EXPECT_TRUE(batch.results[i].ok()) << i;
    EXPECT_EQ(batch.consumed_pages, 3);
    EXPECT_EQ(batch.ok_results().size(), 3u);
    EXPECT_EQ(batch.failed_results().size(), 2u);
    EXPECT_EQ(options.ledger->entries().size(), 3u);  // failures are not stored
    EXPECT_TRUE(batch.headline().starts_with("3ページを読み取りました（2ページは失敗）。"));
}

TEST_F(BatchRun, WorkersBoundTheRequestsInFlight) {
    write_pages(8, folder.path());
    struct Case {
        int workers;
        int most_in_flight;
        std::size_t threads;
    };
    for (const Case& c : {Case{0, 1, 1}, Case{-3, 1, 1}, Case{3, 3, 3}}) {
        SCOPED_TRACE(c.workers);
        FakeService fresh;  // its own in-flight count
        fresh.set_latency(60ms);
        fresh.start();
        ProgressLog log;
        RunOptions options = options_with_own_ledger();
        options.ledger = std::make_shared<Ledger>(fs::path(), false);
        options.client =
            std::make_shared<KelvoraClient>(Credentials{"k", fresh.base_url(), "test"});
        options.workers = c.workers;
        options.progress = log.callback();
        const BatchResult batch = run_folder(folder.path(), INVOICE_FIELDS, options);
        EXPECT_EQ(batch.ok_results().size(), 8u);
        EXPECT_LE(fresh.max_in_flight(), c.most_in_flight);
        EXPECT_LE(log.threads.size(), c.threads);
        EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u);  // never the caller's
    }
}

// Holds every scan request at the service until release(); then each gets the ordinary answer.
class HeldAnswers {
  public:
    explicit HeldAnswers(FakeService& service) : service_(service) {
        service.script([this](const ReceivedRequest& request) -> std::optional<CannedResponse> {
            if (request.path != "/ocr/fields") return std::nullopt;
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return released_; });
            return std::nullopt;
        });
    }
    ~HeldAnswers() {
        release();
        service_.clear_script();
    }
    HeldAnswers(const HeldAnswers&) = delete;
    HeldAnswers& operator=(const HeldAnswers&) = delete;

    void release() {
        {
            std::lock_guard guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    FakeService& service_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
};

// While a request is in flight the next pages are prepared, so a start never waits for
// preparation; but only a few, so pages' pixels do not pile up behind a slow service.
TEST_F(BatchRun, PreparesAFewPagesAheadWhileARequestIsInFlight) {
    write_pages(12, folder.path());
    HeldAnswers held(service);
    std::atomic<int> prepared{0};
    RunOptions options = options_with_own_ledger();
    options.workers = 1;  // one request at a time, so the one held blocks every start
    options.on_prepared = [&](int) { ++prepared; };
    auto run = std::async(std::launch::async,
                          [&] { return run_folder(folder.path(), INVOICE_FIELDS, options); });

    ASSERT_TRUE(service.wait_for_in_flight(1, 10s));
    // The page in flight, PREPARED_AHEAD waiting in line, and one more waiting for room.
    const int most_ahead = 1 + static_cast<int>(PREPARED_AHEAD) + 1;
    for (int waited = 0; prepared < most_ahead && waited < 1000; ++waited)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(prepared, most_ahead);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(prepared, most_ahead) << "preparation ran on without bound";

    held.release();
    const BatchResult batch = run.get();
    EXPECT_EQ(batch.ok_results().size(), 12u);
    EXPECT_EQ(batch.consumed_pages, 12);
    EXPECT_EQ(prepared, 12);
    for (std::size_t i = 0; i < batch.results.size(); ++i)
        EXPECT_EQ(batch.results[i].index, static_cast<int>(i));
}

// A stop while pages wait in line sends none of them, and each says it was not read.
TEST_F(BatchRun, AStopSendsNoneOfThePagesWaitingInLine) {
    write_pages(10, folder.path());
    HeldAnswers held(service);
    std::stop_source stop;
    std::atomic<int> prepared{0};
    RunOptions options = options_with_own_ledger();
    options.workers = 1;
    options.stop = stop.get_token();
    options.on_prepared = [&](int) { ++prepared; };
    auto run = std::async(std::launch::async,
                          [&] { return run_folder(folder.path(), INVOICE_FIELDS, options); });
    ASSERT_TRUE(service.wait_for_in_flight(1, 10s));
    for (int waited = 0; prepared < 3 && waited < 1000; ++waited) std::this_thread::sleep_for(10ms);
    stop.request_stop();
    held.release();
    const BatchResult batch = run.get();
    EXPECT_EQ(batch.consumed_pages, 1);  // the request in flight finished and was kept
    EXPECT_EQ(ocr_requests().size(), 1u);
    EXPECT_TRUE(batch.results[0].ok());
    EXPECT_TRUE(batch.stopped);
    for (std::size_t i = 1; i < batch.results.size(); ++i)
        EXPECT_EQ(batch.results[i].error, std::optional<std::string>(NOT_READ_AFTER_STOP)) << i;
    EXPECT_EQ(options.ledger->entries().size(), 1u);
}

TEST_F(BatchRun, OnlyPagesAndEmptyRuns) {
    write_pages(4, folder.path());
    const FolderPlan plan = plan_folder(folder.path());
    ProgressLog log;
    RunOptions options = options_with_own_ledger();
    options.only_pages = std::vector<PageRef>{plan.pages[3], plan.pages[1]};
    options.progress = log.callback();
    const BatchResult some = run_folder(folder.path(), INVOICE_FIELDS, options);
    ASSERT_EQ(some.results.size(), 2u);
    EXPECT_EQ(some.results[0].index, 0);
    EXPECT_EQ(some.results[0].page, plan.pages[3]);
    EXPECT_EQ(some.results[1].index, 1);
    EXPECT_EQ(some.results[1].page, plan.pages[1]);
    EXPECT_EQ(some.plan.page_count(), 4);  // still the whole folder's plan
    for (const auto& [done, total] : log.done_total) EXPECT_EQ(total, 2);
    EXPECT_EQ(ocr_requests().size(), 2u);

    // No pages at all: no request, nothing stored.
    struct Case {
        const char* name;
        fs::path folder;
        std::optional<std::vector<PageRef>> only_pages;
    };
    TempDir empty;
    for (const Case& c : {Case{"empty only_pages", folder.path(), std::vector<PageRef>{}},
                          Case{"empty folder", empty.path(), std::nullopt}}) {
        SCOPED_TRACE(c.name);
        TempDir ledger_dir;
        RunOptions none;
        none.client = client;
        none.ledger = std::make_shared<Ledger>(ledger_dir / "tavilo.sqlite3");
        none.only_pages = c.only_pages;
        const BatchResult batch = run_folder(c.folder, INVOICE_FIELDS, none);
        EXPECT_TRUE(batch.results.empty());
        EXPECT_EQ(batch.consumed_pages, 0);
        EXPECT_EQ(none.ledger->export_text(), "{}");
    }
    EXPECT_EQ(ocr_requests().size(), 2u);
}

TEST_F(BatchRun, WholeRunFailuresEndTheRun) {
    write_pages(2, folder.path());
    write_file(home / "not a folder", "x");
    const fs::path default_ledger = home / "appdata" / "KelvoraDemo" / "tavilo.sqlite3";
    struct Case {
        const char* name;
        std::function<void()> run;
        std::function<bool(const std::exception&)> expected;
        std::size_t requests;
    };
    const Case cases[] = {
        {"missing folder",
         [&] {
             RunOptions options;
             options.client = client;
             run_folder(home / "nowhere", INVOICE_FIELDS, options);
         },
         [](const std::exception& e) { return dynamic_cast<const FolderNotFound*>(&e); }, 0},
        {"no credentials", [&] { run_folder(folder.path(), INVOICE_FIELDS); },
         [](const std::exception& e) { return dynamic_cast<const CredentialsNotFound*>(&e); }, 0},
        {"ledger cannot be opened",
         [&] {
             EnvGuard appdata("APPDATA", (home / "not a folder").string());
             RunOptions options;
             options.client = client;
             run_folder(folder.path(), INVOICE_FIELDS, options);
         },
         [](const std::exception& e) { return dynamic_cast<const DatabaseError*>(&e); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = ocr_requests().size();
        try {
            c.run();
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.expected(e)) << e.what();
        }
        EXPECT_EQ(ocr_requests().size() - before, c.requests);
        EXPECT_FALSE(fs::exists(default_ledger));
    }
}

namespace {

PageResult page_with(const std::string& cells) {
    PageResult result;
    result.raw = parse_json(R"({"data": {"values": {"a": "x"}, "cells": {)" + cells + "}}}");
    return result;
}

PageResult failed_page() {
    PageResult result;
    result.error = "boom";
    return result;
}

const std::string TYPE_IN_CELL = R"("a": {"review": {"reasons": ["nobox"]}})";
const std::string TWO_TYPE_IN_CELLS =
    TYPE_IN_CELL + R"(, "b": {"review": {"reasons": ["missing"]}})";
const std::string COMPARE_CELL = R"("c": {"verified": false})";

}  // namespace

TEST(BatchResultTest, ReviewCountsAndHeadlines) {
    struct Case {
        const char* name;
        std::vector<PageResult> results;
        std::vector<std::pair<std::string, int>> counts;
        const char* headline;
    };
    const Case cases[] = {
        {"every page failed",
         {failed_page(), failed_page(), failed_page()},
         {},
         "0ページを読み取りました（3ページは失敗）。要確認の項目は今回はありません（全件の表で確認"
         "できます）"},
        {"five read, one failed",
         {page_with(TWO_TYPE_IN_CELLS), page_with(""), failed_page(), page_with(COMPARE_CELL),
          page_with(""), page_with("")},
         {{"打つ", 2}, {"見比べる", 1}},
         "5ページを読み取りました（1ページは失敗）。要確認 打つ 2件／見比べる 1件"},
        {"order of first appearance",
         {page_with(COMPARE_CELL), page_with(TYPE_IN_CELL + ", " + COMPARE_CELL)},
         {{"見比べる", 2}, {"打つ", 1}},
         "2ページを読み取りました。要確認 見比べる 2件／打つ 1件"},
        {"nothing to check",
         {page_with("")},
         {},
         "1ページを読み取りました。要確認の項目は今回はありません（全件の表で確認できます）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchResult batch;
        batch.results = c.results;
        EXPECT_EQ(batch.review_counts(), c.counts);
        EXPECT_EQ(batch.headline(), c.headline);
    }
}

TEST(BatchResultTest, PageAccessorsFallBackToEmpty) {
    const Json empty = Json::object();
    struct Case {
        std::optional<std::string> raw;
        Json values;
        Json normalized;
    };
    const Case cases[] = {
        {std::nullopt, empty, empty},
        {"{}", empty, empty},
        {R"({"data": null})", empty, empty},
        {R"({"data": {"values": null, "normalized": [1]}})", empty, empty},
        {R"({"data": {"values": {"a": 1}, "normalized": {"a": 2.0}}})", parse_json(R"({"a": 1})"),
         parse_json(R"({"a": 2.0})")},
    };
    for (const Case& c : cases) {
        PageResult result;
        if (c.raw) result.raw = parse_json(*c.raw);
        EXPECT_EQ(result.ok(), c.raw.has_value());
        EXPECT_EQ(result.values(), c.values);
        EXPECT_EQ(result.normalized(), c.normalized);
    }
    EXPECT_EQ(failed_page().review().total(), 0);
    EXPECT_EQ(page_with(TWO_TYPE_IN_CELLS).review().total(), 2);
}

TEST(FailureText, KelvoraErrorsKeepTheirTextOthersGetTheirKind) {
    EXPECT_EQ(failure_text(KelvoraError("boom", 500, "oops")), "boom / code=oops / status=500");
    EXPECT_EQ(failure_text(std::runtime_error("bad")), "runtime_error: bad");
    EXPECT_EQ(failure_text(ImageError("cannot decode")), "cannot decode");
    EXPECT_EQ(failure_text(PdfError("PDF が壊れています")), "PDF が壊れています");
    EXPECT_EQ(failure_text(FolderNotFound("/x")).substr(0, 16), "FolderNotFound: ");
}
