// A bare Qt 6 Widgets window, started the way bench_startup starts the application, for the
// comparison: a QApplication and an empty main window of the same size, with the same probe line
// ("kelvra-startup-monotonic-ns N", CLOCK_MONOTONIC) at its first paint; it then quits, or with
// KELVRA_STARTUP_PROBE=idle stays open.
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace {

class BareWindow : public QMainWindow {
protected:
    bool event(QEvent* e) override {
        const bool handled = QMainWindow::event(e);
        if (e->type() == QEvent::Paint && !reported_) {
            reported_ = true;
            QTimer::singleShot(0, this, [] {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                std::printf("kelvra-startup-monotonic-ns %lld\n",
                            (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
                std::fflush(stdout);
                if (qgetenv("KELVRA_STARTUP_PROBE") != "idle") QCoreApplication::exit(0);
            });
        }
        return handled;
    }

private:
    bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    BareWindow window;
    window.resize(800, 600);
    window.show();
    return app.exec();
}
