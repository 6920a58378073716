#pragma once
// A button drawn entirely by its own code on a plain widget: a filled background (colour or tiled
// image) whose corners can be rounded one by one, a title with its own alignment and optional
// underline or strike-through, a second look while the mouse is held down, an optional
// pointing-hand cursor, and a target and action sent on a mouse release inside the button.
//
// Use from Qt Designer: promote a QWidget to kelvra::QDCustomBtn, header "Others/QDCustomBtn.h".
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

namespace kelvra {

class QDCustomBtn : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString identifier READ identifier WRITE setIdentifier)
    Q_PROPERTY(bool mouseDown READ mouseDown WRITE setMouseDown)
    Q_PROPERTY(bool isHandCursor READ isHandCursor WRITE setIsHandCursor)
    Q_PROPERTY(double radius READ radius WRITE setRadius)
    Q_PROPERTY(qint64 rectCorners READ rectCorners WRITE setRectCorners)
    Q_PROPERTY(QString defaultTitle READ defaultTitle WRITE setDefaultTitle)
    Q_PROPERTY(QString selectedTitle READ selectedTitle WRITE setSelectedTitle)
    Q_PROPERTY(int textAlignment READ textAlignment WRITE setTextAlignment)
    Q_PROPERTY(int textUnderLineStyle READ textUnderLineStyle WRITE setTextUnderLineStyle)
    Q_PROPERTY(QColor defaultTitleColor READ defaultTitleColor WRITE setDefaultTitleColor)
    Q_PROPERTY(QColor selectedTitleColor READ selectedTitleColor WRITE setSelectedTitleColor)
    Q_PROPERTY(QFont defaultFont READ defaultFont WRITE setDefaultFont)
    Q_PROPERTY(QFont selectedFont READ selectedFont WRITE setSelectedFont)
    Q_PROPERTY(
        QPixmap defaultBackgroundImage READ defaultBackgroundImage WRITE setDefaultBackgroundImage)
    Q_PROPERTY(QPixmap selectedBackgroundImage READ selectedBackgroundImage WRITE
                   setSelectedBackgroundImage)
    Q_PROPERTY(
        QColor defaultBackgroundColor READ defaultBackgroundColor WRITE setDefaultBackgroundColor)
    Q_PROPERTY(QColor selectedBackgroundColor READ selectedBackgroundColor WRITE
                   setSelectedBackgroundColor)

public:
    // Corner bits of rectCorners, as the corners appear on screen.
    enum Corner : qint64 { TopLeft = 1, TopRight = 2, BottomLeft = 4, BottomRight = 8 };
    // textUnderLineStyle values.
    enum LineStyle : int {
        NoLine = 0,
        SingleUnderline = 1,
        DoubleUnderline = 2,
        SingleStrike = 3,
        DoubleStrike = 4
    };

    explicit QDCustomBtn(QWidget* parent = nullptr);
    ~QDCustomBtn() override;

    QString identifier() const { return identifier_; }
    void setIdentifier(const QString& identifier) { identifier_ = identifier; }

    bool mouseDown() const { return mouseDown_; }
    void setMouseDown(bool down);

    // The object that receives the action, held weakly.
    QObject* target() const { return target_; }
    void setTarget(QObject* target) { target_ = target; }
    // The action: the name of an invokable method (slot or Q_INVOKABLE) of the target, taking no
    // argument or the button (any pointer type the button converts to: QDCustomBtn*, QWidget*,
    // QObject*). Only stored; nothing is redrawn.
    QByteArray action() const { return action_; }
    void setAction(const QByteArray& action) { action_ = action; }

    bool isHandCursor() const { return isHandCursor_; }
    void setIsHandCursor(bool on) { isHandCursor_ = on; }

    double radius() const { return radius_; }
    void setRadius(double radius);
    // 0 square corners, -1 all rounded, otherwise a set of Corner bits.
    qint64 rectCorners() const { return rectCorners_; }
    void setRectCorners(qint64 corners);

    // A null text means "no title" (the look falls back as drawing describes).
    QString defaultTitle() const { return defaultTitle_; }
    void setDefaultTitle(const QString& title);
    QString selectedTitle() const { return selectedTitle_; }
    void setSelectedTitle(const QString& title);

    // 0 left, 1 centre, any other value right.
    int textAlignment() const { return textAlignment_; }
    void setTextAlignment(int alignment);
    int textUnderLineStyle() const { return textUnderLineStyle_; }
    void setTextUnderLineStyle(int style);

    // An invalid colour, a null pixmap or an unset font means "none".
    QColor defaultTitleColor() const { return defaultTitleColor_; }
    void setDefaultTitleColor(const QColor& color);
    QColor selectedTitleColor() const { return selectedTitleColor_; }
    void setSelectedTitleColor(const QColor& color);
    QFont defaultFont() const { return defaultFont_.value_or(QFont()); }
    void setDefaultFont(const QFont& font);
    QFont selectedFont() const { return selectedFont_.value_or(QFont()); }
    void setSelectedFont(const QFont& font);
    QPixmap defaultBackgroundImage() const { return defaultBackgroundImage_; }
    void setDefaultBackgroundImage(const QPixmap& image);
    QPixmap selectedBackgroundImage() const { return selectedBackgroundImage_; }
    void setSelectedBackgroundImage(const QPixmap& image);
    QColor defaultBackgroundColor() const { return defaultBackgroundColor_; }
    void setDefaultBackgroundColor(const QColor& color);
    QColor selectedBackgroundColor() const { return selectedBackgroundColor_; }
    void setSelectedBackgroundColor(const QColor& color);

    // Redraws the whole button, but only while it has a parent widget.
    void setNeedsDisplay();

    // The filled shape for `rect` (widget coordinates, y downwards) with the given corner radius and
    // corner set (0, -1 or Corner bits). The corner arcs are laid out with the origin at the bottom
    // left; this is the one place that turns them into on-screen corners.
    static QPainterPath cornerPath(const QRectF& rect, double radius, qint64 corners);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool sendAction();

    QString identifier_;
    bool mouseDown_ = false;
    QPointer<QObject> target_;
    QByteArray action_;
    bool isHandCursor_ = false;
    double radius_ = 0;
    qint64 rectCorners_ = 0;
    QString defaultTitle_, selectedTitle_;
    int textAlignment_ = 0;
    int textUnderLineStyle_ = 0;
    QColor defaultTitleColor_, selectedTitleColor_;
    std::optional<QFont> defaultFont_, selectedFont_;
    QPixmap defaultBackgroundImage_, selectedBackgroundImage_;
    QColor defaultBackgroundColor_, selectedBackgroundColor_;
};

}  // namespace kelvra
