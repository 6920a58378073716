#pragma once
// A button that reports its mouse press to a weak delegate, to the operation chosen by the
// button's identifier (a text set in the window layout):
//
//   "searchViewSetButton"   searchView_buttonExpand_mouseDownOperator
//   "connectViewSetButton"  connectView_buttonExpand_mouseDownOperator
//   "castViewSetButton"     castView_buttonExpand_mouseDownOperator
//   "showViewSetButton"     showView_buttonExpand_mouseDownOperator
//
// Any other identifier reports nothing. The base button's own mouse handling never runs: a click
// neither highlights the button nor emits clicked(). From the keyboard (Space while it has the
// focus) the button clicks as any button does: clicked() is emitted and reported as a press at
// its centre. Drawing is the base button's, with a focus ring over it while it has the focus.
//
// All expanding buttons share two flags: whether any press has been taken yet, and whether the
// pointer was last reported inside an expanding button. After the first press, a press is taken
// only while the pointer is known to be inside.
//
// Use from Qt Designer: promote a QPushButton to kelvra::ButtonExpand, header
// "Others/TextFieldExpand/ButtonExpand.h"; give it a string property "identifier".
#include <QPushButton>
#include <QString>

#include "Others/TextFieldExpand/ButtonExpandOperator.h"

namespace kelvra {

class ButtonExpand : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString identifier READ identifier WRITE setIdentifier)

public:
    explicit ButtonExpand(QWidget* parent = nullptr);
    ~ButtonExpand() override;

    QString identifier() const { return identifier_; }
    void setIdentifier(const QString& identifier) { identifier_ = identifier; }

    // The delegate is not owned; it is dropped by itself when the delegate object is destroyed,
    // and setButtonExpandDelegate(nullptr) detaches it at any time.
    ButtonExpandOperator* buttonExpandDelegate() const { return delegate_.get(); }
    void setButtonExpandDelegate(ButtonExpandOperator* delegate) { delegate_.reset(delegate); }

    // The flags shared by all expanding buttons of the process.
    static bool sharedClickSeen();
    static bool sharedPointerInside();
    static void setSharedClickSeen(bool seen);
    static void setSharedPointerInside(bool inside);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void report(const QMouseEvent& event);
    QString identifier_;
    WeakDelegate<ButtonExpandOperator> delegate_;
};

}  // namespace kelvra
