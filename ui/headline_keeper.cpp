#include "ui/headline_keeper.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>

namespace tavilo {

HeadlineKeeper::HeadlineKeeper(QLabel* status, QLabel* line)
    : QObject(line), status_(status), line_(line) {
    // QLabel tells no one of a new text, but repaints itself after each: the status line's paint
    // is the moment to look at what it says now.
    status_->installEventFilter(this);
    line_->hide();
}

void HeadlineKeeper::set_headline(const QString& headline) {
    headline_ = headline;
    line_->setText(QStringLiteral("読み取り結果: ") + headline);
    sync();
}

void HeadlineKeeper::sync() {
    sync_queued_ = false;
    line_->setVisible(!headline_.isEmpty() && status_->text() != headline_);
}

bool HeadlineKeeper::eventFilter(QObject* watched, QEvent* event) {
    if (watched == status_ && event->type() == QEvent::Paint && !sync_queued_) {
        // After the paint, not inside it: showing or hiding a line changes the layout.
        sync_queued_ = true;
        QTimer::singleShot(0, this, &HeadlineKeeper::sync);
    }
    return false;
}

}  // namespace tavilo
