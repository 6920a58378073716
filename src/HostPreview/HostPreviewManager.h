#pragma once
// An older poll of the receiver's screen pictures, kept in the program and started by nothing:
// while started it sends the request datagram (the search layout with command 0 and the text
// "getScreenCap") to the receiver's UDP 48689 every 0.2 s, and only logs the replies. The callback
// given at the start is kept and never called; the pictures are not gathered.
//
// Threads: main thread only.
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include "Platform/AsyncUdpSocket.h"

namespace kelvra {

class HostPreviewManager : public AsyncUdpSocketDelegate,
                           public std::enable_shared_from_this<HostPreviewManager> {
public:
    using Callback = std::function<void(const QByteArray& picture)>;
    static constexpr long kTag = 105;
    static constexpr double kIntervalSeconds = 0.2;

    // The process's one manager, made (with its socket) on first use.
    static std::shared_ptr<HostPreviewManager> defaultManager();
    ~HostPreviewManager() override;

    void StartHostPreview(Callback callback, const QString& host);
    void StopHostPreview();
    // Sends one request unless a stop was asked for, and comes back 0.2 s later.
    void sendHostPreviewCMD();
    static QByteArray buildHotPreviewMessage();
    // At least 4 bytes from FF D8 to FF D9.
    static bool isJPEGValid(const uint8_t* bytes, size_t length);

    // AsyncUdpSocketDelegate (main thread).
    void didReceive(AsyncUdpSocket& socket, const QByteArray& data, const QString& host,
                    quint16 port) override;

private:
    HostPreviewManager() = default;

    std::shared_ptr<AsyncUdpSocket> socket_;
    Callback callback_;
    QString host_;
    bool stopRequested_ = false;
    bool receiving_ = false;
    uint64_t schedule_ = 0;  // the number of the send scheduled last; a stop cancels it
};

}  // namespace kelvra
