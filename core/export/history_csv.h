#pragma once
// The history of the review's corrections as a CSV file, in the form of the sheet's own CSV
// (UTF-8 with a byte order mark, CR LF): one record per change, oldest first, so every
// correction and its removal can be traced to who made it and when.
#include <filesystem>
#include <string>
#include <vector>

#include "core/review/saved_review.h"

namespace tavilo {

// "ページ", "項目", "日時", "変更した人", "変更前", "変更後", "操作".
std::vector<std::string> history_csv_header();
std::string history_csv_bytes(const std::vector<HistoryEntry>& entries);
// Written whole or not at all; throws CsvWriteError.
void write_history_csv(const std::vector<HistoryEntry>& entries, const std::filesystem::path& path);

}  // namespace tavilo
