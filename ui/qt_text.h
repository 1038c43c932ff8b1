#pragma once
// Texts and paths between the core (UTF-8, std::filesystem) and Qt (UTF-16).
#include <QDir>
#include <QString>
#include <filesystem>
#include <string>

namespace tavilo {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// Paths travel as UTF-16 so that no local code page is involved.
inline std::filesystem::path to_path(const QString& text) {
    // Qt names files with "/" everywhere; messages from the core show paths as they come.
    return std::filesystem::path(QDir::toNativeSeparators(text).toStdU16String());
}

inline QString native(const std::filesystem::path& path) {
    return QDir::toNativeSeparators(QString::fromStdU16String(path.u16string()));
}

}  // namespace tavilo
