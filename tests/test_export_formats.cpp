// The export formats: exact bytes of each format for one small sheet (a correction, a pending
// cell, a 令和 date, a full-width amount, an 8 % invoice, a failed page), CP932 characters that
// are written, mapped or refused, cuts at character boundaries, and whole-or-nothing writing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QString>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/export/csvout.h"
#include "core/export/export_settings.h"
#include "core/export/exporter.h"
#include "core/export/formats.h"
#include "core/platform/cp932.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/review/review_editor.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "sheet_support.h"
#include "support.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testsupport::answered_page;
using testsupport::iconv_cp932;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

constexpr year_month_day TODAY{year{2026}, December, day{15}};

// Four pages as a person leaves them after review:
// 1. a 令和 date, a vendor with a comma; the subject corrected;
// 2. an 8 % invoice whose tax is still to be compared (pending);
// 3. an amount corrected in full-width digits, a wave dash and a subject over 摘要's width;
// 4. a page that failed.
Sheet reviewed_sheet() {
    BatchResult batch;
    batch.results.push_back(answered_page(0, "a.pdf", R"({"data": {
        "values": {"issue_date": "令和8年8月10日", "vendor": "山田商事, 本店",
                   "subject": "事務用品", "total_amount": "16,500円", "tax_amount": "1,500"},
        "cells": {"issue_date": {"normalized": {"value": "2026-08-10"}},
                  "total_amount": {"normalized": {"value": 16500}},
                  "tax_amount": {"normalized": {"value": 1500}}}}})"));
    batch.results.push_back(answered_page(1, "b.png", R"({"data": {
        "values": {"issue_date": "2026/9/1", "vendor": "青果店", "subject": "野菜",
                   "total_amount": "10,800", "tax_amount": "800"},
        "cells": {"issue_date": {"normalized": {"value": "2026-09-01"}},
                  "total_amount": {"normalized": {"value": 10800}},
                  "tax_amount": {"normalized": {"value": 800},
                                 "review": {"reasons": ["low_ocr_confidence"]}}}}})"));
    batch.results.push_back(answered_page(2, "c.png", R"({"data": {
        "values": {"issue_date": "2026/10/5", "vendor": "株式会社テスト",
                   "subject": "10月分〜11月分 保守作業一式（サーバー・ネットワーク機器・複合機の点検と部品交換）",
                   "total_amount": "¥38,000-", "tax_amount": "3,000"},
        "cells": {"issue_date": {"normalized": {"value": "2026-10-05"}},
                  "total_amount": {"normalized": {"value": 38000},
                                   "review": {"reasons": ["ambiguous_occurrence"]}},
                  "tax_amount": {"normalized": {"value": 3000}}}}})"));
    PageResult failed;
    failed.index = 3;
    failed.page.source = "/papers/d.pdf";
    failed.error = "HTTP 500";
    batch.results.push_back(failed);

    Sheet sheet = build_sheet(batch, INVOICE_FIELDS, TODAY);
    ReviewEditor editor(sheet, nullptr);
    EXPECT_TRUE(editor.enter({0, "subject"}, "文具一式"));
    EXPECT_TRUE(editor.enter({2, "total_amount"}, "３３，０００"));
    return sheet;
}

// A cash payer who remembered 消耗品費 for one vendor (written in full width here).
ExportSettings cash_settings() {
    ExportSettings settings;
    settings.credit_account = "現金";
    remember_vendor_account(settings, "山田商事，本店", "消耗品費");
    return settings;
}

const std::string YAYOI_TEXT =
    "2000,,,2026/08/10,消耗品費,,,課対仕入込10%区分80%,16500,1500,現金,,,対象外,16500,0,"
    "\"山田商事, 本店 文具一式\",,,0,,,0,0,no\r\n"
    "2000,,,2026/09/01,仕入高,,,課対仕入込軽減8%区分80%,10800,800,現金,,,対象外,10800,0,青果店 "
    "野菜,,,"
    "0,,要確認: 税額,0,0,no\r\n"
    "2000,,,2026/10/05,仕入高,,,課対仕入込10%区分70%,33000,3000,現金,,,対象外,33000,0,"
    "株式会社テスト 10月分～11月分 保守作業一式（サーバー・ネットワー,,,0,,,0,0,no\r\n";

const std::string FREEE_BYTES =
    "\xEF\xBB\xBF"
    "収支区分,管理番号,発生日,決済期日,取引先コード,取引先,勘定科目,税区分,金額,税計算区分,税額,"
    "備考,品目,部門,メモタグ（複数指定可、カンマ区切り）,セグメント1,セグメント2,セグメント3,"
    "決済日,決済口座,決済金額\r\n"
    "支出,,2026/08/10,,,\"山田商事, 本店\",消耗品費,課対仕入（控80）10%,16500,,1500,文具一式,,,,,,,"
    ",,\r\n"
    "支出,,2026/09/01,,,青果店,仕入高,課対仕入（控80）8%（軽）,10800,,800,野菜（要確認: 税額）,,,,"
    ",,,,,\r\n"
    "支出,,2026/10/05,,,株式会社テスト,仕入高,課対仕入（控70）10%,33000,,3000,"
    "10月分〜11月分 保守作業一式（サーバー・ネットワーク機器・複合機の点検と部品交換）,,,,,,,"
    ",,\r\n";

const std::string MONEYFORWARD_BYTES =
    "\xEF\xBB\xBF"
    "取引No,取引日,借方勘定科目,借方補助科目,借方部門,借方取引先,借方税区分,借方インボイス,"
    "借方金額(円),借方税額,貸方勘定科目,貸方補助科目,貸方部門,貸方取引先,貸方税区分,"
    "貸方インボイス,貸方金額(円),貸方税額,摘要,仕訳メモ,タグ,MF仕訳タイプ,決算整理仕訳,作成日時,"
    "作成者,最終更新日時,最終更新者\r\n"
    "1,2026/08/10,消耗品費,,,\"山田商事, 本店\",課税仕入 "
    "10%,80%控除,16500,1500,現金,,,,対象外,,16500,,"
    "\"山田商事, 本店 文具一式\",,,,,,,,\r\n"
    "2,2026/09/01,仕入高,,,青果店,課税仕入 (軽)8%,80%控除,10800,800,現金,,,,対象外,,10800,,青果店 "
    "野菜,"
    "要確認: 税額,,,,,,,\r\n"
    "3,2026/10/05,仕入高,,,株式会社テスト,課税仕入 10%,70%控除,33000,3000,現金,,,,対象外,,33000,,"
    "株式会社テスト 10月分〜11月分 "
    "保守作業一式（サーバー・ネットワーク機器・複合機の点検と部品交換）"
    ",,,,,,,,\r\n";

TEST(ExportFormats, EachFormatByteForByte) {
    const Sheet sheet = reviewed_sheet();
    ASSERT_EQ(sheet.total_pending(), 1) << "only the 8 % invoice's tax is left";
    const ExportSettings settings = cash_settings();
    const std::pair<const char*, std::string> cases[] = {
        {"yayoi", iconv_cp932(YAYOI_TEXT)},
        {"freee", FREEE_BYTES},
        {"moneyforward", MONEYFORWARD_BYTES},
        {"tavilo", csv_bytes(sheet.csv_header(), sheet.csv_rows())},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const ExportFormat* format = find_format(name);
        ASSERT_NE(format, nullptr);
        const ExportFile file = export_bytes(sheet, *format, settings);
        EXPECT_EQ(file.bytes, expected);
        EXPECT_EQ(file.report.pending, 1);
        EXPECT_EQ(file.report.records, format->own_csv() ? 4 : 3);
        EXPECT_EQ(file.report.failed_pages, format->own_csv() ? 0 : 1);
    }
}

TEST(ExportFormats, TheYayoiReportNamesMappingsCutsAndLeftOutPages) {
    const ExportFile file = export_bytes(reviewed_sheet(), *find_format("yayoi"), cash_settings());
    const ExportReport& report = file.report;
    EXPECT_EQ(report.mapped, (std::vector<MappedCharacter>{{0x301C, 0xFF5E, 1}}));
    ASSERT_EQ(report.cut.size(), 1u);
    EXPECT_EQ(report.cut[0].row, 3);
    EXPECT_EQ(report.cut[0].column, "摘要");
    EXPECT_EQ(report.cut[0].after,
              "株式会社テスト 10月分～11月分 保守作業一式（サーバー・ネットワー");
    EXPECT_TRUE(report.rate_unknown_rows.empty());
    EXPECT_EQ(
        report.notes(),
        (std::vector<std::string>{
            "読み取れなかったページ 1 件は書き出していません",
            "そのままでは書けない文字 1 字を、同じ意味の文字で書きました（〜→～ 1字）",
            "長さの上限（半角の桁数で）を超えた文字を切り詰めました: 3行目 摘要「株式会社テスト "
            "10月分～11月分 保守作業一式（サーバー・ネットワー」",
            "適格請求書と確かめられなかった行は、日付の経過措置の控除割合の税区分で書きました（"
            "1行目 80%、2行目 80%、3行目 70%）"}));
}

TEST(ExportFormats, TheOwnCsvIsWrittenAsBefore) {
    TempDir dir;
    const Sheet sheet = reviewed_sheet();
    write_csv(sheet, dir / "before.csv");
    const ExportReport report =
        write_export(sheet, default_format(), ExportSettings{}, dir / "after.csv");
    EXPECT_EQ(read_file(dir / "after.csv"), read_file(dir / "before.csv"));
    EXPECT_EQ(report.path, dir / "after.csv");
    EXPECT_TRUE(report.notes().empty());
}

// One page whose vendor is the text given, the rest plain.
Sheet vendor_sheet(const std::vector<std::string>& vendors) {
    BatchResult batch;
    for (std::size_t i = 0; i < vendors.size(); ++i) {
        Json values = Json(JsonObject{{"issue_date", Json("2026-10-01")},
                                      {"vendor", Json(vendors[i])},
                                      {"subject", Json("品")},
                                      {"total_amount", Json(1100)},
                                      {"tax_amount", Json(100)}});
        Json cells = Json(JsonObject{
            {"total_amount", Json(JsonObject{{"normalized", Json(JsonObject{{"value", 1100}})}})},
            {"tax_amount", Json(JsonObject{{"normalized", Json(JsonObject{{"value", 100}})}})}});
        batch.results.push_back(answered_page(
            static_cast<int>(i), "p" + std::to_string(i) + ".png",
            write_json_compact(Json(
                JsonObject{{"data", Json(JsonObject{{"values", values}, {"cells", cells}})}}))));
    }
    return build_sheet(batch, INVOICE_FIELDS, TODAY);
}

// The 摘要 field (17th) of the first line, as bytes.
std::string yayoi_summary(const std::string& bytes) {
    std::size_t start = 0;
    for (int i = 0; i < 16; ++i) start = bytes.find(',', start) + 1;
    return bytes.substr(start, bytes.find(',', start) - start);
}

TEST(Cp932, CharactersWrittenMappedOrRefused) {
    enum class Kind { written, mapped, refused };
    struct Case {
        const char* name;
        char32_t c;
        Kind kind;
        std::string bytes;  // as written (after mapping)
    };
    const Case cases[] = {
        {"NEC circled digit ①", 0x2460, Kind::written, "\x87\x40"},
        {"NEC ㈱", 0x3231, Kind::written, "\x87\x8A"},
        {"NEC roman numeral Ⅰ", 0x2160, Kind::written, "\x87\x54"},
        {"IBM small roman numeral ⅰ", 0x2170, Kind::written, "\xFA\x40"},
        {"IBM kanji 髙", 0x9AD9, Kind::written, "\xFB\xFC"},
        {"IBM kanji 﨑", 0xFA11, Kind::written, "\xFA\xB1"},
        {"NEC-selected IBM kanji 纊 as the IBM code", 0x7E8A, Kind::written, "\xFA\x5C"},
        {"∵ as JIS, not NEC", 0x2235, Kind::written, "\x81\xE6"},
        {"half-width katakana ｱ", 0xFF71, Kind::written, "\xB1"},
        {"full-width tilde ～", 0xFF5E, Kind::written, "\x81\x60"},
        {"minus sign", 0x2212, Kind::mapped, "\x81\x7C"},
        {"wave dash", 0x301C, Kind::mapped, "\x81\x60"},
        {"double vertical line", 0x2016, Kind::mapped, "\x81\x61"},
        {"em dash", 0x2014, Kind::mapped, "\x81\x5C"},
        {"cent", 0x00A2, Kind::mapped, "\x81\x91"},
        {"pound", 0x00A3, Kind::mapped, "\x81\x92"},
        {"not sign", 0x00AC, Kind::mapped, "\x81\xCA"},
        {"yen sign", 0x00A5, Kind::mapped, "\x81\x8F"},
        {"broken bar", 0x00A6, Kind::mapped, "\xFA\x55"},
        {"emoji", 0x1F600, Kind::refused, ""},
        {"kanji outside the code page 𠮟", 0x20B9F, Kind::refused, ""},
        {"kanji outside the code page 賁", 0x8D41, Kind::refused, ""},
        {"no-break space", 0x00A0, Kind::refused, ""},
        {"zero width space", 0x200B, Kind::refused, ""},
        {"byte order mark, which the converter leaves out", 0xFEFF, Kind::refused, ""},
        {"private use that the converter writes one way (as №)", 0xF86F, Kind::refused, ""},
        {"e with acute", 0x00E9, Kind::refused, ""},
        {"white heart", 0x2661, Kind::refused, ""},
    };
    const ExportFormat& yayoi = *find_format("yayoi");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not QString::fromUcs4, which drops a leading U+FEFF.
        QString one;
        one.append(QStringView(QChar::fromUcs4(c.c)));
        const std::string utf8 = one.toStdString();
        ASSERT_FALSE(utf8.empty());
        const Sheet sheet = vendor_sheet({"A" + utf8 + "B"});
        if (c.kind == Kind::refused) {
            try {
                export_bytes(sheet, yayoi, ExportSettings{});
                ADD_FAILURE() << "written";
            } catch (const UnwritableText& refused) {
                EXPECT_EQ(refused.cells, (std::vector<UnwritableCharacter>{{1, "取引先", c.c}}));
                EXPECT_NE(std::string(refused.what()).find("1行目 取引先"), std::string::npos);
            }
            continue;
        }
        const ExportFile file = export_bytes(sheet, yayoi, ExportSettings{});
        EXPECT_EQ(yayoi_summary(file.bytes), "A" + c.bytes + "B \x95\x69");  // "… 品"
        if (c.kind == Kind::mapped) {
            ASSERT_EQ(file.report.mapped.size(), 1u);
            EXPECT_EQ(file.report.mapped[0].from, c.c);
            EXPECT_EQ(file.report.mapped[0].count, 1);
            EXPECT_EQ(file.report.mapped_count(), 1);
        } else {
            EXPECT_TRUE(file.report.mapped.empty());
        }
        // The UTF-8 formats write every character as it is.
        const ExportFile freee = export_bytes(sheet, *find_format("freee"), ExportSettings{});
        EXPECT_NE(freee.bytes.find("A" + utf8 + "B"), std::string::npos);
        EXPECT_TRUE(freee.report.mapped.empty());
    }
}

TEST(Cp932, EveryEquivalentReplacesACharacterTheCodePageLacks) {
    for (const Cp932Equivalent& e : CP932_EQUIVALENTS) {
        SCOPED_TRACE(code_point_label(e.from));
        EXPECT_FALSE(cp932_bytes(e.from).has_value());
        const std::optional<std::string> bytes = cp932_bytes(e.to);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(cp932_text(*bytes), std::u32string(1, e.to)) << "reads back the same";
    }
}

TEST(Cp932, TheAccountsEveryLineCarriesAreCheckedBeforeAnythingIsRead) {
    struct Case {
        const char* name;
        const char* format;
        std::string debit;
        std::optional<std::string> said;
    };
    const Case cases[] = {
        {"a kanji the code page holds", "yayoi", "仕入高", std::nullopt},
        {"a minus sign with an equivalent", "yayoi", "仕入−高", std::nullopt},
        {"an emoji", "yayoi", "仕入😀",
         "弥生会計 仕訳インポート形式 は Shift_JIS（CP932）で書くため、書き出しの設定の次の文字を"
         "書けません: 借方勘定科目「😀」（U+1F600）"},
        {"a UTF-8 format holds anything", "freee", "仕入😀", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportSettings settings;
        settings.debit_account = c.debit;
        // Remembered for one vendor only: checked on that vendor's lines, not before.
        remember_vendor_account(settings, "山田商事", "外注😀");
        EXPECT_EQ(settings_unwritable(settings, *find_format(c.format)), c.said);
    }
}

TEST(Cp932, ControlCharactersHaveNoPlace) {
    // The converter's own table moves 0x1A, 0x1C and 0x7F around (an IBM inheritance).
    for (char32_t c : {U'\0', U'\x1A', U'\x1C', U'\x7F'})
        EXPECT_FALSE(cp932_bytes(c).has_value()) << code_point_label(c);
    EXPECT_EQ(cp932_bytes(U'\\'), "\\");
    EXPECT_EQ(cp932_bytes(U'~'), "~");
}

TEST(ExportFormats, ARefusalListsEveryCellAndWritesNothing) {
    TempDir dir;
    const fs::path target = dir / "弥生.csv";
    write_file(target, "earlier export");
    Sheet sheet = vendor_sheet({"普通の店", "絵文字😀の店"});
    ReviewEditor editor(sheet, nullptr);
    ASSERT_TRUE(editor.enter({0, "subject"}, "ボールペン\u2661 10本\u00A0入り"));
    try {
        write_export(sheet, *find_format("yayoi"), ExportSettings{}, target);
        ADD_FAILURE() << "written";
    } catch (const UnwritableText& refused) {
        EXPECT_EQ(refused.cells,
                  (std::vector<UnwritableCharacter>{
                      {1, "件名", 0x2661}, {1, "件名", 0x00A0}, {2, "取引先", 0x1F600}}));
        const std::string message = refused.what();
        EXPECT_NE(message.find(path_text(target)), std::string::npos) << message;
        EXPECT_NE(message.find("1行目 件名「♡」（U+2661）"), std::string::npos) << message;
        EXPECT_NE(message.find("1行目 件名（U+00A0）"), std::string::npos) << message;
        EXPECT_NE(message.find("2行目 取引先「😀」（U+1F600）"), std::string::npos) << message;
    }
    EXPECT_EQ(read_file(target), "earlier export");
    // A setting that the code page cannot hold is named as the setting.
    ExportSettings settings;
    settings.credit_account = "未払金\u2161";  // Ⅱ is NEC's: fine
    settings.debit_account = "仕入\U0001F4B4";
    try {
        export_bytes(vendor_sheet({"店"}), *find_format("yayoi"), settings);
        ADD_FAILURE() << "written";
    } catch (const UnwritableText& refused) {
        EXPECT_EQ(refused.cells,
                  (std::vector<UnwritableCharacter>{{1, "設定: 借方勘定科目", 0x1F4B4}}));
    }
}

TEST(ExportFormats, WidthsCutAtCharacterBoundariesInBytes) {
    struct Case {
        const char* name;
        std::string vendor;
        std::string kept;  // 摘要 as written, in UTF-8
    };
    std::string hiragana;
    for (int i = 0; i < 32; ++i) hiragana += "あ";
    const std::string hiragana31 = hiragana.substr(0, 31 * 3);
    const Case cases[] = {
        // "A" + 31 あ is 63 bytes; the 32nd would need bytes 64 and 65: it goes whole.
        {"a double-byte character across the limit", "A" + hiragana, "A" + hiragana31},
        // 60 bytes of vendor, a blank and "品": exactly 63.
        {"within the limit", std::string(60, 'x'), std::string(60, 'x') + " 品"},
        // Half-width katakana count one byte each: 64 bytes of vendor leave no room for " 品".
        {"single-byte katakana", std::string(62, 'y') + "ｱｲ", std::string(62, 'y') + "ｱｲ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExportFile file =
            export_bytes(vendor_sheet({c.vendor}), *find_format("yayoi"), ExportSettings{});
        EXPECT_EQ(yayoi_summary(file.bytes), iconv_cp932(c.kept));
        EXPECT_LE(yayoi_summary(file.bytes).size(), 64u);
    }
}

TEST(ExportFormats, FreeeSettlesOnlyOnTheAccountSetForIt) {
    ExportSettings settings;
    settings.credit_account = "普通預金";  // not an account freee knows by that name
    const ExportFile unsettled =
        export_bytes(vendor_sheet({"店"}), *find_format("freee"), settings);
    EXPECT_NE(unsettled.bytes.find(
                  "\r\n支出,,2026/10/01,,,店,仕入高,課対仕入（控70）10%,1100,,100,品,,,,,,,,,\r\n"),
              std::string::npos)
        << unsettled.bytes;
    settings.settlement_account = "みずほ銀行";
    const ExportFile settled = export_bytes(vendor_sheet({"店"}), *find_format("freee"), settings);
    EXPECT_NE(settled.bytes.find("品,,,,,,,2026/10/01,みずほ銀行,1100\r\n"), std::string::npos)
        << settled.bytes;
}

// An import keeps a leading apostrophe as part of the text (another 取引先 in freee): the
// packages' files get none; the tool's own CSV keeps its guard (test_csvout).
TEST(ExportFormats, ImportFilesWriteTextsThatLookLikeFormulasAsRead) {
    Sheet sheet = vendor_sheet({"=HYPERLINK(\"http://x\")"});
    ReviewEditor editor(sheet, nullptr);
    ASSERT_TRUE(editor.enter({0, "subject"}, "@返品"));
    const ExportFile file = export_bytes(sheet, *find_format("freee"), ExportSettings{});
    EXPECT_NE(file.bytes.find("\r\n支出,,2026/10/01,,,\"=HYPERLINK(\"\"http://x\"\")\",仕入高,"
                              "課対仕入（控70）10%,1100,,100,@返品,"),
              std::string::npos)
        << file.bytes;
    for (const ExportFormat& format : export_formats()) EXPECT_FALSE(format.formula_guard);
}

TEST(ExportFormats, RatesThatCannotBeToldGetTheStandardCategoryAndAreListed) {
    Sheet sheet = vendor_sheet({"十%", "混在", "非課税"});
    ReviewEditor editor(sheet, nullptr);
    ASSERT_TRUE(editor.enter({1, "total_amount"}, "16400"));
    ASSERT_TRUE(editor.enter({1, "tax_amount"}, "1400"));  // 11,000 at 10 % and 5,400 at 8 %
    ASSERT_TRUE(editor.enter({2, "tax_amount"}, "0"));
    const ExportFile file = export_bytes(sheet, *find_format("moneyforward"), ExportSettings{});
    EXPECT_EQ(file.report.rate_unknown_rows, (std::vector<int>{2}));
    EXPECT_EQ(file.report.untaxed_rows, (std::vector<int>{3}));
    EXPECT_NE(file.bytes.find("\r\n2,2026/10/01,仕入高,,,混在,課税仕入 10%,70%控除,16400,1400,"),
              std::string::npos);
    EXPECT_NE(file.bytes.find("\r\n3,2026/10/01,仕入高,,,非課税,対象外,,1100,0,"),
              std::string::npos)
        << file.bytes;
    EXPECT_EQ(file.report.notes().back(),
              "税率を金額と税額から決められない行は 10% の税区分で書きました（2行目）。"
              "取り込んだあとで税区分を確かめてください");
}

TEST(ExportFormats, ACreditNoteIsPostedTheOtherWayRoundWithoutSigns) {
    BatchResult batch;
    batch.results.push_back(answered_page(0, "r.pdf", R"({"data": {
        "values": {"issue_date": "2026/10/01", "vendor": "山田商事", "subject": "返品",
                   "total_amount": "-11,000", "tax_amount": "-1,000"},
        "cells": {"issue_date": {"normalized": {"value": "2026-10-01"}},
                  "total_amount": {"normalized": {"value": -11000}},
                  "tax_amount": {"normalized": {"value": -1000}}}}})"));
    const Sheet sheet = build_sheet(batch, INVOICE_FIELDS, TODAY);
    const std::pair<const char*, std::string> cases[] = {
        {"yayoi",
         "2000,,,2026/10/"
         "01,買掛金,,,対象外,11000,0,仕入高,,,課対仕入込10%区分70%,11000,1000,山田商事 "
         "返品,"
         ",,0,,,0,0,no\r\n"},
        {"freee",
         "支出,,2026/10/01,,,山田商事,仕入高,課対仕入（控70）10%,-11000,,-1000,返品,,,,,,,,,\r\n"},
        {"moneyforward",
         "1,2026/10/01,買掛金,,,,対象外,,11000,,仕入高,,,山田商事,課税仕入 10%,70%控除,11000,1000,"
         "山田商事 "
         "返品,,,,"
         ",,,,\r\n"},
    };
    for (const auto& [name, line] : cases) {
        SCOPED_TRACE(name);
        const ExportFile file = export_bytes(sheet, *find_format(name), ExportSettings{});
        const std::string text = name == std::string("yayoi") ? iconv_cp932(line) : line;
        ASSERT_GE(file.bytes.size(), text.size());
        EXPECT_EQ(file.bytes.substr(file.bytes.size() - text.size()), text);
        EXPECT_EQ(file.report.credit_note_rows, std::vector<int>{1});
        EXPECT_TRUE(file.report.rate_unknown_rows.empty());
    }
}

TEST(ExportFormats, TheSwappedBlocksAreTheDebitAndCreditSidesInTheSameOrder) {
    for (const ExportFormat& format : export_formats()) {
        SCOPED_TRACE(std::string(format.name));
        for (std::size_t k = 0; k < format.side_columns; ++k) {
            std::string debit(format.columns.at(format.debit_first + k).name);
            const std::string credit(format.columns.at(format.credit_first + k).name);
            ASSERT_EQ(debit.rfind("借方", 0), 0u) << debit;
            EXPECT_EQ("貸方" + debit.substr(std::string("借方").size()), credit);
        }
        // A single-entry format cannot turn an entry round: it writes the return's signs.
        if (!format.own_csv() && format.side_columns == 0) EXPECT_TRUE(format.signed_returns);
    }
}

TEST(ExportFormats, TheQuestionNamesWhereUncheckedCellsStay) {
    const Sheet sheet = reviewed_sheet();
    EXPECT_EQ(pending_question(sheet, default_format()),
              "確認していない項目が1件あります。このまま書き出しますか。\n"
              "（未確認の項目は CSV の「要確認」列に残します）");
    EXPECT_EQ(pending_question(sheet, *find_format("freee")),
              "確認していない項目が1件あります。このまま書き出しますか。\n"
              "（未確認の項目は「備考」列に「要確認」と書きます）");
    EXPECT_EQ(pending_question(vendor_sheet({"店"}), *find_format("yayoi")), std::nullopt);
}

// 弥生会計 オンライン takes 1,000 lines and 1 MB per file: a longer sheet is written as numbered
// files, each read back, holding together what the desktop format writes as one.
TEST(ExportFormats, YayoiOnlineWritesALongSheetAsNumberedFilesOfAThousandLines) {
    std::vector<std::string> vendors;
    for (int i = 0; i < 2500; ++i) vendors.push_back("店" + std::to_string(i));
    const Sheet sheet = vendor_sheet(vendors);
    TempDir dir;
    const ExportFormat& online = *find_format("yayoi_online");
    const ExportReport report = write_export(sheet, online, ExportSettings{}, dir / "仕訳.csv");
    ASSERT_EQ(report.parts.size(), 3u);
    EXPECT_EQ(report.parts[0], dir / "仕訳_1.csv");
    EXPECT_EQ(report.parts[2], dir / "仕訳_3.csv");
    EXPECT_FALSE(std::filesystem::exists(dir / "仕訳.csv"));
    std::string joined_files;
    for (const std::filesystem::path& part : report.parts) {
        const std::string bytes = read_file(part);
        const auto lines = std::count(bytes.begin(), bytes.end(), '\n');
        EXPECT_LE(lines, 1000) << part;
        EXPECT_LE(bytes.size(), 1'000'000u) << part;
        joined_files += bytes;
    }
    EXPECT_EQ(std::count(joined_files.begin(), joined_files.end(), '\n'), 2500);
    EXPECT_EQ(joined_files, export_bytes(sheet, *find_format("yayoi"), ExportSettings{}).bytes);
    const std::vector<std::string> notes = report.notes();
    EXPECT_NE(
        std::find_if(notes.begin(), notes.end(),
                     [](const std::string& n) {
                         return n.find(
                                    "3ファイルに分けて書き出しました: 仕訳_1.csv、仕訳_2.csv、"
                                    "仕訳_3.csv") != std::string::npos;
                     }),
        notes.end());

    // A sheet that fits is one file under the name given.
    const ExportReport small =
        write_export(vendor_sheet({"店"}), online, ExportSettings{}, dir / "少し.csv");
    EXPECT_TRUE(small.parts.empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "少し.csv"));
}

// Written again from a shorter sheet, the files of the longer one that the new ones do not
// replace go: imported along with them, their entries would be booked twice.
TEST(ExportFormats, AShorterExportRemovesThePartsALongerOneLeftUnderItsName) {
    const auto sheet_of = [](int rows) {
        std::vector<std::string> vendors;
        for (int i = 0; i < rows; ++i) vendors.push_back("店" + std::to_string(i));
        return vendor_sheet(vendors);
    };
    TempDir dir;
    const ExportFormat& online = *find_format("yayoi_online");
    const std::filesystem::path path = dir / "仕訳.csv";
    write_file(dir / "仕訳_9.csv", "not in the sequence");
    ASSERT_EQ(write_export(sheet_of(2500), online, ExportSettings{}, path).parts.size(), 3u);

    const ExportReport shorter = write_export(sheet_of(1500), online, ExportSettings{}, path);
    EXPECT_EQ(shorter.parts.size(), 2u);
    EXPECT_EQ(shorter.removed_parts, std::vector<std::filesystem::path>{dir / "仕訳_3.csv"});
    EXPECT_FALSE(std::filesystem::exists(dir / "仕訳_3.csv"));
    const std::vector<std::string> notes = shorter.notes();
    EXPECT_NE(
        std::find(notes.begin(), notes.end(),
                  "前の書き出しで残っていた 仕訳_3.csv は、二重に取り込まないように消しました"),
        notes.end());

    const ExportReport one = write_export(sheet_of(10), online, ExportSettings{}, path);
    EXPECT_TRUE(one.parts.empty());
    EXPECT_EQ(one.removed_parts,
              (std::vector<std::filesystem::path>{dir / "仕訳_1.csv", dir / "仕訳_2.csv"}));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(dir / "仕訳_9.csv")) << "not one of the sequence";

    // A format without limits leaves numbered files alone: they are none of its own.
    write_file(dir / "出納_1.csv", "kept");
    EXPECT_TRUE(write_export(sheet_of(3), *find_format("yayoi"), ExportSettings{}, dir / "出納.csv")
                    .removed_parts.empty());
    EXPECT_EQ(read_file(dir / "出納_1.csv"), "kept");
}

TEST(ExportFormats, AnEntryOfSeveralLinesIsNeverSplitAcrossFiles) {
    const ExportFormat& online = *find_format("yayoi_online");
    std::string bytes;
    for (int i = 0; i < 999; ++i) bytes += "2000,single\r\n";
    bytes += "2110,first\r\n2101,last\r\n\"2110\",quoted first\r\n2100,middle\r\n2101,last\r\n";
    const std::vector<std::string> pieces = split_for_import(bytes, online);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(std::count(pieces[0].begin(), pieces[0].end(), '\n'), 999);
    EXPECT_EQ(pieces[1],
              "2110,first\r\n2101,last\r\n\"2110\",quoted first\r\n2100,middle\r\n"
              "2101,last\r\n");
    EXPECT_EQ(split_for_import(bytes, *find_format("yayoi")).size(), 1u) << "no limit";
}

// freee takes files of at most 5 MB: a longer sheet is numbered files, each under the header
// line, a 取引 and the 明細 rows after it never parted.
TEST(ExportFormats, FreeeWritesALongSheetAsFilesOfFiveMegabytesEachUnderTheHeader) {
    const ExportFormat& freee = *find_format("freee");
    const std::string header = "\xEF\xBB\xBF収支区分,管理番号,発生日\r\n";
    const std::string deal =
        "支出,,2026/10/01,,,食堂,仕入高,課対仕入10%,5500,,500,弁当\r\n"
        ",,,,,,仕入高,課対仕入8%（軽）,3240,,240,弁当\r\n";
    std::string bytes = header;
    while (bytes.size() < 11'000'000) bytes += deal;
    const std::vector<std::string> pieces = split_for_import(bytes, freee);
    ASSERT_EQ(pieces.size(), 3u);
    std::string rejoined = header;
    for (const std::string& piece : pieces) {
        EXPECT_LE(piece.size(), 5'000'000u);
        ASSERT_EQ(piece.substr(0, header.size()), header);
        const std::string body = piece.substr(header.size());
        EXPECT_EQ(body.rfind("支出,", 0), 0u) << "starts with a 取引's first row";
        EXPECT_EQ(body.size() % deal.size(), 0u) << "whole 取引 only";
        rejoined += body;
    }
    EXPECT_EQ(rejoined, bytes);
    EXPECT_EQ(split_for_import(header + deal, freee), std::vector<std::string>{header + deal});
    EXPECT_EQ(split_for_import(header, freee), std::vector<std::string>{header}) << "no rows";
}

TEST(ExportFormats, TheTableNamesEveryFormatOnce) {
    EXPECT_EQ(format_names(), "tavilo, yayoi, yayoi_online, freee, moneyforward");
    EXPECT_EQ(default_format().name, "tavilo");
    EXPECT_EQ(find_format("csv"), nullptr);
    for (const ExportFormat& format : export_formats()) {
        SCOPED_TRACE(std::string(format.name));
        EXPECT_FALSE(format.display_name.empty());
        EXPECT_NE(format.file_filter.find("(*.csv"), std::string::npos);
        if (format.own_csv()) continue;
        int notes = 0;
        for (const Column& column : format.columns)
            notes +=
                column.source == Source::pending_note || column.source == Source::subject_and_note;
        EXPECT_EQ(notes, 1) << "the pending note has one place";
    }
    std::string filters;
    for (const ExportFormat& format : export_formats()) {
        EXPECT_EQ(format_for_filter(format.file_filter), &format);
        filters += (filters.empty() ? "" : ";;") + std::string(format.file_filter);
    }
    EXPECT_EQ(file_filters(), filters);
    EXPECT_EQ(file_filters().rfind("CSV (*.csv);;", 0), 0u) << "the default first";
    EXPECT_EQ(format_for_filter("All (*)"), nullptr);
    EXPECT_EQ(find_format("yayoi")->columns.size(), 25u);
    EXPECT_EQ(find_format("freee")->columns.size(), 21u);
    EXPECT_EQ(find_format("moneyforward")->columns.size(), 27u);
    EXPECT_EQ(default_export_filename("/home/user/2026年8月", *find_format("yayoi")),
              "2026年8月_弥生会計インポート.csv");
    EXPECT_EQ(default_export_filename("/home/user/2026年8月", default_format()),
              "2026年8月_読み取り結果.csv");
}

}  // namespace
}  // namespace tavilo
