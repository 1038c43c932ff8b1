#pragma once
// The client of the Kelvora field-extraction service: the free quota query (GET /amount) and
// the billed field extraction (POST /ocr/fields), plus the request and answer types.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/json.h"
#include "core/service/config.h"

namespace tavilo {

// Seconds allowed to establish the connection and, separately, for each wait for answer data.
inline constexpr long REQUEST_TIMEOUT_SEC = 120;
// Largest image ocr_fields sends, in raw bytes before Base64 (decimal, not 18 MiB).
inline constexpr std::size_t MAX_IMAGE_BYTES = 18'000'000;
// Largest answer body read (decimal, 8 MB): answers are a few kilobytes, and a broken or hostile
// server must not be able to fill the memory.
inline constexpr std::size_t MAX_ANSWER_BYTES = 8'000'000;
// Every call ends by a deadline: this allowance (time to connect, then one full wait for the
// answer) plus the time its body takes at the slowest upload rate waited for (32 kB/s, a poor
// mobile link; the largest scan, 24 MB in Base64, gets 750 s more). A server that trickles its
// answer fast enough to pass the low-speed limit cannot hold a call forever.
inline constexpr long CALL_ALLOWANCE_SEC = 2 * REQUEST_TIMEOUT_SEC;
inline constexpr std::size_t SLOWEST_UPLOAD_BYTES_PER_SEC = 32'000;

// A failed service call: an error answer, a failed exchange, or a local refusal.
// what() is the full error text: the present parts joined by " / ".
class KelvoraError : public std::runtime_error {
  public:
    explicit KelvoraError(std::string message, std::optional<int> status = std::nullopt,
                          std::optional<std::string> code = std::nullopt,
                          std::optional<std::string> request_id = std::nullopt,
                          Json details = Json::object());

    std::string message;
    std::optional<int> status;
    std::optional<std::string> code;
    std::optional<std::string> request_id;
    Json details;  // the answer's top-level "details"; an empty object when absent

    static std::string error_text(const std::string& message, std::optional<int> status,
                                  const std::optional<std::string>& code,
                                  const std::optional<std::string>& request_id,
                                  const Json& details);
};

// One text or a list of texts.
using TextOrList = std::variant<std::string, std::vector<std::string>>;

// One field the service is asked for. Absent members are not sent; everything else is.
struct FieldSpec {
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> description;
    std::optional<TextOrList> label;
    std::optional<bool> required;
    std::optional<TextOrList> pattern;
    std::optional<Json> min;  // a JSON number, integer or real, sent as such
    std::optional<Json> max;
    std::optional<std::vector<std::string>> enum_;  // sent as "enum"

    // "name" first, then type, description, label, required, pattern, min, max, enum as present.
    Json to_payload() const;
};

// The parsed body of one /ocr/fields answer, exactly as received. Accessors give an empty
// value for a member that is absent, null or not of the expected kind.
struct OcrResult {
    Json raw;

    const Json& data() const;                            // object
    const Json& values() const;                          // object: field name -> printed value
    const Json& cells() const;                           // object: field name -> cell
    const Json& review() const;                          // object
    const Json& flagged() const;                         // array
    std::pair<long long, long long> image_size() const;  // (width, height), 0 when missing
};

// Settings that only tests change; the tool always uses the defaults.
struct KelvoraClientOptions {
    long connect_timeout_sec = REQUEST_TIMEOUT_SEC;
    long wait_timeout_sec = REQUEST_TIMEOUT_SEC;   // longest time without any data arriving
    long call_allowance_sec = CALL_ALLOWANCE_SEC;  // a call's deadline before its upload time
    std::optional<std::filesystem::path> ca_file;  // trusted certificates instead of the system's
};

// Safe to call from many threads at once: each call takes an idle connection handle from a
// pool (or makes one), so no call waits for another and open connections are reused.
// One attempt per call, no retries, redirects not followed, no proxy, TLS verified. The bearer
// key is never sent over plain http except to a loopback address. An answer larger than
// MAX_ANSWER_BYTES, or not complete by the call's deadline, fails that call.
class KelvoraClient {
  public:
    // Without credentials, load_credentials() is asked (and may throw as it does). Credentials
    // that credentials_problem refuses throw KelvoraError (code "invalid_credentials_local").
    explicit KelvoraClient(std::optional<Credentials> credentials = std::nullopt,
                           KelvoraClientOptions options = {});
    ~KelvoraClient();
    KelvoraClient(const KelvoraClient&) = delete;
    KelvoraClient& operator=(const KelvoraClient&) = delete;

    const Credentials& credentials() const { return credentials_; }

    // GET /amount (free): {"free": {"remaining": n}, "balance": n}. Throws KelvoraError.
    Json get_amount() const;
    // POST /ocr/fields (one billed scan). Throws KelvoraError.
    OcrResult ocr_fields(const std::string& image_bytes, const std::vector<FieldSpec>& fields,
                         std::optional<std::string> prompt = std::nullopt,
                         bool enforce_size_limit = true) const;

    // The base address without trailing "/" followed by path.
    std::string _url(std::string_view path) const;
    // One exchange; the body is write_json_ascii(payload). Gives the answer as an object.
    // The payload is taken by value and dropped once written: a scan's base64 text is not
    // held twice while the answer is awaited.
    Json _request(const std::string& method, std::string_view path,
                  std::optional<Json> payload = std::nullopt) const;

  private:
    class Session;
    Credentials credentials_;
    std::unique_ptr<Session> session_;
};

// The whole content of a file.
std::string load_image_bytes(const std::filesystem::path& path);
// Writes value readably (two-blank indent, UTF-8), creating parent folders; gives the path.
std::filesystem::path dump_json(const Json& value, const std::filesystem::path& path);

}  // namespace tavilo
