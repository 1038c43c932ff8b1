#include "core/review/embedded_review.h"

#include <cstdint>
#include <utility>

namespace tavilo {

namespace {

class EmbeddedReview : public ReviewBackend {
  public:
    EmbeddedReview(const std::filesystem::path& file, Durability durability, int busy_timeout_ms)
        : database_(file, durability, busy_timeout_ms),
          save_(database_,
                "INSERT INTO review (page_key, field, answer_key, edited_value, confirmed, "
                "saved_at, who) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (page_key, field) "
                "DO UPDATE SET answer_key = excluded.answer_key, edited_value = "
                "excluded.edited_value, confirmed = excluded.confirmed, saved_at = "
                "excluded.saved_at, who = excluded.who"),
          remove_(database_, "DELETE FROM review WHERE page_key = ?1 AND field = ?2"),
          of_page_(database_,
                   "SELECT field, answer_key, edited_value, confirmed, who, saved_at FROM review "
                   "WHERE page_key = ?1"),
          current_(database_,
                   "SELECT edited_value, confirmed FROM review WHERE page_key = ?1 AND field = ?2"),
          log_(database_,
               "INSERT INTO review_history (page_key, field, page_label, printed, saved_at, who, "
               "value_before, confirmed_before, value_after, confirmed_after) VALUES (?1, ?2, ?3, "
               "?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
          // By time: changes moved in from another store arrive after newer ones made here.
          history_of_(database_,
                      "SELECT page_key, field, page_label, printed, saved_at, who, value_before, "
                      "confirmed_before, value_after, confirmed_after FROM review_history WHERE "
                      "page_key = ?1 ORDER BY saved_at, id"),
          history_all_(database_,
                       "SELECT page_key, field, page_label, printed, saved_at, who, value_before, "
                       "confirmed_before, value_after, confirmed_after FROM review_history ORDER "
                       "BY saved_at, id"),
          all_records_(database_,
                       "SELECT page_key, field, answer_key, edited_value, confirmed, who, saved_at "
                       "FROM review ORDER BY page_key, field"),
          add_record_(database_,
                      "INSERT INTO review (page_key, field, answer_key, edited_value, confirmed, "
                      "saved_at, who) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (page_key, "
                      "field) DO NOTHING"),
          add_change_(database_,
                      "INSERT INTO review_history (page_key, field, page_label, printed, saved_at, "
                      "who, value_before, confirmed_before, value_after, confirmed_after) SELECT "
                      "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 WHERE NOT EXISTS (SELECT 1 FROM "
                      "review_history WHERE page_key = ?1 AND field = ?2 AND saved_at = ?5 AND "
                      "who = ?6 AND value_after IS ?9 AND confirmed_after = ?10)"),
          data_version_(database_, "PRAGMA data_version") {
        // A sheet's restore looks up every page at random places in the table: with the
        // reviews of many reads kept, SQLite's default 2 MB cache would read most pages again.
        database_.execute("PRAGMA cache_size=-16384");
        changed_elsewhere();  // the starting point
    }

    const std::optional<std::string>& notice() const override { return database_.notice(); }

    void save(HistoryEntry change, const std::string& answer_key) override {
        database_.transaction([&] {
            {
                StatementUse current(current_);
                current->bind(1, change.page_key).bind(2, change.field);
                if (current->step()) {
                    if (!current->is_null(0)) change.before.edited_value = current->text(0);
                    change.before.confirmed = current->integer(1) != 0;
                }
            }
            StatementUse log(log_);
            bind_change(*log.operator->(), change);
            log->step();
            if (change.after.clean()) {
                remove(change.page_key, change.field);
                return;
            }
            StatementUse save(save_);
            save->bind(1, change.page_key).bind(2, change.field).bind(3, answer_key);
            bind_review(*save.operator->(), 4, change.after);
            save->bind(6, change.saved_at).bind(7, change.who);
            save->step();
        });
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
                    kept.who = of_page->text(4);
                    kept.saved_at = of_page->real(5);
                    visit(page_key, kept);
                }
            }
        });
    }

    void history(const std::vector<std::string>& page_keys,
                 const std::function<void(const HistoryEntry&)>& visit) const override {
        const auto read = [&](Statement& found) {
            while (found.step()) {
                HistoryEntry entry;
                entry.page_key = found.text(0);
                entry.field = found.text(1);
                entry.page_label = found.text(2);
                entry.printed = found.text(3);
                entry.saved_at = found.real(4);
                entry.who = found.text(5);
                if (!found.is_null(6)) entry.before.edited_value = found.text(6);
                entry.before.confirmed = found.integer(7) != 0;
                if (!found.is_null(8)) entry.after.edited_value = found.text(8);
                entry.after.confirmed = found.integer(9) != 0;
                visit(entry);
            }
        };
        database_.reading([&] {
            if (page_keys.empty()) {
                StatementUse all(history_all_);
                read(*all.operator->());
            }
            for (const std::string& page_key : page_keys) {
                StatementUse of_page(history_of_);
                of_page->bind(1, page_key);
                read(*of_page.operator->());
            }
        });
    }

    void each(const std::function<void(const PageReview&)>& visit) const override {
        database_.reading([&] {
            StatementUse all(all_records_);
            while (all->step()) {
                PageReview kept;
                kept.page_key = all->text(0);
                kept.record.field = all->text(1);
                kept.record.answer_key = all->text(2);
                if (!all->is_null(3)) kept.record.review.edited_value = all->text(3);
                kept.record.review.confirmed = all->integer(4) != 0;
                kept.record.who = all->text(5);
                kept.record.saved_at = all->real(6);
                visit(kept);
            }
        });
    }

    ReviewAdded add_missing(const std::vector<PageReview>& records,
                            const std::vector<HistoryEntry>& changes) override {
        ReviewAdded added;
        const std::vector<HistoryEntry> oldest_first = distinct_changes(changes);
        database_.transaction([&] {
            for (const PageReview& kept : records) {
                StatementUse add(add_record_);
                add->bind(1, kept.page_key).bind(2, kept.record.field);
                add->bind(3, kept.record.answer_key);
                bind_review(*add.operator->(), 4, kept.record.review);
                add->bind(6, kept.record.saved_at).bind(7, kept.record.who);
                add->step();
                added.records += static_cast<std::size_t>(sqlite3_changes(database_.handle()));
            }
            for (const HistoryEntry& change : oldest_first) {
                StatementUse add(add_change_);
                bind_change(*add.operator->(), change);
                add->step();
                added.changes += static_cast<std::size_t>(sqlite3_changes(database_.handle()));
            }
        });
        return added;
    }

    // SQLite's data_version moves when another connection commits, never for this one's own
    // writes (https://www.sqlite.org/pragma.html#pragma_data_version).
    bool changed_elsewhere() override {
        StatementUse version(data_version_);
        const std::int64_t now = version->step() ? version->integer(0) : 0;
        return std::exchange(data_version_seen_, now) != now;
    }

  private:
    static void bind_change(Statement& statement, const HistoryEntry& change) {
        statement.bind(1, change.page_key).bind(2, change.field).bind(3, change.page_label);
        statement.bind(4, change.printed).bind(5, change.saved_at).bind(6, change.who);
        bind_review(statement, 7, change.before);
        bind_review(statement, 9, change.after);
    }

    static void bind_review(Statement& statement, int first, const CellReview& review) {
        if (review.edited_value)
            statement.bind(first, *review.edited_value);
        else
            statement.bind_null(first);
        statement.bind(first + 1, std::int64_t{review.confirmed ? 1 : 0});
    }

  private:
    mutable Database database_;
    mutable Statement save_, remove_, of_page_, current_, log_, history_of_, history_all_,
        all_records_, add_record_, add_change_, data_version_;
    std::int64_t data_version_seen_ = 0;
};

}  // namespace

std::unique_ptr<ReviewBackend> open_embedded_review(const std::filesystem::path& file,
                                                    Durability durability, int busy_timeout_ms) {
    return std::make_unique<EmbeddedReview>(file, durability, busy_timeout_ms);
}

}  // namespace tavilo
