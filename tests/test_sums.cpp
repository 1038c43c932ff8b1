// The sums a person checks against the payment list: exact whatever the size, from the values
// as corrected, and saying which rows they leave out.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/review/sheet.h"
#include "core/review/sums.h"
#include "core/service/fields.h"

namespace tavilo {
namespace {

PageResult page(int index, const std::string& values, const std::string& cells = "{}") {
    PageResult result;
    result.index = index;
    result.page.source = "/papers/p" + std::to_string(index) + ".png";
    result.raw = parse_json(R"({"data": {"values": )" + values + R"(, "cells": )" + cells + "}}");
    return result;
}

Sheet sheet_of(std::vector<PageResult> results, const std::vector<FieldSpec>& fields) {
    BatchResult batch;
    batch.results = std::move(results);
    return build_sheet(batch, fields);
}

TEST(ExactSum, AddsIntegersOfAnyLengthAndSign) {
    const struct {
        std::vector<std::string> terms;
        std::string grouped;
    } cases[] = {
        {{}, "0"},
        {{"165000", "15000"}, "180,000"},
        {{"999", "1"}, "1,000"},
        {{"-5000", "2000"}, "-3,000"},
        {{"5000", "-5000"}, "0"},
        {{"-0", "007"}, "7"},
        // Far beyond 64 bits: a double would have lost the last digits.
        {{"99999999999999999999999999", "1"}, "100,000,000,000,000,000,000,000,000"},
        {{"9007199254740993", "1"}, "9,007,199,254,740,994"},
        {{"-1000000000000000000000", "1"}, "-999,999,999,999,999,999,999"},
    };
    for (const auto& c : cases) {
        ExactSum sum;
        for (const std::string& term : c.terms) sum.add(term);
        EXPECT_EQ(sum.grouped(), c.grouped);
    }
    ExactSum sum;
    for (const char* bad : {"", "-", "1.5", "1e3", "12a"})
        EXPECT_THROW(sum.add(bad), std::invalid_argument) << bad;
}

TEST(SumsLine, TheRowsReadAsCorrectedAndWhatIsLeftOut) {
    std::vector<PageResult> results = {
        page(0, R"({"total_amount": "¥165,000-", "tax_amount": "15,000"})",
             R"({"total_amount": {"normalized": {"value": 165000}, "verified": false},
                 "tax_amount": {"normalized": {"value": 15000}}})"),
        // Printed only: read as a person typing it would be.
        page(1, R"({"total_amount": "11,000", "tax_amount": "1,000"})",
             R"({"tax_amount": {"verified": false}})"),
        page(2, R"({"total_amount": "お問い合わせください", "tax_amount": "0"})"),
        page(3, R"({"total_amount": "5,500", "tax_amount": "不明"})"),
    };
    PageResult failed;
    failed.index = 4;
    failed.page.source = "/papers/p4.png";
    failed.error = "HTTP 500";
    results.push_back(failed);
    PageResult unread = failed;
    unread.index = 5;
    unread.error = NOT_READ_YET;
    unread.not_read_yet = true;
    results.push_back(unread);
    Sheet sheet = sheet_of(results, INVOICE_FIELDS);
    const std::string left_out =
        "\u3000合計に含めない行 3行（失敗 1行・未読 1行・金額が空か数でない 1行）"
        "\u3000税額が数でない 1行は税額に含めていません";
    const std::string unchecked = "\u3000金額か税額が未確認 ";
    const std::string line = sums_line(sheet);
    EXPECT_EQ(line.rfind("合計 金額 181,500円／税額 16,000円（3行）", 0), 0u) << line;
    EXPECT_NE(line.find(unchecked + "2行" + left_out), std::string::npos) << line;

    // A correction counts at once, and a row whose amount is corrected is checked.
    for (Row& row : sheet.rows) {
        for (const char* field : {"total_amount", "tax_amount"})
            if (Cell* cell = row.cell(field); cell && row.ok()) cell->confirmed = true;
    }
    sheet.rows[2].cell("total_amount")->edited_value = "２２，０００";
    sheet.rows[2].cell("tax_amount")->edited_value = "2000";
    EXPECT_EQ(sums_line(sheet),
              "合計 金額 203,500円／税額 18,000円（4行）"
              "\u3000合計に含めない行 2行（失敗 1行・未読 1行）"
              "\u3000税額が数でない 1行は税額に含めていません");
    // Undone: back to the text, left out again.
    sheet.rows[2].cell("total_amount")->edited_value.reset();
    EXPECT_EQ(sums_line(sheet).rfind("合計 金額 181,500円／税額 16,000円（3行）", 0), 0u)
        << sums_line(sheet);
    // Unchecked amounts are counted by row.
    sheet.rows[1].cell("tax_amount")->confirmed = false;
    EXPECT_NE(sums_line(sheet).find(unchecked + "1行"), std::string::npos) << sums_line(sheet);

    EXPECT_EQ(sums_line(Sheet{}), "");
}

TEST(SumsLine, PerRateSumsWhenAnyRowHasThem) {
    std::vector<FieldSpec> fields = INVOICE_FIELDS;
    for (const char* name : {"amount_10", "tax_10", "amount_8", "tax_8"})
        fields.push_back(FieldSpec{name, "number"});
    const Sheet with =
        sheet_of({page(0, R"({"total_amount": "10800", "tax_amount": "800", "amount_8": "10800",
                     "tax_8": "800"})"),
                  page(1, R"({"total_amount": "33000", "tax_amount": "3000", "amount_10": "22000",
                     "tax_10": "2000", "amount_8": "10800", "tax_8": "800"})")},
                 fields);
    const std::string line = sums_line(with);
    EXPECT_NE(line.find("合計 金額 43,800円／税額 3,800円（2行）\u300010%対象 22,000円／税額 "
                        "2,000円\u30008%対象 21,600円／税額 1,600円"),
              std::string::npos)
        << line;
    // A rate's tax read without its amount, or an amount that is no number: the sums of the
    // pair say how many rows they lack.
    const Sheet halves =
        sheet_of({page(0, R"({"total_amount": "13200", "tax_amount": "1200", "tax_10": "1200"})"),
                  page(1, R"({"total_amount": "11000", "tax_amount": "1000", "amount_10": "11000",
                     "tax_10": "1000"})"),
                  page(2, R"({"total_amount": "5400", "tax_amount": "400", "amount_8": "五千",
                     "tax_8": "400"})")},
                 fields);
    const std::string halves_line = sums_line(halves);
    EXPECT_NE(
        halves_line.find("\u300010%対象 11,000円／税額 2,200円（対象額か税額が空か数でない "
                         "1行）\u30008%対象 0円／税額 400円（対象額か税額が空か数でない 1行）"),
        std::string::npos)
        << halves_line;
    EXPECT_EQ(line.find("空か数でない"), std::string::npos) << "every pair whole";
    // Declared but empty everywhere: nothing per rate.
    const Sheet without =
        sheet_of({page(0, R"({"total_amount": "10800", "tax_amount": "800"})")}, fields);
    EXPECT_EQ(sums_line(without).find("対象"), std::string::npos) << sums_line(without);
}

}  // namespace
}  // namespace tavilo
