#pragma once
// The sent-pages ledger: the service's response to every page ever sent, keyed by the bytes
// sent and the field set asked for, so no page content is paid for twice and its values never
// change between runs.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/json.h"

namespace tavilo {

// sent_pages.json under %APPDATA%/KelvoraDemo, or under ~/.kelvorademo without APPDATA.
std::filesystem::path default_ledger_path();

// SHA-256 over the page bytes, one zero byte and the fields signature (UTF-8), as 64 lowercase
// hexadecimal characters.
std::string content_key(std::string_view data, std::string_view fields_signature);

class Ledger {
  public:
    // Reads the file at `path` (the default path when empty). A missing, unreadable or invalid
    // file gives an empty ledger; an unreadable one is kept aside by the first save.
    explicit Ledger(std::filesystem::path path = {}, bool enabled = true);
    static std::unique_ptr<Ledger> load(std::filesystem::path path = {}, bool enabled = true);

    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool enabled() const { return enabled_; }
    // A snapshot of the whole map (the file's top-level object).
    Json entries() const;

    // The stored response, as the caller's own copy; none when disabled or not stored.
    std::optional<Json> get(const std::string& key) const;
    // Stores a response with the page label and the wall-clock time; replaces in place.
    void put(const std::string& key, const Json& response, const std::string& label = "");
    // Writes the whole map (never when disabled) and returns the path. The old file stays whole
    // until the new one is complete.
    std::filesystem::path save();
    // Removes an entry, enabled or not; reaches the file with the next save.
    void forget(const std::string& key);

  private:
    void keep_unreadable_file_aside();

    std::filesystem::path path_;
    bool enabled_;
    mutable std::mutex lock_;
    Json root_ = Json::object();
    std::unordered_map<std::string, std::size_t> index_;  // key -> position in root_
    bool unreadable_file_ = false;                        // the file existed but could not be used
};

}  // namespace tavilo
