// The network module: the exchanges of Platform/HttpClient.h over Qt Network. It is built as
// kelvra-http.so and opened by the program on first use (Platform/HttpLibrary); it links Qt Core
// and Qt Network only, and knows nothing of the program beyond that header.
//
// Threads: everything on the main thread (see HttpClient.h).
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <memory>
#include <vector>

#include "Platform/HttpClient.h"

namespace kelvra {
namespace {

// HTTP error statuses (content and server errors) come with a body; everything else is a failure
// of the transfer itself.
HttpExchange::Failure failureOf(QNetworkReply::NetworkError e) {
    if (e == QNetworkReply::NoError) return HttpExchange::Failure::None;
    const bool httpStatus =
        (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError) ||
        (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError);
    return httpStatus ? HttpExchange::Failure::HttpStatus : HttpExchange::Failure::Transport;
}

class QtHttpExchange final : public HttpExchange {
public:
    explicit QtHttpExchange(QNetworkReply* reply) : reply_(reply) {}

    ~QtHttpExchange() override {
        for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
        if (!reply_) return;
        if (reply_->isRunning()) reply_->abort();
        // Later: this may run inside one of the reply's own signals.
        reply_->deleteLater();
    }

    void watch(QMetaObject::Connection c) { connections_.push_back(std::move(c)); }

    void abort() override {
        if (reply_) reply_->abort();
    }
    bool isRunning() const override { return reply_ && reply_->isRunning(); }
    void allowRedirect() override {
        if (reply_) emit reply_->redirectAllowed();
    }
    int status() const override {
        return reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }
    std::optional<QByteArray> header(const QByteArray& name) const override {
        if (!reply_ || !reply_->hasRawHeader(name)) return std::nullopt;
        return reply_->rawHeader(name);
    }
    QUrl url() const override { return reply_ ? reply_->url() : QUrl(); }
    qint64 bytesAvailable() const override { return reply_ ? reply_->bytesAvailable() : 0; }
    QByteArray readAll() override { return reply_ ? reply_->readAll() : QByteArray(); }
    Failure failure() const override {
        return reply_ ? failureOf(reply_->error()) : Failure::Transport;
    }
    int errorCode() const override {
        return reply_ ? int(reply_->error()) : int(QNetworkReply::OperationCanceledError);
    }
    QString errorString() const override {
        return reply_ ? reply_->errorString() : QStringLiteral("Operation canceled");
    }

private:
    QPointer<QNetworkReply> reply_;
    std::vector<QMetaObject::Connection> connections_;
};

class QtHttpClient final : public HttpClient {
public:
    ~QtHttpClient() override {
        *alive_ = false;
        // Later: a client may go inside a handler of one of its exchanges. Its replies go with it.
        manager_->deleteLater();
    }

    std::unique_ptr<HttpExchange> send(const HttpRequest& request, HttpHandlers handlers) override {
        QNetworkRequest r(request.url);
        for (const auto& [name, value] : request.headers) r.setRawHeader(name, value);
        if (request.transferTimeoutMs > 0) r.setTransferTimeout(request.transferTimeoutMs);
        r.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       request.redirects == HttpRequest::Redirects::AskEach
                           ? QNetworkRequest::UserVerifiedRedirectPolicy
                           : QNetworkRequest::NoLessSafeRedirectPolicy);
        if (request.noCache)
            r.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                           QNetworkRequest::AlwaysNetwork);
        if (request.strictTls) r.setSslConfiguration(strictTls(request.caFile, handlers));

        QNetworkReply* reply = nullptr;
        if (request.method == "GET")
            reply = manager_->get(r);
        else if (request.method == "POST" && r.hasRawHeader("Content-Type"))
            reply = manager_->post(r, request.body);
        else  // as a custom request the body goes out without a content type of Qt's choosing
            reply = manager_->sendCustomRequest(r, request.method, request.body);
        if (request.readBufferBytes > 0) reply->setReadBufferSize(request.readBufferBytes);

        auto exchange = std::make_unique<QtHttpExchange>(reply);
        const std::shared_ptr<bool> alive = alive_;
        if (handlers.readyRead)
            exchange->watch(QObject::connect(reply, &QNetworkReply::readyRead, reply,
                                             [alive, h = handlers.readyRead] {
                                                 if (*alive) h();
                                             }));
        if (handlers.progress)
            exchange->watch(QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                                             [alive, h = handlers.progress](qint64 r, qint64 t) {
                                                 if (*alive) h(r, t);
                                             }));
        if (handlers.redirected)
            exchange->watch(QObject::connect(reply, &QNetworkReply::redirected, reply,
                                             [alive, h = handlers.redirected](const QUrl& to) {
                                                 if (*alive) h(to);
                                             }));
        if (handlers.finished)
            exchange->watch(QObject::connect(reply, &QNetworkReply::finished, reply,
                                             [alive, h = handlers.finished] {
                                                 if (*alive) h();
                                             }));
        return exchange;
    }

private:
    static QSslConfiguration strictTls(const QString& caFile, const HttpHandlers& handlers) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        if (!caFile.isEmpty()) {
            const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
            if (extra.isEmpty() && handlers.remark)
                handlers.remark(
                    QStringLiteral("no certificate could be read from the CA file %1").arg(caFile));
            tls.addCaCertificates(extra);
        }
        return tls;
    }

    QNetworkAccessManager* manager_ = new QNetworkAccessManager();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace
}  // namespace kelvra

extern "C" {

// The one entry point: a new client, or null for a program built against another interface.
__attribute__((visibility("default"))) kelvra::HttpClient* kelvra_http_client_create(
    int interfaceVersion) {
    if (interfaceVersion != kelvra::kHttpInterfaceVersion) return nullptr;
    return new kelvra::QtHttpClient();
}
}
