#include "core/review/sums.h"

#include <algorithm>
#include <stdexcept>

#include "core/base/join.h"
#include "core/service/normalize.h"

namespace tavilo {

namespace {

bool is_integer_text(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string without_leading_zeros(std::string digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// a + b of two magnitudes.
std::string plus(const std::string& a, const std::string& b) {
    std::string out;
    int carry = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
        const int da = i < a.size() ? a[a.size() - 1 - i] - '0' : 0;
        const int db = i < b.size() ? b[b.size() - 1 - i] - '0' : 0;
        const int sum = da + db + carry;
        out.push_back(static_cast<char>('0' + sum % 10));
        carry = sum / 10;
    }
    std::reverse(out.begin(), out.end());
    return without_leading_zeros(out);
}

// Magnitude order: -1, 0 or 1.
int compare(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a == b ? 0 : 1);
}

// a - b of two magnitudes, a not below b.
std::string minus(const std::string& a, const std::string& b) {
    std::string out;
    int borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int d = a[a.size() - 1 - i] - '0' - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
        borrow = d < 0;
        if (d < 0) d += 10;
        out.push_back(static_cast<char>('0' + d));
    }
    std::reverse(out.begin(), out.end());
    return without_leading_zeros(out);
}

// The integer the cell holds as corrected, or none: no value, a text, a fraction. A printed
// amount the service gave no normalised value for is read as a typed one would be.
std::optional<std::string> integer_of(const Cell* cell) {
    if (!cell) return std::nullopt;
    Json value = cell->csv_value();
    if (value.is_string()) value = normalize_manual(value.as_string(), std::string("number"));
    if (!value.is_integer()) return std::nullopt;
    return value.integer_text();
}

bool has_value(const Row& row, const std::string& field) {
    const Cell* cell = row.cell(field);
    return cell && !cell->display().empty();
}

std::string rows_text(int count) { return std::to_string(count) + "行"; }

}  // namespace

void ExactSum::add(std::string_view integer_text) {
    if (!is_integer_text(integer_text)) throw std::invalid_argument("not a decimal integer");
    const bool negative = integer_text.starts_with('-');
    const std::string magnitude =
        without_leading_zeros(std::string(integer_text.substr(negative ? 1 : 0)));
    if (negative == negative_) {
        digits_ = plus(digits_, magnitude);
    } else if (compare(digits_, magnitude) >= 0) {
        digits_ = minus(digits_, magnitude);
    } else {
        digits_ = minus(magnitude, digits_);
        negative_ = negative;
    }
    if (digits_ == "0") negative_ = false;
}

std::string ExactSum::grouped() const {
    std::string out;
    const std::size_t n = digits_.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits_[i];
    }
    return negative_ ? "-" + out : out;
}

const std::vector<RateFields>& rate_fields() {
    static const std::vector<RateFields> rates = {
        {"10%", "amount_10", "tax_10"},
        {"8%", "amount_8", "tax_8"},
    };
    return rates;
}

std::string sums_line(const Sheet& sheet) {
    if (sheet.rows.empty()) return "";
    ExactSum totals;
    ExactSum taxes;
    int counted = 0;
    int failed = 0;
    int unread = 0;
    int not_number = 0;
    int tax_not_number = 0;
    int unchecked = 0;
    for (const Row& row : sheet.rows) {
        if (row.not_read_yet) {
            ++unread;
            continue;
        }
        if (!row.ok()) {
            ++failed;
            continue;
        }
        const std::optional<std::string> total = integer_of(row.cell("total_amount"));
        if (!total) {
            ++not_number;
            continue;
        }
        ++counted;
        totals.add(*total);
        if (const std::optional<std::string> tax = integer_of(row.cell("tax_amount"))) {
            taxes.add(*tax);
        } else {
            ++tax_not_number;
        }
        const Cell* total_cell = row.cell("total_amount");
        const Cell* tax_cell = row.cell("tax_amount");
        if ((total_cell && total_cell->needs_review()) || (tax_cell && tax_cell->needs_review()))
            ++unchecked;
    }
    std::string line = "合計 金額 " + totals.grouped() + "円／税額 " + taxes.grouped() + "円（" +
                       rows_text(counted) + "）";
    // Per rate, when the sheet's rows say how much was taxed at which rate.
    for (const RateFields& rate : rate_fields()) {
        const bool any = std::any_of(sheet.rows.begin(), sheet.rows.end(), [&](const Row& row) {
            return row.ok() && !row.not_read_yet &&
                   (has_value(row, rate.amount_field) || has_value(row, rate.tax_field));
        });
        if (!any) continue;
        ExactSum amount;
        ExactSum tax;
        // A row with the rate's tax but no amount (or the other way round) would make the sums
        // of the pair disagree without a word: such rows are counted and said.
        int half = 0;
        for (const Row& row : sheet.rows) {
            if (!row.ok() || row.not_read_yet || !integer_of(row.cell("total_amount"))) continue;
            const std::optional<std::string> rate_amount = integer_of(row.cell(rate.amount_field));
            const std::optional<std::string> rate_tax = integer_of(row.cell(rate.tax_field));
            if (rate_amount) amount.add(*rate_amount);
            if (rate_tax) tax.add(*rate_tax);
            const bool neither =
                !has_value(row, rate.amount_field) && !has_value(row, rate.tax_field);
            if (!(rate_amount && rate_tax) && !neither) ++half;
        }
        line +=
            "\u3000" + rate.label + "対象 " + amount.grouped() + "円／税額 " + tax.grouped() + "円";
        if (half > 0) line += "（対象額か税額が空か数でない " + rows_text(half) + "）";
    }
    if (unchecked > 0) line += "\u3000金額か税額が未確認 " + rows_text(unchecked);
    std::vector<std::string> left_out;
    if (failed > 0) left_out.push_back("失敗 " + rows_text(failed));
    if (unread > 0) left_out.push_back("未読 " + rows_text(unread));
    if (not_number > 0) left_out.push_back("金額が空か数でない " + rows_text(not_number));
    if (!left_out.empty())
        line += "\u3000合計に含めない行 " + rows_text(failed + unread + not_number) + "（" +
                joined(left_out, "・") + "）";
    if (tax_not_number > 0)
        line += "\u3000税額が数でない " + rows_text(tax_not_number) + "は税額に含めていません";
    return line;
}

}  // namespace tavilo
