#include "core/reading/schema.h"

#include <string>

#include "core/base/utf8.h"

namespace tavilo {

namespace {

// Step n brings version n - 1 to n. Steps are never changed once released: a new table or
// column is a new step.
const char* const STEPS[SCHEMA_VERSION] = {
    // 1: the ledger of paid answers and the files it imported, the page-key memo, the review.
    // IF NOT EXISTS: databases made before versions were kept hold these tables already.
    R"sql(
CREATE TABLE IF NOT EXISTS ledger (
    seq INTEGER PRIMARY KEY,   -- the order in which keys first entered
    key TEXT NOT NULL UNIQUE,
    response TEXT,             -- the response in the writer form; NULL: a damaged entry, a miss
    label TEXT NOT NULL DEFAULT '',
    sent_at REAL,
    entry TEXT                 -- an imported entry not in the tool's own form, as its whole text
);
CREATE TABLE IF NOT EXISTS ledger_imports (
    file TEXT PRIMARY KEY,
    stamp TEXT NOT NULL        -- size and modification time of the version last imported
);
CREATE TABLE IF NOT EXISTS page_memo (
    memo_key TEXT PRIMARY KEY,     -- page_memo_key of the source page
    content_key TEXT NOT NULL,     -- the ledger key its prepared bytes had
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    resized INTEGER NOT NULL,
    saved_at REAL NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS review (
    page_key TEXT NOT NULL,     -- the page's content key, as in the ledger
    field TEXT NOT NULL,
    answer_key TEXT NOT NULL,   -- digest of the answer the review was made against
    edited_value TEXT,          -- the correction as typed; NULL: not corrected
    confirmed INTEGER NOT NULL,
    saved_at REAL NOT NULL,
    PRIMARY KEY (page_key, field)
) WITHOUT ROWID;
)sql",
    // 2: who made each review, and every change of a cell's review kept for good: who typed
    // what and when, and what it replaced. IF NOT EXISTS: a review table made again by step 1
    // leaves the history of the one before in place.
    R"sql(
ALTER TABLE review ADD COLUMN who TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS review_history (
    id INTEGER PRIMARY KEY,        -- the order in which changes were kept
    page_key TEXT NOT NULL,
    field TEXT NOT NULL,
    page_label TEXT NOT NULL,      -- the page's file and page number when it was changed
    printed TEXT NOT NULL,         -- the value as read, which a cell without correction shows
    saved_at REAL NOT NULL,
    who TEXT NOT NULL,
    value_before TEXT,             -- NULL: no correction
    confirmed_before INTEGER NOT NULL,
    value_after TEXT,
    confirmed_after INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS review_history_cell ON review_history (page_key, field, id);
)sql",
};

int version_of(const Database& database) {
    Statement version(database, "PRAGMA user_version");
    return version.step() ? static_cast<int>(version.integer(0)) : 0;
}

void refuse_newer(const Database& database, int version) {
    if (version <= SCHEMA_VERSION) return;
    throw DatabaseError(
        "台帳のデータベース " + path_text(database.path()) +
        " は新しい版の Tavilo で作られています（形式" + std::to_string(version) +
        "。この版が扱えるのは形式" + std::to_string(SCHEMA_VERSION) +
        "まで）。ファイルはそのまま残してあります。新しい版の Tavilo で開いてください");
}

}  // namespace

void prepare_schema(Database& database) {
    const int found = version_of(database);
    refuse_newer(database, found);
    if (found == SCHEMA_VERSION) return;  // a read only: no write lock is waited for
    database.transaction([&] {
        // Another process may have taken the same steps meanwhile.
        const int version = version_of(database);
        refuse_newer(database, version);
        for (int step = version + 1; step <= SCHEMA_VERSION; ++step)
            database.execute(STEPS[step - 1]);
        database.execute(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    });
}

}  // namespace tavilo
