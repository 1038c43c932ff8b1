#pragma once
// How much of the consumption tax on a purchase may be credited: all of it with a qualified
// invoice, else the transitional share for the purchase's date (one dated table).
#include <chrono>
#include <vector>

namespace tavilo {

// The share of the tax credited on purchases without a qualified invoice, from first to last
// (both included).
struct CreditPeriod {
    std::chrono::year_month_day first;
    std::chrono::year_month_day last;
    int percent;
};

// 2023-10-01 to 2026-09-30 80 %, to 2028-09-30 70 %, to 2030-09-30 50 %, to 2031-09-30 30 %,
// none after; before the invoice system (2023-10-01) the whole tax.
extern const std::vector<CreditPeriod> TRANSITIONAL_CREDIT;

// The percent credited on that day without a qualified invoice: 100 before the table, 0 after.
int transitional_percent(std::chrono::year_month_day date);

}  // namespace tavilo
