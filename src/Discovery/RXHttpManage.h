#pragma once
// One HTTP exchange with a receiver's maintenance interface (through the network module,
// Platform/HttpClient.h), its outcome handed to a callback on the main thread. Nothing in the running application starts one (see
// README, "What the application does not start").
//
// - GET and POST: one try, 60 s without progress ends it; a transport failure reaches the callback
//   as an error, else the body is read as JSON (a bare value such as true counts), the result
//   being none when it is not JSON. HTTP error statuses are not transport failures: their body is
//   read like any other.
// - Downloads: each try has its own connection and ends after 10 s without progress; a failed try
//   is followed at once by the next, until a try starts more than 10 s after this object's first
//   one, which ends the download with (none, none). The image download gives a QImage (none when
//   the bytes are no image), the byte downloads the bytes.
// - Replies are bounded: a JSON body above kMaxJsonReplyBytes or a download above
//   kMaxDownloadBytes is dropped as soon as it grows past the bound; the GET or POST reports an
//   error, the download ends with (none, none) without another try.
// - While the network module cannot be opened, a GET or POST reports an error (code -2, its message
//   saying why) and a download ends with (none, none).
//
// Thread contract: operations may be called from any thread; the exchange runs on the main thread
// and the callback runs there. The object stays alive until its exchange has ended.
#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace kelvra {

struct HttpError {
    int code = 0;  // the network stack's error number, -1 for a reply above the bound, -2 while
                   // the network module cannot be opened
    QString message;
};

// (error or none, result or none); an invalid QVariant is none. GET/POST: a QJsonValue; image
// download: a QImage; byte downloads: a QByteArray.
using HttpCallback = std::function<void(const std::optional<HttpError>&, const QVariant&)>;

class RXHttpManage : public std::enable_shared_from_this<RXHttpManage> {
public:
    static constexpr qint64 kMaxJsonReplyBytes = 4 * 1024 * 1024;
    static constexpr qint64 kMaxDownloadBytes = 64 * 1024 * 1024;
    static constexpr int kRequestTimeoutMs = 60000;
    static constexpr int kDownloadTimeoutMs = 10000;
    static constexpr double kDownloadWindowSeconds = 10.0;

    static std::shared_ptr<RXHttpManage> create();

    void asnyGetSession(const QString& url, HttpCallback cb);
    void postSession(const QString& url, const QString& body, HttpCallback cb);
    void downloadFileWithURL(const QString& url, HttpCallback cb);
    void downloadLogFileWithURL(const QString& url, HttpCallback cb);
    void downloadShareFileWithURL(const QString& url, HttpCallback cb);

    // The number of download tries made so far (main thread).
    int downloadAttempts() const { return attempts_; }

private:
    enum class DownloadKind { Image, Bytes };
    RXHttpManage() = default;
    void download(const QString& url, DownloadKind kind, HttpCallback cb);
    void startDownload(const QString& url, DownloadKind kind, HttpCallback cb);

    double requestStartTime_ = 0;  // monotonic seconds, of the first download try
    bool isFirstRequest_ = true;
    int attempts_ = 0;
};

}  // namespace kelvra
