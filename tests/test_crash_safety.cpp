// A process killed while it writes loses nothing: the ledger file stays the previous whole
// ledger (or the new whole one), and a CSV export leaves the whole file or none at its name.
// The writer is the real program tools/crash_writer, killed with SIGKILL at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/reading/ledger.h"
#include "support.h"

using namespace tavilo;
using testsupport::read_file;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path crash_writer() {
    const char* dir = std::getenv("TAVILO_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "tools" / "crash_writer";
}

// Starts crash_writer with the arguments and waits for its "ready" line; gives its process id,
// or -1 when it ended before being ready.
pid_t start_ready(const std::string& mode, const fs::path& target) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    const std::string program = crash_writer().string();
    const std::string target_text = target.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execl(program.c_str(), program.c_str(), mode.c_str(), target_text.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && ::read(pipe_fds[0], &c, 1) == 1) said += c;
    ::close(pipe_fds[0]);  // the child's later lines are not wanted; it never writes again
    if (said != "ready\n") {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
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
void kill_hard(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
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
// was left), so the test never passes on kills that all fell between two writes, and until
// one write was seen finished.
constexpr int KILLS_DURING_WRITE = 3;
constexpr int MAX_KILLS = 30;

// Waits until the child's first write has begun (a temporary file is in dir), so the moment of
// the kill does not hang on how long the child took to get there (slower under sanitizers),
// then lets it run for a random while of up to 40 ms; every other kill comes at once instead,
// in the middle of that first write. False when no write began in a minute.
bool wait_for_first_write(const fs::path& dir, int kill_number, std::mt19937& random) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        bool writing = false;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            writing = writing || is_temporary(entry.path());
        if (writing) break;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (kill_number % 2 == 1) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40'000)(random)));
    }
    return true;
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

TEST_F(CrashSafety, KilledDuringLedgerSaveLeavesAWholeLedger) {
    const fs::path file = dir / "sent_pages.json";
    // A ledger big enough that a save takes a while: 3000 responses of about 1 KB.
    Json base = Json::object();
    {
        Ledger ledger(file);
        const std::string filler(900, 'x');
        for (int i = 0; i < 3000; ++i) {
            ledger.put("page-" + std::to_string(i),
                       parse_json(R"({"data": {"values": {"vendor": "山田商事 )" +
                                  std::to_string(i) + R"(", "note": ")" + filler + R"("}}})"),
                       "p" + std::to_string(i) + ".png");
        }
        ledger.save();
        base = parse_json(read_file(file));
    }

    long long last_round = 0;
    int kills = 0;
    int during_write = 0;
    while ((during_write < KILLS_DURING_WRITE || last_round == 0) && kills < MAX_KILLS) {
        const pid_t child = start_ready("ledger", file);
        ASSERT_GT(child, 0) << "crash_writer did not start";
        const bool began = wait_for_first_write(dir.path(), kills, random);
        kill_hard(child);
        ASSERT_TRUE(began) << "crash_writer never began to write";
        ++kills;
        during_write += remove_temporaries(dir.path()) > 0;

        SCOPED_TRACE("kill " + std::to_string(kills));
        // Parsed strictly: a cut file fails here instead of loading as an empty ledger.
        const Json saved = parse_json(read_file(file));
        ASSERT_TRUE(saved.is_object());
        const JsonObject& members = saved.as_object();
        // Every entry of the old file, unchanged and in place, then at most the round entry.
        ASSERT_GE(members.size(), base.as_object().size());
        ASSERT_LE(members.size(), base.as_object().size() + 1);
        for (std::size_t i = 0; i < base.as_object().size(); ++i) {
            ASSERT_EQ(members[i], base.as_object()[i]) << "entry " << i;
        }
        long long round = 0;
        if (members.size() > base.as_object().size()) {
            ASSERT_EQ(members.back().first, "round");
            round = members.back().second["response"]["round"].as_int64().value_or(-1);
        }
        // The old content (the round before this child) or a newer whole one.
        EXPECT_GE(round, last_round);
        last_round = round;
        EXPECT_EQ(Ledger(file).get("page-0"), base["page-0"]["response"]);
    }
    EXPECT_GE(during_write, KILLS_DURING_WRITE) << "no kill landed during a save in " << kills;
    EXPECT_GT(last_round, 0) << "no save ever finished";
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
        const pid_t child = start_ready("csv", out);
        ASSERT_GT(child, 0) << "crash_writer did not start";
        const bool began = wait_for_first_write(out, kills, random);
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
