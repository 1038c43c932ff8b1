// Placeholder so that the program links; the reading-run developer replaces this whole file
// with folder choice, key prompt, quota, reading run and export.
#include <QCloseEvent>

#include "ui/main_window.h"

namespace tavilo {

void MainWindow::choose_folder() {}
void MainWindow::start_read() {}
void MainWindow::export_csv() {}
void MainWindow::_on_quota(const tavilo::Json&) {}
void MainWindow::_forget_thread(QThread*) {}
void MainWindow::_on_progress(int, int, const QString&) {}
void MainWindow::_on_read_failed(const QString&) {}
void MainWindow::closeEvent(QCloseEvent* event) { event->accept(); }

}  // namespace tavilo
