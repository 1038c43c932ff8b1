#include "core/review/shared_review.h"

#include <algorithm>
#include <mutex>

#include "core/reading/pg_connection.h"
#include "core/reading/pg_schema.h"

namespace tavilo {

namespace {

// An array of texts in PostgreSQL's literal form, each element quoted
// (https://www.postgresql.org/docs/15/arrays.html#ARRAYS-INPUT).
std::string text_array(const std::vector<std::string>& texts) {
    std::string literal = "{";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) literal += ',';
        literal += '"';
        for (char c : texts[i]) {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return literal + "}";
}

// Rows per statement when another store's review is added: at most 11 parameters each, well
// inside the protocol's 65535.
constexpr std::size_t ROWS_PER_INSERT = 1000;

// Two imports of history at once would each find the other's entries missing: the second waits
// for the first (pg_advisory_xact_lock needs no special rights).
constexpr const char* HISTORY_IMPORT_LOCK = "SELECT pg_advisory_xact_lock(7311900422)";

// Every save tells the other programs on the server that the review changed.
constexpr const char* CHANNEL_LISTEN = "LISTEN tavilo_review";

PgParam value_of(const CellReview& review) {
    return review.edited_value ? PgParam(*review.edited_value) : std::nullopt;
}

class SharedReview : public ReviewBackend {
  public:
    SharedReview(const std::string& conninfo, int busy_timeout_ms)
        : connection_(conninfo,
                      {"SET lock_timeout = " + std::to_string(busy_timeout_ms), CHANNEL_LISTEN}) {
        prepare_server_schema(connection_);
    }

    const std::optional<std::string>& notice() const override { return notice_; }

    void save(HistoryEntry change, const std::string& answer_key) override {
        const std::string when = real_parameter(change.saved_at);
        std::lock_guard guard(lock_);
        connection_.transaction([&] {
            // The record is locked until the commit: two people saving one cell at once are
            // kept one after the other, the second's "before" being the first's change.
            CellReview before;
            const PgResult current = connection_.run(
                "SELECT edited_value, confirmed FROM review WHERE page_key = $1 AND field = $2 "
                "FOR UPDATE",
                {change.page_key, change.field});
            if (current.rows() > 0) {
                if (!current.is_null(0, 0)) before.edited_value = current.text(0, 0);
                before.confirmed = current.integer(0, 1) != 0;
            }
            connection_.run(
                "INSERT INTO review_history (page_key, field, page_label, printed, saved_at, who, "
                "value_before, confirmed_before, value_after, confirmed_after) VALUES ($1, $2, "
                "$3, $4, $5::double precision, $6, $7, $8::integer, $9, $10::integer)",
                {change.page_key, change.field, change.page_label, change.printed, when, change.who,
                 value_of(before), before.confirmed ? "1" : "0", value_of(change.after),
                 change.after.confirmed ? "1" : "0"});
            if (change.after.clean()) {
                connection_.run("DELETE FROM review WHERE page_key = $1 AND field = $2",
                                {change.page_key, change.field});
            } else {
                connection_.run(
                    "INSERT INTO review (page_key, field, answer_key, edited_value, confirmed, "
                    "saved_at, who) VALUES ($1, $2, $3, $4, $5::integer, $6::double precision, "
                    "$7) ON CONFLICT (page_key, field) DO UPDATE SET answer_key = "
                    "excluded.answer_key, edited_value = excluded.edited_value, confirmed = "
                    "excluded.confirmed, saved_at = excluded.saved_at, who = excluded.who",
                    {change.page_key, change.field, answer_key, value_of(change.after),
                     change.after.confirmed ? "1" : "0", when, change.who});
            }
            // Delivered at the commit, to every other program listening.
            connection_.run("SELECT pg_notify('tavilo_review', $1)", {change.page_key});
        });
    }

    void remove(const std::string& page_key, const std::string& field) override {
        std::lock_guard guard(lock_);
        connection_.run("DELETE FROM review WHERE page_key = $1 AND field = $2", {page_key, field});
    }

    void of_pages(
        const std::vector<std::string>& page_keys,
        const std::function<void(const std::string&, const ReviewRecord&)>& visit) const override {
        if (page_keys.empty()) return;
        PgResult found(nullptr);
        {
            std::lock_guard guard(lock_);
            found = connection_.run(
                "SELECT page_key, field, answer_key, edited_value, confirmed, who, saved_at FROM "
                "review WHERE page_key = ANY($1::text[]) ORDER BY page_key",
                {text_array(page_keys)});
        }
        for (int row = 0; row < found.rows(); ++row) {
            ReviewRecord kept;
            kept.field = found.text(row, 1);
            kept.answer_key = found.text(row, 2);
            if (!found.is_null(row, 3)) kept.review.edited_value = found.text(row, 3);
            kept.review.confirmed = found.integer(row, 4) != 0;
            kept.who = found.text(row, 5);
            kept.saved_at = found.real(row, 6);
            visit(found.text(row, 0), kept);
        }
    }

    void history(const std::vector<std::string>& page_keys,
                 const std::function<void(const HistoryEntry&)>& visit) const override {
        PgResult found(nullptr);
        {
            std::lock_guard guard(lock_);
            // By time: changes moved in from a computer arrive after newer ones made here.
            constexpr const char* COLUMNS =
                "SELECT page_key, field, page_label, printed, saved_at, who, value_before, "
                "confirmed_before, value_after, confirmed_after FROM review_history ";
            found = page_keys.empty()
                        ? connection_.run((std::string(COLUMNS) + "ORDER BY saved_at, id").c_str())
                        : connection_.run((std::string(COLUMNS) +
                                           "WHERE page_key = ANY($1::text[]) ORDER BY saved_at, id")
                                              .c_str(),
                                          {text_array(page_keys)});
        }
        for (int row = 0; row < found.rows(); ++row) {
            HistoryEntry entry;
            entry.page_key = found.text(row, 0);
            entry.field = found.text(row, 1);
            entry.page_label = found.text(row, 2);
            entry.printed = found.text(row, 3);
            entry.saved_at = found.real(row, 4);
            entry.who = found.text(row, 5);
            if (!found.is_null(row, 6)) entry.before.edited_value = found.text(row, 6);
            entry.before.confirmed = found.integer(row, 7) != 0;
            if (!found.is_null(row, 8)) entry.after.edited_value = found.text(row, 8);
            entry.after.confirmed = found.integer(row, 9) != 0;
            visit(entry);
        }
    }

    void each(const std::function<void(const PageReview&)>& visit) const override {
        PgResult all(nullptr);
        {
            std::lock_guard guard(lock_);
            all = connection_.run(
                "SELECT page_key, field, answer_key, edited_value, confirmed, who, saved_at FROM "
                "review ORDER BY page_key, field");
        }
        for (int row = 0; row < all.rows(); ++row) {
            PageReview kept;
            kept.page_key = all.text(row, 0);
            kept.record.field = all.text(row, 1);
            kept.record.answer_key = all.text(row, 2);
            if (!all.is_null(row, 3)) kept.record.review.edited_value = all.text(row, 3);
            kept.record.review.confirmed = all.integer(row, 4) != 0;
            kept.record.who = all.text(row, 5);
            kept.record.saved_at = all.real(row, 6);
            visit(kept);
        }
    }

    ReviewAdded add_missing(const std::vector<PageReview>& records,
                            const std::vector<HistoryEntry>& changes) override {
        const std::vector<HistoryEntry> oldest_first = distinct_changes(changes);
        ReviewAdded added;
        std::lock_guard guard(lock_);
        // Safe to run again whole after a dropped session: what is there already is kept.
        connection_.transaction([&] {
            added = {};
            connection_.run(HISTORY_IMPORT_LOCK);
            for (std::size_t first = 0; first < records.size(); first += ROWS_PER_INSERT)
                added.records += add_records(records, first);
            for (std::size_t first = 0; first < oldest_first.size(); first += ROWS_PER_INSERT)
                added.changes += add_changes(oldest_first, first);
            if (added.records + added.changes > 0)
                connection_.run("SELECT pg_notify('tavilo_review', '')");
        });
        return added;
    }

    bool changed_elsewhere() override {
        std::lock_guard guard(lock_);
        return connection_.notified();
    }

  private:
    // The records from `first` on, up to ROWS_PER_INSERT, whose cells have none: how many.
    std::size_t add_records(const std::vector<PageReview>& records, std::size_t first) {
        const std::size_t end = std::min(records.size(), first + ROWS_PER_INSERT);
        std::string sql =
            "INSERT INTO review (page_key, field, answer_key, edited_value, confirmed, saved_at, "
            "who) VALUES ";
        std::vector<std::string> numbers;
        numbers.reserve((end - first) * 2);  // never moved: params view them
        std::vector<PgParam> params;
        for (std::size_t i = first; i < end; ++i) {
            const PageReview& kept = records[i];
            const std::size_t base = (i - first) * 7;
            const auto p = [&](std::size_t at) { return "$" + std::to_string(base + at); };
            if (i > first) sql += ", ";
            sql += "(" + p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " + p(5) +
                   "::integer, " + p(6) + "::double precision, " + p(7) + ")";
            numbers.push_back(kept.record.review.confirmed ? "1" : "0");
            numbers.push_back(real_parameter(kept.record.saved_at));
            params.insert(params.end(), {kept.page_key, kept.record.field, kept.record.answer_key,
                                         value_of(kept.record.review), numbers[numbers.size() - 2],
                                         numbers.back(), kept.record.who});
        }
        sql += " ON CONFLICT (page_key, field) DO NOTHING";
        return static_cast<std::size_t>(connection_.run(sql.c_str(), params).changed());
    }

    // The changes from `first` on, up to ROWS_PER_INSERT, that the history does not hold,
    // kept (numbered) in the order given.
    std::size_t add_changes(const std::vector<HistoryEntry>& changes, std::size_t first) {
        constexpr std::size_t COLUMNS = 11;
        const std::size_t end = std::min(changes.size(), first + ROWS_PER_INSERT);
        std::string sql =
            "INSERT INTO review_history (page_key, field, page_label, printed, saved_at, who, "
            "value_before, confirmed_before, value_after, confirmed_after) SELECT v.page_key, "
            "v.field, v.page_label, v.printed, v.saved_at, v.who, v.value_before, "
            "v.confirmed_before, v.value_after, v.confirmed_after FROM (VALUES ";
        std::vector<std::string> numbers;
        numbers.reserve((end - first) * 4);  // never moved: params view them
        std::vector<PgParam> params;
        for (std::size_t i = first; i < end; ++i) {
            const HistoryEntry& change = changes[i];
            const std::size_t base = (i - first) * COLUMNS;
            const auto p = [&](std::size_t at) { return "$" + std::to_string(base + at); };
            if (i > first) sql += ", ";
            sql += "(" + p(1) + "::text, " + p(2) + "::text, " + p(3) + "::text, " + p(4) +
                   "::text, " + p(5) + "::double precision, " + p(6) + "::text, " + p(7) +
                   "::text, " + p(8) + "::integer, " + p(9) + "::text, " + p(10) + "::integer, " +
                   p(11) + "::integer)";
            numbers.push_back(real_parameter(change.saved_at));
            numbers.push_back(change.before.confirmed ? "1" : "0");
            numbers.push_back(change.after.confirmed ? "1" : "0");
            numbers.push_back(std::to_string(i - first));
            const std::size_t n = numbers.size();
            params.insert(params.end(),
                          {change.page_key, change.field, change.page_label, change.printed,
                           numbers[n - 4], change.who, value_of(change.before), numbers[n - 3],
                           value_of(change.after), numbers[n - 2], numbers[n - 1]});
        }
        sql +=
            ") AS v (page_key, field, page_label, printed, saved_at, who, value_before, "
            "confirmed_before, value_after, confirmed_after, place) WHERE NOT EXISTS (SELECT 1 "
            "FROM review_history h WHERE h.page_key = v.page_key AND h.field = v.field AND "
            "h.saved_at = v.saved_at AND h.who = v.who AND h.value_after IS NOT DISTINCT FROM "
            "v.value_after AND h.confirmed_after = v.confirmed_after) ORDER BY v.place";
        return static_cast<std::size_t>(connection_.run(sql.c_str(), params).changed());
    }

    mutable std::mutex lock_;  // guards connection_
    mutable PgConnection connection_;
    std::optional<std::string> notice_;  // a server keeps no damaged file aside
};

}  // namespace

std::unique_ptr<ReviewBackend> open_shared_review(const std::string& conninfo,
                                                  int busy_timeout_ms) {
    return std::make_unique<SharedReview>(conninfo, busy_timeout_ms);
}

}  // namespace tavilo
