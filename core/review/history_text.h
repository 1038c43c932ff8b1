#pragma once
// A cell's history as the queue's panel shows it.
#include <string>
#include <vector>

#include "core/review/saved_review.h"

namespace tavilo {

// "2026-08-10 09:30 佐藤: 「¥165,000-」→「165000」（訂正）", one line per change.
std::string history_line(const HistoryEntry& entry);
// The latest `count` changes, newest first, one per line; empty without any.
std::string recent_history_text(const std::vector<HistoryEntry>& entries, std::size_t count);

// "佐藤さんが 3行目 金額 を変更しました", "…ほか2件" for more changes at once.
std::string arrived_text(const std::string& who, const std::string& first_place, int more);

}  // namespace tavilo
