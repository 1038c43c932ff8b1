// Faults of the service during a folder read: the page hit becomes its error text, the other
// pages go on, nothing is stored for it, and the next run sends that page alone.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/intake/vips_init.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/fake_answers.h"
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

// The pages are told apart by their width: p1.png 11, p2.png 12, p3.png 13 pixels.
constexpr long long FAULTY_WIDTH = 12;

long long sent_width(const ReceivedRequest& request) {
    const std::string image = testkit::decode_base64(parse_json(request.body)["image"].as_string());
    long long width = 0;
    long long height = 0;
    testkit::read_image_size(image, width, height);
    return width;
}

std::vector<ReceivedRequest> scans(const FakeService& service) {
    std::vector<ReceivedRequest> found;
    for (const ReceivedRequest& request : service.received())
        if (request.path == "/ocr/fields") found.push_back(request);
    return found;
}

struct Fault {
    const char* name;
    CannedResponse response;
    // The page's whole error text; for failed exchanges (whose reason is the HTTP library's
    // wording) the text starts with "通信に失敗しました: " and holds reason_part.
    std::string text;
    std::string reason_part;
};

CannedResponse with_content_type(CannedResponse response, std::string content_type) {
    response.content_type = std::move(content_type);
    return response;
}

std::vector<Fault> faults() {
    const std::string good = write_json_compact(parse_json(R"({"data": {"values": {}}})"));
    return {
        {"connection closed in the middle of the body", CannedResponse::cut_short(200, good, 7), "",
         "transfer closed"},
        {"stalled answer", CannedResponse::stall(), "", "Operation too slow"},
        {"200 whose body is not JSON",
         with_content_type(CannedResponse::json(200, "OK, scanned"), "text/plain"),
         "応答が JSON オブジェクトではありませんでした / status=200", ""},
        {"429 without a JSON error",
         with_content_type(CannedResponse::json(429, "Too Many Requests"), "text/plain"),
         "HTTP 429 / status=429", ""},
        {"429 with a JSON error",
         CannedResponse::json(429, R"({"error": {"message": "混み合っています", )"
                                   R"("code": "rate_limited", "requestId": "req-429"}})"),
         "混み合っています / code=rate_limited / status=429 / requestId=req-429", ""},
        {"500 without a JSON error", CannedResponse::json(500, ""), "HTTP 500 / status=500", ""},
        {"500 with a JSON error",
         CannedResponse::json(500, R"({"error": {"message": "internal failure", )"
                                   R"("code": "internal", "requestId": "req-500"}})"),
         "internal failure / code=internal / status=500 / requestId=req-500", ""},
        {"answer of 100 MB", CannedResponse::huge(100'000'000, false),
         "通信に失敗しました: 応答が大きすぎます（8 MB を超えました）", ""},
        // Ten bytes a second pass the low-speed limit of one; the whole answer would take 20 s.
        {"answer trickling past the deadline",
         CannedResponse::trickle(good + std::string(200 - good.size(), ' '),
                                 std::chrono::milliseconds(100)),
         "通信に失敗しました: 応答が時間内に終わりませんでした（10 秒）", ""},
        {"HTML error page",
         CannedResponse::html(502,
                              "<!DOCTYPE html><html><head><title>502 Bad Gateway</title>"
                              "</head><body><h1>Bad Gateway</h1></body></html>"),
         "HTTP 502 / status=502", ""},
    };
}

void expect_error_text(const std::optional<std::string>& error, const Fault& fault) {
    ASSERT_TRUE(error.has_value());
    if (fault.reason_part.empty()) {
        EXPECT_EQ(*error, fault.text);
    } else {
        EXPECT_EQ(error->rfind("通信に失敗しました: ", 0), 0u) << *error;
        EXPECT_NE(error->find(fault.reason_part), std::string::npos) << *error;
    }
}

// The page labels stored in the ledger, in its order, as a new connection sees them.
std::vector<std::string> ledger_labels(const fs::path& file) {
    std::vector<std::string> labels;
    const Json ledger = Ledger(file).entries();
    for (const auto& [key, entry] : ledger.as_object())
        labels.push_back(entry["label"].as_string());
    return labels;
}

}  // namespace

TEST(ServiceFaults, FailedPageIsAloneAndReadAgainNextRun) {
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard appdata_env{"APPDATA", (home / "appdata").string()};
    EnvGuard key_env{"KELVORA_API_KEY", std::nullopt};
    TempDir folder;
    for (int i = 1; i <= 3; ++i)
        testsupport::write_grey_png(folder / ("p" + std::to_string(i) + ".png"), 10 + i, 8);

    FakeService service;
    service.start();
    KelvoraClientOptions short_wait;
    short_wait.wait_timeout_sec = 1;  // the stalled answer gives up after a second
    // The trickling answer is cut off after ten (curl averages the speed over a few seconds, so
    // the stalled one takes about six).
    short_wait.call_allowance_sec = 10;
    auto client = std::make_shared<KelvoraClient>(
        Credentials{"test-key", service.base_url(), "test"}, short_wait);

    for (const Fault& fault : faults()) {
        SCOPED_TRACE(fault.name);
        const fs::path ledger_file = home / fault.name / "tavilo.sqlite3";
        RunOptions options;
        options.client = client;
        options.workers = 1;  // requests arrive in page order
        options.ledger = std::make_shared<Ledger>(ledger_file);
        service.clear_script();
        service.script([&](const ReceivedRequest& request) -> std::optional<CannedResponse> {
            if (request.path == "/ocr/fields" && sent_width(request) == FAULTY_WIDTH)
                return fault.response;
            return std::nullopt;
        });
        const std::size_t before = scans(service).size();

        const BatchResult first = run_folder(folder.path(), INVOICE_FIELDS, options);
        // Releasing stalls is for good (the service has no way back), so only once stalled.
        if (fault.response.fault == CannedResponse::Fault::Stall) service.release_stalled();
        ASSERT_EQ(first.results.size(), 3u);
        EXPECT_TRUE(first.results[0].ok()) << first.results[0].error.value_or("");
        EXPECT_FALSE(first.results[1].ok());
        expect_error_text(first.results[1].error, fault);
        EXPECT_TRUE(first.results[2].ok()) << first.results[2].error.value_or("");
        EXPECT_EQ(first.consumed_pages, 2);
        EXPECT_EQ(scans(service).size(), before + 3);  // one attempt, never a retry
        EXPECT_EQ(ledger_labels(ledger_file), (std::vector<std::string>{"p1.png", "p3.png"}));

        // The service is well again: only the failed page is sent, and all three are read.
        service.clear_script();
        options.ledger = std::make_shared<Ledger>(ledger_file);
        const BatchResult second = run_folder(folder.path(), INVOICE_FIELDS, options);
        const std::vector<ReceivedRequest> sent = scans(service);
        ASSERT_EQ(sent.size(), before + 4);
        EXPECT_EQ(sent_width(sent.back()), FAULTY_WIDTH);
        ASSERT_EQ(second.results.size(), 3u);
        for (const PageResult& result : second.results)
            EXPECT_TRUE(result.ok()) << result.page.label() << ": " << result.error.value_or("");
        EXPECT_TRUE(second.results[0].from_ledger);
        EXPECT_FALSE(second.results[1].from_ledger);
        EXPECT_TRUE(second.results[2].from_ledger);
        EXPECT_EQ(ledger_labels(ledger_file),
                  (std::vector<std::string>{"p1.png", "p3.png", "p2.png"}));
    }
}
