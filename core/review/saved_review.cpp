#include "core/review/saved_review.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
                "saved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (page_key, field) DO "
                "UPDATE SET answer_key = excluded.answer_key, edited_value = "
                "excluded.edited_value, confirmed = excluded.confirmed, saved_at = "
                "excluded.saved_at"),
          remove_(database_, "DELETE FROM review WHERE page_key = ?1 AND field = ?2"),
          of_page_(database_,
                   "SELECT field, answer_key, edited_value, confirmed FROM review WHERE "
                   "page_key = ?1") {
        // A sheet's restore looks up every page at random places in the table: with the
        // reviews of many reads kept, SQLite's default 2 MB cache would read most pages again.
        database_.execute("PRAGMA cache_size=-16384");
    }

    const std::optional<std::string>& notice() const override { return database_.notice(); }

    void save(const std::string& page_key, const std::string& field, const std::string& answer_key,
              const CellReview& review, double saved_at) override {
        // One statement is one transaction, synced before it returns.
        StatementUse save(save_);
        save->bind(1, page_key).bind(2, field).bind(3, answer_key);
        if (review.edited_value)
            save->bind(4, *review.edited_value);
        else
            save->bind_null(4);
        save->bind(5, std::int64_t{review.confirmed ? 1 : 0}).bind(6, saved_at);
        save->step();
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
                    visit(page_key, kept);
                }
            }
        });
    }

  private:
    mutable Database database_;
    mutable Statement save_, remove_, of_page_;
};

}  // namespace

ReviewStore::ReviewStore(std::filesystem::path database, Durability durability, int busy_timeout_ms)
    : ReviewStore(database.empty() ? chosen_store() : StoreLocation::embedded(std::move(database)),
                  durability, busy_timeout_ms) {}

ReviewStore::ReviewStore(const StoreLocation& location, Durability durability, int busy_timeout_ms)
    : location_(location) {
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
    if (!cell.edited_value && !cell.confirmed) {
        backend_->remove(row.page_key, cell.path);
        return;
    }
    backend_->save(row.page_key, cell.path, row.answer_key, review_of(cell), wall_clock_seconds());
}

int ReviewStore::restore(Sheet& sheet) const {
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
    std::map<Cell*, std::pair<std::optional<CellReview>, std::optional<CellReview>>> found;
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
            (it->second.earlier ? before : since) = kept.review;
        }
    });
    for (auto& [cell, reviews] : found)
        apply_review(*cell, reviews.second ? *reviews.second : *reviews.first);
    const int restored = static_cast<int>(found.size());
    // Corrections kept from earlier change the values the checks judge.
    if (restored > 0) apply_checks(sheet);
    return restored;
}

}  // namespace tavilo
