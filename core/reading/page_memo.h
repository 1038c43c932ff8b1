#pragma once
// The page-key memo: for each source page once prepared, the ledger key its prepared bytes had.
// A later read of the same source page finds its answer without rendering, resampling or
// encoding anything, and keeps finding it when a library update would prepare other bytes.
// Kept in the ledger's database. Only a hint: a key whose answer the ledger does not hold is
// never taken for a read page.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/intake/pages.h"
#include "core/reading/database.h"
#include "core/reading/store_location.h"

namespace tavilo {

// What preparing a source page gave.
struct MemoEntry {
    std::string content_key;  // the ledger key of the prepared bytes
    int width = 0;            // of the prepared image
    int height = 0;
    bool resized = false;

    bool operator==(const MemoEntry&) const = default;
};

// The memo's key of one page: SHA-256 over the source file's digest, the page's kind and
// place in its file (PageRef::place_in_source), and the fields signature.
std::string page_memo_key(std::string_view source_digest, const PageRef& page,
                          std::string_view fields_signature);

// One entry as a store keeps it, as a move from one store to another carries it.
struct KeptMemoEntry {
    std::string memo_key;
    MemoEntry entry;
    double saved_at = 0;

    bool operator==(const KeptMemoEntry&) const = default;
};

// What keeps the memo: the embedded database or the shared server (store_choice.h).
class MemoStore {
  public:
    virtual ~MemoStore() = default;
    virtual std::optional<MemoEntry> find(const std::string& memo_key) const = 0;
    virtual void remember(const std::string& memo_key, const MemoEntry& entry, double saved_at) = 0;
    // Every entry, in key order.
    virtual void each(const std::function<void(const KeptMemoEntry&)>& visit) const = 0;
    // Adds the entries whose keys are not kept yet, never replacing one that is, all or none;
    // returns how many it added. Throws DatabaseError.
    virtual std::size_t add_missing(const std::vector<KeptMemoEntry>& entries) = 0;
};

// The memo in the embedded database file; its writes are not synced.
std::unique_ptr<MemoStore> open_embedded_memo_store(const std::filesystem::path& database);

class PageMemo {
  public:
    // Opens (or creates) the memo in the database file. Its writes are not synced, and wait
    // only briefly for another writer: a lost entry only costs one more rendering. Throws
    // DatabaseError.
    explicit PageMemo(std::filesystem::path database);
    // The memo wherever the ledger is kept.
    explicit PageMemo(const StoreLocation& location);
    ~PageMemo();
    PageMemo(const PageMemo&) = delete;
    PageMemo& operator=(const PageMemo&) = delete;

    std::optional<MemoEntry> find(const std::string& memo_key) const;
    // Replaces any earlier entry of the key. Throws DatabaseError.
    void remember(const std::string& memo_key, const MemoEntry& entry);

  private:
    std::unique_ptr<MemoStore> store_;
};

// SHA-256 of source files, each read once however many of its pages ask, by any thread. None
// for a file that cannot be read, or that changed while it was read (its pages are then read
// without the memo).
class SourceDigests {
  public:
    std::optional<std::string> of(const std::filesystem::path& file);
    // Whether the file is still as it was when of() digested it: a page loaded since then came
    // from the digested bytes. False when it was never digested or cannot be looked at.
    bool unchanged_since_digest(const std::filesystem::path& file);

  private:
    struct Entry {
        std::once_flag once;
        std::optional<std::string> digest;
        std::optional<std::string> stamp;  // size and modification time when digested
    };
    std::mutex lock_;
    std::map<std::filesystem::path, std::shared_ptr<Entry>> entries_;
};

}  // namespace tavilo
