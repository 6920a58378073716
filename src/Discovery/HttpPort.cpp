/*
 * Builds the URL of each receiver request and starts it on an RXHttpManage of its own. Requests to
 * a given address use the maintenance port and insert the address as it is. The screenshot and the
 * log go to the chosen receiver on the remote port, through remoteUrl; when no receiver is chosen,
 * that function returns an empty text and noReceiver answers the callback in place of a request.
 */
#include "Discovery/HttpPort.h"

#include <QUrl>

#include <atomic>

#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace kelvra {

namespace {

// The chosen receiver's URL for `path`, percent-escaped; empty without a chosen receiver.
QString remoteUrl(const char* path) {
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    if (!device) return {};
    const QString text = QStringLiteral("http://%1:%2%3")
                             .arg(device->mHostIp())
                             .arg(HttpPort::ports().remote)
                             .arg(path);
    KCONSOLE("{}", text.toStdString());
    return QString::fromUtf8(QUrl(text).toEncoded());
}

void noReceiver(HttpCallback cb) {
    if (!cb) return;
    // On the main thread the callback runs before getScreenImg or getServerLog returns; from
    // another thread it is queued, so callers must be ready for both orders.
    if (MainQueue::isMainThread())
        cb(std::nullopt, {});
    else
        MainQueue::runAsync([cb] { cb(std::nullopt, {}); });
}

}  // namespace

HttpPort::Ports HttpPort::ports() { return runtimeConfig().receiverHttp; }

void HttpPort::setTvYunBWifi(const QString& address, HttpCallback cb) {
    RXHttpManage::create()->asnyGetSession(
        QStringLiteral("http://%1:%2/open_tv_ap").arg(address).arg(HttpPort::ports().maintenance),
        std::move(cb));
}

void HttpPort::getWifiList(const QString& address, HttpCallback cb) {
    const QString url = QStringLiteral("http://%1:%2/get_wifi_list")
                            .arg(address)
                            .arg(HttpPort::ports().maintenance);
    KCONSOLE("{}", url.toStdString());
    RXHttpManage::create()->asnyGetSession(url, std::move(cb));
}

void HttpPort::reOpen(const QString& address, HttpCallback cb) {
    // The callback is dropped without a call here, so a caller must not wait for it.
    if (address.isEmpty()) return;
    const QString url = QStringLiteral("http://%1:%2/restart_tv/?test=true")
                            .arg(address)
                            .arg(HttpPort::ports().maintenance);
    KCONSOLE("{}", url.toStdString());
    RXHttpManage::create()->asnyGetSession(url, std::move(cb));
}

void HttpPort::getScreenImg(HttpCallback cb) {
    const QString url = remoteUrl("/remote/screencapture");
    if (url.isEmpty()) return noReceiver(std::move(cb));
    RXHttpManage::create()->downloadFileWithURL(url, std::move(cb));
}

void HttpPort::getServerLog(HttpCallback cb) {
    const QString url = remoteUrl("/remote/logcat?operation=11");
    if (url.isEmpty()) return noReceiver(std::move(cb));
    RXHttpManage::create()->downloadLogFileWithURL(url, std::move(cb));
}

void HttpPort::getServerFile(const QVariant&, const QVariant&) {}

}  // namespace kelvra
