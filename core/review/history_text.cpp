#include "core/review/history_text.h"

#include "core/platform/local_time.h"

namespace tavilo {

std::string history_line(const HistoryEntry& entry) {
    // To the minute: the panel is narrow, and the exported history keeps the seconds.
    const std::string when = local_time_text(entry.saved_at).substr(0, 16);
    return when + " " + (entry.who.empty() ? "（名前なし）" : entry.who) + ": 「" +
           shown_value(entry, entry.before) + "」→「" + shown_value(entry, entry.after) + "」（" +
           history_action(entry) + "）";
}

std::string recent_history_text(const std::vector<HistoryEntry>& entries, std::size_t count) {
    std::string text;
    std::size_t shown = 0;
    for (auto it = entries.rbegin(); it != entries.rend() && shown < count; ++it, ++shown) {
        if (!text.empty()) text += '\n';
        text += history_line(*it);
    }
    return text;
}

std::string arrived_text(const std::string& who, const std::string& first_place, int more) {
    std::string text = (who.empty() ? std::string("ほかの人") : who + "さん") + "が " +
                       first_place + " を変更しました";
    if (more > 0) text += "（ほか" + std::to_string(more) + "件）";
    return text;
}

}  // namespace tavilo
