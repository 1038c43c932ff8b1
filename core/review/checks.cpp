#include "core/review/checks.h"

#include <QDate>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "core/register/registration_check.h"
#include "core/review/rate_checks.h"

namespace tavilo {
namespace {

using std::chrono::year_month_day;

constexpr std::string_view ISSUE_DATE = "issue_date";
constexpr std::string_view VENDOR = "vendor";
constexpr std::string_view TOTAL = "total_amount";
constexpr std::string_view TAX = "tax_amount";
constexpr std::string_view REGISTRATION_NUMBER = "registration_number";

using Wide = __int128;  // a total times 27 never overflows it

// What would be posted: a whole number of yen, never text the rules could not read nor a
// fraction; compared exactly, however large.
std::optional<long long> amount_of(const Row& row, std::string_view field) {
    const Cell* cell = row.cell(field);
    if (!cell) return std::nullopt;
    return whole_yen(cell->csv_value());
}

std::optional<double> number_of(const Row& row, std::string_view field) {
    const Cell* cell = row.cell(field);
    if (!cell) return std::nullopt;
    const Json value = cell->csv_value();
    if (!value.is_number() || !std::isfinite(value.as_double())) return std::nullopt;
    return value.as_double();
}

// Numbers that are no whole yen an integer holds (a fraction, more digits than any invoice):
// judged as reals, the tax within the total at either rate, one yen off at most.
std::optional<std::string_view> unposted_check(const Row& row) {
    const std::optional<double> total = number_of(row, TOTAL);
    const std::optional<double> tax = number_of(row, TAX);
    if (!total || !tax || (amount_of(row, TOTAL) && amount_of(row, TAX))) return std::nullopt;
    const double t = std::fabs(*total);
    const double x = std::fabs(*tax);
    if (*tax == 0) return std::nullopt;
    if (x > t) return TAX_EXCEEDS_TOTAL;
    if ((*total < 0) != (*tax < 0) || *total == 0) return TAX_RATE_MISMATCH;
    if (std::fabs(11 * x - t) <= 11 || std::fabs(27 * x - 2 * t) <= 27) return std::nullopt;
    if (27 * x >= 2 * t - 54 && 11 * x <= t + 22) return std::nullopt;
    return TAX_RATE_MISMATCH;
}

std::optional<year_month_day> date_of(const Row& row) {
    const Cell* cell = row.cell(ISSUE_DATE);
    if (!cell) return std::nullopt;
    const Json value = cell->csv_value();
    if (!value.is_string()) return std::nullopt;
    return iso_date(value.as_string());
}

std::optional<std::string> vendor_of(const Row& row) {
    const Cell* cell = row.cell(VENDOR);
    if (!cell) return std::nullopt;
    const Json value = cell->csv_value();
    if (!value.is_string()) return std::nullopt;
    std::string key = vendor_key(value.as_string());
    if (key.empty()) return std::nullopt;
    return key;
}

std::optional<std::string_view> tax_check(long long total, long long tax) {
    if (tax == 0) return total > 0 ? std::optional<std::string_view>(TAX_ZERO) : std::nullopt;
    if (tax_rate_of(total, tax) != TaxRate::none) return std::nullopt;
    const Wide t = total < 0 ? -Wide(total) : Wide(total);
    const Wide x = tax < 0 ? -Wide(tax) : Wide(tax);
    if (x > t) return TAX_EXCEEDS_TOTAL;
    return TAX_RATE_MISMATCH;
}

std::optional<std::string_view> date_check(const year_month_day& date,
                                           const year_month_day& today) {
    if (!today.ok()) return std::nullopt;
    if (date > today) return DATE_IN_FUTURE;
    year_month_day oldest = today - std::chrono::years{OLDEST_YEARS};
    // Seven years before a 29 February is the last day of that February.
    if (!oldest.ok())
        oldest = std::chrono::year_month_day_last(oldest.year(),
                                                  std::chrono::month_day_last(oldest.month()));
    if (date < oldest) return DATE_TOO_OLD;
    return std::nullopt;
}

bool set_check_reasons(Cell& cell, std::vector<std::string> reasons) {
    if (cell.check_reasons == reasons) return false;
    cell.check_reasons = std::move(reasons);
    if (cell.check_reasons.empty()) {
        if (cell.review_source == "check") {
            cell.action.reset();
            cell.review_source.clear();
        }
    } else if (!cell.action) {
        // COMPARE is the last action in priority: a cell the service flagged keeps its own.
        cell.action = Action::COMPARE;
        cell.review_source = "check";
    }
    return true;
}

}  // namespace

std::optional<long long> whole_yen(const Json& value) {
    if (value.is_integer()) {
        if (const std::optional<std::int64_t> yen = value.as_int64())
            return static_cast<long long>(*yen);
        return std::nullopt;
    }
    if (!value.is_real()) return std::nullopt;
    const double v = value.as_double();
    if (!std::isfinite(v) || std::trunc(v) != v || std::fabs(v) >= 9e15) return std::nullopt;
    return static_cast<long long>(v);
}

std::string vendor_key(std::string_view vendor) {
    const QString folded = QString::fromUtf8(vendor.data(), qsizetype(vendor.size()))
                               .normalized(QString::NormalizationForm_KC);
    QString key;
    for (QChar c : folded)
        if (!c.isSpace()) key += c;
    return key.toStdString();
}

std::optional<year_month_day> iso_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < spans[i].second; ++k) {
            const char c = text[spans[i].first + k];
            if (c < '0' || c > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    const year_month_day date{std::chrono::year{parts[0]},
                              std::chrono::month{static_cast<unsigned>(parts[1])},
                              std::chrono::day{static_cast<unsigned>(parts[2])}};
    if (!date.ok()) return std::nullopt;
    return date;
}

TaxRate tax_rate_of(long long total, long long tax) {
    if (tax == 0) return TaxRate::standard;
    if (total == 0 || (total < 0) != (tax < 0)) return TaxRate::none;
    const Wide t = total < 0 ? -Wide(total) : Wide(total);
    const Wide x = tax < 0 ? -Wide(tax) : Wide(tax);
    if (x > t) return TaxRate::none;
    const auto distance = [](Wide a, Wide b) { return a > b ? a - b : b - a; };
    // The tax of a tax-inclusive amount is t/11 at 10 % and 2t/27 at 8 %; each may be rounded
    // either way, so one yen off per rate still fits.
    if (distance(11 * x, t) <= 11) return TaxRate::standard;
    if (distance(27 * x, 2 * t) <= 27) return TaxRate::reduced;
    if (27 * x >= 2 * t - 54 && 11 * x <= t + 22) return TaxRate::mixed;
    return TaxRate::none;
}

year_month_day local_today() {
    const QDate today = QDate::currentDate();
    return year_month_day{std::chrono::year{today.year()},
                          std::chrono::month{static_cast<unsigned>(today.month())},
                          std::chrono::day{static_cast<unsigned>(today.day())}};
}

std::vector<CellRef> apply_checks(Sheet& sheet) {
    // Reasons per row and field, gathered first: duplicates depend on the other rows.
    std::vector<std::map<std::string_view, std::vector<std::string>>> found(sheet.rows.size());
    std::map<std::tuple<std::string, int, long long>, std::vector<std::size_t>> same_paper;
    for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
        const Row& row = sheet.rows[i];
        if (!row.ok()) continue;
        const std::optional<long long> total = amount_of(row, TOTAL);
        const std::optional<long long> tax = amount_of(row, TAX);
        if (has_rate_breakdown(row)) {
            for (auto& [field, reasons] : rate_check_reasons(row))
                for (std::string& reason : reasons) found[i][field].push_back(std::move(reason));
        } else if (const auto reason = unposted_check(row)) {
            found[i][TOTAL].emplace_back(*reason);
            found[i][TAX].emplace_back(*reason);
        } else if (total && tax) {
            // Without amounts per rate, the total and the tax must fit one rate or a mix; a tax
            // of 0 is the tax cell's alone.
            if (const auto reason = tax_check(*total, *tax)) {
                if (*reason != TAX_ZERO) found[i][TOTAL].emplace_back(*reason);
                found[i][TAX].emplace_back(*reason);
            }
        }
        const std::optional<year_month_day> date = date_of(row);
        if (date) {
            if (const auto reason = date_check(*date, sheet.checked_on))
                found[i][ISSUE_DATE].emplace_back(*reason);
        }
        if (const Cell* number = row.cell(REGISTRATION_NUMBER)) {
            const Json normal = number->csv_value();
            const Cell* vendor_cell = row.cell(VENDOR);
            const Json vendor_read = vendor_cell ? vendor_cell->csv_value() : Json("");
            const RegistrationCheck check = check_registration(
                sheet.issuers.get(), normal.is_string() ? normal.as_string() : "", date,
                vendor_read.is_string() ? vendor_read.as_string() : "");
            // Without a register only the form was checked: the sheet says so once, in its
            // notes, rather than on every number. A page without a number is no misreading to
            // compare but a paper that is no qualified invoice: its own outcome, not a flag.
            if (check.needs_review() && check.outcome != RegistrationOutcome::form_only &&
                check.outcome != RegistrationOutcome::no_number)
                // Its own text, with the registered name and dates for the person to compare.
                found[i][REGISTRATION_NUMBER].push_back(
                    check.details.empty() ? check.reason : check.reason + "　" + check.details);
        }
        const std::optional<std::string> vendor = vendor_of(row);
        if (vendor && date && total) {
            const int day = std::chrono::sys_days(*date).time_since_epoch().count();
            same_paper[{*vendor, day, *total}].push_back(i);
        }
    }
    // The date is what tells a second month's invoice of the same amount from a copy.
    for (const auto& [key, rows] : same_paper) {
        if (rows.size() < 2) continue;
        for (std::size_t i : rows) found[i][ISSUE_DATE].emplace_back(POSSIBLE_DUPLICATE);
    }
    std::vector<CellRef> changed;
    for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
        for (Cell& cell : sheet.rows[i].cells) {
            const auto reasons = found[i].find(cell.path);
            if (set_check_reasons(
                    cell, reasons == found[i].end() ? std::vector<std::string>{} : reasons->second))
                changed.push_back({&sheet.rows[i], &cell});
        }
    }
    return changed;
}

}  // namespace tavilo
