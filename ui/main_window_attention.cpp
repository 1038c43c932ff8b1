// A read that ends while the person is elsewhere: the window asks for attention (the taskbar
// entry flashes) and the status line says how and when it ended until they are back.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTime>

#include "core/reading/read_end.h"
#include "ui/main_window.h"
#include "ui/qt_text.h"

namespace tavilo {

void MainWindow::_notice_read_end(ReadEnding ending) {
    if (isActiveWindow()) {
        _read_end_notice.clear();  // the person saw it end
        return;
    }
    const QTime now = QTime::currentTime();
    _read_end_notice = qs(read_end_text(ending, now.hour(), now.minute()));
    // Before any box the end brings: a box is modal, and would hold the window's thread until
    // the person came back anyway.
    QApplication::alert(this);
    ++_attention_asked;
    status_label->setText(_with_read_end_notice(status_label->text()));
}

QString MainWindow::_with_read_end_notice(const QString& line) const {
    if (_read_end_notice.isEmpty()) return line;
    return line.isEmpty() ? _read_end_notice : _read_end_notice + QChar(0x3000) + line;
}

void MainWindow::changeEvent(QEvent* event) {
    // Back at the window: later lines need not say it again.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) _read_end_notice.clear();
    QMainWindow::changeEvent(event);
}

}  // namespace tavilo
