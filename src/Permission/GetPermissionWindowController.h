#pragma once
// The permission prompt of screen recording and reverse control. The callers fill its title, text
// and the open button's identifier. One instance for the process.
//
// - "getPermission_remoteControl": the question whether the receiver may control this computer's
//   mouse and keyboard (X11, where the user's own answer stands for the system's accessibility
//   trust). The open button is "Allow" and stores "true", the close button is "Don't allow" and
//   stores "false" (ReverseControlConsent::store); both close the window. Escape and the title
//   bar close it unanswered. "Don't allow" is the default button, so that a Return typed into
//   another window as the question appears grants nothing.
// - any other ("getPermission_captureScreen", "getPermission_remoteControlUnavailable"): a notice
//   that says why the permission cannot be had here (a Wayland session without the portal, an
//   X server without XTEST); no settings pane grants it, so the open button is hidden and the
//   close button only closes.
#include <QWidget>

class QLabel;

namespace Ui {
class GetPermissionWindowController;
}

namespace kelvra {

class FlatButton;

class GetPermissionWindowController : public QWidget {
    Q_OBJECT
public:
    static GetPermissionWindowController* sharedGetPermissionWindow();

    // Shows the window with its texts and the open button's identifier.
    void showPermission(const QString& title, const QString& text, const QString& openIdentifier);

    void getPermission_openButtonClickAction();
    void getPermission_denyButtonClickAction();

    QLabel* getPermission_title() const;
    QLabel* getPermission_text() const;
    FlatButton* getPermission_openButton() const;
    FlatButton* getPermission_closeButton() const;

private:
    GetPermissionWindowController();
    ~GetPermissionWindowController() override;
    Ui::GetPermissionWindowController* ui_;
};

}  // namespace kelvra
