#include "core/review/rate_checks.h"

#include <cstdint>
#include <optional>
#include <set>

namespace tavilo {
namespace {

using Wide = __int128;  // an amount times a rate never overflows it

// A whole number of yen as posted; none when the cell holds anything else.
std::optional<long long> yen_of(const Row& row, std::string_view field) {
    const Cell* cell = row.cell(field);
    if (!cell) return std::nullopt;
    const Json value = cell->csv_value();
    if (!value.is_integer()) return std::nullopt;
    const std::optional<std::int64_t> yen = value.as_int64();
    if (!yen) return std::nullopt;
    return static_cast<long long>(*yen);
}

// Whether tax is amount × numerator ÷ denominator rounded down or up; signs must agree.
bool rounded_once(long long amount, long long tax, int numerator, int denominator) {
    if ((amount < 0) != (tax < 0) && tax != 0) return false;
    const Wide a = amount < 0 ? -Wide(amount) : Wide(amount);
    const Wide t = tax < 0 ? -Wide(tax) : Wide(tax);
    const Wide product = a * numerator;
    const Wide down = product / denominator;
    const Wide up = down + (product % denominator != 0 ? 1 : 0);
    return t == down || t == up;
}

}  // namespace

bool tax_fits_included(long long amount, long long tax, int percent) {
    return rounded_once(amount, tax, percent, 100 + percent);
}

bool tax_fits_excluded(long long amount, long long tax, int percent) {
    return rounded_once(amount, tax, percent, 100);
}

bool has_rate_breakdown(const Row& row) {
    for (const RateFields& rate : RATE_FIELDS)
        if (yen_of(row, rate.amount) || yen_of(row, rate.tax)) return true;
    return false;
}

std::map<std::string_view, std::vector<std::string>> rate_check_reasons(const Row& row) {
    std::map<std::string_view, std::vector<std::string>> reasons;
    if (!has_rate_breakdown(row)) return reasons;
    // What each rate may add to the total: its amount if printed with the tax, amount and tax
    // if without; a rate whose tax fits neither way may be either, and is flagged on its own.
    std::set<Wide> totals = {0};
    Wide tax_sum = 0;
    bool taxes_known = true;
    std::vector<std::string_view> amount_fields;
    std::vector<std::string_view> tax_fields;
    for (const RateFields& rate : RATE_FIELDS) {
        const std::optional<long long> amount = yen_of(row, rate.amount);
        const std::optional<long long> tax = yen_of(row, rate.tax);
        if (!amount && !tax) continue;
        if (tax) {
            tax_sum += *tax;
            tax_fields.push_back(rate.tax);
        } else {
            taxes_known = false;
        }
        if (!amount) continue;
        amount_fields.push_back(rate.amount);
        std::set<Wide> ways;
        if (tax) {
            const bool included = tax_fits_included(*amount, *tax, rate.percent);
            const bool excluded = tax_fits_excluded(*amount, *tax, rate.percent);
            if (!included && !excluded) reasons[rate.tax].emplace_back(RATE_TAX_MISMATCH);
            if (included || !excluded) ways.insert(*amount);
            if (excluded || !included) ways.insert(Wide(*amount) + *tax);
        } else {
            ways.insert(*amount);
        }
        std::set<Wide> next;
        for (Wide so_far : totals)
            for (Wide way : ways) next.insert(so_far + way);
        totals = std::move(next);
    }
    if (const std::optional<long long> total = yen_of(row, "total_amount");
        total && !amount_fields.empty() && !totals.count(*total)) {
        reasons["total_amount"].emplace_back(RATES_DO_NOT_ADD_UP);
        for (std::string_view field : amount_fields)
            reasons[field].emplace_back(RATES_DO_NOT_ADD_UP);
    }
    if (const std::optional<long long> tax = yen_of(row, "tax_amount");
        tax && taxes_known && !tax_fields.empty() && Wide(*tax) != tax_sum) {
        reasons["tax_amount"].emplace_back(RATE_TAXES_DO_NOT_ADD_UP);
        for (std::string_view field : tax_fields)
            reasons[field].emplace_back(RATE_TAXES_DO_NOT_ADD_UP);
    }
    return reasons;
}

}  // namespace tavilo
