#pragma once
// The probe-and-connect road of the two discovery views, without widgets.
//
// A receiver chosen from the live list (or the history view, or the automatic connect) goes
// straight to the connect check. A typed address or PIN is first probed on the receiver's control
// port: the auth command, the password-configuration question and "getServerInfo" tell its name
// and features. The connect check then refuses a receiver that may not be cast to (a Windows
// receiver never is, but is marked), asks a Zopi box chosen from the list for its product type and
// refuses a B2C box, and verifies the cast password where one is needed ("CHECKPASSWORD"; the PIN
// itself is the password of a PIN connection). The device-list road ends in the hand-off to the
// connected view; the address-or-PIN road stores the receiver and posts "connectActionForConfirm",
// on which the device-list road performs the hand-off.
//
// A search reply proves nothing (its source address is easily forged): a receiver chosen from a
// list is handed off only once the connect check's control socket (TCP 8121) has connected, and a
// history record is written only at the end of a connection that was handed off. So a receiver
// that cannot be reached on its control port gets no connected view and leaves no record.
//
// The two roads share every step that is the same and differ where the views differ (Road).
// Everything the road shows goes through ProbeConnectUi, so tests watch it without widgets.
//
// Replies: every socket's bytes go through a ControlLineBuffer, so a reply split across reads is
// joined. Each line is matched in this order: a line that parses as a JSON object is handled by its
// keys ("productType", then "name") and nothing else; any other line is tested for "success", then
// "failed" or "falied", then "configed password", then "productType", then "name".
//
// Main thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>

#include "Discovery/DevicesManager.h"
#include "Global/Device.h"
#include "Platform/AsyncSocket.h"

namespace kelvra {

class ControlLineBuffer;
class LiveDeviceList;
class PinCode;

// What the road shows and reads in its view.
class ProbeConnectUi {
public:
    virtual ~ProbeConnectUi() = default;

    // The entry field.
    virtual QString entryText() = 0;
    virtual void setEntryText(const QString& text) = 0;
    // clearIpTextField: the entry text and its remembered value both become the empty text.
    virtual void clearIpTextField() = 0;
    virtual void showEmptyInputTip() = 0;
    virtual void hideEmptyInputTip() = 0;
    virtual void closeSuggestions() = 0;
    // This view is the main window's content.
    virtual bool isMainContent() = 0;

    // The shared windows.
    virtual void createConnectTipWindow(const QString& text, const QString& buttonTitle,
                                        const QString& identifier) = 0;
    virtual void closeConnectTip() = 0;
    // The re-enter window at floating level with its button's identifier ("ipOrPinConnect",
    // "pinCheckFail"); `hideTitle` for a refused password.
    virtual void showFailWindow(const QString& identifier, bool hideTitle) = 0;
    virtual void showTimeoutWindow() = 0;
    // The password window with its title, its remembered text emptied.
    virtual void showPasswordWindow(const QString& title) = 0;
    virtual bool isPasswordWindowVisible() = 0;
    virtual bool isWarnWindowVisible() = 0;
    // The one-button notice, run modally once the current event is done.
    virtual void runWarnWindowModal(const QString& text, const QString& buttonTitle,
                                    const QString& identifier) = 0;

    // Device-list road only: the hand-off puts a new connected view for `receiver` (the chosen
    // receiver) into the main window with this view as its delegate, and the search stops (the
    // history view's, when `fromHistory`).
    virtual void presentConnectedView(const DeviceRef& receiver) {}
    virtual void stopSearchForHandOff(bool fromHistory) {}
};

class ProbeConnect : public QObject {
    Q_OBJECT
public:
    enum class Road { DeviceList, AddressOrPin };

    static constexpr double kNameTimeout = 1.2;  // seconds an address probe waits for the name

    ProbeConnect(Road road, ProbeConnectUi& ui, QObject* parent = nullptr);
    ~ProbeConnect() override;

    Road road() const { return road_; }
    // Device-list road: the live list (row choices, automatic connect, name look-up) and the
    // address-or-PIN road, whose socket flag a reset also clears.
    void setLiveList(const LiveDeviceList* list) { liveList_ = list; }
    void setPeer(ProbeConnect* addressOrPin) { peer_ = addressOrPin; }

    // ---- Choices ------------------------------------------------------------------------------
    // A row's connect button, with the row's address. A row whose address has left the live list
    // connects nothing.
    void showDevice_connectButtonClickAction(const QString& rowAddress);
    // A choice from the history view, with that view's search (the history marker).
    void connectOperator(const Device& device, DevicesManager* deviceManager);
    // The automatic connect: the first receiver of the live list.
    void autoConnectFirstDevice();
    // Return in the entry or the connect button.
    void packIpOrPinConnect();
    // A suggestion was chosen from the address pop-up.
    void suggestionChosen(const QString& address);

    // ---- Probe, check, hand-off ---------------------------------------------------------------
    // flag 1: a typed address; 0: the 6-digit PIN's fallback (the PIN is the password).
    void packIpConnect(const QString& address, int flag);
    void packPinConnect();
    // A new main control socket to the address with this road as delegate, and the auth command;
    // the time-out window when none can be made (device-list road).
    std::shared_ptr<AsyncSocket> adjustSockConfig(const QString& address);
    void whetherGetDeviceName();
    void stopWhetherGetDeviceNameTimer();
    void connectCheck();
    void inputPswAndCheck();
    // The hand-off (device-list road; also on "connectActionForConfirm").
    void connectActionForConfirm();

    // ---- Failure and cancel -------------------------------------------------------------------
    void ipOrPinIsError();
    void cancelConnect_resetValue();
    // The connect tip's cancel: YES for an address probe, NO for a PIN probe.
    void cancelButtonClickOperator(bool byIp);
    // Closes the probe socket after its pending work and detaches it, so no later event of it
    // reaches this road.
    void disconnect_8121Socket();

    // ---- Records ------------------------------------------------------------------------------
    // The connect-by-IP list of the chosen receiver (at most 5, the least recently used leaving).
    static void updateOrInsertRecord_connectByIp();
    // The history record of the chosen receiver.
    static void updateOrInsertRecord();
    // The end of a connection: the history record of the chosen receiver, written only when this
    // road handed a connection off since the last end (a receiver that answered on its control
    // channel); nothing otherwise.
    void recordEndedConnection();

    // ---- Feature tests ------------------------------------------------------------------------
    static bool isWindowsVersion(int64_t features);  // bit 9 set
    static bool isTVversion(int64_t features);       // bit 8 clear
    static bool hasPsw(int64_t features);            // bit 6 set

    // ---- State (views and tests) --------------------------------------------------------------
    bool isSocketConnectSucceed() const { return isSocketConnectSucceed_; }
    void setIsSocketConnectSucceed(bool v) { isSocketConnectSucceed_ = v; }
    bool isSelectingDev() const { return isSelectingDev_; }
    // A list choice waits for its control channel to connect before the hand-off.
    bool isAwaitingControlChannel() const { return awaitingControlChannel_; }
    bool ipDeviceHasPasw() const { return ipDeviceHasPasw_; }
    bool isPassConnect() const { return isPassConnect_; }
    bool isCancelConnectByIp() const { return isCancelConnectByIp_; }
    bool isCancelConnectByPin() const { return isCancelConnectByPin_; }
    // The receiver being connected (chosenDevice / tempIpConnectDevice), or null.
    std::shared_ptr<const Device> chosenDevice() const { return chosenDevice_; }
    DevicesManager* historyMarker() const { return historyMarker_; }
    void clearHistoryMarker() { historyMarker_ = nullptr; }
    // The delegate of every socket this road opens.
    std::weak_ptr<AsyncSocketDelegate> socketDelegate() const;

private:
    class SocketDelegate;
    friend class SocketDelegate;
    enum class ZopiQuestion { None, Asked, AnsweredB2B };

    bool deviceList() const { return road_ == Road::DeviceList; }
    bool cancelled() const { return isCancelConnectByIp_ || isCancelConnectByPin_; }
    void startChoice();
    void probeAddress(const QString& address, int flag);
    void writeServerInfoQuestion(const std::shared_ptr<AsyncSocket>& socket);
    void publishChosenAsTemp();
    // Stores the chosen receiver, clears the entry and hands off (no password needed).
    void handOffChosen();
    // The chosen receiver is no TV: whether its connection needs a password first.
    void decidePassword(int64_t features);
    void askForPassword();
    void refuseTv();

    // Socket events.
    void socketConnected(AsyncSocket& socket);
    void socketRead(AsyncSocket& socket, const QByteArray& data, long tag);
    void socketDisconnected(AsyncSocket& socket, const SocketError& error);
    void handleLine(const QByteArray& line);
    void nameLine(const QVariant& json, bool parsed);
    void productTypeLine(const QString& productType);
    void successLine();
    void failedLine();
    void lostConnection(int code);
    void pinFallback();

    Road road_;
    ProbeConnectUi& ui_;
    std::shared_ptr<SocketDelegate> delegate_;
    const LiveDeviceList* liveList_ = nullptr;
    QPointer<ProbeConnect> peer_;

    std::shared_ptr<Device> chosenDevice_;
    std::shared_ptr<AsyncSocket> probeSocket_;
    QPointer<DevicesManager> historyMarker_;
    std::unique_ptr<PinCode> pinCode_;
    QTimer whetherGetDeviceNameTimer_;

    bool ipDeviceHasPasw_ = false;
    bool isPassConnect_ = false;
    bool isSocketConnectSucceed_ = false;
    bool isCancelConnectByIp_ = false;
    bool isCancelConnectByPin_ = false;
    bool isSelectingDev_ = false;
    ZopiQuestion zopiQuestion_ = ZopiQuestion::None;
    // The choice came from a list (live list, history, automatic connect): nothing has answered
    // over TCP yet.
    bool listChoice_ = false;
    // Such a choice is ready for the hand-off and waits for its control socket to connect.
    bool awaitingControlChannel_ = false;
    // The control socket that the connect check opened.
    std::weak_ptr<AsyncSocket> checkSocket_;
    // A connection was handed off and has not ended yet.
    bool handedOff_ = false;

    // One line buffer per socket that reports to this road.
    struct Reader {
        std::weak_ptr<AsyncSocket> socket;
        std::unique_ptr<ControlLineBuffer> lines;
    };
    std::map<const AsyncSocket*, Reader> readers_;
    bool inChunk_ = false;
    bool dropRestOfChunk_ = false;
};

}  // namespace kelvra
