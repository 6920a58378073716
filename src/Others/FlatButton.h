#pragma once
// The flat button of almost every window. It paints nothing through the platform's button
// drawing: a border, a background, an image shown as a silhouette in one colour and a title, each
// with a normal and a highlight colour; every colour change is animated. It handles the mouse
// itself and sends its action as the clicked() signal of the base button.
//
// The button is drawn as three stacked layers (the button's own layer with border and background,
// an image layer, a title layer), as layer properties: every colour has a value - the last one
// set - and what is shown, which a running animation moves from the earlier value to the new one.
// While it has the keyboard focus (where a window lets Tab reach it) a focus ring lies over them.
//
// Use from Qt Designer: promote a QPushButton to kelvra::FlatButton, header "Others/FlatButton.h";
// the properties below can be written as properties of the promoted widget.
#include <QColor>
#include <QPixmap>
#include <QPushButton>
#include <QRectF>
#include <QString>

class QVariantAnimation;

namespace kelvra {

class FlatButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString identifier READ identifier WRITE setIdentifier)
    Q_PROPERTY(int state READ state WRITE setState)
    Q_PROPERTY(bool momentary READ momentary WRITE setMomentary)
    Q_PROPERTY(double onAnimateDuration READ onAnimateDuration WRITE setOnAnimateDuration)
    Q_PROPERTY(double offAnimateDuration READ offAnimateDuration WRITE setOffAnimateDuration)
    Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius)
    Q_PROPERTY(double borderWidth READ borderWidth WRITE setBorderWidth)
    Q_PROPERTY(double spacing READ spacing WRITE setSpacing)
    Q_PROPERTY(QColor borderNormalColor READ borderNormalColor WRITE setBorderNormalColor)
    Q_PROPERTY(QColor borderHighlightColor READ borderHighlightColor WRITE setBorderHighlightColor)
    Q_PROPERTY(
        QColor backgroundNormalColor READ backgroundNormalColor WRITE setBackgroundNormalColor)
    Q_PROPERTY(QColor backgroundHighlightColor READ backgroundHighlightColor WRITE
                   setBackgroundHighlightColor)
    Q_PROPERTY(QColor imageNormalColor READ imageNormalColor WRITE setImageNormalColor)
    Q_PROPERTY(QColor imageHighlightColor READ imageHighlightColor WRITE setImageHighlightColor)
    Q_PROPERTY(QColor titleNormalColor READ titleNormalColor WRITE setTitleNormalColor)
    Q_PROPERTY(QColor titleHighlightColor READ titleHighlightColor WRITE setTitleHighlightColor)
    Q_PROPERTY(QPixmap image READ image WRITE setImage)
    Q_PROPERTY(int imagePosition READ imagePosition WRITE setImagePosition)
    Q_PROPERTY(bool imageHugsTitle READ imageHugsTitle WRITE setImageHugsTitle)

public:
    // Image positions.
    enum ImagePosition : int {
        NoImage = 0,
        ImageOnly = 1,
        ImageLeft = 2,
        ImageRight = 3,
        ImageBelow = 4,
        ImageAbove = 5,
        ImageOverlaps = 6,
        ImageLeading = 7,
        ImageTrailing = 8
    };
    // The animated colours, by the key path under which their animation runs.
    static constexpr const char* kBorderColor = "borderColor";
    static constexpr const char* kBackgroundColor = "backgroundColor";
    static constexpr const char* kImageColor = "imageLayer.backgroundColor";
    static constexpr const char* kTitleColor = "titleLayer.foregroundColor";

    explicit FlatButton(QWidget* parent = nullptr);
    explicit FlatButton(const QString& title, QWidget* parent = nullptr);
    ~FlatButton() override;

    QString identifier() const { return identifier_; }
    void setIdentifier(const QString& identifier) { identifier_ = identifier; }

    // 1 is the highlight look, any other value the normal look.
    int state() const { return state_; }
    void setState(int state);

    bool momentary() const { return momentary_; }
    void setMomentary(bool momentary);
    double onAnimateDuration() const { return onAnimateDuration_; }
    void setOnAnimateDuration(double seconds) { onAnimateDuration_ = seconds; }
    double offAnimateDuration() const { return offAnimateDuration_; }
    void setOffAnimateDuration(double seconds) { offAnimateDuration_ = seconds; }
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double width);
    double spacing() const { return spacing_; }
    void setSpacing(double spacing);

    // An invalid colour is "none": shown as transparent.
    QColor borderNormalColor() const { return borderNormalColor_; }
    void setBorderNormalColor(const QColor& c);
    QColor borderHighlightColor() const { return borderHighlightColor_; }
    void setBorderHighlightColor(const QColor& c);
    QColor backgroundNormalColor() const { return backgroundNormalColor_; }
    void setBackgroundNormalColor(const QColor& c);
    QColor backgroundHighlightColor() const { return backgroundHighlightColor_; }
    void setBackgroundHighlightColor(const QColor& c);
    QColor imageNormalColor() const { return imageNormalColor_; }
    void setImageNormalColor(const QColor& c);
    QColor imageHighlightColor() const { return imageHighlightColor_; }
    void setImageHighlightColor(const QColor& c);
    QColor titleNormalColor() const { return titleNormalColor_; }
    void setTitleNormalColor(const QColor& c);
    QColor titleHighlightColor() const { return titleHighlightColor_; }
    void setTitleHighlightColor(const QColor& c);

    QPixmap image() const { return image_; }
    void setImage(const QPixmap& image);
    int imagePosition() const { return imagePosition_; }
    void setImagePosition(int position);
    bool imageHugsTitle() const { return imageHugsTitle_; }
    void setImageHugsTitle(bool hugs);

    bool mouseDown() const { return mouseDown_; }

    // Layer geometry, in the button's coordinates (y downwards). The image mask frame is empty when
    // the image layer is off the button (no image, or image position 0); the title frame is empty
    // when the title layer is off (no title, or image position 1).
    QRectF imageMaskFrame() const;
    QRectF titleLayerFrame() const;

    // The value of an animated colour (the last one set) and the colour shown at this moment.
    // Keys: kBorderColor, kBackgroundColor, kImageColor, kTitleColor.
    QColor layerColor(const char* keyPath) const;
    QColor presentedColor(const char* keyPath) const;
    // The animation running (or finished and kept) under a key, or nullptr.
    QVariantAnimation* animationForKey(const char* keyPath) const;

    // The opacity the button is drawn with: 0.5 when it was disabled once its layout was applied.
    double alphaValue() const { return alpha_; }

    // Process-wide: the pointer is inside some flat button.
    static bool flatButtonPointerInside();
    static void setFlatButtonPointerInside(bool inside);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct LayerColor {
        const char* key;
        QColor value;  // the last colour set (invalid: none)
        QColor shown;  // what is drawn now
        QVariantAnimation* animation = nullptr;
    };

    void setUp();
    void animateColorsForState(int state);
    void animateColor(LayerColor& color, const QColor& to, double seconds);
    void removeAllAnimations();
    LayerColor* colorForKey(const char* keyPath);
    const LayerColor* colorForKey(const char* keyPath) const;
    void setColorMember(QColor& member, const QColor& value);
    // Sets a member that changes the layout and redraws.
    template <class T>
    void setLayoutMember(T& member, const T& value) {
        member = value;
        update();
    }
    void toggleState();
    void pointerEntered();
    void pointerLeft();
    void paintLayers(QPainter& painter);
    QSizeF titleSize() const;
    QSizeF imageSize() const;

    QString identifier_;
    int state_ = 0;
    bool momentary_ = false;
    double onAnimateDuration_ = 0, offAnimateDuration_ = 0;
    double cornerRadius_ = 0, borderWidth_ = 0, spacing_ = 0;
    QColor borderNormalColor_, borderHighlightColor_;
    QColor backgroundNormalColor_, backgroundHighlightColor_;
    QColor imageNormalColor_, imageHighlightColor_;
    QColor titleNormalColor_, titleHighlightColor_;
    QPixmap image_;
    int imagePosition_ = NoImage;
    bool imageHugsTitle_ = false;
    bool mouseDown_ = false;
    bool pointerInside_ = false;  // this button's own view of the pointer (enter/leave reported)
    bool polished_ = false;
    double alpha_ = 1.0;
    LayerColor colors_[4];
};

}  // namespace kelvra
