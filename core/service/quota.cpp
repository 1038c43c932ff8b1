#include "core/service/quota.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tavilo {

namespace {

// The digits of whole_requests(): an integer's own, however large.
std::string whole_requests_text(const Json& figure, std::optional<long long> count) {
    if (!count) return {};
    if (figure.is_integer() && *count > 0) return figure.integer_text();
    return std::to_string(*count);
}

std::optional<long long> whole_requests(const Json& figure) {
    constexpr long long MOST = std::numeric_limits<long long>::max();
    if (figure.is_integer()) {
        const std::string text = figure.integer_text();
        long long value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range) return text.front() == '-' ? 0 : MOST;
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return std::max(0LL, value);
    }
    if (figure.is_real()) {
        const double value = figure.as_double();
        if (!std::isfinite(value)) return std::nullopt;
        if (value <= 0) return 0;
        if (value >= 9.2e18) return MOST;
        return static_cast<long long>(std::floor(value));
    }
    return std::nullopt;
}

}  // namespace

QuotaFigures read_quota(const Json& amount) {
    if (!amount.is_object()) return {};
    QuotaFigures figures;
    const Json& free = amount["free"];
    if (free.is_object()) {
        figures.free_remaining = whole_requests(free["remaining"]);
        figures.free_text = whole_requests_text(free["remaining"], figures.free_remaining);
    }
    figures.balance = whole_requests(amount["balance"]);
    figures.balance_text = whole_requests_text(amount["balance"], figures.balance);
    return figures;
}

}  // namespace tavilo
