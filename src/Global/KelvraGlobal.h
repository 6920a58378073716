#pragma once
// The one holder of process-wide state: the chosen receiver, the connection and cast flags, the
// values the receiver reports under master control, the shared queues, the status item and the
// click-swallowing overlay. Never instantiated; every operation is a class operation.
//
// Threads: scalars are atomics; references (receivers, texts, views) are swapped under a lock, so
// a reader on another thread always holds a live object. A published Device is never changed in
// place: setChoseDeviceName publishes a renamed copy.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Global/Device.h"
#include "Global/DeviceRecords.h"
#include "Platform/SerialQueue.h"

class QMenu;
class QSystemTrayIcon;

namespace kelvra {

class H264Decoder;

class KelvraGlobal {
public:
    KelvraGlobal() = delete;

    // ---- Views and objects -------------------------------------------------------------------
    static void setSearchView(QWidget* view);
    static QWidget* getSearchView();
    static void setTempChoseDevice(DeviceRef device);
    static DeviceRef getTempChoseDevice();
    static void setChoseDevice(DeviceRef device);
    static DeviceRef getChoseDevice();
    // Renames the chosen receiver (publishes a renamed copy); nothing happens without one.
    static void setChoseDeviceName(const QString& name);
    // A null window leaves the stored one as it was.
    static void setOnlyWindow(QWidget* window);
    static QWidget* getOnlyWindow();
    static void setConnectPin(const QString& pin);
    static QString getConnectPin();
    static void setLanguage(const QString& language);
    static QString getLanguage();
    static void setH264Decoder(std::shared_ptr<H264Decoder> decoder);
    static std::shared_ptr<H264Decoder> getH264Decoder();
    static void setMacCpuChipBrand(const QString& brand);
    static QString getMacCpuChipBrand();
    static void setServerPlatform(const QString& platform);
    static QString getServerPlatform();

    // ---- Integers ----------------------------------------------------------------------------
    static void setCastMode(int64_t v);
    static int64_t getCastMode();
    static void setMultiScreen(int64_t v);
    static int64_t getMultiScreen();
    static void setMirrorMode(int64_t v);
    static int64_t getMirrorMode();
    static void setCastState(int64_t v);
    static int64_t getCastState();
    static void setServerRotation(int64_t v);
    static int64_t getServerRotation();
    static void setCastSourceType(int64_t v);
    static int64_t getCastSourceType();
    static void setServerDisconnectCastType(int64_t v);
    static int64_t getServerDisconnectCastType();
    static void setZopiAtvVersion(int64_t v);
    static int64_t getZopiAtvVersion();
    // The saved sound output. Sinks are identified by name on Linux (indices change when modules
    // reload), so the saved output is the sink name.
    static void setDefaultAudioId(const QString& sinkName);
    static QString getDefaultAudioId();
    static void setVirtualDisplayID(uint32_t id);
    static int64_t getVirtualDisplayID();  // widened without sign extension

    // ---- Flags -------------------------------------------------------------------------------
    static void setIsConnecting(bool v);
    static bool getIsConnecting();
    static void setIsConnectByIp(bool v);
    static bool getIsConnectByIp();
    static void setIsConnectByPin(bool v);
    static bool getIsConnectByPin();
    static void setIsFirstSearchDevice(bool v);
    static bool getIsFirstSearchDevice();
    // Also switches the status item's image, always on the main queue.
    static void setIsCasting(bool v);
    static bool getIsCasting();
    static void setIsPauseCast(bool v);
    static bool getIsPauseCast();
    static void setIsRecasting(bool v);
    static bool getIsRecasting();
    static void setIsWaitingRoomState(bool v);
    static bool getIsWaitingRoomState();
    static void setIsHostPreview(bool v);
    static bool getIsHostPreview();
    static bool getIsAnnotation();
    static void setIsSupportMasterCon(bool v);
    static bool getIsSupportMasterCon();
    // Takes the receiver's whole feature value and stores whether bit 21 (0x200000) is set.
    static void setIsSupportHostPreviewV2(int64_t features);
    static bool getIsSupportHostPreviewV2();
    static void setIsWindowReceiver(bool v);
    static bool getIsWindowReceiver();
    static void setIsTvVersion(bool v);
    static bool getIsTvVersion();
    static void setIsKeepAspectRatio(bool v);
    static bool getIsKeepAspectRatio();
    static void setIsCastAutoAccept(bool v);
    static bool getIsCastAutoAccept();
    static void setIsPPTSlideShow(bool v);
    static bool getIsPPTSlideShow();

    // ---- Queues ------------------------------------------------------------------------------
    static void createPingQueue();
    static void createRecordQueue();
    static void createCaptureQueue();
    static std::shared_ptr<SerialQueue> getPingQueue();
    static std::shared_ptr<SerialQueue> getRecordQueue();
    static std::shared_ptr<SerialQueue> getCaptureQueue();

    // ---- Status item and overlay (main thread) -------------------------------------------------
    // Makes the status item (a tray icon where a tray exists) with the given menu.
    static void initStatusItem(QMenu* menu);
    static QSystemTrayIcon* statusItem();
    // The name of the image the status item shows now ("icon_Kelvra_normal" / "icon_Kelvra_active").
    static QString statusItemImageName();
    // YES puts the click-swallowing overlay over the main window's content; NO takes it away.
    static void setIgnoreWindowMouseEvent(bool ignore);
    static QWidget* ignoreMouseView();

    // ---- Stored records ----------------------------------------------------------------------
    static bool record_insertOrUpdate(const HistoryDeviceList& record);
    static std::vector<HistoryDeviceList> record_selectAll();
    static std::optional<HistoryDeviceList> record_selectByIp(const QString& ip);
    static bool record_deleteByIp(const QString& ip);
    static bool record_deleteAll();
    static bool record_insertOrUpdate_connectByIp(const ConnectByIpDeviceList& record);
    static std::vector<ConnectByIpDeviceList> record_selectAll_connectByIp();
    static bool record_deleteByIp_connectByIp(const QString& ip);
    static std::optional<ConnectByIpDeviceList> record_selectByIp_connectByIp(const QString& ip);
    static bool record_deleteAll_connectByIp();

    // ---- Host information --------------------------------------------------------------------
    // The application's bundle identifier, which names its cache folder.
    static QString bundleIdentifier();
    // The user's cache folder with the bundle identifier appended; writes "cachePath:..." to the console.
    static QString appCachePath();

    // Puts every value back to its start value (tests).
    static void resetForTesting();
};

}  // namespace kelvra
