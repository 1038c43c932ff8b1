#pragma once
// The results table's cells show their whole text in the tooltip when the column is too narrow
// for it (the cell shows it cut, ending in "…"), above the cell's own tooltip (its action's hint
// and reasons). A cell whose text fits keeps its own tooltip alone.
#include <QStyledItemDelegate>

namespace tavilo {

class FullTextTips : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Whether the cell's text is wider than the room the style gives it.
    bool text_is_cut(const QStyleOptionViewItem& option, const QModelIndex& index,
                     const QWidget* view) const;
};

}  // namespace tavilo
