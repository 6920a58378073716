/*
 * Draws a push button from four coloured layers (background, image, title, border) and fades their
 * colours when its state changes between 0 and 1. State and colour setters end in
 * animateColorsForState, which stops the running fades and starts one for each colour whose target
 * differs; painting reads the colours as they stand at that moment. The mouse handlers stand in
 * for the base class's: a press toggles the state and a release emits clicked. A press counts only
 * after the pointer has been reported inside, through a flag that all these buttons share.
 */
#include "Others/FlatButton.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

namespace kelvra {

namespace {

// One flag for all buttons, next to each button's own pointerInside_: pointerEntered sets it,
// pointerLeft clears it, setFlatButtonPointerInside can set either value, and mousePressEvent
// requires it.
bool s_pointerInside = false;

// Colours compare by value; none equals only none.
bool sameColor(const QColor& a, const QColor& b) {
    if (a.isValid() != b.isValid()) return false;
    // Compares rgba64 because QColor's own == also compares the colour model: the same red given
    // as HSV and as RGB would differ and start a fade with nothing to show.
    return !a.isValid() || a.rgba64() == b.rgba64();
}

// An invalid colour is shown as fully transparent, which gives a fade to or from "none" a real
// colour to interpolate with.
QColor shownFor(const QColor& c) { return c.isValid() ? c.toRgb() : QColor(0, 0, 0, 0); }

// Durations are seconds; an animation of no duration runs for the layer default of 0.25 s.
int durationMs(double seconds) { return seconds > 0 ? int(std::lround(seconds * 1000)) : 250; }

// Leading and trailing share the branches of left and right, so the placement is not mirrored in
// right-to-left layouts.
bool hasImageSide(int position, int a, int b) { return position == a || position == b; }

}  // namespace

FlatButton::FlatButton(QWidget* parent) : QPushButton(parent) { setUp(); }

FlatButton::FlatButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setUp();
}

FlatButton::~FlatButton() = default;

bool FlatButton::flatButtonPointerInside() { return s_pointerInside; }
void FlatButton::setFlatButtonPointerInside(bool inside) { s_pointerInside = inside; }

void FlatButton::setUp() {
    // The layers start as layers do: a black border colour, a clear image colour and a white title
    // colour; the button's own background starts red until the first colour animation.
    colors_[0] = {kBorderColor, QColor(Qt::black), QColor(Qt::black)};
    // The order is fixed: animateColorsForState and paintLayers address border, background, image
    // and title by the numbers 0 to 3. Each entry holds its key, the colour it is set to and the
    // colour painted now.
    colors_[1] = {kBackgroundColor, QColor(Qt::red), QColor(Qt::red)};
    colors_[2] = {kImageColor, QColor(), shownFor(QColor())};
    colors_[3] = {kTitleColor, QColor(Qt::white), QColor(Qt::white)};
    setAutoDefault(false);
    // A click therefore leaves the focus where it is, for example in a text field; a window that
    // wants the button reachable by Tab has to change the policy.
    setFocusPolicy(Qt::NoFocus);
}

bool FlatButton::event(QEvent* e) {
    // The opacity is fixed once, when the layout has applied its properties (the first polish).
    if (e->type() == QEvent::Polish && !polished_) {
        polished_ = true;
        alpha_ = isEnabled() ? 1.0 : 0.5;
    }
    return QPushButton::event(e);
}

// ---- properties ----------------------------------------------------------------------------------

void FlatButton::setState(int state) {
    // There is no check for an unchanged state: setting the same one again during a fade ends the
    // fade at its final colour. Any value other than 1 counts as off.
    state_ = state;
    animateColorsForState(state_);
}

void FlatButton::setMomentary(bool momentary) {
    momentary_ = momentary;
    animateColorsForState(state_);
}

void FlatButton::setColorMember(QColor& member, const QColor& value) {
    // The colour is stored whichever state it belongs to, but shows only if that state is current.
    // In state 0 a new highlight colour starts no fade of its own, though fades still running jump
    // to their ends.
    member = value;
    animateColorsForState(state_);
}

void FlatButton::setBorderNormalColor(const QColor& c) { setColorMember(borderNormalColor_, c); }
void FlatButton::setBorderHighlightColor(const QColor& c) {
    setColorMember(borderHighlightColor_, c);
}
void FlatButton::setBackgroundNormalColor(const QColor& c) {
    setColorMember(backgroundNormalColor_, c);
}
void FlatButton::setBackgroundHighlightColor(const QColor& c) {
    setColorMember(backgroundHighlightColor_, c);
}
void FlatButton::setImageNormalColor(const QColor& c) { setColorMember(imageNormalColor_, c); }
void FlatButton::setImageHighlightColor(const QColor& c) {
    setColorMember(imageHighlightColor_, c);
}
void FlatButton::setTitleNormalColor(const QColor& c) { setColorMember(titleNormalColor_, c); }
void FlatButton::setTitleHighlightColor(const QColor& c) {
    setColorMember(titleHighlightColor_, c);
}

void FlatButton::setCornerRadius(double radius) { setLayoutMember(cornerRadius_, radius); }
void FlatButton::setBorderWidth(double width) { setLayoutMember(borderWidth_, width); }
void FlatButton::setSpacing(double spacing) { setLayoutMember(spacing_, spacing); }
void FlatButton::setImage(const QPixmap& image) { setLayoutMember(image_, image); }
void FlatButton::setImagePosition(int position) { setLayoutMember(imagePosition_, position); }
void FlatButton::setImageHugsTitle(bool hugs) { setLayoutMember(imageHugsTitle_, hugs); }

// ---- geometry ------------------------------------------------------------------------------------

QSizeF FlatButton::titleSize() const {
    if (text().isEmpty()) return {};
    return QFontMetricsF(font(), this).size(0, text());
}

QSizeF FlatButton::imageSize() const {
    // The size is in logical pixels: a 40 by 40 pixmap with a device pixel ratio of 2 counts as 20
    // by 20.
    return image_.isNull() ? QSizeF() : image_.deviceIndependentSize();
}

QRectF FlatButton::imageMaskFrame() const {
    if (image_.isNull() || imagePosition_ == NoImage) return {};
    const double W = width(), H = height();
    const QSizeF is = imageSize(), ts = titleSize();
    const double iw = is.width(), ih = is.height(), tw = ts.width(), th = ts.height(), s = spacing_;
    const bool hugs = imageHugsTitle_;
    const int p = imagePosition_;
    double x = 0, y = 0;
    if (hasImageSide(p, ImageOnly, ImageOverlaps)) {
        x = (W - iw) / 2;
        y = (H - ih) / 2;
    } else if (hasImageSide(p, ImageLeft, ImageLeading)) {
        // When hugging, image and title are centred as a pair with twice the spacing between them.
        // With W 100, iw 16, tw 40 and s 5 the image starts at 17 and ends at 33, and
        // titleLayerFrame puts the title at 43 to 83, leaving 17 on both sides. Without hugging,
        // the image starts at 5 and the title at 55, each against its own edge.
        x = hugs ? (W - iw - tw) / 2 - s : s;
        y = (H - ih) / 2;
    } else if (hasImageSide(p, ImageRight, ImageTrailing)) {
        x = hugs ? (W - iw + tw) / 2 + s : W - iw - s;
        y = (H - ih) / 2;
    } else if (p == ImageBelow) {
        x = (W - iw) / 2;
        // The same pairing from top to bottom, y growing downwards. With H 60, ih 16, th 14 and s
        // 4 the image lies at 33 to 49 and the title at 11 to 25.
        y = hugs ? (H - ih + th) / 2 + s : H - ih - s;
    } else if (p == ImageAbove) {
        x = (W - iw) / 2;
        y = hugs ? (H - ih - th) / 2 - s : s;
    }
    // The position is rounded to whole logical pixels while the size stays exact, so that the
    // image is not scaled. These formulas and those of titleLayerFrame belong together: a change
    // in one branch needs its counterpart there.
    return QRectF(std::round(x), std::round(y), iw, ih);
}

QRectF FlatButton::titleLayerFrame() const {
    if (text().isEmpty() || imagePosition_ == ImageOnly) return {};
    const double W = width(), H = height();
    const QSizeF is = imageSize(), ts = titleSize();
    const double iw = is.width(), ih = is.height(), tw = ts.width(), th = ts.height(), s = spacing_;
    const bool hugs = imageHugsTitle_;
    const int p = imagePosition_;
    double x = 0, y = 0;
    if (hasImageSide(p, NoImage, ImageOverlaps)) {
        x = (W - tw) / 2;
        y = (H - th) / 2;
    } else if (hasImageSide(p, ImageLeft, ImageLeading)) {
        x = hugs ? (W + iw - tw) / 2 + s : W - tw - s;
        y = (H - th) / 2;
    } else if (hasImageSide(p, ImageRight, ImageTrailing)) {
        x = hugs ? (W - iw - tw) / 2 - s : s;
        y = (H - th) / 2;
    } else if (p == ImageBelow) {
        x = (W - tw) / 2;
        y = hugs ? (H - ih - th) / 2 - s : s;
    } else if (p == ImageAbove) {
        x = (W - tw) / 2;
        y = hugs ? (H + ih - th) / 2 + s : H - th - s;
    }
    // The size is rounded up so that the frame is never smaller than the measured text.
    return QRectF(std::round(x), std::round(y), std::ceil(tw), std::ceil(th));
}

// ---- colour animation ----------------------------------------------------------------------------

FlatButton::LayerColor* FlatButton::colorForKey(const char* keyPath) {
    // Compares the text of the keys, not their addresses, so a caller may pass a string of its
    // own. An unknown key gives null, which the public getters turn into an invalid colour or a
    // null animation.
    for (LayerColor& c : colors_)
        if (qstrcmp(c.key, keyPath) == 0) return &c;
    return nullptr;
}

const FlatButton::LayerColor* FlatButton::colorForKey(const char* keyPath) const {
    return const_cast<FlatButton*>(this)->colorForKey(keyPath);
}

// The colour the layer is set to, which is the target from the moment a fade starts;
// presentedColor gives the one painted now. Halfway from black to white this returns white and
// presentedColor a grey.
QColor FlatButton::layerColor(const char* keyPath) const {
    const LayerColor* c = colorForKey(keyPath);
    return c ? c->value : QColor();
}

QColor FlatButton::presentedColor(const char* keyPath) const {
    const LayerColor* c = colorForKey(keyPath);
    return c ? c->shown : QColor();
}

// The result stays non-null after the fade has finished. The button deletes it at the next state
// or colour change, so callers must not keep the pointer beyond that.
QVariantAnimation* FlatButton::animationForKey(const char* keyPath) const {
    const LayerColor* c = colorForKey(keyPath);
    return c ? c->animation : nullptr;
}

void FlatButton::removeAllAnimations() {
    // As with layers, removing an animation shows the property's own value at once.
    for (LayerColor& c : colors_) {
        if (c.animation) {
            // Disconnected first, so that stopping can no longer write into `shown`.
            c.animation->disconnect(this);
            c.animation->stop();
            delete c.animation;
            c.animation = nullptr;
        }
        c.shown = shownFor(c.value);
    }
    update();
}

void FlatButton::animateColorsForState(int state) {
    // Must come first: it leaves each colour without an animation and with `shown` at its set
    // value, which is where animateColor starts the next fade.
    removeAllAnimations();
    const bool on = state == 1;
    const double seconds = on ? onAnimateDuration_ : offAnimateDuration_;
    animateColor(colors_[0], on ? borderHighlightColor_ : borderNormalColor_, seconds);
    animateColor(colors_[1], on ? backgroundHighlightColor_ : backgroundNormalColor_, seconds);
    animateColor(colors_[2], on ? imageHighlightColor_ : imageNormalColor_, seconds);
    animateColor(colors_[3], on ? titleHighlightColor_ : titleNormalColor_, seconds);
}

void FlatButton::animateColor(LayerColor& color, const QColor& to, double seconds) {
    if (sameColor(color.value, to)) return;
    auto* animation = new QVariantAnimation(this);
    animation->setObjectName(QString::fromLatin1(color.key));
    animation->setStartValue(shownFor(color.value));
    animation->setEndValue(shownFor(to));
    animation->setDuration(durationMs(seconds));
    // The slot keeps the address of this entry of colors_, so the entries must stay in place while
    // a fade runs.
    LayerColor* target = &color;
    connect(animation, &QVariantAnimation::valueChanged, this, [this, target](const QVariant& v) {
        target->shown = v.value<QColor>();
        update();
    });
    color.animation = animation;  // kept after it completes, until the next removal
    // The set value takes the target at once, while `shown` follows through valueChanged.
    color.value = to;
    animation->start();
}

// ---- mouse ---------------------------------------------------------------------------------------

void FlatButton::toggleState() { setState(state_ == 1 ? 0 : 1); }

void FlatButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // The event is still accepted here, so a press on a disabled button or without the pointer
    // flag is not passed on to the parent.
    if (!s_pointerInside || !isEnabled()) return;
    mouseDown_ = true;
    toggleState();
}

void FlatButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (!mouseDown_) return;
    mouseDown_ = false;
    // A momentary button goes 0, 1 on the press and 0 on the release, and emits clicked(false).
    // Otherwise the press alone decides: the first click emits clicked(true), the next
    // clicked(false).
    if (momentary_) toggleState();
    emit clicked(state_ == 1);
}

void FlatButton::mouseMoveEvent(QMouseEvent* event) {
    // While a button is held the platform reports leaving and entering only after the release;
    // the button follows the pointer itself so that dragging out ends the press at once.
    if (!(event->buttons() & Qt::LeftButton)) return;
    // A held button keeps receiving moves from outside its bounds. Dragging out calls pointerLeft,
    // which ends the press; dragging back in does not resume it, so the release then emits
    // nothing.
    const bool inside = rect().contains(event->position().toPoint());
    if (inside && !pointerInside_)
        pointerEntered();
    else if (!inside && pointerInside_)
        pointerLeft();
}

void FlatButton::enterEvent(QEnterEvent* event) {
    if (!pointerInside_) pointerEntered();
    QPushButton::enterEvent(event);
}

void FlatButton::leaveEvent(QEvent* event) {
    // The check skips a leave that mouseMoveEvent has already handled during a drag.
    if (pointerInside_) pointerLeft();
    QPushButton::leaveEvent(event);
}

void FlatButton::pointerEntered() {
    pointerInside_ = true;
    s_pointerInside = true;
    if (mouseDown_) toggleState();
    if (identifier_ == QLatin1String("connectButton")) {
        const QColor hover = QColor::fromRgbF(220 / 255.0, 75 / 255.0, 70 / 255.0, 0.85);
        // Both colours are set so that the border looks the same in either state; pointerLeft puts
        // the grey back in the same way.
        setBorderNormalColor(hover);
        setBorderHighlightColor(hover);
    }
}

void FlatButton::pointerLeft() {
    pointerInside_ = false;
    s_pointerInside = false;
    if (mouseDown_) {
        // Cancels the press: the state returns to what it was before, and mouseReleaseEvent finds
        // no press to complete.
        mouseDown_ = false;
        toggleState();
    }
    if (identifier_ == QLatin1String("connectButton")) {
        const QColor rest = QColor::fromRgbF(159 / 255.0, 159 / 255.0, 159 / 255.0, 0.85);
        setBorderNormalColor(rest);
        setBorderHighlightColor(rest);
    }
}

// ---- drawing -------------------------------------------------------------------------------------

void FlatButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (alpha_ >= 1.0) {
        paintLayers(painter);
        return;
    }
    // The opacity applies to the finished picture, as to a layer tree.
    const qreal dpr = devicePixelRatioF();
    // The picture is allocated in device pixels and painted in logical ones: 100 by 30 at a ratio
    // of 2 takes 200 by 60 pixels.
    QImage picture(size() * dpr, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(dpr);
    picture.fill(Qt::transparent);
    {
        // The inner block ends this painter before the picture is drawn below.
        QPainter p(&picture);
        paintLayers(p);
    }
    painter.setOpacity(alpha_);
    painter.drawImage(QPointF(0, 0), picture);
}

void FlatButton::paintLayers(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius_, cornerRadius_);
    painter.setClipPath(shape);  // the button's layer masks everything to its rounded bounds

    painter.fillPath(shape, colors_[1].shown);

    const QRectF mask = imageMaskFrame();
    if (!mask.isEmpty() && colors_[2].shown.alpha() > 0) {
        // The image's own pixels only mask the image colour: a silhouette.
        const qreal dpr = painter.device()->devicePixelRatioF();
        QImage silhouette((mask.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        silhouette.setDevicePixelRatio(dpr);
        silhouette.fill(colors_[2].shown);
        QPainter p(&silhouette);
        // Keeps the fill in proportion to the image's alpha: opaque pixels keep the full image
        // colour, half-transparent ones half of it, and clear ones nothing. The image's own
        // colours have no effect.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawPixmap(QRectF(QPointF(0, 0), mask.size()), image_, image_.rect());
        // The painter has to let go of the silhouette before it is drawn.
        p.end();
        painter.drawImage(mask.topLeft(), silhouette);
    }

    const QRectF titleFrame = titleLayerFrame();
    if (!titleFrame.isEmpty()) {
        painter.setPen(colors_[3].shown);
        painter.setFont(font());
        painter.drawText(titleFrame, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, text());
    }

    // The border lies inside the bounds and over everything else.
    if (borderWidth_ > 0) {
        const double bw = borderWidth_;
        QPainterPath ring = shape;
        QPainterPath inner;
        // The smaller inner radius keeps the border equally wide around the corners: radius 6 and
        // width 2 give 4. A border wider than the radius gives square inner corners instead of a
        // negative radius.
        const double innerRadius = std::max(0.0, cornerRadius_ - bw);
        inner.addRoundedRect(bounds.adjusted(bw, bw, -bw, -bw), innerRadius, innerRadius);
        ring = ring.subtracted(inner);
        painter.fillPath(ring, colors_[0].shown);
    }

    // The keyboard focus (dialogs reach their buttons by Tab): a ring inside the bounds, in the
    // highlight colour edged with white, so that it shows on a white button and on a coloured one.
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its line, so 2 pixels at inset 1 cover 0 to 2 from the edge, and the
        // white pixel at inset 2.5 covers 2 to 3: the rings touch without overlapping. The radii
        // shrink by the same insets.
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2.0));
        painter.drawRoundedRect(bounds.adjusted(1, 1, -1, -1), std::max(0.0, cornerRadius_ - 1),
                                std::max(0.0, cornerRadius_ - 1));
        painter.setPen(QPen(Qt::white, 1.0));
        painter.drawRoundedRect(bounds.adjusted(2.5, 2.5, -2.5, -2.5),
                                std::max(0.0, cornerRadius_ - 2.5), std::max(0.0, cornerRadius_ - 2.5));
    }
}

}  // namespace kelvra
