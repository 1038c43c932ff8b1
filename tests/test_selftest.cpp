// The hidden self-test, run as the real program: its report lines, exit status and report file.
#include <gtest/gtest.h>

#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support.h"
#include "testkit/closed_port.h"
#include "testkit/fake_service.h"

using tavilo::testkit::CannedResponse;
using tavilo::testkit::FakeService;
using testsupport::EnvGuard;
using testsupport::TempDir;

namespace {

struct ProgramRun {
    int status = -1;
    std::string output;
};

std::filesystem::path program() {
    const char* dir = std::getenv("TAVILO_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "tavilo";
}

// Runs the program with these arguments; standard error (Qt's own chatter) is dropped.
ProgramRun run_program(const std::string& arguments) {
    ProgramRun run;
    std::string command = program().string() + " " + arguments + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const std::string REPORT_NAME = "kelvora_demo_selftest.txt";

// The last line of the report (which engine reads, with its data's signature), with its line
// break left out.
std::string engine_line(const std::string& output) {
    const std::size_t end = output.size() - (output.ends_with('\n') ? 1 : 0);
    const std::size_t start = output.rfind('\n', end - 1);
    return output.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

}  // namespace

class SelfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(program())) << "build the tavilo program first";
    }
    std::string first_line() const {
        return std::string("selftest OK / Qt ") + qVersion() +
               " / タブ 2枚 / 列 0 / frozen=" + (TAVILO_PACKAGED ? "True" : "False");
    }

    TempDir temp, home;
    EnvGuard tmpdir{"TMPDIR", temp.path().string()};
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard appdata{"APPDATA", std::nullopt};
    EnvGuard key{"KELVORA_API_KEY", std::nullopt};
    EnvGuard base{"KELVORA_API_BASE", std::nullopt};
    EnvGuard platform{"QT_QPA_PLATFORM", "offscreen"};
};

TEST_F(SelfTest, ReportsEachOutcomeOfTheNetworkCheck) {
    FakeService service;
    service.start();
    const tavilo::testkit::ClosedPort closed;  // refuses for the whole test
    const std::string closed_base = "http://127.0.0.1:" + std::to_string(closed.port());

    struct Case {
        const char* name;
        std::optional<std::string> key, base;
        std::optional<CannedResponse> answer;
        std::string second_line;  // exact, or a prefix when it ends with "…"
    };
    const Case cases[] = {
        {"no key anywhere", std::nullopt, std::nullopt, std::nullopt,
         "通信の確認: 省略（APIキーが設定されていない環境）"},
        {"service answers", "test-key", service.base_url(), std::nullopt,
         "通信の確認: OK（無料枠 残り100回 / 残高5000回・スキャンは消費していない）"},
        {"free member missing", "test-key", service.base_url(),
         CannedResponse::json(200, R"({"balance": 123456789012345678901234567890})"),
         "通信の確認: OK（無料枠 残り不明回 / 残高123456789012345678901234567890回・スキャンは消費"
         "していない）"},
        {"key rejected", "bad-key", service.base_url(), CannedResponse::json(401, ""),
         "通信の確認: ★失敗（KelvoraError: HTTP 401 / status=401）"},
        {"no connection", "test-key", closed_base, std::nullopt,
         "通信の確認: ★失敗（KelvoraError: 通信に失敗しました: …"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard key_env("KELVORA_API_KEY", c.key);
        EnvGuard base_env("KELVORA_API_BASE", c.base);
        if (c.answer) service.enqueue(*c.answer);
        ProgramRun run = run_program("--selftest");
        EXPECT_EQ(run.status, 0);
        const std::string third = engine_line(run.output);
        EXPECT_EQ(
            third.rfind(c.key ? "読み取り方法: 読み取りサービス" : "読み取り方法: このPC（", 0), 0u)
            << third;
        run.output.resize(run.output.size() - third.size() - 1);
        std::string expected_start = first_line() + "\n" + c.second_line;
        if (expected_start.size() >= 3 && expected_start.substr(expected_start.size() - 3) == "…") {
            expected_start.resize(expected_start.size() - 3);
            EXPECT_EQ(run.output.rfind(expected_start, 0), 0u) << run.output;
            EXPECT_EQ(run.output.substr(run.output.size() - 4), "）\n") << run.output;
        } else {
            EXPECT_EQ(run.output, expected_start + "\n");
        }
        // The file holds the same lines, without a final line break.
        EXPECT_EQ(testsupport::read_file(temp / REPORT_NAME), run.output + third);
    }
    EXPECT_EQ(service.scans_used(), 0u);  // only the free query was asked
}

TEST_F(SelfTest, SwitchAnywhereAndReportFileReplaced) {
    testsupport::write_file(temp / REPORT_NAME, std::string(5000, 'x'));
    ProgramRun run = run_program("-style fusion --selftest");
    EXPECT_EQ(run.status, 0);
    const std::string third = engine_line(run.output);
    std::string expected =
        first_line() + "\n" + "通信の確認: 省略（APIキーが設定されていない環境）" + "\n" + third;
    EXPECT_EQ(run.output, expected + "\n");
    EXPECT_EQ(testsupport::read_file(temp / REPORT_NAME), expected);
}
