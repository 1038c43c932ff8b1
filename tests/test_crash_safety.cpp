// A process killed while it writes loses nothing: the ledger keeps every answer committed
// before, the review store every review saved before, and a CSV export leaves the whole file or
// none at its name.
// The writer is the real program tools/crash_writer, killed with SIGKILL right after it reported
// a finished write, or in the middle of one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/review/saved_review.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/fake_answers.h"
#include "testkit/fake_service.h"

using namespace tavilo;
using testkit::FakeService;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path crash_writer() {
    const char* dir = std::getenv("TAVILO_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "tools" / "crash_writer";
}

// A running crash_writer and the read end of its standard output, on which it reports each
// finished write.
struct Child {
    pid_t pid = -1;
    int out = -1;
    explicit operator bool() const { return pid > 0; }
};

// One line of the child's output without its line end; none when the output ended.
std::optional<std::string> read_line(const Child& child) {
    std::string line;
    char c;
    while (::read(child.out, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

// Waits for the child to report `count` finished writes; false when its output ended first.
bool wait_for_reports(const Child& child, int count) {
    for (int seen = 0; seen < count; ++seen)
        if (!read_line(child)) return false;
    return true;
}

// Starts crash_writer with the arguments and waits for its "ready" line; an empty child when
// it ended before being ready.
Child start_ready(const std::string& mode, const fs::path& target,
                  const std::vector<std::string>& more = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> args = {crash_writer().string(), mode, target.string()};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    Child child{pid, pipe_fds[0]};
    if (read_line(child) != "ready") {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(child.out);
        return {};
    }
    return child;
}

// Runs crash_writer to its end; true when it exited with 0.
bool run_to_end(const std::string& mode, const fs::path& target) {
    const std::string program = crash_writer().string();
    const std::string target_text = target.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), mode.c_str(), target_text.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Kills the child without warning, like a power cut of the process, and reaps it.
void kill_hard(Child& child) {
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ::close(child.out);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself";
}

bool is_temporary(const fs::path& file) {
    return file.filename().string().find(".tmp-") != std::string::npos;
}

// Removes the temporary files a killed writer left beside its targets; gives how many.
int remove_temporaries(const fs::path& dir) {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (is_temporary(entry.path())) {
            fs::remove(entry.path());
            ++count;
        }
    }
    return count;
}

// Kills keep going until this many landed while a file was being written (a temporary file
// was left), so the test never passes on kills that all fell between two writes.
constexpr int KILLS_DURING_WRITE = 3;
constexpr int MAX_KILLS = 30;
// Kills of the child that stores answers in the ledger database.
constexpr int LEDGER_KILLS = 8;

// Waits until the child's first write has begun (a temporary file is in dir), so the moment of
// the kill does not hang on how long the child took to get there (slower under sanitizers).
// False when no write began in a minute.
bool wait_for_first_write(const fs::path& dir) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            if (is_temporary(entry.path())) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace

class CrashSafety : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(crash_writer())) << "build the program crash_writer first";
    }
    TempDir dir;
    std::mt19937 random{std::random_device{}()};
};

TEST_F(CrashSafety, KilledWhileStoringAnswersLosesNoneStoredBefore) {
    const fs::path database = dir / "tavilo.sqlite3";
    // A ledger of some size: 3000 responses of about 1 KB.
    std::string base;
    {
        Ledger ledger(database, true, Durability::unsynced);  // the filling is not under test
        const std::string filler(900, 'x');
        for (int i = 0; i < 3000; ++i) {
            ledger.put("page-" + std::to_string(i),
                       parse_json(R"({"data": {"values": {"vendor": "山田商事 )" +
                                  std::to_string(i) + R"(", "note": ")" + filler + R"("}}})"),
                       "p" + std::to_string(i) + ".png");
        }
        base = ledger.export_text();
    }
    const Json base_entries = parse_json(base);

    // The child stores one answer after another, each committed on its own, and is killed after
    // it reported one commit, then two, and so on.
    long long last_round = 0;
    for (int kill = 1; kill <= LEDGER_KILLS; ++kill) {
        Child child = start_ready("ledger", database);
        ASSERT_TRUE(child) << "crash_writer did not start";
        // Killed right after it reported a commit: most likely in the middle of the next one.
        const int reported = kill;
        ASSERT_TRUE(wait_for_reports(child, reported));
        kill_hard(child);

        SCOPED_TRACE("kill " + std::to_string(kill));
        Ledger ledger(database);
        EXPECT_FALSE(ledger.notice()) << "the database was whole";
        const Json entries = ledger.entries();
        const JsonObject& members = entries.as_object();
        // Every entry stored before, unchanged and in place, then at most the round entry.
        ASSERT_GE(members.size(), base_entries.size());
        ASSERT_LE(members.size(), base_entries.size() + 1);
        for (std::size_t i = 0; i < base_entries.size(); ++i)
            ASSERT_EQ(members[i], base_entries.as_object()[i]) << "entry " << i;
        long long round = 0;
        if (members.size() > base_entries.size()) {
            ASSERT_EQ(members.back().first, "round");
            round = members.back().second["response"]["round"].as_int64().value_or(-1);
        }
        // Every commit reported is kept, and a commit is never undone.
        EXPECT_GE(round, last_round + reported);
        last_round = round;
    }
    EXPECT_GT(last_round, 0) << "no answer was ever stored";
}

TEST_F(CrashSafety, KilledDuringCsvExportLeavesNoPartialFile) {
    const fs::path reference = dir / "reference" / "whole.csv";
    ASSERT_TRUE(run_to_end("csv-once", reference));
    const std::string whole = read_file(reference);
    ASSERT_GT(whole.size(), 300'000u);  // long enough to be killed in the middle

    const fs::path out = dir / "out";
    fs::create_directories(out);
    int kills = 0;
    int during_write = 0;
    int whole_files = 0;
    while ((during_write < KILLS_DURING_WRITE || whole_files == 0) && kills < MAX_KILLS) {
        Child child = start_ready("csv", out);
        ASSERT_TRUE(child) << "crash_writer did not start";
        // Every other kill right after an export was reported whole (so the next one is under
        // way), the others in the middle of the first export.
        const bool began = kills % 2 == 0 ? wait_for_reports(child, 1) : wait_for_first_write(out);
        kill_hard(child);
        ASSERT_TRUE(began) << "crash_writer never began to write";
        ++kills;

        SCOPED_TRACE("kill " + std::to_string(kills));
        // Stray temporary files are possible (a killed process cannot remove them), but never
        // at a target's name: every file named like a target is the whole export.
        for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
            if (is_temporary(entry.path())) continue;
            EXPECT_EQ(entry.path().extension(), ".csv") << entry.path();
            const std::string written = read_file(entry.path());
            EXPECT_EQ(written.size(), whole.size()) << entry.path();
            EXPECT_TRUE(written == whole) << entry.path() << " is not the whole export";
            ++whole_files;
        }
        during_write += remove_temporaries(out) > 0;
        fs::remove_all(out);
        fs::create_directories(out);
    }
    EXPECT_GE(during_write, KILLS_DURING_WRITE) << "no kill landed during an export in " << kills;
    EXPECT_GT(whole_files, 0) << "no export ever finished";
}

namespace {

// The number N of a "stored N" line; none for any other line.
std::optional<long long> stored_number(const std::string& line) {
    if (!line.starts_with("stored ")) return std::nullopt;
    return std::stoll(line.substr(7));
}

// Reads the child's reports until it reported `count` more saves; the last number reported
// (or `last` when the output ended first).
long long read_reports(const Child& child, int count, long long last) {
    for (int seen = 0; seen < count;) {
        const std::optional<std::string> line = read_line(child);
        if (!line) break;
        if (const auto n = stored_number(*line)) {
            last = *n;
            ++seen;
        }
    }
    return last;
}

// Takes the reports the child wrote and nobody read yet, without waiting for more (each report
// is one write, so a report begun is a report whole). The last number reported.
long long read_waiting_reports(const Child& child, long long last) {
    pollfd waiting{child.out, POLLIN, 0};
    while (::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN)) {
        const std::optional<std::string> line = read_line(child);
        if (!line) break;
        if (const auto n = stored_number(*line)) last = *n;
    }
    return last;
}

// Kills the child, then takes the reports it wrote before it died and nobody read yet: they
// were reported too. The last number reported.
long long kill_and_drain(Child& child, long long last) {
    EXPECT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended itself";
    while (const std::optional<std::string> line = read_line(child))
        if (const auto n = stored_number(*line)) last = *n;
    ::close(child.out);
    return last;
}

// Waits a moment of 0 to `most` microseconds, so a kill lands anywhere in a save.
void random_pause(std::mt19937& random, int most) {
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, most)(random)));
}

// The review writer's pages of each seed (tools/crash_writer.cpp), enough to hold every
// review reported and a few beyond.
Sheet review_writer_sheet(const std::map<std::string, long long>& reported) {
    const long long fields = static_cast<long long>(INVOICE_FIELDS.size());
    Sheet sheet;
    for (const auto& [seed, last] : reported) {
        for (long long page = 0; page <= last / fields + 1; ++page) {
            Row row;
            row.page_key = "review-" + seed + "-" + std::to_string(page);
            row.answer_key = "answer-" + seed;
            for (const FieldSpec& field : INVOICE_FIELDS) {
                Cell cell;
                cell.path = field.name;
                row.cells.push_back(std::move(cell));
            }
            sheet.rows.push_back(std::move(row));
        }
    }
    return sheet;
}

// Every review reported is kept with its values; of the ones after, only the save that was
// under way when the writer died may be there, and then whole.
void expect_reviews_kept(const fs::path& database,
                         const std::map<std::string, long long>& reported) {
    ReviewStore store(database);
    EXPECT_FALSE(store.notice()) << "the database was whole";
    Sheet sheet = review_writer_sheet(reported);
    const int restored = store.restore(sheet);
    const std::size_t fields = INVOICE_FIELDS.size();
    std::size_t row = 0;
    int expected_at_least = 0;
    for (const auto& [seed, last] : reported) {
        SCOPED_TRACE("seed " + seed + ", last reported " + std::to_string(last));
        expected_at_least += static_cast<int>(last);
        for (long long n = 1; n <= static_cast<long long>((last / fields + 2) * fields); ++n) {
            const Cell& cell = sheet.rows[row + static_cast<std::size_t>(n - 1) / fields]
                                   .cells[static_cast<std::size_t>(n - 1) % fields];
            const CellReview whole{std::to_string(n), n % 2 == 0};
            if (n <= last) {
                ASSERT_EQ(review_of(cell), whole) << "review " << n << " was reported stored";
            } else if (n == last + 1) {
                EXPECT_TRUE(review_of(cell).clean() || review_of(cell) == whole) << n;
            } else {
                ASSERT_TRUE(review_of(cell).clean()) << "review " << n << " was never saved";
            }
        }
        row += static_cast<std::size_t>(last) / fields + 2;
    }
    EXPECT_GE(restored, expected_at_least);
    EXPECT_LE(restored, expected_at_least + static_cast<int>(reported.size()));
}

}  // namespace

// The review writer killed at varied moments, each time a new writer: every review any of
// them reported is there afterwards, and nothing half-written.
TEST_F(CrashSafety, KilledWhileSavingReviewsLosesNoneReported) {
    const fs::path database = dir / "tavilo.sqlite3";
    std::map<std::string, long long> reported;  // seed -> last review reported
    const std::vector<int> reports_before_kill = {1, 4, 2, 9, 3, 15, 6, 1, 11, 2, 5, 8};
    for (std::size_t kill = 0; kill < reports_before_kill.size(); ++kill) {
        const std::string seed = "k" + std::to_string(kill);
        Child child = start_ready("review", database, {seed});
        ASSERT_TRUE(child) << "crash_writer did not start";
        long long last = read_reports(child, reports_before_kill[kill], 0);
        ASSERT_EQ(last, reports_before_kill[kill]) << "the writer stopped by itself";
        random_pause(random, 3000);
        reported[seed] = kill_and_drain(child, last);

        SCOPED_TRACE("kill " + std::to_string(kill + 1));
        expect_reviews_kept(database, reported);
    }
}

// Two writers on one database at once, one killed while the other goes on, then that one too:
// neither loses a review it reported, nor any of the other's.
TEST_F(CrashSafety, TwoReviewWritersAtOnceKeepEachOthersWork) {
    const fs::path database = dir / "tavilo.sqlite3";
    std::map<std::string, long long> reported;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const std::string first_seed = "a" + std::to_string(round);
        const std::string second_seed = "b" + std::to_string(round);
        // Pausing half a millisecond after each save, so both take turns with the lock.
        Child first = start_ready("review", database, {first_seed, "500"});
        Child second = start_ready("review", database, {second_seed, "500"});
        ASSERT_TRUE(first && second) << "crash_writer did not start";
        // Both are under way before the first dies.
        long long second_last = read_reports(second, 1, 0);
        long long first_last = read_reports(first, 2 + 3 * round, 0);
        ASSERT_GT(second_last, 0);
        random_pause(random, 3000);
        reported[first_seed] = kill_and_drain(first, first_last);
        // The second goes on saving after the first died in the middle of its work: the reports
        // read after the ones waiting in the pipe are of saves made since.
        second_last = read_waiting_reports(second, second_last);
        const long long second_at_kill = second_last;
        second_last = read_reports(second, 3, second_last);
        ASSERT_EQ(second_last, second_at_kill + 3) << "the second writer stopped";
        random_pause(random, 3000);
        reported[second_seed] = kill_and_drain(second, second_last);
        expect_reviews_kept(database, reported);
    }
}

namespace {

// A folder of distinct pages for the reading children, with the service they read from, and
// the child's environment (key, address, application-data folder) set for their lifetime.
class ReadingChildren : public CrashSafety {
  protected:
    FakeService service;
    std::optional<EnvGuard> appdata, home, key, base;
    std::map<std::string, std::string> name_of;  // page bytes -> file name

    void SetUp() override {
        CrashSafety::SetUp();
        service.start();
        appdata.emplace("APPDATA", (dir / "appdata").string());
        home.emplace("HOME", dir.path().string());
        key.emplace("KELVORA_API_KEY", "test-key");
        base.emplace("KELVORA_API_BASE", service.base_url());
    }

    fs::path write_folder(const std::string& name, int pages) {
        const fs::path folder = dir / name;
        fs::create_directories(folder);
        for (int i = 0; i < pages; ++i) {
            const std::string file = name + "-" + std::to_string(100 + i) + ".png";
            testsupport::write_grey_png(folder / file, 20 + i, 12 + name.size());
            name_of[read_file(folder / file)] = file;
        }
        return folder;
    }

    // The file names of the page requests from the index-th request on, in arrival order.
    std::vector<std::string> requested_since(std::size_t index) const {
        std::vector<std::string> names;
        const auto received = service.received();
        for (std::size_t i = index; i < received.size(); ++i) {
            if (received[i].path != "/ocr/fields") continue;
            const Json body = parse_json(received[i].body);
            const auto found = name_of.find(testkit::decode_base64(body["image"].as_string()));
            names.push_back(found != name_of.end() ? found->second : "?");
        }
        return names;
    }

    std::set<std::string> stored_labels() const {
        std::set<std::string> labels;
        const Json entries = Ledger(dir / "appdata" / "KelvoraDemo" / "tavilo.sqlite3").entries();
        for (const auto& [k, entry] : entries.as_object())
            labels.insert(entry["label"].as_string());
        return labels;
    }
};

bool wait_for(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int wait_exit(Child& child) {
    int status = 0;
    const pid_t ended = ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    if (ended != child.pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A reading process killed at several moments: each next run sends again only the pages that
// were in flight when it died (never more than the six workers), and nothing stored is lost.
TEST_F(ReadingChildren, KilledReadsResendOnlyThePagesInFlight) {
    constexpr int PAGES = 40;
    constexpr std::size_t WORKERS = 6;
    const fs::path folder = write_folder("scan", PAGES);
    service.set_latency(std::chrono::milliseconds(120));

    std::set<std::string> requested_before;  // by every earlier run
    std::set<std::string> requested_last;    // by the run just before
    // One run, killed after that many requests (none: run to its end). Checks that it sent
    // again only pages that were in flight when a run before it died, and kept what was
    // stored.
    auto one_run = [&](std::optional<int> requests_before_kill) {
        const std::set<std::string> stored_before = stored_labels();
        std::set<std::string> in_flight_at_last_kill;
        for (const std::string& name : requested_last)
            if (!stored_before.contains(name)) in_flight_at_last_kill.insert(name);
        EXPECT_LE(in_flight_at_last_kill.size(), WORKERS);
        // Pages are prepared on several threads, so one sent before a kill may still wait to be
        // sent again when the next run dies: such pages stay unanswered, never more than that.
        std::set<std::string> unanswered;
        for (const std::string& name : requested_before)
            if (!stored_before.contains(name)) unanswered.insert(name);
        requested_last.clear();

        const std::size_t start = service.request_count();
        Child child = start_ready("read", folder);
        ASSERT_TRUE(child);
        if (requests_before_kill) {
            ASSERT_TRUE(wait_for([&] {
                return requested_since(start).size() >=
                       static_cast<std::size_t>(*requests_before_kill);
            }));
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150'000)(random)));
            kill_hard(child);
        } else {
            ASSERT_EQ(wait_exit(child), 0);
        }
        for (const std::string& name : requested_since(start)) {
            EXPECT_FALSE(stored_before.contains(name)) << name << " was stored, yet sent again";
            if (requested_before.contains(name)) {
                EXPECT_TRUE(unanswered.contains(name)) << name << " sent again";
            }
            requested_before.insert(name);
            requested_last.insert(name);
        }
        const std::set<std::string> stored_after = stored_labels();
        for (const std::string& name : stored_before) EXPECT_TRUE(stored_after.contains(name));
    };
    for (int requests_before_kill : {1, 6, 13, 4, 9}) {
        SCOPED_TRACE("killed after " + std::to_string(requests_before_kill) + " requests");
        one_run(requests_before_kill);
    }
    SCOPED_TRACE("the last run, to its end");
    one_run(std::nullopt);
    EXPECT_EQ(stored_labels().size(), static_cast<std::size_t>(PAGES));
    EXPECT_EQ(requested_before.size(), static_cast<std::size_t>(PAGES));
}

// Two processes reading two folders at once into the one ledger: it holds every answer of both.
TEST_F(ReadingChildren, TwoProcessesAtOnceKeepEveryAnswer) {
    const fs::path first = write_folder("left", 15);
    const fs::path second = write_folder("right", 15);
    service.set_latency(std::chrono::milliseconds(20));
    Child a = start_ready("read", first);
    Child b = start_ready("read", second);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    EXPECT_EQ(requested_since(0).size(), 30u);
    EXPECT_EQ(stored_labels().size(), 30u);
}

// Another program's long write holds the database: the pages the ledger answers are answered
// meanwhile, and only the new page's answer waits to be stored, then is.
TEST_F(ReadingChildren, AnotherProgramsLongWriteHoldsUpOnlyTheAnswerToStore) {
    constexpr int KEPT = 8;
    const fs::path folder = write_folder("kept", KEPT);
    const fs::path database = dir / "appdata" / "KelvoraDemo" / "tavilo.sqlite3";
    auto client = std::make_shared<KelvoraClient>(Credentials{"k", service.base_url(), "test"});
    auto ledger = std::make_shared<Ledger>(database);
    RunOptions options;
    options.client = client;
    options.ledger = ledger;
    ASSERT_EQ(run_folder(folder, INVOICE_FIELDS, options).ok_results().size(), std::size_t{KEPT});
    testsupport::write_grey_png(folder / "a-new.png", 41, 23);  // first in page order

    Child holder = start_ready("hold", database);
    ASSERT_TRUE(holder);
    std::atomic<int> answered_kept{0};
    options.progress = [&](int, int, const PageResult& result) {
        if (result.from_ledger) ++answered_kept;
    };
    BatchResult second;
    std::thread reading([&] { second = run_folder(folder, INVOICE_FIELDS, options); });
    const bool kept_answered_meanwhile = wait_for([&] { return answered_kept == KEPT; });
    const bool holder_alive = ::kill(holder.pid, 0) == 0;
    kill_hard(holder);
    reading.join();

    EXPECT_TRUE(kept_answered_meanwhile && holder_alive)
        << answered_kept << " of " << KEPT << " kept pages answered while the write was held";
    EXPECT_EQ(second.ok_results().size(), KEPT + 1u);
    EXPECT_FALSE(second.ledger_notice)
        << "the new answer was stored once the write ended: " << *second.ledger_notice;
    EXPECT_EQ(requested_since(0).size(), KEPT + 1u);
    EXPECT_TRUE(ledger->get(second.results.at(0).content_key));
}
