#include "core/export/formats.h"

#include "core/export/csvout.h"

namespace tavilo {
namespace {

using S = Source;

// 弥生会計: 弥生取り込み（インポート）形式, one line per journal entry (識別フラグ 2000), 25
// columns, no header line, dates YYYY/MM/DD, amounts tax included in half-width digits, widths in
// half-width digits (CP932 bytes).
// https://support.yayoi-kk.co.jp/subcontents.html?page_id=18545
// Confirmed from that page: columns 1-7 (識別フラグ 2000, 伝票No., 決算, 取引日付, 借方勘定科目 24,
// 借方補助科目 24, 借方部門 24) and that every line is one entry in the table's order. Columns
// 8-25, the widths of 摘要 (64) and 仕訳メモ (180) and the tax category texts are the same
// table's well-known remainder, not confirmed from the text read; the file being CP932 with CR LF
// is what the software reads on Windows, not stated there. Tax category texts are settings.
// (弥生会計 オンライン's page, faq_Subcontents.html?grade_id=Kaikei&page_id=27184, counts 12
// characters for an account instead.)
const std::vector<Column> YAYOI_COLUMNS = {
    {"識別フラグ", S::constant, "2000"},  // one line, not a slip
    {"伝票No.", S::constant, ""},
    {"決算", S::constant, ""},
    {"取引日付", S::issue_date},
    {"借方勘定科目", S::debit_account, {}, 24},
    {"借方補助科目", S::constant, "", 24},
    {"借方部門", S::constant, "", 24},
    {"借方税区分", S::tax_category},
    {"借方金額", S::total_amount},
    {"借方税金額", S::tax_amount},
    {"貸方勘定科目", S::credit_account, {}, 24},
    {"貸方補助科目", S::constant, "", 24},
    {"貸方部門", S::constant, "", 24},
    {"貸方税区分", S::constant, "対象外"},
    {"貸方金額", S::total_amount},
    {"貸方税金額", S::constant, "0"},
    {"摘要", S::summary, {}, 64},
    {"番号", S::constant, ""},
    {"期日", S::constant, ""},
    {"タイプ", S::constant, "0"},  // 仕訳データ
    {"生成元", S::constant, ""},
    {"仕訳メモ", S::pending_note, {}, 180},
    {"付箋1", S::constant, "0"},
    {"付箋2", S::constant, "0"},
    {"調整", S::constant, "no"},
};

// freee会計: 取引のインポート, 21 columns under the header line of freee's sample file.
// https://support.freee.co.jp/hc/ja/articles/202847320
// Confirmed from that page: the first line is the header and must stay; 収支区分 「収入」「支出」;
// 管理番号; 発生日 and 決済期日 as YYYY/MM/DD; a 5 MB limit. The remaining column names are those
// of the sample file attached to the page (as several independent importers reproduce them),
// not read here. An entry without 決済日/決済口座/決済金額 is imported unsettled (未決済), which
// stands for a credit account such as 未払金 or 買掛金; 税計算区分 stays empty so the company's
// own setting applies. The encoding is not stated in what was read: UTF-8 with a byte order mark,
// as the sample file is, loses no character.
const std::vector<Column> FREEE_COLUMNS = {
    {"収支区分", S::constant, "支出"},
    {"管理番号", S::constant, ""},
    {"発生日", S::issue_date},
    {"決済期日", S::constant, ""},
    {"取引先コード", S::constant, ""},
    {"取引先", S::vendor},
    {"勘定科目", S::debit_account},
    {"税区分", S::tax_category},
    {"金額", S::total_amount},
    {"税計算区分", S::constant, ""},
    {"税額", S::tax_amount},
    {"備考", S::subject_and_note},
    {"品目", S::constant, ""},
    {"部門", S::constant, ""},
    {"メモタグ（複数指定可、カンマ区切り）", S::constant, ""},
    {"セグメント1", S::constant, ""},
    {"セグメント2", S::constant, ""},
    {"セグメント3", S::constant, ""},
    {"決済日", S::settlement_date},
    {"決済口座", S::settlement_account},
    {"決済金額", S::settlement_amount},
};

// マネーフォワード クラウド会計: 仕訳帳のインポート, the 27 columns (A to AA) of the sample
// format under its header line.
// https://biz.moneyforward.com/support/tax-return/guide/import-books/ib01.html
// https://biz.moneyforward.com/support/ac-plus/guide/journal2/import2.html (A to AA)
// Confirmed from those pages: 取引No, 取引日, 勘定科目 and 金額 are required; 取引No numbers the
// entries 1, 2, 3…; the header line must stay; templates come in the user's character set. The
// column names are the sample file's (reproduced alike by independent importers), not read
// here; an empty インボイス column is documented elsewhere as taken for 「適格」. UTF-8 with a byte
// order mark: one of the character sets offered, and it loses no character.
const std::vector<Column> MONEYFORWARD_COLUMNS = {
    {"取引No", S::entry_number},
    {"取引日", S::issue_date},
    {"借方勘定科目", S::debit_account},
    {"借方補助科目", S::constant, ""},
    {"借方部門", S::constant, ""},
    {"借方取引先", S::constant, ""},
    {"借方税区分", S::tax_category},
    {"借方インボイス", S::constant, ""},
    {"借方金額(円)", S::total_amount},
    {"借方税額", S::tax_amount},
    {"貸方勘定科目", S::credit_account},
    {"貸方補助科目", S::constant, ""},
    {"貸方部門", S::constant, ""},
    {"貸方取引先", S::constant, ""},
    {"貸方税区分", S::constant, "対象外"},
    {"貸方インボイス", S::constant, ""},
    {"貸方金額(円)", S::total_amount},
    {"貸方税額", S::constant, ""},
    {"摘要", S::summary},
    {"仕訳メモ", S::pending_note},
    {"タグ", S::constant, ""},
    {"MF仕訳タイプ", S::constant, ""},
    {"決算整理仕訳", S::constant, ""},
    {"作成日時", S::constant, ""},
    {"作成者", S::constant, ""},
    {"最終更新日時", S::constant, ""},
    {"最終更新者", S::constant, ""},
};

const std::vector<ExportFormat> FORMATS = {
    {"tavilo",
     "読み取り結果 CSV（すべての項目と確認の状態）",
     "CSV (*.csv)",
     "_読み取り結果.csv",
     TextEncoding::utf8_bom,
     "\r\n",
     true,
     false,
     "要確認",
     {},
     {}},
    {"yayoi",
     "弥生会計 仕訳インポート形式",
     "弥生会計 仕訳インポート形式 (*.csv *.txt)",
     "_弥生会計インポート.csv",
     TextEncoding::cp932,
     "\r\n",
     false,
     true,
     "仕訳メモ",
     // 税込経理の表記. 税抜経理 uses 「課対仕入内10%」…; a setting.
     {"課対仕入込10%", "課対仕入込軽減8%"},
     YAYOI_COLUMNS,
     4,   // 借方勘定科目 … 借方税金額
     10,  // 貸方勘定科目 … 貸方税金額
     6},
    {"freee",
     "freee会計 取引インポート",
     "freee会計 取引インポート (*.csv)",
     "_freee取引インポート.csv",
     TextEncoding::utf8_bom,
     "\r\n",
     true,
     false,
     "備考",
     {"課対仕入10%", "課対仕入8%(軽)"},
     FREEE_COLUMNS,
     0,
     0,
     0,
     "収支区分",
     "収入"},  // money back on an expense account lowers that expense
    {"moneyforward",
     "マネーフォワード クラウド会計 仕訳帳インポート",
     "マネーフォワード クラウド会計 仕訳帳 (*.csv)",
     "_マネーフォワード仕訳帳.csv",
     TextEncoding::utf8_bom,
     "\r\n",
     true,
     false,
     "仕訳メモ",
     {"課税仕入 10%", "課税仕入 (軽)8%"},
     MONEYFORWARD_COLUMNS,
     2,   // 借方勘定科目 … 借方税額
     10,  // 貸方勘定科目 … 貸方税額
     8},
};

}  // namespace

const std::vector<ExportFormat>& export_formats() { return FORMATS; }

const ExportFormat& default_format() { return FORMATS.front(); }

const ExportFormat* find_format(std::string_view name) {
    for (const ExportFormat& format : FORMATS)
        if (format.name == name) return &format;
    return nullptr;
}

std::string format_names() {
    std::string names;
    for (const ExportFormat& format : FORMATS) {
        if (!names.empty()) names += ", ";
        names += format.name;
    }
    return names;
}

std::string file_filters() {
    std::string filters;
    for (const ExportFormat& format : FORMATS) {
        if (!filters.empty()) filters += ";;";
        filters += format.file_filter;
    }
    return filters;
}

const ExportFormat* format_for_filter(std::string_view filter) {
    for (const ExportFormat& format : FORMATS)
        if (format.file_filter == filter) return &format;
    return nullptr;
}

std::string default_export_filename(const std::filesystem::path& folder,
                                    const ExportFormat& format) {
    if (format.own_csv()) return default_filename(folder);
    return folder_label(folder) + std::string(format.file_suffix);
}

}  // namespace tavilo
