// The service client against a real local service over http and https.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "core/service/kelvora.h"
#include "credential_texts.h"
#include "support.h"
#include "testkit/closed_port.h"
#include "testkit/fake_answers.h"
#include "testkit/fake_service.h"

using namespace tavilo;
using tavilo::testkit::CannedResponse;
using tavilo::testkit::FakeService;
using tavilo::testkit::ReceivedRequest;

namespace {

// The third member names where the credentials came from; the client puts it in parentheses after
// the text when it refuses them. The key is the one the header checks expect after "Bearer".
Credentials creds(std::string base) { return {"test-key", std::move(base), "test"}; }

// A service with a certificate authority file needs it in the options, or the client would reject
// its certificate. The options are taken by value, so the caller's copy keeps its own ca_file.
KelvoraClient client_for(const FakeService& service, KelvoraClientOptions options = {}) {
    if (!service.ca_file().empty()) options.ca_file = service.ca_file();
    return KelvoraClient(creds(service.base_url()), options);
}

// With nothing but a name set, the payload is just {"name": ...}, because unset members are left
// out.
FieldSpec field_named(std::string name) {
    FieldSpec field;
    field.name = std::move(name);
    return field;
}

// The images of the scans the service received, in order of arrival.
std::vector<std::string> scanned_images(const FakeService& service) {
    std::vector<std::string> images;
    // Quota queries are skipped, and the Base64 is decoded, so the result can be compared directly
    // with the bytes handed to ocr_fields. A scan sent twice shows up as two entries.
    for (const ReceivedRequest& request : service.received())
        if (request.path == "/ocr/fields")
            images.push_back(testkit::decode_base64(parse_json(request.body)["image"].as_string()));
    return images;
}

// Sets the peak resident memory of this process back to its present size.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident memory of this process in bytes (VmHWM), 0 when unknown.
std::size_t peak_memory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line looks like "VmHWM:   1234 kB". substr(6) drops the label, stoull skips the blanks
    // and stops at the unit, and 1024 turns kilobytes into bytes.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Returns a copy of the error so that a test can check its members after the call. If nothing is
// thrown, the test is marked as failed but goes on with an error of empty text; exceptions of
// other types pass through.
KelvoraError error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const KelvoraError& error) {
        return error;
    }
    ADD_FAILURE() << "no KelvoraError";
    return KelvoraError("");
}

}  // namespace

// The body is compared as raw text, so member order, spacing, number form and escaping are all
// part of the contract. A change in the ASCII writer or in FieldSpec::to_payload shows up here.
TEST(KelvoraClient, SendsTheRequestBodyByteForByte) {
    FakeService service;
    service.start();
    service.enqueue(CannedResponse::json(200, R"({"data": {}})"));
    KelvoraClient client = client_for(service);

    FieldSpec vendor = field_named("vendor");
    vendor.type = "string";
    // A label may be a list, as here, or a single string, as in the payload test; the list stays
    // an array even with one entry.
    vendor.label = std::vector<std::string>{"請求元"};
    FieldSpec total = field_named("total");
    total.type = "number";
    total.min = Json(0);
    OcrResult result = client.ocr_fields("abc", {vendor, total}, "日本語");
    EXPECT_EQ(write_json_compact(result.raw), R"({"data": {}})");

    auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    const ReceivedRequest& request = received[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/ocr/fields");
    EXPECT_EQ(request.body,
              R"({"image": "YWJj", "imageType": "base64", "fields": [{"name": "vendor", )"
              R"("type": "string", "label": ["\u8acb\u6c42\u5143"]}, {"name": "total", )"
              R"("type": "number", "min": 0}], "prompt": "\u65e5\u672c\u8a9e"})");
    EXPECT_EQ(request.header("Authorization"), "Bearer test-key");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.header("Idempotency-Key").has_value());
    // Without an Expect header the client does not ask the server for a 100 Continue before it
    // sends the body.
    EXPECT_FALSE(request.header("Expect").has_value());
}

// An empty prompt is treated like none at all, unlike an empty description or label of a field,
// which is sent. Nothing is queued on the service, so both calls get its default answers.
TEST(KelvoraClient, EmptyPromptIsNotSentAndGetCarriesTheDefaultHeaders) {
    FakeService service;
    service.start();
    KelvoraClient client = client_for(service);
    client.ocr_fields("abcd", {field_named("x")}, "");
    Json amount = client.get_amount();
    EXPECT_TRUE(amount["free"]["remaining"].is_integer());
    EXPECT_TRUE(amount["balance"].is_integer());

    auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    // Four bytes leave one over in the second Base64 group, hence the two padding signs.
    EXPECT_EQ(received[0].body,
              R"({"image": "YWJjZA==", "imageType": "base64", "fields": [{"name": "x"}]})");
    EXPECT_EQ(received[1].method, "GET");
    EXPECT_EQ(received[1].path, "/amount");
    EXPECT_EQ(received[1].body, "");
    EXPECT_EQ(received[1].header("Authorization"), "Bearer test-key");
    // The content type is a default header, so it goes out even with a GET whose body is empty.
    EXPECT_EQ(received[1].header("Content-Type"), "application/json");
}

// Paths start with a slash of their own, so a slash left on the base would double it: "/v1//" plus
// "/amount" must become "/v1/amount". The path inside the base is kept.
TEST(KelvoraClient, TrailingSlashesOfTheBaseAreDropped) {
    FakeService service;
    service.start();
    struct Case {
        std::string suffix;
        std::string path;
    };
    const Case cases[] = {{"", "/amount"},
                          {"/", "/amount"},
                          {"///", "/amount"},
                          {"/v1", "/v1/amount"},
                          {"/v1//", "/v1/amount"}};
    for (const Case& c : cases) {
        service.enqueue(CannedResponse::json(200, "{}"));
        // The client is built directly because client_for would use the base without the suffix.
        KelvoraClient client(creds(service.base_url() + c.suffix));
        EXPECT_EQ(client._url("/amount"), service.base_url() + c.path);
        client.get_amount();
        // The service is shared by all cases, so the latest request is the one that belongs to
        // this case.
        EXPECT_EQ(service.received().back().path, c.path) << c.suffix;
    }
}

// The text begins with the server's message, or "HTTP {status}" when that is missing or empty.
// Then come code, status, requestId and details, each joined by " / " and left out when absent. An
// error object makes the call fail even with status 200.
TEST(KelvoraClient, ErrorAnswersBecomeTheErrorText) {
    struct Case {
        const char* name;
        CannedResponse response;
        std::string text;
        std::optional<int> status;
        std::optional<std::string> code;
        std::optional<std::string> request_id;
        std::string details;
    };
    // Details count only beside the error object: those inside it are ignored, and the stored
    // details stay {}. An empty details object adds nothing to the text either.
    const Case cases[] = {
        {"html 413",
         CannedResponse::html(413, "<html><body>Request Entity Too Large</body></html>"),
         "HTTP 413 / status=413", 413, std::nullopt, std::nullopt, "{}"},
        {"401 without body", CannedResponse::json(401, ""), "HTTP 401 / status=401", 401,
         std::nullopt, std::nullopt, "{}"},
        {"200 with error",
         CannedResponse::json(200, R"({"error": {"message": "残高不足", "code": "no_balance",)"
                                   R"( "requestId": "req-1"}})"),
         "残高不足 / code=no_balance / status=200 / requestId=req-1", 200, "no_balance", "req-1",
         "{}"},
        {"details beside error",
         CannedResponse::json(400, R"({"error": {"message": "bad field", "code": "invalid"},)"
                                   R"( "details": {"field": "min", "limit": 5, "ok": false}})"),
         R"(bad field / code=invalid / status=400 / details={"field": "min", "limit": 5, "ok": false})",
         400, "invalid", std::nullopt, R"({"field": "min", "limit": 5, "ok": false})"},
        {"details inside error",
         CannedResponse::json(400, R"({"error": {"message": "bad", "details": {"a": 1}}})"),
         "bad / status=400", 400, std::nullopt, std::nullopt, "{}"},
        {"error null, empty message",
         CannedResponse::json(500, R"({"error": null, "details": {}})"), "HTTP 500 / status=500",
         500, std::nullopt, std::nullopt, "{}"},
        {"empty message text",
         CannedResponse::json(429, R"({"error": {"message": "", "code": "rate_limited"}})"),
         "HTTP 429 / code=rate_limited / status=429", 429, "rate_limited", std::nullopt, "{}"},
        {"redirect not followed",
         [] {
             // The lambda is called on the spot, because the headers have to be changed after the
             // factory has built the response. The assignment replaces the whole header list.
             CannedResponse r = CannedResponse::html(302, "");
             r.headers = {{"Location", "/elsewhere"}};
             return r;
         }(),
         "HTTP 302 / status=302", 302, std::nullopt, std::nullopt, "{}"},
    };
    FakeService service;
    service.start();
    KelvoraClient client = client_for(service);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One service and one client run through all cases, so the number of requests is measured
        // against the count before this call.
        std::size_t before = service.request_count();
        service.enqueue(c.response);
        KelvoraError error = error_of([&] { client.get_amount(); });
        EXPECT_EQ(std::string(error.what()), c.text);
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.request_id, c.request_id);
        EXPECT_EQ(write_json_compact(error.details), c.details);
        EXPECT_EQ(service.request_count(), before + 1);  // one attempt, nothing followed
    }
}

// A success without a JSON object carries no result; taken as an empty answer it would be
// stored in the ledger as read. An error status without one still says "HTTP {status}".
TEST(KelvoraClient, BodiesThatAreNotObjectsFailTheCall) {
    FakeService service;
    service.start();
    KelvoraClient client = client_for(service);
    // The last body is an object behind a byte order mark. parse_json refuses the mark, so this
    // body counts as no object too.
    for (const char* body : {"", "not json", "[1, 2]", "\xEF\xBB\xBF{\"a\": 1}"}) {
        // Each body is tried with both statuses because the text differs: a 200 has to say that
        // the answer was no object, while a 500 already explains itself by its status.
        for (int status : {200, 500}) {
            SCOPED_TRACE(std::string(body) + " / " + std::to_string(status));
            service.enqueue(CannedResponse::json(status, body));
            try {
                client.get_amount();
                ADD_FAILURE() << "no failure";
            } catch (const KelvoraError& error) {
                EXPECT_EQ(std::string(error.what()),
                          status == 200
                              ? "応答が JSON オブジェクトではありませんでした / status=200"
                              : "HTTP 500 / status=500");
                EXPECT_EQ(error.status, status);
            }
        }
    }
}

// These calls break down before a whole answer is in hand, so the error carries neither status nor
// code, even for "/cut", where a 200 had begun to arrive. The text is a fixed opening followed by
// the reason.
TEST(KelvoraClient, ExchangeFailuresSayWhatHappened) {
    FakeService https(FakeService::Scheme::Https);
    https.start();
    FakeService plain;
    plain.start();
    plain.script([](const ReceivedRequest& request) -> std::optional<CannedResponse> {
        if (request.path == "/cut")
            return CannedResponse::cut_short(200, R"({"data": 1234567})", 5);
        if (request.path == "/stall") return CannedResponse::stall();
        // No value leaves the request to the service's default answer.
        return std::nullopt;
    });
    // The object lives until the end of the test, so the port stays closed while the first case
    // connects to it.
    const tavilo::testkit::ClosedPort refused;
    const int refused_port = refused.port();
    struct Case {
        const char* name;
        std::string base;
        std::string path;
        std::string reason_part;
    };
    // The certificate case fails because its client is given no ca_file. The empty base has an
    // empty reason, which find matches at position 0, so only the opening of its text is checked.
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(refused_port), "/amount",
         "Couldn't connect to server"},
        {"untrusted certificate", https.base_url(), "/amount", "SSL certificate problem"},
        {"body cut short", plain.base_url(), "/cut", "transfer closed"},
        {"stalled answer", plain.base_url(), "/stall", "Operation too slow"},
        {"empty base", "", "/amount", ""},
    };
    KelvoraClientOptions short_wait;
    // One second without progress ends the stalled case, which would otherwise hold up the test
    // for the default wait.
    short_wait.wait_timeout_sec = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client is made outside error_of, so an empty base must get through the constructor
        // and fail only when a request is made.
        KelvoraClient client(creds(c.base), short_wait);
        KelvoraError error = error_of([&] { client._request("GET", c.path); });
        std::string text = error.what();
        // With a start position of 0, rfind matches only at the very beginning of the text.
        EXPECT_EQ(text.rfind("通信に失敗しました: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason_part), std::string::npos) << text;
        EXPECT_EQ(error.message, text);
        EXPECT_FALSE(error.status.has_value());
        EXPECT_FALSE(error.code.has_value());
    }
    // The request to "/stall" is still held in the service; it is let go once the cases are done.
    plain.release_stalled();
    // The same https service, its certificate trusted, works.
    EXPECT_TRUE(client_for(https).get_amount()["balance"].is_integer());
}

// Every address uses a closed port, so both outcomes are errors and no server is needed. A host
// that counts as this machine gets as far as the connection and fails there; any other is turned
// away first, with a code of its own.
TEST(KelvoraClient, BearerKeyGoesOverPlainHttpOnlyToThisMachine) {
    const tavilo::testkit::ClosedPort closed;
    const int port = closed.port();
    struct Case {
        std::string host;
        bool refused_locally;
    };
    const Case cases[] = {
        {"127.0.0.1", false}, {"127.8.9.10", false}, {"localhost", false},
        {"LOCALHOST", false}, {"[::1]", false},      {"10.0.0.1", true},
        {"128.0.0.1", true},  {"example.com", true}, {"127.0.0.1.example.com", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        KelvoraClient client(creds("http://" + c.host + ":" + std::to_string(port)));
        KelvoraError error = error_of([&] { client.get_amount(); });
        if (c.refused_locally) {
            EXPECT_EQ(error.code, "insecure_http_local");
            EXPECT_NE(std::string(error.what()).find("http"), std::string::npos);
        } else {
            EXPECT_EQ(std::string(error.what()).rfind("通信に失敗しました: ", 0), 0u)
                << error.what();
        }
    }
}

// The limit applies to the raw image bytes, not to the longer Base64 text, and is inclusive:
// 18,000,000 bytes are sent, 18,000,001 are not.
TEST(KelvoraClient, ImageSizeLimitIsCheckedLocally) {
    FakeService service;
    service.start();
    service.script([](const ReceivedRequest&) { return CannedResponse::json(200, "{}"); });
    KelvoraClient client = client_for(service);

    std::string image(MAX_IMAGE_BYTES, 'x');
    client.ocr_fields(image, {field_named("x")});
    ASSERT_EQ(service.request_count(), 1u);
    Json sent = parse_json(service.received()[0].body);
    // Comparing with the literal number ties MAX_IMAGE_BYTES to the limit that the message states.
    // In Base64 the image takes 24,000,000 characters, four for every three bytes.
    EXPECT_EQ(testkit::decode_base64(sent["image"].as_string()).size(), 18'000'000u);

    image.push_back('x');
    KelvoraError error = error_of([&] { client.ocr_fields(image, {field_named("x")}); });
    EXPECT_EQ(std::string(error.what()),
              "画像が大きすぎます（18,000,001 バイト）。18,000,000 バイト以下に縮小してから送って"
              "ください。 / code=image_too_large_local");
    EXPECT_EQ(error.code, "image_too_large_local");
    // No status is set, because no server has answered.
    EXPECT_FALSE(error.status.has_value());
    EXPECT_EQ(service.request_count(), 1u);  // nothing sent

    // The prompt has to be given as nullopt here to reach the fourth argument.
    client.ocr_fields(image, {field_named("x")}, std::nullopt, false);  // check switched off
    EXPECT_EQ(service.request_count(), 2u);
}

// Holding the requests makes the test independent of timing: if the client queued its calls behind
// one another, the seventh could not arrive while the first is held, and the wait would run out.
TEST(KelvoraClient, SevenCallsAreInFlightTogether) {
    for (auto scheme : {FakeService::Scheme::Http, FakeService::Scheme::Https}) {
        FakeService service(scheme);
        service.start();
        // Atomic, because the script runs for several requests at the same time.
        std::atomic<int> gathered{0};
        // Each request is held until all seven are in the service at the same time.
        service.script([&](const ReceivedRequest&) -> std::optional<CannedResponse> {
            if (service.wait_for_in_flight(7, std::chrono::seconds(30))) ++gathered;
            return std::nullopt;
        });
        // All threads share this one client, so the test also covers concurrent use of a single
        // object.
        KelvoraClient client = client_for(service);
        std::vector<std::thread> threads;
        std::atomic<int> succeeded{0};
        for (int i = 0; i < 7; ++i) {
            // i is captured by value, since the loop changes it while the threads are starting.
            threads.emplace_back([&, i] {
                if (i == 0)
                    client.get_amount();
                else
                    client.ocr_fields("page " + std::to_string(i), {field_named("x")});
                ++succeeded;
            });
        }
        // The counts are read only after every thread has finished.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(succeeded, 7);
        EXPECT_EQ(gathered, 7);
        EXPECT_EQ(service.max_in_flight(), 7);
    }
}

// The ten calls mix GET and POST, so a connection opened by a quota query has to serve scans as
// well. With a new connection for each call the count would be 10.
TEST(KelvoraClient, ConnectionsAreReusedBetweenCalls) {
    for (auto scheme : {FakeService::Scheme::Http, FakeService::Scheme::Https}) {
        FakeService service(scheme);
        service.start();
        KelvoraClient client = client_for(service);
        for (int i = 0; i < 6; ++i) client.get_amount();
        for (int i = 0; i < 4; ++i) client.ocr_fields("page", {field_named("x")});
        EXPECT_EQ(service.request_count(), 10u);
        EXPECT_LT(service.connection_count(), 3u);
    }
}

// The service drops the kept-open connection after reading a scan, before any byte of the
// answer. It may have done and billed that scan, so the call fails and is not sent again; the
// next call goes out once.
TEST(KelvoraClient, ScanOnAConnectionClosedUnansweredIsNotSentAgain) {
    struct Case {
        const char* name;
        FakeService::Scheme scheme;
        bool opened_by_scan;  // the connection was last used by a scan, else by GET /amount
    };
    const Case cases[] = {
        {"http, after the quota query", FakeService::Scheme::Http, false},
        {"http, after a scan", FakeService::Scheme::Http, true},
        {"https, after the quota query", FakeService::Scheme::Https, false},
        {"https, after a scan", FakeService::Scheme::Https, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service(c.scheme);
        service.start();
        KelvoraClient client = client_for(service);
        // The scans expected at the service, in order. Each list comparison below also shows that
        // no scan arrived twice.
        std::vector<std::string> sent;
        if (c.opened_by_scan) {
            client.ocr_fields("earlier page", {field_named("x")});
            sent.push_back("earlier page");
        } else {
            client.get_amount();
        }

        // Queued only after the first call, which therefore gets an ordinary answer and leaves its
        // connection open for the scan that is to be dropped.
        service.enqueue(CannedResponse::close_unanswered());
        KelvoraError error =
            error_of([&] { client.ocr_fields("dropped page", {field_named("x")}); });
        EXPECT_EQ(std::string(error.what()),
                  "通信に失敗しました: 応答が届く前に接続が切れました"
                  "（二重の課金を避けるため再送していません）");
        EXPECT_EQ(error.message, error.what());
        EXPECT_FALSE(error.status.has_value());
        sent.push_back("dropped page");
        EXPECT_EQ(scanned_images(service), sent);
        // The dropped scan travelled over the connection the previous call had kept open.
        const std::vector<ReceivedRequest> received = service.received();
        // Must hold before the second entry is read. Equal remote ports mean that both requests
        // came from the same client socket.
        ASSERT_GE(received.size(), 2u);
        EXPECT_EQ(received[1].remote_port, received[0].remote_port);

        client.ocr_fields("next page", {field_named("x")});
        sent.push_back("next page");
        EXPECT_EQ(scanned_images(service), sent);
        // The first call, the dropped scan and the next one. This also counts the quota query,
        // which scanned_images leaves out.
        EXPECT_EQ(service.request_count(), 3u);
    }
}

// The key is unset, APPDATA is unset and HOME points to a fresh directory, so nothing set up on
// the machine can supply credentials and the default constructor has to fail.
TEST(KelvoraClient, MissingKeyFailsLikeTheLookup) {
    testsupport::TempDir home;
    testsupport::EnvGuard key("KELVORA_API_KEY", std::nullopt);
    testsupport::EnvGuard appdata("APPDATA", std::nullopt);
    testsupport::EnvGuard home_env("HOME", home.path().string());
    EXPECT_THROW(KelvoraClient(), CredentialsNotFound);

    // This guard covers the same variable as the one named key. Locals are destroyed in reverse
    // order, so the inner guard ends first.
    testsupport::EnvGuard set_key("KELVORA_API_KEY", "from-env");
    testsupport::EnvGuard base("KELVORA_API_BASE", "http://127.0.0.1:1/");
    KelvoraClient client;
    EXPECT_EQ(client.credentials().api_key, "from-env");
    // A base from the environment loses its trailing slash like one passed in.
    EXPECT_EQ(client._url("/amount"), "http://127.0.0.1:1/amount");
}

// A missing, null or wrongly typed member gives an empty object, an empty array or 0 instead of an
// exception, so callers can read an incomplete answer without checking each level.
TEST(OcrResult, AccessorsGiveDefaultsForMissingMembers) {
    struct Case {
        const char* raw;
        const char* values;
        const char* flagged;
        std::pair<long long, long long> size;
    };
    // Numbers are read leniently: the real 3508.0 and the text "640" count as sizes, while true
    // gives 0. A missing height leaves the width intact, as in {10, 0}. An array where values
    // should be an object becomes {}.
    const Case cases[] = {
        {"{}", "{}", "[]", {0, 0}},
        {R"({"data": null})", "{}", "[]", {0, 0}},
        {R"({"data": {"values": null, "review": {"flagged": null}, "image": {"width": 10}}})",
         "{}",
         "[]",
         {10, 0}},
        {R"({"data": {"values": {"b": 1, "a": "x"}, "review": {"flagged": [{"path": "a"}]},)"
         R"( "image": {"width": 2480, "height": 3508.0}}})",
         R"({"b": 1, "a": "x"})",
         R"([{"path": "a"}])",
         {2480, 3508}},
        {R"({"data": {"values": [], "image": {"width": "640", "height": true}}})",
         "{}",
         "[]",
         {640, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        OcrResult result{parse_json(c.raw)};
        EXPECT_EQ(write_json_compact(result.values()), c.values);
        EXPECT_EQ(write_json_compact(result.flagged()), c.flagged);
        EXPECT_EQ(result.image_size(), c.size);
        // These hold for every case, even where data is null or absent.
        EXPECT_TRUE(result.data().is_object());
        EXPECT_TRUE(result.cells().is_object());
        EXPECT_TRUE(result.review().is_object());
    }
}

// Set and unset are kept apart: false and empty strings are sent because they were assigned, while
// the field with only a name sends nothing else.
TEST(FieldSpec, PayloadKeepsOrderAndKinds) {
    FieldSpec full = field_named("amount");
    full.enum_ = std::vector<std::string>{"a", "b"};  // set first: order comes from the payload
    // The limits are Json values, so 0 goes out as an integer and 9.5 as a real; as plain doubles
    // both would be written with a decimal point.
    full.max = Json(9.5);
    full.min = Json(0);
    full.pattern = std::string("^[0-9]+$");
    full.required = false;
    full.label = std::string("");
    full.description = "";
    full.type = "number";
    struct Case {
        FieldSpec field;
        const char* payload;
    };
    const Case cases[] = {
        {field_named("only"), R"({"name": "only"})"},
        {full,
         R"({"name": "amount", "type": "number", "description": "", "label": "", )"
         R"("required": false, "pattern": "^[0-9]+$", "min": 0, "max": 9.5, "enum": ["a", "b"]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_json_compact(c.field.to_payload()), c.payload);
}

// Only the temporary directory exists at first, so dump_json has to create "a" and "b" itself. It
// returns the path it wrote, and the file holds the pretty form with non-ASCII text unescaped.
TEST(Files, DumpJsonAndLoadImageBytes) {
    testsupport::TempDir dir;
    Json value = parse_json(R"({"名前": [1, 2.0], "b": {}})");
    auto path = dump_json(value, dir / "a" / "b" / "answer.json");
    EXPECT_EQ(path, dir / "a" / "b" / "answer.json");
    EXPECT_EQ(testsupport::read_file(path),
              "{\n  \"名前\": [\n    1,\n    2.0\n  ],\n  \"b\": {}\n}");
    EXPECT_EQ(parse_json(load_image_bytes(path)), value);
    // The length is given because the first byte is NUL; without it the string would be empty. The
    // file has to come back with all six bytes, so neither writing nor reading may treat it as
    // text.
    std::string binary("\x00\xff\x89PNG", 6);
    testsupport::write_file(dir / "image.bin", binary);
    EXPECT_EQ(load_image_bytes(dir / "image.bin"), binary);
    EXPECT_ANY_THROW(load_image_bytes(dir / "missing.png"));
}

TEST(FakeService, DefaultAnswersArePlausibleAndDeterministic) {
    FakeService service;
    service.start();
    KelvoraClient client = client_for(service);
    std::vector<FieldSpec> fields = {field_named("issue_date"), field_named("total_amount")};
    fields[0].type = "date";
    fields[1].type = "number";
    // A PNG header of 640 x 480 followed by varying bytes.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x02\x80\0\0\x01\xe0", 24);
    // Collected over all pages, because a single answer shows only some of the reasons.
    std::set<std::string> reasons;
    bool some_unverified = false;
    // The page number changes the image bytes and with them the answer, so 200 pages give the
    // rarer outcomes a chance to appear.
    for (int page = 0; page < 200; ++page) {
        std::string bytes = png + std::to_string(page);
        OcrResult first = client.ocr_fields(bytes, fields);
        // The first three pages are sent a second time: the same bytes and fields must give the
        // same answer. This is why the service counts 203 scans and not 200.
        if (page < 3) {
            EXPECT_EQ(client.ocr_fields(bytes, fields).raw, first.raw);
        }
        // The size is read from the end of the header: 0x0280 is 640 and 0x01E0 is 480.
        EXPECT_EQ(first.image_size(), (std::pair<long long, long long>{640, 480}));
        for (const auto& [name, cell] : first.cells().as_object()) {
            EXPECT_TRUE(name == "issue_date" || name == "total_amount");
            for (const Json& reason : cell["review"]["reasons"].as_array())
                reasons.insert(reason.as_string());
            // A cell without "verified" yields a default value, which is not equal to false, so
            // only an explicit false counts.
            if (cell["verified"] == Json(false)) some_unverified = true;
            // A cell may come without a quad; the corner checks apply where there is one.
            if (!cell["quad"].is_array()) continue;
            for (const Json& corner : cell["quad"].as_array()) {
                for (const char* axis : {"x", "y"}) {
                    // Corners are on a scale from 0 to 1000 with both ends included, whatever the
                    // pixel size of the image.
                    EXPECT_GE(corner[axis].as_double(), 0);
                    EXPECT_LE(corner[axis].as_double(), 1000);
                }
            }
        }
    }
    EXPECT_GE(reasons.size(), 12u);  // every listed reason, and an unlisted one, now and then
    EXPECT_TRUE(some_unverified);
    EXPECT_EQ(client.get_amount()["free"]["remaining"], Json(0));  // 203 scans used
}

// A broken or hostile server's huge answer fails only its call and is never held whole: reading
// stops as soon as the body passes MAX_ANSWER_BYTES, whether its length was announced or not.
TEST(KelvoraClient, AnswerLargerThanTheCapFailsOnlyThatCall) {
    FakeService service;
    service.start();
    KelvoraClient client = client_for(service);
    std::vector<std::string> sent;
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "length announced" : "length not announced");
        // A body of exactly MAX_ANSWER_BYTES is still accepted, which makes the cap inclusive.
        service.enqueue(CannedResponse::huge(MAX_ANSWER_BYTES, announced));
        OcrResult at_cap = client.ocr_fields("page at the cap", {field_named("x")});
        // The 11 bytes are what surrounds the padding: {"pad": ""} has eleven characters.
        EXPECT_EQ(at_cap.raw["pad"].as_string().size(), MAX_ANSWER_BYTES - 11);
        sent.push_back("page at the cap");

        // One byte over the cap tests the boundary; 100 MB is large enough for a body held whole
        // to stand out in the memory figure.
        for (std::size_t size : {MAX_ANSWER_BYTES + 1, std::size_t{100'000'000}}) {
            SCOPED_TRACE(size);
            service.enqueue(CannedResponse::huge(size, announced));
            // The peak never falls by itself, so without the reset an earlier, larger peak could
            // hide the rise caused by this call.
            reset_peak_memory();
            const std::size_t before = peak_memory();
            KelvoraError error =
                error_of([&] { client.ocr_fields("huge page", {field_named("x")}); });
            // The peak can only grow after the reset, so the unsigned subtraction does not wrap
            // around.
            const std::size_t rise = peak_memory() - before;
            EXPECT_EQ(std::string(error.what()),
                      "通信に失敗しました: 応答が大きすぎます（8 MB を超えました）");
            EXPECT_FALSE(error.status.has_value());
            // If the peak could not be read, both figures would be 0 and the bound below would
            // hold without anything having been measured.
            ASSERT_GT(before, 0u);
            // Well below the 100 MB body; the bound leaves room for the sanitizers' overhead
            // and the in-process service's own buffers (held whole, the rise passed 300 MB).
            EXPECT_LT(rise, 60'000'000u) << "peak memory rose by " << rise << " bytes";
            sent.push_back("huge page");
        }
        // The next call is answered as ever.
        EXPECT_TRUE(client.get_amount()["balance"].is_integer());
    }
    EXPECT_EQ(scanned_images(service), sent);  // each scan sent once
}

// A server that trickles its answer fast enough to pass the low-speed limit is cut off at the
// call's deadline: the allowance, plus the body's time at SLOWEST_UPLOAD_BYTES_PER_SEC.
TEST(KelvoraClient, TricklingAnswerFailsAtTheDeadline) {
    FakeService service;
    service.start();
    KelvoraClientOptions options;
    options.wait_timeout_sec = 1;  // five bytes a second pass it
    // The fixed part of the deadline; the time granted for the upload is added to it.
    options.call_allowance_sec = 1;
    KelvoraClient client = client_for(service, options);
    // Ten seconds at a byte every 200 ms.
    const std::string answer =
        R"({"data": {"values": {}}, "pad": ")" + std::string(15, ' ') + "\"}";
    // The duration depends on this length: 50 bytes at 200 ms each make ten seconds, far beyond
    // the longest deadline of three.
    ASSERT_EQ(answer.size(), 50u);
    struct Case {
        const char* name;
        std::optional<std::string> image;  // none: the quota query
        long deadline_sec;
    };
    // Only whole seconds of upload time are added: "page" needs a small fraction of a second and
    // keeps the bare allowance of 1.
    const Case cases[] = {
        {"quota query", std::nullopt, 1},
        {"small scan", "page", 1},
        // 48,000 bytes are 64,000 in Base64: two more seconds at 32,000 bytes a second.
        {"larger scan", std::string(48'000, 'p'), 3},
    };
    std::vector<std::string> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.enqueue(CannedResponse::trickle(answer, std::chrono::milliseconds(200)));
        // The failure has to come from the deadline, not from the low-speed limit, whose text is a
        // different one in the test of exchange failures.
        KelvoraError error = error_of([&] {
            if (c.image)
                client.ocr_fields(*c.image, {field_named("x")});
            else
                client.get_amount();
        });
        // The trickle would last ten seconds; the text names the deadline sized to the upload.
        // No time is asserted here: curl's clock and this one differ by milliseconds.
        EXPECT_EQ(std::string(error.what()),
                  "通信に失敗しました: 応答が時間内に終わりませんでした（" +
                      std::to_string(c.deadline_sec) + " 秒）");
        if (c.image) sent.push_back(*c.image);
    }
    EXPECT_EQ(scanned_images(service), sent);  // each scan sent once
    // The client remains usable after three calls that were cut off.
    EXPECT_TRUE(client.get_amount()["balance"].is_integer());
}

// Credentials that could forge header lines, change the address or hand the key to someone else
// are refused when the client is made, whatever their source; the text names what is wrong and
// where the credentials came from, never the key.
TEST(KelvoraClient, UnusableCredentialsAreRefusedBeforeAnyCall) {
    FakeService service;
    service.start();
    const std::string base = service.base_url();
    // The address without its scheme, so that the cases can put another scheme or user information
    // in front of it.
    const std::string host_port = base.substr(std::string("http://").size());
    using namespace credential_texts;
    const std::string &key_break = KEY_BREAK, &key_control = KEY_CONTROL, &base_break = BASE_BREAK,
                      &base_control = BASE_CONTROL, &user_info = USER_INFO, &not_http = NOT_HTTP;
    struct Case {
        const char* name;
        std::string key, base;
        std::string problem;  // empty: accepted
    };
    // NEL and LS are line breaks outside ASCII, U+0085 as C2 85 and U+2028 as E2 80 A8, so looking
    // for CR and LF alone would miss them. Other control characters have a text of their own. The
    // NUL case states its length of 10, or the key would end after "sk-".
    const Case cases[] = {
        {"line feed in the key", "sk-secret\nX-Other: 1", base, key_break},
        {"carriage return in the key", "sk-secret\r", base, key_break},
        {"NEL in the key", "sk-secret\xC2\x85", base, key_break},
        {"LS in the key", "sk-\xE2\x80\xA8secret", base, key_break},
        {"tab in the key", "sk-\tsecret", base, key_control},
        {"NUL in the key", std::string("sk-\0secret", 10), base, key_control},
        {"escape in the key", "sk-\x1Bsecret", base, key_control},
        {"U+001F in the key", "sk-secret\x1F", base, key_control},
        {"DEL in the key", "sk-secret\x7F", base, key_control},
        {"line feed in the address", "sk-secret", base + "\n", base_break},
        {"CR LF in the address", "sk-secret", base + "/v1\r\nHost: elsewhere", base_break},
        {"tab in the address", "sk-secret", base + "/\tv1", base_control},
        {"DEL in the address", "sk-secret", base + "/v1\x7F", base_control},
        {"user and password", "sk-secret", "http://user:secret@" + host_port, user_info},
        {"user only", "sk-secret", "https://user@" + host_port, user_info},
        {"empty user info", "sk-secret", "https://@" + host_port, user_info},
        {"no scheme", "sk-secret", host_port, not_http},
        {"other scheme", "sk-secret", "ftp://" + host_port, not_http},
        {"file address", "sk-secret", "file:///etc/hosts", not_http},
        {"spaces and non-ASCII in the key", "sk- 新しい 鍵 ", base, ""},
        {"HTTP in capitals to this machine", "sk-secret", "HTTP://" + host_port, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted case makes a real call, which shows that the credentials work and not merely
        // that the constructor let them through.
        if (c.problem.empty()) {
            EXPECT_TRUE(
                KelvoraClient(Credentials{c.key, c.base, "テスト"}).get_amount().is_object());
            continue;
        }
        // Only the constructor runs here, so the refusal cannot come from a later call.
        KelvoraError error = error_of([&] { KelvoraClient(Credentials{c.key, c.base, "テスト"}); });
        EXPECT_EQ(error.message, c.problem + "（テスト）");
        EXPECT_EQ(error.code, "invalid_credentials_local");
        // Every refused key contains this word, as does the password in one of the addresses, so
        // finding it would mean that the text gives them away.
        EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
    EXPECT_EQ(service.request_count(), 2u);  // only the accepted ones called
}

// Scheme names are case-insensitive: "HTTP://" is plain http, so the key goes only to this
// machine over it, and "HTTPS://" is https.
TEST(KelvoraClient, SchemeCountsWhateverItsCase) {
    const tavilo::testkit::ClosedPort closed;
    const int port = closed.port();
    // Both hosts are refused before a connection is tried, so the closed port is never what makes
    // the call fail.
    for (std::string far : {"HTTP://10.0.0.1:", "Http://example.com:"}) {
        SCOPED_TRACE(far);
        KelvoraClient client(creds(far + std::to_string(port)));
        KelvoraError error = error_of([&] { client.get_amount(); });
        EXPECT_EQ(error.code, "insecure_http_local");
    }
    FakeService secure(FakeService::Scheme::Https);
    secure.start();
    KelvoraClientOptions trusted;
    trusted.ca_file = secure.ca_file();
    // The address is put together by hand to get the scheme in capitals, so the certificate
    // authority file has to be set here as well.
    KelvoraClient client(creds("HTTPS://127.0.0.1:" + std::to_string(secure.port())), trusted);
    EXPECT_TRUE(client.get_amount()["balance"].is_integer());
    client.ocr_fields("page", {field_named("x")});
    // The query and the scan both arrived, so the capital scheme works for GET and POST.
    EXPECT_EQ(secure.request_count(), 2u);
}

// Proxy variables in the environment never divert the key: each call goes straight to the
// configured address (the proxy named here refuses every connection).
TEST(KelvoraClient, ProxyVariablesDoNotDivertTheCall) {
    const tavilo::testkit::ClosedPort closed_proxy;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_proxy.port());
    // curl takes its proxy from variables such as these unless it is told otherwise, so a call
    // that followed one of them would fail at the closed port.
    testsupport::EnvGuard http_proxy("http_proxy", proxy);
    testsupport::EnvGuard https_proxy("HTTPS_PROXY", proxy);
    testsupport::EnvGuard all_proxy("ALL_PROXY", proxy);
    // Both spellings are unset, because an exemption for local addresses already in the
    // environment would let the calls through whether or not the client ignores the proxy.
    testsupport::EnvGuard no_proxy("NO_PROXY", std::nullopt);
    testsupport::EnvGuard no_proxy_lower("no_proxy", std::nullopt);
    for (auto scheme : {FakeService::Scheme::Http, FakeService::Scheme::Https}) {
        FakeService service(scheme);
        service.start();
        const std::string base = service.base_url();
        const std::size_t colon = base.find(':');
        std::string upper_scheme = base.substr(0, colon);
        // Only the part before the colon is changed, so both addresses lead to the same service.
        for (char& ch : upper_scheme) ch = static_cast<char>(std::toupper(ch));
        for (const std::string& address : {base, upper_scheme + base.substr(colon)}) {
            SCOPED_TRACE(address);
            KelvoraClientOptions options;
            if (!service.ca_file().empty()) options.ca_file = service.ca_file();
            KelvoraClient client(creds(address), options);
            // An error is recorded with its text and the loop goes on, so each address is tried
            // even when an earlier one fails.
            try {
                EXPECT_TRUE(client.get_amount()["balance"].is_integer());
                client.ocr_fields("page", {field_named("x")});
            } catch (const KelvoraError& error) {
                ADD_FAILURE() << error.what();
            }
        }
        // Two spellings with two calls each: all four reached the service itself.
        EXPECT_EQ(service.request_count(), 4u);
    }
}
