#include <gtest/gtest.h>

#include "core/action.h"

using namespace tavilo;

TEST(Action, TextsHintsAndOrder) {
    struct Case {
        Action action;
        const char* text;
        const char* hint;
    };
    const Case cases[] = {
        {Action::TYPE_IN, "打つ", "原本を見て入力してください"},
        {Action::CHOOSE, "選ぶ", "原本のどれが正しいか選んでください"},
        {Action::COMPARE, "見比べる", "原本と1文字ずつ見比べてください"},
    };
    ASSERT_EQ(ACTION_ORDER.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ACTION_ORDER[i], cases[i].action);
        EXPECT_EQ(action_text(cases[i].action), cases[i].text);
        EXPECT_EQ(ACTION_HINTS.at(cases[i].action), cases[i].hint);
        EXPECT_EQ(action_rank(cases[i].action), static_cast<int>(i));
    }
    EXPECT_EQ(ACTION_HINTS.size(), 3u);
}
