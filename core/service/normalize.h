#pragma once
// Turns a person's typed correction into the value the CSV exports, by the field's declared
// type: amounts become numbers, dates ISO dates, anything else trimmed text. Text the rules
// cannot read comes back trimmed, never empty, so a correction never vanishes from the CSV.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace tavilo {

// Western year of Reiwa year 0: Reiwa N is 2018 + N.
inline constexpr int REIWA_BASE = 2018;

// Null, an integer (exact at any size), a real or text. Never fails.
Json normalize_manual(const std::optional<std::string>& text,
                      const std::optional<std::string>& type_name);

// "YYYY-MM-DD" for a Reiwa or Western date written as the whole of `value`, else none; none
// also for a month or day that cannot exist (month 13, February 30, February 29 of 2026).
std::optional<std::string> _parse_date(std::string_view value);

// The white-space class of manual values: tab to CR, U+001C..U+001F, the Unicode space
// separators, U+0085, U+2028, U+2029. Not U+200B, not U+FEFF.
bool is_manual_white_space(char32_t c);

}  // namespace tavilo
