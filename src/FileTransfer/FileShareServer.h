#pragma once
// The file-share HTTP server of one connection (TCP 56000 on every address, published on the local
// network as "_http._tcp."). The receiver fetches the files the sender offered with "Openfile"
// from it; it serves nothing else and no one else:
//
//   request from another address than the connected receiver's    403
//   a method other than GET or HEAD                                 403
//   a path not offered during this connection                       404
//   an offered path                                                 200, or 206 for a "Range"
//
// The request path is compared, decoded, with the decoded offered paths (ShareOffer.h); the file
// served is the one recorded with the offer, so no path from the network is ever joined to a
// folder. Files are streamed from disk in chunks, never held whole in memory.
//
// Threads: start, stop, setPeer and offer may be called from any thread (the session calls them on
// the main thread); requests are answered on the server's own threads. Dropping the object stops
// the server and withdraws the published service.
#include <QString>

#include <memory>

#include "Global/RuntimeConfig.h"

namespace kelvra {

class FileShareServer {
public:
    // Where it listens: the runtime configuration's file-share values (tests give a loopback
    // address and an ephemeral port (0), and may leave the service unpublished).
    using Config = FileShareConfig;
    static Config defaultConfig();

    explicit FileShareServer(Config config = defaultConfig());
    ~FileShareServer();
    FileShareServer(const FileShareServer&) = delete;
    FileShareServer& operator=(const FileShareServer&) = delete;

    // Binds and starts answering. False (with the reason) when the port cannot be bound.
    bool start(QString* error = nullptr);
    void stop();
    bool isRunning() const;
    // The port bound (the configured one, or the one chosen for port 0).
    quint16 port() const;

    // Only requests from this IPv4 address are answered.
    void setPeer(const QString& address);
    // Serves `file` under the decoded request path `decodedPath` with this MIME type.
    void offer(const QString& decodedPath, const QString& file, const QString& mimeType);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra
