#pragma once
// The one-button notice window of the process. Whoever shows it sets the text, the button's title
// and the button's identifier; the identifier also tells which request a cancel withdraws, and is
// cleared when the window closes (a grant that comes later finds no pending request). It can
// run modally: the modal run ends when this window closes, or when any other window closes while
// it runs.
#include <QEventLoop>
#include <QPointer>
#include <QWidget>

class QFrame;
class QLabel;

namespace Ui {
class MasterControlWarnWindowController;
}

namespace kelvra {

class FlatButton;

class MasterControlWarnWindowController : public QWidget {
    Q_OBJECT
public:
    static MasterControlWarnWindowController* sharedInteractionTipWindow();

    QFrame* masterConWarn_box() const;
    QLabel* masterConWarn_multiText() const;
    FlatButton* masterConWarn_button() const;

    // Fills the notice: text, button title and button identifier.
    void setNotice(const QString& text, const QString& buttonTitle, const QString& identifier);
    // Shows the one notice window at the floating level (3), filled, in front.
    static void showNotice(const QString& text, const QString& buttonTitle,
                           const QString& identifier);
    // Shows the window and waits, running events, until the modal run ends.
    void runModal();
    bool isModalPanel() const { return modalLoop_ != nullptr; }

public slots:
    void masterConWarn_buttonClickAction();
    void enterConfirmButtonClickAction();
    void stopModalAction();

protected:
    void keyReleaseEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MasterControlWarnWindowController();
    ~MasterControlWarnWindowController() override;
    void windowDidLoad();

    Ui::MasterControlWarnWindowController* ui_;
    QPointer<QEventLoop> modalLoop_;
};

}  // namespace kelvra
