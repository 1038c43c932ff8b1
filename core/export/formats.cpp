#include "core/export/formats.h"

#include <algorithm>

#include "core/export/csvout.h"

namespace tavilo {
namespace {

using S = Source;

// 弥生会計: 弥生取り込み（インポート）形式, 25 columns, no header line, dates YYYY/MM/DD,
// amounts tax included in half-width digits, widths in half-width digits (CP932 bytes).
// https://support.yayoi-kk.co.jp/subcontents.html?page_id=18545
// Confirmed from that page: columns 1-7 (識別フラグ, 伝票No., 決算, 取引日付, 借方勘定科目 24,
// 借方補助科目 24, 借方部門 24), every line one entry in the table's order, and the 識別フラグ of
// an entry of several lines: 2110 its first line, 2100 a middle one, 2101 its last; 2000 an
// entry of one line. A page with amounts at both rates is such an entry, one line per rate,
// each line balanced. Columns 8-25, the widths of 摘要 (64) and 仕訳メモ (180) and the タイプ of a
// slip (3, 振替伝票) are the same table's well-known remainder, not confirmed from the text
// read; the file being CP932 with CR LF is what the software reads on Windows, not stated there.
// The 税区分 is the category, the accounting method and the 請求書区分 in one text
// (https://support.yayoi-kk.co.jp/faq_Subcontents.html?grade_id=Kaikei&page_id=27184); the
// suffixes 「適格」 and 「区分80%」 are those of the package's own export as documented at
// https://developer.freee.co.jp/author/yuki-oikawa (「課対仕入内10%適格」「課対仕入込10%区分80%」);
// 「区分70%」「区分50%」「区分30%」 follow the same form and were not found in what was read.
// The texts cut or written whole are that of the importer: the tool's formula guard has no place
// here, the apostrophe would stay in 摘要.
const std::vector<Column> YAYOI_COLUMNS = {
    {"識別フラグ", S::slip_flag},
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
    {"タイプ", S::slip_type},  // 0 仕訳データ, 3 振替伝票
    {"生成元", S::constant, ""},
    {"仕訳メモ", S::pending_note, {}, 180},
    {"付箋1", S::constant, "0"},
    {"付箋2", S::constant, "0"},
    {"調整", S::constant, "no"},
};

const CreditTexts YAYOI_CREDIT = {
    true,
    "適格",
    {{80, "区分80%", "", ""},
     {70, "区分70%", "", ""},
     {50, "区分50%", "", ""},
     {30, "区分30%", "", ""}},
    "対象外",    // after the measures: no credit at all (not found for this package)
    "非課仕入",  // not found in what was read; the package's usual abbreviation
    "対象外",
};

// freee会計: 取引のインポート, 21 columns under the header line of freee's sample file.
// https://support.freee.co.jp/hc/ja/articles/202847320
// Confirmed from that page: the first line is the header and must stay; 収支区分 「収入」「支出」;
// 管理番号; 発生日 and 決済期日 as YYYY/MM/DD; a file of at most 5 MB (「ファイルサイズの上限は
// 5MB」): a longer sheet is written as numbered files, each under the header line. The remaining
// column names are those of the sample file attached to the page (as several independent importers
// reproduce them), not read here, and so is the way one 取引 gets several 明細: the lines after its
// first leave the 取引's own columns (収支区分 to 取引先, 決済日 to 決済金額) empty. 決済口座 must
// name an account registered in freee: a setting of its own, empty by default, which leaves the
// 取引 unsettled (未決済), as purchases on credit are; 税計算区分 stays empty so the company's own
// setting applies. The encoding was not found on freee's own pages: UTF-8 with a byte order mark
// loses no character. One vendor's manual for importing into freee asks for Shift_JIS
// (https://support.emerada-cash-manager.com/hc/ja/articles/4943641375503); should freee refuse
// these files, CP932 with its refusals (as 弥生's) is the way to go. Tax categories:
// 「課対仕入10%」「課対仕入8%（軽）」 and the transitional 「課対仕入（控80）10%」… as freee names
// them (https://developer.freee.co.jp/news/6471 for 控80 and 控50,
// https://developer.freee.co.jp/accounting/accounting-improvement/8133 for 控70 and 控30 and
// 「2031年10月~:0%（税区分としては対象外）」); the brackets are full-width as the package shows
// them. A return is a 取引 of negative amounts on the purchase's own side and category
// (https://support.freee.co.jp/hc/ja/articles/4402148650009, マイナス金額の取引): a 収入 with
// 課対仕入 is refused under freee's default tax settings
// (https://support.freee.co.jp/hc/ja/articles/204696484). No formula guard: an apostrophe would
// become part of 取引先, a partner of another name.
const std::vector<Column> FREEE_COLUMNS = {
    {"収支区分", S::constant, "支出", 0, true},
    {"管理番号", S::constant, "", 0, true},
    {"発生日", S::issue_date, {}, 0, true},
    {"決済期日", S::constant, "", 0, true},
    {"取引先コード", S::constant, "", 0, true},
    {"取引先", S::vendor, {}, 0, true},
    {"勘定科目", S::debit_account},
    {"税区分", S::tax_category},
    {"金額", S::total_amount},
    {"税計算区分", S::constant, ""},
    {"税額", S::tax_amount},
    {"備考", S::subject_and_note},  // no length limit found in what was read
    {"品目", S::constant, ""},
    {"部門", S::constant, ""},
    {"メモタグ（複数指定可、カンマ区切り）", S::constant, ""},
    {"セグメント1", S::constant, ""},
    {"セグメント2", S::constant, ""},
    {"セグメント3", S::constant, ""},
    {"決済日", S::settlement_date, {}, 0, true},
    {"決済口座", S::settlement_account, {}, 0, true},
    {"決済金額", S::settlement_amount, {}, 0, true},
};

const CreditTexts FREEE_CREDIT = {
    false,
    "",
    {{80, "課対仕入（控80）10%", "課対仕入（控80）8%（軽）", ""},
     {70, "課対仕入（控70）10%", "課対仕入（控70）8%（軽）", ""},
     {50, "課対仕入（控50）10%", "課対仕入（控50）8%（軽）", ""},
     {30, "課対仕入（控30）10%", "課対仕入（控30）8%（軽）", ""}},
    "対象外",
    "非課仕入",  // https://qiita.com/nekoich/items/cf9ce3881ce3ded5c507 lists the API's names
    "対象外",
};

// マネーフォワード クラウド会計: 仕訳帳のインポート, the 27 columns (A to AA) of the sample
// format under its header line.
// https://biz.moneyforward.com/support/tax-return/guide/import-books/ib01.html
// https://biz.moneyforward.com/support/ac-plus/guide/journal2/import2.html (A to AA)
// Confirmed from those pages: 取引No, 取引日, 勘定科目 and 金額 are required; 取引No numbers the
// entries 1, 2, 3…; lines of the same 取引日 and 取引No whose debits and credits balance are one
// entry (複合仕訳): a page with amounts at both rates is one line per rate, each balanced; the
// header line must stay; templates come in the user's character set; names must match the
// company's 勘定科目, 税区分 and 部門 exactly. The column names are the sample file's (reproduced
// alike by independent importers), not read here. The インボイス column takes 「適格」 and
// 「80%控除」 (an empty one is taken for 適格), as the support page 「仕訳帳」をインポートする is
// quoted at https://the-board.jp/blogs/news_partner_and_invoice_field_for_mf/; 「70%控除」
// 「50%控除」「30%控除」 follow that form and were not found in what was read. No 摘要 limit was
// found. UTF-8 with a byte order mark: one of the character sets offered, and it loses no
// character. No formula guard: the apostrophe would stay in 摘要 and 取引先.
const std::vector<Column> MONEYFORWARD_COLUMNS = {
    {"取引No", S::entry_number},
    {"取引日", S::issue_date},
    {"借方勘定科目", S::debit_account},
    {"借方補助科目", S::constant, ""},
    {"借方部門", S::constant, ""},
    {"借方取引先", S::vendor},
    {"借方税区分", S::tax_category},
    {"借方インボイス", S::invoice_kind},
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

const CreditTexts MONEYFORWARD_CREDIT = {
    false,
    "適格",
    {{80, "", "", "80%控除"},
     {70, "", "", "70%控除"},
     {50, "", "", "50%控除"},
     {30, "", "", "30%控除"}},
    "対象外",
    "非課仕入",  // not found in what was read
    "対象外",
};

std::vector<ExportFormat> with_yayoi_online(std::vector<ExportFormat> formats);

const std::vector<ExportFormat> FORMATS = with_yayoi_online({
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
     6,
     false,
     YAYOI_CREDIT,
     {"2000", "2110", "2100", "2101", "0", "3"}},
    {"freee",
     "freee会計 取引インポート",
     "freee会計 取引インポート (*.csv)",
     "_freee取引インポート.csv",
     TextEncoding::utf8_bom,
     "\r\n",
     true,
     false,
     "備考",
     {"課対仕入10%", "課対仕入8%（軽）"},
     FREEE_COLUMNS,
     0,
     0,
     0,
     true,
     FREEE_CREDIT,
     {},
     false,
     0,
     5'000'000},  // 5 MB per file, counted in the smaller unit to be safe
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
     8,
     false,
     MONEYFORWARD_CREDIT},
});

// 弥生会計 オンライン reads the same journal lines as the desktop editions, but takes at most
// 1,000 lines and 1.0 MB per import file (https://yayoi-k.jp/faq/10431): its own format,
// written as numbered files when a sheet is longer.
std::vector<ExportFormat> with_yayoi_online(std::vector<ExportFormat> formats) {
    const auto desktop = std::find_if(formats.begin(), formats.end(),
                                      [](const ExportFormat& f) { return f.name == "yayoi"; });
    ExportFormat online = *desktop;
    online.name = "yayoi_online";
    online.display_name = "弥生会計 オンライン 仕訳インポート形式";
    online.file_filter = "弥生会計 オンライン 仕訳インポート形式 (*.csv *.txt)";
    online.file_suffix = "_弥生会計オンラインインポート.csv";
    online.max_lines = 1000;
    online.max_bytes = 1'000'000;
    formats.insert(desktop + 1, online);
    return formats;
}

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
