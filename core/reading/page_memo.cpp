#include "core/reading/page_memo.h"

#include <chrono>

#include "core/base/digest.h"
#include "core/reading/file_stamp.h"
#include "core/reading/store_choice.h"

namespace tavilo {

namespace {

// Changed whenever what goes into a memo key changes, so no old key is ever misread.
constexpr std::string_view MEMO_KEY_FORM = "tavilo page memo 1";

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string page_memo_key(std::string_view source_digest, const PageRef& page,
                          std::string_view fields_signature) {
    // Where the page lies in its file, not its number: a frame keeps its entry when the
    // previews before it stop being numbered as pages, and no page takes a preview's entry.
    const std::string number = std::to_string(page.place_in_source());
    const std::string_view zero("\0", 1);
    return sha256_hex({MEMO_KEY_FORM, zero, source_digest, zero, page.kind, zero, number, zero,
                       fields_signature});
}

namespace {

class EmbeddedMemoStore : public MemoStore {
  public:
    explicit EmbeddedMemoStore(const std::filesystem::path& database)
        : database_(database, Durability::unsynced, SHORTCUT_BUSY_TIMEOUT_MS),
          find_(database_,
                "SELECT content_key, width, height, resized FROM page_memo WHERE memo_key = ?1"),
          remember_(database_,
                    "INSERT OR REPLACE INTO page_memo (memo_key, content_key, width, height, "
                    "resized, saved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
          add_(database_,
               "INSERT OR IGNORE INTO page_memo (memo_key, content_key, width, height, resized, "
               "saved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
          all_(database_,
               "SELECT memo_key, content_key, width, height, resized, saved_at FROM page_memo "
               "ORDER BY memo_key") {}

    std::optional<MemoEntry> find(const std::string& memo_key) const override {
        std::lock_guard guard(lock_);
        StatementUse find(find_);
        find->bind(1, memo_key);
        if (!find->step()) return std::nullopt;
        return MemoEntry{find->text(0), static_cast<int>(find->integer(1)),
                         static_cast<int>(find->integer(2)), find->integer(3) != 0};
    }

    void remember(const std::string& memo_key, const MemoEntry& entry, double saved_at) override {
        std::lock_guard guard(lock_);
        StatementUse remember(remember_);
        bind_entry(*remember.operator->(), {memo_key, entry, saved_at});
        remember->step();
    }

    void each(const std::function<void(const KeptMemoEntry&)>& visit) const override {
        std::lock_guard guard(lock_);
        database_.reading([&] {
            StatementUse all(all_);
            while (all->step())
                visit({all->text(0),
                       {all->text(1), static_cast<int>(all->integer(2)),
                        static_cast<int>(all->integer(3)), all->integer(4) != 0},
                       all->real(5)});
        });
    }

    std::size_t add_missing(const std::vector<KeptMemoEntry>& entries) override {
        std::size_t added = 0;
        std::lock_guard guard(lock_);
        database_.transaction([&] {
            for (const KeptMemoEntry& kept : entries) {
                StatementUse add(add_);
                bind_entry(*add.operator->(), kept);
                add->step();
                added += static_cast<std::size_t>(sqlite3_changes(database_.handle()));
            }
        });
        return added;
    }

  private:
    static void bind_entry(Statement& statement, const KeptMemoEntry& kept) {
        statement.bind(1, kept.memo_key)
            .bind(2, kept.entry.content_key)
            .bind(3, std::int64_t{kept.entry.width})
            .bind(4, std::int64_t{kept.entry.height})
            .bind(5, std::int64_t{kept.entry.resized ? 1 : 0})
            .bind(6, kept.saved_at);
    }

    mutable std::mutex lock_;  // one operation at a time on the connection
    mutable Database database_;
    mutable Statement find_, remember_, add_, all_;
};

}  // namespace

std::unique_ptr<MemoStore> open_embedded_memo_store(const std::filesystem::path& database) {
    return std::make_unique<EmbeddedMemoStore>(database);
}

PageMemo::PageMemo(std::filesystem::path database) : store_(open_embedded_memo_store(database)) {}

PageMemo::PageMemo(const StoreLocation& location) : store_(open_memo_store(location)) {}

PageMemo::~PageMemo() = default;

std::optional<MemoEntry> PageMemo::find(const std::string& memo_key) const {
    return store_->find(memo_key);
}

void PageMemo::remember(const std::string& memo_key, const MemoEntry& entry) {
    store_->remember(memo_key, entry, wall_clock_seconds());
}

std::optional<std::string> SourceDigests::of(const std::filesystem::path& file) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(lock_);
        std::shared_ptr<Entry>& slot = entries_[file];
        if (!slot) slot = std::make_shared<Entry>();
        entry = slot;
    }
    std::call_once(entry->once, [&] {
        try {
            const std::optional<std::string> before = file_stamp(file);
            std::string digest = sha256_file_hex(file);
            // Written while it was hashed: the digest belongs to no version of the file.
            if (before && before == file_stamp(file)) {
                entry->digest = std::move(digest);
                entry->stamp = before;
            }
        } catch (const std::exception&) {
            // Left empty: the page is read without the memo and fails with its own reason.
        }
    });
    return entry->digest;
}

bool SourceDigests::unchanged_since_digest(const std::filesystem::path& file) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(lock_);
        const auto found = entries_.find(file);
        if (found == entries_.end()) return false;
        entry = found->second;
    }
    // of() has returned for this file before any page of it is loaded, so the entry is set.
    return entry->stamp && entry->stamp == file_stamp(file);
}

}  // namespace tavilo
