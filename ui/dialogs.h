#pragma once
// The window's one door to modal dialogs (folder, save-file, text input and message boxes).
// The window asks through this interface so that tests can answer without a modal loop.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/export/export_settings.h"
#include "core/reading/store_location.h"

class QObject;
class QWidget;

namespace tavilo {

// What the key prompt gave: a key typed, the choice to read on this computer without one, or
// nothing (cancelled).
struct KeyPromptAnswer {
    std::optional<QString> key;
    bool read_locally = false;
};

// The key prompt's button that goes on without a key.
inline const QString READ_LOCALLY_TEXT = QStringLiteral("キーなしでこのPC内で読み取る（無料）");

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // The key, typed with masked echo, or the choice to read locally. The base asks through
    // password_text, which offers no local choice.
    virtual KeyPromptAnswer key_prompt(QWidget* parent, const QString& title,
                                       const QString& prompt) {
        return {password_text(parent, title, prompt), false};
    }

    // A folder chosen by the user, or empty when cancelled.
    virtual QString existing_directory(QWidget* parent, const QString& caption) = 0;
    // A file path to save to, or empty when cancelled. filters are ";;"-separated file types;
    // the dialog starts on *selected_filter and leaves there the type chosen.
    virtual QString save_file_name(QWidget* parent, const QString& caption,
                                   const QString& initial_path, const QString& filters,
                                   QString* selected_filter) = 0;
    // Existing files chosen by the user, or none when cancelled. filters as for save_file_name.
    virtual QStringList open_file_names(QWidget* parent, const QString& caption,
                                        const QString& filters) = 0;
    // The export settings as the person left them in the settings dialog, or none when
    // cancelled. vendors: the current sheet's, offered for an account of their own.
    virtual std::optional<ExportSettings> export_settings(
        QWidget* parent, const ExportSettings& current,
        const std::vector<std::string>& vendors) = 0;
    // The database settings as the person left them in their dialog, or none when cancelled.
    // run_in_thread runs the dialog's connection checks and ledger moves on worker threads.
    virtual std::optional<DatabaseSettings> database_settings(
        QWidget* parent, const DatabaseSettings& current,
        const std::function<void(QObject*)>& run_in_thread) = 0;
    // One line typed with masked echo; none when cancelled.
    virtual std::optional<QString> password_text(QWidget* parent, const QString& title,
                                                 const QString& prompt) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    // A Yes/No question; true only for Yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The platform's own dialogs.
class QtDialogs : public Dialogs {
  public:
    KeyPromptAnswer key_prompt(QWidget* parent, const QString& title,
                               const QString& prompt) override;
    QString existing_directory(QWidget* parent, const QString& caption) override;
    QString save_file_name(QWidget* parent, const QString& caption, const QString& initial_path,
                           const QString& filters, QString* selected_filter) override;
    QStringList open_file_names(QWidget* parent, const QString& caption,
                                const QString& filters) override;
    std::optional<ExportSettings> export_settings(QWidget* parent, const ExportSettings& current,
                                                  const std::vector<std::string>& vendors) override;
    std::optional<DatabaseSettings> database_settings(
        QWidget* parent, const DatabaseSettings& current,
        const std::function<void(QObject*)>& run_in_thread) override;
    std::optional<QString> password_text(QWidget* parent, const QString& title,
                                         const QString& prompt) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
};

}  // namespace tavilo
