#pragma once
// Checks before posting: offline tests of a sheet's current values (corrections included) that
// catch what a misreading or a paper filed twice would otherwise post. A failed check flags the
// cells concerned for COMPARE, as the service's own flags do, and counts in the headline and
// the pending counts; it never changes a value and never merges rows.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/review/sheet.h"

namespace tavilo {

// Reason codes; their texts are CHECK_REASON_TEXTS (core/review/triage.h).
inline constexpr std::string_view TAX_RATE_MISMATCH = "tax_rate_mismatch";    // total and tax
inline constexpr std::string_view TAX_EXCEEDS_TOTAL = "tax_exceeds_total";    // total and tax
inline constexpr std::string_view DATE_IN_FUTURE = "date_in_future";          // date
inline constexpr std::string_view DATE_TOO_OLD = "date_too_old";              // date
inline constexpr std::string_view POSSIBLE_DUPLICATE = "possible_duplicate";  // date, every copy
// A tax of 0 on a positive total: a paper without tax (stamps, fees) is posted without credit,
// so a misread "0" would lose it without a word; compared until the person confirms it.
inline constexpr std::string_view TAX_ZERO = "tax_zero";  // tax

// Papers older than this are past the seven years that books and invoices are kept for; such a
// date is more likely a misread era or year than a paper to post.
inline constexpr int OLDEST_YEARS = 7;

// The rate a tax-inclusive total and its tax fit, each rate's tax rounded to the yen either way.
enum class TaxRate {
    standard,  // 10 %
    reduced,   // 8 %
    mixed,     // some of each
    none,      // neither, or the tax exceeds the total, or their signs differ
};

// A tax of zero gives standard: a paper without consumption tax (stamps, fees) is no misreading,
// and a caller that posts tax categories must look at the zero itself. Small totals fit both
// rates: standard wins.
// Exact whatever the size of the amounts.
TaxRate tax_rate_of(long long total, long long tax);

// The local date of this machine.
std::chrono::year_month_day local_today();

// Gives every cell the check reasons its row's current values (and, for duplicates, the other
// rows') fail as of sheet.checked_on, and takes away those no longer failed. A cell the
// service did not flag gets COMPARE while a check fails; other flags and every review stay.
// Failed pages and values that are not a date or a number are not judged. Returns the cells
// whose check reasons changed, in sheet order.
std::vector<CellRef> apply_checks(Sheet& sheet);

// A vendor however its width or blanks were read ("株式会社 山田" and "株式会社山田", full and
// half width): NFKC without white space. The duplicate check and remembered accounts use it.
std::string vendor_key(std::string_view vendor);

// "YYYY-MM-DD" as a date; none for anything else or a day that does not exist.
std::optional<std::chrono::year_month_day> iso_date(std::string_view text);

// A whole number of yen, exactly: an integer that fits 64 bits, or a real without a fraction
// below 9e15 (where doubles still hold every whole number); none for anything else.
std::optional<long long> whole_yen(const Json& value);

}  // namespace tavilo
