#pragma once
// An HTTPS update server for tests on 127.0.0.1 (an ephemeral port), with the certificate of a
// TestPki. Every request is recorded; each path answers with the reply set for it (404 when none):
// a body with its content type, a redirect, or a download cut off after some bytes (the full
// length announced, then the connection closed).
//
// The server runs on a thread of its own; every operation may be called from any thread.
#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace kelvra::test {

class TestPki;

class TestUpdateServer {
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        QByteArray location{};    // sent as "Location" when set
        long long cutAfter = -1;  // >= 0: only this many bytes of the body, then the end
    };
    struct Request {
        QByteArray method;
        QByteArray path;
        QByteArray contentType;
        QByteArray body;
    };

    explicit TestUpdateServer(const TestPki& pki);
    ~TestUpdateServer();

    bool isRunning() const { return port_ > 0; }
    // "127.0.0.1:PORT", the "UpdateServerHost" setting for this server.
    QString host() const;
    // "https://127.0.0.1:PORT" + path.
    QString url(const QString& path) const;

    void setReply(const QString& path, const Reply& reply);
    std::vector<Request> requests() const;
    // How many requests of `path` arrived.
    int count(const QString& path) const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<QByteArray, Reply> replies_;
    std::vector<Request> requests_;
};

// A zip archive built in memory for tests of the updater.
struct ZipEntry {
    QString name;
    QByteArray content;       // a link's target for a link
    unsigned mode = 0100644;  // Unix type and permission bits
};
QByteArray makeZip(const std::vector<ZipEntry>& entries);

}  // namespace kelvra::test
