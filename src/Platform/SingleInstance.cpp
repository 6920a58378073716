#include "Platform/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

namespace kelvra {

namespace {
const QByteArray kShowRequest = "show\n";
const QByteArray kShowAnswer = "ok\n";
}  // namespace

namespace {
// Longest local-socket path the system takes (sun_path holds 108 bytes with its terminator).
constexpr qsizetype kMaxSocketPath = 100;
}  // namespace

SingleInstance::SingleInstance(const QString& name, const QString& folder) : name_(name) {
    // Beside the user's data (the database the one copy protects): every copy of the user finds
    // it, whatever runtime folder its start gave it (a script that sets XDG_RUNTIME_DIR and a
    // plain start that leaves it to Qt's fallback see different runtime folders).
    folder_ = folder.isEmpty()
                  ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                        QStringLiteral("/kelvra")
                  : folder;
    if (folder_ == QLatin1String("/kelvra")) folder_ = QDir::tempPath();
    QDir().mkpath(folder_);
    socketFolder_ = folder_;
    if (QDir(folder_).filePath(name_ + QStringLiteral(".sock")).toUtf8().size() > kMaxSocketPath) {
        // A home too deep for a socket path: the socket goes to the runtime folder (a copy of
        // another runtime folder then cannot ask this one to show; the lock still decides).
        socketFolder_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (socketFolder_.isEmpty()) socketFolder_ = QDir::tempPath();
    }
}

SingleInstance::~SingleInstance() {
    if (locking_.joinable()) locking_.join();
}

QString SingleInstance::lockPath() const {
    return QDir(folder_).filePath(name_ + QStringLiteral(".lock"));
}
QString SingleInstance::socketPath() const {
    return QDir(socketFolder_).filePath(name_ + QStringLiteral(".sock"));
}

void SingleInstance::beginLocking() {
    if (locking_.joinable() || lock_) return;
    lock_ = std::make_unique<QLockFile>(lockPath());
    lock_->setStaleLockTime(0);  // a lock whose process is gone is taken over (checked by pid)
    // The helper owns lock_ and locked_ until it is joined.
    locking_ = std::thread([this] { locked_ = lock_->tryLock(0); });
}

bool SingleInstance::tryRun(std::function<void()> onReopen) {
    if (locking_.joinable()) {
        locking_.join();
    } else {
        lock_ = std::make_unique<QLockFile>(lockPath());
        lock_->setStaleLockTime(0);
        locked_ = lock_->tryLock(0);
    }
    lockError_.clear();
    lockErrorReason_.clear();
    if (!locked_) {
        if (lock_->error() != QLockFile::LockFailedError) {
            lockErrorReason_ = lock_->error() == QLockFile::PermissionError
                                   ? QStringLiteral("no permission or no space")
                                   : QStringLiteral("unknown error");
            lockError_ = QStringLiteral("the lock %1 cannot be made (%2)")
                             .arg(lockPath(), lockErrorReason_);
        }
        lock_.reset();
        return false;
    }
    onReopen_ = std::move(onReopen);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(socketPath());  // a socket file left by a copy that died
    server_->listen(socketPath());
    QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine()) return;
                const QByteArray line = peer->readLine();
                if (line == kShowRequest) {
                    peer->write(kShowAnswer);
                    peer->flush();
                    if (onReopen_) onReopen_();
                }
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::askRunningToShow(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(200)) {
            socket.write(kShowRequest);
            socket.flush();
            while (!deadline.hasExpired() && !socket.canReadLine())
                if (!socket.waitForReadyRead(100) && socket.state() != QLocalSocket::ConnectedState)
                    break;
            if (socket.canReadLine() && socket.readLine() == kShowAnswer) return true;
        }
        // The running copy may hold the lock but not listen yet.
        QThread::msleep(50);
    }
    return false;
}

}  // namespace kelvra
