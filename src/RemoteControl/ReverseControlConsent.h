#pragma once
// The user's consent to reverse control where the desktop asks nothing itself (an X11 session:
// XTEST posts whatever it is given). The answer is the setting "ReverseControlAllowed": "true" or
// "false"; absent (or any other value) means never asked. It is changed by the permission window's
// question and by the "Allow reverse control" item of the menu bar and of the settings pop-up;
// every change posts "reverseControlSetChange" so that the menu bar's mark follows.
//
// One gate per cast (per reverse-control connection) decides for the records read:
//
//   stored answer   records          besides, once per cast
//   "true"          posted           -
//   absent          dropped          the question (the permission window: Allow / Don't allow)
//   "false"         dropped          the tip that says where to change it, unless the question
//                                    was asked in this cast (the user has just answered)
//
// The answer is read afresh for every batch, so the records after the user's answer (or a change
// in a menu) follow it at once; the records before it stay dropped. A question left unanswered is
// not asked again in the same cast.
//
// A desktop that asks the user itself (the remote-desktop portal of a Wayland session) needs no
// gate: the reverse control does not consult one there.
//
// Thread contract: main thread only (the reverse control reads there; the question is shown there
// and never waited for).
#include <QString>

#include <optional>

namespace kelvra {

// Posted (no object, main thread) whenever the stored answer changes.
inline const QString kReverseControlSetChange = QStringLiteral("reverseControlSetChange");

// What the gate shows; the application's posts to the connected session, which shows the windows.
class ReverseControlConsentUi {
public:
    virtual ~ReverseControlConsentUi() = default;
    // The permission window asks whether the receiver may control this computer's mouse and
    // keyboard; its buttons store the answer (ReverseControlConsent::store). Returns at once.
    virtual void askReverseControl() = 0;
    // The tip: the receiver's input is ignored, and where to allow it.
    virtual void showReverseControlOffTip() = 0;
};

class ReverseControlConsent {
public:
    // The stored answer: true for "true", false for "false", nothing when never asked.
    static std::optional<bool> stored();
    // Stores "true" or "false" and posts kReverseControlSetChange.
    static void store(bool allowed);

    // What one batch of records gets.
    enum class Verdict { Post, Drop, DropAndAsk, DropAndTip };
    // The rule of the table above.
    static Verdict decide(std::optional<bool> stored, bool askedThisCast, bool tippedThisCast);

    // `ui` may be null (nothing is shown); it must outlive the gate.
    explicit ReverseControlConsent(ReverseControlConsentUi* ui) : ui_(ui) {}

    // Records were read: whether they may be posted. Asks or tips as decide() says.
    bool admit();

private:
    ReverseControlConsentUi* ui_;
    bool asked_ = false;
    bool tipped_ = false;
};

}  // namespace kelvra
