#pragma once
// Reverse control: while a cast runs, the receiver drives this desktop's pointer and keyboard.
// The controller connects to the receiver's reverse-control port (TCP 52020, 6 s to connect),
// reads RemoteInputEvent records and injects what they ask for through the session's injector
// (XTEST under X11, the remote-desktop portal granted with the cast's stream under Wayland; the
// controller does not know which).
//
// - Injection happens only between startController (the video SETUP reply) and stopController
//   (the end of the RTSP connection), and only from the socket connected to the cast's receiver.
//   Records read while the cast is paused are consumed without effect.
// - Records are acted on as they are read, at most a batch per turn of the main loop; the next
//   read is issued only once every whole record is used, so a receiver that floods the port fills
//   the kernel's buffers and then waits, and the main thread keeps its turns.
// - Absolute positions are fractions (1/11000) of the cast's area (the primary monitor, the cast
//   stream), or of the virtual display in the extended-screen mode, clamped to it. Stopping
//   releases keys and buttons still held, and returns once the injector has sent the releases.
// - Under X11 the records are posted only when the user allowed reverse control: until then (and
//   after a "no") they are consumed without effect, and the gate of ReverseControlConsent asks
//   the question or shows the tip, once per controller. A desktop that asked the user itself (the
//   remote-desktop portal under Wayland) is not asked again.
// - Where input cannot be injected (no XTEST, a Wayland session without a remote-desktop grant or
//   whose grant ended), the first records read ask for the permission window, once per
//   controller; nothing is injected elsewhere in its place.
// - The receiver's keyboard-viewer key posts "toggleKeyboardViewer" at most once per 350 ms.
//
// Thread contract: main thread only (socket callbacks are delivered there).
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Global/Device.h"
#include "Platform/AsyncSocket.h"
#include "Platform/ScreenCapture.h"
#include "RemoteControl/RemoteInputEvent.h"
#include "RemoteControl/ReverseControlConsent.h"
#include "Rtsp/CastSenders.h"

namespace kelvra {

class InputInjector;

// Posted (no object, main thread) by the application's reverse control when the receiver's input
// cannot be injected; the connected session shows the permission window for it.
inline const QString kRemoteControlNeedsPermission = QStringLiteral("remoteControlNeedsPermission");
// Posted (no object, main thread) by the application's reverse-control consent: the connected
// session asks the user's consent in the permission window, or shows the tip that reverse control
// is not allowed.
inline const QString kReverseControlAskConsent = QStringLiteral("reverseControlAskConsent");
inline const QString kReverseControlOffTip = QStringLiteral("reverseControlOffTip");

struct RemoteControllerContext {
    // True while the cast is paused (KelvraGlobal's pause flag in the application).
    std::function<bool()> isPaused;
    // The extended-screen mode: positions are taken in `virtualDisplay`.
    bool extendScreen = false;
    std::function<ScreenRect()> virtualDisplay;
    // The X display to inject into under X11; empty: the one the casts capture (the runtime
    // configuration's, else $DISPLAY).
    std::string display;
    // Whether injected input reaches the desktop the user sees: the one decision behind the
    // permission window. Empty: the session's injector answers (XTEST reached under X11, the
    // remote-desktop grant open under Wayland).
    std::function<bool()> canInject;
    // Shows the permission window; asked once per controller when input cannot be injected.
    std::function<void()> askPermission;
    // Asks the user's consent and shows its tip (X11); null: the gate drops without showing
    // anything. Kept for the controller's life.
    std::shared_ptr<ReverseControlConsentUi> consentUi;
    // Milliseconds on a steady clock; empty: the system's. Tests give their own.
    std::function<int64_t()> nowMs;
};

class RemoteController final : public ReverseControl,
                               public AsyncSocketDelegate,
                               public std::enable_shared_from_this<RemoteController> {
public:
    static constexpr double kConnectTimeout = 6.0;
    static constexpr int kFractionScale = 11000;
    static constexpr int64_t kKeyboardViewerIntervalMs = 350;
    static constexpr int kRecordsPerTurn = 256;

    // RemoteController::init: for the cast's receiver.
    static std::shared_ptr<RemoteController> create(DeviceRef device,
                                                    RemoteControllerContext context);
    ~RemoteController() override;

    void startController() override;
    void stopController() override;

    // Acts on received bytes as a read would (the socket's reads land here).
    void receive(const QByteArray& bytes);
    bool isRunning() const { return running_; }

    // AsyncSocketDelegate
    void didRead(AsyncSocket& socket, const QByteArray& data, long tag) override;
    void didDisconnect(AsyncSocket& socket, const SocketError& error) override;

private:
    RemoteController(DeviceRef device, RemoteControllerContext context);
    void drain();
    // Whether the records read now may be posted (the user's consent, or the desktop's own).
    bool admitted();
    void act(const RemoteAction& action);
    void keyEvent(int32_t macKey, bool down);
    void mouseButton(int32_t value, bool down);
    void mouseMovePercent(int32_t x, int32_t y);
    void mouseMoveDelta(int32_t dx, int32_t dy);
    void movePointer(int x, int y);
    void scrollWheel(int32_t horizontal, int32_t vertical);
    void simulateKeyWithUnichar(int32_t value);
    void toggleKeyboardViewer();
    void checkAccessibility();
    ScreenRect targetRect() const;
    int64_t now() const;

    DeviceRef mDevice;
    RemoteControllerContext context_;
    std::shared_ptr<AsyncSocket> remoteSocket;
    std::unique_ptr<InputInjector> injector_;
    RemoteInputReader reader_;
    ReverseControlConsent consent_;
    bool lastAdmitted_ = false;  // the last batch was posted
    bool running_ = false;
    bool drainQueued_ = false;
    bool isFirstTime = false;
    bool hasAskedPermission = false;
    int64_t curTime = 0;
    bool toggledOnce_ = false;  // the last keyboard-viewer toggle
    bool haveTruePoint_ = false;
    int truePointX_ = 0;
    int truePointY_ = 0;
};

}  // namespace kelvra
