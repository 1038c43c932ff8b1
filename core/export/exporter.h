#pragma once
// Writing a reviewed sheet in one of the export formats (formats.h): the tool's own CSV as
// csvout.h writes it, or one journal line per read page for an accounting package. Nothing is
// written unless every character can be: a CP932 format that meets a character it cannot hold
// stops before writing and names each cell; exact equivalents are used and counted; texts over
// a column's width are cut at a character boundary and listed.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/export/export_settings.h"
#include "core/export/formats.h"
#include "core/review/sheet.h"

namespace tavilo {

// A character of a cell that the format's encoding cannot hold.
struct UnwritableCharacter {
    int row = 0;  // the table's row number, 1 for the first page
    std::string field;  // the sheet field's label ("取引先"), or the setting ("設定: 借方勘定科目")
    char32_t character = 0;
    bool operator==(const UnwritableCharacter&) const = default;
};

// Nothing was written: the message lists every cell, e.g. "2行目 取引先「😀」（U+1F600）".
class UnwritableText : public std::runtime_error {
  public:
    UnwritableText(const std::string& message, std::vector<UnwritableCharacter> cells)
        : std::runtime_error(message), cells(std::move(cells)) {}
    std::vector<UnwritableCharacter> cells;
};

// A Unicode character written as the CP932 character that means the same (U+2212 MINUS SIGN as
// U+FF0D FULLWIDTH HYPHEN-MINUS), because the code page holds only the latter.
struct Cp932Equivalent {
    char32_t from;
    char32_t to;
};
// The well-known differences between Unicode's JIS mapping and Microsoft's table, and the
// half-width signs whose full-width forms the code page holds.
extern const std::vector<Cp932Equivalent> CP932_EQUIVALENTS;

struct MappedCharacter {
    char32_t from = 0;
    char32_t to = 0;  // U+0020 for a line break or tab inside a value
    int count = 0;
    bool operator==(const MappedCharacter&) const = default;
};

struct CutText {
    int row = 0;         // the table's row number
    std::string column;  // the format's column ("摘要")
    std::string before;
    std::string after;
    bool operator==(const CutText&) const = default;
};

// A page left out of an accounting file: the cells to correct ("日付「令和８年」").
struct LeftOutPage {
    int row = 0;
    std::vector<std::string> cells;
    bool operator==(const LeftOutPage&) const = default;
};

struct ExportReport {
    const ExportFormat* format = nullptr;
    std::filesystem::path path;  // empty until written
    // The numbered files a sheet too long for one import file was written as ("x_1.csv", …),
    // in order; empty when it fits one file (then path is that file).
    std::vector<std::filesystem::path> parts;
    // Numbered files of an earlier, longer export under the same name, removed so that they
    // are not imported with these.
    std::vector<std::filesystem::path> removed_parts;
    int records = 0;                      // entries written: one per page
    int lines = 0;                        // lines after the header: one per rate of each page
    int failed_pages = 0;                 // pages without an answer, left out of accounting formats
    int pending = 0;                      // cells still unchecked, as Sheet::total_pending
    std::vector<MappedCharacter> mapped;  // in the order first met
    std::vector<CutText> cut;
    // Rows written with the 10 % tax category because their total and tax fit neither rate
    // alone and no amounts per rate tell the mix: the person splits it in the package.
    std::vector<int> rate_unknown_rows;
    // Rows whose date or amounts are no date or number: left out of an accounting file.
    std::vector<LeftOutPage> left_out;
    // Rows posted with a transitional share of the tax (row, percent): no qualified invoice.
    std::vector<std::pair<int, int>> transitional_rows;
    // Rows whose registration number is still unchecked or doubtful (among the above).
    std::vector<int> credit_pending_rows;
    // Rows without tax, posted with the settings' non-taxable or out-of-scope category.
    std::vector<int> untaxed_rows;
    // Rows of a negative total, posted the other way round (formats.h).
    std::vector<int> credit_note_rows;

    int mapped_count() const;
    // Japanese lines for the status line or the terminal, one per thing the person should know;
    // empty when there is nothing beyond the written file.
    std::vector<std::string> notes() const;
};

struct ExportFile {
    std::string bytes;
    ExportReport report;
};

// The file's bytes. Throws UnwritableText when a CP932 format meets characters it cannot hold,
// Cp932Unavailable when this build has no CP932 converter.
ExportFile export_bytes(const Sheet& sheet, const ExportFormat& format,
                        const ExportSettings& settings);

// Writes the file whole or not at all (an earlier file stays as it was), creating missing
// folders, and reports what was written. Throws UnwritableText (nothing written, the message
// names the file), CsvWriteError with the system's message.
ExportReport write_export(const Sheet& sheet, const ExportFormat& format,
                          const ExportSettings& settings, const std::filesystem::path& path);

// The file's bytes as the import files the format's limits allow (max_lines, max_bytes), an
// entry of several lines never split; one piece when the format has no limit or all fits.
std::vector<std::string> split_for_import(const std::string& bytes, const ExportFormat& format);
// "x.csv" as the number-th of its files: "x_1.csv".
std::filesystem::path numbered_path(const std::filesystem::path& path, std::size_t number);

// The question to ask once before writing while cells are unchecked, naming where they stay in
// this format; none when every flagged cell is checked.
std::optional<std::string> pending_question(const Sheet& sheet, const ExportFormat& format);

// Why the settings the format writes on every line (the accounts, its tax categories) cannot be
// written in its encoding, naming each character; none when they can. Accounts remembered for
// vendors are checked when a line uses them. Lets a caller refuse before any page is read.
std::optional<std::string> settings_unwritable(const ExportSettings& settings,
                                               const ExportFormat& format);

// The settings an export in `format` writes with, read from the settings file and checked as
// above: the one check the window and tavilo-read both make before an accounting export. The
// tool's own CSV needs none (defaults, never an error). Throws ExportSettingsError naming the
// file and what is wrong with it.
ExportSettings usable_export_settings(const ExportFormat& format);

// "U+1F600".
std::string code_point_label(char32_t c);

}  // namespace tavilo
