/*
 * Fetches one HTTP file into a partial file beside its destination and renames it into place once
 * it has arrived whole. start() picks the offset from the partial file's size and sends the
 * request. From there the exchange's handlers drive everything: onData() lets onResponse() judge
 * the answer before the first byte is written, and onFinished() checks that the end is a real one.
 * Failures met while a transfer runs go through fail(), which closes the stream, and both outcomes
 * end in finish(), which queues the completion. Bytes held, whole length and disk room are shared
 * by all these steps, so they must change together with the file.
 */
#include "FileTransfer/KRSessionDownloader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>

#include "FileTransfer/DiskRoom.h"
#include "FileTransfer/DownloadResponse.h"
#include "Global/StringDigest.h"
#include "Platform/FileSystemSpace.h"
#include "Platform/HttpLibrary.h"
#include "Platform/Log.h"
#include "Platform/PlistLibrary.h"

namespace kelvra {

namespace {

// The longest file name most file systems take, in bytes.
constexpr int kNameMax = 255;

// Wall-clock time in seconds, with milliseconds as the fraction; onData() uses it only to measure
// the gap between two rate samples.
double nowSeconds() { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

// `name` cut at a character boundary to at most `bytes` bytes of UTF-8.
QString cutToBytes(QString name, int bytes) {
    // The limit counts UTF-8 bytes while chop() counts UTF-16 units, so the name is encoded again
    // after each cut. If a cut leaves the first half of a surrogate pair at the end, that half
    // goes too, since alone it is no valid character.
    while (name.toUtf8().size() > bytes) {
        name.chop(1);
        if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    }
    return name;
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
      begin_(std::move(begin)),
      progress_(std::move(progress)),
      completion_(std::move(completion)) {}

// The order matters: the reply goes first, so that its handlers, which hold a bare `this`, cannot
// run any more, and the stream is closed before its file is removed. finish() is not called, so no
// completion is queued here.
KRSessionDownloader::~KRSessionDownloader() {
    dropReply();
    stream_.reset();
    dropPartialFile();
}

// ---- Length record and partial file ---------------------------------------------------------------

QString KRSessionDownloader::lengthRecordPath(const QString& urlString) {
    // The path depends on the address alone, so two downloads of one address share one record
    // file. That is why dropPartialFile() compares the content before it removes anything.
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QLatin1Char('/') + md5String(urlString);
}

// Gives nullopt for every record that cannot be used: no file, no property list library, data that
// does not parse, a root that is no dictionary, or an entry for this address that is missing or no
// unsigned integer.
std::optional<uint64_t> KRSessionDownloader::readLengthRecord(const QString& urlString) {
    QFile f(lengthRecordPath(urlString));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    std::string why;
    const PlistLibrary* pl = plistLibrary(&why);
    if (!pl) {
        KLOG_WARN("the download's length record cannot be read: {}", why);
        return std::nullopt;
    }
    // Reads at most 64 KiB, which bounds the memory a damaged or foreign file can cost and keeps
    // the size within the 32 bits the parser takes.
    const QByteArray data = f.read(64 * 1024);
    plist_t root = nullptr;
    pl->plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    if (!root) return std::nullopt;
    std::optional<uint64_t> length;
    if (pl->plist_get_node_type(root) == PLIST_DICT) {
        // The item still belongs to the dictionary, so it is not freed by itself and its value is
        // copied out before the root goes.
        plist_t item = pl->plist_dict_get_item(root, urlString.toUtf8().constData());
        if (item && pl->plist_get_node_type(item) == PLIST_UINT) {
            uint64_t v = 0;
            pl->plist_get_uint_val(item, &v);
            length = v;
        }
    }
    pl->plist_free(root);
    return length;
}

bool KRSessionDownloader::writeLengthRecord(const QString& urlString, uint64_t length) {
    std::string why;
    const PlistLibrary* pl = plistLibrary(&why);
    if (!pl) {
        KLOG_WARN("the download's length record cannot be made: {}", why);
        return false;
    }
    plist_t root = pl->plist_new_dict();
    // The dictionary takes over the new number node; freeing the root below frees both.
    pl->plist_dict_set_item(root, urlString.toUtf8().constData(), pl->plist_new_uint(length));
    char* xml = nullptr;
    uint32_t size = 0;
    pl->plist_to_xml(root, &xml, &size);
    pl->plist_free(root);
    if (!xml) return false;
    // QByteArray copies the text here, so the library's buffer can be released at once, with the
    // library's own free function.
    const QByteArray bytes(xml, static_cast<qsizetype>(size));
    pl->plist_to_xml_free(xml);
    const QString path = lengthRecordPath(urlString);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    // Returning before commit() makes QSaveFile discard its temporary file, and a record already
    // at the path stays as it was.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return false;
    return f.commit();
}

bool KRSessionDownloader::makePartialFile() {
    // Example for the limit: 255 - 13 leaves 242 bytes, so a destination name of 250 ASCII letters
    // is cut to 242, and the dots, suffix and ".part" bring it back to exactly 255. Only the
    // partial file's name is shortened, not the destination's.
    const QFileInfo dest(contentPath_);
    // "." + NAME + "." + 6 letters + ".part" must fit one file name.
    const QString name = cutToBytes(dest.fileName(), kNameMax - (1 + 1 + 6 + 5));
    // 26 letters and 10 digits: the bound of 36 used below must follow this count.
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        QString suffix;
        for (int i = 0; i < 6; ++i)
            suffix += QLatin1Char(kLetters[QRandomGenerator::global()->bounded(36)]);
        const QString path = dest.absolutePath() + QStringLiteral("/.") + name +
                             QLatin1Char('.') + suffix + QStringLiteral(".part");
        QFile f(path);
        // NewOnly makes creation fail if the path exists, so another download's file is never
        // taken over. The new file stays behind empty and closed; onResponse() opens it again for
        // writing.
        if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            partialPath_ = path;
            return true;
        }
        if (QFileInfo::exists(path)) continue;  // taken: another name
        // The path does not exist and still could not be created, so the folder itself refuses;
        // another random name would not help.
        return false;
    }
    return false;
}

// Sets a fresh budget in room_ and restarts the count of bytes since the look. If the system gives
// no figures, the budget is UINT64_MAX, so the room checks pass and only a failing write can stop
// the download.
void KRSessionDownloader::lookAtRoom() {
    const std::string folder =
        QFile::encodeName(QFileInfo(contentPath_).absolutePath()).toStdString();
    if (const std::optional<FileSystemSpace> space = fileSystemSpace(folder)) {
        room_ = diskroom::room(space->totalBytes, space->availableBytes);
    } else {
        // The system cannot tell: a write that fails still ends the download.
        if (!spaceUnknownLogged_) KLOG_WARN("the free space beside the download cannot be read");
        spaceUnknownLogged_ = true;
        room_ = UINT64_MAX;
    }
    sinceRoomLook_ = 0;
}

bool KRSessionDownloader::takeRoom(uint64_t bytes) {
    // Looks again either when the budget seems too small, as space may have been freed meanwhile,
    // or when 8 MiB would be exceeded since the last look. With chunks of 65536 bytes, 128 of them
    // make exactly 8 MiB and pass; the 129th triggers a new look.
    if (bytes > room_ || sinceRoomLook_ + bytes > kRoomLookBytes) lookAtRoom();
    if (bytes > room_) return false;
    room_ -= bytes;
    sinceRoomLook_ += bytes;
    return true;
}

void KRSessionDownloader::failDiskFull() {
    fail({Error::DiskFull, QStringLiteral("the disk is (nearly) full after %1 bytes: the space "
                                          "kept free for other programs is reached")
                               .arg(downloadedLength_)});
}

void KRSessionDownloader::dropPartialFile() {
    if (!partialPath_.isEmpty()) QFile::remove(partialPath_);
    // Clearing the path makes a second call harmless and lets a later start() create a new partial
    // file.
    partialPath_.clear();
    // The record goes with the download, unless a later download of the address wrote its own.
    if (recorded_ && readLengthRecord(urlString_) == recorded_)
        QFile::remove(lengthRecordPath(urlString_));
    recorded_.reset();
}

// ---- Transfer --------------------------------------------------------------------------------------

void KRSessionDownloader::start() {
    if (reply_) return;
    // Only the flags of one attempt are reset. The whole length, the partial file and the recorded
    // length survive from an earlier attempt, and resuming relies on them.
    ended_ = responded_ = false;
    // Only HTTP: an address offered from the network never reads local files or resources.
    const QString scheme = QUrl(urlString_).scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        finish({Error::Network, QStringLiteral("not an HTTP address")});
        return;
    }
    if (!client_) {
        QString why;
        client_ = makeHttpClient(&why);
        if (!client_) {
            finish({Error::Network, why});
            return;
        }
    }
    // If the partial file has vanished since the last attempt, its path is forgotten and the
    // download begins again at byte 0 in a new file.
    if (!partialPath_.isEmpty() && !QFileInfo::exists(partialPath_)) partialPath_.clear();
    if (partialPath_.isEmpty()) {
        if (!makePartialFile()) {
            finish({Error::Write, QStringLiteral("cannot write beside the destination")});
            return;
        }
        downloadedLength_ = 0;
    } else {
        // The size on disk decides, not the old counter. With a whole length of 1000, a file of
        // 400 bytes resumes at 400, while one of 1200 cannot be right and is emptied.
        downloadedLength_ = static_cast<uint64_t>(QFileInfo(partialPath_).size());
        if (whole_ && downloadedLength_ > *whole_) {
            QFile::resize(partialPath_, 0);
            downloadedLength_ = 0;
        }
    }
    requestedFrom_ = downloadedLength_;
    // With all 1000 of 1000 bytes held, a range starting at 1000 would ask for nothing that
    // exists, so no request is sent. A length of zero is excluded and goes through a normal
    // request.
    if (whole_ && *whole_ == downloadedLength_ && downloadedLength_ > 0) {
        // Everything arrived before; only the rename was missing.
        if (begin_) begin_(contentLength_);
        finish({});
        return;
    }
    lookAtRoom();
    if (room_ == 0) {
        failDiskFull();
        return;
    }
    HttpRequest request;
    request.url = QUrl(urlString_);
    request.headers.emplace_back("Range",
                                 "bytes=" + QByteArray::number(qulonglong(requestedFrom_)) + "-");
    request.noCache = true;
    // The network stops reading once this much waits to be written.
    request.readBufferBytes = kReadBufferBytes;
    HttpHandlers handlers;
    handlers.readyRead = [this] { onData(); };
    handlers.finished = [this] { onFinished(); };
    reply_ = client_->send(request, std::move(handlers));
    if (!stallTimer_) {
        stallTimer_ = new QTimer(this);
        stallTimer_->setSingleShot(true);
        connect(stallTimer_, &QTimer::timeout, this, &KRSessionDownloader::onStalled);
    }
    stallTimer_->start(stallTimeoutMs_);
}

void KRSessionDownloader::cancel() {
    if (!reply_) return;
    fail({Error::Cancelled, QStringLiteral("cancelled")});
}

void KRSessionDownloader::onStalled() {
    if (!reply_) return;
    fail({Error::Stalled,
          QStringLiteral("nothing arrived for %1 s").arg(double(stallTimeoutMs_) / 1000.0)});
}

void KRSessionDownloader::onResponse() {
    responded_ = true;
    downloadresponse::Head head;
    head.status = reply_->status();
    head.contentLength = reply_->header("Content-Length");
    head.contentRange = reply_->header("Content-Range");
    // The decision compares the answer with the offset really asked for, which is why
    // requestedFrom_ is kept apart from the growing downloadedLength_.
    const downloadresponse::Decision d = downloadresponse::decide(head, requestedFrom_, whole_);
    if (d.action == downloadresponse::Action::Refuse) {
        fail({Error::Http, d.reason});
        return;
    }
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append;
    if (d.action == downloadresponse::Action::Restart) {
        // The answer is the whole file from its first byte.
        mode = QIODevice::WriteOnly | QIODevice::Truncate;
        downloadedLength_ = 0;
    }
    whole_ = d.wholeLength;
    contentLength_ = whole_.value_or(0);
    // A resumed download whose length has not changed does not write its record again. A failed
    // write is only logged, and recorded_ stays as it was, so the download does not claim a record
    // it did not write.
    if (whole_ && recorded_ != whole_) {
        if (writeLengthRecord(urlString_, *whole_))
            recorded_ = whole_;
        else
            KLOG_WARN("the download's length record could not be written");
    }
    if (begin_) begin_(contentLength_);
    stream_ = std::make_unique<QFile>(partialPath_);
    if (!stream_->open(mode)) {
        fail({Error::Write, QStringLiteral("cannot open the destination: ") +
                                stream_->errorString()});
        return;
    }
    // A told length must fit whole, or the download ends before it fills the disk.
    lookAtRoom();
    // Only the missing part must fit: 1000 bytes in all with 400 held need 600 of room. The first
    // comparison keeps the unsigned subtraction from wrapping.
    if (whole_ && *whole_ > downloadedLength_ && *whole_ - downloadedLength_ > room_)
        failDiskFull();
}

void KRSessionDownloader::onData() {
    if (!reply_ || ended_) return;
    // Each arrival restarts the single-shot timer, so the limit applies to silence, not to the
    // whole transfer. It comes before onResponse(), whose failure path stops the timer again.
    if (stallTimer_) stallTimer_->start(stallTimeoutMs_);
    if (!responded_) onResponse();
    // onResponse() may have refused the answer, failed to open the file or found too little room;
    // in those cases nothing may be read or written any more.
    if (ended_ || !stream_) return;
    const QByteArray chunk = reply_->readAll();
    if (chunk.isEmpty()) return;
    if (!downloadresponse::chunkFits(downloadedLength_, uint64_t(chunk.size()), whole_)) {
        fail({Error::Network, QStringLiteral("more bytes than the answer announced")});
        return;
    }
    if (!takeRoom(uint64_t(chunk.size()))) {
        failDiskFull();
        return;
    }
    // Flushing each chunk brings out a buffered write error right here, and keeps the file's size
    // equal to downloadedLength_, from which a later start() resumes.
    if (stream_->write(chunk) != chunk.size() || !stream_->flush()) {
        fail({Error::Write, QStringLiteral("a chunk could not be written: ") +
                                stream_->errorString()});
        return;
    }
    downloadedLength_ += static_cast<uint64_t>(chunk.size());
    tempOneSecondDownloadLength_ += static_cast<uint64_t>(chunk.size());
    if (progress_)
        progress_(static_cast<int32_t>(chunk.size()), oneSecondDownloadLength_, downloadedLength_);
    const double now = nowSeconds();
    // The rate is published after the progress call, so a chunk reports the previous sample. As
    // lastTimeInterval_ starts at 0, the very first chunk closes a sample at once: if it has 1000
    // bytes, it reports a rate of 0 and the second chunk reports 1000.
    if (now - lastTimeInterval_ > 1.0) {
        oneSecondDownloadLength_ = tempOneSecondDownloadLength_;
        tempOneSecondDownloadLength_ = 0;
        lastTimeInterval_ = now;
    }
}

void KRSessionDownloader::onFinished() {
    if (!reply_ || ended_) return;
    // An answer without a body (or an error status) has not been looked at yet.
    if (!responded_ && reply_->status() != 0) {
        onResponse();
        if (ended_) return;
    }
    // Bytes may still be waiting when the end is signalled; they are written before the lengths
    // are compared, or a whole file would count as cut short.
    if (reply_->bytesAvailable() > 0) {
        onData();
        if (ended_) return;
    }
    // Failure and message are copied out first because dropReply() destroys the exchange that
    // holds them.
    const bool failed = reply_->failure() != HttpExchange::Failure::None;
    const QString errorText = reply_->errorString();
    dropReply();
    if (stream_) {
        const bool flushed = stream_->flush();
        stream_->close();
        stream_.reset();
        if (!flushed) {
            fail({Error::Write, QStringLiteral("the destination could not be written")});
            return;
        }
    }
    if (failed) {
        fail({Error::Network, errorText});
        return;
    }
    if (!responded_) {
        fail({Error::Network, QStringLiteral("no answer")});
        return;
    }
    // A clean end of the connection is not enough when the length is known. The error is Network,
    // so the partial file stays and start() can go on from it. Without a known length this check
    // cannot apply.
    if (whole_ && downloadedLength_ < *whole_) {
        fail({Error::Network, QStringLiteral("the transfer ended early (%1 of %2 bytes)")
                                  .arg(downloadedLength_)
                                  .arg(*whole_)});
        return;
    }
    finish({});
}

void KRSessionDownloader::dropReply() {
    if (stallTimer_) stallTimer_->stop();
    // Ends the transfer without another handler call (this may run inside one of them).
    reply_.reset();
}

void KRSessionDownloader::fail(Error error) {
    // The count is taken before the partial file may be removed, so the completion can still tell
    // how far the download came.
    error.reached = downloadedLength_;
    dropReply();
    if (stream_) {
        stream_->close();
        stream_.reset();
    }
    // A partial file on a full or unwritable disk is of no use: it goes.
    if (error.code == Error::Write || error.code == Error::DiskFull) dropPartialFile();
    finish(std::move(error));
}

void KRSessionDownloader::finish(Error error) {
    ended_ = true;
    if (stallTimer_) stallTimer_->stop();
    if (error.code == Error::None) {
        // rename(2) replaces the destination in one step.
        if (partialPath_.isEmpty() && !makePartialFile()) {
            error = {Error::Write, QStringLiteral("the file could not be put in place")};
        } else if (std::rename(QFile::encodeName(partialPath_).constData(),
                               QFile::encodeName(contentPath_).constData()) != 0) {
            error = {Error::Write, QStringLiteral("the file could not be put in place")};
        } else {
            // Clearing the path after the rename keeps dropPartialFile() from looking for a file
            // that has moved; only the record is left for it. After a failed rename the path is
            // still set, and the partial file is removed as well.
            partialPath_.clear();
        }
        dropPartialFile();  // the record, and a partial file that could not be put in place
    }
    // The lambda holds its own copies of callback and error and touches no member. It has no
    // context object either, so once queued it runs even if the downloader is destroyed first.
    if (!completion_) return;
    // Queued, so that the caller may drop this downloader inside the completion.
    QTimer::singleShot(0, [completion = completion_, error] { completion(error); });
}

}  // namespace kelvra
