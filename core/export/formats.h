#pragma once
// The files a reviewed sheet can be written as: the tool's own CSV, and the import files of
// three accounting packages, one journal line per read page. Each format is one table: its
// columns (header, where the text comes from, width limit), its encoding, line end and header
// line. The writer (exporter.h) knows no format by name.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavilo {

enum class TextEncoding {
    utf8_bom,  // UTF-8 announced by its byte order mark
    cp932,     // Microsoft's Shift_JIS (core/platform/cp932.h)
};

// Where the text of one column comes from. A page is one entry of one line per tax rate; the
// amounts and the tax category are the line's.
enum class Source {
    constant,            // Column::constant
    issue_date,          // the date as YYYY/MM/DD
    vendor,              // 取引先
    subject,             // 件名
    summary,             // vendor and subject, one blank apart
    subject_and_note,    // subject, then the pending note in brackets
    total_amount,        // the line's amount, tax included
    tax_amount,          // the line's tax
    pending_note,        // "要確認: 金額／税額": the cells of the row still unchecked
    debit_account,       // setting: the vendor's remembered account, else the default
    credit_account,      // setting
    tax_category,        // the line's rate and the page's credited share (CreditTexts)
    invoice_kind,        // the credited share in the format's own column (CreditTexts)
    entry_number,        // 1, 2, 3… in the order written, one per page
    slip_flag,           // SlipFlags: one line, or first, middle and last of several
    slip_type,           // SlipFlags: the type of a one-line entry or of a slip
    settlement_date,     // with a settlement account set: the date, else empty (unsettled)
    settlement_account,  // likewise: the account
    settlement_amount,   // likewise: the page's total
};

struct Column {
    std::string_view name;  // the maker's item name: the header text where there is a header line
    Source source;
    std::string_view constant = {};
    int width = 0;  // 0: no limit; else in the format's unit, cut at a character boundary
    // Written on an entry's first line only, empty on the lines that add to it.
    bool first_line_only = false;
};

// The flags of a format that tells a slip of several lines by its lines' first column.
struct SlipFlags {
    std::string_view single, first, middle, last;
    std::string_view single_type, slip_type;
};

// The tax category texts of one transitional share.
struct CreditCategory {
    int percent;                // 80, 70, 50, 30
    std::string_view standard;  // 10 %; with as_suffix, what follows either rate's category
    std::string_view reduced;   // 8 %; empty: the rate's own category
    std::string_view invoice;   // the invoice column's text
};

// How a format says what share of the tax a purchase may credit.
struct CreditTexts {
    bool as_suffix = false;      // categories end in the share (弥生's 請求書区分)
    std::string_view qualified;  // suffix, or invoice column text, of a full credit
    std::vector<CreditCategory> transitional;
    std::string_view no_credit;    // the category once the measures have ended
    std::string_view non_taxable;  // a total without tax, as the settings choose
    std::string_view out_of_scope;
};

// The tax category texts of a format, per consumption-tax rate.
struct TaxCategories {
    std::string standard;  // 10 %
    std::string reduced;   // 8 %, the reduced rate
    bool operator==(const TaxCategories&) const = default;
};

struct ExportFormat {
    std::string_view name;          // stable: `tavilo-read --format`, keys in the settings
    std::string_view display_name;  // Japanese, for the save dialog and messages
    std::string_view file_filter;   // a Qt file dialog filter
    std::string_view file_suffix;   // what follows the folder's name in a proposed file name
    TextEncoding encoding;
    std::string_view line_end;
    bool header_line;              // the column names are the first line
    bool width_in_cp932_bytes;     // widths count CP932 bytes (半角 digits), else characters
    std::string_view note_column;  // the name of the column holding the pending note
    TaxCategories default_tax;
    std::vector<Column> columns;  // empty: the tool's own CSV (core/export/csvout.h)
    // A credit note (a negative total: a return, a discount) is posted the other way round with
    // amounts without a sign. A double-entry line swaps its debit and credit blocks:
    // side_columns columns each, from debit_first and credit_first, in the same order. A
    // single-entry format with signed_returns keeps the purchase's side and category and
    // writes the amounts with their minus sign, as its maker prescribes for returns.
    std::size_t debit_first = 0;
    std::size_t credit_first = 0;
    std::size_t side_columns = 0;
    bool signed_returns = false;
    CreditTexts credit = {};
    SlipFlags slip = {};
    // Texts from papers that a spreadsheet would run get a leading apostrophe. Only where the
    // file is meant to be opened in one: an import keeps the apostrophe as part of the text.
    bool formula_guard = false;
    // An import file of the package takes at most this many lines and bytes (0: no limit); a
    // longer sheet is written as numbered files, an entry never split across two.
    int max_lines = 0;
    std::size_t max_bytes = 0;

    bool own_csv() const { return columns.empty(); }
};

// Every format, the tool's own CSV (the default) first.
const std::vector<ExportFormat>& export_formats();
const ExportFormat& default_format();
// The format of a machine name ("tavilo", "yayoi", "freee", "moneyforward"), or nullptr.
const ExportFormat* find_format(std::string_view name);
// "tavilo, yayoi, freee, moneyforward", for help texts and refusals.
std::string format_names();
// Every format's file_filter joined by ";;", the default first: a save dialog's filter list.
std::string file_filters();
// The format whose file_filter a save dialog reports as selected, or nullptr.
const ExportFormat* format_for_filter(std::string_view filter);

// "{folder name}{suffix}", "書類" standing for a path without a last component; the tool's own
// CSV keeps default_filename's name.
std::string default_export_filename(const std::filesystem::path& folder,
                                    const ExportFormat& format);

}  // namespace tavilo
