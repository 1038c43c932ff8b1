// The real program on a real X display with a window manager, driven by real key presses and
// clicks (XTEST, through xdotool): focus after dialogs and after a read, shortcuts against text
// boxes and the dialogs' own keys behave here as on a desktop, which neither Qt's offscreen
// platform nor QTest's events show. Then a kill in the middle of the work, and the correction
// is still there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "testkit/fake_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tavilo::testkit::CannedResponse;
using tavilo::testkit::FakeService;
using tavilo::testkit::ReceivedRequest;
using testsupport::TempDir;

// How long one step (a window to appear, a dialog to open, a file to be written) may take before
// the test names the step that did not happen; each normally takes a fraction of a second.
constexpr auto STEP_LIMIT = std::chrono::seconds(10);

const std::string MAIN_TITLE = "Tavilo";
const std::string FOLDER_DIALOG = "書類の入ったフォルダを選ぶ";
const std::string SAVE_DIALOG = "CSV の保存先";
const std::string QUESTION_BOX = "未確認の項目があります";

std::optional<fs::path> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Polls every 10 ms until the condition holds; false once the step limit has passed.
bool wait_for(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + STEP_LIMIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv[0] (found on PATH) with this environment, input from /dev/null and output to
// `log`. Descriptors without FD_CLOEXEC stay open in the child.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const std::vector<char*> args = c_strings(argv);
    const std::vector<char*> envp = c_strings(env);
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Runs a short command to its end and returns what it printed (standard error dropped).
std::string output_of(std::vector<std::string> argv, std::vector<std::string> env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const std::vector<char*> args = c_strings(argv);
    const std::vector<char*> envp = c_strings(env);
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (!failed) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    if (failed) throw std::runtime_error("cannot start " + argv[0]);
    return text;
}

void end_process(pid_t& pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A display of its own (Xvfb picks a free number and says which), with openbox managing it, and
// a home, configuration and data folders of its own, so nothing of the user's is touched.
class RealDesk {
  public:
    explicit RealDesk(const fs::path& root) : root_(root) {
        for (const char* folder : {"home", "config", "cache", "data", "runtime", "appdata"})
            fs::create_directories(root_ / folder);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);

        int number[2];
        if (::pipe(number) != 0) throw std::runtime_error("pipe");
        ::fcntl(number[0], F_SETFD, FD_CLOEXEC);
        xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(number[1]), "-screen", "0",
                       "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                      base_environment(), root_ / "xvfb.log");
        ::close(number[1]);
        std::string digits;
        char c;
        while (::read(number[0], &c, 1) == 1 && c != '\n') digits += c;
        ::close(number[0]);
        if (digits.empty()) throw std::runtime_error("Xvfb gave no display number");
        display_ = ":" + digits;

        // Openbox runs the start-up command once it manages the display.
        const fs::path ready = root_ / "openbox-ready";
        openbox_ = spawn({"openbox", "--sm-disable", "--startup", "touch " + ready.string()},
                         environment(), root_ / "openbox.log");
        if (!wait_for([&] { return fs::exists(ready); }))
            throw std::runtime_error("openbox did not start");
    }
    ~RealDesk() {
        end_process(openbox_, SIGTERM);
        end_process(xvfb_, SIGTERM);  // Xvfb removes its lock file and socket
    }

    std::vector<std::string> environment(
        const std::map<std::string, std::string>& extra = {}) const {
        std::vector<std::string> env = base_environment();
        env.push_back("DISPLAY=" + display_);
        for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
        return env;
    }

    std::string xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        return output_of(args, environment());
    }
    void key(const std::string& keys) const { xdotool({"key", "--delay", "30", keys}); }
    void type(const std::string& text) const { xdotool({"type", "--delay", "10", text}); }

    // The active window's id, name and process, or empty texts when none is active.
    struct Active {
        std::string id, name, pid;
    };
    Active active() const {
        const auto lines = lines_of(xdotool({"getactivewindow", "getwindowname", "getwindowpid"}));
        const auto id = lines_of(xdotool({"getactivewindow"}));
        if (lines.size() < 2 || id.empty()) return {};
        return {id[0], lines[0], lines[1]};
    }
    bool is_active(const std::string& name, pid_t pid) const {
        const Active now = active();
        return now.name == name && now.pid == std::to_string(pid);
    }

    const fs::path& root() const { return root_; }

  private:
    // This process's environment without what would lead to the user's display, session or files.
    std::vector<std::string> base_environment() const {
        static const std::vector<std::string> replaced = {"DISPLAY",
                                                          "WAYLAND_DISPLAY",
                                                          "XAUTHORITY",
                                                          "DBUS_SESSION_BUS_ADDRESS",
                                                          "HOME",
                                                          "XDG_CONFIG_HOME",
                                                          "XDG_CACHE_HOME",
                                                          "XDG_DATA_HOME",
                                                          "XDG_RUNTIME_DIR",
                                                          "APPDATA",
                                                          "QT_QPA_PLATFORM",
                                                          "SESSION_MANAGER"};
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (std::find(replaced.begin(), replaced.end(), name) == replaced.end())
                env.push_back(text);
        }
        env.push_back("HOME=" + (root_ / "home").string());
        env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
        env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
        env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
        env.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
        env.push_back("APPDATA=" + (root_ / "appdata").string());
        return env;
    }

    fs::path root_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
};

// A date the checks before posting take as plausible: some weeks back.
std::string recent_date() {
    using namespace std::chrono;
    const year_month_day date{floor<days>(system_clock::now()) - days(20)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// CSV records as plain fields: the values here hold no comma, quote or line break.
std::vector<std::vector<std::string>> csv_records(std::string bytes) {
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    std::vector<std::vector<std::string>> records;
    for (std::string line : lines_of(bytes)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
        if (!line.empty() && line.back() == ',') fields.emplace_back();
        records.push_back(fields);
    }
    return records;
}

class RealKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xdotool"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        desk_.emplace(work_.path() / "desk");
        // One page whose tax is missing (typed in) and whose vendor the service did not verify
        // (compared): the queue holds the tax first, then the vendor.
        date_ = recent_date();
        service_.script([this](const ReceivedRequest& request) -> std::optional<CannedResponse> {
            if (request.path != "/ocr/fields") return std::nullopt;
            return CannedResponse::json(
                200, R"({"data": {"values": {"issue_date": ")" + date_ +
                         R"(", "vendor": "山田商事", "subject": "配送料", "total_amount": "11,000"},
                      "cells": {"issue_date": {"normalized": {"value": ")" +
                         date_ + R"("}}, "vendor": {"verified": false},
                                "total_amount": {"normalized": {"value": 11000}}}}})");
        });
        service_.start();
        folder_ = work_.path() / "docs";
        fs::create_directories(folder_);
        testsupport::write_grey_png(folder_ / "page.png", 420, 600);
    }
    void TearDown() override { end_process(program_, SIGKILL); }

    std::size_t requests_to(const std::string& path) const {
        std::size_t count = 0;
        for (const ReceivedRequest& request : service_.received())
            if (request.path == path) ++count;
        return count;
    }

    std::string program_log() const {
        try {
            return testsupport::read_file(work_.path() / "tavilo.log");
        } catch (const std::exception&) {
            return {};
        }
    }

    // Starts the program; true once its window is in front.
    bool start_program() {
        program_ = spawn({testsupport::built_program("tavilo").string()},
                         desk_->environment({{"KELVORA_API_KEY", "test-key"},
                                             {"KELVORA_API_BASE", service_.base_url()},
                                             {"QT_QPA_PLATFORM", "xcb"}}),
                         work_.path() / "tavilo.log");
        return in_front(MAIN_TITLE, "the start");
    }

    // True once the named window of the program is in front; otherwise a failure saying which
    // window is.
    bool in_front(const std::string& title, const std::string& after) {
        if (wait_for([&] { return desk_->is_active(title, program_); })) return true;
        ADD_FAILURE() << "after " << after << ", 「" << title
                      << "」 is not in front (the front window is 「" << desk_->active().name
                      << "」)\n"
                      << program_log();
        return false;
    }

    bool happened(const std::function<bool()>& condition, const std::string& what) {
        if (wait_for(condition)) return true;
        ADD_FAILURE() << what << "\n" << program_log();
        return false;
    }

    // Ctrl+O, the path typed into the folder dialog, Enter; then Ctrl+R, until the read has
    // ended: the window asks for the quota once for the folder and once more after the read.
    bool choose_and_read() {
        const std::size_t asked = requests_to("/amount");
        desk_->key("ctrl+o");
        if (!in_front(FOLDER_DIALOG, "Ctrl+O")) return false;
        desk_->type(folder_.string());
        desk_->key("Return");
        if (!in_front(MAIN_TITLE, "choosing the folder")) return false;
        if (!happened([&] { return requests_to("/amount") > asked; }, "the folder was not planned"))
            return false;
        desk_->key("ctrl+r");
        return happened([&] { return requests_to("/amount") > asked + 1; }, "the read did not end");
    }

    // Ctrl+E, the path typed into the save dialog, Enter, the question answered with Y; then
    // the written file's records (none when a step did not happen).
    std::vector<std::vector<std::string>> export_by_keys(const fs::path& csv) {
        desk_->key("ctrl+e");
        if (!in_front(SAVE_DIALOG, "Ctrl+E")) return {};
        desk_->key("ctrl+a");
        desk_->type(csv.string());
        desk_->key("Return");
        if (!in_front(QUESTION_BOX, "the save dialog")) return {};
        desk_->key("y");  // はい(Y)
        if (!happened([&] { return fs::exists(csv); }, csv.string() + " was not written"))
            return {};
        if (!in_front(MAIN_TITLE, "the question")) return {};
        return csv_records(testsupport::read_file(csv));
    }

    std::vector<std::string> expected_row(const std::string& note) const {
        // ファイル, ページ, 日付, 取引先, 件名, 金額, 税額, 要確認, 修正した項目, 備考, then the
        // qualified-invoice fields, which this page does not carry
        return {"page.png", "1",  date_, "山田商事", "配送料", "11000", "1000", "取引先",
                "税額",     note, "",    "",         "",       "",      ""};
    }

    TempDir work_;
    std::optional<RealDesk> desk_;
    FakeService service_;
    fs::path folder_;
    std::string date_;
    pid_t program_ = -1;
};

TEST_F(RealKeys, CorrectionTypedInTheQueueIsExportedAndSurvivesAKill) {
    ASSERT_TRUE(start_program());
    ASSERT_TRUE(choose_and_read());
    ASSERT_EQ(requests_to("/ocr/fields"), 1u);

    // The queue: the tax typed in and taken with Enter; the vendor left unchecked.
    desk_->key("ctrl+Tab");
    desk_->type("1000");
    desk_->key("Return");
    // Exported from where the person is, the queue's text box.
    const auto first = export_by_keys(work_.path() / "first.csv");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1], expected_row(""));

    // Killed at once; started again on the same folder. The page comes from the ledger and the
    // correction from the review store.
    end_process(program_, SIGKILL);
    ASSERT_TRUE(start_program());
    ASSERT_TRUE(choose_and_read());
    EXPECT_EQ(requests_to("/ocr/fields"), 1u) << "the page was paid for twice";

    // A Y and an Enter that arrive before the box they were meant for change nothing, and a
    // click into the page view leaves the window's keys working.
    desk_->key("y");
    desk_->key("Return");
    const RealDesk::Active main = desk_->active();
    std::map<std::string, int> geometry;
    for (const std::string& line :
         lines_of(desk_->xdotool({"getwindowgeometry", "--shell", main.id})))
        if (const auto equals = line.find('='); equals != std::string::npos)
            geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    desk_->xdotool({"mousemove", "--window", main.id, std::to_string(geometry["WIDTH"] * 4 / 5),
                    std::to_string(geometry["HEIGHT"] * 2 / 5), "click", "1"});
    const auto second = export_by_keys(work_.path() / "second.csv");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1], expected_row("前回の結果を再利用"));
}

}  // namespace
