#include "Kelvra/AppDelegate.h"

#include <QApplication>
#include <QMainWindow>

#include "Platform/Resources.h"

namespace kelvra {

int AppDelegate::applicationMain(int argc, char** argv) {
    QApplication app(argc, argv);
    initResources();
    QMainWindow w;
    w.setWindowTitle(KLocalized("main_window_title"));
    w.show();
    return app.exec();
}

}  // namespace kelvra
