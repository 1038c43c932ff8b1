#include "core/export/posting.h"

#include <cmath>
#include <cstdint>

#include "core/export/input_credit.h"
#include "core/register/registration_check.h"
#include "core/review/checks.h"
#include "core/review/rate_checks.h"
#include "core/service/fields.h"

namespace tavilo {
namespace {

constexpr std::string_view ISSUE_DATE = "issue_date";
constexpr std::string_view VENDOR = "vendor";
constexpr std::string_view TOTAL = "total_amount";
constexpr std::string_view TAX = "tax_amount";
constexpr std::string_view REGISTRATION_NUMBER = "registration_number";

// A whole number of yen, exactly; a real without a fraction counts, and so does text that is
// nothing but half-width digits (an answer without a normalised value).
std::optional<long long> yen_of(const Json& value) {
    if (value.is_string()) {
        const std::string& text = value.as_string();
        const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
        if (text.size() == first || text.size() - first > 15) return std::nullopt;
        long long yen = 0;
        for (std::size_t i = first; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            yen = yen * 10 + (text[i] - '0');
        }
        return first ? -yen : yen;
    }
    return whole_yen(value);
}

Json value_of(const Row& row, std::string_view field) {
    const Cell* cell = row.cell(field);
    return cell ? cell->csv_value() : Json();
}

bool is_empty(const Json& value) {
    return value.is_null() || (value.is_string() && value.as_string().empty());
}

std::string shown(const Row& row, std::string_view field) {
    const Cell* cell = row.cell(field);
    const std::string label = field_label(std::string(field));
    if (!cell || cell->display().empty()) return label + "（空）";
    return label + "「" + cell->display() + "」";
}

// The lines of the amounts per rate, when each rate's tax fits its amount one way and they add
// up to the total; none otherwise.
std::optional<std::vector<PostingLine>> rate_lines(const Row& row, long long total) {
    std::vector<PostingLine> lines;
    long long sum = 0;
    for (const RateFields& rate : RATE_FIELDS) {
        const std::optional<long long> amount = yen_of(value_of(row, rate.amount));
        const std::optional<long long> tax = yen_of(value_of(row, rate.tax));
        if (!amount && !tax) continue;
        if (!amount || !tax) return std::nullopt;
        if (*amount == 0 && *tax == 0) continue;
        long long included = 0;
        if (tax_fits_included(*amount, *tax, rate.percent))
            included = *amount;
        else if (tax_fits_excluded(*amount, *tax, rate.percent))
            included = *amount + *tax;
        else
            return std::nullopt;
        sum += included;
        lines.push_back(
            {rate.percent == 10 ? LineKind::standard : LineKind::reduced, included, *tax});
    }
    if (lines.empty() || sum != total) return std::nullopt;
    return lines;
}

// Whether the registration number makes the page a qualified invoice, and whether that is
// still open.
void judge_credit(const Row& row, const IssuerRegister* issuers, Posting& posting) {
    const Json date_value = value_of(row, ISSUE_DATE);
    const std::optional<std::chrono::year_month_day> date =
        date_value.is_string() ? iso_date(date_value.as_string()) : std::nullopt;
    const Cell* number = row.cell(REGISTRATION_NUMBER);
    const int transitional = date ? transitional_percent(*date) : 0;
    if (!number) {
        // Read before registration numbers were: nothing says the invoice is qualified.
        posting.credit_percent = transitional;
        posting.credit_pending = transitional < 100;
        return;
    }
    const Json normal = number->csv_value();
    const Json vendor = value_of(row, VENDOR);
    const RegistrationCheck check =
        check_registration(issuers, normal.is_string() ? normal.as_string() : "", date,
                           vendor.is_string() ? vendor.as_string() : "");
    const bool reviewed = !number->needs_review();
    switch (check.outcome) {
        case RegistrationOutcome::qualified:
            posting.credit_percent = 100;
            return;
        // Registered on the date; the name or the date is the person's to compare.
        case RegistrationOutcome::name_differs:
        case RegistrationOutcome::name_unknown:
        case RegistrationOutcome::no_date:
            if (reviewed && check.outcome != RegistrationOutcome::no_date) {
                posting.credit_percent = 100;
                return;
            }
            break;
        // The register says no: the transitional share, a settled matter once reviewed.
        case RegistrationOutcome::no_number:
        case RegistrationOutcome::not_found:
        case RegistrationOutcome::registered_later:
        case RegistrationOutcome::ended:
            posting.credit_percent = transitional;
            posting.credit_pending = !reviewed && transitional < 100;
            return;
        case RegistrationOutcome::misread:
        case RegistrationOutcome::form_only:
            break;
    }
    posting.credit_percent = transitional;
    posting.credit_pending = transitional < 100;
}

}  // namespace

bool Posting::taxed() const {
    for (const PostingLine& line : lines)
        if (line.kind != LineKind::untaxed) return true;
    return false;
}

Posting posting_of(const Row& row, const IssuerRegister* issuers) {
    Posting posting;
    const Json date = value_of(row, ISSUE_DATE);
    if (!date.is_string() || !iso_date(date.as_string()))
        posting.unreadable.push_back(shown(row, ISSUE_DATE));
    const std::optional<long long> total = yen_of(value_of(row, TOTAL));
    const std::optional<long long> tax = yen_of(value_of(row, TAX));
    if (!total) posting.unreadable.push_back(shown(row, TOTAL));
    if (!tax) posting.unreadable.push_back(shown(row, TAX));
    for (const RateFields& rate : RATE_FIELDS)
        for (std::string_view field : {rate.amount, rate.tax})
            if (const Json value = value_of(row, field); !is_empty(value) && !yen_of(value))
                posting.unreadable.push_back(shown(row, field));
    if (!posting.unreadable.empty()) return posting;

    posting.total = *total;
    posting.credit_note = *total < 0;
    if (auto lines = rate_lines(row, *total)) {
        posting.lines = std::move(*lines);
    } else if (*tax == 0 && *total != 0) {
        posting.lines = {{LineKind::untaxed, *total, 0}};
    } else {
        const TaxRate rate = tax_rate_of(*total, *tax);
        posting.rate_unknown = rate != TaxRate::standard && rate != TaxRate::reduced;
        posting.lines = {
            {rate == TaxRate::reduced ? LineKind::reduced : LineKind::standard, *total, *tax}};
    }
    if (posting.taxed()) judge_credit(row, issuers, posting);
    return posting;
}

}  // namespace tavilo
