// The quota answer is read one way for the plan line, the spending question and tavilo-read:
// whole requests, never more than the figure allows, and unknown when it says nothing.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/service/quota.h"

using namespace tavilo;

namespace {

constexpr long long MOST = std::numeric_limits<long long>::max();

TEST(ReadQuota, TakesWholeRequestsAndNothingMore) {
    struct Case {
        const char* name;
        const char* answer;
        std::optional<long long> free_remaining;
        std::optional<long long> balance;
    };
    const Case cases[] = {
        {"integers", R"({"free": {"remaining": 37, "limit": 100}, "balance": 1200})", 37, 1200},
        {"whole reals", R"({"free": {"remaining": 37.0}, "balance": 5.0})", 37, 5},
        {"a part of a request allows none of it", R"({"free": {"remaining": 2.9}, "balance": 0.5})",
         2, 0},
        {"negative is none", R"({"free": {"remaining": -3}, "balance": -0.5})", 0, 0},
        {"beyond 64 bits",
         R"({"free": {"remaining": 123456789012345678901234567890}, "balance": 1})", MOST, 1},
        {"text is unknown", R"({"free": {"remaining": "37"}, "balance": 1})", std::nullopt, 1},
        {"missing figures are unknown", R"({"free": {}})", std::nullopt, std::nullopt},
        {"free not an object", R"({"free": 4, "balance": 2})", std::nullopt, 2},
        {"not an object at all", R"([1, 2])", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QuotaFigures figures = read_quota(parse_json(c.answer));
        EXPECT_EQ(figures.free_remaining, c.free_remaining);
        EXPECT_EQ(figures.balance, c.balance);
        EXPECT_EQ(figures.known(), c.free_remaining && c.balance);
    }
    const QuotaFigures large = read_quota(
        parse_json(R"({"free": {"remaining": 2.5}, "balance": 123456789012345678901234})"));
    EXPECT_EQ(large.free_text, "2");
    EXPECT_EQ(large.balance_text, "123456789012345678901234") << "shown exactly";
}

}  // namespace
