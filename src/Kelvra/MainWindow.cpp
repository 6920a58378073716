#include "Kelvra/MainWindow.h"

#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <utility>

#include "Others/MainWindowContent.h"
#include "Platform/Resources.h"
#include "ui_MainWindow.h"
#include "Others/WindowLevel.h"

namespace kelvra {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui_(new Ui::MainWindow) {
    ui_->setupUi(this);
    setWindowTitle(KLocalized("main_window_title"));
    // The menu bar in the colours of the views below it.
    setLightColours(this);
}

MainWindow::~MainWindow() { delete ui_; }

void MainWindow::setContentView(QWidget* view) {
    if (QWidget* old = takeCentralWidget()) {
        old->hide();
        old->setParent(this);  // still owned here unless its controller takes it back
    }
    if (view) {
        // An opaque content view paints the whole window by itself (the window then gets no paint
        // of its own): its first paint counts as the window's.
        view->installEventFilter(this);
        setCentralWidget(view);
        view->show();
        applyIconButtonToolTips(view);
        fitWindowToContent(this);
        readyForKeyboard(view);
        focusFirstControl(view);
    }
}

QWidget* MainWindow::contentView() const { return centralWidget(); }

bool MainWindow::event(QEvent* e) {
    const bool handled = QMainWindow::event(e);
    if (e->type() == QEvent::Paint) firstPainted();
    return handled;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::Paint && watched == centralWidget()) firstPainted();
    return QMainWindow::eventFilter(watched, e);
}

void MainWindow::firstPainted() {
    if (firstExposed_.empty()) return;
    // The first paint of the window: it is on screen.
    for (auto& handler : std::exchange(firstExposed_, {}))
        QTimer::singleShot(0, this, std::move(handler));
}

}  // namespace kelvra
