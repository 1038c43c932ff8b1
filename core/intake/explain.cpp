#include "core/intake/explain.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <array>

namespace tavilo {
namespace {

// A library line containing `contains` (empty: any line) from `source` ("image": any image
// format; "pdf") has the cause `cause`. The first matching row wins, so specific rows come
// before the format's catch-all. The library's line follows the cause unless `detail` is off.
struct Cause {
    std::string_view source;
    std::string_view contains;
    std::string_view cause;
    bool detail = true;
};

constexpr std::string_view OUT_OF_MEMORY = "メモリが足りません";

constexpr std::array CAUSES = {
    Cause{"image", "out of memory", OUT_OF_MEMORY},
    Cause{"jpeg", "Premature end", "画像が途中で切れています"},
    // libjpeg's own limit on a side (JERR_IMAGE_TOO_BIG), met before any pixel count of ours.
    Cause{"jpeg", "Maximum supported image dimension", "画素数が多すぎます"},
    Cause{"jpeg", "Unsupported JPEG",
          "この種類の JPEG（ロスレス・12ビットなど）には対応していません"},
    Cause{"jpeg", "", "JPEG の中身が壊れています"},
    Cause{"png", "", "PNG の中身が壊れています"},
    // libtiff names compressions and layouts it has no decoder for this way.
    Cause{"tiff", "not implemented", "この種類の TIFF（圧縮方式など）には対応していません"},
    Cause{"tiff", "", "TIFF の中身が壊れています"},
    Cause{"webp", "", "WebP の中身が壊れています"},
    Cause{"bmp", "", "BMP の中身が壊れているか、対応していない種類です"},
    Cause{"image", "", "画像を読み取れませんでした"},
    Cause{"pdf", explain::PDF_NEEDS_PASSWORD, explain::PDF_LOCKED, false},
    Cause{"pdf", explain::PDF_PASSWORD_REFUSED, explain::PDF_WRONG_PASSWORD, false},
    Cause{"pdf", "out of memory", OUT_OF_MEMORY},
    Cause{"pdf", "cannot open ", "PDF を開けません"},
    Cause{"pdf", "does not exist", "PDF にそのページがありません"},
    Cause{"pdf", "", "PDF が壊れています"},
};

// Texts that libjpeg reports as warnings (jerror.h, JWRN_*) and libtiff as errors it goes on
// after: libvips puts both in its error buffer, before the error that made the image fail. A
// cut JPEG's "Premature end of JPEG file" is a warning too, but it is the cause when nothing
// else is said, so it stays.
constexpr std::array<std::string_view, 12> WARNING_TEXTS = {
    "Corrupt JPEG data:",
    "Warning: unknown JFIF revision number",
    "Invalid SOS parameters for sequential JPEG",
    "Inconsistent progression sequence",
    "Unknown Adobe color transform code",
    "Application transferred too many scanlines",
    // libtiff on a tag it cannot take: the directory is read on without it.
    "and thus tag is not read from file",
    "; tag ignored",
    "; tag trimmed",
    "(not supported by codec)",
    "value incorrectly truncated during reading",
    "Unknown field with tag",
};

bool is_warning(const QString& line) {
    for (const std::string_view text : WARNING_TEXTS)
        if (line.contains(QLatin1String(text.data(), static_cast<qsizetype>(text.size()))))
            return true;
    return false;
}

// ImageMagick ends its texts with the quoted file name (empty for bytes in memory) and the
// place in its sources: "improper image header `' @ error/bmp.c/ReadBMPImage/637".
QString without_magick_location(QString line) {
    static const QRegularExpression location(QStringLiteral("\\s*(`[^']*')?\\s*@ \\w+/\\S+$"));
    return line.remove(location);
}

std::string explained(std::string_view source, std::string_view format,
                      std::string_view library_text) {
    const std::string line = first_line(cause_line(library_text), explain::MAX_TEXT_CHARS);
    for (const Cause& row : CAUSES) {
        if (row.source != source && row.source != format) continue;
        if (!row.contains.empty() && line.find(row.contains) == std::string::npos) continue;
        std::string text(row.cause);
        if (!row.detail || line.empty()) return text;
        // The cause is short; the library's line gets what is left of the limit.
        const auto cause_chars = static_cast<std::size_t>(QString::fromUtf8(text).size());
        return text + "（" + first_line(line, explain::MAX_TEXT_CHARS - cause_chars - 2) + "）";
    }
    return std::string(library_text);  // unreachable: each source ends with a catch-all
}

}  // namespace

std::string explain_image_failure(std::string_view format, std::string_view library_text) {
    return explained("image", format, library_text);
}

std::string explain_pdf_failure(std::string_view library_text) {
    return explained("pdf", "pdf", library_text);
}

std::string cause_line(std::string_view library_text) {
    const QString whole =
        QString::fromUtf8(library_text.data(), static_cast<qsizetype>(library_text.size()));
    QString first;
    for (const QString& part : QString(whole).replace(u'\r', u'\n').split(u'\n')) {
        const QString line = without_magick_location(part.trimmed());
        if (line.isEmpty()) continue;
        if (first.isEmpty()) first = line;
        if (!is_warning(line)) return line.toStdString();
    }
    return first.toStdString();
}

std::string_view skipped_suffix_hint(std::string_view lower_suffix) {
    // Many phones save their photographs as HEIC; such a file is left out like any other kind,
    // and the person can have it as JPEG or PNG in a moment.
    if (lower_suffix == ".heic" || lower_suffix == ".heif")
        return "HEIC は読めないので JPEG か PNG に変換してください";
    return {};
}

std::string first_line(std::string_view text, std::size_t max_chars) {
    // Invalid bytes become U+FFFD on the way in.
    QString whole = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    whole.replace(u'\r', u'\n');
    for (QString line : whole.split(u'\n', Qt::SkipEmptyParts)) {
        for (QChar& c : line)
            if (c.category() == QChar::Other_Control) c = u' ';
        line = line.trimmed();
        if (line.isEmpty()) continue;
        const QList<uint> chars = line.toUcs4();
        if (static_cast<std::size_t>(chars.size()) > max_chars && max_chars > 0) {
            QList<uint> cut = chars.first(static_cast<qsizetype>(max_chars - 1));
            cut.push_back(0x2026);
            line = QString::fromUcs4(reinterpret_cast<const char32_t*>(cut.data()), cut.size());
        }
        return line.toStdString();
    }
    return {};
}

}  // namespace tavilo
