#pragma once
// The password window: asks for the receiver's cast password and sends it ("CHECKPASSWORD") on
// the main control socket; the reply reaches the view that opened that socket. One instance for
// the process; it keeps its title between showings, so the re-enter window can show it again.
// Cancelling posts "showDev_enterPinWindowIsClose" and then "searchDev_enterPinWindowIsClose".
#include <QString>
#include <QWidget>

#include "Others/TextFieldExpand/TextFieldExpandOperator.h"

class QLabel;

namespace Ui {
class EnterPinWindowController;
}

namespace kelvra {

class FlatButton;
class PinFormatter;
class TextFieldExpand;

class EnterPinWindowController : public QWidget, public TextFieldExpandOperator {
    Q_OBJECT
public:
    static EnterPinWindowController* sharedInteractionTipWindow();

    QLabel* enterPin_tipTittle() const;
    TextFieldExpand* enterPin_pinTextField() const;
    FlatButton* enterPin_cancelButton() const;
    FlatButton* enterPin_confirmButton() const;
    QLabel* enterPin_inputEmptyTip() const;

    const QString& tmpEditVal() const { return tmpEditVal_; }
    void setTmpEditVal(const QString& v) { tmpEditVal_ = v; }

    // Shows the window (and puts the focus into the field).
    void showWindow();
    void closeWindow();

public slots:
    void enterPin_confirmButtonClickAction();
    void enterPin_cancelButtonClickAction();
    void controlTextDidChange();

public:
    // TextFieldExpandOperator: Return in the field.
    void enterPin_EnterKeyIsUpOperator(quint16 keyCode) override;
    // The characters of the field all have codes below 257 (an empty field passes).
    bool removeChinese() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    EnterPinWindowController();
    ~EnterPinWindowController() override;
    void confirmCheckPinPack();
    void afterCloseWindowPack();

    Ui::EnterPinWindowController* ui_;
    PinFormatter* pinFormatter_;
    QString tmpEditVal_;
};

}  // namespace kelvra
