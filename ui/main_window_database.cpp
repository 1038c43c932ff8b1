// The shared database's settings: edited in their dialog, saved, and used at once. A read opens
// its ledger where the settings say; the review the window holds moves there now.
#include <QLabel>
#include <QTabWidget>
#include <QTimer>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/reading/database_setup.h"
#include "core/reading/store_location.h"
#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/qt_text.h"

namespace tavilo {

void MainWindow::edit_database_settings() {
    // Damaged settings read as none: saving replaces them.
    const std::optional<DatabaseSettings> edited = dialogs().database_settings(
        this, load_database_settings(), [this](QObject* worker) { _run_in_thread(worker); });
    if (!edited) return;
    try {
        save_database_settings(*edited);
    } catch (const std::exception& failure) {
        dialogs().warning(this, QStringLiteral("共有データベースの設定"), qs(failure.what()));
        return;
    }
    _use_chosen_store();
}

void MainWindow::_use_chosen_store() {
    const StoreLocation chosen = chosen_store();
    const bool moved = !_review_store || _review_store->location() != chosen;
    if (moved) {
        // Nothing may reach the old store once it goes; until the new one opens, every change
        // waits unsaved, as when a store cannot be opened.
        for (auto& earlier : _earlier_unsaved) earlier.second->detach_store();
        if (_editor) _editor->detach_store();
        _review_store.reset();
        _review_open_failure.clear();
        _review_open_told = false;
    } else {
        _review_store->set_who(reviewer_name());
    }
    if (!_editor) {  // no sheet: the store opens with the next one, where chosen
        status_label->setText(qs(settings_saved_text(chosen, 0, 0)));
        return;
    }
    const int waiting = _unsaved_review_count();
    std::vector<ArrivedChange> taken;
    if (moved) _open_review_store();  // takes the unsaved changes; says why it cannot
    if (moved && _review_store) {
        try {
            // The sheet shows what the store it is kept in holds, except what is not saved yet.
            taken = _review_store->take_arrived(*_sheet, [&](int row, const std::string& field) {
                return _editor->is_unsaved({row, field});
            });
            _review_store->changed_elsewhere();  // the sheet has it all now
        } catch (const std::exception& failure) {
            dialogs().warning(
                this, QStringLiteral("確認の記録について"),
                QStringLiteral("新しい保存先の確認を読み出せませんでした: ") + qs(failure.what()));
        }
    }
    if (!taken.empty()) {
        _sync_table_from_sheet();
        _queue_new_flags();
        _refresh_counts();
        _show_sums();
        if (tabs->currentIndex() == 1) _show_queue_item();
    }
    _show_review_saving();
    const int left = _unsaved_review_count();
    if (left > 0) return;  // the unsaved line outranks the news
    status_label->setText(
        qs(settings_saved_text(chosen, static_cast<int>(taken.size()), waiting - left)));
}

}  // namespace tavilo
