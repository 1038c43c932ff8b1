#pragma once
// The sums a person checks a pile of invoices by: the totals and taxes of the rows read, as
// corrected, added up exactly (an integer of any length), to compare with the payment list.
#include <string>
#include <string_view>
#include <vector>

#include "core/review/sheet.h"

namespace tavilo {

// A signed integer of any length, added to exactly: no floating point, no overflow.
class ExactSum {
  public:
    // Adds an integer in decimal text (an optional '-', then ASCII digits, as
    // Json::integer_text gives). Throws std::invalid_argument for any other text.
    void add(std::string_view integer_text);
    bool negative() const { return negative_; }
    // "1,650,000", "-5,000", "0".
    std::string grouped() const;

  private:
    bool negative_ = false;
    std::string digits_ = "0";  // magnitude, most significant first, no leading zeros
};

// The per-rate fields shown when a sheet has them: their label and the fields of the amount
// (tax included) and of the tax at that rate.
struct RateFields {
    std::string label;  // "10%"
    std::string amount_field;
    std::string tax_field;
};
const std::vector<RateFields>& rate_fields();

// "合計 金額 1,650,000円／税額 150,000円（10行）　金額が未確認 2行　合計に含めない行 3行（失敗
// 1行・ 金額が空か数でない 2行）": the rows' effective values (a correction where there is one). A
// row counts when its total is an integer; its tax when that is one too. Pages a read left unread
// are counted as such. Per-rate sums follow when any row has a per-rate value, with the rows whose
// rate amount or tax is missing or no number. "" for no rows.
std::string sums_line(const Sheet& sheet);

}  // namespace tavilo
