#pragma once
// The host preview windows of one connection: which window (landscape or portrait) the receiver's
// rotation takes, opening it for the receiver's address, following a new rotation, and bringing it
// back after the master-control channel was re-established.
//
// The connected session owns one per connection and gives it the receiver's record when the
// connection starts. The windows themselves are the views' (ConnectedSessionUi); the receiver's
// rotation and whether a preview is open are KelvraGlobal's. A receiver that mirrors its screen
// back needs the built-in mirror receiver's private key: without it the user is told which setting
// is missing instead of getting a window that waits in vain.
//
// Main thread only.
#include <QObject>

#include <cstdint>
#include <optional>

#include "Global/Device.h"

namespace kelvra {

class ConnectedSessionUi;

// Which preview window a receiver rotation takes: the portrait one for 90 and 270 degrees, the
// landscape one for 0 and 180, none for any other value.
std::optional<bool> portraitPreview(int64_t rotation);

class SessionPreview : public QObject {
public:
    // `rotationDelayMs`: how long after a new rotation the matching window opens.
    explicit SessionPreview(ConnectedSessionUi& ui, int rotationDelayMs = 500,
                            QObject* parent = nullptr);

    void setReceiver(DeviceRef receiver) { receiver_ = std::move(receiver); }

    // Opens the preview window that matches the receiver's rotation, for the receiver's address.
    void startIfpOperator();
    // A new rotation of the receiver while a preview is open: the window of the other orientation
    // closes, and a moment later the matching one opens (changeToPreview).
    void serverRotationChangedOperatePack(int64_t rotation);
    // Opens the preview window of that orientation when there is none, or brings it to the front
    // when it is hidden.
    void changeToPreview(bool portrait);
    // After the master-control channel was re-established: the open preview comes to the front and
    // its own control connection comes back.
    void judgeIfpReconnect();
    // The open preview's window comes to the front (the preview button while previewing).
    void frontOpenPreview();
    // True (and the notice shown) when the receiver mirrors back but the private key is missing.
    bool sayWhenPreviewKeyMissing();

private:
    ConnectedSessionUi& ui_;
    const int rotationDelayMs_;
    DeviceRef receiver_;
};

}  // namespace kelvra
