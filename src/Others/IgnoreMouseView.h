#pragma once
// A transparent overlay that swallows the mouse presses, releases and double clicks over its
// area, so that nothing under it can be clicked. It never takes the keyboard focus, so keys still
// reach the focused widget. The process-wide state places it over the main window's content.
#include <QWidget>

namespace kelvra {

class IgnoreMouseView : public QWidget {
    Q_OBJECT

public:
    explicit IgnoreMouseView(QWidget* parent = nullptr);
    ~IgnoreMouseView() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

}  // namespace kelvra
