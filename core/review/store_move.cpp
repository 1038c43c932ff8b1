#include "core/review/store_move.h"

#include <memory>
#include <vector>

#include "core/base/utf8.h"
#include "core/reading/database.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/reading/store_choice.h"
#include "core/review/saved_review.h"

namespace tavilo {

namespace {

MovedCount move_memo(const StoreLocation& computer, const StoreLocation& office) {
    const std::unique_ptr<MemoStore> from = open_memo_store(computer);
    const std::unique_ptr<MemoStore> to = open_memo_store(office);
    std::vector<KeptMemoEntry> entries;
    from->each([&](const KeptMemoEntry& entry) { entries.push_back(entry); });
    return {entries.size(), to->add_missing(entries)};
}

std::string moved_line(const std::string& kind, const MovedCount& count,
                       const std::string& server) {
    return "この PC の" + kind + "（" + std::to_string(count.found) + "件）から " +
           std::to_string(count.added) + "件を共有データベース " + server + " に取り込みました";
}

}  // namespace

StoreMove move_store(const StoreLocation& computer, const StoreLocation& office) {
    StoreMove moved;
    moved.server = office.name();
    {
        Ledger to(office);
        const Ledger from(computer);
        moved.answers.found = from.size();
        moved.answers.added = to.import_from(from);
    }
    moved.memo = move_memo(computer, office);
    ReviewStore to(office);
    const ReviewStore from(computer);
    const std::vector<PageReview> records = from.records();
    const std::vector<HistoryEntry> changes = from.history();
    moved.reviews.found = records.size();
    moved.changes.found = changes.size();
    const ReviewAdded added = to.add_missing(records, changes);
    moved.reviews.added = added.records;
    moved.changes.added = added.changes;
    return moved;
}

StoreMove move_store_to_shared() {
    const StoreLocation shared = chosen_store();
    if (!shared.shared())
        throw DatabaseError(std::string("共有データベースが設定されていません（環境変数 ") +
                            DATABASE_ENV + " か、設定ファイル " +
                            path_text(default_database_settings_path()) + " の server）");
    return move_store(StoreLocation::embedded(), shared);
}

std::string store_move_text(const StoreMove& moved) {
    std::string text = moved_line("台帳", moved.answers, moved.server) + "\n" +
                       moved_line("ページの対応表", moved.memo, moved.server) + "\n" +
                       moved_line("確認の記録", moved.reviews, moved.server);
    if (const std::size_t kept = moved.reviews.found - moved.reviews.added; kept > 0)
        text += "（" + std::to_string(kept) +
                "件は共有データベースに同じ項目の確認の記録があるため、そちらを残しました）";
    return text + "\n" + moved_line("確認と訂正の履歴", moved.changes, moved.server);
}

}  // namespace tavilo
