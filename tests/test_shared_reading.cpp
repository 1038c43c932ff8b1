// tavilo-read processes, each with an application folder of its own as on another computer,
// reading against one shared PostgreSQL server (a real throw-away one) and the local service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/reading/store_location.h"
#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/fake_service.h"
#include "testkit/pg_server.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tavilo;
using testkit::FakeService;
using testkit::ReceivedRequest;

namespace {

class SharedReading : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(testsupport::built_program("tavilo-read")))
            << "build the program tavilo-read first";
        std::string name = "r_";
        for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
            name += static_cast<char>(std::tolower(c));
        server_ = testkit::shared_pg_server().new_database(name);
        service_.start();
    }

    // Starts tavilo-read on its own "computer": its APPDATA and output files under root/name.
    pid_t start_reader(const std::string& computer, const std::vector<std::string>& args) {
        const fs::path home = root_ / computer;
        fs::create_directories(home);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            for (const char* replaced :
                 {"APPDATA=", "TAVILO_DATABASE=", "KELVORA_API_KEY=", "KELVORA_API_BASE=", "HOME="})
                if (text.rfind(replaced, 0) == 0) goto skip;
            environment.push_back(text);
        skip:;
        }
        environment.push_back("APPDATA=" + (home / "appdata").string());
        environment.push_back("HOME=" + home.string());
        if (!server_.empty()) environment.push_back(std::string(DATABASE_ENV) + "=" + server_);
        environment.push_back("KELVORA_API_KEY=test-key");
        environment.push_back("KELVORA_API_BASE=" + service_.base_url());
        return testsupport::start_program(testsupport::built_program("tavilo-read"), args, home,
                                          &environment);
    }

    int wait_reader(pid_t pid, const std::string& computer) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << testsupport::read_file(root_ / computer / "stderr.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string err_of(const std::string& computer) {
        return testsupport::read_file(root_ / computer / "stderr.txt");
    }

    // Page n: a PNG of its own size, so its bytes (and its key) are its own.
    void write_page(const fs::path& folder, int n) {
        fs::create_directories(folder);
        testsupport::write_grey_png(folder / ("p" + std::to_string(100 + n) + ".png"), 8 + n % 10,
                                    8 + n / 10);
    }

    std::vector<std::string> page_bodies() const {
        std::vector<std::string> bodies;
        for (const ReceivedRequest& request : service_.received())
            if (request.path == "/ocr/fields") bodies.push_back(request.body);
        return bodies;
    }

    testsupport::TempDir root_;
    FakeService service_;
    std::string server_;
};

}  // namespace

TEST_F(SharedReading, ThreeReadersOfOverlappingFoldersSendEveryPageOnce) {
    const int PAGES = 60;
    for (int n = 0; n < PAGES; ++n) {
        if (n < 40) write_page(root_ / "shared" / "a", n);
        if (n >= 20) write_page(root_ / "shared" / "b", n);
        write_page(root_ / "shared" / "all", n);
    }
    service_.set_latency(std::chrono::milliseconds(40));
    const std::vector<std::pair<std::string, std::string>> readers = {
        {"pc1", "a"}, {"pc2", "b"}, {"pc3", "all"}};
    std::vector<pid_t> pids;
    for (const auto& [computer, folder] : readers)
        pids.push_back(start_reader(computer, {(root_ / "shared" / folder).string(), "-o",
                                               (root_ / (computer + ".csv")).string()}));
    for (std::size_t i = 0; i < pids.size(); ++i) {
        ASSERT_GT(pids[i], 0);
        EXPECT_EQ(wait_reader(pids[i], readers[i].first), 0) << err_of(readers[i].first);
    }
    const std::vector<std::string> bodies = page_bodies();
    const std::set<std::string> distinct(bodies.begin(), bodies.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(PAGES));
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(PAGES)) << "a page was sent twice";
    EXPECT_EQ(Ledger(StoreLocation::on_server(server_)).size(), static_cast<std::size_t>(PAGES));
}

// A reader killed while requests are in flight: its claims end with its connection, and the
// next reader, on another computer, sends only what was never answered.
TEST_F(SharedReading, AKilledReadersPagesAreFreeAndItsAnswersKept) {
    const int PAGES = 12, ANSWERED = 3;
    for (int n = 0; n < PAGES; ++n) write_page(root_ / "folder", n);
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    service_.script([&](const ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
        if (request.path != "/ocr/fields") return std::nullopt;
        if (started.fetch_add(1) < ANSWERED) return std::nullopt;  // answered at once
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::nullopt;
    });
    const pid_t first = start_reader("pc1", {(root_ / "folder").string()});
    ASSERT_GT(first, 0);
    const Ledger ledger(StoreLocation::on_server(server_));
    for (int i = 0; i < 3000 && ledger.size() < static_cast<std::size_t>(ANSWERED); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ledger.size(), static_cast<std::size_t>(ANSWERED));
    for (int i = 0; i < 3000 && service_.in_flight() < 6 - 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int in_flight = service_.in_flight();
    ASSERT_GT(in_flight, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    release = true;

    const std::size_t sent_before = page_bodies().size();
    const pid_t second = start_reader("pc2", {(root_ / "folder").string()});
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_reader(second, "pc2"), 0) << err_of("pc2");
    const std::vector<std::string> bodies = page_bodies();
    std::set<std::string> first_answered(bodies.begin(), bodies.begin() + ANSWERED);
    std::size_t again = 0;
    for (std::size_t i = sent_before; i < bodies.size(); ++i) {
        EXPECT_EQ(first_answered.count(bodies[i]), 0u) << "an answered page was sent again";
        ++again;
    }
    EXPECT_EQ(again, static_cast<std::size_t>(PAGES - ANSWERED));
    EXPECT_EQ(ledger.size(), static_cast<std::size_t>(PAGES));
}

// The server restarted, then every session ended by an administrator, in the middle of a read:
// nothing reported stored is lost, and the next read sends only what has no answer.
TEST_F(SharedReading, AServerRestartAndACutSessionMidReadLoseNoStoredAnswer) {
    const int PAGES = 24;
    for (int n = 0; n < PAGES; ++n) write_page(root_ / "folder", n);
    std::atomic<int> answered{0};
    service_.script([&](const ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
        if (request.path == "/ocr/fields") {
            const int n = answered.fetch_add(1);
            if (n == 6) testkit::shared_pg_server().restart();
            if (n == 14) testkit::shared_pg_server().terminate_sessions();
        }
        return std::nullopt;
    });
    const pid_t reader = start_reader("pc1", {(root_ / "folder").string()});
    ASSERT_GT(reader, 0);
    const int status = wait_reader(reader, "pc1");
    const std::string err = err_of("pc1");
    EXPECT_TRUE(status == 0 || !err.empty()) << "a failure is told";
    const Ledger ledger(StoreLocation::on_server(server_));
    const std::size_t kept = ledger.size();
    const std::size_t sent = page_bodies().size();
    EXPECT_EQ(kept, static_cast<std::size_t>(PAGES)) << err;

    const pid_t next = start_reader("pc2", {(root_ / "folder").string()});
    EXPECT_EQ(wait_reader(next, "pc2"), 0) << err_of("pc2");
    EXPECT_EQ(page_bodies().size() - sent, PAGES - kept) << "only the unanswered pages";
    EXPECT_EQ(ledger.size(), static_cast<std::size_t>(PAGES));
}

// Moving an office member's computer over: its embedded ledger goes to the server, and a read
// there afterwards pays for none of its pages again.
TEST_F(SharedReading, ImportLedgerMovesAComputersAnswersAndTheyAreNotPaidAgain) {
    for (int n = 0; n < 5; ++n) write_page(root_ / "folder", n);
    const std::string saved = server_;
    server_.clear();  // pc1 reads on its own embedded database first
    {
        const pid_t alone = start_reader("pc1", {(root_ / "folder").string()});
        EXPECT_EQ(wait_reader(alone, "pc1"), 0) << err_of("pc1");
    }
    server_ = saved;
    ASSERT_EQ(page_bodies().size(), 5u);
    for (int round = 0; round < 2; ++round) {
        const pid_t import = start_reader("pc1", {"--import-ledger"});
        EXPECT_EQ(wait_reader(import, "pc1"), 0) << err_of("pc1");
        EXPECT_NE(testsupport::read_file(root_ / "pc1" / "stdout.txt")
                      .find("この PC の台帳（5件）から " + std::to_string(round == 0 ? 5 : 0) +
                            "件を共有データベース"),
                  std::string::npos)
            << testsupport::read_file(root_ / "pc1" / "stdout.txt");
    }
    const pid_t other = start_reader("pc2", {(root_ / "folder").string()});
    EXPECT_EQ(wait_reader(other, "pc2"), 0) << err_of("pc2");
    EXPECT_EQ(page_bodies().size(), 5u) << "no page paid again after the move";
}

// A computer whose pages were also reviewed there: the review and its history move with the
// answers, and a read on another computer of the office sends nothing and writes the
// correction made on the first.
TEST_F(SharedReading, ImportLedgerMovesTheReviewAndItsHistoryAndAReadThereRestoresIt) {
    const int PAGES = 3;
    for (int n = 0; n < PAGES; ++n) write_page(root_ / "folder", n);
    const std::string saved = server_;
    server_.clear();  // pc1 reads and reviews on its own embedded database first
    {
        const pid_t alone = start_reader("pc1", {(root_ / "folder").string()});
        EXPECT_EQ(wait_reader(alone, "pc1"), 0) << err_of("pc1");
    }
    server_ = saved;
    ASSERT_EQ(page_bodies().size(), static_cast<std::size_t>(PAGES));
    {
        // 佐藤 corrects the first page's vendor in pc1's window, which keeps it there.
        testsupport::EnvGuard appdata("APPDATA", (root_ / "pc1" / "appdata").string());
        testsupport::EnvGuard chosen(DATABASE_ENV, std::nullopt);
        const Json kept = Ledger(StoreLocation::embedded()).entries();
        ASSERT_EQ(kept.size(), static_cast<std::size_t>(PAGES));
        BatchResult batch;
        PageResult page;
        page.page.source = root_ / "folder" / "p100.png";
        page.content_key = kept.as_object().front().first;
        page.raw = kept.as_object().front().second["response"];
        batch.results.push_back(page);
        Sheet sheet = build_sheet(batch, INVOICE_FIELDS);
        ReviewStore review(StoreLocation::embedded());
        review.set_who("佐藤");
        ReviewEditor editor(sheet, &review);
        ASSERT_TRUE(editor.enter({0, "vendor"}, "株式会社移行後"));
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const pid_t import = start_reader("pc1", {"--import-ledger"});
        EXPECT_EQ(wait_reader(import, "pc1"), 0) << err_of("pc1");
        const std::string out = testsupport::read_file(root_ / "pc1" / "stdout.txt");
        const std::string added = round == 0 ? "1件" : "0件";
        for (const std::string& line :
             {"この PC の台帳（3件）から " + std::string(round == 0 ? "3件" : "0件"),
              "この PC のページの対応表（3件）から " + std::string(round == 0 ? "3件" : "0件"),
              "この PC の確認の記録（1件）から " + added,
              "この PC の確認と訂正の履歴（1件）から " + added})
            EXPECT_NE(out.find(line + "を共有データベース "), std::string::npos) << line << "\n"
                                                                                 << out;
    }

    const fs::path csv = root_ / "pc2.csv";
    const pid_t other = start_reader("pc2", {(root_ / "folder").string(), "-o", csv.string()});
    EXPECT_EQ(wait_reader(other, "pc2"), 0) << err_of("pc2");
    EXPECT_EQ(page_bodies().size(), static_cast<std::size_t>(PAGES)) << "nothing paid again";
    EXPECT_NE(testsupport::read_file(csv).find("株式会社移行後"), std::string::npos)
        << testsupport::read_file(csv);

    const fs::path history = root_ / "history.csv";
    const pid_t exported = start_reader("pc2", {"--export-history", history.string()});
    EXPECT_EQ(wait_reader(exported, "pc2"), 0) << err_of("pc2");
    const std::string written = testsupport::read_file(history);
    EXPECT_NE(written.find(",佐藤,"), std::string::npos) << written;
    EXPECT_NE(written.find("株式会社移行後,訂正"), std::string::npos) << written;
}
