#pragma once
// A person's review kept in the application's database as it is made: each correction and
// confirmation is on disk before the next key press, keyed by the page's content and the
// field, so closing the window, a crash or reading the folder again never costs the work.
#include <filesystem>
#include <functional>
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
};

// What keeps the review: the embedded database or the shared server (chosen by ReviewStore).
class ReviewBackend {
  public:
    virtual ~ReviewBackend() = default;
    virtual const std::optional<std::string>& notice() const = 0;
    // Durable when it returns. Throws DatabaseError.
    virtual void save(const std::string& page_key, const std::string& field,
                      const std::string& answer_key, const CellReview& review, double saved_at) = 0;
    virtual void remove(const std::string& page_key, const std::string& field) = 0;
    // The records of every page key given (sorted), as one consistent read.
    virtual void of_pages(const std::vector<std::string>& page_keys,
                          const std::function<void(const std::string& page_key,
                                                   const ReviewRecord& kept)>& visit) const = 0;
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

  private:
    StoreLocation location_;
    std::unique_ptr<ReviewBackend> backend_;
};

}  // namespace tavilo
