#include "core/reading/pg_schema.h"

#include <iterator>
#include <string>

#include "core/reading/schema.h"

namespace tavilo {

namespace {

// Step n brings version n - 1 to n, as the embedded database's step n does. Steps are never
// changed once released.
const char* const SERVER_STEPS[] = {
    // 1: the ledger of paid answers and the files it imported, the page-key memo, the review.
    R"sql(
CREATE TABLE IF NOT EXISTS ledger (
    seq bigserial PRIMARY KEY,
    key text NOT NULL UNIQUE,
    response text,
    label text NOT NULL DEFAULT '',
    sent_at double precision,
    entry text
);
CREATE TABLE IF NOT EXISTS ledger_imports (
    file text PRIMARY KEY,
    stamp text NOT NULL
);
CREATE TABLE IF NOT EXISTS page_memo (
    memo_key text PRIMARY KEY,
    content_key text NOT NULL,
    width integer NOT NULL,
    height integer NOT NULL,
    resized integer NOT NULL,
    saved_at double precision NOT NULL
);
CREATE TABLE IF NOT EXISTS review (
    page_key text NOT NULL,
    field text NOT NULL,
    answer_key text NOT NULL,
    edited_value text,
    confirmed integer NOT NULL,
    saved_at double precision NOT NULL,
    PRIMARY KEY (page_key, field)
);
)sql",
    // 2: who made each review, and every change of a cell's review.
    R"sql(
ALTER TABLE review ADD COLUMN IF NOT EXISTS who text NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS review_history (
    id bigserial PRIMARY KEY,
    page_key text NOT NULL,
    field text NOT NULL,
    page_label text NOT NULL,
    printed text NOT NULL,
    saved_at double precision NOT NULL,
    who text NOT NULL,
    value_before text,
    confirmed_before integer NOT NULL,
    value_after text,
    confirmed_after integer NOT NULL
);
CREATE INDEX IF NOT EXISTS review_history_cell ON review_history (page_key, field, id);
)sql",
};
static_assert(std::size(SERVER_STEPS) == SCHEMA_VERSION,
              "every step of the embedded schema has its step on the server");

// One number for every program of the office that prepares the tables: the second waits for
// the first rather than both creating them (pg_advisory_xact_lock needs no special rights).
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7311900421)";

constexpr const char* VERSION_TABLE =
    "CREATE TABLE IF NOT EXISTS tavilo_schema (version integer NOT NULL)";

int version_in(PgConnection& connection) {
    const PgResult exists = connection.run("SELECT to_regclass('tavilo_schema') IS NOT NULL");
    if (exists.text(0, 0) != "t") return 0;
    const PgResult version = connection.run("SELECT max(version) FROM tavilo_schema");
    return version.rows() == 0 || version.is_null(0, 0) ? 0
                                                        : static_cast<int>(version.integer(0, 0));
}

void refuse_newer(const PgConnection& connection, int version) {
    if (version <= SCHEMA_VERSION) return;
    throw DatabaseError(
        "共有データベース " + connection.server() + " は新しい版の Tavilo で作られています（形式" +
        std::to_string(version) + "。この版が扱えるのは形式" + std::to_string(SCHEMA_VERSION) +
        "まで）。データベースはそのまま残してあります。新しい版の Tavilo を使ってください");
}

}  // namespace

int server_schema_version(PgConnection& connection) { return version_in(connection); }

void prepare_server_schema(PgConnection& connection) {
    const int found = version_in(connection);
    refuse_newer(connection, found);
    if (found == SCHEMA_VERSION) return;
    connection.transaction([&] {
        connection.run(SCHEMA_LOCK);
        // Another program may have taken the same steps meanwhile; and should two ever run
        // them at once all the same, each step is written to find its work done.
        const int version = version_in(connection);
        refuse_newer(connection, version);
        if (version == SCHEMA_VERSION) return;
        connection.run(VERSION_TABLE);
        for (int step = version + 1; step <= SCHEMA_VERSION; ++step)
            connection.script(SERVER_STEPS[step - 1]);
        connection.run("DELETE FROM tavilo_schema");
        connection.run("INSERT INTO tavilo_schema (version) VALUES ($1::integer)",
                       {std::to_string(SCHEMA_VERSION)});
    });
}

}  // namespace tavilo
