#pragma once
// The permission prompt of screen recording and reverse control. Here it shows only in a Wayland
// session, and says plainly to use an X11 session; its open button is hidden, since no settings
// pane grants the permission. The callers fill its title, text and the open button's identifier
// ("getPermission_captureScreen", "getPermission_remoteControl"). One instance for the process.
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
