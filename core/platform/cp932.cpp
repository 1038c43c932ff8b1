#include "core/platform/cp932.h"

#include <QList>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>
#include <array>
#include <mutex>
#include <vector>

namespace tavilo {
namespace {

// ICU's name for Microsoft's table. Debian's Qt reaches ICU for it; its "Shift_JIS" is the same
// table. Measured: ① ㈱ Ⅰ and the NEC-selected IBM kanji (U+7E8A → FA5C) have places,
// U+2212, U+301C, U+00A5 and emoji have none.
constexpr const char* CODEC = "windows-31j";
constexpr std::uint16_t NO_PLACE = 0xFFFF;  // no character begins with byte FF

// Bytes per BMP code point (one byte below 0x100, else lead << 8 | trail), or NO_PLACE. The code
// page holds nothing outside the BMP.
using Table = std::vector<std::uint16_t>;

// Not QString::fromUcs4, which drops a leading U+FEFF.
QString one_code_point(char32_t code_point) {
    QString text;
    text.append(QStringView(QChar::fromUcs4(code_point)));
    return text;
}

Table build_table() {
    QStringEncoder probe(CODEC);
    if (!probe.isValid())
        throw Cp932Unavailable(
            "この環境には Shift_JIS（CP932）の変換がないため書き出せません（Qt に ICU "
            "がありません）");
    Table table(0x10000, NO_PLACE);
    for (char32_t cp = 0x20; cp < 0x10000; ++cp) {
        if (cp == 0x7F || (cp >= 0xD800 && cp < 0xE000)) continue;
        QStringEncoder encode(CODEC, QStringConverter::Flag::Stateless);
        const QByteArray bytes = encode.encode(one_code_point(cp));
        // An error leaves out the character or writes a substitute (FC FC): no place.
        if (encode.hasError() || bytes.isEmpty() || bytes.size() > 2) continue;
        // Only places that read back as the same code point: never a one-way mapping (ICU
        // writes U+F86F as 87 82, which reads back as №).
        QStringDecoder decode(CODEC, QStringConverter::Flag::Stateless);
        const QString back = decode.decode(bytes);
        if (decode.hasError() || back != one_code_point(cp)) continue;
        const auto first = static_cast<unsigned char>(bytes[0]);
        table[cp] =
            bytes.size() == 1
                ? first
                : static_cast<std::uint16_t>(first << 8 | static_cast<unsigned char>(bytes[1]));
    }
    return table;
}

// Built once, on first use (0.14-0.24 s on the 2-core machine); read-only afterwards.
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
    QStringDecoder decode(CODEC, QStringConverter::Flag::Stateless);
    const QString text = decode.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decode.hasError()) return std::nullopt;
    const QList<uint> ucs4 = text.toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

}  // namespace tavilo
