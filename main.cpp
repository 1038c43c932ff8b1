// Entry point: the normal start, or the hidden self-test.
#include <QApplication>

#include "ui/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tavilo");
    tavilo::MainWindow window;
    window.show();
    return QApplication::exec();
}
