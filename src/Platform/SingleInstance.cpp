#include "Platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Log.h"
#include "Platform/PrivateFiles.h"

namespace kelvra {

namespace {
const QByteArray kShowRequest = "show\n";
const QByteArray kShowAnswer = "ok\n";

// Longest local-socket path the system takes (sun_path holds 108 bytes with its terminator).
constexpr qsizetype kMaxSocketPath = 100;

// The address of `path` (at most kMaxSocketPath bytes).
sockaddr_un socketAddress(const QByteArray& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(),
                std::min<size_t>(size_t(path.size()), sizeof address.sun_path - 1));
    return address;
}
}  // namespace

// A connection of a later copy, while its line arrives.
struct SingleInstance::Peer {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray line;
};

SingleInstance::SingleInstance(const QString& name, const QString& folder) : name_(name) {
    // Beside the user's data (the database the one copy protects): every copy of the user finds
    // it, whatever runtime folder its start gave it (a script that sets XDG_RUNTIME_DIR and a
    // plain start that leaves it to Qt's fallback see different runtime folders).
    folder_ = folder.isEmpty()
                  ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                        QStringLiteral("/kelvra")
                  : folder;
    if (folder_ == QLatin1String("/kelvra")) folder_ = QDir::tempPath();
    // The folder of the user's data is the user's alone (a shared folder is left as it is).
    if (!private_files::makeFolder(QFile::encodeName(folder_).toStdString())) QDir().mkpath(folder_);
    // The socket lies where the lock is. A socket in a folder another user can write could be
    // that user's: it would answer the later copy, and this user's window would never come forward.
    // So the socket goes only to a folder nobody else can write in: beside the lock; when that
    // path is too long for a socket (a deep home), the runtime folder; and when neither can take
    // it, there is no socket and the lock alone decides (a later copy then cannot ask this one to
    // show its window).
    const auto fits = [this](const QString& folder) {
        return !folder.isEmpty() &&
               QFile::encodeName(QDir(folder).filePath(name_ + QStringLiteral(".sock"))).size() <=
                   kMaxSocketPath &&
               private_files::nobodyElseCanWriteIn(QFile::encodeName(folder).toStdString());
    };
    if (fits(folder_)) {
        socketFolder_ = folder_;
    } else if (const QString runtime =
                   QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
               fits(runtime)) {
        socketFolder_ = runtime;
    }
}

SingleInstance::~SingleInstance() {
    if (locking_.joinable()) locking_.join();
    while (!peers_.empty()) dropPeer(peers_.back().get());
    if (listenFd_ >= 0) {
        listenNotifier_.reset();
        ::close(listenFd_);
        // The socket goes with the copy that listened on it (the lock is still held here).
        ::unlink(QFile::encodeName(socketPath()).constData());
    }
}

QString SingleInstance::lockPath() const {
    return QDir(folder_).filePath(name_ + QStringLiteral(".lock"));
}
QString SingleInstance::socketPath() const {
    return socketFolder_.isEmpty() ? QString()
                                   : QDir(socketFolder_).filePath(name_ + QStringLiteral(".sock"));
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
    if (socketFolder_.isEmpty()) {
        KLOG_WARN(
            "single instance: no folder of this user alone has room for the socket beside {} "
            "or in the runtime folder; a later copy cannot bring this one forward",
            lockPath().toStdString());
    } else if (!listen()) {
        KLOG_WARN(
            "single instance: the socket {} cannot be made ({}); a later copy cannot "
            "bring this one forward",
            socketPath().toStdString(), std::strerror(errno));
    }
    return true;
}

bool SingleInstance::listen() {
    const QByteArray path = QFile::encodeName(socketPath());
    if (path.size() > kMaxSocketPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return false;
    // The socket file is made in a folder only this user can enter, given the mode 0600 there and
    // then moved in place (which also replaces a socket file left by a copy that died), so that it
    // is never reachable with a wider mode.
    QByteArray folder = QFile::encodeName(socketFolder_) + "/.kXXXXXX";
    bool made = false;
    if (::mkdtemp(folder.data())) {
        const QByteArray temporary = folder + "/s";
        const sockaddr_un address = socketAddress(temporary);
        made =
            temporary.size() <= kMaxSocketPath &&
            ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::chmod(temporary.constData(), S_IRUSR | S_IWUSR) == 0 &&
            ::listen(listenFd_, 16) == 0 && ::rename(temporary.constData(), path.constData()) == 0;
        const int saved = errno;
        ::unlink(temporary.constData());
        ::rmdir(folder.constData());
        errno = saved;
    }
    if (!made) {
        const int saved = errno;
        ::close(listenFd_);
        listenFd_ = -1;
        errno = saved;
        return false;
    }
    listenNotifier_ = std::make_unique<QSocketNotifier>(listenFd_, QSocketNotifier::Read);
    QObject::connect(listenNotifier_.get(), &QSocketNotifier::activated, this,
                     [this] { acceptPeers(); });
    return true;
}

void SingleInstance::acceptPeers() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;  // none left (or a failure the next connection retries)
        // Only this user's own processes may ask.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        auto peer = std::make_unique<Peer>();
        peer->fd = fd;
        peer->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        Peer* raw = peer.get();
        QObject::connect(peer->notifier.get(), &QSocketNotifier::activated, this,
                         [this, raw] { readPeer(raw); });
        peers_.push_back(std::move(peer));
    }
}

void SingleInstance::readPeer(Peer* peer) {
    char buffer[kMaxLineBytes];
    for (;;) {
        const ssize_t n = ::read(peer->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
        if (n <= 0) break;  // closed, or failed, before a whole line
        peer->line.append(buffer, n);
        const qsizetype end = peer->line.indexOf('\n');
        if (end < 0) {
            if (peer->line.size() > kMaxLineBytes) break;
            continue;
        }
        const bool show = peer->line.left(end + 1) == kShowRequest;
        if (show) (void)::send(peer->fd, kShowAnswer.constData(), kShowAnswer.size(), MSG_NOSIGNAL);
        dropPeer(peer);
        if (show && onReopen_) onReopen_();
        return;
    }
    dropPeer(peer);
}

void SingleInstance::dropPeer(Peer* peer) {
    const auto it =
        std::find_if(peers_.begin(), peers_.end(),
                     [peer](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
    if (it == peers_.end()) return;
    // Its notifier may be the one whose signal runs now: it goes once that has returned.
    peer->notifier->setEnabled(false);
    peer->notifier.release()->deleteLater();
    ::close(peer->fd);
    peers_.erase(it);
}

bool SingleInstance::askRunningToShow(int timeoutMs) {
    if (socketFolder_.isEmpty()) return false;  // no socket anywhere to ask
    QDeadlineTimer deadline(timeoutMs);
    const QByteArray path = QFile::encodeName(socketPath());
    const sockaddr_un address = socketAddress(path);
    while (!deadline.hasExpired()) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        QByteArray answer;
        if (path.size() <= kMaxSocketPath &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, kShowRequest.constData(), kShowRequest.size(), MSG_NOSIGNAL) ==
                kShowRequest.size()) {
            // The answer, up to its line's end, the connection's end or the deadline.
            while (!answer.contains('\n') && answer.size() <= kMaxLineBytes) {
                pollfd p{fd, POLLIN, 0};
                const int ready = ::poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime())));
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) break;
                char buffer[kMaxLineBytes];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) break;
                answer.append(buffer, n);
            }
        }
        ::close(fd);
        if (answer.left(answer.indexOf('\n') + 1) == kShowAnswer) return true;
        // The running copy may hold the lock but not listen yet.
        QThread::msleep(50);
    }
    return false;
}

}  // namespace kelvra
