#pragma once
// The folder and save-file dialogs. Qt's own file dialog (used where the platform offers none
// of its own) writes modification dates and sizes in the system's locale, which
// QLocale::setDefault does not change, so an English system showed "19 Dec 2025"; here they
// follow the program's locale (Japanese) as everything else does.
#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace tavilo {

// Dates and sizes in the dialog's file list in QLocale()'s form. A native dialog is left alone:
// it is the system's, in the system's language.
void list_in_program_locale(QFileDialog& dialog);

// A folder, or empty when cancelled.
QString choose_directory(QWidget* parent, const QString& caption);
// A file to save to, or empty when cancelled; the dialog starts on *selected_filter and leaves
// there the file type chosen.
QString choose_save_file(QWidget* parent, const QString& caption, const QString& initial_path,
                         const QString& filters, QString* selected_filter);
// Existing files to open, or none when cancelled.
QStringList choose_open_files(QWidget* parent, const QString& caption, const QString& filters);

}  // namespace tavilo
