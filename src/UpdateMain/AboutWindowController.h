#pragma once
// The application's About window: name, version and the button that checks for an update on
// demand. One for the process, made from its layout on first use and kept.
//
// The version button sends a check of kind 1 through the window's own UpdateController and shows
// the updating tip. What the check posts is answered here, each answer first closing the tip:
//   "noNeedUpdate"        the one-button tip "Master_Update" (identifier "about_update_noNeed")
//   "update_requestFail"  the one-button tip "Update_ConnectFail" ("about_update_requestFail")
//   "popUpdateDialog"     the window's own update dialog, kind 1, with the release notes
//   "KelvraStartUpdate"   the installation through the window's UpdateController
//   "TerminateSelfForUpdate"  the application quits
// Closing the window closes the updating tip and the one-button tip. Main thread only.
#include <QPointer>
#include <QWidget>

class QLabel;

namespace Ui {
class AboutWindowController;
}

namespace kelvra {

class FlatButton;
class OtherTipWindowController;
class UpdateController;
class UpdateDetailDialog;

class AboutWindowController : public QWidget {
    Q_OBJECT

public:
    static AboutWindowController* sharedInteractionTipWindow();
    // Shows the About window in front (the menus' About items).
    static AboutWindowController* showAboutWindow();

    QLabel* about_windowTipTittle() const;
    QLabel* about_imageView() const;
    QLabel* about_appName() const;
    QLabel* about_appVersion() const;
    FlatButton* about_versionUpdateButton() const;
    QLabel* about_separateLabel() const;
    FlatButton* about_firstButton() const;
    FlatButton* about_secondButton() const;
    QLabel* about_firstLine() const;
    QLabel* about_secondLine() const;

    UpdateController* updateController() const;
    UpdateDetailDialog* updateDialog() const;

public slots:
    void about_versionUpdateButtonClickAction();
    void about_firstButtonClickAction() {}
    void about_secondButtonClickAction() {}

    void UpdateNotificationReceived();
    void showUpdatingTipsWindow();
    void creatOtherTipWindow(const QString& text, const QString& buttonTitle,
                             const QString& identifier);

    void terminateSelf();
    void noNeedUpdate();
    void update_requestFail();
    void popUpdateDialog(const QString& releaseNotes);
    void StartUpdate();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    AboutWindowController();
    ~AboutWindowController() override;
    void windowDidLoad();
    void addListen();
    void closeUpdatingTip();
    UpdateController* ensureUpdateController();

    Ui::AboutWindowController* ui_;
    QPointer<UpdateController> updateController_;
    QPointer<UpdateDetailDialog> updateDialog_;
    QPointer<OtherTipWindowController> otherTip_;
};

}  // namespace kelvra
