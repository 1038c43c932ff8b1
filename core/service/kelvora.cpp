#include "core/service/kelvora.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/service/body_once.h"
#include "core/service/exchange_failure.h"

namespace tavilo {

namespace {

// "18000001" -> "18,000,001"
std::string with_thousands(std::size_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string base64(const std::string& bytes) {
    // Whole chunks of three bytes, so padding only ever appears at the very end.
    constexpr std::size_t CHUNK = 3 * 1024 * 1024;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::string buffer(CHUNK / 3 * 4 + 1, '\0');
    for (std::size_t pos = 0; pos < bytes.size(); pos += CHUNK) {
        std::size_t n = std::min(CHUNK, bytes.size() - pos);
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                      static_cast<int>(n));
        out.append(buffer.data(), static_cast<std::size_t>(written));
    }
    return out;
}

std::optional<std::string> text_member(const Json& object, std::string_view name) {
    const Json& value = object[name];
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.as_string();
    return write_json_compact(value);
}

Json payload_text_or_list(const TextOrList& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return Json(*text);
    Json list = Json::array();
    for (const auto& item : std::get<std::vector<std::string>>(value)) list.push_back(item);
    return list;
}

const Json& member_of_kind(const Json& parent, std::string_view name, Json::Kind kind) {
    static const Json empty_object = Json::object();
    static const Json empty_array = Json::array();
    const Json& value = parent[name];
    if (value.kind() == kind) return value;
    return kind == Json::Kind::Array ? empty_array : empty_object;
}

long long to_integer(const Json& value) {
    if (value.is_integer()) {
        if (auto n = value.as_int64()) return *n;
        return 0;
    }
    if (value.is_real()) {
        double d = value.as_double();
        return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<long long>(d) : 0;
    }
    if (value.is_string()) {
        long long n = 0;
        const std::string& text = value.as_string();
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        return ec == std::errc() && end == text.data() + text.size() ? n : 0;
    }
    return 0;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_loopback_host(std::string host) {
    host = lower(std::move(host));
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted form, as curl normalises it.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= host.size()) {
        std::size_t dot = std::min(host.find('.', pos), host.size());
        int octet = -1;
        auto [end, ec] = std::from_chars(host.data() + pos, host.data() + dot, octet);
        if (ec != std::errc() || end != host.data() + dot || octet < 0 || octet > 255) return false;
        ++parts;
        pos = dot + 1;
    }
    return parts == 4;
}

std::string exchange_failure(const std::string& reason) { return "通信に失敗しました: " + reason; }

// The reason given when a request was not sent again (see refuse_rewind); curl's own text
// for it only names the refused rewind.
constexpr const char* CONNECTION_DIED_UNANSWERED =
    "応答が届く前に接続が切れました（二重の課金を避けるため再送していません）";

std::string answer_too_large() {
    return "応答が大きすぎます（" + std::to_string(MAX_ANSWER_BYTES / 1'000'000) +
           " MB を超えました）";
}

std::string answer_too_late(std::chrono::seconds deadline) {
    return "応答が時間内に終わりませんでした（" + std::to_string(deadline.count()) + " 秒）";
}

// Refuses to put the bearer key on the wire unencrypted, except to this machine.
void check_transport(const std::string& url) {
    CURLU* parsed = curl_url();
    CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        std::string reason = curl_url_strerror(rc);
        curl_url_cleanup(parsed);
        throw KelvoraError(exchange_failure(address_reason(reason, url)));
    }
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed, CURLUPART_HOST, &host, 0);
    // Scheme names are case-insensitive: "HTTP://" is plain http too.
    bool plain_http = scheme && lower(scheme) == "http";
    std::string host_text = host ? host : "";
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    if (plain_http && !is_loopback_host(host_text))
        throw KelvoraError("APIキーを暗号化されない http で送ることはできません（宛先 " +
                               host_text + "）。https:// で始まるアドレスを設定してください。",
                           std::nullopt, "insecure_http_local");
}

// The answer body as it arrives, up to MAX_ANSWER_BYTES.
struct Received {
    std::string body;
    bool too_large = false;
};

// Stops the transfer as soon as the body would pass the cap: a body of unannounced length (or
// longer than announced) is never held whole.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* received = static_cast<Received*>(target);
    const std::size_t n = size * count;
    if (n > MAX_ANSWER_BYTES - received->body.size()) {
        received->too_large = true;
        return CURL_WRITEFUNC_ERROR;  // the call ends with CURLE_WRITE_ERROR
    }
    received->body.append(data, n);
    return n;
}

// Refuses credentials that could forge header lines, change the address or hand the key to
// someone else; the last gate, whatever their source.
Credentials checked(Credentials credentials) {
    if (auto problem = credentials_problem(credentials.api_key, credentials.api_base))
        throw KelvoraError(*problem + "（" + credentials.source + "）", std::nullopt,
                           "invalid_credentials_local");
    return credentials;
}

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- KelvoraError ----

KelvoraError::KelvoraError(std::string message_, std::optional<int> status_,
                           std::optional<std::string> code_, std::optional<std::string> request_id_,
                           Json details_)
    : std::runtime_error(error_text(message_, status_, code_, request_id_, details_)),
      message(std::move(message_)),
      status(status_),
      code(std::move(code_)),
      request_id(std::move(request_id_)),
      details(details_.is_null() ? Json::object() : std::move(details_)) {}

std::string KelvoraError::error_text(const std::string& message, std::optional<int> status,
                                     const std::optional<std::string>& code,
                                     const std::optional<std::string>& request_id,
                                     const Json& details) {
    std::vector<std::string> parts;
    if (!message.empty()) parts.push_back(message);
    if (code && !code->empty()) parts.push_back("code=" + *code);
    if (status && *status != 0) parts.push_back("status=" + std::to_string(*status));
    if (request_id && !request_id->empty()) parts.push_back("requestId=" + *request_id);
    if (!details.is_empty_value()) parts.push_back("details=" + write_json_compact(details));
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : " / ") + part;
    return text;
}

// ---- FieldSpec and OcrResult ----

Json FieldSpec::to_payload() const {
    Json payload = Json::object();
    payload.set("name", name);
    if (type) payload.set("type", *type);
    if (description) payload.set("description", *description);
    if (label) payload.set("label", payload_text_or_list(*label));
    if (required) payload.set("required", *required);
    if (pattern) payload.set("pattern", payload_text_or_list(*pattern));
    if (min) payload.set("min", *min);
    if (max) payload.set("max", *max);
    if (enum_) {
        Json list = Json::array();
        for (const auto& item : *enum_) list.push_back(item);
        payload.set("enum", std::move(list));
    }
    return payload;
}

const Json& OcrResult::data() const { return member_of_kind(raw, "data", Json::Kind::Object); }
const Json& OcrResult::values() const {
    return member_of_kind(data(), "values", Json::Kind::Object);
}
const Json& OcrResult::cells() const { return member_of_kind(data(), "cells", Json::Kind::Object); }
const Json& OcrResult::review() const {
    return member_of_kind(data(), "review", Json::Kind::Object);
}
const Json& OcrResult::flagged() const {
    return member_of_kind(review(), "flagged", Json::Kind::Array);
}
std::pair<long long, long long> OcrResult::image_size() const {
    const Json& image = data()["image"];
    return {to_integer(image["width"]), to_integer(image["height"])};
}

// ---- The session: a pool of curl handles ----

// Each call borrows one easy handle; a handle keeps its own open connections, so concurrent
// calls never share a connection cache (which curl does not support across threads), while
// DNS answers and TLS sessions are shared under locks.
class KelvoraClient::Session {
  public:
    Session(const Credentials& credentials, KelvoraClientOptions options)
        : options_(std::move(options)) {
        global_init_once();
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        std::string authorization = "Authorization: Bearer " + credentials.api_key;
        headers_ = curl_slist_append(headers_, authorization.c_str());
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip
    }

    ~Session() {
        for (CURL* handle : idle_) curl_easy_cleanup(handle);
        curl_share_cleanup(share_);
        curl_slist_free_all(headers_);
    }

    struct Answer {
        long status = 0;
        std::string body;
    };

    Answer perform(const std::string& method, const std::string& url, const std::string* body) {
        CURL* handle = acquire();
        struct Return {
            Session& session;
            CURL* handle;
            ~Return() { session.release(handle); }
        } give_back{*this, handle};

        curl_easy_reset(handle);  // options only; open connections stay
        char error[CURL_ERROR_SIZE] = {};
        Received received;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_SHARE, share_);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file->c_str());
        // The key goes to the configured address only: proxy variables in the environment
        // (http_proxy, HTTPS_PROXY, ALL_PROXY) must not divert it elsewhere.
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_sec);
        // A limit on each silence; the deadline below bounds the whole exchange, sized to the
        // upload, since a large scan on a slow line may take long.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, options_.wait_timeout_sec);
        const std::size_t body_size = body ? body->size() : 0;
        const std::chrono::seconds deadline(
            options_.call_allowance_sec +
            static_cast<long>(body_size / SLOWEST_UPLOAD_BYTES_PER_SEC));
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::chrono::milliseconds(deadline).count()));
        // An announced Content-Length above the cap ends the call before the body is read;
        // collect_body catches bodies of unannounced or false length.
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(MAX_ANSWER_BYTES));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
        static const std::string no_body;
        BodyOnce upload(body ? *body : no_body);
        if (method == "GET") {
            // Free to repeat: curl may send it again on a new connection.
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        } else {
            // At most once (an empty body needs no rewind and may still be repeated; every
            // scan has a body).
            if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
            upload.attach_to(handle);
        }
        const auto started = std::chrono::steady_clock::now();
        CURLcode rc = curl_easy_perform(handle);
        if (rc == CURLE_SEND_FAIL_REWIND)
            throw KelvoraError(exchange_failure(CONNECTION_DIED_UNANSWERED));
        if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && received.too_large))
            throw KelvoraError(exchange_failure(answer_too_large()));
        // The same code reports a connect time-out and a silence; only the deadline takes
        // this long. curl times it on a clock of its own, which may disagree by milliseconds.
        if (rc == CURLE_OPERATION_TIMEDOUT &&
            std::chrono::steady_clock::now() - started + std::chrono::milliseconds(100) >= deadline)
            throw KelvoraError(exchange_failure(answer_too_late(deadline)));
        if (rc != CURLE_OK)
            throw KelvoraError(
                exchange_failure(exchange_reason(rc, error[0] ? error : curl_easy_strerror(rc))));
        Answer answer;
        answer.body = std::move(received.body);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
        return answer;
    }

  private:
    CURL* acquire() {
        {
            std::lock_guard lock(pool_mutex_);
            if (!idle_.empty()) {
                CURL* handle = idle_.back();
                idle_.pop_back();
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (!handle)
            throw KelvoraError(
                exchange_failure(exchange_reason(CURLE_FAILED_INIT, "curl_easy_init")));
        return handle;
    }

    void release(CURL* handle) {
        std::lock_guard lock(pool_mutex_);
        idle_.push_back(handle);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Session*>(self)->share_locks_[data % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Session*>(self)->share_locks_[data % CURL_LOCK_DATA_LAST].unlock();
    }

    KelvoraClientOptions options_;
    CURLSH* share_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::mutex share_locks_[CURL_LOCK_DATA_LAST];
    std::mutex pool_mutex_;
    std::vector<CURL*> idle_;
};

// ---- KelvoraClient ----

KelvoraClient::KelvoraClient(std::optional<Credentials> credentials, KelvoraClientOptions options)
    : credentials_(checked(credentials ? std::move(*credentials) : load_credentials())),
      session_(std::make_unique<Session>(credentials_, std::move(options))) {}

KelvoraClient::~KelvoraClient() = default;

std::string KelvoraClient::_url(std::string_view path) const {
    std::string_view base = credentials_.api_base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

Json KelvoraClient::_request(const std::string& method, std::string_view path,
                             std::optional<Json> payload) const {
    std::string url = _url(path);
    check_transport(url);
    std::optional<std::string> body;
    if (payload) body = write_json_ascii(*payload);
    payload.reset();
    Session::Answer answer = session_->perform(method, url, body ? &*body : nullptr);

    std::optional<Json> body_json = try_parse_json(answer.body);
    const bool body_is_object = body_json && body_json->is_object();
    Json parsed = body_is_object ? std::move(*body_json) : Json::object();
    int status = static_cast<int>(answer.status);
    // Redirects are not followed, so a 3xx is no answer of the service either.
    bool failed = status < 200 || status >= 300 || parsed.find("error") != nullptr;
    // A success whose body is no JSON object carries no result: taken as an empty answer it
    // would be stored as read and that page never sent again.
    if (!failed && !body_is_object)
        throw KelvoraError("応答が JSON オブジェクトではありませんでした", status);
    if (!failed) return parsed;

    const Json& error = member_of_kind(parsed, "error", Json::Kind::Object);
    const Json& message = error["message"];
    std::string text = message.is_string() && !message.as_string().empty()
                           ? message.as_string()
                           : "HTTP " + std::to_string(status);
    throw KelvoraError(text, status, text_member(error, "code"), text_member(error, "requestId"),
                       parsed["details"]);
}

Json KelvoraClient::get_amount() const { return _request("GET", "/amount"); }

OcrResult KelvoraClient::ocr_fields(const std::string& image_bytes,
                                    const std::vector<FieldSpec>& fields,
                                    std::optional<std::string> prompt,
                                    bool enforce_size_limit) const {
    if (enforce_size_limit && image_bytes.size() > MAX_IMAGE_BYTES)
        throw KelvoraError("画像が大きすぎます（" + with_thousands(image_bytes.size()) +
                               " バイト）。" + with_thousands(MAX_IMAGE_BYTES) +
                               " バイト以下に縮小してから送ってください。",
                           std::nullopt, "image_too_large_local");
    Json request = Json::object();
    request.set("image", base64(image_bytes));
    request.set("imageType", "base64");
    Json payloads = Json::array();
    for (const FieldSpec& field : fields) payloads.push_back(field.to_payload());
    request.set("fields", std::move(payloads));
    if (prompt && !prompt->empty()) request.set("prompt", *prompt);
    return OcrResult{_request("POST", "/ocr/fields", std::move(request))};
}

// ---- Files ----

std::string load_image_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot open", path,
                                                std::make_error_code(std::errc::io_error));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path dump_json(const Json& value, const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::string text = write_json_pretty(value);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out)
        throw std::filesystem::filesystem_error("cannot write", path,
                                                std::make_error_code(std::errc::io_error));
    return path;
}

}  // namespace tavilo
