#include "core/review/sheet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/base/digest.h"
#include "core/base/join.h"
#include "core/register/registration_number.h"
#include "core/review/checks.h"
#include "core/review/triage.h"
#include "core/service/fields.h"

namespace tavilo {
namespace {

const std::vector<std::string> REVIEW_COLUMNS = {"要確認", "修正した項目", "備考"};

// The fields every page must carry: a missing one is to be typed in.
std::vector<std::string> required_fields(const std::vector<std::string>& field_names) {
    std::vector<std::string> required;
    for (const std::string& name : field_names)
        if (!OPTIONAL_FIELDS.count(name)) required.push_back(name);
    return required;
}

// An outline the views can draw: exactly four points whose "x" and "y" are finite numbers,
// clamped to 0..1000. Anything else from the service is no outline, so no huge or infinite
// coordinate reaches a pixel computation.
Json checked_quad(const Json& quad) {
    constexpr double MAX_COORDINATE = 1000.0;
    if (!quad.is_array() || quad.size() != 4) return Json();
    JsonArray points;
    for (const Json& point : quad.as_array()) {
        Json checked = Json::object();
        for (const char* axis : {"x", "y"}) {
            const Json& value = point[axis];
            if (!value.is_number() || !std::isfinite(value.as_double())) return Json();
            const double v = value.as_double();
            checked.set(axis, v < 0.0 ? Json(0) : v > MAX_COORDINATE ? Json(1000) : value);
        }
        points.push_back(std::move(checked));
    }
    return Json(std::move(points));
}

// A width or height as the service reports it: integers as they are, reals cut toward zero,
// anything else (or out of range) 0.
int dimension(const Json& value) {
    if (value.is_integer()) {
        const auto fits = value.as_int64();
        if (fits && *fits >= std::numeric_limits<int>::min() &&
            *fits <= std::numeric_limits<int>::max()) {
            return static_cast<int>(*fits);
        }
        return 0;
    }
    if (value.is_real()) {
        const double cut = std::trunc(value.as_double());
        if (cut >= std::numeric_limits<int>::min() && cut <= std::numeric_limits<int>::max()) {
            return static_cast<int>(cut);
        }
    }
    return 0;
}

Cell bare_cell(const std::string& name,
               const std::map<std::string, std::optional<std::string>>& field_types) {
    Cell cell;
    cell.path = name;
    if (auto type = field_types.find(name); type != field_types.end()) {
        cell.type_name = type->second;
    }
    return cell;
}

// The (row, cell) pairs of one action: rows in sheet order, cells in field order.
template <typename Ref, typename SheetT>
std::vector<Ref> cells_with(SheetT& sheet, Action action, bool pending_only) {
    std::vector<Ref> found;
    for (auto& row : sheet.rows) {
        for (auto& cell : row.cells) {
            if (cell.action == action && (!pending_only || cell.needs_review())) {
                found.push_back({&row, &cell});
            }
        }
    }
    return found;
}

}  // namespace

std::string answer_key(const Json& response) { return sha256_hex({write_json_compact(response)}); }

Json Cell::csv_value() const {
    if (path == "registration_number") {
        // "t 1234-5678-90123" and full-width digits are "T1234567890123"; a number not of the
        // form is kept as typed, for the person to see and mend.
        const RegistrationNumber number = normalise_registration_number(display());
        return number.form == NumberForm::none ? Json("") : Json(number.text);
    }
    if (edited_value) return normalize_manual(edited_value, type_name);
    if (!api_normalized.is_null()) return api_normalized;
    return Json(printed);
}

std::string Cell::reason_text() const {
    std::vector<std::string> parts = reasons;
    if (parts.empty() && review_source == "verified_false") parts.push_back("verified=false");
    if (read_locally) parts.push_back("このPCで読み取り");
    for (const std::string& code : check_reasons) {
        const auto text = CHECK_REASON_TEXTS.find(code);
        parts.push_back(text != CHECK_REASON_TEXTS.end() ? text->second : code);
    }
    return joined(parts, " / ");
}

std::string Row::reuse_note() const {
    if (same_page_as) return "この読み取りの「" + *same_page_as + "」と同じページ";
    return from_ledger ? "前回の結果を再利用" : "";
}

std::string unknown_reasons_line(const std::set<std::string>& reasons) {
    // A set of UTF-8 texts is in code-point order already.
    if (reasons.empty()) return "";
    return "未知のflag理由: " +
           joined(std::vector<std::string>(reasons.begin(), reasons.end()), " / ");
}

int Row::pending_count() const {
    return static_cast<int>(
        std::count_if(cells.begin(), cells.end(), [](const Cell& c) { return c.needs_review(); }));
}

const Cell* Row::cell(std::string_view field) const {
    for (const Cell& c : cells) {
        if (c.path == field) return &c;
    }
    return nullptr;
}

Cell* Row::cell(std::string_view field) {
    return const_cast<Cell*>(std::as_const(*this).cell(field));
}

std::vector<CellRef> Sheet::cells_for(Action action, bool pending_only) {
    return cells_with<CellRef>(*this, action, pending_only);
}

std::vector<ConstCellRef> Sheet::cells_for(Action action, bool pending_only) const {
    return cells_with<ConstCellRef>(*this, action, pending_only);
}

std::map<Action, int> Sheet::counts(bool pending_only) const {
    std::map<Action, int> counted;
    for (Action action : ACTION_ORDER) {
        counted[action] = static_cast<int>(cells_for(action, pending_only).size());
    }
    return counted;
}

int Sheet::total_pending() const {
    int total = 0;
    for (const auto& [action, count] : counts(true)) total += count;
    return total;
}

int Sheet::total_flagged() const {
    int total = 0;
    for (const auto& [action, count] : counts(false)) total += count;
    return total;
}

std::vector<const Row*> Sheet::failed_rows() const {
    std::vector<const Row*> failed;
    for (const Row& row : rows) {
        if (!row.ok()) failed.push_back(&row);
    }
    return failed;
}

std::string Sheet::headline() const {
    const std::size_t not_read = static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.not_read_yet; }));
    const std::size_t failed = failed_rows().size() - not_read;
    std::string text = std::to_string(rows.size() - failed - not_read) + "ページを読み取りました";
    std::vector<std::string> not_answered;
    if (failed > 0) not_answered.push_back(std::to_string(failed) + "ページは失敗");
    if (not_read > 0)
        not_answered.push_back(std::to_string(not_read) + "ページはまだ読み取っていません");
    if (!not_answered.empty()) text += "（" + joined(not_answered, "・") + "）";
    const std::map<Action, int> pending = counts(true);
    std::vector<std::string> parts;
    for (Action action : ACTION_ORDER) {
        const int count = pending.at(action);
        if (count > 0) parts.push_back(action_text(action) + " " + std::to_string(count) + "件");
    }
    // This read's counts only: the service's flags differ between two reads of one page.
    if (parts.empty())
        return text + "。今回、確認が必要な項目はありませんでした（全件の表で確認できます）";
    return text + "。要確認 " + joined(parts, "／");
}

std::string Sheet::completion_message() const {
    const int flagged = total_flagged();
    return "要確認" + std::to_string(flagged) + "件のうち" +
           std::to_string(flagged - total_pending()) + "件を確認しました";
}

std::vector<std::string> Sheet::note_lines() const {
    // The service can raise one note on every field of every page: one line per meaning.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& entry : note_entries) {
        const std::string& path = entry.first;
        const std::string& meaning = entry.second;  // named, not bound: lambdas capture it
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& g) { return g.first == meaning; });
        if (group == groups.end()) group = groups.insert(groups.end(), {meaning, {}});
        if (path.empty()) continue;
        const std::string& label = field_label(path);
        if (std::find(group->second.begin(), group->second.end(), label) == group->second.end()) {
            group->second.push_back(label);
        }
    }
    std::vector<std::string> lines;
    for (const auto& [meaning, labels] : groups) {
        lines.push_back(labels.empty() ? meaning : meaning + "（" + joined(labels, "／") + "）");
    }
    return lines;
}

std::vector<std::string> Sheet::csv_header() const {
    std::vector<std::string> header = {"ファイル", "ページ"};
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        if (i == FIELDS_BEFORE_REVIEW_COLUMNS)
            header.insert(header.end(), REVIEW_COLUMNS.begin(), REVIEW_COLUMNS.end());
        header.push_back(field_label(field_names[i]));
    }
    if (field_names.size() <= FIELDS_BEFORE_REVIEW_COLUMNS)
        header.insert(header.end(), REVIEW_COLUMNS.begin(), REVIEW_COLUMNS.end());
    return header;
}

std::vector<CsvRecord> Sheet::csv_rows() const {
    std::vector<CsvRecord> records;
    for (const Row& row : rows) {
        const std::u8string file_name = row.page.source.filename().u8string();
        CsvRecord record = {Json(std::string(file_name.begin(), file_name.end())),
                            Json(row.page.page_number)};
        std::vector<std::string> pending;
        std::vector<std::string> corrected;
        CsvRecord added;  // the fields after the review columns
        for (std::size_t i = 0; i < field_names.size(); ++i) {
            const std::string& name = field_names[i];
            CsvRecord& into = i < FIELDS_BEFORE_REVIEW_COLUMNS ? record : added;
            const Cell* cell = row.cell(name);
            if (cell == nullptr) {
                into.push_back(Json(""));
                continue;
            }
            const Json value = cell->csv_value();
            into.push_back(value.is_null() ? Json("") : value);
            if (cell->edited()) corrected.push_back(field_label(name));
            if (cell->needs_review()) pending.push_back(field_label(name));
        }
        std::string note;
        if (row.error && !row.error->empty()) {
            note = *row.error;
        } else {
            note = row.reuse_note();
        }
        record.insert(record.end(),
                      {Json(joined(pending, "／")), Json(joined(corrected, "／")), Json(note)});
        record.insert(record.end(), added.begin(), added.end());
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<std::string> shown_fields(const Sheet& sheet) {
    std::vector<std::string> shown;
    for (const std::string& name : sheet.field_names) {
        const bool carried = !OPTIONAL_FIELDS.count(name) ||
                             std::any_of(sheet.rows.begin(), sheet.rows.end(), [&](const Row& row) {
                                 const Cell* cell = row.cell(name);
                                 return cell && (!cell->display().empty() || cell->edited() ||
                                                 cell->action || cell->confirmed);
                             });
        if (carried) shown.push_back(name);
    }
    return shown;
}

bool has_locally_read_cells(const Sheet& sheet) {
    return std::any_of(sheet.rows.begin(), sheet.rows.end(), [](const Row& row) {
        return std::any_of(row.cells.begin(), row.cells.end(),
                           [](const Cell& cell) { return cell.read_locally; });
    });
}

Row _build_row(const PageResult& result, const std::vector<std::string>& field_names,
               const std::map<std::string, std::optional<std::string>>& field_types) {
    Row row;
    row.index = result.index;
    row.page = result.page;
    row.error = result.error;
    row.from_ledger = result.from_ledger;
    row.not_read_yet = result.not_read_yet;
    row.page_key = result.content_key;
    if (!result.raw) {
        for (const std::string& name : field_names)
            row.cells.push_back(bare_cell(name, field_types));
        return row;
    }
    const Json& raw = *result.raw;
    row.answer_key = answer_key(raw);
    // Absent, null and non-object members all read as empty through operator[].
    const Json& data = raw["data"];
    const Json& values = data["values"];
    const Json& cells = data["cells"];
    const Json& image = data["image"];
    row.image_size = {dimension(image["width"]), dimension(image["height"])};
    const Json& earlier = data[EARLIER_ANSWER_MEMBER];
    if (earlier["page_key"].is_string() && earlier["answer_key"].is_string()) {
        row.earlier_page_key = earlier["page_key"].as_string();
        row.earlier_answer_key = earlier["answer_key"].as_string();
    }
    std::set<std::string> read_locally;
    const Json& listed = data[READ_LOCALLY_MEMBER];
    if (listed.is_array())
        for (const Json& name : listed.as_array())
            if (name.is_string()) read_locally.insert(name.as_string());

    const ReviewSummary summary = summarize(raw, required_fields(field_names));
    row.note_messages = summary.note_messages();
    row.note_pairs = summary.note_pairs();

    for (const std::string& name : field_names) {
        Cell cell = bare_cell(name, field_types);
        cell.printed = value_text(values[name]);
        cell.read_locally = read_locally.count(name) > 0;
        const Json& response_cell = cells[name];
        if (response_cell.is_object()) {
            cell.api_normalized = response_cell["normalized"]["value"];
            const Json& verified = response_cell["verified"];
            if (verified.is_bool()) cell.verified = verified.as_bool();
            cell.quad = checked_quad(response_cell["quad"]);
        }
        const auto item = std::find_if(summary.items.begin(), summary.items.end(),
                                       [&](const ReviewItem& i) { return i.path == name; });
        if (item != summary.items.end()) {
            cell.action = item->action;
            cell.reasons = item->reasons;
            cell.review_source = item->source;
            cell.unknown_reasons = item->unknown_reasons;
        }
        row.cells.push_back(std::move(cell));
    }
    return row;
}

Sheet build_sheet(const BatchResult& batch, const std::vector<FieldSpec>& fields,
                  std::optional<std::chrono::year_month_day> today) {
    Sheet sheet;
    sheet.checked_on = today ? *today : local_today();
    for (const FieldSpec& field : fields) {
        sheet.field_names.push_back(field.name);
        sheet.field_types[field.name] = field.type;
    }
    sheet.elapsed_sec = batch.elapsed_sec;
    sheet.consumed_pages = batch.consumed_pages;
    for (const PageResult& result : batch.results) {
        Row row = _build_row(result, sheet.field_names, sheet.field_types);
        if (result.same_as) {
            const auto twin = std::find_if(
                batch.results.begin(), batch.results.end(),
                [&](const PageResult& other) { return other.index == *result.same_as; });
            if (twin != batch.results.end()) row.same_page_as = twin->page.label();
        }
        for (const std::string& message : row.note_messages) {
            if (std::find(sheet.notes.begin(), sheet.notes.end(), message) == sheet.notes.end()) {
                sheet.notes.push_back(message);
            }
        }
        for (const auto& pair : row.note_pairs) {
            if (std::find(sheet.note_entries.begin(), sheet.note_entries.end(), pair) ==
                sheet.note_entries.end()) {
                sheet.note_entries.push_back(pair);
            }
        }
        for (const Cell& cell : row.cells) {
            sheet.unknown_reasons.insert(cell.unknown_reasons.begin(), cell.unknown_reasons.end());
        }
        sheet.rows.push_back(std::move(row));
    }
    apply_checks(sheet);
    return sheet;
}

}  // namespace tavilo
