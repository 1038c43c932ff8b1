// Windows counterpart of cp932.cpp (chosen by CMake on WIN32): the system's own code page 932,
// the very table that accounting software on Windows reads with.
#include <mutex>
#include <vector>

#include "core/platform/cp932.h"
#include "core/platform/windows_support.h"

namespace tavilo {
namespace {

constexpr UINT CODE_PAGE = 932;
constexpr std::uint16_t NO_PLACE = 0xFFFF;  // no character begins with byte FF

// Bytes per BMP code point (one byte below 0x100, else lead << 8 | trail), or NO_PLACE.
using Table = std::vector<std::uint16_t>;

Table build_table() {
    if (!IsValidCodePage(CODE_PAGE))
        throw Cp932Unavailable(
            "この環境には Shift_JIS（CP932）の変換がないため書き出せません（コードページ 932 が"
            "ありません）");
    Table table(0x10000, NO_PLACE);
    for (std::uint32_t cp = 0x20; cp < 0x10000; ++cp) {
        if (cp == 0x7F || (cp >= 0xD800 && cp < 0xE000)) continue;
        const wchar_t unit = static_cast<wchar_t>(cp);
        char bytes[4] = {};
        BOOL defaulted = FALSE;
        // No best fit: U+00A5 must not quietly become a backslash, nor ① a 1.
        const int size = WideCharToMultiByte(CODE_PAGE, WC_NO_BEST_FIT_CHARS, &unit, 1, bytes,
                                             sizeof bytes, nullptr, &defaulted);
        if (size < 1 || size > 2 || defaulted) continue;
        // Only places that read back as the same code point.
        wchar_t back[2] = {};
        if (MultiByteToWideChar(CODE_PAGE, MB_ERR_INVALID_CHARS, bytes, size, back, 2) != 1 ||
            back[0] != unit)
            continue;
        const auto first = static_cast<unsigned char>(bytes[0]);
        table[cp] =
            size == 1
                ? first
                : static_cast<std::uint16_t>(first << 8 | static_cast<unsigned char>(bytes[1]));
    }
    return table;
}

// Built once, on first use; read-only afterwards.
const Table& table() {
    static std::once_flag once;
    static Table built;
    std::call_once(once, [] { built = build_table(); });
    if (built.empty()) throw Cp932Unavailable("Shift_JIS（CP932）の変換表を作れませんでした");
    return built;
}

}  // namespace

std::optional<std::string> cp932_bytes(char32_t code_point) {
    if (code_point >= 0x10000) return std::nullopt;
    const std::uint16_t place = table()[code_point];
    if (place == NO_PLACE) return std::nullopt;
    if (place < 0x100) return std::string(1, static_cast<char>(place));
    return std::string{static_cast<char>(place >> 8), static_cast<char>(place & 0xFF)};
}

std::optional<std::u32string> cp932_text(std::string_view bytes) {
    table();  // the same availability as writing
    if (bytes.empty()) return std::u32string();
    const int size = MultiByteToWideChar(CODE_PAGE, MB_ERR_INVALID_CHARS, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring units(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CODE_PAGE, MB_ERR_INVALID_CHARS, bytes.data(),
                        static_cast<int>(bytes.size()), units.data(), size);
    // Code page 932 holds nothing outside the BMP: every unit is a code point.
    return std::u32string(units.begin(), units.end());
}

}  // namespace tavilo
