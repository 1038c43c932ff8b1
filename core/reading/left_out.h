#pragma once
// The files of a folder that a read leaves out, each named with why, for the window and
// tavilo-read: the plan itself only counts them in its line.
#include <string>
#include <vector>

#include "core/intake/pages.h"

namespace tavilo {

// "ファイル名: 理由" for each PDF the plan could not open or count, in the plan's order. The
// name is the file's own (no folder) and the reason is the plan's text.
std::vector<std::string> unreadable_file_lines(const FolderPlan& plan);

// "ファイル名: 読み取らない種類のファイルです（拡張子 .xlsx）" (or "（拡張子なし）") for each file
// skipped for its suffix, in the plan's order.
std::vector<std::string> skipped_file_lines(const FolderPlan& plan);

}  // namespace tavilo
