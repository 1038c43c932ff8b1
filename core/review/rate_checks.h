#pragma once
// The checks of a qualified invoice's amounts per rate: each rate's tax fits its amount with one
// rounding per rate (the amount printed with or without the tax), and the rates add up to the
// total and to the tax. Exact integer arithmetic, whatever the size of the amounts.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/review/sheet.h"

namespace tavilo {

// Reason codes; their texts are CHECK_REASON_TEXTS (core/review/triage.cpp).
inline constexpr std::string_view RATE_TAX_MISMATCH = "rate_tax_mismatch";      // that rate's tax
inline constexpr std::string_view RATES_DO_NOT_ADD_UP = "rates_do_not_add_up";  // total, amounts
inline constexpr std::string_view RATE_TAXES_DO_NOT_ADD_UP = "rate_taxes_do_not_add_up";  // taxes

// The per-rate fields: amount subject to the rate and its tax, in percent.
struct RateFields {
    int percent;
    std::string_view amount;
    std::string_view tax;
};
inline constexpr RateFields RATE_FIELDS[] = {{10, "amount_10", "tax_10"}, {8, "amount_8", "tax_8"}};

// Whether the tax is that of the amount at the rate rounded once, down or up: with the amount
// including the tax (tax = amount × r ÷ (100 + r)) or excluding it (tax = amount × r ÷ 100).
bool tax_fits_included(long long amount, long long tax, int percent);
bool tax_fits_excluded(long long amount, long long tax, int percent);

// The reasons per field of one row's per-rate amounts; none when the row shows no amount per
// rate (then the total and tax alone are checked, as before).
std::map<std::string_view, std::vector<std::string>> rate_check_reasons(const Row& row);

// Whether the row shows any amount or tax per rate.
bool has_rate_breakdown(const Row& row);

}  // namespace tavilo
