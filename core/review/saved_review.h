#pragma once
// A person's review kept in the application's database as it is made: each correction and
// confirmation is on disk before the next key press, keyed by the page's content and the
// field, so closing the window, a crash or reading the folder again never costs the work.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/reading/database.h"
#include "core/reading/store_location.h"
#include "core/review/sheet.h"

namespace tavilo {

// The review of one cell: the correction as typed (none: not corrected) and the confirmation.
struct CellReview {
    std::optional<std::string> edited_value;
    bool confirmed = false;

    // Nothing reviewed: the service's value, unchecked.
    bool clean() const { return !edited_value && !confirmed; }
    bool operator==(const CellReview&) const = default;
};

CellReview review_of(const Cell& cell);
void apply_review(Cell& cell, const CellReview& review);

// How long the window's saves wait for another program's write: a busy database fails the save
// at once, and the editor keeps the change unsaved and saves it again later, rather than the
// window standing still for the whole busy time-out.
inline constexpr int REVIEW_BUSY_TIMEOUT_MS = 250;

// One kept review record.
struct ReviewRecord {
    std::string field;
    std::string answer_key;
    CellReview review;
    std::string who;  // who made it
    double saved_at = 0;
};

// One change of one cell's review as the history keeps it: every change is kept for good,
// also one a later change replaced, so corrections and their removal can be traced.
struct HistoryEntry {
    std::string page_key;
    std::string field;
    std::string page_label;  // the page's file and page number when it was changed
    std::string printed;     // the value as read, which a cell without correction shows
    double saved_at = 0;     // seconds since 1970
    std::string who;
    CellReview before;  // what the store held before, whoever had made it
    CellReview after;
};

// Whether two history entries are one change: the same cell, time, person and outcome. A
// change copied from one store to another is added once, however often it is copied.
bool same_change(const HistoryEntry& a, const HistoryEntry& b);
// Each change once, oldest first (those of one time in the order given).
std::vector<HistoryEntry> distinct_changes(std::vector<HistoryEntry> changes);

// One kept record with its page, as a move from one store to another carries it.
struct PageReview {
    std::string page_key;
    ReviewRecord record;
};

// What a store took in of another's review.
struct ReviewAdded {
    std::size_t records = 0;  // cells it held no record of
    std::size_t changes = 0;  // history entries it held no same_change of
};

// "訂正", "確認", "確認の取り消し" or "削除" (back to the value as read).
std::string history_action(const HistoryEntry& entry);
// The value a review shows: the correction, else the value as read.
const std::string& shown_value(const HistoryEntry& entry, const CellReview& review);

// What keeps the review: the embedded database or the shared server (chosen by ReviewStore).
class ReviewBackend {
  public:
    virtual ~ReviewBackend() = default;
    virtual const std::optional<std::string>& notice() const = 0;
    // Keeps change.after (a clean review: the record goes) and the change in the history,
    // its `before` being what the store held, as one transaction. Durable when it returns.
    // Throws DatabaseError.
    virtual void save(HistoryEntry change, const std::string& answer_key) = 0;
    // Drops the record without a history entry: a review an answer's completion superseded.
    virtual void remove(const std::string& page_key, const std::string& field) = 0;
    // The records of every page key given (sorted), as one consistent read.
    virtual void of_pages(const std::vector<std::string>& page_keys,
                          const std::function<void(const std::string& page_key,
                                                   const ReviewRecord& kept)>& visit) const = 0;
    // The history of the page keys given (every page when none is given), oldest first.
    virtual void history(const std::vector<std::string>& page_keys,
                         const std::function<void(const HistoryEntry&)>& visit) const = 0;
    // Every record, by page key and field.
    virtual void each(const std::function<void(const PageReview&)>& visit) const = 0;
    // Adds, as one transaction, the records of cells it holds none of (a record it holds
    // stands: someone reviewed that cell here) and the history entries it holds no
    // same_change of, each once, oldest first. Nothing kept is replaced. Throws DatabaseError.
    virtual ReviewAdded add_missing(const std::vector<PageReview>& records,
                                    const std::vector<HistoryEntry>& changes) = 0;
    // Whether someone else may have changed the review since the last call: cheap, for a poll.
    virtual bool changed_elsewhere() = 0;
};

// A change of a cell someone else made that a sheet took (ReviewStore::take_arrived).
struct ArrivedChange {
    int row = -1;
    std::string field;
    std::string who;
};

class ReviewStore {
  public:
    // Opens the database at `database` (the default database when empty), waiting up to
    // `busy_timeout_ms` for other writers on each save. Throws DatabaseError when it cannot be
    // opened.
    // With an empty path the store is where chosen_store() says: the embedded database or the
    // office's shared server.
    explicit ReviewStore(std::filesystem::path database = {},
                         Durability durability = Durability::synced,
                         int busy_timeout_ms = DATABASE_BUSY_TIMEOUT_MS);
    explicit ReviewStore(const StoreLocation& location, Durability durability = Durability::synced,
                         int busy_timeout_ms = DATABASE_BUSY_TIMEOUT_MS);
    ~ReviewStore();
    ReviewStore(const ReviewStore&) = delete;
    ReviewStore& operator=(const ReviewStore&) = delete;

    const std::filesystem::path& path() const;
    // Where it keeps the review: the embedded database or the shared server.
    const StoreLocation& location() const { return location_; }
    // Set when a damaged database was kept aside and a new one begun.
    const std::optional<std::string>& notice() const;

    // Keeps the cell's review under the row's page key, the field and the row's answer key;
    // a clean cell's record goes. A row without page key or answer keeps nothing. On disk when
    // it returns; throws DatabaseError.
    void save(const Row& row, const Cell& cell);
    // Whether save keeps anything of the row: it has a page key and an answer.
    static bool keeps(const Row& row);
    // Gives every cell of the sheet whose page and answer are unchanged its kept review; a
    // page with another answer starts clean. Returns how many cells came back.
    int restore(Sheet& sheet) const;

    // The name this store's saves are kept under (reviewer_name() unless set).
    const std::string& who() const { return who_; }
    void set_who(std::string who) { who_ = std::move(who); }

    // Every record kept, by page key and field.
    std::vector<PageReview> records() const;
    // Adds records of cells this store holds none of, and every change its history does not
    // hold, as ReviewBackend::add_missing: adding the same again adds nothing.
    ReviewAdded add_missing(const std::vector<PageReview>& records,
                            const std::vector<HistoryEntry>& changes);

    // Every change of the pages given (all pages when none is given), oldest first.
    std::vector<HistoryEntry> history(const std::vector<std::string>& page_keys = {}) const;
    // The history of one cell, oldest first.
    std::vector<HistoryEntry> history_of(const Row& row, const std::string& field) const;

    // Whether others may have changed the review since the last call (a cheap look, for a
    // timer).
    bool changed_elsewhere() { return backend_->changed_elsewhere(); }
    // Gives every cell of the sheet the review the store now holds for it, where that differs
    // from the sheet's and `keep_own` does not hold the cell back (the window's unsaved
    // changes); runs the checks when any changed. The changes taken, in sheet order.
    std::vector<ArrivedChange> take_arrived(
        Sheet& sheet, const std::function<bool(int row, const std::string& field)>& keep_own);

  private:
    struct Kept {
        CellReview review;
        std::string who;
    };
    // What the store holds for each cell of the sheet that has a record.
    std::map<Cell*, Kept> kept_reviews(Sheet& sheet) const;

    StoreLocation location_;
    std::string who_;
    std::unique_ptr<ReviewBackend> backend_;
};

}  // namespace tavilo
