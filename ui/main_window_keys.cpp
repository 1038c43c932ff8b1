// Kept review and the keyboard: every correction and confirmation goes through the editor,
// which keeps it on disk and can undo it; shortcuts let a person review without the mouse.
#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QKeyCombination>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/review/history_text.h"
#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"

namespace tavilo {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

bool is_return(const QKeyEvent* key) {
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// The keypad's Enter carries KeypadModifier; it counts as Return.
Qt::KeyboardModifiers modifiers_of(const QKeyEvent* key) {
    return key->modifiers() & ~Qt::KeypadModifier;
}

// The window's own keys reach its shortcuts from every widget of the window. Left to them, a
// text box keeps some for itself (its own undo for Ctrl+Z; under X11's key scheme Ctrl+E moves
// to the end of the line, Ctrl+K deletes to it), so the key would do nothing the person sees,
// and what they type next for the dialog they expected would land in the box.
class WindowKeysFirst : public QObject {
  public:
    WindowKeysFirst(QWidget* window, std::vector<QKeySequence> keys)
        : QObject(window), window_(window), keys_(std::move(keys)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ShortcutOverride || !watched->isWidgetType()) return false;
        if (static_cast<QWidget*>(watched)->window() != window_) return false;
        const auto* key = static_cast<const QKeyEvent*>(event);
        const QKeySequence pressed(
            QKeyCombination(modifiers_of(key), static_cast<Qt::Key>(key->key())));
        // Not accepted: the shortcut map takes the key instead of the widget.
        return std::find(keys_.begin(), keys_.end(), pressed) != keys_.end();
    }

  private:
    QWidget* window_;
    std::vector<QKeySequence> keys_;
};

}  // namespace

void MainWindow::_install_shortcuts() {
    std::vector<QKeySequence> window_keys;
    const auto shortcut = [this, &window_keys](const QKeySequence& keys, auto slot) {
        auto* made = new QShortcut(keys, this);
        made->setContext(Qt::WindowShortcut);
        connect(made, &QShortcut::activated, this, slot);
        window_keys.push_back(keys);
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), [this] {
        if (choose_button->isEnabled()) choose_folder();
    });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
        if (read_button->isEnabled()) _on_read_button();
    });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_E), [this] {
        if (csv_button->isEnabled()) export_csv();
    });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), [this] { switch_view(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { undo_review(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Y), [this] { redo_review(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this] { redo_review(); });
    qApp->installEventFilter(new WindowKeysFirst(this, std::move(window_keys)));
    // A cell is edited only on purpose (F2, a double click): a letter typed into the table,
    // meant for a box that had not opened yet, would otherwise open an editor that stores it
    // as a correction the moment the box takes the focus.
    table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);

    choose_button->setToolTip("書類の入ったフォルダを選びます（Ctrl+O）");
    read_button->setToolTip(
        "フォルダの書類をまとめて読み取ります。読み取り中は中止します（Ctrl+R）");
    csv_button->setToolTip("表の内容を CSV に書き出します（Ctrl+E）");
    prev_button->setToolTip("ひとつ前の項目に戻ります（Alt+←）");
    keep_button->setToolTip("読み取った値のままで確認済みにして次へ進みます（Ctrl+Enter / Alt+→）");
    next_button->setToolTip("入力した値で確定して次へ進みます（Enter）");
    confirm_edit->setToolTip(
        "Enter: 直して次へ　Ctrl+Enter / Alt+→: このままでよい　Alt+←: 前へ\n"
        "Esc: 入力する前の値に戻す　Ctrl+Delete: 確認を取り消す（読み取った値・未確認に戻す）\n"
        "Ctrl+Z: 元に戻す　Ctrl+Y: やり直す　Ctrl+Tab: 全件の表へ");
    tabs->setTabToolTip(
        0,
        "F2: 直す　Enter: 確定して次の要確認へ　Ctrl+↓ / Ctrl+↑: 次 / 前の要確認へ\n"
        "Space: 確認済みにする　Ctrl+Delete: 確認を取り消す\n"
        "Ctrl+Z: 元に戻す　Ctrl+Y: やり直す　Ctrl+Tab: 順に確認へ");
    tabs->setTabToolTip(1, "要確認の項目を一件ずつ確かめます（Ctrl+Tab で切り替え）");

    // The queue's and the table's own keys.
    for (QWidget* watched : {static_cast<QWidget*>(confirm_edit),
                             static_cast<QWidget*>(prev_button), static_cast<QWidget*>(keep_button),
                             static_cast<QWidget*>(next_button), static_cast<QWidget*>(table)})
        watched->installEventFilter(this);

    table->setContextMenuPolicy(Qt::CustomContextMenu);
    table_menu = new QMenu(this);
    confirm_cell_action = table_menu->addAction("確認済みにする（Space）");
    clear_cell_action = table_menu->addAction("確認を取り消す・読み取った値に戻す（Ctrl+Delete）");
    table_menu->addSeparator();
    undo_action = table_menu->addAction("元に戻す（Ctrl+Z）");
    redo_action = table_menu->addAction("やり直す（Ctrl+Y）");
    connect(confirm_cell_action, &QAction::triggered, this, &MainWindow::confirm_current_cell);
    connect(clear_cell_action, &QAction::triggered, this, &MainWindow::clear_current_review);
    connect(undo_action, &QAction::triggered, this, &MainWindow::undo_review);
    connect(redo_action, &QAction::triggered, this, &MainWindow::redo_review);
    connect(table, &QWidget::customContextMenuRequested, this, &MainWindow::_on_table_menu);
    // The value box's own menu, with the way back to the service's value added.
    confirm_edit->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(confirm_edit, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = confirm_edit->createStandardContextMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addSeparator();
        QAction* clear = menu->addAction("確認を取り消す・読み取った値に戻す（Ctrl+Delete）");
        clear->setEnabled(_current_pair().second != nullptr);
        connect(clear, &QAction::triggered, this, &MainWindow::clear_current_review);
        menu->popup(confirm_edit->mapToGlobal(at));
    });
    // Enter in a cell's editor commits it; the person then wants the next doubtful cell.
    connect(table->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
            [this](QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
                _on_editor_closed(editor, static_cast<int>(hint));
            });
}

void MainWindow::_open_review_store() {
    if (_review_store) return;
    try {
        // A short wait: while another program writes, a save fails at once and is retried,
        // rather than the window standing still.
        _review_store = std::make_unique<ReviewStore>(std::filesystem::path{}, Durability::synced,
                                                      REVIEW_BUSY_TIMEOUT_MS);
    } catch (const std::exception& failure) {
        _review_open_failure = qs(failure.what());
        if (!_review_open_told) {
            _review_open_told = true;
            dialogs().warning(
                this, QStringLiteral("確認の記録について"),
                QStringLiteral("確認の記録を開けませんでした。確認した内容は、開けるまで自動で"
                               "やり直して保存します。\n") +
                    _review_open_failure);
        }
        return;
    }
    _review_open_failure.clear();
    if (_review_store->notice())
        dialogs().warning(this, QStringLiteral("台帳について"), qs(*_review_store->notice()));
    // Changes made while it could not be opened go into it now.
    for (auto& earlier : _earlier_unsaved) earlier.second->attach_store(*_review_store);
    if (_editor) _editor->attach_store(*_review_store);
}

bool MainWindow::_change_review(const std::function<bool(ReviewEditor&)>& change) {
    if (!_editor) return false;
    _open_review_store();
    const bool changed = change(*_editor);
    _show_review_saving();
    return changed;
}

int MainWindow::_unsaved_review_count() const {
    int count = _editor ? _editor->unsaved_count() : 0;
    for (const auto& earlier : _earlier_unsaved) count += earlier.second->unsaved_count();
    return count;
}

void MainWindow::retry_review_saves() {
    if (_unsaved_review_count() > 0) _open_review_store();
    if (_review_store) {
        // Older sheets first: their changes were made before this sheet's.
        for (auto& earlier : _earlier_unsaved) earlier.second->save_unsaved();
        std::erase_if(_earlier_unsaved,
                      [](const auto& earlier) { return earlier.second->unsaved_count() == 0; });
        if (_editor) _editor->save_unsaved();
    }
    _show_review_saving();
}

void MainWindow::take_others_changes() {
    if (!_sheet || !_editor || !_review_store) return;
    std::vector<ArrivedChange> arrived;
    try {
        if (!_review_store->changed_elsewhere()) return;
        arrived = _review_store->take_arrived(*_sheet, [&](int row, const std::string& field) {
            return _editor->is_unsaved({row, field});
        });
    } catch (const std::exception&) {
        return;  // the server is away: the saves say so, and the next look tries again
    }
    if (arrived.empty()) return;
    _sync_table_from_sheet();
    _queue_new_flags();
    _refresh_counts();
    _show_sums();
    if (tabs->currentIndex() == 1) _show_queue_item();
    const ArrivedChange& first = arrived.front();
    status_label->setText(qs(arrived_text(first.who, _editor->describe({first.row, first.field}),
                                          static_cast<int>(arrived.size()) - 1)));
    _show_review_saving();  // an unsaved change outranks the news
}

void MainWindow::_show_review_saving() {
    const int unsaved = _unsaved_review_count();
    if (unsaved == 0) {
        review_retry_timer->stop();
        if (_shows_unsaved_review)
            status_label->setText(
                QStringLiteral("保存できていなかった確認の内容をすべて保存しました"));
        _shows_unsaved_review = false;
        return;
    }
    QString reason = _review_open_failure;
    if (_editor && _editor->save_failure()) reason = qs(*_editor->save_failure());
    for (const auto& earlier : _earlier_unsaved)
        if (reason.isEmpty() && earlier.second->save_failure())
            reason = qs(*earlier.second->save_failure());
    // One line, whatever the database's message holds.
    status_label->setText(
        QStringLiteral("確認した内容のうち%1件をまだ保存できていません。自動でやり直します（%2）")
            .arg(unsaved)
            .arg(reason.simplified()));
    _shows_unsaved_review = true;
    if (!review_retry_timer->isActive()) review_retry_timer->start(REVIEW_RETRY_MS);
}

bool MainWindow::_may_close_with_unsaved_review() {
    if (_close_leaving_unsaved || _unsaved_review_count() == 0) return true;
    retry_review_saves();  // the database may take them now
    const int unsaved = _unsaved_review_count();
    if (unsaved == 0) return true;
    _close_leaving_unsaved = dialogs().question(
        this, QStringLiteral("保存できていない確認があります"),
        QStringLiteral("確認した内容のうち%1件をまだ保存できていません。\n"
                       "「はい」: 保存せずに閉じます（この%1件は次に開いたときに戻りません）。\n"
                       "「いいえ」: 閉じずに、保存できるまで自動でやり直します。")
            .arg(unsaved));
    return _close_leaving_unsaved;
}

std::optional<CellPlace> MainWindow::_table_place() const {
    if (!_sheet) return std::nullopt;
    const int row = table->currentRow();
    const int column = table->currentColumn();
    const int field_count = static_cast<int>(_table_fields.size());
    if (row < 0 || row >= static_cast<int>(_sheet->rows.size()) || column < 1 ||
        column > field_count)
        return std::nullopt;
    return CellPlace{row, _table_fields[static_cast<std::size_t>(column - 1)]};
}

void MainWindow::_select_in_table(const CellPlace& place) {
    if (!_sheet) return;
    const auto& fields = _table_fields;
    const auto found = std::find(fields.begin(), fields.end(), place.field);
    if (found == fields.end()) return;
    table->setCurrentCell(place.row, static_cast<int>(found - fields.begin()) + 1);
}

void MainWindow::undo_review() {
    if (!_editor || !_editor->can_undo()) return;
    std::optional<CellPlace> place;
    _change_review([&](ReviewEditor& editor) {
        place = editor.undo();
        return place.has_value();
    });
    if (place) _after_history_step(*place, QStringLiteral("元に戻しました: "));
}

void MainWindow::redo_review() {
    if (!_editor || !_editor->can_redo()) return;
    std::optional<CellPlace> place;
    _change_review([&](ReviewEditor& editor) {
        place = editor.redo();
        return place.has_value();
    });
    if (place) _after_history_step(*place, QStringLiteral("やり直しました: "));
}

void MainWindow::_after_history_step(const CellPlace& place, const QString& what) {
    _sync_table_from_sheet();
    // Both views come to the cell, so the person sees what changed whichever they look at.
    const Cell* cell = _editor->cell_at(place);
    for (int i = 0; i < static_cast<int>(_queue.size()); ++i)
        if (_queue[static_cast<std::size_t>(i)].second == cell) _queue_index = i;
    _select_in_table(place);
    if (tabs->currentIndex() == 1) _show_queue_item();
    _refresh_counts();
    status_label->setText(what + qs(_editor->describe(place)));
    _show_review_saving();  // an unsaved change outranks what was undone
}

void MainWindow::confirm_current_cell() {
    const std::optional<CellPlace> place = _table_place();
    if (!place) return;
    if (!_change_review([&](ReviewEditor& editor) { return editor.confirm(*place); })) return;
    _sync_table_from_sheet();
    _refresh_counts();
}

void MainWindow::clear_current_review() {
    std::optional<CellPlace> place;
    if (tabs->currentIndex() == 1) {
        const auto [row, cell] = _current_pair();
        if (cell && _editor) place = _editor->place_of(*row, *cell);
    } else {
        place = _table_place();
    }
    if (!place) return;
    if (!_change_review([&](ReviewEditor& editor) { return editor.clear(*place); })) return;
    _sync_table_from_sheet();
    if (tabs->currentIndex() == 1) _show_queue_item();
    _refresh_counts();
}

void MainWindow::move_to_doubtful(int step) {
    if (!_sheet) return;
    if (const std::optional<CellPlace> next = next_doubtful(*_sheet, _table_place(), step))
        _select_in_table(*next);
}

void MainWindow::switch_view() {
    tabs->setCurrentIndex(tabs->currentIndex() == 0 ? 1 : 0);
    _focus_shown_view();
}

void MainWindow::_focus_shown_view() {
    if (tabs->currentIndex() == 0) {
        table->setFocus();
    } else if (confirm_edit->isEnabled()) {
        confirm_edit->setFocus();
        confirm_edit->selectAll();
    }
}

void MainWindow::_on_table_menu(const QPoint& position) {
    const bool has_cell = _table_place().has_value();
    confirm_cell_action->setEnabled(has_cell);
    clear_cell_action->setEnabled(has_cell);
    undo_action->setEnabled(_editor && _editor->can_undo());
    redo_action->setEnabled(_editor && _editor->can_redo());
    table_menu->popup(table->viewport()->mapToGlobal(position));
}

void MainWindow::_on_editor_closed(QWidget*, int hint) {
    if (hint == QAbstractItemDelegate::SubmitModelCache) move_to_doubtful(+1);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (watched == table) return _on_table_key(key);
        return _on_queue_key(key);
    }
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::_on_table_key(QKeyEvent* key) {
    // While a cell is being edited its editor has the keys; these are for moving and judging.
    // (A key the editor does not use reaches the table too, with the editor still focused.)
    if (QApplication::focusWidget() != table) return false;
    const Qt::KeyboardModifiers mods = modifiers_of(key);
    if (is_return(key) && mods == Qt::NoModifier) {
        move_to_doubtful(+1);
        return true;
    }
    if (mods == Qt::ControlModifier && key->key() == Qt::Key_Down) {
        move_to_doubtful(+1);
        return true;
    }
    if (mods == Qt::ControlModifier && key->key() == Qt::Key_Up) {
        move_to_doubtful(-1);
        return true;
    }
    if (mods == Qt::NoModifier && key->key() == Qt::Key_Space) {
        confirm_current_cell();
        return true;
    }
    if (mods == Qt::ControlModifier && key->key() == Qt::Key_Delete) {
        clear_current_review();
        return true;
    }
    return false;
}

bool MainWindow::_on_queue_key(QKeyEvent* key) {
    const Qt::KeyboardModifiers mods = modifiers_of(key);
    if ((is_return(key) && mods == Qt::ControlModifier) ||
        (key->key() == Qt::Key_Right && mods == Qt::AltModifier)) {
        keep_and_next();
        return true;
    }
    if (key->key() == Qt::Key_Left && mods == Qt::AltModifier) {
        _move_queue(-1);
        return true;
    }
    if (key->key() == Qt::Key_Escape && mods == Qt::NoModifier) {
        // Back to the value shown before typing.
        if (const Cell* cell = _current_pair().second) {
            confirm_edit->setText(qs(cell->display()));
            confirm_edit->selectAll();
        }
        return true;
    }
    if (key->key() == Qt::Key_Delete && mods == Qt::ControlModifier) {
        clear_current_review();
        return true;
    }
    return false;
}

}  // namespace tavilo
