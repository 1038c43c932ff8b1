#include "core/reading/sqlite_ledger_store.h"

#include <mutex>

namespace tavilo {

namespace {

const char* const GET_RESPONSE = "SELECT response FROM ledger WHERE key = ?1";

class EmbeddedLedgerStore : public LedgerStore {
  public:
    EmbeddedLedgerStore(const std::filesystem::path& file, Durability durability)
        : database_(file, durability),
          put_(database_,
               "INSERT INTO ledger (key, response, label, sent_at, entry) VALUES (?1, ?2, ?3, ?4, "
               "NULL) ON CONFLICT (key) DO UPDATE SET response = excluded.response, "
               "label = excluded.label, sent_at = excluded.sent_at, entry = NULL"),
          import_(database_,
                  "INSERT OR IGNORE INTO ledger (key, response, label, sent_at, entry) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)"),
          forget_(database_, "DELETE FROM ledger WHERE key = ?1"),
          size_(database_, "SELECT count(*) FROM ledger"),
          all_(database_, "SELECT key, response, label, sent_at, entry FROM ledger ORDER BY seq"),
          stamp_(database_, "SELECT stamp FROM ledger_imports WHERE file = ?1"),
          set_stamp_(database_,
                     "INSERT OR REPLACE INTO ledger_imports (file, stamp) VALUES (?1, ?2)"),
          reader_(file, durability),
          reader_get_(reader_, GET_RESPONSE) {}

    std::optional<std::string> notice() const override { return database_.notice(); }
    bool shared() const override { return false; }

    std::optional<std::string> response(const std::string& key) const override {
        std::lock_guard guard(reader_lock_);
        StatementUse get(reader_get_);
        get->bind(1, key);
        if (get->step() && !get->is_null(0)) return get->text(0);
        return std::nullopt;
    }

    void put(const std::string& key, const std::string& response, const std::string& label,
             double sent_at) override {
        std::lock_guard guard(lock_);
        // One statement is one transaction, synced before it returns.
        StatementUse put(put_);
        put->bind(1, key).bind(2, response).bind(3, label).bind(4, sent_at);
        put->step();
    }

    void forget(const std::string& key) override {
        std::lock_guard guard(lock_);
        StatementUse forget(forget_);
        forget->bind(1, key);
        forget->step();
    }

    std::size_t size() const override {
        std::lock_guard guard(lock_);
        StatementUse size(size_);
        size->step();
        return static_cast<std::size_t>(size->integer(0));
    }

    void each(const std::function<void(const StoredEntry&)>& visit) const override {
        std::lock_guard guard(lock_);
        StatementUse all(all_);
        while (all->step()) {
            StoredEntry entry;
            entry.key = all->text(0);
            if (!all->is_null(1)) entry.response = all->text(1);
            entry.label = all->text(2);
            if (!all->is_null(3)) entry.sent_at = all->real(3);
            if (!all->is_null(4)) entry.entry = all->text(4);
            visit(entry);
        }
    }

    std::size_t add_missing(const std::vector<StoredEntry>& entries) override {
        std::size_t added = 0;
        std::lock_guard guard(lock_);
        database_.transaction([&] {
            for (const StoredEntry& entry : entries) {
                StatementUse import(import_);
                import->bind(1, entry.key);
                if (entry.response)
                    import->bind(2, *entry.response);
                else
                    import->bind_null(2);
                import->bind(3, entry.label);
                if (entry.sent_at)
                    import->bind(4, *entry.sent_at);
                else
                    import->bind_null(4);
                if (entry.entry)
                    import->bind(5, *entry.entry);
                else
                    import->bind_null(5);
                import->step();
                added += static_cast<std::size_t>(sqlite3_changes(database_.handle()));
            }
        });
        return added;
    }

    std::optional<std::string> import_stamp(const std::string& file) const override {
        std::lock_guard guard(lock_);
        StatementUse read(stamp_);
        read->bind(1, file);
        if (read->step()) return read->text(0);
        return std::nullopt;
    }

    void set_import_stamp(const std::string& file, const std::string& stamp) override {
        std::lock_guard guard(lock_);
        StatementUse write(set_stamp_);
        write->bind(1, file).bind(2, stamp);
        write->step();
    }

  private:
    mutable std::mutex lock_;  // one operation at a time on the connection and its statements
    Database database_;
    mutable Statement put_, import_, forget_, size_, all_, stamp_, set_stamp_;
    // Lookups have a connection of their own: a write-ahead log's readers never wait for a
    // writer, so pages answered from the ledger go on while a put waits for another process.
    mutable std::mutex reader_lock_;  // guards the reading connection and its statement
    Database reader_;
    mutable Statement reader_get_;
};

}  // namespace

std::unique_ptr<LedgerStore> open_embedded_ledger_store(const std::filesystem::path& file,
                                                        Durability durability) {
    return std::make_unique<EmbeddedLedgerStore>(file, durability);
}

}  // namespace tavilo
