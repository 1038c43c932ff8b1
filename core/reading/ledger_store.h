#pragma once
// What keeps the ledger's entries: the embedded database of this computer or an office's
// shared server, behind one interface (chosen by open_ledger_store, store_choice.h). The
// ledger itself (ledger.h) keeps the rules: the response's form, the file form, imports.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tavilo {

// One entry as kept: the response in the writer form (none: a damaged entry, a miss), or, for
// an imported entry not in the tool's own form, its whole text in `entry`.
struct StoredEntry {
    std::string key;
    std::optional<std::string> response;
    std::string label;
    std::optional<double> sent_at;
    std::optional<std::string> entry;
};

// A claim on a content key, released when it goes.
class KeyClaim {
  public:
    virtual ~KeyClaim() = default;
};

// Every operation is safe from several threads at once; failures throw DatabaseError.
class LedgerStore {
  public:
    virtual ~LedgerStore() = default;

    // A damaged database was set aside and a new one begun: the user must be told.
    virtual std::optional<std::string> notice() const { return std::nullopt; }
    // Whether the store is shared by other computers (the file form beside this computer's
    // database then is not imported on opening).
    virtual bool shared() const = 0;

    // The response text under key; none when not kept or damaged.
    virtual std::optional<std::string> response(const std::string& key) const = 0;
    // Stores, replacing an earlier entry in its place; durable when it returns.
    virtual void put(const std::string& key, const std::string& response, const std::string& label,
                     double sent_at) = 0;
    virtual void forget(const std::string& key) = 0;
    virtual std::size_t size() const = 0;
    // Every entry in the order its key first entered.
    virtual void each(const std::function<void(const StoredEntry&)>& visit) const = 0;
    // Adds the entries whose keys are not kept yet, all or none; returns how many it added.
    virtual std::size_t add_missing(const std::vector<StoredEntry>& entries) = 0;

    // The stamp of the version of a file form imported last.
    virtual std::optional<std::string> import_stamp(const std::string& file) const = 0;
    virtual void set_import_stamp(const std::string& file, const std::string& stamp) = 0;

    // Holds key against every other reader of the store until the claim goes, waiting while
    // another holds it; none when stopped first. A store only this process uses grants every
    // claim at once: the runner's own claims cover its threads.
    virtual std::unique_ptr<KeyClaim> claim(const std::string& key, std::stop_token stop);
    // The same without waiting: none when another holds it.
    virtual std::unique_ptr<KeyClaim> try_claim(const std::string& key);
};

}  // namespace tavilo
