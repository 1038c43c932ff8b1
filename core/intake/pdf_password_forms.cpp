#include "core/intake/pdf_password_forms.h"

#include <QChar>
#include <QList>
#include <QString>
#include <algorithm>
#include <array>

namespace tavilo {
namespace {

// RFC 3454, Appendix B.1: "commonly mapped to nothing" (soft hyphen, joiners, variation
// selectors, the byte order mark). https://www.rfc-editor.org/rfc/rfc3454#appendix-B.1
bool maps_to_nothing(char32_t c) {
    constexpr std::array<char32_t, 12> singles = {0x00AD, 0x034F, 0x1806, 0x180B, 0x180C, 0x180D,
                                                  0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0};
    return std::find(singles.begin(), singles.end() - 1, c) != singles.end() - 1 ||
           (c >= 0xFE00 && c <= 0xFE0F);
}

// RFC 3454, Appendix C.1.2: non-ASCII spaces, which SASLprep maps to U+0020 (RFC 4013,
// section 2.1). https://www.rfc-editor.org/rfc/rfc4013#section-2.1
bool is_non_ascii_space(char32_t c) {
    return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

constexpr std::size_t MAX_PASSWORD_BYTES = 127;

}  // namespace

std::string pdf_saslprep_password(std::string_view utf8) {
    const QString typed = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    std::u32string mapped;
    for (const char32_t c : typed.toUcs4()) {
        // U+200B is in both tables; as a space it is kept as one, as libidn's SASLprep does.
        if (is_non_ascii_space(c))
            mapped.push_back(U' ');
        else if (!maps_to_nothing(c))
            mapped.push_back(c);
    }
    // Stringprep normalises by the Unicode version it was written on (RFC 3454, section 4),
    // leaving characters assigned since then as they are.
    const QString normal = QString::fromUcs4(mapped.data(), static_cast<qsizetype>(mapped.size()))
                               .normalized(QString::NormalizationForm_KC, QChar::Unicode_3_2);
    std::string bytes = normal.toStdString();
    if (bytes.size() > MAX_PASSWORD_BYTES) bytes.resize(MAX_PASSWORD_BYTES);
    return bytes;
}

}  // namespace tavilo
