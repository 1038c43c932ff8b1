#include "core/review/shared_review.h"

#include <cstdio>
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

class SharedReview : public ReviewBackend {
  public:
    SharedReview(const std::string& conninfo, int busy_timeout_ms)
        : connection_(conninfo, {"SET lock_timeout = " + std::to_string(busy_timeout_ms)}) {
        prepare_server_schema(connection_);
    }

    const std::optional<std::string>& notice() const override { return notice_; }

    void save(const std::string& page_key, const std::string& field, const std::string& answer_key,
              const CellReview& review, double saved_at) override {
        char when[32];
        std::snprintf(when, sizeof when, "%.17g", saved_at);
        std::lock_guard guard(lock_);
        connection_.run(
            "INSERT INTO review (page_key, field, answer_key, edited_value, confirmed, saved_at) "
            "VALUES ($1, $2, $3, $4, $5::integer, $6::double precision) ON CONFLICT (page_key, "
            "field) DO UPDATE SET answer_key = excluded.answer_key, edited_value = "
            "excluded.edited_value, confirmed = excluded.confirmed, saved_at = excluded.saved_at",
            {page_key, field, answer_key,
             review.edited_value ? PgParam(*review.edited_value) : std::nullopt,
             review.confirmed ? "1" : "0", when});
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
                "SELECT page_key, field, answer_key, edited_value, confirmed FROM review WHERE "
                "page_key = ANY($1::text[]) ORDER BY page_key",
                {text_array(page_keys)});
        }
        for (int row = 0; row < found.rows(); ++row) {
            ReviewRecord kept;
            kept.field = found.text(row, 1);
            kept.answer_key = found.text(row, 2);
            if (!found.is_null(row, 3)) kept.review.edited_value = found.text(row, 3);
            kept.review.confirmed = found.integer(row, 4) != 0;
            visit(found.text(row, 0), kept);
        }
    }

  private:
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
