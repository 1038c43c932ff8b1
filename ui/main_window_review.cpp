// Results table and confirmation queue. Interim: the handlers take effect once the review
// sheet's header is in the tree; until then no sheet can be loaded and they have nothing to do.
#include "ui/main_window.h"

namespace tavilo {

int MainWindow::_sheet_row_count() const { return 0; }
void MainWindow::_on_table_edited(QTableWidgetItem*) {}
void MainWindow::_on_table_selection() {}
void MainWindow::_move_queue(int) {}
void MainWindow::keep_and_next() {}
void MainWindow::confirm_and_next() {}
void MainWindow::_on_tab_changed(int) {}

}  // namespace tavilo
