/*
 * Animates a ring of spokes: a timer advances step_ and requests a repaint, and painting turns
 * each spoke's distance behind step_ into its opacity. Showing, hiding, value changes and painting
 * all lead to follow(), which alone starts or stops the timer.
 */
#include "Others/SpinningIndicator.h"

#include <QPainter>
#include <QtMath>

namespace kelvra {

namespace {
constexpr int kSpokes = 12;
// Integer division gives 83 ms, so a full turn takes 996 ms.
constexpr int kStepMs = 1000 / kSpokes;
}  // namespace

SpinningIndicator::SpinningIndicator(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer_.setInterval(kStepMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
    // Started and stopped through the range.
    connect(this, &QProgressBar::valueChanged, this, [this] { follow(); });
}

SpinningIndicator::~SpinningIndicator() = default;

void SpinningIndicator::follow() {
    const bool spin = busy() && isVisible();
    // Starting an active QTimer restarts its interval, which would delay the next step, hence the
    // isActive() test.
    if (spin && !timer_.isActive())
        timer_.start();
    else if (!spin && timer_.isActive())
        timer_.stop();
    update();
}

void SpinningIndicator::showEvent(QShowEvent* event) {
    QProgressBar::showEvent(event);
    follow();
}

void SpinningIndicator::hideEvent(QHideEvent* event) {
    QProgressBar::hideEvent(event);
    follow();
}

void SpinningIndicator::paintEvent(QPaintEvent*) {
    // setRange() emits valueChanged only when the value moves; catch a range change here too.
    if (busy() != timer_.isActive()) follow();
    if (!busy()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal outer = side / 2.0 - 1, inner = side / 4.0;
    QPen pen;
    pen.setWidthF(std::max<qreal>(2.0, side / 10.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at step_ is the brightest; the ones behind it fade.
        const int age = (step_ - i + kSpokes) % kSpokes;
        QColor c(38, 110, 205);
        // Adding kSpokes keeps the remainder from going negative: with step_ 2, spoke 11 has age 3
        // and alpha about 0.80. Age 11 gives 0.25, so no spoke vanishes.
        c.setAlphaF(1.0 - 0.75 * age / (kSpokes - 1));
        pen.setColor(c);
        painter.setPen(pen);
        // The -90 puts spoke 0 at the top; with y downwards, growing angles run clockwise.
        const qreal a = qDegreesToRadians(i * 360.0 / kSpokes - 90.0);
        painter.drawLine(QPointF(inner * std::cos(a), inner * std::sin(a)),
                         QPointF(outer * std::cos(a), outer * std::sin(a)));
    }
}

}  // namespace kelvra
