#include "core/reading/pg_ledger_store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/base/digest.h"
#include "core/reading/pg_connection.h"
#include "core/reading/pg_schema.h"

namespace tavilo {

namespace {

// Rows per statement when entries are added in bulk: 5 parameters each, well inside the
// protocol's 65535.
constexpr std::size_t ROWS_PER_INSERT = 1000;

std::vector<std::string> claim_session_setup() {
    return {"SET tcp_keepalives_idle = " + std::to_string(CLAIM_KEEPALIVE_IDLE_SEC),
            "SET tcp_keepalives_interval = " + std::to_string(CLAIM_KEEPALIVE_INTERVAL_SEC),
            "SET tcp_keepalives_count = " + std::to_string(CLAIM_KEEPALIVE_COUNT)};
}

class SharedLedgerStore;

class SharedClaim : public KeyClaim {
  public:
    SharedClaim(SharedLedgerStore& store, long long number) : store_(store), number_(number) {}
    ~SharedClaim() override;

  private:
    SharedLedgerStore& store_;
    long long number_;
};

class SharedLedgerStore : public LedgerStore {
  public:
    explicit SharedLedgerStore(const std::string& conninfo)
        : data_(conninfo), claims_(conninfo, claim_session_setup()) {
        prepare_server_schema(data_);
        // A new session holds none of the old one's locks: take them again. Another program
        // may have taken one meanwhile; its page is then in both hands, as rare as a server
        // restart during a request.
        claims_.on_reconnect([this] {
            for (const long long number : held_)
                claims_.run("SELECT pg_try_advisory_lock($1::bigint)", {std::to_string(number)});
        });
    }

    bool shared() const override { return true; }

    std::optional<std::string> response(const std::string& key) const override {
        std::lock_guard guard(lock_);
        const PgResult found = data_.run("SELECT response FROM ledger WHERE key = $1", {key});
        if (found.rows() == 0 || found.is_null(0, 0)) return std::nullopt;
        return found.text(0, 0);
    }

    void put(const std::string& key, const std::string& response, const std::string& label,
             double sent_at) override {
        const std::string when = real_parameter(sent_at);
        std::lock_guard guard(lock_);
        // Committed (synchronous_commit: the server's own durability) before it returns.
        data_.run(
            "INSERT INTO ledger (key, response, label, sent_at, entry) VALUES ($1, $2, $3, "
            "$4::double precision, NULL) ON CONFLICT (key) DO UPDATE SET response = "
            "excluded.response, label = excluded.label, sent_at = excluded.sent_at, entry = NULL",
            {key, response, label, when});
    }

    void forget(const std::string& key) override {
        std::lock_guard guard(lock_);
        data_.run("DELETE FROM ledger WHERE key = $1", {key});
    }

    std::size_t size() const override {
        std::lock_guard guard(lock_);
        return static_cast<std::size_t>(data_.run("SELECT count(*) FROM ledger").integer(0, 0));
    }

    void each(const std::function<void(const StoredEntry&)>& visit) const override {
        std::lock_guard guard(lock_);
        const PgResult all =
            data_.run("SELECT key, response, label, sent_at, entry FROM ledger ORDER BY seq");
        for (int row = 0; row < all.rows(); ++row) {
            StoredEntry entry;
            entry.key = all.text(row, 0);
            if (!all.is_null(row, 1)) entry.response = all.text(row, 1);
            entry.label = all.text(row, 2);
            if (!all.is_null(row, 3)) entry.sent_at = all.real(row, 3);
            if (!all.is_null(row, 4)) entry.entry = all.text(row, 4);
            visit(entry);
        }
    }

    std::size_t add_missing(const std::vector<StoredEntry>& entries) override {
        std::size_t added = 0;
        std::lock_guard guard(lock_);
        // Safe to run again whole after a dropped session: what is there already is kept.
        data_.transaction([&] {
            added = 0;
            for (std::size_t first = 0; first < entries.size(); first += ROWS_PER_INSERT) {
                const std::size_t end = std::min(entries.size(), first + ROWS_PER_INSERT);
                std::string sql =
                    "INSERT INTO ledger (key, response, label, sent_at, entry) VALUES ";
                std::vector<std::string> reals;
                reals.reserve(end - first);
                std::vector<PgParam> params;
                params.reserve((end - first) * 5);
                for (std::size_t i = first; i < end; ++i) {
                    const StoredEntry& entry = entries[i];
                    const std::size_t n = (i - first) * 5;
                    if (i > first) sql += ", ";
                    sql += "($" + std::to_string(n + 1) + ", $" + std::to_string(n + 2) + ", $" +
                           std::to_string(n + 3) + ", $" + std::to_string(n + 4) +
                           "::double precision, $" + std::to_string(n + 5) + ")";
                    reals.push_back(entry.sent_at ? real_parameter(*entry.sent_at) : "");
                    params.push_back(entry.key);
                    params.push_back(entry.response ? PgParam(*entry.response) : std::nullopt);
                    params.push_back(entry.label);
                    params.push_back(entry.sent_at ? PgParam(reals.back()) : std::nullopt);
                    params.push_back(entry.entry ? PgParam(*entry.entry) : std::nullopt);
                }
                sql += " ON CONFLICT (key) DO NOTHING";
                added += static_cast<std::size_t>(data_.run(sql.c_str(), params).changed());
            }
        });
        return added;
    }

    std::optional<std::string> import_stamp(const std::string& file) const override {
        std::lock_guard guard(lock_);
        const PgResult found =
            data_.run("SELECT stamp FROM ledger_imports WHERE file = $1", {file});
        if (found.rows() == 0) return std::nullopt;
        return found.text(0, 0);
    }

    void set_import_stamp(const std::string& file, const std::string& stamp) override {
        std::lock_guard guard(lock_);
        data_.run(
            "INSERT INTO ledger_imports (file, stamp) VALUES ($1, $2) ON CONFLICT (file) DO "
            "UPDATE SET stamp = excluded.stamp",
            {file, stamp});
    }

    std::unique_ptr<KeyClaim> try_claim(const std::string& key) override {
        const long long number = claim_number(key);
        std::lock_guard guard(claims_lock_);
        // Held by one of this program's threads already (a lock number shared by two keys):
        // the session holds it, so wait for that thread as for another program.
        if (held_.count(number) != 0) return nullptr;
        const PgResult got =
            claims_.run("SELECT pg_try_advisory_lock($1::bigint)", {std::to_string(number)});
        if (got.text(0, 0) != "t") return nullptr;
        held_.insert(number);
        return std::make_unique<SharedClaim>(*this, number);
    }

    std::unique_ptr<KeyClaim> claim(const std::string& key, std::stop_token stop) override {
        for (;;) {
            if (std::unique_ptr<KeyClaim> got = try_claim(key)) return got;
            if (stop.stop_requested()) return nullptr;
            std::mutex sleep_lock;
            std::condition_variable_any stopped;
            std::unique_lock sleeping(sleep_lock);
            stopped.wait_for(sleeping, stop, std::chrono::milliseconds(CLAIM_RETRY_MS),
                             [] { return false; });
        }
    }

    void release(long long number) {
        std::lock_guard guard(claims_lock_);
        held_.erase(number);
        try {
            claims_.run("SELECT pg_advisory_unlock($1::bigint)", {std::to_string(number)});
        } catch (const DatabaseError&) {
            // A lost session holds no locks: nothing is left to release.
        }
    }

  private:
    mutable std::mutex lock_;  // guards data_
    mutable PgConnection data_;
    std::mutex claims_lock_;  // guards claims_ and held_
    PgConnection claims_;     // the session that holds this program's claims
    std::set<long long> held_;
};

SharedClaim::~SharedClaim() { store_.release(number_); }

}  // namespace

long long claim_number(const std::string& key) {
    // The first 63 bits of the key's digest: any key, any length, one number.
    const std::string digest = sha256_hex({key});
    return static_cast<long long>(std::stoull(digest.substr(0, 16), nullptr, 16) >> 1);
}

std::unique_ptr<LedgerStore> open_shared_ledger_store(const std::string& conninfo) {
    return std::make_unique<SharedLedgerStore>(conninfo);
}

}  // namespace tavilo
