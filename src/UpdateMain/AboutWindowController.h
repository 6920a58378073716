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
// A check that fails because no update server is set says that updates are not set up. A new
// check first closes the one-button tip of the last one.
//
// While an installation downloads and checks its package, the updating tip shows; when it stops
// without handing over, the one-button tip says why (showInstallFailure, also used by the start-up
// path). Closing the window (its close button or Escape) closes the updating tip and the
// one-button tip. The window is a dialog of the main window: transient for it and centred on it.
// Main thread only.
#include <QPointer>
#include <QWidget>

#include "UpdateMain/KRBasicUpdateDriver.h"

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

    // The updating tip with the installation's text, while a package downloads and is checked.
    static void showInstallProgress();
    // Closes the updating tip and says in the one-button tip why an installation stopped.
    static void showInstallFailure(UpdateFailure failure, const QString& packagePath);
    // The text of that tip.
    static QString installFailureText(UpdateFailure failure, const QString& packagePath);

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
    void update_requestFail(const QString& reasonKey = {});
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
