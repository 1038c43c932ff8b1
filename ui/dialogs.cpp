#include "ui/dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/database_settings_dialog.h"
#include "ui/export_settings_dialog.h"
#include "ui/file_dialogs.h"

namespace tavilo {

namespace {

// Once a dialog has closed, the window it belongs to takes the keyboard again at once. A window
// manager gives it back in its own time, and without one nobody does until a click: the keys
// typed meanwhile went nowhere.
class KeysBackOnClose {
  public:
    explicit KeysBackOnClose(QWidget* parent) : window_(parent ? parent->window() : nullptr) {}
    ~KeysBackOnClose() {
        if (window_ && window_->isVisible()) window_->activateWindow();
    }
    KeysBackOnClose(const KeysBackOnClose&) = delete;
    KeysBackOnClose& operator=(const KeysBackOnClose&) = delete;

  private:
    QPointer<QWidget> window_;
};

}  // namespace

QString QtDialogs::existing_directory(QWidget* parent, const QString& caption) {
    const KeysBackOnClose keys_back(parent);
    return choose_directory(parent, caption);
}

QString QtDialogs::save_file_name(QWidget* parent, const QString& caption,
                                  const QString& initial_path, const QString& filters,
                                  QString* selected_filter) {
    const KeysBackOnClose keys_back(parent);
    return choose_save_file(parent, caption, initial_path, filters, selected_filter);
}

QStringList QtDialogs::open_file_names(QWidget* parent, const QString& caption,
                                       const QString& filters) {
    const KeysBackOnClose keys_back(parent);
    return choose_open_files(parent, caption, filters);
}

std::optional<ExportSettings> QtDialogs::export_settings(QWidget* parent,
                                                         const ExportSettings& current,
                                                         const std::vector<std::string>& vendors) {
    const KeysBackOnClose keys_back(parent);
    ExportSettingsDialog dialog(current, vendors, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.settings();
}

std::optional<DatabaseSettings> QtDialogs::database_settings(
    QWidget* parent, const DatabaseSettings& current,
    const std::function<void(QObject*)>& run_in_thread) {
    const KeysBackOnClose keys_back(parent);
    DatabaseSettingsDialog dialog(current, run_in_thread, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.settings();
}

std::optional<QString> QtDialogs::password_text(QWidget* parent, const QString& title,
                                                const QString& prompt) {
    const KeysBackOnClose keys_back(parent);
    bool ok = false;
    QString text =
        QInputDialog::getText(parent, title, prompt, QLineEdit::Password, QString(), &ok);
    if (!ok) return std::nullopt;
    return text;
}

KeyPromptAnswer QtDialogs::key_prompt(QWidget* parent, const QString& title,
                                      const QString& prompt) {
    const KeysBackOnClose keys_back(parent);
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(prompt);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    auto* key = new QLineEdit;
    key->setEchoMode(QLineEdit::Password);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QPushButton* local = buttons->addButton(READ_LOCALLY_TEXT, QDialogButtonBox::ActionRole);
    bool read_locally = false;
    QObject::connect(local, &QPushButton::clicked, &dialog, [&] {
        read_locally = true;
        dialog.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(text);
    layout->addWidget(key);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted) return {};
    if (read_locally) return {std::nullopt, true};
    return {key->text(), false};
}

namespace {

// A message box whose text is never taken as markup: it may hold file names and the service's
// texts.
QMessageBox::StandardButton ask(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                const QString& text, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    const KeysBackOnClose keys_back(parent);
    ask(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    const KeysBackOnClose keys_back(parent);
    ask(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
}

bool QtDialogs::question(QWidget* parent, const QString& title, const QString& text) {
    const KeysBackOnClose keys_back(parent);
    return ask(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

}  // namespace tavilo
