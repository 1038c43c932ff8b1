#include "ui/qt_japanese.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tavilo {

QStringList qt_japanese_folders() {
    return {QDir(QCoreApplication::applicationDirPath()).filePath("translations"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

bool install_qt_japanese(QCoreApplication& app) {
    return install_qt_japanese(app, qt_japanese_folders());
}

bool install_qt_japanese(QCoreApplication& app, const QStringList& folders) {
    for (const QString& folder : folders) {
        if (folder.isEmpty()) continue;
        auto* translator = new QTranslator(&app);
        // The file name is explicit, so the system's language does not change the choice.
        if (translator->load(QT_JAPANESE_CATALOGUE, folder) &&
            QCoreApplication::installTranslator(translator))
            return true;
        delete translator;
    }
    return false;
}

void use_japanese_locale() { QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan)); }

}  // namespace tavilo
