#pragma once
// Numbers and dates as invoices and receipts print them, for the page generators.
#include <string>

namespace tavilo::testkit {

// "1,234,567".
inline std::string grouped(long long value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Digits, comma and minus in their full-width forms, as some registers print them.
inline std::string full_width(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        if (c >= '0' && c <= '9') {
            out += "\xEF\xBC";  // U+FF10..U+FF19
            out += char(0x90 + (c - '0'));
        } else if (c == ',') {
            out += "，";
        } else if (c == '-') {
            out += "－";
        } else {
            out += c;
        }
    }
    return out;
}

inline std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// "2026-08-10".
inline std::string iso(int y, int m, int d) {
    return std::to_string(y) + "-" + two(m) + "-" + two(d);
}

}  // namespace tavilo::testkit
