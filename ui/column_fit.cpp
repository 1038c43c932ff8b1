#include "ui/column_fit.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>
#include <QTimer>
#include <exception>

namespace tavilo {

namespace {

// A dragged width is written this long after the last move of the drag.
constexpr int SAVE_DELAY_MS = 400;

}  // namespace

ColumnFit::ColumnFit(QTableView* table, std::filesystem::path path)
    : QObject(table),
      table_(table),
      viewport_(table->viewport()),
      header_viewport_(table->horizontalHeader()->viewport()),
      path_(std::move(path)) {
    QHeaderView* header = table_->horizontalHeader();
    header->setMinimumSectionSize(MIN_COLUMN_WIDTH_PX);
    table_->viewport()->installEventFilter(this);
    header->viewport()->installEventFilter(this);
    fit_later_ = new QTimer(this);
    fit_later_->setSingleShot(true);
    connect(fit_later_, &QTimer::timeout, this, &ColumnFit::fit);
    save_later_ = new QTimer(this);
    save_later_->setSingleShot(true);
    save_later_->setInterval(SAVE_DELAY_MS);
    connect(save_later_, &QTimer::timeout, this, &ColumnFit::_save);
    connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int new_width) {
        if (dragging_) _on_section_resized(column, new_width);
    });
    // A double-click on an edge fits the column to its contents: the person's width as well.
    connect(header, &QHeaderView::sectionHandleDoubleClicked, this,
            [this](int column) { _on_section_resized(column, table_->columnWidth(column)); });
}

ColumnFit::~ColumnFit() {
    if (unsaved_) _save();
}

const KeptColumnWidths& ColumnFit::kept() {
    if (!kept_) kept_ = load_column_widths(path_);
    return *kept_;
}

void ColumnFit::set_columns(std::vector<std::string> keys, std::vector<int> wanted) {
    keys_ = std::move(keys);
    wanted_ = std::move(wanted);
    fit();
}

void ColumnFit::fit() {
    const int visible = table_->viewport()->width();
    const int columns = table_->horizontalHeader()->count();
    if (applying_ || visible <= 0 || columns == 0 || columns != static_cast<int>(keys_.size()))
        return;
    std::vector<std::optional<int>> kept_widths;
    for (const std::string& key : keys_) {
        const auto found = kept().find(key);
        kept_widths.push_back(found == kept().end() ? std::nullopt
                                                    : std::optional<int>(found->second));
    }
    const std::vector<int> widths = share_column_widths(wanted_, kept_widths, visible);
    applying_ = true;
    for (int c = 0; c < columns; ++c)
        if (table_->columnWidth(c) != widths[c]) table_->setColumnWidth(c, widths[c]);
    applying_ = false;
}

void ColumnFit::_on_section_resized(int column, int new_width) {
    if (applying_ || column < 0 || column >= static_cast<int>(keys_.size())) return;
    kept();
    (*kept_)[keys_[column]] = new_width;
    unsaved_ = true;
    save_later_->start();
    // Not inside the header's own resize: once it is done, the others share what is left.
    fit_later_->start(0);
}

void ColumnFit::_save() {
    save_later_->stop();
    unsaved_ = false;
    try {
        save_column_widths(*kept_, path_);
    } catch (const std::exception&) {
        // Only a convenience: the widths hold for this session and the next drag writes again.
    }
}

bool ColumnFit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == viewport_ && event->type() == QEvent::Resize) {
        fit();
    } else if (watched == header_viewport_) {
        if (event->type() == QEvent::MouseButtonPress) dragging_ = true;
        if (event->type() == QEvent::MouseButtonRelease) dragging_ = false;
    }
    return false;
}

}  // namespace tavilo
