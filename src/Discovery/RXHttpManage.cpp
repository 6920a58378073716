#include "Discovery/RXHttpManage.h"

#include <chrono>

#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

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

// The one manager of the plain requests, on the main thread for the process's lifetime.
QNetworkAccessManager& sharedSession() {
    static auto* manager = new QNetworkAccessManager();
    return *manager;
}

// HTTP statuses (content and server errors) come with a body and are not transport failures.
bool isTransportError(QNetworkReply::NetworkError e) {
    if (e == QNetworkReply::NoError) return false;
    const bool httpStatus =
        (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError) ||
        (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError);
    return !httpStatus;
}

// Drops the reply as soon as its body grows past `limit`; true once it has.
std::shared_ptr<bool> boundReply(QNetworkReply* reply, qint64 limit) {
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, limit, tooLarge](qint64 received, qint64 total) {
                         if (*tooLarge || (received <= limit && total <= limit)) return;
                         *tooLarge = true;
                         reply->abort();
                     });
    return tooLarge;
}

// JSON with bare values allowed: the body is read as the one element of an array.
QVariant parseJson(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return {};
    return QVariant::fromValue(doc.array().at(0));
}

void runJsonExchange(QNetworkReply* reply, HttpCallback cb) {
    auto tooLarge = boundReply(reply, RXHttpManage::kMaxJsonReplyBytes);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, tooLarge, cb] {
        reply->deleteLater();
        if (!cb) return;
        if (*tooLarge) {
            cb(HttpError{-1, QStringLiteral("the reply is larger than %1 bytes")
                                 .arg(RXHttpManage::kMaxJsonReplyBytes)},
               {});
        } else if (isTransportError(reply->error())) {
            cb(HttpError{static_cast<int>(reply->error()), reply->errorString()}, {});
        } else {
            cb(std::nullopt, parseJson(reply->readAll()));
        }
    });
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
        QNetworkRequest request{QUrl(url)};
        request.setTransferTimeout(kRequestTimeoutMs);
        runJsonExchange(sharedSession().get(request), cb);
    });
}

void RXHttpManage::postSession(const QString& url, const QString& body, HttpCallback cb) {
    auto self = shared_from_this();
    onMain([self, url, body, cb = std::move(cb)] {
        QNetworkRequest request{QUrl(url)};
        request.setTransferTimeout(kRequestTimeoutMs);
        // As a custom request the body goes out without a content type of Qt's choosing.
        runJsonExchange(sharedSession().sendCustomRequest(request, "POST", body.toUtf8()), cb);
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
    // Each try has a session of its own, so no connection of an earlier try is reused.
    auto* session = new QNetworkAccessManager();
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(kDownloadTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::PreferNetwork);
    QNetworkReply* reply = session->get(request);
    KCONSOLE("download started: {}", url.toStdString());
    auto tooLarge = boundReply(reply, kMaxDownloadBytes);
    auto self = shared_from_this();
    QObject::connect(reply, &QNetworkReply::finished, session,
                     [self, session, reply, tooLarge, url, kind, cb] {
                         KCONSOLE("download finished: {}", url.toStdString());
                         session->deleteLater();
                         if (*tooLarge) {
                             KCONSOLE("download dropped: larger than {} bytes", kMaxDownloadBytes);
                             if (cb) cb(std::nullopt, {});
                             return;
                         }
                         if (isTransportError(reply->error())) {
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
                     });
}

}  // namespace kelvra
