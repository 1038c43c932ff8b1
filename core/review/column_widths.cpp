#include "core/review/column_widths.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <numeric>
#include <sstream>

#include "core/base/json.h"
#include "core/platform/folders.h"
#include "core/platform/whole_file.h"

namespace tavilo {

namespace {

// Wider than any screen: a width beyond this in the file is no width a person dragged.
constexpr long long MAX_KEPT_WIDTH_PX = 20000;

// Adds `extra` pixels to the columns in proportion to their widths; the pixels that rounding
// leaves go one each to the first columns.
void widen_in_proportion(std::vector<int>& widths, const std::vector<std::size_t>& columns,
                         long long extra) {
    long long total = 0;
    for (std::size_t c : columns) total += widths[c];
    if (columns.empty() || extra <= 0) return;
    long long given = 0;
    for (std::size_t c : columns) {
        const long long share =
            total > 0 ? extra * widths[c] / total : extra / static_cast<long long>(columns.size());
        widths[c] += static_cast<int>(share);
        given += share;
    }
    for (std::size_t i = 0; given < extra; i = (i + 1) % columns.size(), ++given)
        widths[columns[i]] += 1;
}

}  // namespace

std::vector<int> share_column_widths(const std::vector<int>& wanted,
                                     const std::vector<std::optional<int>>& kept, int visible,
                                     int minimum) {
    std::vector<int> widths(wanted.size(), minimum);
    std::vector<std::size_t> free;
    long long room = visible;
    for (std::size_t c = 0; c < wanted.size(); ++c) {
        if (c < kept.size() && kept[c]) {
            widths[c] = std::max(minimum, *kept[c]);
            room -= widths[c];
        } else {
            widths[c] = std::max(minimum, wanted[c]);
            free.push_back(c);
        }
    }
    if (free.empty()) return widths;
    long long wanted_total = 0;
    for (std::size_t c : free) wanted_total += widths[c];
    if (wanted_total <= room) {
        widen_in_proportion(widths, free, room - wanted_total);
        return widths;
    }
    // Too little room: the narrowest first, each taking its wanted width while that is no more
    // than an equal share of what is left; the rest split what remains.
    std::vector<std::size_t> by_width = free;
    std::stable_sort(by_width.begin(), by_width.end(),
                     [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });
    std::size_t next = 0;
    long long left = room;
    while (next < by_width.size()) {
        const long long count = static_cast<long long>(by_width.size() - next);
        if (widths[by_width[next]] * count > left) break;
        left -= widths[by_width[next]];
        ++next;
    }
    const std::vector<std::size_t> sharing(by_width.begin() + static_cast<long>(next),
                                           by_width.end());
    const long long count = static_cast<long long>(sharing.size());
    const long long share = left / count;
    if (share < minimum) {
        for (std::size_t c : sharing) widths[c] = minimum;  // no room: the table scrolls
        return widths;
    }
    for (std::size_t c : sharing) widths[c] = static_cast<int>(share);
    // The pixels the division left, one each to the shared columns in table order.
    std::vector<std::size_t> in_order = sharing;
    std::sort(in_order.begin(), in_order.end());
    for (long long i = 0; i < left - share * count; ++i) widths[in_order[i]] += 1;
    return widths;
}

std::filesystem::path default_column_widths_path() {
    return application_data_folder() / "table_columns.json";
}

KeptColumnWidths load_column_widths(const std::filesystem::path& path) {
    const std::filesystem::path file = path.empty() ? default_column_widths_path() : path;
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    KeptColumnWidths widths;
    try {
        const Json kept = parse_json(text.str());
        const Json& columns = kept["widths"];
        if (!columns.is_object()) return {};
        for (const auto& [key, value] : columns.as_object()) {
            const std::optional<std::int64_t> width =
                value.is_integer() ? value.as_int64() : std::nullopt;
            if (width && *width >= MIN_COLUMN_WIDTH_PX && *width <= MAX_KEPT_WIDTH_PX)
                widths[key] = static_cast<int>(*width);
        }
    } catch (const std::exception&) {
        return {};  // damaged: the columns are fitted again, and the next drag writes it anew
    }
    return widths;
}

void save_column_widths(const KeptColumnWidths& widths, const std::filesystem::path& path) {
    Json columns = Json::object();
    for (const auto& [key, width] : widths) columns.set(key, Json(static_cast<long long>(width)));
    Json kept = Json::object();
    kept.set("widths", std::move(columns));
    write_file_whole(path.empty() ? default_column_widths_path() : path,
                     write_json_compact(kept) + "\n", FileAccess::owner_only);
}

}  // namespace tavilo
