#include "ui/dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace tavilo {

QString QtDialogs::existing_directory(QWidget* parent, const QString& caption) {
    return QFileDialog::getExistingDirectory(parent, caption);
}

QString QtDialogs::save_file_name(QWidget* parent, const QString& caption,
                                  const QString& initial_path, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, initial_path, filter);
}

std::optional<QString> QtDialogs::password_text(QWidget* parent, const QString& title,
                                                const QString& prompt) {
    bool ok = false;
    QString text =
        QInputDialog::getText(parent, title, prompt, QLineEdit::Password, QString(), &ok);
    if (!ok) return std::nullopt;
    return text;
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

bool QtDialogs::question(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

}  // namespace tavilo
