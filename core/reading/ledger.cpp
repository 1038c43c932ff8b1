#include "core/reading/ledger.h"

#include <openssl/evp.h>

#include <QDateTime>
#include <QDir>
#include <QString>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/platform/whole_file.h"

namespace tavilo {

namespace {

namespace fs = std::filesystem;

fs::path to_path(const QString& text) { return fs::path(text.toStdU16String()); }

// The whole file, or none when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

fs::path default_ledger_path() {
    const QString appdata = qEnvironmentVariable("APPDATA");
    if (!appdata.isEmpty()) return to_path(appdata) / "KelvoraDemo" / "sent_pages.json";
    return to_path(QDir::homePath()) / ".kelvorademo" / "sent_pages.json";
}

std::string content_key(std::string_view data, std::string_view fields_signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const unsigned char separator = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), &separator, 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), fields_signature.data(), fields_signature.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static const char hex[] = "0123456789abcdef";
    std::string key;
    key.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        key += hex[digest[i] >> 4];
        key += hex[digest[i] & 0x0f];
    }
    return key;
}

Ledger::Ledger(fs::path path, bool enabled)
    : path_(path.empty() ? default_ledger_path() : std::move(path)), enabled_(enabled) {
    std::error_code error;
    if (!fs::is_regular_file(path_, error)) return;
    std::optional<std::string> text = read_whole_file(path_);
    // The parser refuses a byte order mark and bytes that are not UTF-8.
    std::optional<Json> parsed = text ? try_parse_json(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) {
        unreadable_file_ = true;
        return;
    }
    root_ = std::move(*parsed);
    const JsonObject& members = root_.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
}

std::unique_ptr<Ledger> Ledger::load(fs::path path, bool enabled) {
    return std::make_unique<Ledger>(std::move(path), enabled);
}

Json Ledger::entries() const {
    std::lock_guard guard(lock_);
    return root_;
}

std::optional<Json> Ledger::get(const std::string& key) const {
    std::lock_guard guard(lock_);
    if (!enabled_) return std::nullopt;
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    // A damaged entry (no response object) is a miss: the page is sent again and replaces it.
    const Json* response = root_.as_object()[found->second].second.find("response");
    if (response == nullptr || !response->is_object()) return std::nullopt;
    return *response;
}

void Ledger::put(const std::string& key, const Json& response, const std::string& label) {
    std::lock_guard guard(lock_);
    if (!enabled_) return;
    Json entry = Json::object();
    entry.set("response", response);
    entry.set("label", label);
    entry.set("sent_at", wall_clock_seconds());
    JsonObject& members = root_.as_object();
    auto found = index_.find(key);
    if (found != index_.end()) {
        members[found->second].second = std::move(entry);
    } else {
        index_.emplace(key, members.size());
        members.emplace_back(key, std::move(entry));
    }
}

void Ledger::forget(const std::string& key) {
    std::lock_guard guard(lock_);
    auto found = index_.find(key);
    if (found == index_.end()) return;
    JsonObject& members = root_.as_object();
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(found->second));
    index_.clear();
    for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
}

fs::path Ledger::save() {
    std::lock_guard guard(lock_);
    if (!enabled_) return path_;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    if (unreadable_file_) keep_unreadable_file_aside();

    // Written beside the old file, synced and renamed over it: an interrupted save leaves the
    // previous ledger whole.
    const std::string text = write_json_compact(root_);
    try {
        write_file_whole(path_, text);
    } catch (const FileWriteError& error) {
        throw fs::filesystem_error(std::string("cannot write the ledger: ") + error.what(), path_,
                                   std::make_error_code(std::errc::io_error));
    }
    return path_;
}

// A file that held something but could not be read may still hold paid responses: it is moved
// to a dated name beside it instead of being overwritten.
void Ledger::keep_unreadable_file_aside() {
    std::error_code error;
    if (fs::exists(path_, error)) {
        const std::string stamp =
            QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString();
        fs::path aside = path_;
        aside += ".unreadable-" + stamp;
        for (int n = 2; fs::exists(aside); ++n) {
            aside = path_;
            aside += ".unreadable-" + stamp + "-" + std::to_string(n);
        }
        fs::rename(path_, aside);  // a failure ends the save before anything is replaced
    }
    unreadable_file_ = false;
}

}  // namespace tavilo
