#pragma once
// The spinning busy indicator of the tips: a ring of twelve spokes whose brightest spoke goes round
// once a second while the indicator is busy (a progress bar without a range, minimum and maximum
// both 0) and shown. With a range it shows nothing, like a stopped indicator that hides itself.
// The spokes are drawn in one fixed blue, as the tips' white background is fixed.
//
// Use from Qt Designer: promote a QProgressBar to kelvra::SpinningIndicator, header
// "Others/SpinningIndicator.h"; start it with setRange(0, 0), stop it with setRange(0, 1).
//
// Main thread only.
#include <QProgressBar>
#include <QTimer>

namespace kelvra {

class SpinningIndicator : public QProgressBar {
    Q_OBJECT

public:
    explicit SpinningIndicator(QWidget* parent = nullptr);
    ~SpinningIndicator() override;

    // The spoke drawn brightest, 0 to 11.
    int step() const { return step_; }

    QSize sizeHint() const override { return {24, 24}; }
    QSize minimumSizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool busy() const { return minimum() == 0 && maximum() == 0; }
    void follow();

    QTimer timer_;
    int step_ = 0;
};

}  // namespace kelvra
