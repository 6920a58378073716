#pragma once
// Installs one offered update: downloads the package (HTTPS only) and its detached signature
// (the package URL with ".sig" appended to its path), verifies the signature, unpacks the package
// into a temporary folder of the cache folder, copies the relaunch tool out of the application
// folder into the cache folder as "Kelvra (Autoupdate)", starts it with six arguments and posts
// "TerminateSelfForUpdate" so that the application quits:
//
//   1 the application folder to replace      4 the temporary folder with the unpacked update
//   2 the application folder to start again  5 "1" (show progress)
//   3 this process's id, in decimal          6 "1"
//
// The relaunch tool waits for this process to end, puts the unpacked folder in place of the
// application folder and starts the application again.
//
// Any failure stops the update: the application keeps running, the temporary folder is removed,
// and `failed` says what kind of failure it was, for the user to see. A package whose signature
// does not verify is never unpacked. A redirect to anything but HTTPS, or a package larger than
// the place's bound, stops the download. Writing the package to its file, the signature check,
// the unpacking and the checks of the folders (UpdatePackage.h, prepareUpdate) run on the
// updater's own serial queue, off the main thread. When the installed folder holds files that
// are not the application's (or this user cannot replace it), nothing is handed over and the
// verified package stays in the temporary folder (`failed` with CannotReplace and the package's
// path).
//
// The network module is opened when the download starts; when it cannot be, the download stops
// (Download) and says why.
//
// Main thread only (its queue's work reports back to it). The driver deletes itself once it has stopped or handed over.
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <memory>

#include "Platform/HttpClient.h"
#include "Platform/SerialQueue.h"
#include "UpdateMain/UpdateInstallPlace.h"
#include "UpdateMain/UpdatePackage.h"

class QFile;

namespace kelvra {

// What stopped an update, as the user is told.
enum class UpdateFailure {
    Download,       // the package or its signature could not be downloaded
    Refused,        // the package is not a verified package of a newer build
    CannotReplace,  // a verified package that this copy cannot install itself
    Install,        // the relaunch tool could not be started
};

class KRBasicUpdateDriver : public QObject {
    Q_OBJECT

public:
    explicit KRBasicUpdateDriver(const UpdateInstallPlace& place, QObject* parent = nullptr);
    ~KRBasicUpdateDriver() override;

    // Clears what earlier updates left in the cache folder and starts the download.
    void downloadUpdate(const QUrl& packageUrl);

    QString appCachePath() const { return place_.cacheFolder; }
    QString downloadPath() const { return downloadPath_; }
    QString tempDir() const { return tempDir_; }
    QString relaunchPath() const { return relaunchPath_; }

    // Removes the temporary folder.
    void cleanUpDownload();

signals:
    // The update stopped; the application keeps running. `error` is set for a package that is
    // not an archive (code 3000), empty otherwise.
    void stopped(const QString& why, const kelvra::UpdateError& error);
    // Follows `stopped`: the kind of failure, and the package's path.
    void failed(kelvra::UpdateFailure failure, const QString& packagePath);
    // The relaunch tool was started with `arguments`; "TerminateSelfForUpdate" follows.
    void handedOver(const QStringList& arguments);

private:
    void removeLeftovers();
    void closePackageFile();
    bool chooseDestination(HttpExchange& reply);
    void packageBytesArrived();
    void packageFinished();
    void signatureFinished();
    void extractUpdate();
    void unarchiverDidFinish(const PreparedUpdate& prepared);
    void installWithToolAndRelaunch(bool relaunch, bool displayingUserInterface);
    bool preparePathForRelaunchTool(const QString& path, QString* why);
    void terminateApp();
    void stop(const QString& why, const UpdateError& error = {},
              UpdateFailure failure = UpdateFailure::Download);
    // A GET of `url` (0: no bound on what waits unread).
    std::unique_ptr<HttpExchange> get(const QUrl& url, HttpHandlers handlers,
                                      qint64 readBufferBytes = 0);

    UpdateInstallPlace place_;
    std::unique_ptr<HttpClient> client_;  // made when the download starts
    QUrl packageUrl_;
    std::unique_ptr<HttpExchange> download_;
    std::shared_ptr<QFile> packageFile_;  // written and closed on queue_
    qint64 received_ = 0;
    QByteArray signature_;
    QString downloadPath_;
    QString tempDir_;
    QString relaunchPath_;
    bool done_ = false;
    bool keepTempDir_ = false;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<std::atomic<bool>> writeFailed_;
};

}  // namespace kelvra

Q_DECLARE_METATYPE(kelvra::UpdateError)
Q_DECLARE_METATYPE(kelvra::UpdateFailure)
