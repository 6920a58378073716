#include "FileTransfer/KRSessionDownloader.h"

#include <plist/plist.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>

#include "Global/StringDigest.h"
#include "Platform/Log.h"

namespace kelvra {

namespace {

// The longest file name most file systems take, in bytes.
constexpr int kNameMax = 255;

double nowSeconds() { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

// The first byte of a "Content-Range: bytes FIRST-LAST/TOTAL" answer, or -1.
qint64 rangeStart(const QByteArray& contentRange) {
    static const QRegularExpression re(QStringLiteral("^bytes\\s+(\\d+)-"));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(contentRange));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

}  // namespace

std::unique_ptr<KRSessionDownloader> KRSessionDownloader::downloadWithURLString(
    const QString& urlString, const QString& contentPath, Begin begin, Progress progress,
    Completion completion) {
    return std::make_unique<KRSessionDownloader>(urlString, contentPath, std::move(begin),
                                                 std::move(progress), std::move(completion));
}

KRSessionDownloader::KRSessionDownloader(const QString& urlString, const QString& contentPath,
                                         Begin begin, Progress progress, Completion completion)
    : urlString_(urlString),
      contentPath_(contentPath),
      partialPath_(partialPath(urlString, contentPath)),
      begin_(std::move(begin)),
      progress_(std::move(progress)),
      completion_(std::move(completion)) {}

KRSessionDownloader::~KRSessionDownloader() {
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
}

// ---- Length record and partial file ---------------------------------------------------------------

QString KRSessionDownloader::lengthRecordPath(const QString& urlString) {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QLatin1Char('/') + md5String(urlString);
}

std::optional<uint64_t> KRSessionDownloader::readLengthRecord(const QString& urlString) {
    QFile f(lengthRecordPath(urlString));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = f.read(64 * 1024);
    plist_t root = nullptr;
    plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    if (!root) return std::nullopt;
    std::optional<uint64_t> length;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(root, urlString.toUtf8().constData());
        if (item && plist_get_node_type(item) == PLIST_UINT) {
            uint64_t v = 0;
            plist_get_uint_val(item, &v);
            length = v;
        }
    }
    plist_free(root);
    return length;
}

bool KRSessionDownloader::writeLengthRecord(const QString& urlString, uint64_t length) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, urlString.toUtf8().constData(), plist_new_uint(length));
    char* xml = nullptr;
    uint32_t size = 0;
    plist_to_xml(root, &xml, &size);
    plist_free(root);
    if (!xml) return false;
    const QByteArray bytes(xml, static_cast<qsizetype>(size));
    plist_to_xml_free(xml);
    const QString path = lengthRecordPath(urlString);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return false;
    return f.commit();
}

QString KRSessionDownloader::partialPath(const QString& urlString, const QString& contentPath) {
    const QFileInfo dest(contentPath);
    const QString digest = md5String(urlString);
    QString name = dest.fileName();
    // "." + 32 digits + "." + NAME + ".part" must fit one file name.
    const int room = kNameMax - (1 + 32 + 1 + 5);
    while (name.toUtf8().size() > room) name.chop(1);
    return dest.absolutePath() + QStringLiteral("/.") + digest + QLatin1Char('.') + name +
           QStringLiteral(".part");
}

// ---- Transfer --------------------------------------------------------------------------------------

void KRSessionDownloader::start() {
    if (reply_) return;
    failed_ = cancelled_ = responded_ = false;
    // Only HTTP: an address offered from the network never reads local files or resources.
    const QString scheme = QUrl(urlString_).scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        finish({Error::Network, QStringLiteral("not an HTTP address")});
        return;
    }
    httpStatus_ = 0;
    // Resume only a partial file of this address into this destination whose whole length is
    // recorded; anything else starts from the first byte.
    const std::optional<uint64_t> recorded = readLengthRecord(urlString_);
    const QFileInfo partial(partialPath_);
    uint64_t have = partial.exists() ? static_cast<uint64_t>(partial.size()) : 0;
    if (!recorded || have > *recorded) have = 0;
    if (have == 0) QFile::remove(partialPath_);
    downloadedLength_ = requestedFrom_ = have;
    if (recorded && have == *recorded && have > 0) {
        // Everything arrived before; only the rename was missing.
        contentLength_ = *recorded;
        if (begin_) begin_(contentLength_);
        finish({});
        return;
    }
    if (!manager_) manager_ = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(urlString_)};
    request.setRawHeader("Range", "bytes=" + QByteArray::number(qulonglong(have)) + "-");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    reply_ = manager_->get(request);
    connect(reply_, &QNetworkReply::readyRead, this, &KRSessionDownloader::onData);
    connect(reply_, &QNetworkReply::finished, this, &KRSessionDownloader::onFinished);
}

void KRSessionDownloader::cancel() {
    if (!reply_) return;
    cancelled_ = true;
    reply_->abort();
}

void KRSessionDownloader::onResponse() {
    responded_ = true;
    httpStatus_ = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpStatus_ != 200 && httpStatus_ != 206) return;  // reported when the reply ends
    if (httpStatus_ == 206 &&
        rangeStart(reply_->rawHeader("Content-Range")) != static_cast<qint64>(requestedFrom_)) {
        httpStatus_ = -1;  // a range that does not join the partial file
        return;
    }
    if (httpStatus_ == 200 && requestedFrom_ > 0) {
        // The server sent the whole file: start the partial file again.
        QFile::remove(partialPath_);
        downloadedLength_ = 0;
    }
    const bool hasLength = reply_->hasRawHeader("Content-Length");
    const uint64_t responseLength = reply_->rawHeader("Content-Length").toULongLong();
    if (const std::optional<uint64_t> recorded = readLengthRecord(urlString_)) {
        contentLength_ = *recorded;
    } else {
        contentLength_ = responseLength;
        if (hasLength && !writeLengthRecord(urlString_, contentLength_))
            KLOG_WARN("the download's length record could not be written");
    }
    if (begin_) begin_(contentLength_);
    stream_ = std::make_unique<QFile>(partialPath_);
    if (!stream_->open(QIODevice::WriteOnly | QIODevice::Append))
        failWrite(QStringLiteral("cannot open the destination: ") + stream_->errorString());
}

void KRSessionDownloader::onData() {
    if (!reply_ || failed_) return;
    if (!responded_) onResponse();
    if (failed_) return;
    if (!stream_) {
        reply_->readAll();  // an HTTP error's body: not the file
        return;
    }
    const QByteArray chunk = reply_->readAll();
    if (chunk.isEmpty()) return;
    if (stream_->write(chunk) != chunk.size() || !stream_->flush()) {
        failWrite(QStringLiteral("a chunk could not be written: ") + stream_->errorString());
        return;
    }
    downloadedLength_ += static_cast<uint64_t>(chunk.size());
    tempOneSecondDownloadLength_ += static_cast<uint64_t>(chunk.size());
    if (progress_)
        progress_(static_cast<int32_t>(chunk.size()), oneSecondDownloadLength_, downloadedLength_);
    const double now = nowSeconds();
    if (now - lastTimeInterval_ > 1.0) {
        oneSecondDownloadLength_ = tempOneSecondDownloadLength_;
        tempOneSecondDownloadLength_ = 0;
        lastTimeInterval_ = now;
    }
}

void KRSessionDownloader::failWrite(const QString& why) {
    failed_ = true;
    if (stream_) stream_->close();
    stream_.reset();
    // A partial file on a full or unwritable disk is of no use: it goes.
    QFile::remove(partialPath_);
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
        reply_ = nullptr;
    }
    finish({Error::Write, why});
}

void KRSessionDownloader::onFinished() {
    QNetworkReply* reply = reply_;
    if (!reply) return;
    if (!responded_ && reply->error() == QNetworkReply::NoError) onResponse();
    if (!failed_ && reply->bytesAvailable() > 0) onData();
    if (failed_) return;
    reply_ = nullptr;
    reply->deleteLater();
    if (stream_) {
        const bool flushed = stream_->flush();
        stream_->close();
        stream_.reset();
        if (!flushed) {
            failWrite(QStringLiteral("the destination could not be written"));
            return;
        }
    }
    if (cancelled_) {
        finish({Error::Cancelled, QStringLiteral("cancelled")});
        return;
    }
    if (reply->error() != QNetworkReply::NoError && httpStatus_ != 0 && httpStatus_ != 200 &&
        httpStatus_ != 206) {
        finish({Error::Http, QStringLiteral("HTTP %1").arg(httpStatus_)});
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        finish({Error::Network, reply->errorString()});
        return;
    }
    if (httpStatus_ != 200 && httpStatus_ != 206) {
        finish({Error::Http, QStringLiteral("HTTP %1").arg(httpStatus_)});
        return;
    }
    if (contentLength_ > 0 && downloadedLength_ < contentLength_) {
        finish({Error::Network, QStringLiteral("the transfer ended early")});
        return;
    }
    finish({});
}

void KRSessionDownloader::finish(Error error) {
    if (error.code == Error::None) {
        // An empty file leaves no partial file behind: make it.
        if (!QFileInfo::exists(partialPath_)) {
            QFile empty(partialPath_);
            empty.open(QIODevice::WriteOnly);
        }
        // rename(2) replaces the destination in one step.
        if (std::rename(QFile::encodeName(partialPath_).constData(),
                        QFile::encodeName(contentPath_).constData()) != 0) {
            error = {Error::Write, QStringLiteral("the file could not be put in place")};
            QFile::remove(partialPath_);
        }
    }
    if (!completion_) return;
    // Queued, so that the caller may drop this downloader inside the completion.
    QTimer::singleShot(0, [completion = completion_, error] { completion(error); });
}

}  // namespace kelvra
