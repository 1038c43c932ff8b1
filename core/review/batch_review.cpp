// The review views of a batch result live with the review rules, so reading never depends
// on how responses are triaged.
#include <algorithm>

#include "core/reading/batch.h"
#include "core/review/triage.h"

namespace tavilo {

ReviewSummary PageResult::review() const { return summarize(raw ? *raw : Json::object()); }

std::vector<std::pair<std::string, int>> BatchResult::review_counts() const {
    std::vector<std::pair<std::string, int>> totals;
    for (const PageResult& result : results) {
        if (!result.ok()) continue;
        for (const auto& [action, count] : result.review().counts()) {
            if (count == 0) continue;
            const std::string& text = action_text(action);
            auto found = std::find_if(totals.begin(), totals.end(),
                                      [&](const auto& entry) { return entry.first == text; });
            if (found != totals.end()) {
                found->second += count;
            } else {
                totals.emplace_back(text, count);
            }
        }
    }
    return totals;
}

std::string BatchResult::headline() const {
    const std::size_t ok = ok_results().size();
    const std::size_t failed = results.size() - ok;
    std::string text = std::to_string(ok) + "ページを読み取りました";
    if (failed > 0) text += "（" + std::to_string(failed) + "ページは失敗）";
    const auto counts = review_counts();
    if (counts.empty()) return text + "。要確認の項目は今回はありません（全件の表で確認できます）";
    text += "。要確認 ";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) text += "／";
        text += counts[i].first + " " + std::to_string(counts[i].second) + "件";
    }
    return text;
}

}  // namespace tavilo
