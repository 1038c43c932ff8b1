#pragma once
// The sent-pages ledger: the service's response to every page ever sent, keyed by the bytes
// sent and the field set asked for, so no page content is paid for twice and its values never
// change between runs. It lives in the application's database: each answer is on disk before
// its page counts as done, and several processes share it without losing a write.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/reading/database.h"
#include "core/reading/ledger_files.h"
#include "core/reading/ledger_store.h"
#include "core/reading/store_location.h"

namespace tavilo {

// sent_pages.json in the application's folder: the ledger's file form, which earlier versions
// kept and people and other copies of the tool may hold. Imported, never written.
std::filesystem::path default_ledger_path();

// What one import of a file form took in.
struct LedgerImport {
    std::size_t added = 0;  // entries the ledger did not hold before
    // Entries (or the whole file) left out: what the user must be told, naming the file.
    std::optional<std::string> notice;
};

// SHA-256 over the page bytes, one zero byte and the fields signature (UTF-8), as 64 lowercase
// hexadecimal characters.
std::string content_key(std::string_view data, std::string_view fields_signature);

class Ledger {
  public:
    // Opens the database at `database` (the default when empty). A file form sent_pages.json
    // in the same folder is imported the first time and again whenever it changed since (what
    // the database holds already is kept). Disabled, it opens and writes nothing. Throws
    // DatabaseError when the database cannot be opened.
    explicit Ledger(std::filesystem::path database = {}, bool enabled = true,
                    Durability durability = Durability::synced);
    // The same wherever it is kept. A shared server imports no file form on opening: moving a
    // computer's ledger there is import_from's work.
    explicit Ledger(StoreLocation location, bool enabled = true,
                    Durability durability = Durability::synced);
    static std::unique_ptr<Ledger> load(std::filesystem::path database = {}, bool enabled = true);
    ~Ledger();

    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // The embedded database's file (with a shared server: this computer's, unused).
    const std::filesystem::path& path() const { return location_.file; }
    const StoreLocation& location() const { return location_; }
    bool enabled() const { return enabled_; }
    // Set when a damaged database was kept aside and a new one begun, or when the file form
    // imported on opening held entries that could not be read: the user must be told.
    std::optional<std::string> notice() const;

    // The stored response, as the caller's own copy; none when disabled or not stored.
    std::optional<Json> get(const std::string& key) const;
    // Stores a response with the page label and the wall-clock time, replacing an earlier
    // entry in its place. On disk when it returns. Throws DatabaseError.
    void put(const std::string& key, const Json& response, const std::string& label = "");
    // Removes an entry: the means of having one page sent again.
    void forget(const std::string& key);
    std::size_t size() const;

    // The whole ledger in the file form: one line of JSON in the writer form, entries in the
    // order they first entered.
    std::string export_text() const;
    // export_text() as a parsed value (the file form's top-level object).
    Json entries() const;
    // Writes export_text() to file, owner-only (it holds invoice contents), whole or not at all.
    // Throws LedgerFileWriteRefused, writing nothing, when file is the database, a file beside
    // it or the file form it imports, however the path is spelt (ledger_files.h).
    void export_to(const std::filesystem::path& file) const;
    // Adds the entries of a file form that the ledger does not hold yet, exactly, in file
    // order, entry by entry: an entry that cannot be read is left out and named in the notice,
    // and a file that is no JSON object adds none. Throws DatabaseError.
    LedgerImport import_file(const std::filesystem::path& file);
    // Adds every entry of another ledger that this one does not hold yet, exactly as kept
    // there (answers already here are kept, never replaced). Returns how many it added.
    std::size_t import_from(const Ledger& other);

    // Holds key against every other reader of the same store until the claim goes, waiting
    // while one holds it (the shared server's claims; the embedded store grants at once).
    // None when stopped while waiting.
    std::unique_ptr<KeyClaim> claim(const std::string& key, std::stop_token stop);
    // The same without waiting: none when another holds it.
    std::unique_ptr<KeyClaim> try_claim(const std::string& key);

  private:
    LedgerImport import_text(const std::filesystem::path& file, std::string_view text);
    void import_file_form_if_changed();

    StoreLocation location_;
    bool enabled_;
    std::unique_ptr<LedgerStore> store_;        // none when disabled
    std::optional<std::string> import_notice_;  // set on opening only
};

// The ledger a read keeps its answers in: where chosen_store() says. A shared server that cannot
// be reached fails the read before any request (DatabaseError naming the server), except for a
// read on this computer, which costs nothing: its answers go to the embedded database and
// `notice` says so.
std::shared_ptr<Ledger> open_ledger_for_read(bool enabled, bool free_engine,
                                             std::optional<std::string>& notice);

}  // namespace tavilo
