// Qt's own texts in Japanese: message box buttons and file dialog labels, from qtbase_ja.qm
// beside the executable or in Qt's translations; English when no catalogue is found.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>

#include "ui/qt_japanese.h"
#include "ui_support.h"

using namespace tavilo;

namespace {

const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new uisupport::QtEnvironment);

QString system_catalogue() {
    return QDir(QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        .filePath(QString(QT_JAPANESE_CATALOGUE) + ".qm");
}

// Each test starts with Qt's English: translators a test installed are removed.
class QtJapanese : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QFile::exists(system_catalogue()))
            GTEST_SKIP() << "qt6-translations-l10n is not installed";
    }
    void TearDown() override {
        for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
    }

    static QApplication& app() { return *qApp; }

    // The installed translator's file, empty when there is none.
    static QString installed_file() {
        const auto translators = qApp->findChildren<QTranslator*>();
        return translators.size() == 1 ? translators.front()->filePath() : QString();
    }

    static std::pair<QString, QString> yes_no_texts() {
        QMessageBox box(QMessageBox::Question, "確認", "保存しますか？",
                        QMessageBox::Yes | QMessageBox::No);
        return {box.button(QMessageBox::Yes)->text(), box.button(QMessageBox::No)->text()};
    }
};

TEST_F(QtJapanese, DefaultLookupGivesJapaneseButtonsAndDialogLabels) {
    ASSERT_TRUE(install_qt_japanese(app()));
    // Nothing beside the test program, so Qt's installed catalogue.
    EXPECT_EQ(installed_file(), system_catalogue());

    const auto [yes, no] = yes_no_texts();
    EXPECT_EQ(yes.toStdString(), "はい(&Y)");
    EXPECT_EQ(no.toStdString(), "いいえ(&N)");

    QFileDialog dialog(nullptr, "原本のフォルダ");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog.labelText(QFileDialog::Reject).toStdString(), "キャンセル");
    EXPECT_EQ(dialog.labelText(QFileDialog::FileType).toStdString(), "ファイルの種類:");
}

// The first folder holding the catalogue wins, so a packaged build's own copy comes before
// Qt's installed one; folders without it are passed over.
TEST_F(QtJapanese, FirstFolderWithTheCatalogueWins) {
    QTemporaryDir empty;
    QTemporaryDir packaged;
    ASSERT_TRUE(empty.isValid() && packaged.isValid());
    const QString copy = packaged.filePath(QString(QT_JAPANESE_CATALOGUE) + ".qm");
    ASSERT_TRUE(QFile::copy(system_catalogue(), copy));
    const QString system_folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);

    struct Case {
        const char* name;
        QStringList folders;
        QString file;
    };
    const Case cases[] = {
        {"packaged first", {packaged.path(), system_folder}, copy},
        {"empty, then packaged", {empty.path(), "", packaged.path(), system_folder}, copy},
        {"empty, then Qt's", {empty.path(), system_folder}, system_catalogue()},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(install_qt_japanese(app(), c.folders)) << c.name;
        EXPECT_EQ(QFileInfo(installed_file()).canonicalFilePath(),
                  QFileInfo(c.file).canonicalFilePath())
            << c.name;
        EXPECT_EQ(yes_no_texts().first.toStdString(), "はい(&Y)") << c.name;
        TearDown();
    }
}

TEST_F(QtJapanese, NoCatalogueLeavesQtsEnglish) {
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    const QStringList nowhere[] = {
        {},
        {empty.path()},
        {empty.filePath("missing")},
        {""},
    };
    for (const QStringList& folders : nowhere) {
        bool installed = true;
        EXPECT_NO_THROW(installed = install_qt_japanese(app(), folders))
            << folders.join(";").toStdString();
        EXPECT_FALSE(installed) << folders.join(";").toStdString();
        EXPECT_TRUE(qApp->findChildren<QTranslator*>().isEmpty());
        const auto [yes, no] = yes_no_texts();
        EXPECT_EQ(yes.toStdString(), "&Yes");
        EXPECT_EQ(no.toStdString(), "&No");
    }
}

}  // namespace
