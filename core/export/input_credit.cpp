#include "core/export/input_credit.h"

namespace tavilo {

using namespace std::chrono;

// The periods and shares as the 2026 tax reform changed them (the 50 % step once planned for
// 2026-10-01 to 2029-09-30 became 70 %, 50 % and 30 % steps, and the measure ends 2031-09-30):
// 経済産業省「令和8年度税制改正について（概要）」(2025-12), as quoted in
// https://www.fps-net.com/knowledge/tax/2026/4_3.html ("令和8年10月1日から令和10年9月30日まで
// 70%、令和10年10月1日から令和12年9月30日まで 50%、令和12年10月1日から令和13年9月30日まで
// 30%"), and the same table in the package maker's notice of its new tax categories,
// https://developer.freee.co.jp/accounting/accounting-improvement/8133 ("2031年10月~:0%").
const std::vector<CreditPeriod> TRANSITIONAL_CREDIT = {
    {year{2023} / October / 1, year{2026} / September / 30, 80},
    {year{2026} / October / 1, year{2028} / September / 30, 70},
    {year{2028} / October / 1, year{2030} / September / 30, 50},
    {year{2030} / October / 1, year{2031} / September / 30, 30},
};

int transitional_percent(year_month_day date) {
    if (date < TRANSITIONAL_CREDIT.front().first) return 100;
    for (const CreditPeriod& period : TRANSITIONAL_CREDIT)
        if (date >= period.first && date <= period.last) return period.percent;
    return 0;
}

}  // namespace tavilo
