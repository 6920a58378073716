#include "UpdateMain/UpdateNetwork.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include "Platform/Log.h"
#include "Platform/Settings.h"
#include "UpdateMain/UpdateSettings.h"

namespace kelvra::update {

QNetworkRequest makeRequest(const QUrl& url, int idleTimeoutMs) {
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    const QString caFile = Settings::standard().stringForKey(kCaFileKey);
    if (!caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (extra.isEmpty())
            KLOG_ERROR("update: no certificate could be read from the CA file {}",
                       caFile.toStdString());
        tls.addCaCertificates(extra);
    }
    request.setSslConfiguration(tls);
    request.setTransferTimeout(idleTimeoutMs);
    return request;
}

}  // namespace kelvra::update
