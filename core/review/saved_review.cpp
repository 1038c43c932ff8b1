#include "core/review/saved_review.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/reading/store_location.h"
#include "core/review/checks.h"
#include "core/review/embedded_review.h"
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

ReviewStore::ReviewStore(std::filesystem::path database, Durability durability, int busy_timeout_ms)
    : ReviewStore(database.empty() ? chosen_store() : StoreLocation::embedded(std::move(database)),
                  durability, busy_timeout_ms) {}

ReviewStore::ReviewStore(const StoreLocation& location, Durability durability, int busy_timeout_ms)
    : location_(location), who_(reviewer_name()) {
    if (location_.shared())
        backend_ = open_shared_review(location_.server, busy_timeout_ms);
    else
        backend_ = open_embedded_review(location_.file, durability, busy_timeout_ms);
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

std::vector<PageReview> ReviewStore::records() const {
    std::vector<PageReview> records;
    backend_->each([&](const PageReview& kept) { records.push_back(kept); });
    return records;
}

ReviewAdded ReviewStore::add_missing(const std::vector<PageReview>& records,
                                     const std::vector<HistoryEntry>& changes) {
    return backend_->add_missing(records, changes);
}

namespace {

auto change_identity(const HistoryEntry& entry) {
    return std::tie(entry.page_key, entry.field, entry.saved_at, entry.who,
                    entry.after.edited_value, entry.after.confirmed);
}

}  // namespace

bool same_change(const HistoryEntry& a, const HistoryEntry& b) {
    return change_identity(a) == change_identity(b);
}

std::vector<HistoryEntry> distinct_changes(std::vector<HistoryEntry> changes) {
    std::stable_sort(
        changes.begin(), changes.end(),
        [](const HistoryEntry& a, const HistoryEntry& b) { return a.saved_at < b.saved_at; });
    std::vector<HistoryEntry> distinct;
    distinct.reserve(changes.size());  // never moved: `seen` refers into it
    std::set<decltype(change_identity(changes.front()))> seen;
    for (HistoryEntry& change : changes) {
        if (seen.count(change_identity(change)) != 0) continue;
        distinct.push_back(std::move(change));
        seen.insert(change_identity(distinct.back()));
    }
    return distinct;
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
