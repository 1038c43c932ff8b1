#include "core/review/saved_review.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/review/checks.h"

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

struct ReviewStore::Statements {
    explicit Statements(const Database& db)
        : save(db,
               "INSERT INTO review (page_key, field, answer_key, edited_value, confirmed, "
               "saved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (page_key, field) DO "
               "UPDATE SET answer_key = excluded.answer_key, edited_value = "
               "excluded.edited_value, confirmed = excluded.confirmed, saved_at = "
               "excluded.saved_at"),
          remove(db, "DELETE FROM review WHERE page_key = ?1 AND field = ?2"),
          of_page(db,
                  "SELECT field, answer_key, edited_value, confirmed FROM review WHERE "
                  "page_key = ?1") {}

    Statement save, remove, of_page;
};

ReviewStore::ReviewStore(std::filesystem::path database, Durability durability, int busy_timeout_ms)
    : database_(std::make_unique<Database>(
          database.empty() ? default_database_path() : std::move(database), durability,
          busy_timeout_ms)) {
    // A sheet's restore looks up every page at random places in the table: with the reviews
    // of many reads kept, SQLite's default 2 MB cache would read most pages again each time.
    database_->execute("PRAGMA cache_size=-16384");
    statements_ = std::make_unique<Statements>(*database_);
}

ReviewStore::~ReviewStore() = default;

const std::filesystem::path& ReviewStore::path() const { return database_->path(); }

const std::optional<std::string>& ReviewStore::notice() const { return database_->notice(); }

bool ReviewStore::keeps(const Row& row) { return !row.page_key.empty() && !row.answer_key.empty(); }

void ReviewStore::save(const Row& row, const Cell& cell) {
    if (!keeps(row)) return;
    const auto remove_under = [&](const std::string& page_key) {
        StatementUse remove(statements_->remove);
        remove->bind(1, page_key).bind(2, cell.path);
        remove->step();
    };
    // A review made before the page's answer was completed with added fields stands only
    // until the cell is reviewed again: then the new record alone says what holds.
    if (!row.earlier_page_key.empty()) remove_under(row.earlier_page_key);
    // One statement is one transaction, synced before it returns.
    if (!cell.edited_value && !cell.confirmed) {
        remove_under(row.page_key);
        return;
    }
    StatementUse save(statements_->save);
    save->bind(1, row.page_key).bind(2, cell.path).bind(3, row.answer_key);
    if (cell.edited_value)
        save->bind(4, *cell.edited_value);
    else
        save->bind_null(4);
    save->bind(5, std::int64_t{cell.confirmed ? 1 : 0}).bind(6, wall_clock_seconds());
    save->step();
}

int ReviewStore::restore(Sheet& sheet) const {
    // Looked up in key order: neighbouring lookups then share the database pages they read.
    std::vector<Row*> rows;
    for (Row& row : sheet.rows)
        if (keeps(row)) rows.push_back(&row);
    std::sort(rows.begin(), rows.end(),
              [](const Row* a, const Row* b) { return a->page_key < b->page_key; });
    std::set<const Cell*> restored_cells;
    database_->reading([&] {
        for (Row* row : rows) {
            // The review made on the earlier answer first, then any made since, which wins.
            const std::pair<const std::string*, const std::string*> keys[] = {
                {&row->earlier_page_key, &row->earlier_answer_key},
                {&row->page_key, &row->answer_key}};
            for (const auto& [page_key, answer_key] : keys) {
                if (page_key->empty()) continue;
                StatementUse of_page(statements_->of_page);
                of_page->bind(1, *page_key);
                while (of_page->step()) {
                    Cell* cell = row->cell(of_page->text_view(0));
                    // Made against another answer: the values it judged are gone.
                    if (!cell || of_page->text_view(1) != *answer_key) continue;
                    CellReview review;
                    if (!of_page->is_null(2)) review.edited_value = of_page->text(2);
                    review.confirmed = of_page->integer(3) != 0;
                    apply_review(*cell, review);
                    restored_cells.insert(cell);
                }
            }
        }
    });
    const int restored = static_cast<int>(restored_cells.size());
    // Corrections kept from earlier change the values the checks judge.
    if (restored > 0) apply_checks(sheet);
    return restored;
}

}  // namespace tavilo
