#include "core/service/config.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/utf8.h"
#include "core/platform/folders.h"
#include "core/platform/whole_file.h"

namespace tavilo {

namespace {

constexpr const char* ENV_SOURCE = "環境変数";

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

// The path as the user types it (backslashes on Windows), in UTF-8.
std::string native(const std::filesystem::path& path) {
    return path_text(std::filesystem::path(path).make_preferred());
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Decodes UTF-8 into code points; none when the bytes are not valid UTF-8.
std::optional<std::u32string> decode_utf8(const std::string& bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::optional<char32_t> cp = tavilo::decode_utf8(bytes, i);
        if (!cp) return std::nullopt;
        out += *cp;
    }
    return out;
}

bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || (c >= 0x1C && c <= 0x1E) ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::u32string_view strip(std::u32string_view text, bool (*drop)(char32_t)) {
    while (!text.empty() && drop(text.front())) text.remove_prefix(1);
    while (!text.empty() && drop(text.back())) text.remove_suffix(1);
    return text;
}

bool is_double_quote(char32_t c) { return c == U'"'; }
bool is_single_quote(char32_t c) { return c == U'\''; }

std::vector<std::u32string_view> split_lines(std::u32string_view text) {
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_line_break(text[i])) continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// "改行" or "制御文字" for the first line break or control character in text, byte by byte so
// that text which is no UTF-8 is checked too; none when there is neither.
std::optional<std::string> unsafe_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && is_line_break(c)) return "改行";
        if (c < 0x20 || c == 0x7F) return "制御文字";
        // NEL, LS and PS in UTF-8: line breaks too.
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") ||
            rest.starts_with("\xE2\x80\xA9"))
            return "改行";
    }
    return std::nullopt;
}

std::optional<std::string> address_problem(const std::string& base) {
    if (auto found = unsafe_character(base))
        return "接続先アドレスに" + *found + "が含まれています";
    CURLU* parsed = curl_url();
    if (!parsed) return "接続先アドレスを確かめられませんでした（メモリ不足）";
    std::optional<std::string> problem;
    const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0);
    char* scheme = nullptr;
    char* host = nullptr;
    char* user = nullptr;
    char* password = nullptr;
    if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_UNSUPPORTED_SCHEME) {
        problem = "接続先アドレスが http:// か https:// で始まる URL ではありません";
    } else if (rc != CURLUE_OK) {
        problem =
            std::string("接続先アドレスを URL として読めません（") + curl_url_strerror(rc) + "）";
    } else {
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
        std::string lower_scheme = scheme ? scheme : "";
        for (char& c : lower_scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An empty user ("https://@host") is user info too.
        const bool has_user = curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_OK ||
                              curl_url_get(parsed, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
        if (lower_scheme != "http" && lower_scheme != "https")
            problem = "接続先アドレスが http:// か https:// で始まる URL ではありません";
        else if (has_user)
            problem = "接続先アドレスにユーザー名やパスワード（…@）を含めることはできません";
        else if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host)
            problem = "接続先アドレスにホスト名がありません";
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(user);
    curl_free(password);
    curl_url_cleanup(parsed);
    return problem;
}

// The found credentials, or Refusal naming what is wrong and where they came from.
template <class Refusal>
Credentials usable(Credentials found) {
    if (auto problem = credentials_problem(found.api_key, found.api_base))
        throw Refusal(*problem + "（" + found.source + "）");
    return found;
}

}  // namespace

std::optional<std::string> credentials_problem(const std::string& api_key,
                                               const std::string& api_base) {
    if (auto found = unsafe_character(api_key)) return "APIキーに" + *found + "が含まれています";
    if (api_base.empty()) return std::nullopt;
    return address_problem(api_base);
}

std::optional<std::filesystem::path> _appdata_env_path() {
    const std::optional<std::filesystem::path> appdata = application_data_root();
    if (!appdata) return std::nullopt;
    return (*appdata / "KelvoraDemo" / "kelvora.env").make_preferred();
}

std::filesystem::path _dev_env_path() {
    return (home_folder() / "secrets" / "kelvora.env").make_preferred();
}

std::map<std::string, std::string> _parse_env_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) throw KeyFileError("キーファイルを読み込めませんでした: " + native(path));
    auto text = decode_utf8(bytes);
    if (!text) throw KeyFileError("キーファイルが UTF-8 ではありません: " + native(path));
    std::u32string_view rest = *text;
    if (!rest.empty() && rest.front() == 0xFEFF) rest.remove_prefix(1);

    std::map<std::string, std::string> values;
    for (std::u32string_view line : split_lines(rest)) {
        line = strip(line, is_white_space);
        if (line.empty() || line.front() == U'#') continue;
        std::size_t equals = line.find(U'=');
        if (equals == std::u32string_view::npos) continue;
        std::u32string_view name = strip(line.substr(0, equals), is_white_space);
        std::u32string_view value = strip(line.substr(equals + 1), is_white_space);
        value = strip(strip(value, is_double_quote), is_single_quote);
        values[encode_utf8(name)] = encode_utf8(value);
    }
    return values;
}

Credentials load_credentials() {
    if (auto key = env("KELVORA_API_KEY"); key && !key->empty())
        return usable<InvalidCredentials>(
            {*key, env("KELVORA_API_BASE").value_or(DEFAULT_API_BASE), ENV_SOURCE});

    std::vector<std::filesystem::path> candidates;
    if (auto appdata = _appdata_env_path()) candidates.push_back(*appdata);
    candidates.push_back(_dev_env_path());

    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        auto values = _parse_env_file(candidate);
        auto key = values.find("KELVORA_API_KEY");
        if (key == values.end() || key->second.empty()) continue;
        auto base = values.find("KELVORA_API_BASE");
        // An unusable key or address stops the search, as an unreadable file does.
        return usable<KeyFileError>({key->second,
                                     base != values.end() ? base->second : DEFAULT_API_BASE,
                                     native(candidate)});
    }

    std::string message = "APIキーが見つかりませんでした。次の場所を探しました:";
    for (const auto& candidate : candidates) message += "\n  - " + native(candidate);
    throw CredentialsNotFound(message);
}

std::filesystem::path save_credentials_to_appdata(const std::string& api_key,
                                                  const std::string& api_base) {
    // Refused before anything is written: a line break in the key would even add lines.
    if (auto problem = credentials_problem(api_key, api_base)) throw InvalidCredentials(*problem);
    auto path = _appdata_env_path();
    if (!path) throw CredentialsNotFound("APPDATA が取得できませんでした");
    std::filesystem::create_directories(path->parent_path());
    // Owner-only from its first byte: the key is never readable by others, nor half written.
    write_file_whole(
        *path, "KELVORA_API_KEY=" + api_key + LINE_END + "KELVORA_API_BASE=" + api_base + LINE_END,
        FileAccess::owner_only);
    return *path;
}

}  // namespace tavilo
