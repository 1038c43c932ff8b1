#pragma once
// The three human actions for a doubtful value, shared by the review model and the window.
#include <array>
#include <map>
#include <string>

namespace tavilo {

enum class Action { TYPE_IN, CHOOSE, COMPARE };

// Fixed priority order: review items, counts, headlines, the legend and the queue follow it.
inline constexpr std::array<Action, 3> ACTION_ORDER = {Action::TYPE_IN, Action::CHOOSE,
                                                       Action::COMPARE};

// The text the window shows for an action.
inline const std::string& action_text(Action action) {
    static const std::string texts[] = {"打つ", "選ぶ", "見比べる"};
    return texts[static_cast<int>(action)];
}

// What the person has to do, one instruction per action.
inline const std::map<Action, std::string> ACTION_HINTS = {
    {Action::TYPE_IN, "原本を見て入力してください"},
    {Action::CHOOSE, "原本のどれが正しいか選んでください"},
    {Action::COMPARE, "原本と1文字ずつ見比べてください"},
};

// Position in ACTION_ORDER, for sorting.
inline int action_rank(Action action) { return static_cast<int>(action); }

}  // namespace tavilo
