#include "core/platform/cp932_table.h"

#include <mutex>
#include <optional>

#include "core/platform/cp932.h"

namespace tavilo {
namespace cp932_table {
namespace {

Table build_table() {
    check_converter();
    Table table(0x10000, NO_PLACE);
    for (char32_t cp = 0x20; cp < 0x10000; ++cp) {
        if (cp == 0x7F || (cp >= 0xD800 && cp < 0xE000)) continue;
        const std::string bytes = converter_bytes(cp);
        if (bytes.empty()) continue;
        const auto first = static_cast<unsigned char>(bytes[0]);
        table[cp] =
            bytes.size() == 1
                ? first
                : static_cast<std::uint16_t>(first << 8 | static_cast<unsigned char>(bytes[1]));
    }
    return table;
}

}  // namespace

// 0.14-0.24 s on the 2-core machine with Qt's converter.
const Table& table() {
    static std::once_flag once;
    static Table built;
    std::call_once(once, [] { built = build_table(); });
    if (built.empty()) throw Cp932Unavailable("Shift_JIS（CP932）の変換表を作れませんでした");
    return built;
}

}  // namespace cp932_table

std::optional<std::string> cp932_bytes(char32_t code_point) {
    if (code_point >= 0x10000) return std::nullopt;
    const std::uint16_t place = cp932_table::table()[code_point];
    if (place == cp932_table::NO_PLACE) return std::nullopt;
    if (place < 0x100) return std::string(1, static_cast<char>(place));
    return std::string{static_cast<char>(place >> 8), static_cast<char>(place & 0xFF)};
}

}  // namespace tavilo
