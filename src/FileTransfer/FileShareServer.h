#pragma once
// The file-share HTTP server of one connection (TCP 56000, published on the local network as
// "_http._tcp."). The receiver fetches the files the sender offered with "Openfile" from it; it
// serves nothing else and no one else.
//
// It listens on one address only: the configured one, or else the address of the interface that
// reaches the receiver (the source address the routing table picks for it). A connection from any
// other address than the receiver's is closed as it is accepted, before a byte of it is read. The
// receiver's own connections are bounded in number (Config::maxConnections; more are closed at
// once), each must bring its request head within Config::headTimeoutMs, and an answer that makes no
// progress for Config::stallTimeoutMs is dropped. One request a connection; the answers and the
// rules of paths and ranges are those of ShareRequest.h. Files are sent from disk (sendfile),
// never held in memory.
//
// Threads: start, stop, setPeer and offer may be called from any thread (the session calls them on
// the main thread); connections are served on the server's own thread, one poll loop for all of
// them. Dropping the object stops the server and withdraws the published service.
#include <QString>

#include <memory>

#include "Global/RuntimeConfig.h"

namespace kelvra {

class FileShareServer {
public:
    // Where it listens and its bounds: the runtime configuration's file-share values (tests give a
    // loopback address, an ephemeral port (0), shorter limits, and may leave the service
    // unpublished).
    using Config = FileShareConfig;
    static Config defaultConfig();

    explicit FileShareServer(Config config = defaultConfig());
    ~FileShareServer();
    FileShareServer(const FileShareServer&) = delete;
    FileShareServer& operator=(const FileShareServer&) = delete;

    // Binds and starts answering. False (with the reason) when the port cannot be bound, or when
    // no address is configured and none reaches the peer (set the peer first).
    bool start(QString* error = nullptr);
    void stop();
    bool isRunning() const;
    // The port bound (the configured one, or the one chosen for port 0).
    quint16 port() const;
    // The address listened on (dotted IPv4), empty while not running.
    QString address() const;

    // Only connections from this IPv4 address are served.
    void setPeer(const QString& address);
    // Serves `file` under the decoded request path `decodedPath` with this MIME type.
    void offer(const QString& decodedPath, const QString& file, const QString& mimeType);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra
