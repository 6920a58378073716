/*
 * Draws a synthetic presentation slide, puts it on an X display and measures how well a luma plane
 * matches it. makeStillSlide() paints fine text on the left and a line chart on the right, and
 * records the rectangle of each. showStillSlide() copies the picture to the root window, while
 * slideLuma() turns the same picture into the reference plane. lumaPsnr() then compares that
 * reference with another plane inside one rectangle, so text and chart can be scored apart.
 */
#include "support/StillSlide.h"

#include <QFont>
#include <QPainter>
#include <QPen>

#include <cmath>
#include <cstring>

#include "support/XcbPainter.h"

namespace kelvra::test {

namespace {

// Sized in pixels rather than points, so the text height does not change with the screen's DPI.
QFont font(int pixels, bool bold = false) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

}  // namespace

// The layout follows from the size alone, with nothing random. At 1920x1080 the margin is 80, the
// title is 36 px high with its baseline at 90, and the rule below it starts at 110.
StillSlide makeStillSlide(int width, int height) {
    StillSlide slide;
    // Four bytes a pixel, which showStillSlide() and slideLuma() both rely on when they read the
    // rows.
    slide.picture = QImage(width, height, QImage::Format_RGB32);
    slide.picture.fill(Qt::white);
    QPainter p(&slide.picture);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    const int margin = width / 24;
    p.setFont(font(height / 30, true));
    p.setPen(QColor(0x20, 0x30, 0x60));
    p.drawText(margin, height / 12, QStringLiteral("Quarterly review: throughput and latency"));
    p.fillRect(margin, height / 12 + 20, width - 2 * margin, 3, QColor(0x20, 0x60, 0xc0));

    // Bullet lines, 14 down to 11 px.
    const char* lines[] = {
        "Median delay fell from 142 ms to 96 ms after the encoder change (build 4.18.2)",
        "Sessions per room: 3.4 on average, 11 at most; 97.2 % ended without a reconnect",
        "Open items: audio drift on long meetings, slide sharpness on 4K panels, tray icon",
        "Next steps: pilot in building C (rooms 2.014-2.031), feedback form by 15 March"};
    // At 1920 wide this is 880, so the text ends at x = 960, the middle of the slide.
    const int left = width / 2 - margin;  // the text's half of the slide
    int y = height / 12 + 55;
    const int textTop = y - 16;
    for (int size : {14, 13, 12, 11}) {
        p.setFont(font(size));
        p.setPen(QColor(0x22, 0x22, 0x22));
        for (const char* l : lines) {
            p.drawText(QRect(margin + 20, y - size, left - 20, size + 6), Qt::AlignLeft,
                       QStringLiteral("\u2022 ") + QString::fromLatin1(l));
            // Each size sets all four lines, 21, 20, 19 and 18 px apart, which adds 312 in all: at
            // 1080 high, y goes from 145 to 457.
            y += size + 7;
        }
    }
    // A table of numbers with 1 px rules.
    p.setRenderHint(QPainter::Antialiasing, false);
    const int cols = 6, rowHeight = 20;
    const int cellWidth = left / cols;
    // The table takes about half of the height left below the bullets, but at least three rows: at
    // 1080 high, (1080 - 457) / 2 / 20 gives 15.
    const int rows = std::max(3, (height - y) / 2 / rowHeight);
    const int tableTop = y + 10;
    p.setFont(font(12));
    p.setPen(QColor(0x80, 0x80, 0x80));
    for (int r = 0; r <= rows; ++r)
        p.drawLine(margin, tableTop + r * rowHeight, margin + cols * cellWidth,
                   tableTop + r * rowHeight);
    for (int c = 0; c <= cols; ++c)
        p.drawLine(margin + c * cellWidth, tableTop, margin + c * cellWidth,
                   tableTop + rows * rowHeight);
    p.setPen(QColor(0x10, 0x10, 0x10));
    // Row 0 holds headings, "Q1 2020", "Q2 2021" and so on. The other cells are made from their
    // position, so they vary yet repeat on each run: row 1, column 1 gives 112648, cut to 12648
    // and shown as 1264.8.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            p.drawText(QRect(margin + c * cellWidth + 3, tableTop + r * rowHeight, cellWidth - 6,
                             rowHeight),
                       Qt::AlignVCenter | Qt::AlignRight,
                       r == 0 ? QStringLiteral("Q%1 %2").arg(c % 4 + 1).arg(2020 + c)
                              : QString::number((r * 7919 + c * 104729) % 100000 / 10.0, 'f', 1));
    // Notes in 11 px text below it.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setFont(font(11));
    p.setPen(QColor(0x33, 0x33, 0x33));
    int noteY = tableTop + rows * rowHeight + 22;
    // Fills the rest of the column, however high the slide is; at 1080 high the baselines run from
    // 789 to 1059, which makes 19 notes.
    for (int i = 0; noteY < height - 12; ++i, noteY += 15)
        p.drawText(QRect(margin, noteY - 11, left, 15), Qt::AlignLeft,
                   QStringLiteral("Note %1: rooms 2.%2 and 3.%3 counted twice in week %4, "
                                  "corrected in the April report (table %5).")
                       .arg(i + 1)
                       .arg(100 + i * 7)
                       .arg(200 + i * 3)
                       .arg(i % 52 + 1)
                       .arg(i % 9 + 1));
    // noteY is already one step past the last note, so it is capped at the picture's height: 1074
    // here, giving an area 945 high from 129.
    slide.textArea = QRect(margin, textTop, left, std::min(height, noteY) - textTop);

    // A chart of thin lines on a grid, with 11 px labels.
    const QRect chart(width / 2 + margin, height / 12 + 40, width / 2 - 2 * margin,
                      height - height / 12 - 40 - margin);
    // At 1920x1080 the chart starts at (1040, 130) and measures 800x870.
    slide.chartArea = chart;
    p.setPen(QColor(0xd0, 0xd0, 0xd0));
    for (int i = 0; i <= 10; ++i)
        p.drawLine(chart.left(), chart.top() + i * chart.height() / 10, chart.right(),
                   chart.top() + i * chart.height() / 10);
    p.setPen(Qt::black);
    p.drawLine(chart.bottomLeft(), chart.bottomRight());
    p.drawLine(chart.bottomLeft(), chart.topLeft());
    const QColor colours[] = {QColor(0xc0, 0x20, 0x20), QColor(0x20, 0x80, 0x20),
                              QColor(0x20, 0x40, 0xc0)};
    for (int s = 0; s < 3; ++s) {
        p.setPen(QPen(colours[s], 1));
        QPointF previous;
        for (int i = 0; i <= 80; ++i) {
            // The product of sine and cosine stays within -1 and 1, so v stays between 0.15 and
            // 0.85 and the curves never leave the chart. s shifts the phase to keep the three
            // apart.
            const double v = 0.5 + 0.35 * std::sin(i * 0.17 + s * 1.3) * std::cos(i * 0.05 + s);
            const QPointF point(chart.left() + i * chart.width() / 80.0,
                                chart.bottom() - v * chart.height());
            // The first point only sets previous; 81 points make 80 segments.
            if (i) p.drawLine(previous, point);
            previous = point;
        }
    }
    p.setFont(font(11));
    p.setPen(Qt::black);
    for (int i = 0; i <= 10; ++i)
        p.drawText(chart.left() + 4, chart.bottom() - i * chart.height() / 10 - 3,
                   QString::number(i * 10));
    return slide;
}

bool showStillSlide(const std::string& display, const StillSlide& slide) {
    XcbPainter painter;
    if (!painter.open(display)) return false;
    const QImage& image = slide.picture;
    std::vector<uint8_t> bgrx(size_t(image.width()) * size_t(image.height()) * 4);
    // Copied row by row, so the packed buffer does not depend on the image's stride. Format_RGB32
    // lies in memory as B, G, R, X on a little-endian machine, the order the buffer's name
    // promises.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(bgrx.data() + size_t(y) * size_t(image.width()) * 4, image.constScanLine(y),
                    size_t(image.width()) * 4);
    painter.putImage(painter.root(), 0, 0, image.width(), image.height(), bgrx.data());
    painter.sync();
    return true;
}

std::vector<uint8_t> slideLuma(const QImage& picture) {
    std::vector<uint8_t> luma(size_t(picture.width()) * size_t(picture.height()));
    for (int y = 0; y < picture.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            const int r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
            // BT.601 luma in limited range, in integers; the 128 rounds before the shift. Black
            // gives 16, and white gives (56100 + 128) >> 8 = 219, plus 16 = 235. A plane to
            // compare must use the same range.
            luma[size_t(y) * size_t(picture.width()) + size_t(x)] =
                uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        }
    }
    return luma;
}

// Both planes must be packed, with width bytes a row. The area must lie within that width, since
// only the ends of the buffers are checked and a larger x would index the next row.
double lumaPsnr(const std::vector<uint8_t>& reference, const std::vector<uint8_t>& luma, int width,
                const QRect& area) {
    double squares = 0;
    uint64_t n = 0;
    // Inclusive bounds, because QRect's bottom() and right() are the last row and column inside
    // it.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            if (i >= reference.size() || i >= luma.size()) continue;
            const double d = double(reference[i]) - double(luma[i]);
            squares += d * d;
            ++n;
        }
    // No compared pixel scores 0, the worst result. Identical planes would divide by zero, so they
    // get a fixed 99.
    if (n == 0) return 0;
    if (squares == 0) return 99;
    // Peak signal over mean squared error, in dB: a mean of 1 gives about 48.1, a mean of 100
    // about 28.1.
    return 10.0 * std::log10(255.0 * 255.0 / (squares / double(n)));
}

}  // namespace kelvra::test
