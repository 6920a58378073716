#pragma once
// The one holder of process-wide state: the chosen receiver, the connection and cast flags, the
// values the receiver reports under master control, the shared queues, the status item and the
// click-swallowing overlay. Never instantiated; every operation is a class operation.
//
// A facade over focused parts, each usable on its own by the layers below it: the session state
// (this class's own values, KelvraGlobal.cpp), the control channel and its commands
// (KelvraGlobalSockets.cpp), the stored records (KelvraGlobalRecords.cpp), host information
// (HostAddress.h), the pure checks and formatters (InputChecks.h) and JSON lines (JsonLines.h).
//
// Threads: scalars are atomics; references (receivers, texts) are swapped under a lock, so a reader
// on another thread always holds a live object. A published Device is never changed in place:
// setChoseDeviceName publishes a renamed copy. The views (search view, only window, status item,
// overlay) are main-thread objects, defined with the views in Kelvra/KelvraGlobalViews.cpp so that
// this state needs no widgets.
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Global/Device.h"
#include "Global/ControlCommand.h"
#include "Global/DeviceRecords.h"
#include "Platform/AsyncSocket.h"
#include "Global/HostAddress.h"
#include "Global/InputChecks.h"
#include "Global/JsonLines.h"
#include "Global/RuntimeConfig.h"
#include "Platform/HostInfo.h"
#include "Platform/SerialQueue.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;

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
    // The tip that a cast carries no sound (the sound server lacks the cast's output) was shown:
    // it shows once per run.
    static void setIsNoSoundTipShown(bool v);
    static bool getIsNoSoundTipShown();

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
    // The views part's wiring: who shows the status image (the status item, once made), and what
    // resetForTesting also empties.
    static void setStatusImageShower(std::function<void(const QString&)> shower);
    static void setViewsReset(std::function<void()> reset);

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

    // ---- Host information (Global/HostAddress.h) -----------------------------------------------
    static QString getCurrentSSID() { return host::getCurrentSSID(); }
    static QString currentNetworkName() { return host::currentNetworkName(); }
    static bool isConnectWIFI() { return host::isConnectWIFI(); }
    static std::optional<host::NetworkState> readNetworkState() { return host::readNetworkState(); }
    static QString getMineIPAddress() { return host::getMineIPAddress(); }
    static std::optional<InterfaceAddress> mineIPv4Interface() { return host::mineIPv4Interface(); }
    static QString getMineMacAddress() { return host::getMineMacAddress(); }
    static QString machineModel() { return host::machineModel(); }
    static QString bundleIdentifier() { return host::bundleIdentifier(); }
    static QString appCachePath() { return host::appCachePath(); }

    // ---- Pure checks and formatters (Global/InputChecks.h) ------------------------------------
    static std::optional<InterfaceAddress> chooseMineIPv4(
        const std::vector<InterfaceAddress>& addresses, const QString& defaultRouteInterface) {
        return checks::chooseMineIPv4(addresses, defaultRouteInterface);
    }
    static QString hardwareAddressDigits(const QString& text) {
        return checks::hardwareAddressDigits(text);
    }
    static bool isValidIPAddress(const QString& text) { return checks::isValidIPAddress(text); }
    static bool ifEnterPinCountIsValid(const QString& text) {
        return checks::ifEnterPinCountIsValid(text);
    }
    static bool ifContainDot(const QString& text) { return checks::ifContainDot(text); }
    static bool removeChinese(const QString& text) { return checks::removeChinese(text); }
    static bool compareCharter(const QString& text) { return checks::compareCharter(text); }
    static bool ifSixNumberPin(const QString& text) { return checks::ifSixNumberPin(text); }
    static bool ifEightBigCharPin(const QString& text) { return checks::ifEightBigCharPin(text); }
    static int64_t numberWithHexString(const QString& text) {
        return checks::numberWithHexString(text);
    }
    static bool isSupportMasterCon(int64_t features) {
        return checks::isSupportMasterCon(features);
    }
    static bool judgeZopiAtv(int64_t features) { return checks::judgeZopiAtv(features); }
    using TimeAgo = checks::TimeAgo;
    static TimeAgo usageHistoryKey(double secondsAgo) {
        return checks::usageHistoryKey(secondsAgo);
    }
    static QString usageHistory(double secondsSince1970) {
        return checks::usageHistory(secondsSince1970);
    }
    static QString textWithCount(const QString& localized, int32_t count) {
        return checks::textWithCount(localized, count);
    }
    static QStringList getSupportedShareFileTypes() { return checks::getSupportedShareFileTypes(); }
    static QHash<QString, QString> getAllMimeType() { return checks::getAllMimeType(); }

    // ---- Text-table export tools (started by nothing; see README) ----------------------------
    // "en", "zh-Hans", "zh-Hant", "ru", "es", "fr", "ro", "de", "it".
    static QStringList exportLanguageCodes();
    // exportStringFile(code, false) for each of the language codes.
    static void exportString();
    // Writes the text table of `language` to "LANGUAGE.strings" in the user's Downloads folder,
    // keys sorted without regard to case: with `withKey` each entry as "KEY" = "VALUE"; (line
    // feeds removed from the value; quotes and backslashes escaped), else each value alone on its
    // line. False, with a console message, when there is no table for the language or the file
    // cannot be written.
    static bool exportStringFile(const QString& language, bool withKey);
    // createStringFileFor(code) for each of the language codes.
    static void createString();
    // Pairs the English keys, sorted without regard to case, with the lines of "LANGUAGE.txt" in
    // the folder of translated lines (the setting "StringLinesFolder", by default
    // ~/Desktop/fileOfString), for as many pairs as both hold, and writes them as
    // "KEY" = "LINE"; to "LANGUAGE.strings" in the Downloads folder. False, with a console
    // message, when the lines cannot be read or the file cannot be written.
    static bool createStringFileFor(const QString& language);

    // ---- Control sockets and commands (TCP 8121, 57395, 51060) -------------------------------
    // The receiver ports that callers connect to: those of the runtime configuration.
    using ControlPorts = kelvra::ControlPorts;
    static ControlPorts controlPorts() { return runtimeConfig().control; }

    // Replaces the main control socket: the old one loses its delegate and is dropped; a new one
    // with callbacks on the main queue connects to host:port (3.0 s connect time-out) and is given
    // its first read (tag 0). Returns it, or null when the connect cannot even be started (a host
    // that is not IPv4 text, a port outside 1-65535); a later failure reaches the delegate.
    static std::shared_ptr<AsyncSocket> CreateSocket(const QString& host, int64_t port,
                                                     std::weak_ptr<AsyncSocketDelegate> delegate);
    // The same for the sockets with their own serial delegate queue (a new queue at each creation)
    // and no connect time-out; first read tags 110, 111 and 52030.
    static std::shared_ptr<AsyncSocket> createMasterConSocket(
        const QString& host, int64_t port, std::weak_ptr<AsyncSocketDelegate> delegate);
    static std::shared_ptr<AsyncSocket> createDirectCastSocket(
        const QString& host, int64_t port, std::weak_ptr<AsyncSocketDelegate> delegate);
    static std::shared_ptr<AsyncSocket> createDisConnectCastSocket(
        const QString& host, int64_t port, std::weak_ptr<AsyncSocketDelegate> delegate);
    // True only when the main control socket exists, is connected and its connected host equals
    // `host` as it stands.
    static bool isControlSocketConnected(const QString& host);
    // Gives the main control, master-control and direct-cast sockets this delegate (none detaches
    // them) and clears each one's user data.
    static void setSocketDelegate(std::weak_ptr<AsyncSocketDelegate> delegate);
    // The end of a connection: the main control, master-control, direct-cast and disconnect-cast
    // sockets leave their slots and lose their delegates; each closes once the writes already
    // handed to it (a goodbye, "disconnect") are written, and at the latest after
    // kConnectionSocketCloseLimit seconds. Main thread.
    static void closeConnectionSockets();
    static constexpr double kConnectionSocketCloseLimit = 2.0;

    // The auth number and access word the receivers expect: the settings "ControlAuthNumber" and
    // "ControlAccessWord", whose defaults come from the build configuration. Never logged.
    static int64_t authNumber();
    static QString accessWord();

    // Commands on the main control socket. Each is one write followed by one read (see
    // ControlCommand); NoSocket when there is no main control socket, Refused when a field would
    // break the framing (or the auth values lack their form).
    static CommandResult auth();
    static CommandResult checkIfPaswExist();
    static CommandResult checkPassword(const QString& password);
    // Need the stored sender name ("MacClientName"): NoSocket also when none is stored.
    static CommandResult sayByebye();
    static CommandResult sayHello();
    // The file offer "Openfile" (see ControlCommand::openFile).
    static CommandResult openFile(const QString& path, const QString& mimeType);

    // Commands on the socket the caller passes (the host preview's own control socket).
    // Stores the annotating flag first, socket or not.
    static CommandResult startOrStopAnnotation(int32_t flag,
                                               const std::shared_ptr<AsyncSocket>& socket);
    static CommandResult setAnnotationColor(int32_t color, int32_t size,
                                            const std::shared_ptr<AsyncSocket>& socket);
    static CommandResult sendMsgAction(int32_t action, float x, float y,
                                       const std::shared_ptr<AsyncSocket>& socket);
    static CommandResult clearAnnotation(const std::shared_ptr<AsyncSocket>& socket);
    static CommandResult inputKeyBoard(int64_t kind, int64_t length, const QString& content,
                                       const std::shared_ptr<AsyncSocket>& socket);
    static CommandResult enterKeyCode(int16_t keyCode, const std::shared_ptr<AsyncSocket>& socket);

    // The queue-driven channels: the text's UTF-8 bytes, then a read; no time-outs. Master control
    // uses tag 0 for both, the direct-cast channel 51060. Callable from any thread.
    static CommandResult sendCommandToReceive(const QString& text);
    static CommandResult directCastSendCommandToReceive(const QString& text);

    // ---- JSON lines (Global/JsonLines.h) --------------------------------------------------------
    static QString jsonStringWithDict(const QVariantMap& dict) {
        return json_lines::jsonStringWithDict(dict);
    }
    static QString jsonStrReplacelinebreak(const QString& text) {
        return json_lines::jsonStrReplacelinebreak(text);
    }
    static QVariant dictionaryWithJsonString(const QString& text) {
        return json_lines::dictionaryWithJsonString(text);
    }
    static QVariant dictionaryWithJsonData(const QByteArray& data) {
        return json_lines::dictionaryWithJsonData(data);
    }

    // Puts every value back to its start value and empties the socket slots (tests).
    static void resetForTesting();

private:
    static void storeIsAnnotation(bool v);
    static void resetControlSocketsForTesting();
};

}  // namespace kelvra
