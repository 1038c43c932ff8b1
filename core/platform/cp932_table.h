#pragma once
// The table of code page 932 behind cp932_bytes, built the same way on every system
// (cp932_table.cpp) from the converter that the system's own source supplies: cp932.cpp (Qt's)
// or cp932_windows.cpp (the system's code page).
#include <cstdint>
#include <string>
#include <vector>

namespace tavilo::cp932_table {

inline constexpr std::uint16_t NO_PLACE = 0xFFFF;  // no character begins with byte FF

// Bytes per BMP code point (one byte below 0x100, else lead << 8 | trail), or NO_PLACE. The code
// page holds nothing outside the BMP.
using Table = std::vector<std::uint16_t>;

// Built once, on first use; read-only afterwards. Throws Cp932Unavailable.
const Table& table();

// Supplied by the system's source. Throws Cp932Unavailable, saying what is missing, when the
// system has no converter for the code page.
void check_converter();

// Supplied by the system's source: the converter's one or two bytes for code_point when they
// read back as the same code point; else empty (no place, a substitute or a one-way mapping).
std::string converter_bytes(char32_t code_point);

}  // namespace tavilo::cp932_table
