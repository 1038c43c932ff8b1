#include "core/platform/cp932.h"

#include <QList>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>

#include "core/platform/cp932_table.h"

namespace tavilo {
namespace {

// ICU's name for Microsoft's table. Debian's Qt reaches ICU for it; its "Shift_JIS" is the same
// table. Measured: ① ㈱ Ⅰ and the NEC-selected IBM kanji (U+7E8A → FA5C) have places,
// U+2212, U+301C, U+00A5 and emoji have none.
constexpr const char* CODEC = "windows-31j";

// Not QString::fromUcs4, which drops a leading U+FEFF.
QString one_code_point(char32_t code_point) {
    QString text;
    text.append(QStringView(QChar::fromUcs4(code_point)));
    return text;
}

}  // namespace

namespace cp932_table {

void check_converter() {
    QStringEncoder probe(CODEC);
    if (!probe.isValid())
        throw Cp932Unavailable(
            "この環境には Shift_JIS（CP932）の変換がないため書き出せません（Qt に ICU "
            "がありません）");
}

std::string converter_bytes(char32_t code_point) {
    QStringEncoder encode(CODEC, QStringConverter::Flag::Stateless);
    const QByteArray bytes = encode.encode(one_code_point(code_point));
    // An error leaves out the character or writes a substitute (FC FC): no place.
    if (encode.hasError() || bytes.isEmpty() || bytes.size() > 2) return {};
    // Only places that read back as the same code point: never a one-way mapping (ICU
    // writes U+F86F as 87 82, which reads back as №).
    QStringDecoder decode(CODEC, QStringConverter::Flag::Stateless);
    const QString back = decode.decode(bytes);
    if (decode.hasError() || back != one_code_point(code_point)) return {};
    return bytes.toStdString();
}

}  // namespace cp932_table

std::optional<std::u32string> cp932_text(std::string_view bytes) {
    cp932_table::table();  // the same availability as writing
    QStringDecoder decode(CODEC, QStringConverter::Flag::Stateless);
    const QString text = decode.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decode.hasError()) return std::nullopt;
    const QList<uint> ucs4 = text.toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

}  // namespace tavilo
