// tavilo-read --import-register: downloaded register files imported from the command line,
// progress on standard error, the result line on standard output, and the exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/register/issuer_register.h"
#include "support.h"
#include "testkit/register_files.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = tavilo::testkit;
using testsupport::EnvGuard;
using testsupport::TempDir;

class RegisterImportCli : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(testsupport::built_program("tavilo-read")))
            << "build the program tavilo-read first";
        testkit::write_register_zip(full_, testkit::full_file_name("20261130", "csv"),
                                    {testkit::corporation(1, "株式会社山田商事"),
                                     testkit::corporation(2, "株式会社北浜物産")});
        testkit::write_register_csv(difference_,
                                    {testkit::corporation(3, "合同会社みなと", "2026-12-18")});
    }

    testsupport::ProgramRun run(const std::vector<std::string>& args) {
        return testsupport::run_program(testsupport::built_program("tavilo-read"), args,
                                        root_.path());
    }

    TempDir root_;
    const fs::path full_ = root_ / testkit::full_file_name("20261130", "zip");
    const fs::path difference_ = root_ / testkit::difference_file_name("20261218", "csv");
    EnvGuard appdata_{"APPDATA", (root_ / "appdata").string()};
    EnvGuard home_{"HOME", (root_ / "home").string()};
};

TEST_F(RegisterImportCli, ImportsTheFilesAndSaysHowCurrentTheRegisterIs) {
    const auto outcome = run({"--import-register", difference_.string(), full_.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "登録番号データを取り込みました（全件 2件、差分 1ファイル 1件）。登録番号データ: "
              "2026年11月30日時点（全件）＋差分 12月18日分まで\n");
    EXPECT_NE(outcome.err.find("登録番号データを取り込み中… 00_zenkoku_all_20261130.zip（全件）"),
              std::string::npos)
        << outcome.err;
    const fs::path kept = root_ / "appdata" / "KelvoraDemo" / "registration_register.sqlite3";
    const tavilo::IssuerRegister issuers(kept);
    EXPECT_EQ(issuers.periods(testkit::corporate_registration_number(3)).size(), 1u);
}

TEST_F(RegisterImportCli, AFileNotInTheLayoutFailsNamingItsLine) {
    ASSERT_EQ(run({"--import-register", full_.string()}).status, 0);
    const fs::path bad = root_ / testkit::difference_file_name("20261219", "csv");
    testsupport::write_file(bad, "a,b,c\r\n");
    const auto outcome = run({"--import-register", bad.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("diff_20261219.csv の1行目: 登録番号データの形ではありません（列が24"
                               "ではなく3あります）"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

TEST_F(RegisterImportCli, ArgumentsThatDoNotFitAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--import-register"}, "--import-register のあとにファイル名がありません\n"},
        {{"--import-register", "--plan"}, "--import-register のあとにファイル名がありません\n"},
        {{"--import-register", "a.zip", "--plan"},
         "--import-register はほかの指定と一緒には使えません\n"},
        {{"--export-ledger", "x.json", "--import-register", "a.zip"},
         "--import-register はほかの指定と一緒には使えません\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto outcome = run(c.args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err.rfind(c.message, 0), 0u) << outcome.err;
    }
}

}  // namespace
