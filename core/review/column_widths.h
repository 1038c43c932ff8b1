#pragma once
// The results table's column widths: how the columns share the table's visible width, and the
// widths the person set by dragging a header edge, kept beside the ledger for later starts.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavilo {

// No column is made narrower than this, whatever the room; the table then scrolls sideways.
inline constexpr int MIN_COLUMN_WIDTH_PX = 64;

// Widths that fill `visible` pixels. A column with a kept width keeps it; the others share the
// rest: when their wanted widths fit, each gets its wanted width and the room left over in
// proportion to it; when they do not, the narrow ones keep their wanted width and the wide ones
// share the remainder equally (so one long vendor or note never squeezes the date or the
// amounts), none below `minimum`. The widths sum to `visible` unless the kept widths and the
// minimum leave no room.
std::vector<int> share_column_widths(const std::vector<int>& wanted,
                                     const std::vector<std::optional<int>>& kept, int visible,
                                     int minimum = MIN_COLUMN_WIDTH_PX);

// Widths the person set, by column key ("page", a field name, "note").
using KeptColumnWidths = std::map<std::string, int>;

// table_columns.json in the application's data folder.
std::filesystem::path default_column_widths_path();

// The kept widths; none when there is no file or it cannot be read (the columns are then fitted
// as at a first start). Widths below the minimum or absurdly large are left out.
KeptColumnWidths load_column_widths(const std::filesystem::path& path = {});

// Replaces the file whole, owner-only like every file the tool keeps. Throws FileWriteError.
void save_column_widths(const KeptColumnWidths& widths, const std::filesystem::path& path = {});

}  // namespace tavilo
