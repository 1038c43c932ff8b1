// Windows counterpart of cp932.cpp (chosen by CMake on WIN32): the system's own code page 932,
// the very table that accounting software on Windows reads with.
#include "core/platform/cp932.h"
#include "core/platform/cp932_table.h"
#include "core/platform/windows_support.h"

namespace tavilo {
namespace {

constexpr UINT CODE_PAGE = 932;

}  // namespace

namespace cp932_table {

void check_converter() {
    if (!IsValidCodePage(CODE_PAGE))
        throw Cp932Unavailable(
            "この環境には Shift_JIS（CP932）の変換がないため書き出せません（コードページ 932 が"
            "ありません）");
}

std::string converter_bytes(char32_t code_point) {
    const wchar_t unit = static_cast<wchar_t>(code_point);
    char bytes[4] = {};
    BOOL defaulted = FALSE;
    // No best fit: U+00A5 must not quietly become a backslash, nor ① a 1.
    const int size = WideCharToMultiByte(CODE_PAGE, WC_NO_BEST_FIT_CHARS, &unit, 1, bytes,
                                         sizeof bytes, nullptr, &defaulted);
    if (size < 1 || size > 2 || defaulted) return {};
    // Only places that read back as the same code point.
    wchar_t back[2] = {};
    if (MultiByteToWideChar(CODE_PAGE, MB_ERR_INVALID_CHARS, bytes, size, back, 2) != 1 ||
        back[0] != unit)
        return {};
    return std::string(bytes, static_cast<std::size_t>(size));
}

}  // namespace cp932_table

std::optional<std::u32string> cp932_text(std::string_view bytes) {
    cp932_table::table();  // the same availability as writing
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
