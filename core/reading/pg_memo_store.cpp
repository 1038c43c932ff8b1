#include "core/reading/pg_memo_store.h"

#include <cstdio>
#include <mutex>

#include "core/reading/pg_connection.h"
#include "core/reading/pg_schema.h"

namespace tavilo {

namespace {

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
        char when[32];
        std::snprintf(when, sizeof when, "%.17g", saved_at);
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

  private:
    mutable std::mutex lock_;  // guards connection_
    mutable PgConnection connection_;
};

}  // namespace

std::unique_ptr<MemoStore> open_shared_memo_store(const std::string& conninfo) {
    return std::make_unique<SharedMemoStore>(conninfo);
}

}  // namespace tavilo
