#include "core/review/saved_review.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/reading/store_location.h"
#include "core/review/checks.h"
#include "core/review/shared_review.h"

namespace tavilo {

namespace {

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

CellReview review_of(const Cell& cell) { return {cell.edited_value, cell.confirmed}; }

void apply_review(Cell& cell, const CellReview& review) {
    cell.edited_value = review.edited_value;
    cell.confirmed = review.confirmed;
}

namespace {

class EmbeddedReview : public ReviewBackend {
  public:
    EmbeddedReview(const std::filesystem::path& file, Durability durability, int busy_timeout_ms)
        : database_(file, durability, busy_timeout_ms),
          save_(database_,
                "INSERT INTO review (page_key, field, answer_key, edited_value, confirmed, "
                "saved_at, who) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (page_key, field) "
                "DO UPDATE SET answer_key = excluded.answer_key, edited_value = "
                "excluded.edited_value, confirmed = excluded.confirmed, saved_at = "
                "excluded.saved_at, who = excluded.who"),
          remove_(database_, "DELETE FROM review WHERE page_key = ?1 AND field = ?2"),
          of_page_(database_,
                   "SELECT field, answer_key, edited_value, confirmed, who, saved_at FROM review "
                   "WHERE page_key = ?1"),
          current_(database_,
                   "SELECT edited_value, confirmed FROM review WHERE page_key = ?1 AND field = ?2"),
          log_(database_,
               "INSERT INTO review_history (page_key, field, page_label, printed, saved_at, who, "
               "value_before, confirmed_before, value_after, confirmed_after) VALUES (?1, ?2, ?3, "
               "?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
          history_of_(database_,
                      "SELECT page_key, field, page_label, printed, saved_at, who, value_before, "
                      "confirmed_before, value_after, confirmed_after FROM review_history WHERE "
                      "page_key = ?1 ORDER BY id"),
          history_all_(database_,
                       "SELECT page_key, field, page_label, printed, saved_at, who, value_before, "
                       "confirmed_before, value_after, confirmed_after FROM review_history ORDER "
                       "BY id"),
          data_version_(database_, "PRAGMA data_version") {
        // A sheet's restore looks up every page at random places in the table: with the
        // reviews of many reads kept, SQLite's default 2 MB cache would read most pages again.
        database_.execute("PRAGMA cache_size=-16384");
        changed_elsewhere();  // the starting point
    }

    const std::optional<std::string>& notice() const override { return database_.notice(); }

    void save(HistoryEntry change, const std::string& answer_key) override {
        database_.transaction([&] {
            {
                StatementUse current(current_);
                current->bind(1, change.page_key).bind(2, change.field);
                if (current->step()) {
                    if (!current->is_null(0)) change.before.edited_value = current->text(0);
                    change.before.confirmed = current->integer(1) != 0;
                }
            }
            StatementUse log(log_);
            log->bind(1, change.page_key).bind(2, change.field).bind(3, change.page_label);
            log->bind(4, change.printed).bind(5, change.saved_at).bind(6, change.who);
            bind_review(*log.operator->(), 7, change.before);
            bind_review(*log.operator->(), 9, change.after);
            log->step();
            if (change.after.clean()) {
                remove(change.page_key, change.field);
                return;
            }
            StatementUse save(save_);
            save->bind(1, change.page_key).bind(2, change.field).bind(3, answer_key);
            bind_review(*save.operator->(), 4, change.after);
            save->bind(6, change.saved_at).bind(7, change.who);
            save->step();
        });
    }

    void remove(const std::string& page_key, const std::string& field) override {
        StatementUse remove(remove_);
        remove->bind(1, page_key).bind(2, field);
        remove->step();
    }

    void of_pages(
        const std::vector<std::string>& page_keys,
        const std::function<void(const std::string&, const ReviewRecord&)>& visit) const override {
        database_.reading([&] {
            for (const std::string& page_key : page_keys) {
                StatementUse of_page(of_page_);
                of_page->bind(1, page_key);
                while (of_page->step()) {
                    ReviewRecord kept;
                    kept.field = of_page->text(0);
                    kept.answer_key = of_page->text(1);
                    if (!of_page->is_null(2)) kept.review.edited_value = of_page->text(2);
                    kept.review.confirmed = of_page->integer(3) != 0;
                    kept.who = of_page->text(4);
                    kept.saved_at = of_page->real(5);
                    visit(page_key, kept);
                }
            }
        });
    }

    void history(const std::vector<std::string>& page_keys,
                 const std::function<void(const HistoryEntry&)>& visit) const override {
        const auto read = [&](Statement& found) {
            while (found.step()) {
                HistoryEntry entry;
                entry.page_key = found.text(0);
                entry.field = found.text(1);
                entry.page_label = found.text(2);
                entry.printed = found.text(3);
                entry.saved_at = found.real(4);
                entry.who = found.text(5);
                if (!found.is_null(6)) entry.before.edited_value = found.text(6);
                entry.before.confirmed = found.integer(7) != 0;
                if (!found.is_null(8)) entry.after.edited_value = found.text(8);
                entry.after.confirmed = found.integer(9) != 0;
                visit(entry);
            }
        };
        database_.reading([&] {
            if (page_keys.empty()) {
                StatementUse all(history_all_);
                read(*all.operator->());
            }
            for (const std::string& page_key : page_keys) {
                StatementUse of_page(history_of_);
                of_page->bind(1, page_key);
                read(*of_page.operator->());
            }
        });
    }

    // SQLite's data_version moves when another connection commits, never for this one's own
    // writes (https://www.sqlite.org/pragma.html#pragma_data_version).
    bool changed_elsewhere() override {
        StatementUse version(data_version_);
        const std::int64_t now = version->step() ? version->integer(0) : 0;
        return std::exchange(data_version_seen_, now) != now;
    }

  private:
    static void bind_review(Statement& statement, int first, const CellReview& review) {
        if (review.edited_value)
            statement.bind(first, *review.edited_value);
        else
            statement.bind_null(first);
        statement.bind(first + 1, std::int64_t{review.confirmed ? 1 : 0});
    }

  private:
    mutable Database database_;
    mutable Statement save_, remove_, of_page_, current_, log_, history_of_, history_all_,
        data_version_;
    std::int64_t data_version_seen_ = 0;
};

}  // namespace

ReviewStore::ReviewStore(std::filesystem::path database, Durability durability, int busy_timeout_ms)
    : ReviewStore(database.empty() ? chosen_store() : StoreLocation::embedded(std::move(database)),
                  durability, busy_timeout_ms) {}

ReviewStore::ReviewStore(const StoreLocation& location, Durability durability, int busy_timeout_ms)
    : location_(location), who_(reviewer_name()) {
    if (location_.shared())
        backend_ = open_shared_review(location_.server, busy_timeout_ms);
    else
        backend_ = std::make_unique<EmbeddedReview>(location_.file, durability, busy_timeout_ms);
}

ReviewStore::~ReviewStore() = default;

const std::filesystem::path& ReviewStore::path() const { return location_.file; }

const std::optional<std::string>& ReviewStore::notice() const { return backend_->notice(); }

bool ReviewStore::keeps(const Row& row) { return !row.page_key.empty() && !row.answer_key.empty(); }

void ReviewStore::save(const Row& row, const Cell& cell) {
    if (!keeps(row)) return;
    // A review made before the page's answer was completed with added fields stands only
    // until the cell is reviewed again: then the new record alone says what holds.
    if (!row.earlier_page_key.empty()) backend_->remove(row.earlier_page_key, cell.path);
    HistoryEntry change;
    change.page_key = row.page_key;
    change.field = cell.path;
    change.page_label = row.page.label();
    change.printed = cell.printed;
    change.saved_at = wall_clock_seconds();
    change.who = who_;
    change.after = review_of(cell);
    backend_->save(std::move(change), row.answer_key);
}

std::map<Cell*, ReviewStore::Kept> ReviewStore::kept_reviews(Sheet& sheet) const {
    // Looked up in key order: neighbouring lookups then share the database pages they read.
    std::vector<Row*> rows;
    for (Row& row : sheet.rows)
        if (keeps(row)) rows.push_back(&row);
    std::sort(rows.begin(), rows.end(),
              [](const Row* a, const Row* b) { return a->page_key < b->page_key; });
    // Each row is looked up under its page key and, when its answer completes an earlier one,
    // under that answer's key too; the review made since wins over the one made before.
    struct Lookup {
        Row* row;
        bool earlier;
    };
    std::vector<std::string> keys;
    std::multimap<std::string, Lookup> by_key;
    for (Row* row : rows) {
        if (keys.empty() || keys.back() != row->page_key) keys.push_back(row->page_key);
        by_key.emplace(row->page_key, Lookup{row, false});
        if (!row->earlier_page_key.empty()) {
            keys.push_back(row->earlier_page_key);
            by_key.emplace(row->earlier_page_key, Lookup{row, true});
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::map<Cell*, std::pair<std::optional<Kept>, std::optional<Kept>>> found;
    backend_->of_pages(keys, [&](const std::string& page_key, const ReviewRecord& kept) {
        const auto [first, last] = by_key.equal_range(page_key);
        for (auto it = first; it != last; ++it) {
            Row* row = it->second.row;
            Cell* cell = row->cell(kept.field);
            const std::string& answer_key =
                it->second.earlier ? row->earlier_answer_key : row->answer_key;
            // Made against another answer: the values it judged are gone.
            if (!cell || kept.answer_key != answer_key) continue;
            auto& [before, since] = found[cell];
            (it->second.earlier ? before : since) = Kept{kept.review, kept.who};
        }
    });
    std::map<Cell*, Kept> reviews;
    for (auto& [cell, kept] : found) reviews[cell] = kept.second ? *kept.second : *kept.first;
    return reviews;
}

int ReviewStore::restore(Sheet& sheet) const {
    const std::map<Cell*, Kept> found = kept_reviews(sheet);
    for (const auto& [cell, kept] : found) apply_review(*cell, kept.review);
    const int restored = static_cast<int>(found.size());
    // Corrections kept from earlier change the values the checks judge.
    if (restored > 0) apply_checks(sheet);
    return restored;
}

std::vector<ArrivedChange> ReviewStore::take_arrived(
    Sheet& sheet, const std::function<bool(int row, const std::string& field)>& keep_own) {
    const std::map<Cell*, Kept> found = kept_reviews(sheet);
    std::vector<ArrivedChange> arrived;
    for (int r = 0; r < static_cast<int>(sheet.rows.size()); ++r) {
        Row& row = sheet.rows[static_cast<std::size_t>(r)];
        if (!keeps(row)) continue;
        for (Cell& cell : row.cells) {
            const auto kept = found.find(&cell);
            const CellReview now = kept == found.end() ? CellReview{} : kept->second.review;
            if (now == review_of(cell) || keep_own(r, cell.path)) continue;
            std::string who;
            if (kept != found.end()) {
                who = kept->second.who;
            } else {
                // The record went: its history says who took the review back.
                const std::vector<HistoryEntry> changes = history_of(row, cell.path);
                if (!changes.empty()) who = changes.back().who;
            }
            apply_review(cell, now);
            arrived.push_back({r, cell.path, who});
        }
    }
    if (!arrived.empty()) apply_checks(sheet);
    return arrived;
}

std::vector<HistoryEntry> ReviewStore::history(const std::vector<std::string>& page_keys) const {
    std::vector<HistoryEntry> entries;
    backend_->history(page_keys, [&](const HistoryEntry& entry) { entries.push_back(entry); });
    return entries;
}

std::vector<HistoryEntry> ReviewStore::history_of(const Row& row, const std::string& field) const {
    std::vector<std::string> keys;
    if (!row.earlier_page_key.empty()) keys.push_back(row.earlier_page_key);
    if (!row.page_key.empty()) keys.push_back(row.page_key);
    if (keys.empty()) return {};
    std::vector<HistoryEntry> entries;
    backend_->history(keys, [&](const HistoryEntry& entry) {
        if (entry.field == field) entries.push_back(entry);
    });
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const HistoryEntry& a, const HistoryEntry& b) { return a.saved_at < b.saved_at; });
    return entries;
}

std::string history_action(const HistoryEntry& entry) {
    if (entry.after.clean()) return "削除";
    if (entry.after.edited_value != entry.before.edited_value && entry.after.edited_value)
        return "訂正";
    if (entry.after.edited_value != entry.before.edited_value) return "削除";
    return entry.after.confirmed ? "確認" : "確認の取り消し";
}

const std::string& shown_value(const HistoryEntry& entry, const CellReview& review) {
    return review.edited_value ? *review.edited_value : entry.printed;
}

}  // namespace tavilo
