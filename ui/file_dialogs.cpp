#include "ui/file_dialogs.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QStringList>

namespace tavilo {

namespace {

// QFileSystemModel's columns: name, size, type, date modified.
constexpr int SIZE_COLUMN = 1;
constexpr int TYPE_COLUMN = 2;
constexpr int DATE_COLUMN = 3;

// QFileSystemModel formats sizes and dates with QLocale::system(); this writes them again with
// the program's locale from the model's own values. Its kinds ("Folder", "png File") have no
// Japanese in Qt's catalogue, so they are named here.
class ProgramLocaleFiles : public QIdentityProxyModel {
  public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || !index.isValid())
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == DATE_COLUMN)
            return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        if (index.column() == SIZE_COLUMN && !files->isDir(source))
            return QLocale().formattedDataSize(files->size(source));
        if (index.column() == TYPE_COLUMN) {
            if (files->isDir(source)) return QStringLiteral("フォルダー");
            const QString suffix = files->fileInfo(source).suffix();
            return suffix.isEmpty() ? QStringLiteral("ファイル")
                                    : QStringLiteral("%1 ファイル").arg(suffix);
        }
        return QIdentityProxyModel::data(index, role);
    }
};

}  // namespace

void list_in_program_locale(QFileDialog& dialog) {
    // Without widgets (a native dialog) the proxy is not used; QFileDialog ignores it then.
    dialog.setProxyModel(new ProgramLocaleFiles(&dialog));
}

QString choose_directory(QWidget* parent, const QString& caption) {
    QFileDialog dialog(parent, caption);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    list_in_program_locale(dialog);
    if (dialog.exec() != QDialog::Accepted) return QString();
    return dialog.selectedFiles().value(0);
}

QString choose_save_file(QWidget* parent, const QString& caption, const QString& initial_path,
                         const QString& filters, QString* selected_filter) {
    QFileDialog dialog(parent, caption, initial_path, filters);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (selected_filter && !selected_filter->isEmpty()) dialog.selectNameFilter(*selected_filter);
    list_in_program_locale(dialog);
    if (dialog.exec() != QDialog::Accepted) return QString();
    if (selected_filter) *selected_filter = dialog.selectedNameFilter();
    return dialog.selectedFiles().value(0);
}

QStringList choose_open_files(QWidget* parent, const QString& caption, const QString& filters) {
    QFileDialog dialog(parent, caption, QString(), filters);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    list_in_program_locale(dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

}  // namespace tavilo
