#pragma once
// A local, Kelvora-compatible service for tests and benchmarks, on 127.0.0.1 at a free port,
// over http or over https with a certificate made for it.
//
//   FakeService svc;                         // or FakeService svc(FakeService::Scheme::Https)
//   svc.start();
//   Credentials creds{"test-key", svc.base_url(), "test"};
//   KelvoraClient client(creds, {.ca_file = svc.ca_file()});   // ca_file only for https
//   ... client.ocr_fields(bytes, INVOICE_FIELDS) ...
//   svc.received();        // what arrived: method, path, headers, body, time, connection
//   svc.max_in_flight();   // most requests handled at the same moment
//
// Without a script it answers GET /amount and POST /ocr/fields like the service would
// (fake_answers.h), after the latency set with set_latency. Scripting, per request:
//   svc.enqueue(CannedResponse::html(413, "<html>…</html>"));   // answers the next request
//   svc.script([](const ReceivedRequest& r) -> std::optional<CannedResponse> { … });
//   svc.enqueue(CannedResponse::huge(100'000'000, false));  // a 100 MB body, chunked
//   svc.enqueue(CannedResponse::trickle(body, std::chrono::milliseconds(200)));  // byte by byte
// Queued answers go first, then the script; a script giving none falls back to the default.
// A handler may block (for example on wait_for_in_flight) to hold requests in flight.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavilo::testkit {

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point received_at;  // when the whole request had arrived
    std::string remote_address;
    int remote_port = 0;  // with remote_address, tells the client's connections apart

    // The first value of a header (any case of the name), or none.
    std::optional<std::string> header(std::string name) const;
};

struct CannedResponse {
    enum class Fault {
        None,
        CutShort,  // announces the whole body, sends `sent_bytes` of it, closes the connection
        Stall,     // answers nothing until release_stalled() or stop()
        // Reads the whole request, then closes the connection without a byte of answer, as a
        // far side does when it drops a kept-open connection in the middle of an exchange.
        CloseUnanswered,
        // A JSON object of `huge_bytes` bytes, made piece by piece as it is sent (never held
        // whole, so it costs this process no memory), with its length announced or chunked.
        Huge,
        // Sends `body` one byte at a time, `interval` apart (ends early when the service stops).
        Trickle,
    };
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before answering
    Fault fault = Fault::None;
    std::size_t sent_bytes = 0;
    std::size_t huge_bytes = 0;
    bool announce_length = true;            // Huge: Content-Length, else chunked
    std::chrono::milliseconds interval{0};  // Trickle: between two bytes

    static CannedResponse json(int status, std::string body);
    static CannedResponse html(int status, std::string body);
    static CannedResponse cut_short(int status, std::string body, std::size_t sent_bytes);
    static CannedResponse stall();
    static CannedResponse close_unanswered();
    static CannedResponse huge(std::size_t bytes, bool announce_length);
    static CannedResponse trickle(std::string body, std::chrono::milliseconds interval);
};

using ScriptHandler = std::function<std::optional<CannedResponse>(const ReceivedRequest&)>;

class FakeService {
  public:
    enum class Scheme { Http, Https };

    explicit FakeService(Scheme scheme = Scheme::Http);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Listens on 127.0.0.1 at `port` (0: any free port) and serves on background threads.
    void start(int port = 0);
    // Ends stalled answers and stops serving. Called by the destructor.
    void stop();

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:PORT" (or https)
    // The certificate a client must trust (https only; empty for http).
    std::filesystem::path ca_file() const { return ca_file_; }

    void set_latency(std::chrono::milliseconds latency);  // for default answers
    void enqueue(CannedResponse response);
    void script(ScriptHandler handler);
    void clear_script();  // queue and script
    void release_stalled();

    std::vector<ReceivedRequest> received() const;
    std::size_t request_count() const;
    std::size_t connection_count() const;  // distinct client connections seen
    int in_flight() const;
    int max_in_flight() const;
    std::uint64_t scans_used() const;  // default /ocr/fields answers given
    // Waits until at least `count` requests have been in flight at the same moment (so a
    // handler can hold its request until the others arrived); false on time-out.
    bool wait_for_in_flight(int count, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    CannedResponse answer(const ReceivedRequest& request);
    CannedResponse default_answer(const ReceivedRequest& request);
    // Waits `pause`; false when the service stops meanwhile.
    bool pause_unless_stopping(std::chrono::milliseconds pause);

    Scheme scheme_;
    int port_ = 0;
    std::filesystem::path folder_;  // holds the certificate files
    std::filesystem::path ca_file_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::chrono::milliseconds latency_{0};
    std::deque<CannedResponse> queue_;
    ScriptHandler script_;
    std::vector<ReceivedRequest> received_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    std::uint64_t scans_used_ = 0;
    bool stalls_released_ = false;
    bool stopping_ = false;
};

}  // namespace tavilo::testkit
