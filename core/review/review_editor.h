#pragma once
// Every change a person makes to the review of a sheet: typed values, confirmations and
// clearings, each kept in the database as it is made and each undoable and redoable, whichever
// view it was made in. A change the database did not take stays unsaved and is saved again
// later: none is ever dropped.
#include <optional>
#include <string>
#include <vector>

#include "core/review/saved_review.h"
#include "core/review/sheet.h"

namespace tavilo {

// Where a cell is: its row's position in the sheet and its field name.
struct CellPlace {
    int row = -1;
    std::string field;
    bool operator==(const CellPlace&) const = default;
};

// One change of one cell, as undo and redo replay it.
struct ReviewChange {
    CellPlace place;
    CellReview before;
    CellReview after;
};

class ReviewEditor {
  public:
    // The store may be null (it could not be opened): then every change stays unsaved until
    // attach_store gives one. Both must outlive this.
    ReviewEditor(Sheet& sheet, ReviewStore* store);

    // Each returns false when the cell does not exist or its review did not change (nothing
    // is recorded then). Rows with the same page key (copies of one page) change together. Each
    // change is applied to the sheet first and then kept; when the store fails (DatabaseError:
    // busy, disk full) the change stands, undoable, and its cell is unsaved. Each change first
    // saves the cells still unsaved, so one that works again catches up. Every change, undo and
    // redo runs the checks
    // before posting again (core/review/checks.h): flags on this and other rows follow the
    // values, so a view redraws the whole sheet's flags and counts after a change.

    // A typed value: the printed text typed back exactly confirms it and drops a correction;
    // anything else (also the empty text) becomes the correction, the confirmation as it was.
    bool enter(const CellPlace& place, const std::string& text);
    // The printed value stands, confirmed, also over an earlier correction.
    bool keep(const CellPlace& place);
    // The value shown is confirmed; a correction stays.
    bool confirm(const CellPlace& place);
    // Back to the service's value, unchecked.
    bool clear(const CellPlace& place);

    // Take back the last change, or make the last undone one again; the place it touched, or
    // none when there is nothing to take back or make again.
    std::optional<CellPlace> undo();
    std::optional<CellPlace> redo();
    bool can_undo() const { return !done_.empty(); }
    bool can_redo() const { return !undone_.empty(); }

    // The cells whose check reasons the last change, undo or redo moved, on any row, in sheet
    // order: a view that keeps its own list of doubtful cells adds those now pending.
    const std::vector<CellPlace>& rechecked() const { return rechecked_; }

    // ---- Changes the store has not taken ----
    // Cells whose latest review is not in the store, one per page and field; a successful
    // save of the cell (also by an undo or redo that brings it back) takes it off.
    int unsaved_count() const { return static_cast<int>(unsaved_.size()); }
    bool is_unsaved(const CellPlace& place) const;
    // The database's reason the last save failed; none once nothing is unsaved, and none while
    // there is no store (the window knows why it could not open one).
    const std::optional<std::string>& save_failure() const { return save_failure_; }
    // Saves the unsaved cells' current reviews, oldest first, up to the first that fails (a
    // busy database fails them all alike); true when none is left.
    bool save_unsaved();
    // The store that could not be opened before, or the one the review moved to; what is
    // unsaved is saved into it.
    void attach_store(ReviewStore& store);
    // The store is going (the review moves elsewhere): until attach_store gives another, every
    // change stays unsaved.
    void detach_store() { store_ = nullptr; }

    // "3行目 金額": the table's row number and the field's Japanese label.
    std::string describe(const CellPlace& place) const;

    Cell* cell_at(const CellPlace& place) const;
    const Row* row_at(const CellPlace& place) const;
    // The place of a cell of this sheet.
    CellPlace place_of(const Row& row, const Cell& cell) const;

  private:
    bool change(const CellPlace& place, const CellReview& after);
    void set(const CellPlace& place, const CellReview& review);
    // Saves the cell's review as the sheet holds it, after the cells still unsaved; on failure
    // it joins them.
    void save(const CellPlace& place);
    // The unsaved entry for the cell's page and field, or end.
    std::vector<CellPlace>::const_iterator unsaved_entry(const CellPlace& place) const;
    // Moves the last change of `from` onto `to` and gives the cell its state after (forward)
    // or before it.
    std::optional<CellPlace> replay(std::vector<ReviewChange>& from, std::vector<ReviewChange>& to,
                                    bool forward);

    Sheet& sheet_;
    ReviewStore* store_;
    std::vector<ReviewChange> done_;
    std::vector<ReviewChange> undone_;
    std::vector<CellPlace> rechecked_;
    std::vector<CellPlace> unsaved_;  // in the order they failed first
    std::optional<std::string> save_failure_;
};

// The next (step +1) or previous (step -1) cell that still needs review, in the order of the
// confirmation queue: actions in ACTION_ORDER, then rows, then fields. The search starts from
// `from`'s place in that order (from the start or end when `from` is none or not flagged) and
// wraps around; `from` itself is never the answer. None when no other cell needs review.
std::optional<CellPlace> next_doubtful(const Sheet& sheet, const std::optional<CellPlace>& from,
                                       int step);

}  // namespace tavilo
