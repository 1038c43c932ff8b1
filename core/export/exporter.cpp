#include "core/export/exporter.h"

#include <QChar>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "core/base/join.h"
#include "core/base/utf8.h"
#include "core/export/csvout.h"
#include "core/export/posting.h"
#include "core/platform/cp932.h"
#include "core/platform/whole_file.h"
#include "core/review/checks.h"
#include "core/service/fields.h"

namespace tavilo {

// Verified against the converter (test_export_formats): each `from` has no place in CP932 and
// each `to` has one. U+00A5 and U+00A6 are not JIS differences but half-width signs that
// invoices print; their full-width forms are the same characters (NFKC).
const std::vector<Cp932Equivalent> CP932_EQUIVALENTS = {
    {0x2212, 0xFF0D},  // − MINUS SIGN → －
    {0x301C, 0xFF5E},  // 〜 WAVE DASH → ～
    {0x2016, 0x2225},  // ‖ DOUBLE VERTICAL LINE → ∥
    {0x2014, 0x2015},  // — EM DASH → ―
    {0x00A2, 0xFFE0},  // ¢ → ￠
    {0x00A3, 0xFFE1},  // £ → ￡
    {0x00AC, 0xFFE2},  // ¬ → ￢
    {0x00A5, 0xFFE5},  // ¥ → ￥
    {0x00A6, 0xFFE4},  // ¦ → ￤
};

namespace {

constexpr std::string_view ISSUE_DATE = "issue_date";
constexpr std::string_view VENDOR = "vendor";
constexpr std::string_view SUBJECT = "subject";
constexpr std::string_view REGISTRATION_NUMBER = "registration_number";

constexpr std::size_t LISTED_AT_MOST = 20;

// A piece of a column's text, with where it came from for messages.
struct Piece {
    std::string text;
    std::string origin;  // a field label, "設定: …", or "" for the format's own text
    bool from_paper = false;
};
using Pieces = std::vector<Piece>;

// A line break or tab inside a value would split the record for every importer.
bool is_break(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

Json value_of(const Row& row, std::string_view field) {
    const Cell* cell = row.cell(field);
    return cell ? cell->csv_value() : Json("");
}

// An import takes dates as YYYY/MM/DD; the posting has checked that the date is one.
std::string date_text(const Row& row) {
    std::string text = value_of(row, ISSUE_DATE).as_string();
    std::replace(text.begin(), text.end(), '-', '/');
    return text;
}

std::string pending_note(const Row& row, const Posting& posting) {
    std::vector<std::string> pending;
    for (const Cell& cell : row.cells)
        if (cell.needs_review()) pending.push_back(field_label(cell.path));
    // The credit that the number decides is open even where no cell is flagged (no register).
    const std::string number = field_label(std::string(REGISTRATION_NUMBER));
    if (posting.credit_pending &&
        std::find(pending.begin(), pending.end(), number) == pending.end())
        pending.push_back(number);
    return pending.empty() ? std::string() : "要確認: " + joined(pending, "／");
}

struct RowContext {
    const Row& row;
    int entry;
    const ExportSettings& settings;
    const TaxCategories& tax;
    const ExportFormat& format;
    const Posting& posting;
    std::size_t line;  // index into posting.lines
    // Amounts are written without their sign (the entry is turned round), or with it.
    bool unsigned_amounts;
};

const PostingLine& line_of_posting(const RowContext& at) { return at.posting.lines[at.line]; }

const CreditCategory* transitional_texts(const CreditTexts& credit, int percent) {
    for (const CreditCategory& c : credit.transitional)
        if (c.percent == percent) return &c;
    return nullptr;
}

// The line's tax category: the rate's category from the settings, turned into the one of the
// credited share the way the format writes it.
std::string category_of(const RowContext& at) {
    const PostingLine& line = line_of_posting(at);
    const CreditTexts& credit = at.format.credit;
    if (line.kind == LineKind::untaxed)
        return std::string(at.settings.untaxed == UNTAXED_NON_TAXABLE ? credit.non_taxable
                                                                      : credit.out_of_scope);
    const std::string base = line.kind == LineKind::reduced ? at.tax.reduced : at.tax.standard;
    const int percent = at.posting.credit_percent;
    if (percent >= 100) return credit.as_suffix ? base + std::string(credit.qualified) : base;
    const CreditCategory* share = transitional_texts(credit, percent);
    if (!share) return std::string(credit.no_credit);
    if (credit.as_suffix) return base + std::string(share->standard);
    const std::string_view text = line.kind == LineKind::reduced ? share->reduced : share->standard;
    return text.empty() ? base : std::string(text);
}

std::string invoice_of(const RowContext& at) {
    if (line_of_posting(at).kind == LineKind::untaxed) return {};
    const int percent = at.posting.credit_percent;
    if (percent >= 100) return std::string(at.format.credit.qualified);
    const CreditCategory* share = transitional_texts(at.format.credit, percent);
    return share ? std::string(share->invoice) : std::string();
}

std::string yen_text(long long yen, bool unsigned_amount) {
    if (unsigned_amount && yen < 0) return std::to_string(yen).substr(1);
    return std::to_string(yen);
}

// The column whose text goes in position i: a credit note's line swaps the debit and credit
// blocks of a double-entry format.
const Column& column_at(const ExportFormat& format, std::size_t i, bool turned) {
    if (turned && format.side_columns > 0) {
        if (i >= format.debit_first && i < format.debit_first + format.side_columns)
            return format.columns[format.credit_first + (i - format.debit_first)];
        if (i >= format.credit_first && i < format.credit_first + format.side_columns)
            return format.columns[format.debit_first + (i - format.credit_first)];
    }
    return format.columns[i];
}

// A value read from the paper; only text can be taken for a formula, never a number.
Piece paper(const Row& row, std::string_view field) {
    const Json value = value_of(row, field);
    if (value.is_string()) return {value.as_string(), field_label(std::string(field)), true};
    return {value.is_null() ? std::string() : value_text(value), field_label(std::string(field)),
            false};
}

Pieces column_pieces(const Column& column, const RowContext& at) {
    const Row& row = at.row;
    const PostingLine& line = line_of_posting(at);
    const std::size_t lines = at.posting.lines.size();
    const bool settled = !at.settings.settlement_account.empty();
    if (column.first_line_only && at.line > 0) return {};
    switch (column.source) {
        case Source::constant:
            return {{std::string(column.constant), "", false}};
        case Source::issue_date:
            return {{date_text(row), field_label(std::string(ISSUE_DATE)), false}};
        case Source::vendor:
            return {paper(row, VENDOR)};
        case Source::subject:
            return {paper(row, SUBJECT)};
        case Source::summary: {
            Pieces pieces;
            for (std::string_view field : {VENDOR, SUBJECT}) {
                Piece piece = paper(row, field);
                if (piece.text.empty()) continue;
                if (!pieces.empty()) pieces.push_back({" ", "", false});
                pieces.push_back(std::move(piece));
            }
            return pieces;
        }
        case Source::subject_and_note: {
            Pieces pieces = {paper(row, SUBJECT)};
            const std::string note = pending_note(row, at.posting);
            if (!note.empty()) pieces.push_back({"（" + note + "）", "", false});
            return pieces;
        }
        case Source::total_amount:
            return {{yen_text(line.amount, at.unsigned_amounts), "", false}};
        case Source::tax_amount:
            return {{yen_text(line.tax, at.unsigned_amounts), "", false}};
        case Source::pending_note:
            return {{pending_note(row, at.posting), "", false}};
        case Source::debit_account: {
            const Json vendor = value_of(row, VENDOR);
            return {{debit_account_for(at.settings, vendor.is_string() ? vendor.as_string() : ""),
                     "設定: 借方勘定科目", false}};
        }
        case Source::credit_account:
            return {{at.settings.credit_account, "設定: 貸方勘定科目", false}};
        case Source::tax_category:
            return {{category_of(at), "設定: 税区分", false}};
        case Source::invoice_kind:
            return {{invoice_of(at), "", false}};
        case Source::entry_number:
            return {{std::to_string(at.entry), "", false}};
        case Source::slip_flag: {
            const SlipFlags& slip = at.format.slip;
            const std::string_view flag = lines == 1             ? slip.single
                                          : at.line == 0         ? slip.first
                                          : at.line + 1 == lines ? slip.last
                                                                 : slip.middle;
            return {{std::string(flag), "", false}};
        }
        case Source::slip_type:
            return {
                {std::string(lines == 1 ? at.format.slip.single_type : at.format.slip.slip_type),
                 "", false}};
        case Source::settlement_date:
            if (!settled) return {};
            return {{date_text(row), field_label(std::string(ISSUE_DATE)), false}};
        case Source::settlement_account:
            if (!settled) return {};
            return {{at.settings.settlement_account, "設定: 決済口座", false}};
        case Source::settlement_amount:
            if (!settled) return {};
            return {{yen_text(at.posting.total, at.unsigned_amounts), "", false}};
    }
    return {};
}

std::optional<char32_t> equivalent(char32_t c) {
    for (const Cp932Equivalent& e : CP932_EQUIVALENTS)
        if (e.from == c) return e.to;
    return std::nullopt;
}

// Turns column texts into the format's bytes, gathering what the report and a refusal need.
class Writer {
  public:
    Writer(const ExportFormat& format, ExportReport& report)
        : format_(format), report_(report), cp932_(format.encoding == TextEncoding::cp932) {}

    // One field, quoted when it holds a comma or a double quote. Row 0: the header line.
    std::string field(Pieces pieces, const Column& column, int row) {
        // Texts from papers that a spreadsheet would run as a formula get an apostrophe where
        // the format is meant to be opened in one (formats.h).
        if (format_.formula_guard && !pieces.empty() && pieces.front().from_paper &&
            !pieces.front().text.empty() &&
            std::string_view("=+-@").find(pieces.front().text.front()) != std::string::npos)
            pieces.insert(pieces.begin(), Piece{"'", "", false});
        std::u32string text;
        std::vector<int> widths;
        for (const Piece& piece : pieces) {
            const std::string valid = valid_utf8(piece.text);
            for (std::size_t i = 0; i < valid.size();) {
                char32_t c = *decode_utf8(valid, i);
                if (is_break(c)) {
                    note_mapped(c, U' ');
                    c = U' ';
                } else if (cp932_) {
                    if (const auto to = equivalent(c)) {
                        note_mapped(c, *to);
                        c = *to;
                    }
                }
                int width = 1;
                if (cp932_) {
                    const std::optional<std::string> bytes = cp932_bytes(c);
                    if (!bytes) {
                        unwritable_.push_back(
                            {row, piece.origin.empty() ? std::string(column.name) : piece.origin,
                             c});
                        continue;
                    }
                    if (format_.width_in_cp932_bytes) width = static_cast<int>(bytes->size());
                }
                text += c;
                widths.push_back(width);
            }
        }
        if (column.width > 0) cut(text, widths, column, row);
        return quoted(text);
    }

    std::string bytes_of(std::u32string_view text) const {
        if (!cp932_) return encode_utf8(text);
        std::string out;
        for (char32_t c : text) {
            if (const auto bytes = cp932_bytes(c)) out += *bytes;
        }
        return out;
    }

    const std::vector<UnwritableCharacter>& unwritable() const { return unwritable_; }

  private:
    void note_mapped(char32_t from, char32_t to) {
        for (MappedCharacter& m : report_.mapped) {
            if (m.from == from) {
                ++m.count;
                return;
            }
        }
        report_.mapped.push_back({from, to, 1});
    }

    void cut(std::u32string& text, const std::vector<int>& widths, const Column& column, int row) {
        int used = 0;
        std::size_t kept = 0;
        while (kept < text.size() && used + widths[kept] <= column.width) used += widths[kept++];
        if (kept == text.size()) return;
        report_.cut.push_back({row, std::string(column.name), encode_utf8(text),
                               encode_utf8(std::u32string_view(text).substr(0, kept))});
        text.resize(kept);
    }

    std::string quoted(const std::u32string& text) const {
        if (text.find_first_of(U",\"") == std::u32string::npos) return bytes_of(text);
        std::u32string out = U"\"";
        for (char32_t c : text) {
            if (c == U'"') out += U'"';
            out += c;
        }
        out += U'"';
        return bytes_of(out);
    }

    const ExportFormat& format_;
    ExportReport& report_;
    bool cp932_;
    std::vector<UnwritableCharacter> unwritable_;
};

// A glyph worth showing in a message: not a control, format or space character.
bool shows(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            return true;
    }
}

std::string unwritable_message(const std::vector<UnwritableCharacter>& cells) {
    std::string message =
        "Shift_JIS（CP932）で書けない文字があるため、書き出しませんでした。次の文字を直してから、"
        "もう一度書き出してください:";
    for (std::size_t i = 0; i < cells.size() && i < LISTED_AT_MOST; ++i) {
        const UnwritableCharacter& cell = cells[i];
        message += "\n" + std::to_string(cell.row) + "行目 " + cell.field;
        if (shows(cell.character)) message += "「" + encode_utf8(cell.character) + "」";
        message += "（" + code_point_label(cell.character) + "）";
    }
    if (cells.size() > LISTED_AT_MOST)
        message += "\nほか " + std::to_string(cells.size() - LISTED_AT_MOST) + " 文字";
    return message;
}

std::string line_of(const std::vector<std::string>& fields, std::string_view line_end) {
    return joined(fields, ",") + std::string(line_end);
}

ExportFile accounting_bytes(const Sheet& sheet, const ExportFormat& format,
                            const ExportSettings& settings) {
    ExportFile file;
    ExportReport& report = file.report;
    report.format = &format;
    report.pending = sheet.total_pending();
    const TaxCategories tax = tax_categories_for(settings, format);
    const bool has_tax_category =
        std::any_of(format.columns.begin(), format.columns.end(),
                    [](const Column& c) { return c.source == Source::tax_category; });
    Writer writer(format, report);

    std::string body;
    if (format.header_line) {
        std::vector<std::string> names;
        for (const Column& column : format.columns)
            names.push_back(writer.field({{std::string(column.name), "", false}}, column, 0));
        body += line_of(names, format.line_end);
    }
    int entry = 0;
    for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
        const Row& row = sheet.rows[i];
        // A page without an answer has nothing to post; the tool's CSV lists it.
        if (!row.ok()) {
            ++report.failed_pages;
            continue;
        }
        const int row_number = static_cast<int>(i) + 1;
        const Posting posting = posting_of(row, sheet.issuers.get());
        // A date or an amount that is no date or number would be refused, or booked on a wrong
        // day: the page stays out, listed with the cells to correct.
        if (!posting.unreadable.empty()) {
            report.left_out.push_back({row_number, posting.unreadable});
            continue;
        }
        const bool turned = posting.credit_note && !format.signed_returns;
        if (posting.credit_note) report.credit_note_rows.push_back(row_number);
        if (has_tax_category && posting.rate_unknown)
            report.rate_unknown_rows.push_back(row_number);
        if (has_tax_category && !posting.taxed()) report.untaxed_rows.push_back(row_number);
        if (has_tax_category && posting.taxed() && posting.credit_percent < 100)
            report.transitional_rows.push_back({row_number, posting.credit_percent});
        if (has_tax_category && posting.credit_pending)
            report.credit_pending_rows.push_back(row_number);
        ++entry;
        for (std::size_t line = 0; line < posting.lines.size(); ++line) {
            const RowContext at{row, entry, settings, tax, format, posting, line, turned};
            std::vector<std::string> fields;
            for (std::size_t k = 0; k < format.columns.size(); ++k) {
                const Column& column = format.columns[k];
                fields.push_back(writer.field(column_pieces(column_at(format, k, turned), at),
                                              column, row_number));
            }
            body += line_of(fields, format.line_end);
            ++report.lines;
        }
    }
    report.records = entry;
    if (!writer.unwritable().empty())
        throw UnwritableText(unwritable_message(writer.unwritable()), writer.unwritable());
    file.bytes = (format.encoding == TextEncoding::utf8_bom ? std::string(ENCODING) : "") + body;
    return file;
}

}  // namespace

std::optional<std::string> settings_unwritable(const ExportSettings& settings,
                                               const ExportFormat& format) {
    if (format.encoding != TextEncoding::cp932) return std::nullopt;
    const TaxCategories tax = tax_categories_for(settings, format);
    const std::pair<const char*, const std::string*> texts[] = {
        {"借方勘定科目", &settings.debit_account},
        {"貸方勘定科目", &settings.credit_account},
        {"決済口座", &settings.settlement_account},
        {"税区分（10%）", &tax.standard},
        {"税区分（8%）", &tax.reduced},
    };
    std::vector<std::string> found;
    for (const auto& [what, text] : texts) {
        const std::string valid = valid_utf8(*text);
        for (std::size_t i = 0; i < valid.size();) {
            const char32_t c = *decode_utf8(valid, i);
            if (cp932_bytes(equivalent(c).value_or(c))) continue;
            std::string named = std::string(what);
            if (shows(c)) named += "「" + encode_utf8(c) + "」";
            found.push_back(named + "（" + code_point_label(c) + "）");
        }
    }
    if (found.empty()) return std::nullopt;
    return std::string(format.display_name) + " は Shift_JIS（CP932）で書くため、書き出しの設定の" +
           "次の文字を書けません: " + joined(found, "、");
}

std::string code_point_label(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

int ExportReport::mapped_count() const {
    int count = 0;
    for (const MappedCharacter& m : mapped) count += m.count;
    return count;
}

std::vector<std::string> ExportReport::notes() const {
    std::vector<std::string> lines;
    if (!parts.empty()) {
        std::vector<std::string> names;
        for (const std::filesystem::path& part : parts) names.push_back(path_text(part.filename()));
        std::string limits;
        if (format && format->max_lines > 0)
            limits = "1ファイル" + std::to_string(format->max_lines) + "行";
        if (format && format->max_bytes > 0)
            limits += (limits.empty() ? "1ファイル" : "・") +
                      std::to_string(format->max_bytes / 1'000'000) + "MB";
        lines.push_back("取り込みの上限（" + limits + "まで）に合わせて" +
                        std::to_string(parts.size()) +
                        "ファイルに分けて書き出しました: " + joined(names, "、"));
    }
    if (!removed_parts.empty()) {
        std::vector<std::string> names;
        for (const std::filesystem::path& part : removed_parts)
            names.push_back(path_text(part.filename()));
        lines.push_back("前の書き出しで残っていた " + joined(names, "、") +
                        " は、二重に取り込まないように消しました");
    }
    if (failed_pages > 0)
        lines.push_back("読み取れなかったページ " + std::to_string(failed_pages) +
                        " 件は書き出していません");
    if (!mapped.empty()) {
        std::vector<std::string> parts;
        for (const MappedCharacter& m : mapped) {
            const std::string from = shows(m.from) ? encode_utf8(m.from) : code_point_label(m.from);
            const std::string to = m.to == U' ' ? std::string("空白") : encode_utf8(m.to);
            parts.push_back(from + "→" + to + " " + std::to_string(m.count) + "字");
        }
        lines.push_back("そのままでは書けない文字 " + std::to_string(mapped_count()) +
                        " 字を、同じ意味の文字で書きました（" + joined(parts, "、") + "）");
    }
    if (!cut.empty()) {
        std::vector<std::string> parts;
        for (const CutText& c : cut)
            parts.push_back(std::to_string(c.row) + "行目 " + c.column + "「" + c.after + "」");
        const std::string unit = format && format->width_in_cp932_bytes ? "（半角の桁数で）" : "";
        lines.push_back("長さの上限" + unit +
                        "を超えた文字を切り詰めました: " + joined(parts, "、"));
    }
    if (!credit_note_rows.empty()) {
        std::vector<std::string> rows;
        for (int row : credit_note_rows) rows.push_back(std::to_string(row) + "行目");
        lines.push_back(format && format->signed_returns
                            ? "マイナスの金額（返品・値引き）の行は、マイナスの金額の取引として"
                              "書きました（" +
                                  joined(rows, "、") + "）"
                            : "マイナスの金額（返品・値引き）の行は、逆向きの仕訳として金額を正の数"
                              "で書きました（" +
                                  joined(rows, "、") + "）");
    }
    if (!left_out.empty()) {
        std::vector<std::string> parts;
        for (const LeftOutPage& page : left_out)
            parts.push_back(std::to_string(page.row) + "行目 " + joined(page.cells, "・"));
        lines.push_back(
            "日付か金額を日付・数字として読めないページ " + std::to_string(left_out.size()) +
            " 件は書き出していません。直してから書き出し直してください: " + joined(parts, "、"));
    }
    if (!transitional_rows.empty()) {
        std::vector<std::string> rows;
        for (const auto& [row, percent] : transitional_rows)
            rows.push_back(std::to_string(row) + "行目 " + std::to_string(percent) + "%");
        lines.push_back(
            "適格請求書と確かめられなかった行は、日付の経過措置の控除割合の税区分で書きました（" +
            joined(rows, "、") + "）");
    }
    if (!credit_pending_rows.empty()) {
        std::vector<std::string> rows;
        for (int row : credit_pending_rows) rows.push_back(std::to_string(row) + "行目");
        const std::string column = format ? std::string(format->note_column) : "要確認";
        lines.push_back("登録番号をまだ確かめていない行は全額控除にせず、「" + column +
                        "」列に要確認と書きました（" + joined(rows, "、") +
                        "）。確かめてから書き出し直してください");
    }
    if (!untaxed_rows.empty()) {
        std::vector<std::string> rows;
        for (int row : untaxed_rows) rows.push_back(std::to_string(row) + "行目");
        lines.push_back("税額が 0 の行は税のない仕入れの税区分で書きました（" + joined(rows, "、") +
                        "）");
    }
    if (!rate_unknown_rows.empty()) {
        std::vector<std::string> rows;
        for (int row : rate_unknown_rows) rows.push_back(std::to_string(row) + "行目");
        lines.push_back("税率を金額と税額から決められない行は 10% の税区分で書きました（" +
                        joined(rows, "、") + "）。取り込んだあとで税区分を確かめてください");
    }
    return lines;
}

ExportFile export_bytes(const Sheet& sheet, const ExportFormat& format,
                        const ExportSettings& settings) {
    if (!format.own_csv()) return accounting_bytes(sheet, format, settings);
    ExportFile file;
    file.report.format = &format;
    file.report.pending = sheet.total_pending();
    file.report.records = static_cast<int>(sheet.rows.size());
    file.bytes = csv_bytes(sheet.csv_header(), sheet.csv_rows());
    return file;
}

namespace {

// Numbered files an earlier, longer export left under the same name: imported with the new
// ones, their entries would be booked twice. Removes them in order while they are there.
std::vector<std::filesystem::path> remove_parts_after(const std::filesystem::path& path,
                                                      std::size_t written) {
    std::vector<std::filesystem::path> removed;
    for (std::size_t number = written + 1;; ++number) {
        const std::filesystem::path stale = numbered_path(path, number);
        std::error_code error;
        if (!std::filesystem::is_regular_file(stale, error)) break;
        if (!std::filesystem::remove(stale, error))
            throw FileWriteError(path_text(stale) + ": 前の書き出しのファイルを消せませんでした（" +
                                 error.message() + "）");
        removed.push_back(stale);
    }
    return removed;
}

}  // namespace

ExportReport write_export(const Sheet& sheet, const ExportFormat& format,
                          const ExportSettings& settings, const std::filesystem::path& path) {
    ExportFile file;
    try {
        file = export_bytes(sheet, format, settings);
    } catch (const UnwritableText& refused) {
        throw UnwritableText(path_text(path) + ": " + refused.what(), refused.cells);
    }
    const std::vector<std::string> pieces = split_for_import(file.bytes, format);
    try {
        if (pieces.size() == 1) {
            write_file_whole(path, file.bytes);
        } else {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                const std::filesystem::path part = numbered_path(path, i + 1);
                write_file_whole(part, pieces[i]);
                file.report.parts.push_back(part);
            }
        }
        if (format.max_lines > 0 || format.max_bytes > 0)
            file.report.removed_parts = remove_parts_after(path, file.report.parts.size());
    } catch (const FileWriteError& error) {
        throw CsvWriteError(error.what());
    }
    file.report.path = pieces.size() == 1 ? path : file.report.parts.front();
    return file.report;
}

std::filesystem::path numbered_path(const std::filesystem::path& path, std::size_t number) {
    std::filesystem::path numbered = path;
    numbered.replace_filename(
        path.stem().u8string() + u8"_" +
        std::u8string(reinterpret_cast<const char8_t*>(std::to_string(number).c_str())) +
        path.extension().u8string());
    return numbered;
}

std::vector<std::string> split_for_import(const std::string& bytes, const ExportFormat& format) {
    if (format.max_lines <= 0 && format.max_bytes == 0) return {bytes};
    // The lines, each with its line end; an entry of several lines (a slip) starts at a line
    // whose flag is the single line's or the first line's, and is never split.
    std::vector<std::string_view> entries;
    std::vector<int> entry_lines;
    const std::string_view all = bytes;
    const std::string_view end = format.line_end;
    // The header line (with the byte order mark before it) heads every file.
    std::string_view header;
    std::size_t at = 0;
    if (format.header_line) {
        const std::size_t header_end = all.find(end);
        at = header_end == std::string_view::npos ? all.size() : header_end + end.size();
        header = all.substr(0, at);
    }
    // Where the first column is written on an entry's first line only, a line that leaves it
    // empty adds to the entry before it.
    const bool blank_first_continues =
        !format.columns.empty() && format.columns.front().first_line_only;
    while (at < all.size()) {
        std::size_t next = all.find(end, at);
        next = next == std::string_view::npos ? all.size() : next + end.size();
        const std::string_view line = all.substr(at, next - at);
        const auto flag_is = [&](std::string_view flag) {
            return !flag.empty() && (line.starts_with(flag) ||
                                     (line.starts_with('"') && line.substr(1).starts_with(flag)));
        };
        const bool continues = format.slip.single.empty()
                                   ? blank_first_continues && line.starts_with(',')
                                   : !flag_is(format.slip.single) && !flag_is(format.slip.first);
        const bool starts = entries.empty() || !continues;
        if (starts) {
            entries.push_back(line);
            entry_lines.push_back(1);
        } else {
            entries.back() =
                std::string_view(entries.back().data(), entries.back().size() + line.size());
            ++entry_lines.back();
        }
        at = next;
    }
    std::vector<std::string> pieces(1, std::string(header));
    int lines = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool too_many = format.max_lines > 0 && lines + entry_lines[i] > format.max_lines;
        const bool too_big =
            format.max_bytes > 0 && pieces.back().size() + entries[i].size() > format.max_bytes;
        if (lines > 0 && (too_many || too_big)) {
            pieces.emplace_back(header);
            lines = 0;
        }
        pieces.back() += entries[i];
        lines += entry_lines[i];
    }
    return pieces;
}

std::optional<std::string> pending_question(const Sheet& sheet, const ExportFormat& format) {
    const int pending = sheet.total_pending();
    if (pending == 0) return std::nullopt;
    const std::string asked =
        "確認していない項目が" + std::to_string(pending) + "件あります。このまま書き出しますか。\n";
    if (format.own_csv()) return asked + "（未確認の項目は CSV の「要確認」列に残します）";
    return asked + "（未確認の項目は「" + std::string(format.note_column) +
           "」列に「要確認」と書きます）";
}

ExportSettings usable_export_settings(const ExportFormat& format) {
    if (format.own_csv()) return {};
    ExportSettings settings = load_export_settings();
    // A hand-edited file can hold what the settings dialog would never save (an empty account,
    // a line break that would split the journal line).
    std::optional<std::string> problem = settings_problem(settings);
    if (!problem) problem = settings_unwritable(settings, format);
    if (problem)
        throw ExportSettingsError("書き出しの設定を使えません（" +
                                  path_text(default_export_settings_path()) + "）: " + *problem);
    return settings;
}

}  // namespace tavilo
