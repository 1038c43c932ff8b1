// The share of the tax a purchase without a qualified invoice may credit, at every boundary
// day of the dated table, and the lines a page with amounts at both rates posts in each format.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/export/export_settings.h"
#include "core/export/exporter.h"
#include "core/export/formats.h"
#include "core/export/input_credit.h"
#include "core/reading/batch.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "sheet_support.h"
#include "support.h"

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

}  // namespace
}  // namespace tavilo
