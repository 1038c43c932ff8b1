#pragma once
// Placeholder until the window frame lands.
#include <QMainWindow>

namespace tavilo {
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
};
}  // namespace tavilo
