#pragma once
// The application's single main window, from its layout. Closing it only hides it: the process
// and its status item keep running.
#include <QMainWindow>

#include <functional>
#include <vector>

namespace Ui {
class MainWindow;
}

namespace kelvra {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Replaces the content view; the old one is kept by its owner (not deleted).
    void setContentView(QWidget* view);
    QWidget* contentView() const;

    // Called once, the first time the window is on screen (the window manager has placed it), in
    // the order they were added.
    void addFirstExposedHandler(std::function<void()> handler) {
        firstExposed_.push_back(std::move(handler));
    }

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void firstPainted();
    Ui::MainWindow* ui_;
    std::vector<std::function<void()>> firstExposed_;
};

}  // namespace kelvra
