#include "core/reading/pg_memo_store.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/reading/pg_connection.h"
#include "core/reading/pg_schema.h"

namespace tavilo {

namespace {

// Rows per statement when entries are added in bulk: 6 parameters each, well inside the
// protocol's 65535.
constexpr std::size_t ROWS_PER_INSERT = 1000;

class SharedMemoStore : public MemoStore {
  public:
    // Only a shortcut: its commits need not wait for the server's disk.
    explicit SharedMemoStore(const std::string& conninfo)
        : connection_(conninfo, {"SET synchronous_commit = off"}) {
        prepare_server_schema(connection_);
    }

    std::optional<MemoEntry> find(const std::string& memo_key) const override {
        std::lock_guard guard(lock_);
        const PgResult found = connection_.run(
            "SELECT content_key, width, height, resized FROM page_memo WHERE memo_key = $1",
            {memo_key});
        if (found.rows() == 0) return std::nullopt;
        return MemoEntry{found.text(0, 0), static_cast<int>(found.integer(0, 1)),
                         static_cast<int>(found.integer(0, 2)), found.integer(0, 3) != 0};
    }

    void remember(const std::string& memo_key, const MemoEntry& entry, double saved_at) override {
        const std::string when = real_parameter(saved_at);
        const std::string width = std::to_string(entry.width);
        const std::string height = std::to_string(entry.height);
        std::lock_guard guard(lock_);
        connection_.run(
            "INSERT INTO page_memo (memo_key, content_key, width, height, resized, saved_at) "
            "VALUES ($1, $2, $3::integer, $4::integer, $5::integer, $6::double precision) "
            "ON CONFLICT (memo_key) DO UPDATE SET content_key = excluded.content_key, width = "
            "excluded.width, height = excluded.height, resized = excluded.resized, saved_at = "
            "excluded.saved_at",
            {memo_key, entry.content_key, width, height, entry.resized ? "1" : "0", when});
    }

    void each(const std::function<void(const KeptMemoEntry&)>& visit) const override {
        PgResult all(nullptr);
        {
            std::lock_guard guard(lock_);
            all = connection_.run(
                "SELECT memo_key, content_key, width, height, resized, saved_at FROM page_memo "
                "ORDER BY memo_key");
        }
        for (int row = 0; row < all.rows(); ++row)
            visit({all.text(row, 0),
                   {all.text(row, 1), static_cast<int>(all.integer(row, 2)),
                    static_cast<int>(all.integer(row, 3)), all.integer(row, 4) != 0},
                   all.real(row, 5)});
    }

    std::size_t add_missing(const std::vector<KeptMemoEntry>& entries) override {
        std::size_t added = 0;
        std::lock_guard guard(lock_);
        // Safe to run again whole after a dropped session: what is there already is kept.
        connection_.transaction([&] {
            added = 0;
            // A move reports what it added: that must be on the server's disk, unlike the
            // shortcut one read leaves.
            connection_.run("SET LOCAL synchronous_commit = on");
            for (std::size_t first = 0; first < entries.size(); first += ROWS_PER_INSERT) {
                const std::size_t end = std::min(entries.size(), first + ROWS_PER_INSERT);
                std::string sql =
                    "INSERT INTO page_memo (memo_key, content_key, width, height, resized, "
                    "saved_at) VALUES ";
                std::vector<std::string> numbers;
                numbers.reserve((end - first) * 4);  // never moved: params view them
                std::vector<PgParam> params;
                params.reserve((end - first) * 6);
                for (std::size_t i = first; i < end; ++i) {
                    const KeptMemoEntry& kept = entries[i];
                    const std::size_t base = (i - first) * 6;
                    const auto p = [&](std::size_t at) { return "$" + std::to_string(base + at); };
                    if (i > first) sql += ", ";
                    sql += "(" + p(1) + ", " + p(2) + ", " + p(3) + "::integer, " + p(4) +
                           "::integer, " + p(5) + "::integer, " + p(6) + "::double precision)";
                    numbers.push_back(std::to_string(kept.entry.width));
                    numbers.push_back(std::to_string(kept.entry.height));
                    numbers.push_back(kept.entry.resized ? "1" : "0");
                    numbers.push_back(real_parameter(kept.saved_at));
                    params.push_back(kept.memo_key);
                    params.push_back(kept.entry.content_key);
                    for (std::size_t k = numbers.size() - 4; k < numbers.size(); ++k)
                        params.push_back(numbers[k]);
                }
                sql += " ON CONFLICT (memo_key) DO NOTHING";
                added += static_cast<std::size_t>(connection_.run(sql.c_str(), params).changed());
            }
        });
        return added;
    }

  private:
    mutable std::mutex lock_;  // guards connection_
    mutable PgConnection connection_;
};

}  // namespace

std::unique_ptr<MemoStore> open_shared_memo_store(const std::string& conninfo) {
    return std::make_unique<SharedMemoStore>(conninfo);
}

}  // namespace tavilo
