// The review desk: the results table (colours, edits, counts, page display with its image cache)
// and the one-by-one confirmation queue.
#include <QBrush>
#include <QColor>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/review/history_text.h"
#include "core/review/review_editor.h"
#include "core/review/sheet.h"
#include "core/review/sums.h"
#include "core/service/fields.h"
#include "ui/column_fit.h"
#include "ui/image_view.h"
#include "ui/main_window.h"
#include "ui/page_producer.h"

namespace tavilo {

namespace {

constexpr int COLUMN_PADDING_PX = 12;
// Keys of the kept widths of the columns beside the fields (which go by their field names).
const char* const PAGE_COLUMN_KEY = "page";
const char* const NOTE_COLUMN_KEY = "note";
const char* const NO_CHARGE = "（課金なし）";

QString qs(const std::string& text) { return QString::fromStdString(text); }

QTableWidgetItem* read_only_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// "{k} / {n} 件目　（残り{p}件）"
QString queue_progress_text(int index, std::size_t length, int pending) {
    return QStringLiteral("%1 / %2 件目　（残り%3件）")
        .arg(index + 1)
        .arg(static_cast<qulonglong>(length))
        .arg(pending);
}

}  // namespace

int MainWindow::_sheet_row_count() const {
    return _sheet ? static_cast<int>(_sheet->rows.size()) : 0;
}

// ---- Results table ----

void MainWindow::_fill_table() {
    if (!_sheet) return;
    _updating_table = true;
    table->clear();
    _table_fields = shown_fields(*_sheet);
    const std::vector<std::string>& fields = _table_fields;
    const int field_count = static_cast<int>(fields.size());
    QStringList headers{"ページ"};
    for (const std::string& name : fields) headers << qs(field_label(name));
    headers << "備考";
    table->setColumnCount(field_count + 2);
    table->setHorizontalHeaderLabels(headers);
    table->setRowCount(static_cast<int>(_sheet->rows.size()));

    for (int r = 0; r < static_cast<int>(_sheet->rows.size()); ++r) {
        const Row& row = _sheet->rows[r];
        table->setItem(r, 0, read_only_item(qs(row.label())));
        for (int f = 0; f < field_count; ++f) {
            const Cell* cell = row.cell(fields[f]);
            auto* item = new QTableWidgetItem(cell ? qs(cell->display()) : QString());
            // A failed page has nothing to correct.
            if (!cell || !row.ok()) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            table->setItem(r, f + 1, item);
        }
        QString note;
        if (!row.ok()) {
            note = qs(*row.error);
        } else if (row.from_ledger) {
            note = qs(row.reuse_note()) + NO_CHARGE;
        }
        table->setItem(r, field_count + 1, read_only_item(note));
    }
    table->resizeColumnsToContents();
    _fit_columns();
    _updating_table = false;
    _paint_table();
}

// The columns share the table's visible width, so the page column on the left and the tax and
// note columns on the right are always on screen: the page column is how a value is traced to
// its paper. A long text is cut with "…" and shown whole in its tooltip (FullTextTips).
void MainWindow::_fit_columns() {
    const int columns = table->columnCount();
    std::vector<std::string> keys(columns);  // "" for columns no sheet named: never kept
    if (_sheet && columns == static_cast<int>(_table_fields.size()) + 2) {
        keys.front() = PAGE_COLUMN_KEY;
        std::copy(_table_fields.begin(), _table_fields.end(), keys.begin() + 1);
        keys.back() = NOTE_COLUMN_KEY;
    }
    std::vector<int> wanted(columns);
    for (int c = 0; c < columns; ++c) wanted[c] = table->columnWidth(c) + COLUMN_PADDING_PX;
    column_fit->set_columns(std::move(keys), std::move(wanted));
}

void MainWindow::_paint_table() {
    if (!_sheet) return;
    // Colour and tooltip changes raise itemChanged; taken for edits, they would confirm every
    // cell the moment the table is drawn.
    const QSignalBlocker blocker(table);
    const std::vector<std::string>& fields = _table_fields;
    for (int r = 0; r < static_cast<int>(_sheet->rows.size()); ++r) {
        const Row& row = _sheet->rows[r];
        for (int f = 0; f < static_cast<int>(fields.size()); ++f) {
            QTableWidgetItem* item = table->item(r, f + 1);
            const Cell* cell = row.cell(fields[f]);
            if (!item || !cell) continue;
            const char* colour = nullptr;
            QString tip;
            if (cell->edited()) {
                colour = EDITED_COLOR;
                tip = "直した値です（CSV にはこの値が出ます）";
            } else if (cell->confirmed) {
                colour = CONFIRMED_COLOR;
                tip = "確認済みです";
            } else if (cell->action) {
                colour = ACTION_COLORS.at(*cell->action);
                tip = qs(action_text(*cell->action) + "：" + ACTION_HINTS.at(*cell->action));
            }
            const std::string reasons = cell->reason_text();
            if (!reasons.empty()) tip += "\n理由: " + qs(reasons);
            item->setToolTip(tip);
            if (colour) {
                item->setBackground(QColor(colour));
                item->setForeground(QColor(TEXT_COLOR));
            } else {
                item->setData(Qt::BackgroundRole, QVariant());  // the alternating colour shows
            }
        }
    }
}

void MainWindow::_on_table_edited(QTableWidgetItem* item) {
    if (_updating_table || !_sheet || !item) return;
    const int column = item->column();
    const int field_count = static_cast<int>(_table_fields.size());
    if (column < 1 || column > field_count) return;
    if (item->row() < 0 || item->row() >= static_cast<int>(_sheet->rows.size())) return;
    const CellPlace place{item->row(), _table_fields[column - 1]};
    const std::string text = item->text().toStdString();
    _change_review([&](ReviewEditor& editor) { return editor.enter(place, text); });
    _sync_table_from_sheet();  // copies of the page elsewhere in the table changed too
    _refresh_counts();
}

void MainWindow::_show_sums() { sums_label->setText(_sheet ? qs(sums_line(*_sheet)) : QString()); }

void MainWindow::_refresh_counts() {
    if (!_sheet) return;
    _show_sums();
    if (_queue.empty()) {
        confirm_progress->clear();
    } else {
        confirm_progress->setText(
            queue_progress_text(_queue_index, _queue.size(), _sheet->total_pending()));
    }
    if (_sheet->total_flagged() > 0) status_label->setText(qs(_sheet->completion_message()));
    _show_review_saving();  // an unsaved change outranks the counts
}

void MainWindow::_on_table_selection() {
    if (!_sheet) return;
    QTableWidgetItem* item = table->currentItem();
    if (!item || item->row() >= static_cast<int>(_sheet->rows.size())) return;
    const Row& row = _sheet->rows[item->row()];
    const int column = item->column();
    const int field_count = static_cast<int>(_table_fields.size());
    const Cell* cell =
        column >= 1 && column <= field_count ? row.cell(_table_fields[column - 1]) : nullptr;
    _show_page(row, cell);
}

void MainWindow::_show_page(const Row& row, const Cell* cell) {
    _waiting_row = nullptr;
    const ShownPage* page = _current_row == &row ? &_shown : _page_images.find(row.index);
    if (page) {
        _draw_page(row, cell, *page);
    } else {
        // The page shown stays under the notice until the new one is drawn.
        _waiting_row = &row;
        _waiting_cell = cell;
        page_view->show_preparing(true);
        if (cell && !quad_is_empty(&cell->quad))
            crop_view->setText(QString::fromUtf8(PREPARING_TEXT));
        else
            crop_view->show_crop(QPixmap(), nullptr);
    }
    _prepare_ahead(row);
}

void MainWindow::_draw_page(const Row& row, const Cell* cell, const ShownPage& page) {
    // A new page is fitted whole; on the same page the user's zoom and scroll stay.
    if (_current_row != &row) {
        _shown = page;
        page_view->show_page(_shown.pixmap, _shown.full_size);
        _current_row = &row;
    }
    page_view->show_preparing(false);
    page_label->setText(qs(row.label()));
    std::vector<const Json*> quads;
    for (const Cell& other : row.cells)
        if (!quad_is_empty(&other.quad)) quads.push_back(&other.quad);
    const Json* active = cell && !quad_is_empty(&cell->quad) ? &cell->quad : nullptr;
    page_view->draw_quads(quads, active);
    page_view->center_on_quad(active);
    _crop_area = crop_view->show_crop(_shown.pixmap, active, _shown.full_size);
    // The crop enlarges: from a shrunk page image it comes again at full resolution.
    if (!_crop_area.isEmpty() && _shown.pixmap.size() != _shown.full_size)
        _page_producer->request_region(row.index, row.page, _crop_area);
}

void MainWindow::_prepare_ahead(const Row& row) {
    if (!_sheet || _sheet->rows.empty()) return;
    const int current = static_cast<int>(&row - _sheet->rows.data());
    std::optional<int> next_in_queue;
    if (_queue_index + 1 < static_cast<int>(_queue.size()))
        next_in_queue = static_cast<int>(_queue[_queue_index + 1].first - _sheet->rows.data());
    const std::vector<int> ahead =
        rows_to_prepare(current, static_cast<int>(_sheet->rows.size()), next_in_queue);

    std::set<int> wanted = {row.index};
    for (int position : ahead) wanted.insert(_sheet->rows[position].index);
    _page_producer->want_only(wanted);
    const QSize fit = _display_fit();
    if (_waiting_row) _page_producer->request_page(row.index, row.page, fit, /*urgent=*/true);
    for (int position : ahead) {
        const Row& next = _sheet->rows[position];
        if (!_page_images.find(next.index) && &next != _current_row)
            _page_producer->request_page(next.index, next.page, fit, /*urgent=*/false);
    }
}

QSize MainWindow::_display_fit() const {
    const QSize view = page_view->viewport()->size() * page_view->devicePixelRatioF();
    return QSize(std::max(2 * view.width(), PAGE_DISPLAY_MIN_FIT_PX),
                 std::max(2 * view.height(), PAGE_DISPLAY_MIN_FIT_PX));
}

void MainWindow::_on_page_ready(int key, const PageImage& page) {
    if (!page.ok()) {
        // Not kept: the next look tries again.
        if (_waiting_row && _waiting_row->index == key) {
            _waiting_row = nullptr;
            page_view->show_preparing(false);
            page_label->setText("原本を表示できませんでした: " + page.error);
            crop_view->clear();
        }
        return;
    }
    ShownPage shown{QPixmap::fromImage(page.image), page.full_size};
    const auto bytes = static_cast<std::size_t>(shown.pixmap.width()) *
                       static_cast<std::size_t>(shown.pixmap.height()) *
                       static_cast<std::size_t>(std::max(1, shown.pixmap.depth() / 8));
    _page_images.put(key, shown, bytes);
    if (_waiting_row && _waiting_row->index == key) {
        const Row* row = _waiting_row;
        _waiting_row = nullptr;
        _draw_page(*row, _waiting_cell, shown);
    }
}

void MainWindow::_on_page_skipped(int key) {
    // Dropped as unwanted just before it was wanted again.
    if (_waiting_row && _waiting_row->index == key)
        _page_producer->request_page(key, _waiting_row->page, _display_fit(), /*urgent=*/true);
}

void MainWindow::_on_region_ready(int key, QRect region, const QImage& image) {
    if (_current_row && _current_row->index == key && region == _crop_area && !_waiting_row)
        crop_view->show_region(image);
}

// ---- Confirmation queue ----

void MainWindow::_rebuild_queue() {
    _queue.clear();
    _queue_index = 0;
    if (!_sheet) {
        _show_queue_item();
        return;
    }
    // Deciding where a value is comes before comparing its characters: ACTION_ORDER.
    for (Action action : ACTION_ORDER)
        for (const CellRef& at : _sheet->cells_for(action, /*pending_only=*/false))
            _queue.emplace_back(at.row, at.cell);
    _show_queue_item();
}

std::pair<Row*, Cell*> MainWindow::_current_pair() const {
    if (_queue_index < 0 || _queue_index >= static_cast<int>(_queue.size()))
        return {nullptr, nullptr};
    return _queue[_queue_index];
}

void MainWindow::_show_queue_item() {
    const auto [row, cell] = _current_pair();
    const bool has_entry = cell != nullptr;
    for (QWidget* widget : {static_cast<QWidget*>(confirm_edit), static_cast<QWidget*>(keep_button),
                            static_cast<QWidget*>(next_button), static_cast<QWidget*>(prev_button)})
        widget->setEnabled(has_entry);

    if (!has_entry) {
        if (_sheet && !_sheet->rows.empty() && _sheet->total_flagged() == 0) {
            confirm_action->setText("今回、確認が必要な項目はありませんでした");
            confirm_hint->setText(
                "ただし、確認が要らないことを保証するものではありません。全件の表でいつでも見られ"
                "ます。");
        } else {
            confirm_action->setText("読み取ると、ここに確認が必要な項目が順に出ます");
            confirm_hint->clear();
        }
        confirm_where->clear();
        confirm_field->clear();
        confirm_edit->clear();
        confirm_reason->clear();
        confirm_history->clear();
        confirm_progress->clear();
        return;
    }

    if (cell->action) {
        confirm_action->setText(qs(action_text(*cell->action)));
        confirm_hint->setText(qs(ACTION_HINTS.at(*cell->action)));
    }
    confirm_where->setText(qs(row->label()));
    confirm_field->setText(qs(field_label(cell->path)));
    confirm_edit->setText(qs(cell->display()));
    // Only while the queue is on show: a hidden box holding the focus would take the keys
    // typed at the table, and Enter would store them.
    if (tabs->currentIndex() == 1) confirm_edit->setFocus();
    confirm_edit->selectAll();  // typing replaces the value

    const char* state = cell->edited() ? "直しました" : cell->confirmed ? "確認済み" : "未確認";
    const std::string reasons = cell->reason_text();
    confirm_reason->setText(
        QStringLiteral("%1　/　理由: %2")
            .arg(QString::fromUtf8(state), reasons.empty() ? QStringLiteral("なし") : qs(reasons)));
    confirm_history->clear();
    if (_review_store) {
        try {
            const std::string recent =
                recent_history_text(_review_store->history_of(*row, cell->path), 5);
            if (!recent.empty()) confirm_history->setText(QStringLiteral("履歴:\n") + qs(recent));
        } catch (const std::exception&) {
            // The history is shown again with the next cell; the value and reasons stand.
        }
    }
    confirm_progress->setText(
        queue_progress_text(_queue_index, _queue.size(), _sheet ? _sheet->total_pending() : 0));
    _show_page(*row, cell);
}

void MainWindow::_move_queue(int step) {
    if (_queue.empty()) return;
    _queue_index = std::clamp(_queue_index + step, 0, static_cast<int>(_queue.size()) - 1);
    _show_queue_item();
}

void MainWindow::keep_and_next() {
    const auto [row, cell] = _current_pair();
    if (!cell || !_editor) return;
    // The printed value stands, also over an earlier correction or what was typed in the box.
    const CellPlace place = _editor->place_of(*row, *cell);
    _change_review([&](ReviewEditor& editor) { return editor.keep(place); });
    _after_confirm();
}

void MainWindow::confirm_and_next() {
    const auto [row, cell] = _current_pair();
    if (!cell || !_editor) return;
    const CellPlace place = _editor->place_of(*row, *cell);
    const std::string text = confirm_edit->text().toStdString();
    _change_review([&](ReviewEditor& editor) { return editor.enter(place, text); });
    _after_confirm();
}

void MainWindow::_after_confirm() {
    _queue_new_flags();
    _sync_table_from_sheet();
    if (_queue_index < static_cast<int>(_queue.size()) - 1) ++_queue_index;
    _show_queue_item();
    _refresh_counts();
}

void MainWindow::_queue_new_flags() {
    if (!_sheet) return;
    // A correction can make a check fail elsewhere (a total that no longer fits its tax): such
    // cells join the end of the queue, so the person meets them too.
    for (Action action : ACTION_ORDER) {
        for (const CellRef& at : _sheet->cells_for(action, /*pending_only=*/true)) {
            const bool queued = std::any_of(_queue.begin(), _queue.end(), [&](const auto& entry) {
                return entry.second == at.cell;
            });
            if (!queued) _queue.emplace_back(at.row, at.cell);
        }
    }
}

void MainWindow::_sync_table_from_sheet() {
    if (!_sheet) return;
    _updating_table = true;
    const std::vector<std::string>& fields = _table_fields;
    for (int r = 0; r < static_cast<int>(_sheet->rows.size()); ++r) {
        for (int f = 0; f < static_cast<int>(fields.size()); ++f) {
            QTableWidgetItem* item = table->item(r, f + 1);
            const Cell* cell = _sheet->rows[r].cell(fields[f]);
            if (!item || !cell) continue;
            const QString shown = qs(cell->display());
            if (item->text() != shown) item->setText(shown);
        }
    }
    _updating_table = false;
    _paint_table();
}

void MainWindow::_on_tab_changed(int index) {
    if (index == 1) _show_queue_item();  // edits made in the table show in the panel
}

}  // namespace tavilo
