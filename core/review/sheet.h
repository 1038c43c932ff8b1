#pragma once
// The reviewable sheet of one folder read: one row per page, one cell per declared field. It
// decides what the table shows, which cells a person reviews and what the CSV exports, so the
// CSV never depends on widget state. Derived values are computed on every call, never stored,
// so they always reflect the latest corrections.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/action.h"
#include "core/base/json.h"
#include "core/intake/pages.h"
#include "core/reading/batch.h"
#include "core/register/issuer_register.h"
#include "core/service/kelvora.h"
#include "core/service/normalize.h"

namespace tavilo {

// One CSV record: text, integers, reals and nulls in header order.
using CsvRecord = std::vector<Json>;

// One field of one page.
struct Cell {
    std::string path;                      // the field name
    std::optional<std::string> type_name;  // "date", "string", "number"; none when undeclared
    std::string printed;                   // the value as printed, as text; "" when absent
    Json api_normalized;                   // the service's normalised value; null when absent
    std::optional<Action> action;          // none: needs no review
    std::vector<std::string> reasons;
    std::string review_source;  // "api_flag", "verified_false", "app_missing", "check" or ""
    std::optional<bool> verified;
    Json quad;  // the response cell's "quad": four points clamped to 0..1000, else null
    std::vector<std::string> unknown_reasons;
    std::optional<std::string> edited_value;  // the person's correction as typed
    bool confirmed = false;                   // the shown value was accepted unchanged
    // Read on this computer to complete an answer the service gave for fewer fields.
    bool read_locally = false;
    // Codes of the checks before posting that the current values fail (core/review/checks.h);
    // they add COMPARE to a cell the service did not flag, review_source "check".
    std::vector<std::string> check_reasons;

    // A correction to the empty text counts as a correction.
    bool edited() const { return edited_value.has_value(); }
    // What the table and the queue show: the correction, else the printed value.
    const std::string& display() const { return edited_value ? *edited_value : printed; }
    // What the CSV gets: the normalised correction, else the service's normalised value, else
    // the printed text.
    Json csv_value() const;
    bool needs_review() const { return action.has_value() && !edited() && !confirmed; }
    // "overwide_box / low_ratio", "verified=false" or "", then the checks' Japanese texts.
    std::string reason_text() const;
};

// One page.
struct Row {
    int index = 0;  // the page result's index
    PageRef page;
    std::vector<Cell> cells;           // exactly one per declared field, in field order
    std::optional<std::string> error;  // none when the page was read
    bool from_ledger = false;
    // The label of the page of this read whose answer this one shares (the same bytes, read
    // once); none when the answer is the page's own or an earlier read's.
    std::optional<std::string> same_page_as;
    // Left unread by a read from the kept answers only: no failure, read with the folder.
    bool not_read_yet = false;
    std::pair<int, int> image_size{0, 0};  // (width, height) the service reports
    std::vector<std::string> note_messages;
    std::vector<std::pair<std::string, std::string>> note_pairs;  // (path, meaning)
    // What a person's review of this page is kept under: the page's content key (empty when
    // the page was never prepared) and a digest of its answer (empty without one), so a
    // review follows the content across renames and ends when the answer changes.
    std::string page_key;
    std::string answer_key;
    // Set when the answer completes one given for an earlier field set: that answer's keys,
    // under which a review made before still counts.
    std::string earlier_page_key;
    std::string earlier_answer_key;

    std::string label() const { return page.label(); }
    // Where an answer that cost no request came from: "前回の結果を再利用" (an earlier read's),
    // "この読み取りの「a.png」と同じページ" (a twin of this read); "" for a page read itself.
    std::string reuse_note() const;
    bool ok() const { return !error.has_value(); }
    int pending_count() const;
    // The cell of a field, or nullptr.
    const Cell* cell(std::string_view field) const;
    Cell* cell(std::string_view field);
    // The page image, produced on every call (a PDF page is rendered): never kept here.
    std::string image_bytes() const { return page.load_bytes(); }
};

// One (row, cell) of the sheet; both point into it and stay valid while it lives.
template <typename RowT, typename CellT>
struct CellAt {
    RowT* row = nullptr;
    CellT* cell = nullptr;
};
using CellRef = CellAt<Row, Cell>;
using ConstCellRef = CellAt<const Row, const Cell>;

// One folder read. Rows and cells are made by build_sheet and never added or removed; only
// edited_value and confirmed of cells change afterwards.
struct Sheet {
    std::vector<std::string> field_names;  // declared order
    std::map<std::string, std::optional<std::string>> field_types;
    std::vector<Row> rows;           // page order
    std::vector<std::string> notes;  // distinct note messages, first-seen order
    std::vector<std::pair<std::string, std::string>> note_entries;  // distinct (path, meaning)
    std::set<std::string> unknown_reasons;
    double elapsed_sec = 0.0;
    int consumed_pages = 0;
    // The day the date checks count from: today when build_sheet made the sheet.
    std::chrono::year_month_day checked_on{};
    // The register the registration numbers are checked against; none: only their form.
    std::shared_ptr<const IssuerRegister> issuers;

    // Cells with that action, rows in order and fields in order within a row; with
    // pending_only, only those that still need review.
    std::vector<CellRef> cells_for(Action action, bool pending_only = true);
    std::vector<ConstCellRef> cells_for(Action action, bool pending_only = true) const;
    // One entry per action of ACTION_ORDER, zeros included.
    std::map<Action, int> counts(bool pending_only = true) const;
    int total_pending() const;
    int total_flagged() const;
    std::vector<const Row*> failed_rows() const;

    // "11ページを読み取りました（1ページは失敗・2ページはまだ読み取っていません）。要確認 打つ
    // 3件／見比べる 2件"
    std::string headline() const;
    // "要確認{flagged}件のうち{done}件を確認しました"
    std::string completion_message() const;
    // One line per note meaning, naming the fields it was raised on.
    std::vector<std::string> note_lines() const;

    std::vector<std::string> csv_header() const;
    std::vector<CsvRecord> csv_rows() const;
};

// "未知のflag理由: a / b": the unlisted reasons in code-point order; "" when there are none.
std::string unknown_reasons_line(const std::set<std::string>& reasons);

// The fields a table shows: every field but the optional ones no page carries (no value, no
// correction, nothing to review), so that a folder without qualified-invoice details keeps the
// columns it always had.
std::vector<std::string> shown_fields(const Sheet& sheet);

// Whether any page's answer was completed on this computer (Cell::read_locally).
bool has_locally_read_cells(const Sheet& sheet);

// The digest of an answer in the writer form: the same for the service's answer and for the
// ledger's copy of it.
std::string answer_key(const Json& response);

// The sheet of a read, with the checks before posting applied as of `today` (the local date
// when none).
Sheet build_sheet(const BatchResult& batch, const std::vector<FieldSpec>& fields,
                  std::optional<std::chrono::year_month_day> today = std::nullopt);

Row _build_row(const PageResult& result, const std::vector<std::string>& field_names,
               const std::map<std::string, std::optional<std::string>>& field_types);

}  // namespace tavilo
