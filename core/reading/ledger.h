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
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/reading/database.h"
#include "core/reading/ledger_files.h"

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
    static std::unique_ptr<Ledger> load(std::filesystem::path database = {}, bool enabled = true);
    ~Ledger();

    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    const std::filesystem::path& path() const { return path_; }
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

  private:
    struct Statements;
    LedgerImport import_text(const std::filesystem::path& file, std::string_view text);
    void import_file_form_if_changed();

    std::filesystem::path path_;
    bool enabled_;
    mutable std::mutex lock_;  // one operation at a time on the connection and its statements
    std::unique_ptr<Database> database_;
    std::unique_ptr<Statements> statements_;
    // get() has a connection of its own: a write-ahead log's readers never wait for a writer,
    // so pages answered from the ledger go on while a put waits for another process's write.
    mutable std::mutex reader_lock_;  // guards the reading connection and its statement
    std::unique_ptr<Database> reader_;
    std::unique_ptr<Statement> reader_get_;
    std::optional<std::string> import_notice_;  // set on opening only
};

}  // namespace tavilo
