/*
 * Holds the pen table and the arithmetic for drawing on the receiver's screen; the colour lookups
 * share one table and fall back to its "red" entry.
 */
#include "HostPreview/Annotation/AnnotationRules.h"

#include <algorithm>
#include <cmath>

namespace kelvra::annotation {

const std::array<PenColor, 10>& penColors() {
    // Built once and kept for the program's life, so the pointers and references that the lookups
    // return stay valid.
    static const std::array<PenColor, 10> colors = {{
        {int32_t(0xFF000000), "black"},
        {int32_t(0xFFFFFF00), "yellow"},
        {int32_t(0xFFFFFFFF), "white"},
        {int32_t(0xFFFF0000), "red"},
        {int32_t(0xFFFFA500), "orang"},
        {int32_t(0xFF0000FF), "blue"},
        {int32_t(0xFF008000), "green"},
        {int32_t(0xFF8743A5), "purple"},
        {int32_t(0xFF708090), "gray"},
        {int32_t(0xFF8B4513), "brown"},
    }};
    return colors;
}

namespace {

const PenColor* byIdentifier(const QString& identifier) {
    for (const PenColor& c : penColors())
        if (identifier == QLatin1String(c.identifier)) return &c;
    return nullptr;
}

// Dereferences without a check, so the table must keep an entry named "red".
const PenColor& red() { return *byIdentifier(QStringLiteral("red")); }

}  // namespace

int32_t argbForIdentifier(const QString& identifier) {
    const PenColor* c = byIdentifier(identifier);
    return (c ? *c : red()).argb;
}

QString knownIdentifier(const QString& identifier) {
    const PenColor* c = byIdentifier(identifier);
    return QLatin1String((c ? *c : red()).identifier);
}

int32_t localColor(int32_t argb) {
    for (const PenColor& c : penColors())
        if (c.argb == argb) return argb;
    return red().argb;
}

std::optional<QPointF> mapToReceiver(QPointF point, double width, double height) {
    // Written as !(width > 0) so that NaN is refused as well as zero and negative sizes.
    if (!(width > 0) || !(height > 0) || !std::isfinite(point.x()) || !std::isfinite(point.y()))
        return std::nullopt;
    // On a 640 x 360 canvas the point (320, 90) becomes (640, 180). Points outside the canvas are
    // not clamped.
    return QPointF(point.x() * 1280.0 / width, point.y() * 720.0 / height);
}

double localStrokeWidth(int32_t size, bool fullScreen) {
    // Size 3 gives 2.6 in full screen and 1.6 otherwise; size 1 outside full screen would give
    // -0.4 and becomes 0.
    return std::max(0.0, double(size) + (fullScreen ? -0.4 : -1.4));
}

}  // namespace kelvra::annotation
