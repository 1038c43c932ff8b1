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
#include "core/reading/store_choice.h"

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

}  // namespace

fs::path default_ledger_path() { return file_form_beside(default_database_path()); }

std::string content_key(std::string_view data, std::string_view fields_signature) {
    return sha256_hex({data, std::string_view("\0", 1), fields_signature});
}

Ledger::Ledger(fs::path database, bool enabled, Durability durability)
    : Ledger(database.empty() ? chosen_store() : StoreLocation::embedded(std::move(database)),
             enabled, durability) {}

Ledger::Ledger(StoreLocation location, bool enabled, Durability durability)
    : location_(std::move(location)), enabled_(enabled) {
    if (location_.file.empty()) location_.file = default_database_path();
    if (!enabled_) return;
    // The file form is read, never written: opening it as a database would move it aside.
    if (!location_.shared() && location_.file.filename() == FILE_FORM_NAME)
        throw DatabaseError(std::string("台帳のデータベースに ") + FILE_FORM_NAME +
                            " は使えません（" + path_text(location_.file) + "）");
    store_ = open_ledger_store(location_, durability);
    if (!store_->shared()) import_file_form_if_changed();
}

Ledger::~Ledger() = default;

std::shared_ptr<Ledger> open_ledger_for_read(bool enabled, bool free_engine,
                                             std::optional<std::string>& notice) {
    const StoreLocation chosen = chosen_store();
    if (!enabled || !chosen.shared() || !free_engine)
        return std::make_shared<Ledger>(chosen, enabled);
    try {
        return std::make_shared<Ledger>(chosen, enabled);
    } catch (const DatabaseError& unreachable) {
        notice = std::string(unreachable.what()) +
                 "。この PC 内での読み取りの回答は、この PC の台帳に保存します";
        return std::make_shared<Ledger>(StoreLocation::embedded(), enabled);
    }
}

std::unique_ptr<Ledger> Ledger::load(fs::path database, bool enabled) {
    return std::make_unique<Ledger>(std::move(database), enabled);
}

std::optional<std::string> Ledger::notice() const {
    const std::optional<std::string> damaged = store_ ? store_->notice() : std::nullopt;
    if (damaged && import_notice_) return *damaged + "\n" + *import_notice_;
    return damaged ? damaged : import_notice_;
}

std::optional<Json> Ledger::get(const std::string& key) const {
    if (!enabled_) return std::nullopt;
    const std::optional<std::string> text = store_->response(key);
    if (!text) return std::nullopt;
    // A damaged entry (no response object) is a miss: the page is sent again and replaces it.
    std::optional<Json> response = try_parse_json(*text);
    if (!response || !response->is_object()) return std::nullopt;
    return response;
}

void Ledger::put(const std::string& key, const Json& response, const std::string& label) {
    if (!enabled_) return;
    store_->put(key, write_json_compact(response), valid_utf8(label), wall_clock_seconds());
}

void Ledger::forget(const std::string& key) {
    if (!enabled_) return;
    store_->forget(key);
}

std::size_t Ledger::size() const { return enabled_ ? store_->size() : 0; }

std::unique_ptr<KeyClaim> LedgerStore::claim(const std::string&, std::stop_token) {
    return std::make_unique<KeyClaim>();
}

std::unique_ptr<KeyClaim> LedgerStore::try_claim(const std::string&) {
    return std::make_unique<KeyClaim>();
}

std::unique_ptr<KeyClaim> Ledger::claim(const std::string& key, std::stop_token stop) {
    // Without a ledger nothing is kept, so nothing another reader could find.
    if (!enabled_) return std::make_unique<KeyClaim>();
    return store_->claim(key, std::move(stop));
}

std::unique_ptr<KeyClaim> Ledger::try_claim(const std::string& key) {
    if (!enabled_) return std::make_unique<KeyClaim>();
    return store_->try_claim(key);
}

std::size_t Ledger::import_from(const Ledger& other) {
    if (!enabled_ || !other.enabled_) return 0;
    std::vector<StoredEntry> entries;
    other.store_->each([&](const StoredEntry& entry) { entries.push_back(entry); });
    return store_->add_missing(entries);
}

std::string Ledger::export_text() const {
    std::string text = "{";
    if (enabled_) {
        bool first = true;
        store_->each([&](const StoredEntry& entry) {
            if (!first) text += ", ";
            first = false;
            text += write_json_compact(Json(entry.key));
            text += ": ";
            if (entry.entry) {
                text += *entry.entry;
                return;
            }
            // The writer form of {"response": …, "label": …, "sent_at": …}, composed without
            // parsing the response again.
            text += "{\"response\": " + entry.response.value_or("null") +
                    ", \"label\": " + write_json_compact(Json(entry.label)) +
                    ", \"sent_at\": " + format_real(entry.sent_at.value_or(0.0)) + "}";
        });
    }
    return text + "}";
}

Json Ledger::entries() const { return parse_json(export_text()); }

void Ledger::export_to(const fs::path& file) const {
    // Written over its own database or the file form, the ledger would be lost or spoil what
    // other copies of the tool import.
    refuse_writing_ledger_file(file, location_.file);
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

    std::vector<StoredEntry> entries;
    entries.reserve(read.entries.size());
    for (const auto& [key, entry] : read.entries) {
        StoredEntry stored;
        stored.key = key;
        if (is_own_entry_form(entry)) {
            stored.response = write_json_compact(entry["response"]);
            stored.label = entry["label"].as_string();
            stored.sent_at = entry["sent_at"].as_double();
        } else {
            const Json* response = entry.find("response");
            if (response && response->is_object()) stored.response = write_json_compact(*response);
            const Json* label = entry.find("label");
            if (label && label->is_string()) stored.label = label->as_string();
            stored.entry = write_json_compact(entry);
        }
        entries.push_back(std::move(stored));
    }
    imported.added = store_->add_missing(entries);
    return imported;
}

// The file form beside the database is imported whenever it is not the version imported last.
// It is read only, never changed: other copies of the tool may still use it.
void Ledger::import_file_form_if_changed() {
    const fs::path file = file_form_beside(location_.file);
    const std::optional<std::string> found = file_stamp(file);
    if (!found) return;
    const std::string stamp = STAMP_OF_ENTRY_BY_ENTRY_READS + *found;
    const std::string name = path_text(file);
    if (store_->import_stamp(name) == stamp) return;
    const std::optional<std::string> text = read_whole_file(file);
    if (!text) {
        // Not recorded as imported: read again at the next opening, once it can be read.
        import_notice_ = unreadable_file_form_notice(file);
        return;
    }
    import_notice_ = import_text(file, *text).notice;
    store_->set_import_stamp(name, stamp);
}

}  // namespace tavilo
