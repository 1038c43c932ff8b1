// The service key never leaves the Authorization header: the real programs, run with a
// distinctive key from the environment or the key file, succeeding and failing, write it
// nowhere (standard output and error, the self-test report, the ledger, the CSV, any file).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/service/config.h"
#include "core/intake/vips_init.h"
#include "support.h"
#include "testkit/fake_service.h"

using namespace tavilo;
using testkit::CannedResponse;
using testkit::FakeService;
using testkit::ReceivedRequest;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string KEY = "sk-SECRET-4242-do-not-leak";
// Pieces of the key: a shortened or partly masked copy is a leak too.
const std::vector<std::string> KEY_PIECES = {KEY, "SECRET-4242", "do-not-leak"};

using Outcome = testsupport::ProgramRun;

// Every file under root holding a piece of the key, except the key file the user saved.
std::vector<std::string> files_with_key(const fs::path& root, const fs::path& key_file) {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path() == key_file) continue;
        const std::string content = read_file(entry.path());
        for (const std::string& piece : KEY_PIECES) {
            if (content.find(piece) != std::string::npos) {
                found.push_back(fs::relative(entry.path(), root).string() + " holds " + piece);
            }
        }
    }
    return found;
}

bool has_key(const std::string& text) {
    for (const std::string& piece : KEY_PIECES)
        if (text.find(piece) != std::string::npos) return true;
    return false;
}

enum class KeyFrom { Environment, KeyFile };
enum class Service { Answers, Rejects, FarAwayOverHttp };

struct ProgramRun {
    const char* name;
    std::string program;
    std::vector<std::string> args;  // "{folder}" and "{csv}" are replaced
    KeyFrom key_from;
    Service service;
    int status;
    std::vector<std::string> written;  // files (under the run's root) that must exist
};

// An error answer that names nothing of the request, so only the tool itself could leak.
const char* REJECTION =
    R"({"error": {"message": "APIキーが正しくありません", "code": "unauthorized",)"
    R"( "requestId": "req-401"}})";

const std::vector<ProgramRun> RUNS = {
    {"self-test, key from the environment",
     "tavilo",
     {"--selftest"},
     KeyFrom::Environment,
     Service::Answers,
     0,
     {"tmp/kelvora_demo_selftest.txt"}},
    {"self-test, key from the key file, rejected",
     "tavilo",
     {"--selftest"},
     KeyFrom::KeyFile,
     Service::Rejects,
     0,
     {"tmp/kelvora_demo_selftest.txt"}},
    {"read, key from the environment",
     "tavilo-read",
     {"{folder}", "--output", "{csv}"},
     KeyFrom::Environment,
     Service::Answers,
     0,
     {"out/result.csv", "appdata/KelvoraDemo/tavilo.sqlite3"}},
    {"read, key from the key file",
     "tavilo-read",
     {"{folder}", "--output", "{csv}"},
     KeyFrom::KeyFile,
     Service::Answers,
     0,
     {"out/result.csv", "appdata/KelvoraDemo/tavilo.sqlite3"}},
    // A read whose pages all fail still writes its CSV, with each page's error text.
    {"read, key rejected",
     "tavilo-read",
     {"{folder}", "--output", "{csv}"},
     KeyFrom::KeyFile,
     Service::Rejects,
     0,
     {"out/result.csv"}},
    {"plan, key rejected",
     "tavilo-read",
     {"{folder}", "--plan"},
     KeyFrom::Environment,
     Service::Rejects,
     0,
     {}},
    {"read, plain http to another machine",
     "tavilo-read",
     {"{folder}", "--output", "{csv}"},
     KeyFrom::KeyFile,
     Service::FarAwayOverHttp,
     0,
     {"out/result.csv"}},
};

}  // namespace

TEST(Secrets, KeyIsWrittenNowhere) {
    for (const std::string name : {"tavilo", "tavilo-read"})
        ASSERT_TRUE(fs::exists(testsupport::built_program(name)))
            << "build the program " << name << " first";
    FakeService service;
    service.start();

    for (const ProgramRun& run : RUNS) {
        SCOPED_TRACE(run.name);
        TempDir root;
        const fs::path folder = root / "請求書";
        fs::create_directories(folder);
        testsupport::write_grey_png(folder / "p1.png", 11, 8);
        testsupport::write_grey_png(folder / "p2.png", 12, 8);
        fs::create_directories(root / "tmp");
        fs::create_directories(root / "home");

        const std::string base = run.service == Service::FarAwayOverHttp
                                     ? "http://192.0.2.10:8080"  // documentation address
                                     : service.base_url();
        EnvGuard appdata("APPDATA", (root / "appdata").string());
        EnvGuard home("HOME", (root / "home").string());
        EnvGuard tmpdir("TMPDIR", (root / "tmp").string());
        EnvGuard platform("QT_QPA_PLATFORM", "offscreen");
        std::optional<fs::path> key_file;
        if (run.key_from == KeyFrom::KeyFile) key_file = save_credentials_to_appdata(KEY, base);
        EnvGuard key_env("KELVORA_API_KEY",
                         run.key_from == KeyFrom::Environment ? std::optional(KEY) : std::nullopt);
        EnvGuard base_env("KELVORA_API_BASE", run.key_from == KeyFrom::Environment
                                                  ? std::optional(base)
                                                  : std::nullopt);
        service.clear_script();
        if (run.service == Service::Rejects) {
            service.script([](const ReceivedRequest&) {
                return std::optional(CannedResponse::json(401, REJECTION));
            });
        }
        const std::size_t before = service.request_count();

        std::vector<std::string> args;
        for (std::string arg : run.args) {
            if (arg == "{folder}") arg = folder.string();
            if (arg == "{csv}") arg = (root / "out" / "result.csv").string();
            args.push_back(arg);
        }
        const fs::path scratch = root / "scratch";
        fs::create_directories(scratch);
        const Outcome outcome =
            testsupport::run_program(testsupport::built_program(run.program), args, scratch);

        EXPECT_EQ(outcome.status, run.status) << outcome.out << outcome.err;
        EXPECT_FALSE(has_key(outcome.out)) << outcome.out;
        EXPECT_FALSE(has_key(outcome.err)) << outcome.err;
        for (const std::string& file : run.written)
            EXPECT_TRUE(fs::exists(root / file)) << file << " was not written";
        EXPECT_EQ(files_with_key(root.path(), key_file.value_or(fs::path())),
                  std::vector<std::string>{});

        // The service saw the key in the Authorization header only.
        const std::vector<ReceivedRequest> received = service.received();
        if (run.service != Service::FarAwayOverHttp) {
            EXPECT_GT(received.size(), before);
        }
        for (std::size_t i = before; i < received.size(); ++i) {
            EXPECT_FALSE(has_key(received[i].path + received[i].body)) << received[i].path;
            for (const auto& [header, value] : received[i].headers) {
                if (header == "authorization") {
                    EXPECT_EQ(value, "Bearer " + KEY);
                } else {
                    EXPECT_FALSE(has_key(value)) << header;
                }
            }
        }
    }
}
