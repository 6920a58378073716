/*
 * Holds the process-wide state behind KelvraGlobal's static accessors. Strings and shared pointers
 * sit in Refs and pass through getRef and setRef under one mutex; numbers and flags sit in Scalars
 * as separate atomics, mostly reached through macro-made pairs. The status image is different: its
 * name and its shower are plain globals for the main thread, so setIsCasting sends that part to
 * the main queue. resetForTesting restores the starting values of the references and scalars but
 * leaves the queues alone.
 */
#include "Global/KelvraGlobal.h"

#include <atomic>
#include <mutex>

#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace kelvra {

namespace {

// References live under one lock; scalars are atomics.
struct Refs {
    std::mutex mutex;
    DeviceRef tempChoseDevice;
    DeviceRef choseDevice;
    QString connectPin;
    QString language;
    std::shared_ptr<H264Decoder> h264Decoder;
    QString macCpuChipBrand;
    QString serverPlatform;
    QString defaultAudioId;
    std::shared_ptr<SerialQueue> pingQueue, recordQueue, captureQueue;
};

// C++ runs the initialiser once even when threads race for it. Since the object is never deleted,
// a thread still running at exit cannot meet a destroyed mutex.
Refs& refs() {
    static Refs* r = new Refs();  // lives to the end of the process
    return *r;
}

// Each atomic stands alone: after two set calls a reader may see the first without the second. The
// initial values must match those resetForTesting stores.
struct Scalars {
    std::atomic<int64_t> castMode{0}, multiScreen{0}, mirrorMode{0}, castState{0},
        serverRotation{0}, castSourceType{0}, serverDisconnectCastType{0}, zopiAtvVersion{0};
    std::atomic<uint32_t> virtualDisplayID{0};
    std::atomic<bool> isConnecting{false}, isConnectByIp{false}, isConnectByPin{false},
        isFirstSearchDevice{false}, isCasting{false}, isPauseCast{false}, isRecasting{false},
        isWaitingRoomState{false}, isHostPreview{false}, isAnnotation{false},
        isSupportMasterCon{false}, isSupportHostPreviewV2{false}, isWindowReceiver{false},
        isTvVersion{false}, isKeepAspectRatio{true}, isCastAutoAccept{true}, isPPTSlideShow{false},
        isNoSoundTipShown{false};
};

Scalars& scalars() {
    static Scalars* s = new Scalars();
    return *s;
}

// Main thread: the name of the image the status item shows, and who shows it (the status item,
// once it exists; see KelvraGlobalViews.cpp).
QString g_statusImageName;
std::function<void(const QString&)> g_statusImageShower;
std::function<void()> g_viewsReset;

// Returns a copy taken while the lock is held, as the return value is built before lock_guard's
// destructor runs. The caller's shared pointer keeps the object alive even if another thread
// replaces the member right after.
template <typename T>
T getRef(T Refs::*member) {
    std::lock_guard<std::mutex> lock(refs().mutex);
    return refs().*member;
}

template <typename T>
void setRef(T Refs::*member, T value) {
    // Declared outside the block so that it outlives the lock. Releasing it can run a destructor,
    // and one that called an accessor here would deadlock on the held mutex.
    T old;
    {
        std::lock_guard<std::mutex> lock(refs().mutex);
        old = std::move(refs().*member);
        refs().*member = std::move(value);
    }
    // `old` is released here, outside the lock.
}

const char* kNormalImage = "icon_Kelvra_normal";
const char* kActiveImage = "icon_Kelvra_active";

// Main thread only, since neither global is locked. The name is recorded even without a shower, so
// statusItemImageName can answer before a status item exists.
void showStatusImage(const QString& name) {
    g_statusImageName = name;
    if (g_statusImageShower) g_statusImageShower(name);
}

}  // namespace

// ---- Views and objects ---------------------------------------------------------------------------
void KelvraGlobal::setTempChoseDevice(DeviceRef device) {
    setRef(&Refs::tempChoseDevice, std::move(device));
}
DeviceRef KelvraGlobal::getTempChoseDevice() { return getRef(&Refs::tempChoseDevice); }
void KelvraGlobal::setChoseDevice(DeviceRef device) {
    setRef(&Refs::choseDevice, std::move(device));
}
DeviceRef KelvraGlobal::getChoseDevice() { return getRef(&Refs::choseDevice); }

// Renames by replacing: the published Device is copied, changed and put back under one lock. Doing
// it with getChoseDevice and setChoseDevice would leave a gap in which another thread's choice
// could be overwritten. Holders of the earlier DeviceRef go on seeing the old name, and without a
// chosen device nothing happens.
void KelvraGlobal::setChoseDeviceName(const QString& name) {
    DeviceRef old;
    {
        std::lock_guard<std::mutex> lock(refs().mutex);
        if (!refs().choseDevice) return;
        Device renamed = *refs().choseDevice;
        renamed.setMDevicename(name);
        old = std::exchange(refs().choseDevice, makeDevice(std::move(renamed)));
    }
}

void KelvraGlobal::setConnectPin(const QString& pin) { setRef(&Refs::connectPin, pin); }
QString KelvraGlobal::getConnectPin() { return getRef(&Refs::connectPin); }
void KelvraGlobal::setLanguage(const QString& language) { setRef(&Refs::language, language); }
QString KelvraGlobal::getLanguage() { return getRef(&Refs::language); }
void KelvraGlobal::setH264Decoder(std::shared_ptr<H264Decoder> decoder) {
    setRef(&Refs::h264Decoder, std::move(decoder));
}
std::shared_ptr<H264Decoder> KelvraGlobal::getH264Decoder() { return getRef(&Refs::h264Decoder); }
void KelvraGlobal::setMacCpuChipBrand(const QString& brand) {
    setRef(&Refs::macCpuChipBrand, brand);
}
QString KelvraGlobal::getMacCpuChipBrand() { return getRef(&Refs::macCpuChipBrand); }
void KelvraGlobal::setServerPlatform(const QString& platform) {
    setRef(&Refs::serverPlatform, platform);
}
QString KelvraGlobal::getServerPlatform() { return getRef(&Refs::serverPlatform); }

// ---- Integers ------------------------------------------------------------------------------------
#define KELVRA_SCALAR(Name, field, Type)                               \
    void KelvraGlobal::set##Name(Type v) { scalars().field.store(v); } \
    Type KelvraGlobal::get##Name() { return scalars().field.load(); }

// Each line makes a setter and a getter: this one gives setCastMode and getCastMode over
// scalars().castMode. Load and store are sequentially consistent, but a get followed by a set is
// not one atomic step.
KELVRA_SCALAR(CastMode, castMode, int64_t)
KELVRA_SCALAR(MultiScreen, multiScreen, int64_t)
KELVRA_SCALAR(MirrorMode, mirrorMode, int64_t)
KELVRA_SCALAR(CastState, castState, int64_t)
KELVRA_SCALAR(ServerRotation, serverRotation, int64_t)
KELVRA_SCALAR(CastSourceType, castSourceType, int64_t)
KELVRA_SCALAR(ServerDisconnectCastType, serverDisconnectCastType, int64_t)
KELVRA_SCALAR(ZopiAtvVersion, zopiAtvVersion, int64_t)

void KelvraGlobal::setDefaultAudioId(const QString& sinkName) {
    setRef(&Refs::defaultAudioId, sinkName);
}
QString KelvraGlobal::getDefaultAudioId() { return getRef(&Refs::defaultAudioId); }
void KelvraGlobal::setVirtualDisplayID(uint32_t id) { scalars().virtualDisplayID.store(id); }
// Widening from unsigned keeps large values positive: 0xFFFFFFFF comes back as 4294967295, not -1.
int64_t KelvraGlobal::getVirtualDisplayID() {
    return static_cast<int64_t>(scalars().virtualDisplayID.load());
}

// ---- Flags ---------------------------------------------------------------------------------------
KELVRA_SCALAR(IsConnecting, isConnecting, bool)
KELVRA_SCALAR(IsConnectByIp, isConnectByIp, bool)
KELVRA_SCALAR(IsConnectByPin, isConnectByPin, bool)
KELVRA_SCALAR(IsFirstSearchDevice, isFirstSearchDevice, bool)
KELVRA_SCALAR(IsPauseCast, isPauseCast, bool)
KELVRA_SCALAR(IsRecasting, isRecasting, bool)
KELVRA_SCALAR(IsWaitingRoomState, isWaitingRoomState, bool)
KELVRA_SCALAR(IsHostPreview, isHostPreview, bool)
KELVRA_SCALAR(IsSupportMasterCon, isSupportMasterCon, bool)
KELVRA_SCALAR(IsWindowReceiver, isWindowReceiver, bool)
KELVRA_SCALAR(IsTvVersion, isTvVersion, bool)
KELVRA_SCALAR(IsKeepAspectRatio, isKeepAspectRatio, bool)
KELVRA_SCALAR(IsCastAutoAccept, isCastAutoAccept, bool)
KELVRA_SCALAR(IsPPTSlideShow, isPPTSlideShow, bool)
KELVRA_SCALAR(IsNoSoundTipShown, isNoSoundTipShown, bool)
#undef KELVRA_SCALAR

bool KelvraGlobal::getIsAnnotation() { return scalars().isAnnotation.load(); }
bool KelvraGlobal::getIsSupportHostPreviewV2() { return scalars().isSupportHostPreviewV2.load(); }

// Takes a feature mask, not a flag, and keeps bit 21 only: 0x300000 stores true, 0x100000 stores
// false.
void KelvraGlobal::setIsSupportHostPreviewV2(int64_t features) {
    KCONSOLE(" judgeIsSupportHostpreviewV2 feature:{}", features);
    scalars().isSupportHostPreviewV2.store((features & 0x200000) != 0);
}

void KelvraGlobal::setIsCasting(bool v) {
    // The flag changes at once on the calling thread, while the image follows through the main
    // queue, so the two can differ for a moment.
    scalars().isCasting.store(v);
    MainQueue::runAsync(
        [v] { showStatusImage(QString::fromLatin1(v ? kActiveImage : kNormalImage)); });
}
bool KelvraGlobal::getIsCasting() { return scalars().isCasting.load(); }

// ---- Queues --------------------------------------------------------------------------------------
void KelvraGlobal::createPingQueue() {
    // A further call replaces the queue; code that already holds the former one keeps it alive
    // through its shared pointer. Before the first call getPingQueue gives null.
    setRef(&Refs::pingQueue, SerialQueue::create("com.KelvraPub.PingQueue"));
}
void KelvraGlobal::createRecordQueue() {
    setRef(&Refs::recordQueue, SerialQueue::create("com.KelvraPub.RecordQueue"));
}
void KelvraGlobal::createCaptureQueue() {
    setRef(&Refs::captureQueue, SerialQueue::create("com.KelvraPub.CaptureQueue"));
}
std::shared_ptr<SerialQueue> KelvraGlobal::getPingQueue() { return getRef(&Refs::pingQueue); }
std::shared_ptr<SerialQueue> KelvraGlobal::getRecordQueue() { return getRef(&Refs::recordQueue); }
std::shared_ptr<SerialQueue> KelvraGlobal::getCaptureQueue() { return getRef(&Refs::captureQueue); }

// ---- Status item ---------------------------------------------------------------------------------
QString KelvraGlobal::statusItemImageName() { return g_statusImageName; }

void KelvraGlobal::setStatusImageShower(std::function<void(const QString&)> shower) {
    g_statusImageShower = std::move(shower);
    showStatusImage(QString::fromLatin1(kNormalImage));
}

void KelvraGlobal::setViewsReset(std::function<void()> reset) { g_viewsReset = std::move(reset); }

// ---- Reset ---------------------------------------------------------------------------------------
void KelvraGlobal::storeIsAnnotation(bool v) { scalars().isAnnotation.store(v); }

// Control sockets and views are reset first, so that code runs while the references and flags
// still hold their values.
void KelvraGlobal::resetForTesting() {
    resetControlSocketsForTesting();
    if (g_viewsReset) g_viewsReset();
    {
        std::lock_guard<std::mutex> lock(refs().mutex);
        Refs& r = refs();
        r.tempChoseDevice.reset();
        r.choseDevice.reset();
        r.connectPin.clear();
        r.language.clear();
        r.h264Decoder.reset();
        r.macCpuChipBrand.clear();
        r.serverPlatform.clear();
        r.defaultAudioId.clear();
    }
    Scalars& s = scalars();
    // A new integer scalar must be added to this list, and a new flag to the one below, or its
    // value carries over into the next test. virtualDisplayID has another atomic type and so is
    // stored by itself.
    for (auto* v : {&s.castMode, &s.multiScreen, &s.mirrorMode, &s.castState, &s.serverRotation,
                    &s.castSourceType, &s.serverDisconnectCastType, &s.zopiAtvVersion})
        v->store(0);
    s.virtualDisplayID.store(0);
    for (auto* f :
         {&s.isConnecting, &s.isConnectByIp, &s.isConnectByPin, &s.isFirstSearchDevice,
          &s.isCasting, &s.isPauseCast, &s.isRecasting, &s.isWaitingRoomState, &s.isHostPreview,
          &s.isAnnotation, &s.isSupportMasterCon, &s.isSupportHostPreviewV2, &s.isWindowReceiver,
          &s.isTvVersion, &s.isPPTSlideShow, &s.isNoSoundTipShown})
        f->store(false);
    // These two start as true, so they are kept out of the loop above.
    s.isKeepAspectRatio.store(true);
    s.isCastAutoAccept.store(true);
}

}  // namespace kelvra
