/*
 * Runs a real httplib server on the loopback address and answers its requests from a queue, a
 * script or built-in defaults. start() installs one handler for all routes: it records the
 * request, gets a CannedResponse from answer(), then turns that response's fault into a body
 * provider, a dropped socket or a plain body. Handlers run on many worker threads, so the queue,
 * script, counters and flags they share are guarded by mutex_, and changed_ wakes those waiting on
 * them. start() must succeed before requests can arrive, and stop() releases waiting workers
 * before it joins the listening thread.
 */
#include "testkit/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

#include "core/base/json.h"
#include "testkit/fake_answers.h"
#include "testkit/loopback_cert.h"

namespace tavilo::testkit {

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Built through Json rather than by joining strings, because the message may be an exception's
// text, and a quote in it would break hand-made JSON.
std::string error_body(const char* message, const char* code) {
    Json error = Json::object();
    error.set("message", message);
    error.set("code", code);
    Json body = Json::object();
    body.set("error", std::move(error));
    return write_json_compact(body);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// sin_port is in network byte order: on a little-endian machine port 8080 (0x1F90) would read as
// 36895 (0x901F) without ntohs.
int port_of(const sockaddr_in& address) { return ntohs(address.sin_port); }

// This service's end of the connection that carried `request`: httplib does not hand it to
// handlers, so it is found among the open descriptors by its two port numbers.
std::optional<int> connection_socket(const httplib::Request& request) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        // Plain files and pipes fail getsockname, and the listening socket fails getpeername
        // because it has no peer. The family is checked before the ports are read, since other
        // families lay out their addresses differently.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            local.sin_family != AF_INET ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            continue;
        // Both ports must match in this order, because a client in the same process has a socket
        // with the same pair swapped. With the service on 40000 and the client on 51000, only the
        // end with local 40000 and peer 51000 is ours.
        if (port_of(local) == request.local_port && port_of(peer) == request.remote_port) return fd;
    }
    return std::nullopt;
}

// What a huge answer is sent in at a time.
constexpr std::size_t HUGE_PIECE = 64 * 1024;

// The bytes [offset, offset + length) of a JSON object of `total` bytes: {"pad": "xx…x"}.
std::string huge_piece(std::size_t offset, std::size_t length, std::size_t total) {
    static const std::string head = "{\"pad\": \"";
    static const std::string tail = "\"}";
    // Filler first, then head and tail are laid over whichever positions fall in this piece, so
    // any split of the object gives the same bytes. For total 12, positions 0 to 8 are the head, 9
    // is an x, and 10 and 11 are the tail.
    std::string piece(length, 'x');
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t at = offset + i;
        if (at < head.size()) piece[i] = head[at];
        if (at >= total - tail.size()) piece[i] = tail[at - (total - tail.size())];
    }
    return piece;
}

// Closes the client's connection at once, before httplib writes any answer. /dev/null takes
// over the socket's descriptor number (dup2 closes the socket), so httplib's worker keeps a
// valid descriptor: the answer it still writes goes nowhere and its next read sees the end.
bool drop_connection(const httplib::Request& request) {
    const std::optional<int> socket = connection_socket(request);
    if (!socket) return false;
    const int stand_in = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (stand_in < 0) return false;
    const bool closed = dup2(stand_in, *socket) == *socket;
    // The duplicate keeps /dev/null open under the socket's number, so the first descriptor must
    // be closed or each dropped connection would leak one.
    close(stand_in);
    return closed;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string name) const {
    // Matches only because the handler in start() stores header names through lower(); a
    // ReceivedRequest filled in elsewhere must do the same.
    auto found = headers.find(lower(std::move(name)));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

CannedResponse CannedResponse::json(int status, std::string body) {
    CannedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

CannedResponse CannedResponse::html(int status, std::string body) {
    CannedResponse r = json(status, std::move(body));
    r.content_type = "text/html";
    return r;
}

CannedResponse CannedResponse::cut_short(int status, std::string body, std::size_t sent_bytes) {
    CannedResponse r = json(status, std::move(body));
    r.fault = Fault::CutShort;
    // Clamped so that the provider in start() cannot read past the body: asking for 50 bytes of a
    // 20-byte body sends 20. The size comes from r.body because `body` has been moved from.
    r.sent_bytes = std::min(sent_bytes, r.body.size());
    return r;
}

CannedResponse CannedResponse::stall() {
    CannedResponse r;
    r.fault = Fault::Stall;
    return r;
}

CannedResponse CannedResponse::close_unanswered() {
    CannedResponse r;
    r.fault = Fault::CloseUnanswered;
    return r;
}

CannedResponse CannedResponse::huge(std::size_t bytes, bool announce_length) {
    // The head takes 9 bytes and the tail 2, so 12 leaves one byte of padding. A total below 2
    // would also make the unsigned `total - tail.size()` in huge_piece wrap around.
    if (bytes < 12) throw std::invalid_argument("huge answer: at least 12 bytes");
    CannedResponse r;
    r.fault = Fault::Huge;
    r.huge_bytes = bytes;
    r.announce_length = announce_length;
    return r;
}

CannedResponse CannedResponse::trickle(std::string body, std::chrono::milliseconds interval) {
    CannedResponse r = json(200, std::move(body));
    r.fault = Fault::Trickle;
    r.interval = interval;
    return r;
}

// Keeps httplib out of the header. The pointer is null until start() and may hold an SSLServer
// through its base class.
struct FakeService::Impl {
    std::unique_ptr<httplib::Server> server;
};

FakeService::FakeService(Scheme scheme) : scheme_(scheme), impl_(std::make_unique<Impl>()) {}

FakeService::~FakeService() {
    // Serving must end before the members go, since the handler uses them through `this`. The
    // folder is removed with an error code so that a failed clean-up cannot throw out of the
    // destructor.
    stop();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

void FakeService::start(int port) {
    // stop() leaves the server object in place, so a stopped service cannot be started again
    // either; make a new FakeService instead.
    if (impl_->server) throw std::logic_error("FakeService started twice");
    if (scheme_ == Scheme::Https) {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() /
                  ("tavilo-fake-service-" + std::to_string(random()));
        std::filesystem::create_directories(folder_);
        LoopbackCertificate cert = make_loopback_certificate();
        ca_file_ = folder_ / "cert.pem";
        write_file(ca_file_, cert.cert_pem);
        write_file(folder_ / "key.pem", cert.key_pem);
        // SSLServer loads both files in its constructor, so they have to be written by now. The
        // certificate is self-contained here: the file served is the same one that ca_file() gives
        // clients to trust.
        impl_->server =
            std::make_unique<httplib::SSLServer>(ca_file_.c_str(), (folder_ / "key.pem").c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *impl_->server;
    if (!server.is_valid()) throw std::runtime_error("fake service: server setup failed");
    // Every kept-alive connection holds a worker, so allow plenty of them.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_keep_alive_max_count(100000);
    server.set_tcp_nodelay(true);  // no 40 ms pause between header and body writes
    server.set_read_timeout(60);
    server.set_write_timeout(60);

    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        ReceivedRequest request;
        request.method = req.method;
        request.path = req.path;
        for (const auto& [name, value] : req.headers) request.headers.emplace(lower(name), value);
        request.body = req.body;
        request.received_at = std::chrono::steady_clock::now();
        request.remote_address = req.remote_addr;
        request.remote_port = req.remote_port;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is chosen, so a script that calls received() or
            // request_count() already sees its own request.
            received_.push_back(request);
            // The count is raised and compared under one lock, so no peak is missed: with 2 in
            // flight and a peak of 2, a new request makes both 3. The notification that follows
            // wakes wait_for_in_flight().
            max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        }
        changed_.notify_all();
        CannedResponse reply;
        // A script may throw. Catching it here gives the client a readable 500 and lets the
        // in-flight count below still go down.
        try {
            reply = answer(request);
        } catch (const std::exception& error) {
            reply = CannedResponse::json(500, error_body(error.what(), "fake_failure"));
        }
        {
            std::lock_guard lock(mutex_);
            // In flight means being answered, not being sent: a Huge or Trickle body goes out
            // after this point and is no longer counted.
            --in_flight_;
        }
        changed_.notify_all();

        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.fault == CannedResponse::Fault::CutShort) {
            // httplib calls the provider after this handler has returned and `reply` is gone, so
            // the body is held by a shared pointer that the copyable lambda can own.
            auto body = std::make_shared<std::string>(std::move(reply.body));
            std::size_t sent = reply.sent_bytes;
            res.set_content_provider(
                body->size(), reply.content_type,
                [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // The full size has been announced but only a prefix is written: for 100 bytes
                    // with `sent` 30, bytes 0 to 29 go out and the client is left waiting for 70
                    // more.
                    if (offset < sent) sink.write(body->data() + offset, sent - offset);
                    return false;  // breaks the connection mid-body
                });
        } else if (reply.fault == CannedResponse::Fault::Huge) {
            const std::size_t total = reply.huge_bytes;
            // A write fails once the client has hung up, which ends the answer.
            if (reply.announce_length) {
                res.set_content_provider(
                    total, reply.content_type,
                    [total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        // httplib calls again with a higher offset until `total` is reached, so
                        // each call may write less than `length`, and memory stays at one piece.
                        const std::string piece =
                            huge_piece(offset, std::min(length, HUGE_PIECE), total);
                        return sink.write(piece.data(), piece.size());
                    });
            } else {
                res.set_chunked_content_provider(
                    reply.content_type, [total](std::size_t offset, httplib::DataSink& sink) {
                        // Without an announced length httplib cannot tell where the body ends, so
                        // the provider must say so with done(), which sends the closing chunk.
                        if (offset >= total) {
                            sink.done();
                            return true;
                        }
                        const std::string piece =
                            huge_piece(offset, std::min(total - offset, HUGE_PIECE), total);
                        return sink.write(piece.data(), piece.size());
                    });
            }
        } else if (reply.fault == CannedResponse::Fault::Trickle) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            const std::chrono::milliseconds interval = reply.interval;
            res.set_content_provider(
                body->size(), reply.content_type,
                [this, body, interval](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // The pause comes before each byte, the first included, so 5 bytes at 200 ms
                    // take about a second. When the service stops, nothing more is written and the
                    // false result breaks the connection.
                    return pause_unless_stopping(interval) && sink.write(body->data() + offset, 1);
                });
        } else if (reply.fault == CannedResponse::Fault::Stall) {
            res.status = 503;  // only reached when stop() ends the stall
        } else if (reply.fault == CannedResponse::Fault::CloseUnanswered) {
            if (!drop_connection(req))  // a visible failure rather than an ordinary answer
                res.set_content(error_body("connection not found", "fake_failure"),
                                "application/json");
            // Reaches the client only if the drop failed; otherwise this answer is written to
            // /dev/null.
            res.status = 500;
        } else {
            res.set_content(reply.body, reply.content_type.c_str());
        }
    };
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Put(".*", handle);
    server.Delete(".*", handle);
    server.Patch(".*", handle);

    // Both ways of binding report failure as a value of 0 or less, which the single check below
    // relies on. Binding is done on this thread, so port_ is known when start() returns.
    port_ = port == 0 ? server.bind_to_any_port("127.0.0.1")
                      : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
    // Lets the wait below end if the accept loop returns early, when is_running() might never be
    // seen true. It is shared because the thread outlives this call and sets it at its very end.
    auto listening_ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([&server, listening_ended] {
        server.listen_after_bind();
        *listening_ended = true;
    });
    // stop() only reaches a server whose accept loop runs, so wait for it here.
    while (!server.is_running() && !*listening_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flags are set and announced first because the listening thread finishes only when its
// workers do: one still held in a stall or trickle would make join() hang. A script blocked on
// something of its own is not released. Calling this twice is harmless, as the destructor does
// after an explicit stop().
void FakeService::stop() {
    {
        std::lock_guard lock(mutex_);
        stalls_released_ = true;
        stopping_ = true;
    }
    changed_.notify_all();
    if (impl_->server) impl_->server->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const {
    // Meaningful only after start(), since port_ is 0 until then.
    return std::string(scheme_ == Scheme::Https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
}

void FakeService::set_latency(std::chrono::milliseconds latency) {
    std::lock_guard lock(mutex_);
    latency_ = latency;
}

void FakeService::enqueue(CannedResponse response) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(response));
}

void FakeService::script(ScriptHandler handler) {
    std::lock_guard lock(mutex_);
    script_ = std::move(handler);
}

void FakeService::clear_script() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    script_ = nullptr;
}

void FakeService::release_stalled() {
    {
        std::lock_guard lock(mutex_);
        // The flag is never reset, so this also applies to later stalls: they get their 503
        // without waiting.
        stalls_released_ = true;
    }
    changed_.notify_all();
}

std::vector<ReceivedRequest> FakeService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t FakeService::request_count() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

std::size_t FakeService::connection_count() const {
    std::lock_guard lock(mutex_);
    // Connections are derived from recorded requests: five requests over one kept-alive connection
    // share address and port and count once, while a connection that sent no full request is not
    // counted.
    std::set<std::pair<std::string, int>> connections;
    for (const auto& request : received_)
        connections.emplace(request.remote_address, request.remote_port);
    return connections.size();
}

int FakeService::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

int FakeService::max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
}

std::uint64_t FakeService::scans_used() const {
    std::lock_guard lock(mutex_);
    return scans_used_;
}

bool FakeService::wait_for_in_flight(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Tests the peak, not the current count, so the result holds even if one request leaves before
    // the waiter wakes. It also means that a peak reached earlier in the service's life satisfies
    // the wait at once.
    return changed_.wait_for(lock, timeout, [&] { return max_in_flight_ >= count; });
}

CannedResponse FakeService::answer(const ReceivedRequest& request) {
    std::optional<CannedResponse> reply;
    ScriptHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Taking and removing the front under one lock gives each queued answer to exactly one
        // request, even when several arrive together.
        if (!queue_.empty()) {
            reply = std::move(queue_.front());
            queue_.pop_front();
        } else {
            // Copied so that it can be called without the lock: a script may call received() or
            // wait_for_in_flight(), which lock the same non-recursive mutex and would deadlock. A
            // script replaced meanwhile still finishes on its copy.
            handler = script_;
        }
    }
    if (!reply && handler) reply = handler(request);
    // Returns before the delay below, so set_latency() affects only default answers and `delay`
    // only queued or scripted ones.
    if (!reply) return default_answer(request);
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    if (reply->fault == CannedResponse::Fault::Stall) {
        std::unique_lock lock(mutex_);
        // wait() gives up the mutex while it sleeps, so other requests are still served during a
        // stall.
        changed_.wait(lock, [&] { return stalls_released_; });
    }
    return std::move(*reply);
}

bool FakeService::pause_unless_stopping(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    // Waits on changed_ instead of sleeping, so stop() ends even a long pause at once. wait_for
    // returns the predicate's value, hence the negation: a full pause gives true. Other
    // notifications only recheck the flag.
    return !changed_.wait_for(lock, pause, [&] { return stopping_; });
}

CannedResponse FakeService::default_answer(const ReceivedRequest& request) {
    std::chrono::milliseconds latency;
    {
        std::lock_guard lock(mutex_);
        latency = latency_;
    }
    // Slept on a copy, outside the lock, so delays overlap: ten simultaneous requests at 100 ms
    // take about 100 ms together, not a second.
    if (latency.count() > 0) std::this_thread::sleep_for(latency);

    auto authorization = request.header("Authorization");
    // "Bearer " is 7 characters, so a size of 7 or less means an empty key. Any non-empty key is
    // accepted, and the prefix must match in case.
    if (!authorization || authorization->rfind("Bearer ", 0) != 0 || authorization->size() <= 7)
        return CannedResponse::json(401, error_body("API key missing", "unauthorized"));
    if (request.method == "GET" && request.path == "/amount") {
        std::uint64_t used;
        {
            std::lock_guard lock(mutex_);
            used = scans_used_;
        }
        return CannedResponse::json(200, write_json_compact(fake_amount_answer(used)));
    }
    if (request.method == "POST" && request.path == "/ocr/fields") {
        auto body = try_parse_json(request.body);
        if (!body || !(*body)["image"].is_string() || !(*body)["fields"].is_array())
            return CannedResponse::json(400, error_body("invalid request", "invalid_request"));
        std::string image;
        try {
            image = decode_base64((*body)["image"].as_string());
        } catch (const std::invalid_argument&) {
            return CannedResponse::json(400, error_body("invalid image", "invalid_image"));
        }
        {
            std::lock_guard lock(mutex_);
            // Counted only once the body has parsed and the image has decoded, so a request
            // answered with 400 uses no allowance. Queued and scripted answers never get here and
            // are not counted either.
            ++scans_used_;
        }
        return CannedResponse::json(200,
                                    write_json_compact(fake_ocr_answer(image, (*body)["fields"])));
    }
    // A known path with the wrong method, such as POST /amount, ends here too.
    return CannedResponse::json(404, error_body("not found", "not_found"));
}

}  // namespace tavilo::testkit
