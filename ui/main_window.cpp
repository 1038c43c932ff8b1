#include "ui/main_window.h"

namespace tavilo {
MainWindow::MainWindow() { setWindowTitle("Tavilo"); resize(1440, 900); }
}  // namespace tavilo
