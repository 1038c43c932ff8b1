// The share of the tax a purchase without a qualified invoice may credit, at every boundary
// day of the dated table, the lines a page with amounts at both rates posts in each format, and
// one sheet of every sort of paper written byte for byte in each accounting format.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/export/export_settings.h"
#include "core/export/exporter.h"
#include "core/export/formats.h"
#include "core/export/input_credit.h"
#include "core/reading/batch.h"
#include "core/register/issuer_register.h"
#include "core/review/checks.h"
#include "core/review/review_editor.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "sheet_support.h"
#include "support.h"
#include "testkit/register_files.h"

namespace tavilo {
namespace {

using namespace std::chrono;

TEST(InputCredit, EveryBoundaryDay) {
    const struct {
        year_month_day day;
        int percent;
    } cases[] = {
        {year{2023} / September / 30, 100}, {year{2023} / October / 1, 80},
        {year{2026} / September / 30, 80},  {year{2026} / October / 1, 70},
        {year{2028} / September / 30, 70},  {year{2028} / October / 1, 50},
        {year{2030} / September / 30, 50},  {year{2030} / October / 1, 30},
        {year{2031} / September / 30, 30},  {year{2031} / October / 1, 0},
        {year{2040} / January / 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.day.year()) * 10000 +
                     static_cast<unsigned>(c.day.month()) * 100 +
                     static_cast<unsigned>(c.day.day()));
        EXPECT_EQ(transitional_percent(c.day), c.percent);
    }
    // The periods follow each other without a gap.
    for (std::size_t i = 1; i < TRANSITIONAL_CREDIT.size(); ++i)
        EXPECT_EQ(sys_days(TRANSITIONAL_CREDIT[i].first),
                  sys_days(TRANSITIONAL_CREDIT[i - 1].last) + days{1});
}

// A receipt of 5,500 at 10 % (500 tax) and 3,240 at 8 % (240 tax), amounts printed with tax.
Sheet mixed_sheet() {
    BatchResult batch;
    batch.results.push_back(testsupport::answered_page(0, "m.png", R"({"data": {
        "values": {"issue_date": "2026-10-01", "vendor": "食堂", "subject": "弁当",
                   "total_amount": 8740, "tax_amount": 740,
                   "amount_10": 5500, "tax_10": 500, "amount_8": 3240, "tax_8": 240},
        "cells": {"issue_date": {"normalized": {"value": "2026-10-01"}}}}})"));
    return build_sheet(batch, INVOICE_FIELDS, year{2026} / December / 15);
}

TEST(InputCredit, AMixedReceiptIsOneLinePerRateInEachPackagesWay) {
    const Sheet sheet = mixed_sheet();
    const std::pair<const char*, std::string> cases[] = {
        {"yayoi",
         "2110,,,2026/10/01,仕入高,,,課対仕入込10%区分70%,5500,500,買掛金,,,対象外,5500,0,食堂 "
         "弁当,,,3,,,0,0,no\r\n"
         "2101,,,2026/10/01,仕入高,,,課対仕入込軽減8%区分70%,3240,240,買掛金,,,対象外,3240,0,"
         "食堂 弁当,,,3,,,0,0,no\r\n"},
        {"freee",
         "支出,,2026/10/01,,,食堂,仕入高,課対仕入（控70）10%,5500,,500,弁当,,,,,,,,,\r\n"
         ",,,,,,仕入高,課対仕入（控70）8%（軽）,3240,,240,弁当,,,,,,,,,\r\n"},
        {"moneyforward",
         "1,2026/10/01,仕入高,,,食堂,課税仕入 10%,70%控除,5500,500,買掛金,,,,対象外,,5500,,食堂 "
         "弁当,,,,,,,,\r\n"
         "1,2026/10/01,仕入高,,,食堂,課税仕入 (軽)8%,70%控除,3240,240,買掛金,,,,対象外,,3240,,"
         "食堂 弁当,,,,,,,,\r\n"},
    };
    for (const auto& [name, lines] : cases) {
        SCOPED_TRACE(name);
        const ExportFile file = export_bytes(sheet, *find_format(name), ExportSettings{});
        const std::string text =
            name == std::string("yayoi") ? testsupport::iconv_cp932(lines) : lines;
        ASSERT_GE(file.bytes.size(), text.size());
        EXPECT_EQ(file.bytes.substr(file.bytes.size() - text.size()), text);
        EXPECT_EQ(file.report.records, 1);
        EXPECT_EQ(file.report.lines, 2);
        EXPECT_TRUE(file.report.rate_unknown_rows.empty());
        EXPECT_EQ(file.report.transitional_rows, (std::vector<std::pair<int, int>>{{1, 70}}));
    }
}

const std::string YAYOI_LINES =
    "2110,,,2026/11/20,仕入高,,,課対仕入込10%適格,5500,500,買掛金,,,対象外,5500,0,株式会社山田商事 "
    "弁当と日用品,,,3,,,0,0,no\r\n"
    "2101,,,2026/11/"
    "20,仕入高,,,課対仕入込軽減8%適格,3240,240,買掛金,,,対象外,3240,0,株式会社山田商事 "
    "弁当と日用品,,,3,,,0,0,no\r\n"
    "2000,,,2026/11/"
    "02,仕入高,,,課対仕入込10%適格,22000,2000,買掛金,,,対象外,22000,0,株式会社山田商事 "
    "事務用品,,,0,,,0,0,no\r\n"
    "2000,,,2026/09/30,仕入高,,,課対仕入込軽減8%区分80%,5400,400,買掛金,,,対象外,5400,0,八百屋 "
    "果物,,,0,,,0,0,no\r\n"
    "2000,,,2026/10/01,仕入高,,,課対仕入込10%区分70%,3300,300,買掛金,,,対象外,3300,0,文具店 "
    "ペン,,,0,,,0,0,no\r\n"
    "2000,,,2026/11/"
    "10,仕入高,,,課対仕入込10%区分70%,11000,1000,買掛金,,,対象外,11000,0,合同会社みなと "
    "運送料,,,0,,要確認: 登録番号,0,0,no\r\n"
    "2000,,,2026/11/05,仕入高,,,対象外,2000,0,買掛金,,,対象外,2000,0,郵便局 "
    "収入印紙,,,0,,,0,0,no\r\n"
    "2000,,,2026/11/25,買掛金,,,対象外,1100,0,仕入高,,,課対仕入込10%適格,1100,100,株式会社山田商事 "
    "返品,,,0,,,0,0,no\r\n";

const std::string FREEE_FILE =
    "\xEF\xBB\xBF"
    "収支区分,管理番号,発生日,決済期日,取引先コード,取引先,勘定科目,税区分,金額,税計算区分,税額,"
    "備考,品目,部門,メモタグ（複数指定可、カンマ区切り）,セグメント1,セグメント2,セグメント3,"
    "決済日,決済口座,決済金額\r\n"
    "支出,,2026/11/20,,,株式会社山田商事,仕入高,課対仕入10%,5500,,500,弁当と日用品,,,,,,,,,\r\n"
    ",,,,,,仕入高,課対仕入8%（軽）,3240,,240,弁当と日用品,,,,,,,,,\r\n"
    "支出,,2026/11/02,,,株式会社山田商事,仕入高,課対仕入10%,22000,,2000,事務用品,,,,,,,,,\r\n"
    "支出,,2026/09/30,,,八百屋,仕入高,課対仕入（控80）8%（軽）,5400,,400,果物,,,,,,,,,\r\n"
    "支出,,2026/10/01,,,文具店,仕入高,課対仕入（控70）10%,3300,,300,ペン,,,,,,,,,\r\n"
    "支出,,2026/11/10,,,合同会社みなと,仕入高,課対仕入（控70）10%,11000,,1000,運送料（要確認: "
    "登録番号）,,,,,,,,,\r\n"
    "支出,,2026/11/05,,,郵便局,仕入高,対象外,2000,,0,収入印紙,,,,,,,,,\r\n"
    "支出,,2026/11/25,,,株式会社山田商事,仕入高,課対仕入10%,-1100,,-100,返品,,,,,,,,,\r\n";

const std::string MONEYFORWARD_FILE =
    "\xEF\xBB\xBF"
    "取引No,取引日,借方勘定科目,借方補助科目,借方部門,借方取引先,借方税区分,借方インボイス,"
    "借方金額(円),借方税額,貸方勘定科目,貸方補助科目,貸方部門,貸方取引先,貸方税区分,貸方インボイス,"
    "貸方金額(円),貸方税額,摘要,仕訳メモ,タグ,MF仕訳タイプ,決算整理仕訳,作成日時,作成者,"
    "最終更新日時,最終更新者\r\n"
    "1,2026/11/20,仕入高,,,株式会社山田商事,課税仕入 "
    "10%,適格,5500,500,買掛金,,,,対象外,,5500,,株式会社山田商事 弁当と日用品,,,,,,,,\r\n"
    "1,2026/11/20,仕入高,,,株式会社山田商事,課税仕入 "
    "(軽)8%,適格,3240,240,買掛金,,,,対象外,,3240,,株式会社山田商事 弁当と日用品,,,,,,,,\r\n"
    "2,2026/11/02,仕入高,,,株式会社山田商事,課税仕入 "
    "10%,適格,22000,2000,買掛金,,,,対象外,,22000,,株式会社山田商事 事務用品,,,,,,,,\r\n"
    "3,2026/09/30,仕入高,,,八百屋,課税仕入 (軽)8%,80%控除,5400,400,買掛金,,,,対象外,,5400,,八百屋 "
    "果物,,,,,,,,\r\n"
    "4,2026/10/01,仕入高,,,文具店,課税仕入 10%,70%控除,3300,300,買掛金,,,,対象外,,3300,,文具店 "
    "ペン,,,,,,,,\r\n"
    "5,2026/11/10,仕入高,,,合同会社みなと,課税仕入 "
    "10%,70%控除,11000,1000,買掛金,,,,対象外,,11000,,合同会社みなと 運送料,要確認: "
    "登録番号,,,,,,,\r\n"
    "6,2026/11/05,仕入高,,,郵便局,対象外,,2000,0,買掛金,,,,対象外,,2000,,郵便局 "
    "収入印紙,,,,,,,,\r\n"
    "7,2026/11/25,買掛金,,,,対象外,,1100,,仕入高,,,株式会社山田商事,課税仕入 "
    "10%,適格,1100,100,株式会社山田商事 返品,,,,,,,,\r\n";

// One small sheet of every kind of paper an office posts, as a person leaves it after review:
// 1. a receipt at both rates from a registered shop (full credit, one line per rate);
// 2. a qualified invoice;
// 3. and 4. invoices without a number on the last day of the 80 % period and the first of 70 %;
// 5. an invoice whose number was revoked before its date (its cell still to be compared);
// 6. a revenue stamp without tax, the zero confirmed;
// 7. a credit note from the registered shop;
// 8. a page whose date is no date.
class EverySortOfPaper : public ::testing::Test {
  protected:
    void SetUp() override {
        IssuerRecord revoked = testkit::corporation(3, "合同会社みなと");
        revoked.process = "04";
        revoked.disposal_date = "2024-03-31";
        const std::filesystem::path full = dir / testkit::full_file_name("20261130", "csv");
        testkit::write_register_csv(full, {testkit::corporation(1, "株式会社山田商事"), revoked});
        import_register_files(register_path, {full});
    }

    Sheet sheet() const {
        const std::string registered = testkit::corporate_registration_number(1);
        const std::string ended = testkit::corporate_registration_number(3);
        BatchResult batch;
        const auto page = [&](const std::string& file, const std::string& values,
                              const std::string& date) {
            const std::string cells =
                date.empty() ? "{}"
                             : R"({"issue_date": {"normalized": {"value": ")" + date + R"("}}})";
            batch.results.push_back(testsupport::answered_page(
                static_cast<int>(batch.results.size()), file,
                R"({"data": {"values": {)" + values + R"(}, "cells": )" + cells + "}}"));
        };
        page("receipt.png",
             R"("issue_date": "2026-11-20", "vendor": "株式会社山田商事", "subject": "弁当と日用品",
                "total_amount": 8740, "tax_amount": 740, "registration_number": ")" +
                 registered +
                 R"(", "amount_10": 5500, "tax_10": 500, "amount_8": 3240, "tax_8": 240)",
             "2026-11-20");
        page("invoice.pdf",
             R"("issue_date": "2026-11-02", "vendor": "株式会社山田商事", "subject": "事務用品",
                "total_amount": 22000, "tax_amount": 2000, "registration_number": ")" +
                 registered + R"(")",
             "2026-11-02");
        page("last80.png",
             R"("issue_date": "2026-09-30", "vendor": "八百屋", "subject": "果物",
                "total_amount": 5400, "tax_amount": 400)",
             "2026-09-30");
        page("first70.png",
             R"("issue_date": "2026-10-01", "vendor": "文具店", "subject": "ペン",
                "total_amount": 3300, "tax_amount": 300)",
             "2026-10-01");
        page("revoked.pdf",
             R"("issue_date": "2026-11-10", "vendor": "合同会社みなと", "subject": "運送料",
                "total_amount": 11000, "tax_amount": 1000, "registration_number": ")" +
                 ended + R"(")",
             "2026-11-10");
        page("stamp.png",
             R"("issue_date": "2026-11-05", "vendor": "郵便局", "subject": "収入印紙",
                "total_amount": 2000, "tax_amount": 0)",
             "2026-11-05");
        page("credit.pdf",
             R"("issue_date": "2026-11-25", "vendor": "株式会社山田商事", "subject": "返品",
                "total_amount": -1100, "tax_amount": -100, "registration_number": ")" +
                 registered + R"(")",
             "2026-11-25");
        page("smudged.png",
             R"("issue_date": "令和?年11月", "vendor": "店", "subject": "品",
                "total_amount": 1100, "tax_amount": 100)",
             "");
        Sheet built = build_sheet(batch, INVOICE_FIELDS, year{2026} / December / 15);
        built.issuers = std::make_shared<const IssuerRegister>(register_path);
        apply_checks(built);
        ReviewEditor editor(built, nullptr);
        EXPECT_TRUE(editor.confirm({5, "tax_amount"}));
        return built;
    }

    testsupport::TempDir dir;
    std::filesystem::path register_path = dir / "register.sqlite3";
};

// What each format writes for the sheet, byte for byte. The credit note is posted the other way
// round (弥生, マネーフォワード) or as a negative 支出 (freee); the smudged page is in no file.
TEST_F(EverySortOfPaper, EachFormatPostsWhatEachPurchaseIs) {
    const Sheet papers = sheet();
    ASSERT_EQ(papers.total_pending(), 1) << "only the revoked number is left to compare";
    const std::pair<const char*, std::string> cases[] = {
        {"yayoi", testsupport::iconv_cp932(YAYOI_LINES)},
        {"yayoi_online", testsupport::iconv_cp932(YAYOI_LINES)},
        {"freee", FREEE_FILE},
        {"moneyforward", MONEYFORWARD_FILE},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const ExportFile file = export_bytes(papers, *find_format(name), ExportSettings{});
        EXPECT_EQ(file.bytes, expected);
        const ExportReport& report = file.report;
        EXPECT_EQ(report.records, 7);
        EXPECT_EQ(report.lines, 8);
        EXPECT_EQ(report.transitional_rows,
                  (std::vector<std::pair<int, int>>{{3, 80}, {4, 70}, {5, 70}}));
        EXPECT_EQ(report.credit_pending_rows, std::vector<int>{5});
        EXPECT_EQ(report.untaxed_rows, std::vector<int>{6});
        EXPECT_EQ(report.credit_note_rows, std::vector<int>{7});
        EXPECT_EQ(report.left_out, (std::vector<LeftOutPage>{{8, {"日付「令和?年11月」"}}}));
        EXPECT_EQ(report.pending, 1);
        EXPECT_TRUE(report.rate_unknown_rows.empty());
    }
}

}  // namespace
}  // namespace tavilo
