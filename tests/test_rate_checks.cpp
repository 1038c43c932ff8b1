// The checks of amounts per rate: one rounding per rate with the amount printed with or without
// the tax, the rates adding up to the total and the tax, and the flags they put on a sheet.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/review/checks.h"
#include "core/review/rate_checks.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "sheet_support.h"

namespace tavilo {
namespace {

using Reasons = std::map<std::string, std::vector<std::string>>;

// The invoice fields and the four per-rate ones.
std::vector<FieldSpec> fields_with_rates() {
    std::vector<FieldSpec> fields = INVOICE_FIELDS;
    for (const char* name : {"amount_10", "tax_10", "amount_8", "tax_8"}) {
        FieldSpec field;
        field.name = name;
        field.type = "number";
        fields.push_back(field);
    }
    return fields;
}

// A page whose amounts (none: not read) are normalised numbers.
Sheet sheet_with(const std::map<std::string, long long>& amounts) {
    Json values = Json::object();
    Json cells = Json::object();
    values.set("issue_date", Json("2026-11-02"));
    cells.set("issue_date",
              Json(JsonObject{{"normalized", Json(JsonObject{{"value", Json("2026-11-02")}})}}));
    values.set("vendor", Json("青果店"));
    values.set("subject", Json("食品"));
    for (const auto& [name, yen] : amounts) {
        values.set(name, Json(std::to_string(yen)));
        cells.set(name, Json(JsonObject{{"normalized", Json(JsonObject{{"value", Json(yen)}})}}));
    }
    Json data = Json::object();
    data.set("values", values);
    data.set("cells", cells);
    BatchResult batch;
    batch.results.push_back(testsupport::answered_page(
        0, "r.png", write_json_compact(Json(JsonObject{{"data", data}}))));
    return build_sheet(batch, fields_with_rates(),
                       std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::December,
                                                   std::chrono::day{15}});
}

Reasons reasons_of(const Sheet& sheet) {
    Reasons found;
    for (const Cell& cell : sheet.rows.at(0).cells)
        if (!cell.check_reasons.empty()) found[cell.path] = cell.check_reasons;
    return found;
}

TEST(RateTax, OneRoundingPerRateEitherWay) {
    struct Case {
        long long amount, tax;
        int percent;
        bool included, excluded;
    };
    const Case cases[] = {
        {1100, 100, 10, true, false},
        {1000, 100, 10, false, true},
        {1080, 80, 8, true, false},
        {1000, 80, 8, false, true},
        {1234, 91, 8, true, false},
        {1234, 92, 8, true, false},  // 91.4: down or up
        {1234, 93, 8, false, false},
        {315, 21, 8, false, false},  // three lines rounded each
        {315, 23, 8, true, false},
        {-1100, -100, 10, true, false},
        {1100, -100, 10, false, false},
        {0, 0, 10, true, true},
        {9223372036854775807LL, 838488366986797800LL, 10, true, false},  // no overflow
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tax_fits_included(c.amount, c.tax, c.percent), c.included)
            << c.amount << " " << c.tax << " " << c.percent;
        EXPECT_EQ(tax_fits_excluded(c.amount, c.tax, c.percent), c.excluded)
            << c.amount << " " << c.tax << " " << c.percent;
    }
}

TEST(RateChecks, InvoicesAndReceiptsFlagWhatDoesNotAddUp) {
    const std::vector<std::string> mismatch = {"rate_tax_mismatch"};
    const std::vector<std::string> sum = {"rates_do_not_add_up"};
    const std::vector<std::string> taxes = {"rate_taxes_do_not_add_up"};
    struct Case {
        const char* name;
        std::map<std::string, long long> amounts;
        Reasons expected;
    };
    const Case cases[] = {
        {"10 % only, with tax",
         {{"total_amount", 1100}, {"tax_amount", 100}, {"amount_10", 1100}, {"tax_10", 100}},
         {}},
        {"8 % only, without tax",
         {{"total_amount", 1080}, {"tax_amount", 80}, {"amount_8", 1000}, {"tax_8", 80}},
         {}},
        {"mixed receipt",
         {{"total_amount", 1630},
          {"tax_amount", 130},
          {"amount_10", 550},
          {"tax_10", 50},
          {"amount_8", 1080},
          {"tax_8", 80}},
         {}},
        {"mixed, lines without tax",
         {{"total_amount", 1630},
          {"tax_amount", 130},
          {"amount_10", 500},
          {"tax_10", 50},
          {"amount_8", 1000},
          {"tax_8", 80}},
         {}},
        {"a rounding per line",
         {{"total_amount", 315}, {"tax_amount", 21}, {"amount_8", 315}, {"tax_8", 21}},
         {{"tax_8", mismatch}}},
        {"rates that miss the total",
         {{"total_amount", 2000},
          {"tax_amount", 180},
          {"amount_10", 1100},
          {"tax_10", 100},
          {"amount_8", 1080},
          {"tax_8", 80}},
         {{"total_amount", sum}, {"amount_10", sum}, {"amount_8", sum}}},
        {"taxes that miss the tax",
         {{"total_amount", 1630},
          {"tax_amount", 100},
          {"amount_10", 550},
          {"tax_10", 50},
          {"amount_8", 1080},
          {"tax_8", 80}},
         {{"tax_amount", taxes}, {"tax_10", taxes}, {"tax_8", taxes}}},
        // Without a breakdown the total and tax are checked alone, as before.
        {"no breakdown, a misfit",
         {{"total_amount", 1000}, {"tax_amount", 300}},
         {{"total_amount", {"tax_rate_mismatch"}}, {"tax_amount", {"tax_rate_mismatch"}}}},
        {"no breakdown, mixed", {{"total_amount", 1630}, {"tax_amount", 130}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sheet sheet = sheet_with(c.amounts);
        EXPECT_EQ(reasons_of(sheet), c.expected);
        for (const auto& [field, codes] : c.expected) {
            const Cell* cell = sheet.rows[0].cell(field);
            ASSERT_NE(cell, nullptr);
            EXPECT_TRUE(cell->action.has_value()) << field << " is flagged for comparison";
        }
    }
}

}  // namespace
}  // namespace tavilo
