#pragma once
// The one two-button request window of the process. Its confirm button's identifier tells what is
// asked: "cast_serverInviteCast", the receiver's invitation to cast,
//
//   confirm   {"replyCastInvite": 1} on the master-control channel, posts "confirmInviteCast"
//   cancel    {"replyCastInvite": 0}, posts "cancelInviteCast"
//
// or "cast_receiverStartCast", whether the receiver's start command may cast (it has no answer to
// send: confirm posts "confirmReceiverStartCast", cancel "cancelReceiverStartCast"); either button
// then closes the window. Under any other identifier the buttons only close it.
//
// Main thread only.
#include <QWidget>

#include "ConnectSucceedView/MasterControlGate.h"

class QFrame;
class QLabel;

namespace Ui {
class MasterControlRequestWindowController;
}

namespace kelvra {

class FlatButton;

class MasterControlRequestWindowController : public QWidget {
    Q_OBJECT
public:
    static inline const QString kInviteIdentifier = gate::kInviteIdentifier;
    static inline const QString kReceiverStartIdentifier = gate::kReceiverStartIdentifier;

    static MasterControlRequestWindowController* sharedInteractionTipWindow();

    QFrame* masterConReq_horizontalLine() const;
    QLabel* masterConReq_multiText() const;
    FlatButton* masterConReq_cancelButton() const;
    FlatButton* masterConReq_confirmButton() const;

    // Fills the window: the text and the confirm button's identifier; a question of the receiver
    // (its invitation, its start command) gets the button titles "ConfirmButton_Invitate" and
    // "CancelButton_Invitate".
    void setRequest(const QString& text, const QString& identifier);
    // The text last given to setRequest, as it was given.
    const QString& requestText() const { return requestText_; }
    // The titles "ConfirmButton" and "CancelButton" again.
    void resetButtonTitles();

public slots:
    void masterConReq_confirmButtonClickAction();
    void masterConReq_cancelButtonClickAction();

private:
    MasterControlRequestWindowController();
    ~MasterControlRequestWindowController() override;
    void windowDidLoad();

    Ui::MasterControlRequestWindowController* ui_;
    QString requestText_;
};

}  // namespace kelvra
