/*
 * Puts a question to the user and turns the click into an answer. setRequest() stores the
 * question's identifier on the confirm button, and both click handlers read it back from there to
 * choose the reply and the notification before they close the window. One shared instance serves
 * all callers, so a later setRequest() replaces the text and identifier of the one before, and a
 * click answers whichever question was set last.
 */
#include "MasterControlRequestWindow/MasterControlRequestWindowController.h"

#include "ConnectSucceedView/MasterControlChannel.h"
#include "ConnectSucceedView/MasterControlMessage.h"
#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Others/PeerTextLabel.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Others/WindowLevel.h"
#include "ui_MasterControlRequestWindowController.h"

namespace kelvra {

MasterControlRequestWindowController*
MasterControlRequestWindowController::sharedInteractionTipWindow() {
    // Built on the first call and held by a plain pointer that nothing here deletes, so the text,
    // titles and identifier outlast a close and are still there at the next showing.
    static MasterControlRequestWindowController* const shared =
        new MasterControlRequestWindowController();
    return shared;
}

MasterControlRequestWindowController::MasterControlRequestWindowController()
    : QWidget(nullptr), ui_(new Ui::MasterControlRequestWindowController) {
    // Has to come first: it creates the widgets that the connections and windowDidLoad() reach
    // through ui_.
    ui_->setupUi(this);
    // The dialog helper gets the same action as the cancel button, so whenever it runs this
    // callback the pending question counts as refused.
    makeDialogOfMainWindow(this, [this] { masterConReq_cancelButtonClickAction(); });
    connect(ui_->masterConReq_confirmButton, &QAbstractButton::clicked, this,
            &MasterControlRequestWindowController::masterConReq_confirmButtonClickAction);
    connect(ui_->masterConReq_cancelButton, &QAbstractButton::clicked, this,
            &MasterControlRequestWindowController::masterConReq_cancelButtonClickAction);
    windowDidLoad();
}

// Frees only the struct of pointers; the widgets it points to are children of this window and go
// with it.
MasterControlRequestWindowController::~MasterControlRequestWindowController() { delete ui_; }

void MasterControlRequestWindowController::windowDidLoad() {
    setWhiteBackground(this);
    resetButtonTitles();
}

QFrame* MasterControlRequestWindowController::masterConReq_horizontalLine() const {
    return ui_->masterConReq_horizontalLine;
}
QLabel* MasterControlRequestWindowController::masterConReq_multiText() const {
    return ui_->masterConReq_multiText;
}
FlatButton* MasterControlRequestWindowController::masterConReq_cancelButton() const {
    return ui_->masterConReq_cancelButton;
}
FlatButton* MasterControlRequestWindowController::masterConReq_confirmButton() const {
    return ui_->masterConReq_confirmButton;
}

void MasterControlRequestWindowController::setRequest(const QString& text,
                                                      const QString& identifier) {
    // A question of the receiver carries its name: plain text, a bounded number of lines.
    requestText_ = text;
    showPeerText(ui_->masterConReq_multiText, text, PeerTextFit::Paragraph);
    ui_->masterConReq_confirmButton->setIdentifier(identifier);
    // Other identifiers leave the titles alone, so the invitation titles stay until
    // resetButtonTitles() is called.
    if (gate::isReceiverQuestion(identifier)) {
        ui_->masterConReq_confirmButton->setText(KLocalized("ConfirmButton_Invitate"));
        ui_->masterConReq_cancelButton->setText(KLocalized("CancelButton_Invitate"));
    }
}

void MasterControlRequestWindowController::resetButtonTitles() {
    ui_->masterConReq_confirmButton->setText(KLocalized("ConfirmButton"));
    ui_->masterConReq_cancelButton->setText(KLocalized("CancelButton"));
}

void MasterControlRequestWindowController::masterConReq_confirmButtonClickAction() {
    const QString identifier = ui_->masterConReq_confirmButton->identifier();
    if (identifier == kInviteIdentifier) {
        // The reply is handed to the channel before the notification is posted, so observers run
        // after the answer is on its way.
        MasterControlChannel::send(MasterControlMessage::replyCastInvite(InviteAnswer::Accepted));
        NotificationCenter::defaultCenter().post(QStringLiteral("confirmInviteCast"));
    } else if (identifier == kReceiverStartIdentifier) {
        NotificationCenter::defaultCenter().post(QStringLiteral("confirmReceiverStartCast"));
    }
    close();
}

void MasterControlRequestWindowController::masterConReq_cancelButtonClickAction() {
    // Read from the confirm button on purpose: setRequest() stores the identifier only there, and
    // the cancel button carries none.
    const QString identifier = ui_->masterConReq_confirmButton->identifier();
    if (identifier == kInviteIdentifier) {
        MasterControlChannel::send(MasterControlMessage::replyCastInvite(InviteAnswer::Refused));
        NotificationCenter::defaultCenter().post(QStringLiteral("cancelInviteCast"));
    } else if (identifier == kReceiverStartIdentifier) {
        NotificationCenter::defaultCenter().post(QStringLiteral("cancelReceiverStartCast"));
    }
    close();
}

}  // namespace kelvra
