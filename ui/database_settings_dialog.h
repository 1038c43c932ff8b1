#pragma once
// The dialog of the office's shared database: the server's connection string (empty: this
// computer's database), the name review records carry, a check of the typed string against its
// server, and moving this computer's ledger to the server in use. It edits a copy of the
// settings; the window saves what it gives back. Checks and moves run on worker threads.
#include <QDialog>
#include <QString>
#include <functional>

#include "core/reading/store_location.h"

class QLabel;
class QLineEdit;
class QObject;
class QPushButton;

namespace tavilo {

class DatabaseSettingsDialog : public QDialog {
    Q_OBJECT

  public:
    // run_in_thread runs a worker (ui/workers.h) on a thread of its own and holds it until it
    // ends, also after this dialog has gone (the window's _run_in_thread).
    DatabaseSettingsDialog(const DatabaseSettings& current,
                           std::function<void(QObject*)> run_in_thread, QWidget* parent = nullptr);

    // The settings as the fields now say (blanks around them trimmed).
    DatabaseSettings settings() const;

    // Refuses, with the reason saving would give, settings that cannot be saved.
    void accept() override;
    // Not while the ledger is being moved: its outcome would be told to no one.
    void reject() override;

    // Whether a check or a move is running.
    bool busy() const { return _checking || _moving; }

    QLabel* in_use_label;       // where the ledger and the review are kept now
    QLabel* environment_label;  // shown while TAVILO_DATABASE decides over these settings
    QLineEdit* server_edit;     // read-only while the environment variable decides
    QLineEdit* name_edit;
    QPushButton* check_button;  // "接続を確かめる"
    QLabel* check_label;        // the check's outcome; empty before one
    QPushButton* move_button;   // "この PC の台帳を共有データベースに取り込む"
    QLabel* move_label;         // where the move goes, or why it cannot, then its outcome
    QLabel* problem_label;      // why the fields cannot be saved; hidden while they can
    QPushButton* ok_button;
    QPushButton* cancel_button;

  private:
    void _check();
    void _move();
    void _show_move_target();
    void _update_buttons();

    DatabaseSettings _current;
    std::function<void(QObject*)> _run_in_thread;
    bool _checking = false;
    bool _moving = false;
};

}  // namespace tavilo
