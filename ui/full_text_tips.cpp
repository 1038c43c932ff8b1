#include "ui/full_text_tips.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>

namespace tavilo {

bool FullTextTips::text_is_cut(const QStyleOptionViewItem& option, const QModelIndex& index,
                               const QWidget* view) const {
    QStyleOptionViewItem shown = option;
    initStyleOption(&shown, index);
    if (shown.text.isEmpty()) return false;
    const QStyle* style = view ? view->style() : nullptr;
    if (!style) return false;
    const QRect text_rect = style->subElementRect(QStyle::SE_ItemViewItemText, &shown, view);
    // The style keeps this margin on each side of the text (QCommonStyle's item text margin).
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    return shown.fontMetrics.horizontalAdvance(shown.text) > text_rect.width() - 2 * margin;
}

bool FullTextTips::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                             const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (!event || !view || event->type() != QEvent::ToolTip || !index.isValid() ||
        !text_is_cut(option, index, view))
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QString tip = index.data(Qt::DisplayRole).toString();
    const QString own = index.data(Qt::ToolTipRole).toString();
    if (!own.isEmpty()) tip += QChar('\n') + own;
    // Made rich text here, every character escaped: a vendor or a note is shown as written,
    // never taken as markup; long notes wrap.
    QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal),
                       view->viewport(), option.rect);
    return true;
}

}  // namespace tavilo
