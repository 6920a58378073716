#pragma once
// The dialog that offers an update with its release notes: "Update_Now" and "Update_Cancel".
// `fromType` says who showed it: 0 the start-up check, 1 the About window.
//
//   Update_Now    posts "app_KelvraStartUpdate" (0) or "KelvraStartUpdate" (1), closes the
//                 dialog, then posts "stopMirrorToHost"
//   Update_Cancel closes the dialog; from the start-up check it also stores the refusal time
//                 ("ReqUpdateTimeRemain", seconds since 1970), which holds the start-up offer back
//                 for three days
//
// The caller writes the release notes into updateDetails(). Main thread only.
#include <QDialog>
#include <QPointer>

class QLabel;
class QTextBrowser;

namespace Ui {
class UpdateDetailDialog;
}

namespace kelvra {

class FlatButton;

class UpdateDetailDialog : public QDialog {
    Q_OBJECT

public:
    explicit UpdateDetailDialog(QWidget* parent = nullptr);
    ~UpdateDetailDialog() override;

    // Shows the window, in front and with the keyboard focus, and remembers `fromType`.
    void showWindow(int fromType);
    int fromType() const { return fromType_; }

    QLabel* updateTitle() const { return updateTitle_; }
    QLabel* updateDTitle() const { return updateDTitle_; }
    QTextBrowser* updateDetails() const { return updateDetails_; }
    FlatButton* cancelBtn() const { return cancelBtn_; }
    FlatButton* updateBtn() const { return updateBtn_; }

public slots:
    void updateNow();
    void closeDialog();
    // Escape and the title bar's close button count as "Update_Cancel".
    void reject() override { closeDialog(); }

private:
    void windowDidLoad();

    Ui::UpdateDetailDialog* ui_;
    QLabel* updateTitle_ = nullptr;
    QLabel* updateDTitle_ = nullptr;
    QTextBrowser* updateDetails_ = nullptr;
    FlatButton* cancelBtn_ = nullptr;
    FlatButton* updateBtn_ = nullptr;
    int fromType_ = 0;
};

}  // namespace kelvra
