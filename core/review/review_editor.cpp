#include "core/review/review_editor.h"

#include <algorithm>

#include "core/review/checks.h"
#include "core/service/fields.h"

namespace tavilo {

ReviewEditor::ReviewEditor(Sheet& sheet, ReviewStore* store) : sheet_(sheet), store_(store) {}

const Row* ReviewEditor::row_at(const CellPlace& place) const {
    if (place.row < 0 || place.row >= static_cast<int>(sheet_.rows.size())) return nullptr;
    return &sheet_.rows[static_cast<std::size_t>(place.row)];
}

Cell* ReviewEditor::cell_at(const CellPlace& place) const {
    const Row* row = row_at(place);
    return row ? const_cast<Row*>(row)->cell(place.field) : nullptr;
}

CellPlace ReviewEditor::place_of(const Row& row, const Cell& cell) const {
    return {static_cast<int>(&row - sheet_.rows.data()), cell.path};
}

std::string ReviewEditor::describe(const CellPlace& place) const {
    return std::to_string(place.row + 1) + "行目 " + field_label(place.field);
}

bool ReviewEditor::enter(const CellPlace& place, const std::string& text) {
    const Cell* cell = cell_at(place);
    if (!cell) return false;
    CellReview after = review_of(*cell);
    if (text == cell->printed) {  // exact: a trailing blank makes it a correction
        after.edited_value.reset();
        after.confirmed = true;
    } else {
        after.edited_value = text;
    }
    return change(place, after);
}

bool ReviewEditor::keep(const CellPlace& place) { return change(place, {std::nullopt, true}); }

bool ReviewEditor::confirm(const CellPlace& place) {
    const Cell* cell = cell_at(place);
    if (!cell) return false;
    return change(place, {cell->edited_value, true});
}

bool ReviewEditor::clear(const CellPlace& place) { return change(place, {}); }

bool ReviewEditor::change(const CellPlace& place, const CellReview& after) {
    const Cell* cell = cell_at(place);
    if (!cell) return false;
    const CellReview before = review_of(*cell);
    if (before == after) return false;
    done_.push_back({place, before, after});
    undone_.clear();
    set(place, after);
    return true;
}

std::optional<CellPlace> ReviewEditor::undo() { return replay(done_, undone_, false); }

std::optional<CellPlace> ReviewEditor::redo() { return replay(undone_, done_, true); }

std::optional<CellPlace> ReviewEditor::replay(std::vector<ReviewChange>& from,
                                              std::vector<ReviewChange>& to, bool forward) {
    if (from.empty()) return std::nullopt;
    ReviewChange last = std::move(from.back());
    from.pop_back();
    to.push_back(last);
    set(last.place, forward ? last.after : last.before);
    return last.place;
}

// The sheet first, so the person's work stands in the window even when keeping it fails. The
// same content under two file names is one page with one kept review: its copies change
// together, so what the window shows is what comes back.
void ReviewEditor::set(const CellPlace& place, const CellReview& review) {
    const Row& row = *row_at(place);
    for (Row& other : sheet_.rows) {
        if (&other != &row && (row.page_key.empty() || other.page_key != row.page_key)) continue;
        if (Cell* cell = other.cell(place.field)) apply_review(*cell, review);
    }
    // A corrected value may pass a check it failed, or fail one, here or on another row.
    rechecked_.clear();
    for (const CellRef& at : apply_checks(sheet_))
        rechecked_.push_back(place_of(*at.row, *at.cell));
    save(place);
}

bool ReviewEditor::is_unsaved(const CellPlace& place) const {
    return unsaved_entry(place) != unsaved_.end();
}

// Copies of one page share one record, so an entry stands for the page's field on every row.
std::vector<CellPlace>::const_iterator ReviewEditor::unsaved_entry(const CellPlace& place) const {
    const Row* row = row_at(place);
    return std::find_if(unsaved_.begin(), unsaved_.end(), [&](const CellPlace& entry) {
        return entry.field == place.field &&
               (entry.row == place.row || (row && row_at(entry)->page_key == row->page_key));
    });
}

void ReviewEditor::save(const CellPlace& place) {
    // The cell joins the unsaved (keeping its turn when it is there already) and they are
    // saved in order: cells that failed before catch up first, and while the database still
    // refuses, the first failure ends the round rather than each save waiting in turn.
    if (ReviewStore::keeps(*row_at(place)) && unsaved_entry(place) == unsaved_.end())
        unsaved_.push_back(place);
    save_unsaved();
}

bool ReviewEditor::save_unsaved() {
    if (!store_) return unsaved_.empty();
    while (!unsaved_.empty()) {
        const CellPlace& place = unsaved_.front();
        try {
            store_->save(*row_at(place), *cell_at(place));
        } catch (const DatabaseError& failure) {
            save_failure_ = failure.what();
            return false;
        }
        unsaved_.erase(unsaved_.begin());
    }
    save_failure_.reset();
    return true;
}

void ReviewEditor::attach_store(ReviewStore& store) {
    store_ = &store;
    save_unsaved();
}

std::optional<CellPlace> next_doubtful(const Sheet& sheet, const std::optional<CellPlace>& from,
                                       int step) {
    std::vector<CellPlace> flagged;
    std::vector<bool> pending;
    for (Action action : ACTION_ORDER) {
        for (const ConstCellRef& at : sheet.cells_for(action, /*pending_only=*/false)) {
            flagged.push_back({static_cast<int>(at.row - sheet.rows.data()), at.cell->path});
            pending.push_back(at.cell->needs_review());
        }
    }
    const int count = static_cast<int>(flagged.size());
    if (count == 0) return std::nullopt;
    const int direction = step < 0 ? -1 : 1;
    // Start just outside the order when `from` is not in it, so the first candidate is the
    // first (or last) cell.
    int start = direction > 0 ? -1 : count;
    if (from) {
        for (int i = 0; i < count; ++i)
            if (flagged[static_cast<std::size_t>(i)] == *from) start = i;
    }
    for (int n = 1; n <= count; ++n) {
        const int i = ((start + direction * n) % count + count) % count;
        if (pending[static_cast<std::size_t>(i)] &&
            !(from && flagged[static_cast<std::size_t>(i)] == *from))
            return flagged[static_cast<std::size_t>(i)];
    }
    return std::nullopt;
}

}  // namespace tavilo
