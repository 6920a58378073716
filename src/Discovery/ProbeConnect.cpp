/*
 * Takes a picked or typed receiver to a connected session. A picked one goes straight to
 * connectCheck; for a typed address or PIN a probe socket first asks getServerInfo, and the reply
 * passes through socketRead, handleLine and nameLine to connectCheck. There the receiver is
 * refused, checked for a password or handed off. The two roads, device list and address-or-PIN,
 * share this path but differ in their tests and in how they hand off. chosenDevice_, the flags
 * here and those in KelvraGlobal carry the state between the events, so a new choice must reset
 * what the last one left.
 */
#include "Discovery/ProbeConnect.h"

#include <QDateTime>
#include <QVariantMap>

#include <algorithm>

#include "Discovery/DevicesManager.h"
#include "Discovery/LiveDeviceList.h"
#include "Discovery/PinCode.h"
#include "Discovery/SearchDatagram.h"
#include "Global/ControlCommand.h"
#include "Global/ControlLineBuffer.h"
#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"

namespace kelvra {

namespace {

// In both tables index 0 belongs to the device-list road and index 1 to the address-or-PIN road.
const QString kByIpTip[] = {QStringLiteral("showDev_ByIpConnect"),
                            QStringLiteral("searchDev_ByIpConnect")};
const QString kByPinTip[] = {QStringLiteral("showDev_ByPinConnect"),
                             QStringLiteral("searchDev_ByPinConnect")};

// The empty text or a single blank; a receiver without any name (none) is not blank.
bool isBlankName(const QString& name) {
    // whetherGetDeviceName stores an empty name for a silent receiver, while nameLine stores a
    // null one for a line it cannot read. connectCheck treats the two differently, so null must
    // not count as blank.
    return !name.isNull() && (name.isEmpty() || name == QLatin1String(" "));
}

double nowSince1970() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Runs a record write on the record queue, or here when there is no queue.
void onRecordQueue(std::function<void()> work) {
    if (const auto queue = KelvraGlobal::getRecordQueue())
        queue->async(std::move(work));
    else
        work();
}

}  // namespace

// Hands the socket events to the road while it lives.
class ProbeConnect::SocketDelegate : public AsyncSocketDelegate {
public:
    explicit SocketDelegate(ProbeConnect* owner) : owner_(owner) {}
    void didConnect(AsyncSocket& socket, const QString&, quint16) override {
        if (owner_) owner_->socketConnected(socket);
    }
    void didRead(AsyncSocket& socket, const QByteArray& data, long tag) override {
        if (owner_) owner_->socketRead(socket, data, tag);
    }
    void didWrite(AsyncSocket&, long tag) override { KCONSOLE("probe socket wrote tag {}", tag); }
    void didDisconnect(AsyncSocket& socket, const SocketError& error) override {
        if (owner_) owner_->socketDisconnected(socket, error);
    }
    QPointer<ProbeConnect> owner_;
};

ProbeConnect::ProbeConnect(Road road, ProbeConnectUi& ui, QObject* parent)
    : QObject(parent), road_(road), ui_(ui), delegate_(std::make_shared<SocketDelegate>(this)) {
    pinCode_ = std::make_unique<PinCode>();
    pinCode_->initMaxComb();
    whetherGetDeviceNameTimer_.setSingleShot(true);
    whetherGetDeviceNameTimer_.setInterval(static_cast<int>(kNameTimeout * 1000));
    connect(&whetherGetDeviceNameTimer_, &QTimer::timeout, this,
            &ProbeConnect::whetherGetDeviceName);
}

ProbeConnect::~ProbeConnect() {
    // The delegate is shared and can outlive this object. A QPointer is cleared only in ~QObject,
    // after the members of this class are gone, so the link is cut here before they are destroyed.
    delegate_->owner_ = nullptr;
    if (probeSocket_) probeSocket_->setDelegate({});
}

std::weak_ptr<AsyncSocketDelegate> ProbeConnect::socketDelegate() const { return delegate_; }

bool ProbeConnect::isWindowsVersion(int64_t f) {
    return (f & ReceiverFeatures::WindowsReceiver) != 0;
}
// A missing bit makes a TV, so features 0, as an unreadable name line leaves them, count as one.
bool ProbeConnect::isTVversion(int64_t f) { return (f & ReceiverFeatures::Castable) == 0; }
bool ProbeConnect::hasPsw(int64_t f) { return (f & ReceiverFeatures::PasswordRequired) != 0; }

// ---- Choices ------------------------------------------------------------------------------------

void ProbeConnect::startChoice() {
    // The Zopi answer, the origin of the choice and the wait for a control channel belong to one
    // choice. A wait left standing would let a connect event hand off a receiver the new choice
    // has not checked yet.
    zopiQuestion_ = ZopiQuestion::None;
    listChoice_ = false;
    awaitingControlChannel_ = false;
}

void ProbeConnect::showDevice_connectButtonClickAction(const QString& rowAddress) {
    isSelectingDev_ = true;
    ipDeviceHasPasw_ = false;
    // Flags left from a typed attempt would make connectCheck skip the Zopi question and make
    // askForPassword send the entry field's text as the password.
    KelvraGlobal::setIsConnectByIp(false);
    KelvraGlobal::setIsConnectByPin(false);
    const std::optional<Device> device =
        liveList_ ? liveList_->deviceWithAddress(rowAddress) : std::nullopt;
    if (!device) {
        // The row's receiver has left the live list: nothing is connected (an earlier choice must
        // not be connected in its place).
        isSelectingDev_ = false;
        KLOG_INFO("connect button of {}: no such receiver in the list any more",
                  rowAddress.toStdString());
        return;
    }
    startChoice();
    listChoice_ = true;
    // A copy of its own, since nameLine writes to the chosen Device and the live list may drop or
    // replace its entry meanwhile.
    chosenDevice_ = std::make_shared<Device>(*device);
    publishChosenAsTemp();
    isSelectingDev_ = false;
    connectCheck();
}

void ProbeConnect::connectOperator(const Device& device, DevicesManager* deviceManager) {
    startChoice();
    listChoice_ = true;
    chosenDevice_ = std::make_shared<Device>(device);
    // Set before connectCheck, which may hand off before it returns. connectActionForConfirm only
    // tests the mark and clears it; it does not use the object behind it.
    historyMarker_ = deviceManager;
    connectCheck();
}

void ProbeConnect::autoConnectFirstDevice() {
    if (!liveList_ || liveList_->devices().empty()) return;
    startChoice();
    listChoice_ = true;
    chosenDevice_ = std::make_shared<Device>(liveList_->devices().front());
    publishChosenAsTemp();
    connectCheck();
}

void ProbeConnect::packIpOrPinConnect() {
    // The device-list road closes its old probe in packIpConnect; for a PIN, packPinConnect only
    // detaches it.
    if (!deviceList()) disconnect_8121Socket();
    ipDeviceHasPasw_ = false;
    // A cancel meant for the previous attempt would otherwise end this one at the next step that
    // tests cancelled().
    isCancelConnectByIp_ = isCancelConnectByPin_ = false;
    isSocketConnectSucceed_ = false;
    startChoice();
    const QString text = ui_.entryText();
    if (text.isEmpty()) {
        ui_.showEmptyInputTip();
        ui_.closeSuggestions();
        return;
    }
    if (KelvraGlobal::ifContainDot(text)) {
        if (!deviceList()) KCONSOLE("connect by address {}", text.toStdString());
        packIpConnect(text, 1);
    } else if (KelvraGlobal::ifEnterPinCountIsValid(text)) {
        packPinConnect();
    } else {
        ipOrPinIsError();
    }
}

void ProbeConnect::suggestionChosen(const QString& address) {
    disconnect_8121Socket();
    ipDeviceHasPasw_ = false;
    isCancelConnectByIp_ = isCancelConnectByPin_ = false;
    isSocketConnectSucceed_ = false;
    startChoice();
    // packIpConnect checks the address itself, so on this road the later test only keeps an
    // invalid text out of the entry field. The other road makes the check here, before it calls
    // probeAddress.
    if (deviceList()) {
        packIpConnect(address, 1);
        isSocketConnectSucceed_ = false;
        if (KelvraGlobal::isValidIPAddress(address)) ui_.setEntryText(address);
        return;
    }
    KelvraGlobal::setIsConnectByIp(true);
    if (!KelvraGlobal::isValidIPAddress(address)) {
        ipOrPinIsError();
        return;
    }
    probeAddress(address, 1);
    ui_.setEntryText(address);
}

// ---- Probe --------------------------------------------------------------------------------------

void ProbeConnect::packIpConnect(const QString& address, int flag) {
    KLOG_INFO("probe by address {} (flag {})", address.toStdString(), flag);
    if (deviceList()) disconnect_8121Socket();
    ipDeviceHasPasw_ = false;
    // Flag 1 marks an address the user gave, flag 0 the second try of pinFallback. With 0 the
    // attempt stays a PIN attempt, so that askForPassword still uses the entered PIN.
    if (flag == 1) KelvraGlobal::setIsConnectByIp(true);
    if (!KelvraGlobal::isValidIPAddress(address)) {
        ipOrPinIsError();
        return;
    }
    probeAddress(address, flag);
}

// The probe of an address, once the address is known to be valid (both roads): the probe socket,
// the password question of a typed address, the connect tip and "getServerInfo".
void ProbeConnect::probeAddress(const QString& address, int flag) {
    if (probeSocket_) probeSocket_->setDelegate({});  // a replaced probe reports nothing any more
    probeSocket_ = adjustSockConfig(address);
    // The fallback receiver is taken to have a password before it has answered, so a missing
    // password bit in its features does not lead to a hand-off without one.
    if (flag == 0)
        ipDeviceHasPasw_ = true;
    else
        KelvraGlobal::checkIfPaswExist();
    // The name must stay null until a reply comes: whetherGetDeviceName takes a null name as the
    // sign that none did.
    chosenDevice_ = std::make_shared<Device>();
    chosenDevice_->setMHostIp(address);
    ui_.createConnectTipWindow(KLocalized("ConnectTip_TipLabel"), KLocalized("CancelButton"),
                               kByIpTip[deviceList() ? 0 : 1]);
    if (!deviceList()) isSocketConnectSucceed_ = false;
    if (probeSocket_) {
        writeServerInfoQuestion(probeSocket_);
        // The wait counts from this question; time already run for an earlier probe must not
        // shorten it.
        whetherGetDeviceNameTimer_.stop();
        whetherGetDeviceNameTimer_.start();
    }
}

void ProbeConnect::packPinConnect() {
    KelvraGlobal::setIsConnectByPin(true);
    if (!pinCode_) {
        pinCode_ = std::make_unique<PinCode>();
        pinCode_->initMaxComb();
    }
    const QString pin = ui_.entryText();
    QString address;
    // Any other length leaves the address null and ends in ipOrPinIsError, like a PIN that
    // converts to no address.
    if (pin.size() == 6)
        address = pinCode_->sixNumberPinToIP(pin);
    else if (pin.size() == 8)
        address = pinCode_->eightCharPinToIP(pin);
    KLOG_INFO("PIN gives the address {}",
              address.isNull() ? std::string("(none)") : address.toStdString());
    if (address.isNull()) {
        ipOrPinIsError();
        return;
    }
    // lostConnection reads the length of this text to decide on the second try of pinFallback, and
    // productTypeLine tests whether it is empty.
    KelvraGlobal::setConnectPin(pin);
    if (probeSocket_) probeSocket_->setDelegate({});
    probeSocket_ = adjustSockConfig(address);
    KelvraGlobal::checkIfPaswExist();
    chosenDevice_ = std::make_shared<Device>();
    chosenDevice_->setMHostIp(address);
    ui_.createConnectTipWindow(KLocalized("ConnectTip_TipLabel"), KLocalized("CancelButton"),
                               kByPinTip[deviceList() ? 0 : 1]);
    isSocketConnectSucceed_ = false;
    // No name timer is started here, since whetherGetDeviceName acts only on attempts by address.
    if (probeSocket_) writeServerInfoQuestion(probeSocket_);
}

void ProbeConnect::writeServerInfoQuestion(const std::shared_ptr<AsyncSocket>& socket) {
    const std::optional<ControlCommand> question =
        ControlCommand::make(QStringLiteral("getServerInfo"), {QStringLiteral("1")});
    socket->writeData(question->bytes, ControlCommand::kNoTimeout, 0);
    // One read is queued for the reply; socketRead asks for another only while a line is
    // incomplete.
    socket->readData(ControlCommand::kNoTimeout, 0);
}

std::shared_ptr<AsyncSocket> ProbeConnect::adjustSockConfig(const QString& address) {
    // The result can be null, so a caller that writes to the socket must test it first. Only the
    // device-list road tells the user at this point.
    std::shared_ptr<AsyncSocket> socket =
        KelvraGlobal::CreateSocket(address, KelvraGlobal::controlPorts().mainControl, delegate_);
    if (!socket && deviceList()) ui_.showTimeoutWindow();
    KelvraGlobal::auth();
    return socket;
}

void ProbeConnect::whetherGetDeviceName() {
    // Goes on only if the receiver accepted the connection but no name arrived within
    // kNameTimeout. The empty name set below lets connectCheck skip the receiver tests on the
    // address-or-PIN road, or look the receiver up in the live list on the other one.
    if (!isSocketConnectSucceed_ || !KelvraGlobal::getIsConnectByIp() || !chosenDevice_ ||
        !chosenDevice_->mDevicename().isNull())
        return;
    chosenDevice_->setMDevicename(QStringLiteral(""));
    chosenDevice_->setMServer_features(0);
    connectCheck();
}

void ProbeConnect::stopWhetherGetDeviceNameTimer() { whetherGetDeviceNameTimer_.stop(); }

// ---- Connect check ------------------------------------------------------------------------------

void ProbeConnect::publishChosenAsTemp() {
    // inputPswAndCheck takes the name for the password window from this entry.
    KelvraGlobal::setTempChoseDevice(chosenDevice_ ? makeDevice(*chosenDevice_) : DeviceRef());
}

// Runs for a picked receiver, for each name line and when the name timer fires, so one attempt can
// pass here several times and the steps below must bear the repetition.
void ProbeConnect::connectCheck() {
    // With no receiver there is nothing to check (and no address to open a socket to).
    if (!chosenDevice_) return;
    if (!deviceList()) publishChosenAsTemp();
    // checkSocket_ does not own the socket. It lets socketConnected and socketDisconnected tell
    // this connection from the probe, which shares the same delegate.
    checkSocket_ = adjustSockConfig(chosenDevice_->mHostIp());
    awaitingControlChannel_ = false;
    KelvraGlobal::setIsSupportHostPreviewV2(chosenDevice_->mServer_features());

    if (!deviceList()) {
        // The address-or-PIN road: no list look-up, no Zopi question; the receiver tests run only
        // for a real name.
        const int64_t features = chosenDevice_->mServer_features();
        // The empty name set by the timer skips these tests, as its features 0 would read as a TV.
        // The null name of an unreadable line is not blank, so there features 0 do lead to
        // refuseTv.
        if (!isBlankName(chosenDevice_->mDevicename())) {
            // The Windows bit is tested first, so a Windows receiver without the Castable bit is
            // not refused as a TV.
            if (isWindowsVersion(features)) {
                KelvraGlobal::setIsWindowReceiver(true);
            } else if (isTVversion(features)) {
                refuseTv();
                return;
            } else {
                KelvraGlobal::setIsTvVersion(false);
                KelvraGlobal::setIsWindowReceiver(false);
            }
        }
        // Both signs must be absent: the "configed password" line, which sets the flag, and the
        // feature bit.
        if (!ipDeviceHasPasw_ && !hasPsw(features)) {
            // The cancel button has only set its flag while the probe ran; the cancel takes effect
            // here, in place of the hand-off.
            if (!cancelled()) {
                ui_.closeConnectTip();
                // Stored before the notification goes out, so that whoever answers it finds the
                // receiver in place.
                KelvraGlobal::setChoseDevice(makeDevice(*chosenDevice_));
                ui_.clearIpTextField();
                NotificationCenter::defaultCenter().post(QStringLiteral("connectActionForConfirm"));
                isCancelConnectByIp_ = isCancelConnectByPin_ = false;
            } else {
                cancelConnect_resetValue();
            }
            return;
        }
        askForPassword();
        return;
    }

    // A typed address whose receiver gave no name takes the live list's entry for it.
    if (KelvraGlobal::getIsConnectByIp() && isBlankName(chosenDevice_->mDevicename()) &&
        liveList_) {
        // The entry brings the name and features of a search reply. Without one, the features 0
        // set by the name timer stay, and the TV test below refuses the receiver.
        if (const std::optional<Device> listed =
                liveList_->deviceWithAddress(chosenDevice_->mHostIp()))
            chosenDevice_ = std::make_shared<Device>(*listed);
    }
    publishChosenAsTemp();
    const int64_t features = chosenDevice_->mServer_features();
    if (!isWindowsVersion(features)) {
        if (isTVversion(features)) {
            refuseTv();
            return;
        }
        KelvraGlobal::setIsTvVersion(false);
        // A typed receiver was already sent getServerInfo by its probe; one picked from a list has
        // not been asked yet.
        const bool typed = KelvraGlobal::getIsConnectByPin() || KelvraGlobal::getIsConnectByIp();
        if (!typed && KelvraGlobal::judgeZopiAtv(features) &&
            zopiQuestion_ != ZopiQuestion::AnsweredB2B) {
            // Asked once per choice: a later "name" line while the answer is awaited changes nothing.
            if (zopiQuestion_ == ZopiQuestion::Asked) return;
            // The check stops here until productTypeLine reads the answer. That method goes on
            // only from Asked, and it calls decidePassword and not connectCheck, so that the check
            // does not start over.
            zopiQuestion_ = ZopiQuestion::Asked;
            if (probeSocket_) probeSocket_->setDelegate({});
            probeSocket_ = KelvraGlobal::CreateSocket(
                chosenDevice_->mHostIp(), KelvraGlobal::controlPorts().mainControl, delegate_);
            if (probeSocket_)
                writeServerInfoQuestion(probeSocket_);
            else
                KLOG_ERROR("ZOPI ATV judge can't connect to 8121 port error!");
            return;
        }
    }
    decidePassword(features);
}

void ProbeConnect::decidePassword(int64_t features) {
    KelvraGlobal::setIsWindowReceiver(isWindowsVersion(features));
    if (!ipDeviceHasPasw_ && !hasPsw(features)) {
        // A receiver known only from a search reply is handed off once its control channel has
        // connected (a typed one has answered the probe already; a Zopi box its question).
        if (listChoice_ && !KelvraGlobal::isControlSocketConnected(chosenDevice_->mHostIp())) {
            // The wait ends in socketConnected, which hands off, or in socketDisconnected, which
            // gives up. A new choice ends it too.
            awaitingControlChannel_ = true;
            KLOG_INFO("\"{}\" at {}: waiting for its control channel before the hand-off",
                      chosenDevice_->mDevicename().toStdString(),
                      chosenDevice_->mHostIp().toStdString());
            return;
        }
        handOffChosen();
        return;
    }
    askForPassword();
}

void ProbeConnect::handOffChosen() {
    awaitingControlChannel_ = false;
    // connectActionForConfirm reads the receiver back through getChoseDevice, so it must be stored
    // first. If a cancel is found there, it is emptied again.
    KelvraGlobal::setChoseDevice(makeDevice(*chosenDevice_));
    ui_.clearIpTextField();
    connectActionForConfirm();
}

void ProbeConnect::askForPassword() {
    // Lets successLine act: without a check under way, a line with "success" is ignored.
    isPassConnect_ = true;
    // For a PIN attempt the entered PIN is itself the password, so no window opens.
    if (KelvraGlobal::getIsConnectByPin())
        KelvraGlobal::checkPassword(ui_.entryText());
    else
        inputPswAndCheck();
    // The mark serves one check only; a later "configed password" line or fallback probe sets it
    // again.
    ipDeviceHasPasw_ = false;
}

void ProbeConnect::refuseTv() {
    ui_.closeConnectTip();
    // Set before the window opens: lostConnection returns on this flag before it can report a
    // failed entry for a receiver that was refused.
    KelvraGlobal::setIsTvVersion(true);
    ui_.runWarnWindowModal(KLocalized("Master_ForbidTv").arg(chosenDevice_->mDevicename()),
                           KLocalized("ConfirmButton"), QStringLiteral("cast_forbidTv"));
}

void ProbeConnect::inputPswAndCheck() {
    // Last chance for a cancel before the user is asked for a password.
    if (cancelled()) {
        cancelConnect_resetValue();
        return;
    }
    ui_.closeConnectTip();
    const DeviceRef temp = KelvraGlobal::getTempChoseDevice();
    ui_.showPasswordWindow(
        KLocalized("EnterPin_TipTittle").arg(temp ? temp->mDevicename() : QString()));
}

// ---- Hand-off -----------------------------------------------------------------------------------

void ProbeConnect::connectActionForConfirm() {
    if (cancelled()) {
        cancelConnect_resetValue();
        return;
    }
    ui_.closeConnectTip();
    isCancelConnectByIp_ = isCancelConnectByPin_ = false;
    KelvraGlobal::setTempChoseDevice(nullptr);
    KelvraGlobal::setIsConnecting(true);
    // recordEndedConnection writes a history record only for a connection that got this far.
    handedOff_ = true;
    if (KelvraGlobal::getIsConnectByIp()) updateOrInsertRecord_connectByIp();
    // The chosen receiver, as either road stored it, goes to the connected session with its view.
    ui_.presentConnectedView(KelvraGlobal::getChoseDevice());
    // The mark holds for one hand-off. Left standing, it would make the next one stop the history
    // search as well, whatever list it came from.
    if (historyMarker_) {
        historyMarker_ = nullptr;
        NotificationCenter::defaultCenter().post(QStringLiteral("historyDeviceStopSearch"));
        ui_.stopSearchForHandOff(true);
    } else {
        ui_.stopSearchForHandOff(false);
    }
}

void ProbeConnect::updateOrInsertRecord_connectByIp() {
    const DeviceRef chosen = KelvraGlobal::getChoseDevice();
    if (!chosen) return;
    ConnectByIpDeviceList record;
    record.deviceName = chosen->mDevicename();
    record.deviceIp = chosen->mHostIp();
    record.timeInterval = nowSince1970();
    const std::vector<ConnectByIpDeviceList> all = KelvraGlobal::record_selectAll_connectByIp();
    // At most five addresses are meant to stay: a sixth deletes the one with the smallest time,
    // while a known address needs no room because its record is updated.
    if (all.size() >= 5) {
        const bool known = std::any_of(all.begin(), all.end(), [&](const ConnectByIpDeviceList& r) {
            return r.deviceIp == record.deviceIp;
        });
        if (!known) {
            const auto oldest = std::min_element(
                all.begin(), all.end(),
                [](const auto& a, const auto& b) { return a.timeInterval < b.timeInterval; });
            KelvraGlobal::record_deleteByIp_connectByIp(oldest->deviceIp);
        }
    }
    // The record is captured by value, since the queue may run the work after this function has
    // returned.
    onRecordQueue([record] { KelvraGlobal::record_insertOrUpdate_connectByIp(record); });
}

void ProbeConnect::updateOrInsertRecord() {
    const DeviceRef chosen = KelvraGlobal::getChoseDevice();
    if (!chosen) return;
    HistoryDeviceList record;
    record.deviceName = chosen->mDevicename();
    record.deviceIp = chosen->mHostIp();
    record.timeInterval = nowSince1970();
    onRecordQueue([record] { KelvraGlobal::record_insertOrUpdate(record); });
}

void ProbeConnect::recordEndedConnection() {
    if (!handedOff_) {
        KLOG_INFO("a connection ended that was never handed off: no history record");
        return;
    }
    // Cleared with the first report of the end, so a second report for the same connection writes
    // no further record.
    handedOff_ = false;
    updateOrInsertRecord();
}

// ---- Failure and cancel -------------------------------------------------------------------------

void ProbeConnect::ipOrPinIsError() {
    // After a cancel the failure is not reported; the values are reset and no window opens.
    if (cancelled()) {
        cancelConnect_resetValue();
        return;
    }
    ui_.closeConnectTip();
    ui_.showFailWindow(QStringLiteral("ipOrPinConnect"), false);
    KelvraGlobal::setIsConnectByPin(false);
    // An emptied PIN also keeps a later connect timeout from starting pinFallback for an entry
    // already reported as wrong.
    KelvraGlobal::setConnectPin(QString());
    KelvraGlobal::setIsConnectByIp(false);
}

void ProbeConnect::cancelConnect_resetValue() {
    // The cancel is used up here, so a later step no longer sees it; whatever could restart the
    // attempt must be stopped by the caller.
    isCancelConnectByIp_ = isCancelConnectByPin_ = false;
    KelvraGlobal::setChoseDevice(nullptr);
    KelvraGlobal::setTempChoseDevice(nullptr);
    KelvraGlobal::setIsConnectByIp(false);
    KelvraGlobal::setIsConnectByPin(false);
    KelvraGlobal::setConnectPin(QString());
    KelvraGlobal::setIsConnecting(false);
    ui_.hideEmptyInputTip();
    isSocketConnectSucceed_ = false;
    if (deviceList() && peer_) peer_->setIsSocketConnectSucceed(false);
}

void ProbeConnect::cancelButtonClickOperator(bool byIp) {
    // Only notes the cancel. Sockets and the name timer go on until a step tests cancelled() and
    // resets the values.
    if (byIp)
        isCancelConnectByIp_ = true;
    else
        isCancelConnectByPin_ = true;
}

void ProbeConnect::disconnect_8121Socket() {
    if (!probeSocket_) return;
    if (probeSocket_->isConnected()) probeSocket_->disconnectAfterReadingAndWriting();
    // Without a delegate no disconnect event comes back, so the reader must be erased here and not
    // in socketDisconnected.
    probeSocket_->setDelegate({});
    readers_.erase(probeSocket_.get());
}

// ---- Socket events --------------------------------------------------------------------------------

void ProbeConnect::socketConnected(AsyncSocket& socket) {
    isSocketConnectSucceed_ = true;
    // Events of all sockets with this delegate arrive here, so the comparison picks the one
    // connectCheck opened last. The probe's connect must not trigger the hand-off.
    if (awaitingControlChannel_ && chosenDevice_ && &socket == checkSocket_.lock().get() &&
        KelvraGlobal::isControlSocketConnected(chosenDevice_->mHostIp()))
        handOffChosen();
}

void ProbeConnect::socketRead(AsyncSocket& socket, const QByteArray& data, long tag) {
    // Drop the readers of sockets that are gone.
    for (auto it = readers_.begin(); it != readers_.end();) {
        // Readers are keyed by the socket's memory address, which a new socket can get again. Its
        // first bytes would then be joined to the unfinished line of the old one.
        if (it->second.socket.expired())
            it = readers_.erase(it);
        else
            ++it;
    }
    auto it = readers_.find(&socket);
    if (it == readers_.end()) {
        Reader reader;
        reader.socket = socket.weak_from_this();
        reader.lines = std::make_unique<ControlLineBuffer>(
            MainQueue::shared(), [this](const QByteArray& line, long) { handleLine(line); });
        it = readers_.emplace(&socket, std::move(reader)).first;
    }
    // Lines handled during append can replace the probe socket, so a reference is held until the
    // last use below.
    const std::shared_ptr<AsyncSocket> keep = socket.shared_from_this();
    ControlLineBuffer* lines = it->second.lines.get();
    inChunk_ = true;
    // successLine can raise this flag while append delivers lines; handleLine then skips the other
    // lines of the same bytes. It is lowered before and after, so that the next bytes are read
    // again.
    dropRestOfChunk_ = false;
    lines->append(data, tag);
    inChunk_ = false;
    dropRestOfChunk_ = false;
    // The rest of a reply cut in the middle of a line needs a read to arrive by.
    auto again = readers_.find(&socket);
    if (again != readers_.end() && !again->second.lines->pending().isEmpty())
        keep->readData(ControlCommand::kNoTimeout, 0);
}

void ProbeConnect::handleLine(const QByteArray& bytes) {
    if (inChunk_ && dropRestOfChunk_) return;
    const QString line = QString::fromUtf8(bytes);
    if (line.trimmed().isEmpty()) return;

    // A JSON object is read by its keys only: a receiver named "success-lab" is a name.
    const QString trimmed = line.trimmed();
    const QVariant json = trimmed.startsWith(QLatin1Char('{'))
                              ? KelvraGlobal::dictionaryWithJsonString(trimmed)
                              : QVariant();
    // Text with a leading brace that does not parse falls through to the word tests, where "name"
    // leads to nameLine without values.
    if (json.typeId() == QMetaType::QVariantMap) {
        // Each road's own order: the address-or-PIN road reads no product type, so a line that
        // holds one beside "name" is a name line there.
        const QVariantMap object = json.toMap();
        if (deviceList() && object.contains(QStringLiteral("productType"))) {
            const QVariant type = object.value(QStringLiteral("productType"));
            productTypeLine(type.typeId() == QMetaType::QString ? type.toString() : QString());
        } else if (object.contains(QStringLiteral("name"))) {
            nameLine(json, true);
        }
        return;
    }
    // The first match wins, so the order counts: a plain line with both "success" and "name" is
    // taken as a password result.
    if (line.contains(QLatin1String("success"))) {
        successLine();
    } else if (line.contains(QLatin1String("failed")) || line.contains(QLatin1String("falied"))) {
        failedLine();
    } else if (line.contains(QLatin1String("configed password"))) {
        // Starts nothing by itself: the next connectCheck reads the flag, so it counts for a name
        // line that follows.
        ipDeviceHasPasw_ = true;
    } else if (deviceList() && line.contains(QLatin1String("productType"))) {
        productTypeLine(QString());
    } else if (line.contains(QLatin1String("name"))) {
        nameLine(QVariant(), false);
    }
}

void ProbeConnect::successLine() {
    if (!isPassConnect_) return;
    if (!deviceList()) {
        if (cancelled()) {
            cancelConnect_resetValue();
            // The reset has just cleared the cancel flags, so a name line later in the same bytes
            // would start connectCheck again for the cancelled attempt.
            dropRestOfChunk_ = true;
            return;
        }
        ui_.closeConnectTip();
        KelvraGlobal::setChoseDevice(chosenDevice_ ? makeDevice(*chosenDevice_) : DeviceRef());
        ui_.clearIpTextField();
        NotificationCenter::defaultCenter().post(QStringLiteral("connectActionForConfirm"));
        isPassConnect_ = false;
        isCancelConnectByIp_ = isCancelConnectByPin_ = false;
        return;
    }
    // On this road the cancel test is left to connectActionForConfirm, which empties the chosen
    // receiver again.
    KelvraGlobal::setChoseDevice(chosenDevice_ ? makeDevice(*chosenDevice_) : DeviceRef());
    ui_.clearIpTextField();
    connectActionForConfirm();
    isPassConnect_ = false;
}

void ProbeConnect::failedLine() {
    // isPassConnect_ stays set, so a "success" after another try is still accepted. A cancelled
    // PIN attempt closes the tip without a failure window.
    ui_.closeConnectTip();
    if (!isCancelConnectByPin_) ui_.showFailWindow(QStringLiteral("pinCheckFail"), true);
}

void ProbeConnect::nameLine(const QVariant& json, bool parsed) {
    // An unreadable line leaves the name null, which the timer would take for silence and answer
    // with a second connectCheck.
    stopWhetherGetDeviceNameTimer();
    QString name;  // none
    int64_t features = 0;
    if (parsed) {
        const QVariantMap object = json.toMap();
        const QVariant nameValue = object.value(QStringLiteral("name"));
        const QVariant featureValue = object.value(QStringLiteral("feature"));
        // A missing feature keeps the name. {"name":"a","feature":5} loses both, as 5 is no
        // string: the name is null and the features are 0, which connectCheck reads as a TV.
        const bool featureOk =
            !featureValue.isValid() || featureValue.typeId() == QMetaType::QString;
        // Values of another kind are read as a line that does not parse: no name, features 0.
        if (nameValue.typeId() == QMetaType::QString && featureOk) {
            name = nameValue.toString();
            features = KelvraGlobal::numberWithHexString(featureValue.toString());
        }
    }
    if (chosenDevice_) {
        chosenDevice_->setMDevicename(name);
        chosenDevice_->setMServer_features(features);
    }
    connectCheck();
}

void ProbeConnect::productTypeLine(const QString& productType) {
    if (!deviceList()) return;  // the address-or-PIN road asks no Zopi question
    if (productType.contains(QLatin1String("B2B"))) {
        KelvraGlobal::setZopiAtvVersion(2);
    } else if (productType.contains(QLatin1String("B2C"))) {
        KelvraGlobal::setZopiAtvVersion(1);
    } else {
        // zopiQuestion_ stays Asked, so this choice goes no further until a line with B2B or B2C
        // arrives.
        KelvraGlobal::setZopiAtvVersion(0);
        KLOG_ERROR("Zopi ATV productType parse error!");
        return;
    }
    if (productType.contains(QLatin1String("B2B"))) {
        // Only the answer to the question this road asked goes on to the password decision.
        if (zopiQuestion_ != ZopiQuestion::Asked) return;
        zopiQuestion_ = ZopiQuestion::AnsweredB2B;
        // The flags may have changed since the question was sent; an attempt by address or PIN
        // goes on from its own name line.
        if (KelvraGlobal::getConnectPin().isEmpty() && !KelvraGlobal::getIsConnectByIp() &&
            chosenDevice_) {
            decidePassword(chosenDevice_->mServer_features());  // on to the password check
        }
        return;
    }
    // A B2C box is refused whichever way it was chosen, as long as it is not connected yet; a
    // password check under way no longer connects it.
    if (!chosenDevice_ || KelvraGlobal::getIsConnecting()) return;
    zopiQuestion_ = ZopiQuestion::None;
    isPassConnect_ = false;
    ui_.closeConnectTip();
    // A name timer still running would call connectCheck for the refused box.
    stopWhetherGetDeviceNameTimer();
    // The product type can arrive more than once, and a second line must not stack another window
    // on the first.
    if (!ui_.isWarnWindowVisible())
        ui_.runWarnWindowModal(KLocalized("Master_ForbidTvB2C"), KLocalized("ConfirmButton"),
                               QStringLiteral("cast_forbidTvB2C"));
}

void ProbeConnect::socketDisconnected(AsyncSocket& socket, const SocketError& error) {
    // No more bytes will complete a half-received line, so the reader goes with the connection.
    readers_.erase(&socket);
    if (awaitingControlChannel_ && &socket == checkSocket_.lock().get()) {
        // Nothing answers on the chosen receiver's control port: no hand-off, no history record.
        awaitingControlChannel_ = false;
        KLOG_INFO("\"{}\" at {}: its control channel did not connect (error {}): not handed off",
                  chosenDevice_ ? chosenDevice_->mDevicename().toStdString() : std::string(),
                  chosenDevice_ ? chosenDevice_->mHostIp().toStdString() : std::string(),
                  error.code);
    }
    lostConnection(error.code);
    if (deviceList()) isSocketConnectSucceed_ = false;
}

void ProbeConnect::lostConnection(int code) {
    using namespace SocketErrorCode;
    if (!deviceList()) isSocketConnectSucceed_ = false;
    if (!ui_.isMainContent()) {
        KLOG_INFO("control socket lost ({}) while another view shows", code);
        return;
    }
    if (deviceList()) {
        // A read timeout does not end the attempt: a new connection to the same receiver replaces
        // the old one, which is detached first so that its events stay out.
        if (code == ReadTimeout) {
            if (chosenDevice_) {
                if (probeSocket_) probeSocket_->setDelegate({});
                probeSocket_ = adjustSockConfig(chosenDevice_->mHostIp());
            }
            return;
        }
        if (KelvraGlobal::getIsTvVersion()) return;
        // While the user is typing a password, a connect timeout opens a new connection and leaves
        // the window as it is.
        if (ui_.isPasswordWindowVisible() && code == ConnectTimeout) {
            if (chosenDevice_) {
                if (probeSocket_) probeSocket_->setDelegate({});
                probeSocket_ = adjustSockConfig(chosenDevice_->mHostIp());
            }
            return;
        }
    } else if (KelvraGlobal::getIsTvVersion()) {
        return;
    }
    // These codes end the attempt at once, without a second try even for a 6-digit PIN. None is
    // among them, so a close without an error counts as a failure too.
    if (code == NotConnected || code == ConnectionRefused || code == None ||
        code == ConnectionReset) {
        ipOrPinIsError();
        return;
    }
    const bool byPin = KelvraGlobal::getIsConnectByPin();
    const QString pin = KelvraGlobal::getConnectPin();
    // A connect timeout goes on only for a PIN attempt with six stored characters: "123456"
    // reaches pinFallback, an eight-letter PIN is reported as wrong.
    if (code == ConnectTimeout && (!byPin || pin.size() != 6)) {
        ipOrPinIsError();
        return;
    }
    // The codes left over matter only to a typed attempt; for a receiver picked from a list they
    // pass without a message.
    if (code != ConnectTimeout && !byPin && !KelvraGlobal::getIsConnectByIp()) return;
    if (pin.size() == 6) {
        pinFallback();
        return;
    }
    ipOrPinIsError();
}

void ProbeConnect::pinFallback() {
    // The PIN's receiver did not answer: try a.b.c.1 of the own network once, the PIN being the
    // password. Without an own address the made-up address is invalid and the entry is reported.
    const QStringList own = KelvraGlobal::getMineIPAddress().split(QLatin1Char('.'));
    const QString address = own.size() >= 3
                                ? QStringLiteral("%1.%2.%3.%4").arg(own[0], own[1], own[2]).arg(1)
                                : QStringLiteral("(null).(null).(null).1");
    if (!isCancelConnectByPin_) packIpConnect(address, 0);
    // Emptied once the second try has started: if that times out as well, lostConnection finds no
    // 6-character PIN and reports the error, so the fallback cannot repeat itself.
    KelvraGlobal::setConnectPin(QString());
}

}  // namespace kelvra
