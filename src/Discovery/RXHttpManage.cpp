#include "Discovery/RXHttpManage.h"

#include <chrono>

#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include "Platform/HttpLibrary.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace kelvra {

namespace {

void onMain(std::function<void()> work) {
    if (MainQueue::isMainThread())
        work();
    else
        MainQueue::runAsync(std::move(work));
}

// The one client of the plain requests, on the main thread for the process's lifetime; null (with
// the reason in `why`) while the network module cannot be opened.
HttpClient* sharedSession(QString* why) {
    static HttpClient* client = nullptr;
    if (!client) client = makeHttpClient(why).release();
    return client;
}

// One exchange kept until it finishes: its handlers reach it through the holder, which its
// `finished` empties.
using Holder = std::shared_ptr<std::unique_ptr<HttpExchange>>;

// A handler that drops the exchange as soon as its body grows past `limit`; `tooLarge` tells when
// it has.
std::function<void(qint64, qint64)> bound(const Holder& holder, qint64 limit,
                                          const std::shared_ptr<bool>& tooLarge) {
    return [weak = std::weak_ptr<std::unique_ptr<HttpExchange>>(holder), limit, tooLarge](
               qint64 received, qint64 total) {
        if (*tooLarge || (received <= limit && total <= limit)) return;
        *tooLarge = true;
        if (const Holder h = weak.lock(); h && *h) (*h)->abort();
    };
}

// JSON with bare values allowed: the body is read as the one element of an array.
QVariant parseJson(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return {};
    return QVariant::fromValue(doc.array().at(0));
}

void runJsonExchange(const HttpRequest& request, HttpCallback cb) {
    QString why;
    HttpClient* client = sharedSession(&why);
    if (!client) {
        if (cb) cb(HttpError{-2, why}, {});
        return;
    }
    auto holder = std::make_shared<std::unique_ptr<HttpExchange>>();
    auto tooLarge = std::make_shared<bool>(false);
    HttpHandlers handlers;
    handlers.progress = bound(holder, RXHttpManage::kMaxJsonReplyBytes, tooLarge);
    handlers.finished = [holder, tooLarge, cb] {
        // Goes at the end of this call, which its own handler makes.
        const std::unique_ptr<HttpExchange> reply = std::move(*holder);
        if (!cb || !reply) return;
        if (*tooLarge) {
            cb(HttpError{-1, QStringLiteral("the reply is larger than %1 bytes")
                                 .arg(RXHttpManage::kMaxJsonReplyBytes)},
               {});
        } else if (reply->failure() == HttpExchange::Failure::Transport) {
            cb(HttpError{reply->errorCode(), reply->errorString()}, {});
        } else {
            cb(std::nullopt, parseJson(reply->readAll()));
        }
    };
    *holder = client->send(request, std::move(handlers));
}

// The download window is measured on the monotonic clock: a wall-clock step (time sync) must not
// lengthen or cut it.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::shared_ptr<RXHttpManage> RXHttpManage::create() {
    return std::shared_ptr<RXHttpManage>(new RXHttpManage());
}

void RXHttpManage::asnyGetSession(const QString& url, HttpCallback cb) {
    auto self = shared_from_this();
    onMain([self, url, cb = std::move(cb)] {
        HttpRequest request;
        request.url = QUrl(url);
        request.transferTimeoutMs = kRequestTimeoutMs;
        runJsonExchange(request, cb);
    });
}

void RXHttpManage::postSession(const QString& url, const QString& body, HttpCallback cb) {
    auto self = shared_from_this();
    onMain([self, url, body, cb = std::move(cb)] {
        HttpRequest request;
        request.method = "POST";  // without a content type: none is sent
        request.url = QUrl(url);
        request.body = body.toUtf8();
        request.transferTimeoutMs = kRequestTimeoutMs;
        runJsonExchange(request, cb);
    });
}

void RXHttpManage::downloadFileWithURL(const QString& url, HttpCallback cb) {
    download(url, DownloadKind::Image, std::move(cb));
}

void RXHttpManage::downloadLogFileWithURL(const QString& url, HttpCallback cb) {
    download(url, DownloadKind::Bytes, std::move(cb));
}

void RXHttpManage::downloadShareFileWithURL(const QString& url, HttpCallback cb) {
    download(url, DownloadKind::Bytes, std::move(cb));
}

void RXHttpManage::download(const QString& url, DownloadKind kind, HttpCallback cb) {
    auto self = shared_from_this();
    onMain([self, url, kind, cb = std::move(cb)] { self->startDownload(url, kind, cb); });
}

void RXHttpManage::startDownload(const QString& url, DownloadKind kind, HttpCallback cb) {
    const double now = nowSeconds();
    if (isFirstRequest_) {
        isFirstRequest_ = false;
        requestStartTime_ = now;
    } else if (now - requestStartTime_ > kDownloadWindowSeconds) {
        KCONSOLE("download timed out: {}", url.toStdString());
        if (cb) cb(std::nullopt, {});
        return;
    }
    ++attempts_;
    // Each try has a client of its own, so no connection of an earlier try is reused.
    QString why;
    std::shared_ptr<HttpClient> session = makeHttpClient(&why);
    if (!session) {
        KCONSOLE("download failed: {}", why.toStdString());
        if (cb) cb(std::nullopt, {});
        return;
    }
    HttpRequest request;
    request.url = QUrl(url);
    request.transferTimeoutMs = kDownloadTimeoutMs;
    auto holder = std::make_shared<std::unique_ptr<HttpExchange>>();
    auto tooLarge = std::make_shared<bool>(false);
    auto self = shared_from_this();
    HttpHandlers handlers;
    handlers.progress = bound(holder, kMaxDownloadBytes, tooLarge);
    // The client stays until its exchange has finished.
    handlers.finished = [self, session, holder, tooLarge, url, kind, cb] {
        KCONSOLE("download finished: {}", url.toStdString());
        const std::unique_ptr<HttpExchange> reply = std::move(*holder);
        if (!reply) return;
        if (*tooLarge) {
            KCONSOLE("download dropped: larger than {} bytes", kMaxDownloadBytes);
            if (cb) cb(std::nullopt, {});
            return;
        }
        if (reply->failure() == HttpExchange::Failure::Transport) {
            KCONSOLE("download failed: {}", reply->errorString().toStdString());
            self->startDownload(url, kind, cb);
            return;
        }
        const QByteArray bytes = reply->readAll();
        KCONSOLE("downloaded {} bytes", bytes.size());
        if (!cb) return;
        if (kind == DownloadKind::Bytes) {
            cb(std::nullopt, bytes);
            return;
        }
        const QImage image = QImage::fromData(bytes);
        if (image.isNull()) KCONSOLE("the downloaded bytes are no image");
        cb(std::nullopt, image.isNull() ? QVariant() : QVariant(image));
    };
    *holder = session->send(request, std::move(handlers));
    KCONSOLE("download started: {}", url.toStdString());
}

}  // namespace kelvra
