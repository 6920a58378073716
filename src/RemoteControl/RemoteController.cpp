#include "RemoteControl/RemoteController.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Global/RuntimeConfig.h"
#include "Global/settings.h"
#include "Platform/InputInjector.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Settings.h"
#include "RemoteControl/MacKeyCodes.h"
#include "Rtsp/CastPorts.h"

namespace kelvra {

namespace {

constexpr long kReadTag = 0;
// Scroll values are pixels; X scrolls by wheel clicks. One click per started 10 pixels, and no
// more than 20 clicks for one record.
constexpr int kPixelsPerWheelClick = 10;
constexpr int kMaxWheelClicks = 20;

int wheelClicks(int32_t pixels) {
    const int64_t magnitude = std::abs(int64_t(pixels));
    return int(std::min<int64_t>(kMaxWheelClicks,
                                 (magnitude + kPixelsPerWheelClick - 1) / kPixelsPerWheelClick));
}

// `fraction` of 11000 of a side of `length` pixels from `origin`, inside the side.
int place(int32_t fraction, int origin, int length) {
    const int32_t f = std::clamp<int32_t>(fraction, 0, RemoteController::kFractionScale);
    const int offset = int(float(f) / float(RemoteController::kFractionScale) * float(length));
    return origin + std::clamp(offset, 0, std::max(0, length - 1));
}

}  // namespace

std::shared_ptr<RemoteController> RemoteController::create(DeviceRef device,
                                                           RemoteControllerContext context) {
    return std::shared_ptr<RemoteController>(
        new RemoteController(std::move(device), std::move(context)));
}

RemoteController::RemoteController(DeviceRef device, RemoteControllerContext context)
    : mDevice(std::move(device)), context_(std::move(context)), consent_(context_.consentUi.get()) {
    // The display the casts capture, unless the caller names one.
    if (context_.display.empty()) context_.display = runtimeConfig().captureDisplay;
    isFirstTime = Settings::standard().integerForKey(defaults_key::axAskFirstTime) == 1;
}

RemoteController::~RemoteController() {
    if (remoteSocket) remoteSocket->setDelegate({});
}

int64_t RemoteController::now() const {
    if (context_.nowMs) return context_.nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RemoteController::startController() {
    Q_ASSERT(MainQueue::isMainThread());
    if (running_ || !mDevice) return;
    injector_ = openInputInjector(context_.display);
    reader_.reset();
    running_ = true;
    remoteSocket = AsyncSocket::create(weak_from_this(), MainQueue::shared());
    QString error;
    if (!remoteSocket->connectToHost(mDevice->mHostIp(), castPorts().remoteControl, kConnectTimeout,
                                     &error)) {
        KLOG_INFO("reverse control connect failed: {}", error.toStdString());
        return;
    }
    remoteSocket->readData(-1, kReadTag);
}

void RemoteController::stopController() {
    if (remoteSocket) {
        remoteSocket->setDelegate({});
        remoteSocket->disconnect();
        remoteSocket.reset();
    }
    running_ = false;
    reader_.reset();
    if (injector_) {
        injector_->releaseAll();
        injector_->flush();
        injector_.reset();
    }
}

void RemoteController::didRead(AsyncSocket& socket, const QByteArray& data, long) {
    if (&socket != remoteSocket.get()) return;
    receive(data);
}

void RemoteController::didDisconnect(AsyncSocket& socket, const SocketError& error) {
    // Silent for the user: no more records arrive.
    if (&socket != remoteSocket.get()) return;
    KLOG_INFO("reverse control connection ended ({})", error.code);
    if (injector_) {
        injector_->releaseAll();
        injector_->flush();
    }
}

void RemoteController::receive(const QByteArray& bytes) {
    if (!running_) return;
    reader_.append(bytes);
    drain();
    // Only input the user allowed is worth a word about whether it can be injected.
    if (lastAdmitted_) checkAccessibility();
}

bool RemoteController::admitted() {
    // Where the desktop asked the user itself, its grant is the consent.
    if (injector_ && injector_->desktopAskedTheUser()) return true;
    return consent_.admit();
}

void RemoteController::drain() {
    if (!running_) return;
    const bool paused = context_.isPaused && context_.isPaused();
    // Records not allowed are consumed as paused ones are: without effect, breaking any pair; all
    // that were read, so that none read before the user's answer is posted after it. (While
    // paused nothing would be posted, so nothing is asked either.)
    if (!paused && reader_.pendingRecords() > 0) lastAdmitted_ = admitted();
    const bool dropped = !paused && !lastAdmitted_;
    reader_.consume(dropped ? reader_.pendingRecords() : kRecordsPerTurn, paused || dropped,
                    [this](const RemoteAction& a) { act(a); });
    if (injector_) injector_->flush();
    if (reader_.pendingRecords() > 0) {
        // More than a batch arrived: the rest on the next turn, after whatever else waits.
        if (drainQueued_) return;
        drainQueued_ = true;
        MainQueue::runAsync([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->drainQueued_ = false;
                self->drain();
            }
        });
        return;
    }
    if (remoteSocket) remoteSocket->readData(-1, kReadTag);
}

void RemoteController::act(const RemoteAction& action) {
    switch (action.kind) {
    case RemoteAction::KeyDown:
        keyEvent(action.a, true);
        break;
    case RemoteAction::KeyUp:
        keyEvent(action.a, false);
        break;
    case RemoteAction::KeyboardViewer:
        toggleKeyboardViewer();
        break;
    case RemoteAction::MouseDown:
        mouseButton(action.a, true);
        break;
    case RemoteAction::MouseUp:
        mouseButton(action.a, false);
        break;
    case RemoteAction::MoveRelative:
        mouseMoveDelta(action.a, action.b);
        break;
    case RemoteAction::MoveAbsolute:
        mouseMovePercent(action.a, action.b);
        break;
    case RemoteAction::Scroll:
        scrollWheel(action.a, action.b);
        break;
    case RemoteAction::TypeUnit:
        simulateKeyWithUnichar(action.a);
        break;
    }
}

void RemoteController::keyEvent(int32_t macKey, bool down) {
    const std::optional<uint8_t> code = x11KeycodeForMacKey(uint16_t(macKey));
    if (!code) {
        KLOG_DEBUG("reverse control: no key for Mac key code {}", macKey);
        return;
    }
    if (injector_) injector_->key(*code, down);
}

void RemoteController::mouseButton(int32_t value, bool down) {
    if (!injector_) return;
    // The button presses where the pointer is; in the extended screen, where the receiver put it.
    if (context_.extendScreen && haveTruePoint_) injector_->moveTo(truePointX_, truePointY_);
    const int which = value & 0xFF;
    const uint8_t button = which == 0   ? InputInjector::Left
                           : which == 1 ? InputInjector::Right
                                        : InputInjector::Middle;
    // The click count (value >> 8) needs no field here: X counts clicks from their timing.
    injector_->button(button, down);
}

ScreenRect RemoteController::targetRect() const {
    if (context_.extendScreen && context_.virtualDisplay) {
        const ScreenRect r = context_.virtualDisplay();
        if (!r.isEmpty()) return r;
    }
    return injector_ ? injector_->castArea() : ScreenRect{};
}

void RemoteController::mouseMovePercent(int32_t x, int32_t y) {
    if (!injector_) return;
    // Both 0: the pointer stays where it is (a motion to the current place moves nothing).
    if (x == 0 && y == 0) return;
    const ScreenRect r = targetRect();
    if (r.isEmpty()) return;
    movePointer(place(x, r.x, r.width), place(y, r.y, r.height));
}

void RemoteController::movePointer(int x, int y) {
    // In the extended screen the place is kept: buttons press there.
    if (context_.extendScreen) {
        truePointX_ = x;
        truePointY_ = y;
        haveTruePoint_ = true;
    }
    injector_->moveTo(x, y);
}

void RemoteController::mouseMoveDelta(int32_t dx, int32_t dy) {
    if (!injector_) return;
    int x = truePointX_;
    int y = truePointY_;
    if (!context_.extendScreen || !haveTruePoint_) {
        const std::optional<InputInjector::Point> at = injector_->pointer();
        if (!at) return;
        x = at->x;
        y = at->y;
    }
    // Kept on the screen the pointer is on.
    const ScreenRect r = context_.extendScreen ? targetRect() : injector_->screen();
    if (r.isEmpty()) return;
    x = int(std::clamp<int64_t>(int64_t(x) + dx, r.x, r.x + r.width - 1));
    y = int(std::clamp<int64_t>(int64_t(y) + dy, r.y, r.y + r.height - 1));
    movePointer(x, y);
}

void RemoteController::scrollWheel(int32_t horizontal, int32_t vertical) {
    if (!injector_ || (horizontal == 0 && vertical == 0)) return;
    // A positive vertical value scrolls the content down (wheel towards the user), a positive
    // horizontal one to the right.
    auto steps = [](int32_t pixels) {
        return pixels < 0 ? -wheelClicks(pixels) : wheelClicks(pixels);
    };
    injector_->scroll(steps(horizontal), steps(vertical));
}

void RemoteController::simulateKeyWithUnichar(int32_t value) {
    if (!injector_) return;
    if (value < 0 || value > 65535) {
        injector_->bell();
        return;
    }
    if (!injector_->typeUnit(char16_t(value)))
        KLOG_DEBUG("reverse control: no key types unit {:#06x}", value);
}

void RemoteController::toggleKeyboardViewer() {
    KLOG_INFO("Receive notification to toggle KeyboardViewer");
    const int64_t t = now();
    if (toggledOnce_ && t - curTime <= kKeyboardViewerIntervalMs) return;
    toggledOnce_ = true;
    curTime = t;
    NotificationCenter::defaultCenter().post(QStringLiteral("toggleKeyboardViewer"));
}

void RemoteController::checkAccessibility() {
    const bool canInject =
        context_.canInject ? context_.canInject() : injector_ && injector_->canInject();
    if (canInject) return;
    // No system prompt asks here, so the first time shows the window too.
    if (isFirstTime) {
        Settings::standard().setInteger(0, defaults_key::axAskFirstTime);
        isFirstTime = false;
    }
    if (hasAskedPermission) return;
    hasAskedPermission = true;
    KLOG_WARN("reverse control: the receiver's input cannot be injected here");
    if (context_.askPermission) context_.askPermission();
}

}  // namespace kelvra
