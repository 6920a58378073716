#pragma once
// The one-button tip window: a text and a button that closes the window. There is one for the
// process; sharedOtherTipWindow() makes it from its layout on first use and returns it ever after.
// Whoever shows it sets the text, the button's title and the button's identifier; the button
// closes the window whatever they are.
#include <QPointer>
#include <QWidget>

class QLabel;

namespace Ui {
class OtherTipWindowController;
}

namespace kelvra {

class FlatButton;

class OtherTipWindowController : public QWidget {
    Q_OBJECT

public:
    // The one instance (main thread).
    static OtherTipWindowController* sharedOtherTipWindow();

    QLabel* otherTipWindow_textLabel() const { return textLabel_; }
    // Sets the text and the button's title, and makes the window tall enough for the text.
    void setTip(const QString& text, const QString& buttonTitle);
    FlatButton* otherTipWindow_button() const { return button_; }

public slots:
    void otherTipWindow_buttonClickAction();

private:
    OtherTipWindowController();
    ~OtherTipWindowController() override;
    OtherTipWindowController(const OtherTipWindowController&) = delete;
    OtherTipWindowController& operator=(const OtherTipWindowController&) = delete;

    void windowDidLoad();

    Ui::OtherTipWindowController* ui_;
    QPointer<QLabel> textLabel_;
    QPointer<FlatButton> button_;
};

}  // namespace kelvra
