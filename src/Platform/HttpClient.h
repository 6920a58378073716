#pragma once
// HTTP and HTTPS exchanges, carried by the network module opened on first use.
//
// The network stack (Qt Network, and with it TLS, the Kerberos and GSSAPI chain and the proxy
// library) is needed by the update check and its download, the file download and the receiver's
// maintenance calls, never by the first window. It lives in a module of its own, kelvra-http.so
// beside the executable, opened the first time a client is made (HttpLibrary.h). This header is
// all that the program and the module share: plain values, callbacks and abstract classes, Qt Core
// types at most. The module links nothing of the program, so the header is complete in itself
// (no function of it is defined elsewhere), and what the module has to say goes through the
// handlers.
//
// Threads: clients and exchanges belong to the main thread: they are made, used and destroyed
// there, and every handler is called there, from the event loop (and `finished` from inside
// abort()). An exchange may be destroyed inside one of its own handlers; destroying it ends the
// exchange without further handler calls.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelvra {

// Changes whenever this header changes (the build derives it from the header's text), so that a
// program never runs a module of another build's layout.
#ifndef KELVRA_HTTP_INTERFACE_VERSION
#error "KELVRA_HTTP_INTERFACE_VERSION comes from the build (src/CMakeLists.txt)"
#endif
inline constexpr int kHttpInterfaceVersion = KELVRA_HTTP_INTERFACE_VERSION;

struct HttpRequest {
    enum class Redirects {
        FollowSafe,  // followed while they do not lead from HTTPS to HTTP
        AskEach,     // each one announced to `redirected`; allowRedirect() follows it
    };
    // "GET" or "POST" (a POST without a Content-Type header goes out without one).
    QByteArray method = "GET";
    QUrl url;
    // Raw header lines, sent in this order.
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Ends the exchange after this long without progress; 0: never.
    int transferTimeoutMs = 0;
    Redirects redirects = Redirects::FollowSafe;
    // Asks every cache on the way for a fresh answer ("Cache-Control: no-cache").
    bool noCache = false;
    // At most this much of the body waits unread before the link is throttled; 0: no bound.
    qint64 readBufferBytes = 0;
    // HTTPS with the peer's certificate and host name checked, TLS 1.2 or later, against the
    // system's authorities plus those of the PEM file `caFile` (when not empty). Without it the
    // stack's defaults apply.
    bool strictTls = false;
    QString caFile;
};

struct HttpHandlers {
    std::function<void()> readyRead;                              // body bytes may be read
    std::function<void(qint64 received, qint64 total)> progress;  // total -1 while unknown
    std::function<void(const QUrl& to)> redirected;               // Redirects::AskEach only
    std::function<void()> finished;                               // once, at the end
    // The stack's remarks on the request (a CA file that holds no certificate), for the log.
    std::function<void(const QString& remark)> remark;
};

class HttpExchange {
public:
    enum class Failure {
        None,
        HttpStatus,  // the server answered with an error status; its body is readable
        Transport,   // no complete answer: refused, reset, timed out, TLS, aborted, ...
    };

    virtual ~HttpExchange() = default;

    // Ends the exchange (Transport failure); `finished` is called before this returns.
    virtual void abort() = 0;
    virtual bool isRunning() const = 0;
    // Follows the redirect just announced to `redirected`.
    virtual void allowRedirect() = 0;

    // The answer's status, 0 before its status line arrived.
    virtual int status() const = 0;
    // A header of the answer (several of one name joined by ", "), none when it has none.
    virtual std::optional<QByteArray> header(const QByteArray& name) const = 0;
    // The address answered, after redirects.
    virtual QUrl url() const = 0;

    virtual qint64 bytesAvailable() const = 0;
    virtual QByteArray readAll() = 0;

    virtual Failure failure() const = 0;
    // The stack's number of the failure (0 with none) and its text.
    virtual int errorCode() const = 0;
    virtual QString errorString() const = 0;
};

class HttpClient {
public:
    // Exchanges still running end (without handler calls) when their client goes.
    virtual ~HttpClient() = default;
    // Starts `request`. The exchanges of one client may share connections.
    virtual std::unique_ptr<HttpExchange> send(const HttpRequest& request,
                                               HttpHandlers handlers) = 0;
};

}  // namespace kelvra

// The module's one entry point, looked up by name: a new client that the caller owns, or null
// when `interfaceVersion` (the program's kHttpInterfaceVersion) is not the module's.
extern "C" kelvra::HttpClient* kelvra_http_client_create(int interfaceVersion);
