/*
 * Downloads an update package and its signature, has them checked and unpacked, and hands the
 * result to a separate relaunch tool before the application quits. Each stage starts the next from
 * its completion handler: package, signature, preparation, installation. Network handlers and
 * state changes belong to the main thread, while file writing and checking run in order on one
 * serial queue. A failure at any stage goes through stop(), which sets done_, and handlers that
 * arrive later see that flag and return. The driver deletes itself at the end, so it must live on
 * the heap and serves one update.
 */
#include "UpdateMain/KRBasicUpdateDriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "Global/KelvraGlobal.h"
#include "Platform/HttpLibrary.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Settings.h"
#include "UpdateMain/Relaunch/ApplicationLayout.h"
#include "UpdateMain/UpdateNetwork.h"
#include "UpdateMain/UpdateSettings.h"

namespace kelvra {

namespace {

// An idle limit, handed to each request made by get().
constexpr int kIdleTimeoutMs = 60000;
// A signature reply of exactly 4096 bytes still passes; one byte more stops the update.
constexpr qint64 kMaxSignatureBytes = 4096;
// What the package's reply holds before the network stops reading for it: each readyRead then
// hands at most this much to the window's thread, so taking it is one short step of the event
// loop however fast the server sends.
constexpr qint64 kPackageReadBufferBytes = 1 << 20;
const QString kRelaunchCopyFormat = QStringLiteral("%1 (Autoupdate)");
// The relaunch tool's copy is named after the application folder's file name on the desktop
// where it comes from; an installed Linux application folder carries no such name, so the
// application's own name stands in.
const QString kBundleFile = update::kApplicationName;

// The whole length an answer announces, none when it tells none.
std::optional<qint64> contentLength(const HttpExchange& reply) {
    // A missing header and one that is not a number both give no length. Callers then skip their
    // comparison, and the running count in packageBytesArrived() is what limits the size.
    const std::optional<QByteArray> header = reply.header("Content-Length");
    if (!header) return std::nullopt;
    bool ok = false;
    const qint64 length = header->trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(length) : std::nullopt;
}

// The file name in a "Content-Disposition" header, or the empty text.
QString dispositionFileName(const QByteArray& header) {
    // The first group takes a quoted name, which may hold spaces, and the second an unquoted one
    // up to a semicolon or space. filename="a b.zip" gives "a b.zip", and filename=a.zip; gives
    // "a.zip". The form "filename*=" does not match, so the caller falls back to the address.
    static const QRegularExpression re(
        QStringLiteral("filename\\s*=\\s*(?:\"([^\"]*)\"|([^;\\s]+))"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(header));
    if (!m.hasMatch()) return {};
    return m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
}

}  // namespace

// Describes the copy that is running now: the folder of its executable is what gets updated, and
// the relaunch tool is expected beside that executable. The process id goes to the tool as an
// argument.
UpdateInstallPlace UpdateInstallPlace::forRunningApplication() {
    UpdateInstallPlace place;
    place.cacheFolder = KelvraGlobal::appCachePath();
    place.applicationFolder = QCoreApplication::applicationDirPath();
    place.relaunchToolSource =
        QDir(place.applicationFolder)
            .filePath(QString::fromLatin1(relaunch::kRelaunchToolExecutable));
    place.processId = QCoreApplication::applicationPid();
    place.runningVersion = QStringLiteral(KELVRA_VERSION);
    return place;
}

// The write-failure flag is shared with the queued blocks, because a block may still run after the
// driver is gone. Registering UpdateError lets the signal arguments be copied through queued
// connections.
KRBasicUpdateDriver::KRBasicUpdateDriver(const UpdateInstallPlace& place, QObject* parent)
    : QObject(parent),
      place_(place),
      queue_(SerialQueue::create("com.kelvra.update")),
      writeFailed_(std::make_shared<std::atomic<bool>>(false)) {
    qRegisterMetaType<kelvra::UpdateError>();
}

// The transfer goes first, so that no handler reaches a half-destroyed driver. The file is closed
// on the queue, behind the writes already waiting there, by a block that owns it.
KRBasicUpdateDriver::~KRBasicUpdateDriver() {
    download_.reset();
    closePackageFile();
}

// Starts the whole chain and returns at once; the result arrives through the signals. Leftovers
// are cleared before this run makes its own folder, which would match the same name test.
void KRBasicUpdateDriver::downloadUpdate(const QUrl& packageUrl) {
    removeLeftovers();
    packageUrl_ = packageUrl;
    if (packageUrl.scheme() != QLatin1String("https")) {
        // User name and password are left out of the address, because the text goes to the log and
        // to listeners.
        stop(QStringLiteral("the package address \"%1\" is not HTTPS")
                 .arg(packageUrl.toString(QUrl::RemoveUserInfo)));
        return;
    }
    QString why;
    client_ = makeHttpClient(&why);
    if (!client_) {
        stop(why);
        return;
    }
    HttpHandlers handlers;
    handlers.readyRead = [this] { packageBytesArrived(); };
    handlers.finished = [this] { packageFinished(); };
    download_ = get(packageUrl, std::move(handlers), kPackageReadBufferBytes);
}

// Sends both the package and the signature request, so the redirect rule holds for each. With
// AskEach a redirect waits for allowRedirect(), which is called only for HTTPS targets. The
// caller's remark and redirected handlers are overwritten here; set only the others.
std::unique_ptr<HttpExchange> KRBasicUpdateDriver::get(const QUrl& url, HttpHandlers handlers,
                                                       qint64 readBufferBytes) {
    HttpRequest request = update::makeRequest(url, kIdleTimeoutMs);
    request.redirects = HttpRequest::Redirects::AskEach;
    request.readBufferBytes = readBufferBytes;
    const HttpHandlers logged = update::loggedHandlers();
    handlers.remark = logged.remark;
    handlers.redirected = [this](const QUrl& to) {
        if (to.scheme() != QLatin1String("https")) {
            stop(QStringLiteral("a redirect leads to \"%1\", which is not HTTPS")
                     .arg(to.toString(QUrl::RemoveUserInfo)));
            return;
        }
        if (download_) download_->allowRedirect();
    };
    return client_->send(request, std::move(handlers));
}

// Deletes what earlier runs left in the cache folder: the copied tool and the temporary update
// folders. Other entries stay.
void KRBasicUpdateDriver::removeLeftovers() {
    // System entries are included so that symbolic links with no target are listed too.
    QDirIterator it(place_.cacheFolder,
                    QDir::Dirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    const QString toolCopy = kRelaunchCopyFormat.arg(kBundleFile);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString name = info.fileName();
        if (name == toolCopy || isTemporaryUpdateFolderName(name, update::kApplicationName)) {
            // A link to a folder is removed as a link. Following it would empty a folder
            // elsewhere.
            if (info.isDir() && !info.isSymLink())
                QDir(info.filePath()).removeRecursively();
            else
                QFile::remove(info.filePath());
        }
    }
}

// Decides, once the reply's headers are known, whether and where the package is stored. Returns
// false only after stop() has run, which also releases the reply, so the caller must return
// without touching it.
bool KRBasicUpdateDriver::chooseDestination(HttpExchange& reply) {
    const int status = reply.status();
    if (status < 200 || status > 299) {
        stop(QStringLiteral("the package download answered HTTP %1").arg(status));
        return false;
    }
    const std::optional<qint64> length = contentLength(reply);
    // Refuses an oversized package before anything is written to disk.
    if (length && *length > place_.maxPackageBytes) {
        stop(QStringLiteral("the package is %1 bytes, more than the %2 accepted")
                 .arg(*length)
                 .arg(place_.maxPackageBytes),
             {}, UpdateFailure::Refused);
        return false;
    }
    tempDir_ = temporaryUpdateFolder(place_.cacheFolder, update::kApplicationName);
    if (!QDir().mkpath(tempDir_)) {
        stop(QStringLiteral("the folder %1 cannot be made").arg(tempDir_));
        return false;
    }
    // The header's name is preferred to the last part of the address. Either one comes from the
    // server, so it passes through packageFileName() before it becomes a path.
    QString suggested =
        dispositionFileName(reply.header("Content-Disposition").value_or(QByteArray()));
    if (suggested.isEmpty()) suggested = reply.url().fileName();
    downloadPath_ = QDir(tempDir_).filePath(packageFileName(suggested, update::kApplicationName));
    packageFile_ = std::make_shared<QFile>(downloadPath_);
    if (!packageFile_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        stop(QStringLiteral("the package file %1 cannot be written").arg(downloadPath_));
        return false;
    }
    return true;
}

// Runs for each portion and once more at the end of the transfer. The first call opens the file,
// so a bad status or length is noticed before any byte is stored.
void KRBasicUpdateDriver::packageBytesArrived() {
    if (done_ || !download_) return;
    if (!packageFile_ && !chooseDestination(*download_)) return;
    const QByteArray bytes = download_->readAll();
    // Counted before writing, since a server may announce no length or a wrong one. With a limit
    // of 100 bytes, portions of 60 and 50 reach 110, and the second is never queued.
    received_ += bytes.size();
    if (received_ > place_.maxPackageBytes) {
        stop(QStringLiteral("the package is larger than the %1 bytes accepted")
                 .arg(place_.maxPackageBytes),
             {}, UpdateFailure::Refused);
        return;
    }
    // The bytes go to the file on the updater's queue: a slow disk does not hold the window. The
    // queue is serial, so the signature check that follows sees the whole file.
    queue_->async([file = packageFile_, bytes, failed = writeFailed_] {
        // A short write, as on a full disk, counts as a failure. The flag is read later on the
        // same queue, in extractUpdate().
        if (file->write(bytes) != bytes.size()) failed->store(true);
    });
}

// Does nothing when no file is open, so stop() and the destructor can call it at any stage. The
// flush is checked because buffered bytes may fail to reach the disk only now.
void KRBasicUpdateDriver::closePackageFile() {
    if (!packageFile_) return;
    queue_->async([file = std::move(packageFile_), failed = writeFailed_] {
        if (!file->flush()) failed->store(true);
        file->close();
    });
    packageFile_.reset();
}

void KRBasicUpdateDriver::packageFinished() {
    if (done_ || !download_) return;
    if (download_->failure() != HttpExchange::Failure::None) {
        stop(QStringLiteral("the package download failed: %1").arg(download_->errorString()));
        return;
    }
    // Takes bytes that no readyRead has delivered yet. This can itself stop the update, hence the
    // second look at done_.
    packageBytesArrived();
    if (done_) return;
    if (!packageFile_ && !chooseDestination(*download_)) return;
    const std::optional<qint64> length = contentLength(*download_);
    // A connection may end early without an error. If 1000 bytes were announced and 900 arrived,
    // the update stops here and not at the signature check.
    if (length && *length != received_) {
        stop(QStringLiteral("the package download ended after %1 of %2 bytes")
                 .arg(received_)
                 .arg(*length));
        return;
    }
    closePackageFile();
    // Only the path changes, so a query survives: "/a.zip?k=1" becomes "/a.zip.sig?k=1". The
    // address is the one originally given, not a redirect's target.
    QUrl signatureUrl = packageUrl_;
    signatureUrl.setPath(packageUrl_.path() + QStringLiteral(".sig"));
    HttpHandlers handlers;
    handlers.progress = [this](qint64 received, qint64) {
        if (received > kMaxSignatureBytes) stop(QStringLiteral("the signature is too large"));
    };
    handlers.finished = [this] { signatureFinished(); };
    // The package's exchange goes here, inside its own handler.
    download_ = get(signatureUrl, std::move(handlers));
}

void KRBasicUpdateDriver::signatureFinished() {
    if (done_ || !download_) return;
    // Moved to a local so that the exchange lives until this handler returns, while download_ is
    // already empty for the next stage.
    const std::unique_ptr<HttpExchange> reply = std::move(download_);
    const int status = reply->status();
    if (reply->failure() != HttpExchange::Failure::None || status < 200 || status > 299) {
        stop(QStringLiteral("the signature download failed: %1").arg(reply->errorString()));
        return;
    }
    signature_ = reply->readAll();
    extractUpdate();
}

void KRBasicUpdateDriver::extractUpdate() {
    // The signature check and the unpacking read and write the whole package: they run on the
    // updater's queue, and the outcome comes back to the main thread.
    PrepareRequest request;
    request.packagePath = downloadPath_;
    request.signature = signature_;
    request.publicKeyText = Settings::standard().stringForKey(update::kPublicKeyKey);
    request.tempDir = tempDir_;
    request.maxUnpackedBytes = place_.maxUnpackedBytes;
    request.runningVersion = place_.runningVersion;
    request.applicationFolder = place_.applicationFolder;
    queue_->async([request, failed = writeFailed_, guard = QPointer<KRBasicUpdateDriver>(this)] {
        PreparedUpdate prepared;
        // The queue is serial, so all writes and the closing flush have finished by now and the
        // flag is final.
        if (failed->load())
            prepared.why =
                QStringLiteral("the package file %1 cannot be written").arg(request.packagePath);
        else
            prepared = prepareUpdate(request);
        // The guard is tested on the main thread, where the driver is deleted, so it cannot vanish
        // between the test and the call.
        MainQueue::runAsync([guard, prepared] {
            if (guard) guard->unarchiverDidFinish(prepared);
        });
    });
}

// Only Ready continues to the installation. The other outcomes end in stop(), each with the kind
// of failure the user is told about.
void KRBasicUpdateDriver::unarchiverDidFinish(const PreparedUpdate& prepared) {
    if (done_) return;
    switch (prepared.outcome) {
    case PreparedUpdate::Outcome::NotAnArchive:
        stop(prepared.why, notAnArchiveError());
        return;
    case PreparedUpdate::Outcome::Refused:
        stop(prepared.why, {}, UpdateFailure::Refused);
        return;
    case PreparedUpdate::Outcome::CannotReplace:
        // The verified package stays where it is, for the user to install by hand.
        keepTempDir_ = true;
        stop(QStringLiteral("this copy cannot update itself: %1").arg(prepared.why), {},
             UpdateFailure::CannotReplace);
        return;
    case PreparedUpdate::Outcome::Ready:
        break;
    }
    QFile::remove(QDir(place_.cacheFolder).filePath(QStringLiteral("krConfig.plist")));
    installWithToolAndRelaunch(true, true);
}

// Leaves the path free and its parent folder present, because QFile::copy() does not overwrite an
// existing file. On failure it returns false with the reason in why.
bool KRBasicUpdateDriver::preparePathForRelaunchTool(const QString& path, QString* why) {
    const QFileInfo info(path);
    // exists() follows links and is false for one without a target, so links are asked about
    // separately.
    if (info.exists() || info.isSymLink()) {
        const bool removed = info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively()
                                                               : QFile::remove(path);
        if (!removed) *why = QStringLiteral("%1 cannot be removed").arg(path);
        return removed;
    }
    if (!QDir().mkpath(info.absolutePath())) {
        *why = QStringLiteral("%1 cannot be made").arg(info.absolutePath());
        return false;
    }
    return true;
}

// Runs the tool from a copy in the cache folder, outside the application folder named in its
// arguments. On success the temporary folder is left in place, since its path is handed to the
// tool.
void KRBasicUpdateDriver::installWithToolAndRelaunch(bool relaunch, bool displayingUserInterface) {
    const QString source = place_.relaunchToolSource;
    KCONSOLE("relaunch tool source={}", source.toStdString());
    if (!QFileInfo(source).isFile()) {
        stop(QStringLiteral("the relaunch tool is missing (%1)").arg(source), {}, UpdateFailure::Install);
        return;
    }
    const QString copy = QDir(place_.cacheFolder).filePath(kRelaunchCopyFormat.arg(kBundleFile));
    QString why;
    if (!preparePathForRelaunchTool(copy, &why)) {
        stop(QStringLiteral("no place for the relaunch tool: %1").arg(why), {}, UpdateFailure::Install);
        return;
    }
    if (!QFile::copy(source, copy) ||
        !QFile::setPermissions(
            copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        stop(QStringLiteral("the relaunch tool cannot be copied to %1").arg(copy), {}, UpdateFailure::Install);
        return;
    }
    relaunchPath_ = copy;
    const QStringList arguments = {
        place_.applicationFolder,
        place_.applicationFolder,
        QString::number(place_.processId),
        tempDir_,
        displayingUserInterface ? QStringLiteral("1") : QStringLiteral("0"),
        QStringLiteral("1"),
    };
    if (!relaunch || !QProcess::startDetached(relaunchPath_, arguments)) {
        stop(QStringLiteral("the relaunch tool %1 cannot be started").arg(relaunchPath_), {}, UpdateFailure::Install);
        return;
    }
    KLOG_INFO("update: the relaunch tool runs; the application quits for the update");
    // Set before the signal and the quit notification, so that nothing they trigger can still turn
    // the finished handover into a failure.
    done_ = true;
    emit handedOver(arguments);
    terminateApp();
    deleteLater();
}

// The driver does not quit the application itself; whoever observes this notification does.
void KRBasicUpdateDriver::terminateApp() {
    NotificationCenter::defaultCenter().post(QStringLiteral("TerminateSelfForUpdate"));
}

void KRBasicUpdateDriver::cleanUpDownload() {
    // The path is empty until chooseDestination() has run, and QDir takes an empty path for the
    // current folder, which must not be deleted.
    if (tempDir_.isEmpty() || !QFileInfo::exists(tempDir_)) return;
    // The trash is tried only when removal fails, and an error is logged only when both fail.
    if (!QDir(tempDir_).removeRecursively() && !QFile::moveToTrash(tempDir_))
        KLOG_ERROR("update: the folder {} cannot be removed", tempDir_.toStdString());
}

// The single exit for failures; only the first call counts. A nonzero error code overrides the
// given kind with Refused. The path sent with failed() is empty if no file was chosen yet.
// Deletion is deferred because callers up the stack are still inside the driver's methods.
void KRBasicUpdateDriver::stop(const QString& why, const UpdateError& error,
                               UpdateFailure failure) {
    if (done_) return;
    done_ = true;
    // Ends the transfer without another handler call (this may run inside one of them).
    download_.reset();
    closePackageFile();
    if (!keepTempDir_) cleanUpDownload();
    KLOG_ERROR("update stopped: {}", why.toStdString());
    KCONSOLE("update stopped: {}", why.toStdString());
    if (error.code != 0) failure = UpdateFailure::Refused;
    emit stopped(why, error);
    emit failed(failure, downloadPath_);
    deleteLater();
}

}  // namespace kelvra
