#pragma once
// The receiver's maintenance calls over HTTP: open its Wi-Fi access point, list the Wi-Fi
// networks it sees, restart it, fetch a screenshot and fetch its log. Each call makes its own
// RXHttpManage; the callback (may be empty: the outcome is then dropped) runs on the main thread.
// Nothing in the running application starts these calls (see README, "What the application does
// not start").
#include <QString>

#include "Discovery/RXHttpManage.h"
#include "Global/RuntimeConfig.h"

namespace kelvra {

class HttpPort {
public:
    HttpPort() = delete;

    // The receiver's ports: those of the runtime configuration.
    using Ports = ReceiverHttpPorts;
    static Ports ports();

    // GET "http://ADDRESS:18283/open_tv_ap", the JSON reply to the callback.
    static void setTvYunBWifi(const QString& address, HttpCallback cb);
    // GET "http://ADDRESS:18283/get_wifi_list" (the URL goes to the console).
    static void getWifiList(const QString& address, HttpCallback cb);
    // GET "http://ADDRESS:18283/restart_tv/?test=true"; without an address nothing happens at all.
    static void reOpen(const QString& address, HttpCallback cb);
    // The screenshot of the chosen receiver ("http://IP:8000/remote/screencapture") as an image;
    // without a chosen receiver the callback gets (none, none) at once.
    static void getScreenImg(HttpCallback cb);
    // The log of the chosen receiver ("http://IP:8000/remote/logcat?operation=11") as bytes; the
    // same rule without a chosen receiver.
    static void getServerLog(HttpCallback cb);
    // Does nothing.
    static void getServerFile(const QVariant& first, const QVariant& second);
};

}  // namespace kelvra
