#pragma once
// The sender-name dialog: the name receivers show for this computer, stored in "MacClientName".
// Start-up opens it when no name was ever saved (the confirm button then carries the identifier
// "firstNoDeviceName", and cancelling stores the login name so that the computer always has a
// name); the menus open it on demand. Saving a name while a connection is made or held posts
// "sendClientInformation", and the connected session reports the client to the receiver again.
// Either way out of the dialog ends the first-launch state ("ClientFirstTimeInstall").
//
// One instance for the process; main thread only.
#include <QWidget>

#include "Others/TextFieldExpand/TextFieldExpandOperator.h"

class QLabel;

namespace Ui {
class ModifyDeviceNameWindowController;
}

namespace kelvra {

class FlatButton;
class TextFieldExpand;

class ModifyDeviceNameWindowController : public QWidget, public TextFieldExpandOperator {
    Q_OBJECT
public:
    static ModifyDeviceNameWindowController* sharedInteractionTipWindow();

    // The menus: shows the dialog with `storedName` in the edit box and the typing focus there.
    void openForEditing(const QString& storedName);
    // Start-up, no name stored: the first-launch request.
    void openForFirstLaunch();

    void modifyDeviceName_confirmButtonClickAction();
    void modifyDeviceName_cancelButtonClickAction();
    void modifyDeviceName_inputEnterKeyAction();
    void controlTextDidChange(const QString& text);
    void afterCloseWindowPack();

    // TextFieldExpandOperator ("modifyDeviceNameEdit").
    void modifyDeviceName_EnterKeyIsUpOperator(quint16 keyCode) override;

    // Outlets.
    QLabel* modifyDeviceName_tipTittle() const;
    QLabel* modifyDeviceName_tipContent() const;
    TextFieldExpand* modifyDeviceName_editBox() const;
    FlatButton* modifyDeviceName_cancelButton() const;
    FlatButton* modifyDeviceName_confirmButton() const;
    QLabel* modifyDeviceName_InputEmptyTip() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ModifyDeviceNameWindowController();
    ~ModifyDeviceNameWindowController() override;
    void present();
    static void leaveFirstLaunchState();

    Ui::ModifyDeviceNameWindowController* ui_;
};

}  // namespace kelvra
