// Qt's own texts in Japanese: message box buttons and file dialog labels, from qtbase_ja.qm
// beside the executable or in Qt's translations; English when no catalogue is found. Dates and
// sizes in Japanese too, in the file dialogs as well.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>
#include <functional>
#include <ostream>

#include "ui/dialogs.h"
#include "ui/qt_japanese.h"
#include "ui_support.h"

using namespace tavilo;

// Readable failure output for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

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

// ---- Dates and numbers ----

bool wait_until(const std::function<bool()>& condition) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 30000) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

struct Listed {
    QString size, kind, date;
    bool operator==(const Listed&) const = default;
};
void PrintTo(const Listed& entry, std::ostream* out) {
    *out << entry.size.toStdString() << " | " << entry.kind.toStdString() << " | "
         << entry.date.toStdString();
}

// What the dialog's file list shows for the named entry.
Listed listed(QFileDialog& dialog, const QString& name) {
    auto* view = dialog.findChild<QTreeView*>("treeView");
    if (!view || !view->model()) return {};
    QModelIndex found;
    EXPECT_TRUE(wait_until([&] {
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
            const QModelIndex name_cell = view->model()->index(row, 0, root);
            if (name_cell.data().toString() == name) found = name_cell;
        }
        return found.isValid();
    })) << name.toStdString();
    if (!found.isValid()) return {};
    return {found.siblingAtColumn(1).data().toString(), found.siblingAtColumn(2).data().toString(),
            found.siblingAtColumn(3).data().toString()};
}

// Opens the dialog, hands it to look while it runs, then cancels it.
void while_open(const std::function<void()>& open, const std::function<void(QFileDialog&)>& look) {
    bool looked = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        look(*dialog);
        looked = true;
        dialog->reject();
    });
    open();
    EXPECT_TRUE(looked);
}

class JapaneseLocale : public ::testing::Test {
  protected:
    void SetUp() override { use_japanese_locale(); }
    void TearDown() override { QLocale::setDefault(before_); }

  private:
    QLocale before_;
};

TEST_F(JapaneseLocale, DatesAndNumbersAreJapaneseWhateverTheSystems) {
    const QDateTime when(QDate(2025, 12, 19), QTime(10, 30));
    EXPECT_EQ(QLocale().language(), QLocale::Japanese);
    EXPECT_EQ(QLocale().territory(), QLocale::Japan);
    EXPECT_EQ(QLocale().toString(when, QLocale::ShortFormat), "2025/12/19 10:30");
    EXPECT_EQ(QLocale().toString(1234567), "1,234,567");
}

// Qt's own file dialog formats its list with the system's locale, which setDefault leaves
// alone: the window's dialogs list dates and sizes in the program's.
TEST_F(JapaneseLocale, FileDialogsListDatesAndSizesInJapanese) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QDateTime when(QDate(2025, 12, 19), QTime(10, 30));
    QFile file(folder.filePath("請求書.pdf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(887, 'x'));  // under 1 KiB: the count and its unit are the locale's
    ASSERT_TRUE(file.flush());         // the write would otherwise set the time again
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
    file.close();
    ASSERT_TRUE(QDir(folder.path()).mkdir("2025年12月"));

    const QLocale japanese(QLocale::Japanese, QLocale::Japan);
    const QString date = japanese.toString(when, QLocale::ShortFormat);  // "2025/12/19 10:30"
    const QString size = japanese.formattedDataSize(887);                // "887 バイト"
    const QString folder_date = japanese.toString(
        QFileInfo(folder.filePath("2025年12月")).lastModified(), QLocale::ShortFormat);
    QtDialogs dialogs;
    QString filter = "CSV (*.csv)";
    while_open(
        [&] {
            dialogs.save_file_name(nullptr, "保存先", folder.filePath("結果.csv"),
                                   "CSV (*.csv);;すべて (*)", &filter);
        },
        [&](QFileDialog& dialog) {
            dialog.selectNameFilter("すべて (*)");
            EXPECT_EQ(listed(dialog, "請求書.pdf"), (Listed{size, "pdf ファイル", date}));
        });
    while_open([&] { dialogs.existing_directory(nullptr, "フォルダ"); },
               [&](QFileDialog& dialog) {
                   dialog.setDirectory(folder.path());
                   EXPECT_EQ(listed(dialog, "2025年12月").date, folder_date);
                   EXPECT_EQ(listed(dialog, "2025年12月").kind, "フォルダー");
               });
}

}  // namespace
