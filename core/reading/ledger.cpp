#include "core/reading/ledger.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/base/digest.h"
#include "core/base/utf8.h"
#include "core/platform/whole_file.h"
#include "core/reading/file_form.h"
#include "core/reading/file_stamp.h"

namespace tavilo {

namespace {

namespace fs = std::filesystem;

// The whole file, or none when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Versions that read the file form whole took none of a file holding one entry they could not
// read, yet recorded its stamp: a stamp without this in front makes that file be read again.
constexpr const char* STAMP_OF_ENTRY_BY_ENTRY_READS = "entry by entry: ";

// An entry exactly as this tool writes it: {"response": {...}, "label": "...", "sent_at": 1.5}.
// Anything else is kept as its whole text, so the file form comes back as it was read.
bool is_own_entry_form(const Json& entry) {
    if (!entry.is_object() || entry.size() != 3) return false;
    const JsonObject& members = entry.as_object();
    return members[0].first == "response" && members[0].second.is_object() &&
           members[1].first == "label" && members[1].second.is_string() &&
           members[2].first == "sent_at" && members[2].second.is_real();
}

const char* const GET_RESPONSE = "SELECT response FROM ledger WHERE key = ?1";

}  // namespace

// Prepared once per ledger; used only under the ledger's lock.
struct Ledger::Statements {
    explicit Statements(const Database& db)
        : put(db,
              "INSERT INTO ledger (key, response, label, sent_at, entry) VALUES (?1, ?2, ?3, ?4, "
              "NULL) ON CONFLICT (key) DO UPDATE SET response = excluded.response, "
              "label = excluded.label, sent_at = excluded.sent_at, entry = NULL"),
          import(db,
                 "INSERT OR IGNORE INTO ledger (key, response, label, sent_at, entry) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)"),
          forget(db, "DELETE FROM ledger WHERE key = ?1"),
          size(db, "SELECT count(*) FROM ledger"),
          all(db, "SELECT key, response, label, sent_at, entry FROM ledger ORDER BY seq"),
          stamp(db, "SELECT stamp FROM ledger_imports WHERE file = ?1"),
          set_stamp(db, "INSERT OR REPLACE INTO ledger_imports (file, stamp) VALUES (?1, ?2)") {}

    Statement put, import, forget, size, all, stamp, set_stamp;
};

fs::path default_ledger_path() { return file_form_beside(default_database_path()); }

std::string content_key(std::string_view data, std::string_view fields_signature) {
    return sha256_hex({data, std::string_view("\0", 1), fields_signature});
}

Ledger::Ledger(fs::path database, bool enabled, Durability durability)
    : path_(database.empty() ? default_database_path() : std::move(database)), enabled_(enabled) {
    if (!enabled_) return;
    // The file form is read, never written: opening it as a database would move it aside.
    if (path_.filename() == FILE_FORM_NAME)
        throw DatabaseError(std::string("台帳のデータベースに ") + FILE_FORM_NAME +
                            " は使えません（" + path_text(path_) + "）");
    database_ = std::make_unique<Database>(path_, durability);
    statements_ = std::make_unique<Statements>(*database_);
    import_file_form_if_changed();
    reader_ = std::make_unique<Database>(path_, durability);
    reader_get_ = std::make_unique<Statement>(*reader_, GET_RESPONSE);
}

Ledger::~Ledger() = default;

std::unique_ptr<Ledger> Ledger::load(fs::path database, bool enabled) {
    return std::make_unique<Ledger>(std::move(database), enabled);
}

std::optional<std::string> Ledger::notice() const {
    const std::optional<std::string> damaged = database_ ? database_->notice() : std::nullopt;
    if (damaged && import_notice_) return *damaged + "\n" + *import_notice_;
    return damaged ? damaged : import_notice_;
}

std::optional<Json> Ledger::get(const std::string& key) const {
    if (!enabled_) return std::nullopt;
    std::optional<std::string> text;
    {
        std::lock_guard guard(reader_lock_);
        StatementUse get(*reader_get_);
        get->bind(1, key);
        if (get->step() && !get->is_null(0)) text = get->text(0);
    }
    if (!text) return std::nullopt;
    // A damaged entry (no response object) is a miss: the page is sent again and replaces it.
    std::optional<Json> response = try_parse_json(*text);
    if (!response || !response->is_object()) return std::nullopt;
    return response;
}

void Ledger::put(const std::string& key, const Json& response, const std::string& label) {
    if (!enabled_) return;
    const std::string text = write_json_compact(response);
    std::lock_guard guard(lock_);
    // One statement is one transaction, synced before it returns.
    StatementUse put(statements_->put);
    put->bind(1, key).bind(2, text).bind(3, valid_utf8(label)).bind(4, wall_clock_seconds());
    put->step();
}

void Ledger::forget(const std::string& key) {
    if (!enabled_) return;
    std::lock_guard guard(lock_);
    StatementUse forget(statements_->forget);
    forget->bind(1, key);
    forget->step();
}

std::size_t Ledger::size() const {
    if (!enabled_) return 0;
    std::lock_guard guard(lock_);
    StatementUse size(statements_->size);
    size->step();
    return static_cast<std::size_t>(size->integer(0));
}

std::string Ledger::export_text() const {
    std::string text = "{";
    if (enabled_) {
        std::lock_guard guard(lock_);
        StatementUse all(statements_->all);
        for (bool first = true; all->step(); first = false) {
            if (!first) text += ", ";
            text += write_json_compact(Json(all->text(0)));
            text += ": ";
            if (!all->is_null(4)) {
                text += all->text(4);
                continue;
            }
            // The writer form of {"response": …, "label": …, "sent_at": …}, composed without
            // parsing the response again.
            text += "{\"response\": " + all->text(1) +
                    ", \"label\": " + write_json_compact(Json(all->text(2))) +
                    ", \"sent_at\": " + format_real(all->real(3)) + "}";
        }
    }
    return text + "}";
}

Json Ledger::entries() const { return parse_json(export_text()); }

void Ledger::export_to(const fs::path& file) const {
    // Written over its own database or the file form, the ledger would be lost or spoil what
    // other copies of the tool import.
    refuse_writing_ledger_file(file, path_);
    write_file_whole(file, export_text(), FileAccess::owner_only);
}

LedgerImport Ledger::import_file(const fs::path& file) {
    if (!enabled_) return {};
    const std::optional<std::string> text = read_whole_file(file);
    if (!text) return {0, unreadable_file_form_notice(file)};
    return import_text(file, *text);
}

LedgerImport Ledger::import_text(const fs::path& file, std::string_view text) {
    // Entry by entry: one entry the reader refuses (a number beyond its range, say) costs only
    // itself, and the notice names it. The reader refuses a byte order mark, as the file form
    // always has.
    const FileFormRead read = read_file_form(text);
    LedgerImport imported{0, file_form_notice(file, read)};

    std::lock_guard guard(lock_);
    database_->transaction([&] {
        for (const auto& [key, entry] : read.entries) {
            StatementUse import(statements_->import);
            import->bind(1, key);
            if (is_own_entry_form(entry)) {
                import->bind(2, write_json_compact(entry["response"]))
                    .bind(3, entry["label"].as_string())
                    .bind(4, entry["sent_at"].as_double())
                    .bind_null(5);
            } else {
                const Json* response = entry.find("response");
                if (response && response->is_object())
                    import->bind(2, write_json_compact(*response));
                else
                    import->bind_null(2);
                const Json* label = entry.find("label");
                import->bind(3, label && label->is_string() ? label->as_string() : "")
                    .bind_null(4)
                    .bind(5, write_json_compact(entry));
            }
            import->step();
            imported.added += static_cast<std::size_t>(sqlite3_changes(database_->handle()));
        }
    });
    return imported;
}

// The file form beside the database is imported whenever it is not the version imported last.
// It is read only, never changed: other copies of the tool may still use it.
void Ledger::import_file_form_if_changed() {
    const fs::path file = file_form_beside(path_);
    const std::optional<std::string> found = file_stamp(file);
    if (!found) return;
    const std::string stamp = STAMP_OF_ENTRY_BY_ENTRY_READS + *found;
    const std::string name = path_text(file);
    std::optional<std::string> last;
    {
        std::lock_guard guard(lock_);
        StatementUse read(statements_->stamp);
        read->bind(1, name);
        if (read->step()) last = read->text(0);
    }
    if (last == stamp) return;
    const std::optional<std::string> text = read_whole_file(file);
    if (!text) {
        // Not recorded as imported: read again at the next opening, once it can be read.
        import_notice_ = unreadable_file_form_notice(file);
        return;
    }
    import_notice_ = import_text(file, *text).notice;
    std::lock_guard guard(lock_);
    StatementUse write(statements_->set_stamp);
    write->bind(1, name).bind(2, stamp);
    write->step();
}

}  // namespace tavilo
