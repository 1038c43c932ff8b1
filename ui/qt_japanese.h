#pragma once
// Qt's own texts (message box buttons, file dialogs) in Japanese, and Japanese dates and numbers,
// whatever the system language.
#include <QString>
#include <QStringList>

class QCoreApplication;

namespace tavilo {

// The catalogue of Qt's own texts; it holds QPlatformTheme's "&Yes"/"&No" and QFileDialog's
// labels. (qt_ja.qm only names qtbase_ja and qtmultimedia_ja, which the window does not use.)
inline constexpr const char* QT_JAPANESE_CATALOGUE = "qtbase_ja";

// Where the catalogue is looked for, first found wins: "translations" beside the executable
// (a packaged build carries its own), then Qt's installed translations.
QStringList qt_japanese_folders();

// Installs Qt's Japanese translation on the application; the translator is the application's
// child, so it lives as long as the texts are used. A missing catalogue leaves Qt's English and
// returns false.
bool install_qt_japanese(QCoreApplication& app);
bool install_qt_japanese(QCoreApplication& app, const QStringList& folders);

// Makes Japanese (Japan) the program's locale, QLocale()'s, for dates and numbers whatever the
// system's. Called before the application object, so that every widget starts with it.
void use_japanese_locale();

}  // namespace tavilo
