#include "Platform/AsyncSocket.h"
#include "Platform/DescriptorShortage.h"
#include "Platform/QueuedPump.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <poll.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/SocketAddress.h"
#include "Platform/ThreadCheck.h"

namespace kelvra {

namespace {

// Writes handed to any socket of the process and not yet taken by the system.
std::atomic<int> gQueuedWritesInProcess{0};
constexpr qsizetype kReadChunk = 64 * 1024;
// Bytes kept while no read is pending; beyond this the socket stops reading until a read is issued.
constexpr qsizetype kMaxUnclaimed = 1024 * 1024;
// Bytes taken in per wake-up, so one busy connection cannot hold its queue for long.
constexpr qsizetype kMaxReadPerWakeup = 1024 * 1024;

// Whether the peer has ended the connection on `fd` (its close, or a reset), seen without reading.
bool peerHasEnded(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Starts `timer` for a time-out in seconds; a negative one means none.
void armTimer(QTimer* timer, double seconds) {
    if (seconds < 0)
        timer->stop();
    else
        timer->start(static_cast<int>(std::min(seconds * 1000.0 + 0.5, double(INT_MAX))));
}
}  // namespace

struct AsyncSocket::State {
    struct Read {
        enum Kind { Available, Length, Terminator } kind;
        qsizetype length;
        QByteArray terminator;
        double timeout;
        long tag;
        bool started = false;
        qsizetype scanned = 0;  // bytes of the inbox already searched for the terminator
    };
    struct Write {
        QByteArray data;
        double timeout;
        long tag;
        qsizetype offset = 0;
        bool started = false;
    };

    QObject* ctx = nullptr;  // lives on the queue's thread; parent of the notifiers and timers
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    QTimer* connectTimer = nullptr;
    QTimer* readTimer = nullptr;
    QTimer* writeTimer = nullptr;

    std::deque<Read> reads;
    std::deque<Write> writes;
    qsizetype writeBytes = 0;  // bytes of `writes` not yet handed to the system
    QByteArray inbox;          // bytes received and not yet read
    quint64 generation = 0;    // grows at every close, so that work of an ended connection stops
    bool pumpPosted = false;
    bool closeAfterWrites = false;
    bool closeAfterReads = false;

    // Whether the socket reads from the system: not while bytes nobody asked for fill the inbox.
    bool readsWatched() const { return !reads.empty() || inbox.size() < kMaxUnclaimed; }

    // Length of the inbox prefix that completes `r`, or -1 when the inbox cannot complete it yet.
    qsizetype match(Read& r) {
        switch (r.kind) {
        case Read::Available:
            return inbox.isEmpty() ? -1 : inbox.size();
        case Read::Length:
            return inbox.size() >= r.length ? r.length : -1;
        case Read::Terminator: {
            const qsizetype from = std::max<qsizetype>(0, r.scanned - r.terminator.size() + 1);
            const qsizetype at = inbox.indexOf(r.terminator, from);
            if (at < 0) {
                r.scanned = inbox.size();
                return -1;
            }
            return at + r.terminator.size();
        }
        }
        return -1;
    }
};

std::shared_ptr<AsyncSocket> AsyncSocket::create(std::weak_ptr<AsyncSocketDelegate> delegate,
                                                 QueueRef delegateQueue) {
    if (!delegateQueue) delegateQueue = MainQueue::shared();
    return std::shared_ptr<AsyncSocket>(
        new AsyncSocket(std::move(delegate), std::move(delegateQueue)));
}

AsyncSocket::AsyncSocket(std::weak_ptr<AsyncSocketDelegate> delegate, QueueRef queue)
    : queue_(std::move(queue)), st_(std::make_unique<State>()), delegate_(std::move(delegate)) {
    st_->ctx = new QObject();
    st_->ctx->moveToThread(queue_->thread());
}

AsyncSocket::~AsyncSocket() {
    gQueuedWritesInProcess -= queuedWrites_.load();  // dropped with the socket
    retireOn(queue_, std::move(st_), fd_);
}

int AsyncSocket::queuedWritesInProcess() { return gQueuedWritesInProcess.load(); }

void AsyncSocket::setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

void AsyncSocket::notify(const std::function<void(AsyncSocketDelegate&)>& call) {
    KELVRA_ASSERT_ON_QUEUE(queue_);
    std::shared_ptr<AsyncSocketDelegate> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d = delegate_.lock();
    }
    if (d) call(*d);
}

// Operations take effect on the queue's thread (see QueuedPump.h).
void AsyncSocket::perform(std::function<void()> op) {
    performOn(queue_, st_->pumpPosted, std::move(op),
              [self = shared_from_this()] { self->pump(); });
}

void AsyncSocket::ensureObjects() {
    State& st = *st_;
    if (st.readNotifier) return;
    std::weak_ptr<AsyncSocket> weak = weak_from_this();
    auto slot = [weak](void (AsyncSocket::*fn)()) {
        return [weak, fn] {
            if (auto self = weak.lock()) (self.get()->*fn)();
        };
    };
    st.readNotifier = new QSocketNotifier(QSocketNotifier::Read, st.ctx);
    st.writeNotifier = new QSocketNotifier(QSocketNotifier::Write, st.ctx);
    st.readNotifier->setEnabled(false);
    st.writeNotifier->setEnabled(false);
    QObject::connect(st.readNotifier, &QSocketNotifier::activated, st.ctx,
                     slot(&AsyncSocket::onReadable));
    QObject::connect(st.writeNotifier, &QSocketNotifier::activated, st.ctx,
                     slot(&AsyncSocket::onWritable));

    auto makeTimer = [&](int code) {
        auto* t = new QTimer(st.ctx);
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
        QObject::connect(t, &QTimer::timeout, st.ctx, [weak, code] {
            if (auto self = weak.lock()) self->closeWithError(socketError(code));
        });
        return t;
    };
    st.connectTimer = makeTimer(SocketErrorCode::ConnectTimeout);
    st.readTimer = makeTimer(SocketErrorCode::ReadTimeout);
    st.writeTimer = makeTimer(SocketErrorCode::WriteTimeout);
}

bool AsyncSocket::connectToHost(const QString& host, quint16 port, double timeoutSeconds,
                                QString* errorOut) {
    quint32 address = 0;
    if (!parseIPv4(host, &address)) {
        if (errorOut) *errorOut = QStringLiteral("Not an IPv4 address: \"%1\"").arg(host);
        return false;
    }
    int expected = Idle;
    if (!status_.compare_exchange_strong(expected, Connecting)) {
        if (errorOut)
            *errorOut = QStringLiteral("Attempting to connect while connected or connecting");
        return false;
    }
    perform([this, address, port, timeoutSeconds] { startConnect(address, port, timeoutSeconds); });
    return true;
}

void AsyncSocket::startConnect(quint32 addressBE, quint16 port, double timeout) {
    if (status_ != Connecting || fd_ >= 0) return;  // disconnected meanwhile, or already started
    ensureObjects();
    State& st = *st_;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        noteDescriptorShortage("TCP socket", errno);
        closeWithError(socketErrorFromErrno(errno));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressBE;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        closeWithError(socketErrorFromErrno(errno));
        return;
    }
    // Completion (or failure) shows as writability, even when connect() finished at once.
    st.readNotifier->setSocket(fd);
    st.writeNotifier->setSocket(fd);
    st.writeNotifier->setEnabled(true);
    armTimer(st.connectTimer, timeout);
}

void AsyncSocket::finishConnect() {
    State& st = *st_;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    sockaddr_in peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (!err && ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen) < 0) err = errno;
    if (err) {
        closeWithError(socketErrorFromErrno(err));
        return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLen);
    st.connectTimer->stop();
    st.writeNotifier->setEnabled(false);

    const QString host = ipv4Text(peer.sin_addr.s_addr);
    const quint16 port = ntohs(peer.sin_port);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        host_ = host;
    }
    port_ = port;
    localPort_ = ntohs(local.sin_port);
    status_ = Connected;

    const quint64 gen = st.generation;
    notify([&](AsyncSocketDelegate& d) { d.didConnect(*this, host, port); });
    if (gen == st.generation) pump();
}

void AsyncSocket::readData(double timeoutSeconds, long tag) {
    perform([=, this] {
        st_->reads.push_back({State::Read::Available, 0, {}, timeoutSeconds, tag});
    });
}

void AsyncSocket::readDataToLength(qsizetype length, double timeoutSeconds, long tag) {
    perform([=, this] {
        st_->reads.push_back(
            {State::Read::Length, std::max<qsizetype>(length, 0), {}, timeoutSeconds, tag});
    });
}

void AsyncSocket::readDataToData(const QByteArray& terminator, double timeoutSeconds, long tag) {
    const auto kind = terminator.isEmpty() ? State::Read::Available : State::Read::Terminator;
    perform([=, this] { st_->reads.push_back({kind, 0, terminator, timeoutSeconds, tag}); });
}

void AsyncSocket::writeData(const QByteArray& data, double timeoutSeconds, long tag) {
    ++queuedWrites_;
    ++gQueuedWritesInProcess;
    perform([=, this] {
        State& st = *st_;
        st.writes.push_back({data, timeoutSeconds, tag});
        st.writeBytes += data.size();
        // One write, however large, is the caller's own; writes piling up behind it are not.
        if (st.writeBytes > kMaxQueuedWriteBytes && st.writes.size() > 1 && status_ != Idle) {
            KLOG_WARN(
                "{} bytes wait to be written to {}: the peer does not read, the connection "
                "is given up",
                st.writeBytes, connectedHost().toStdString());
            closeWithError(socketError(SocketErrorCode::WriteQueueFull));
        }
    });
}

void AsyncSocket::disconnect() {
    perform([this] { closeWithError({}); });
}

void AsyncSocket::disconnectAfterWriting() {
    perform([this] {
        if (status_ != Idle) st_->closeAfterWrites = true;
    });
}

void AsyncSocket::disconnectAfterReadingAndWriting() {
    perform([this] {
        if (status_ != Idle) st_->closeAfterWrites = st_->closeAfterReads = true;
    });
}

void AsyncSocket::onReadable() {
    KELVRA_ASSERT_ON_QUEUE(queue_);
    State& st = *st_;
    if (status_ != Connected) return;
    int error = 0;
    bool eof = false;
    for (qsizetype total = 0; total < kMaxReadPerWakeup;) {
        const qsizetype old = st.inbox.size();
        st.inbox.resize(old + kReadChunk);
        const ssize_t n = ::recv(fd_, st.inbox.data() + old, kReadChunk, 0);
        st.inbox.resize(old + std::max<ssize_t>(n, 0));
        if (n > 0) {
            total += n;
            if (n < kReadChunk) break;  // drained
        } else if (n == 0) {
            eof = true;
            break;
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
            break;
        }
    }
    const quint64 gen = st.generation;
    pump();  // serve what can be served before reporting an end
    if (gen != st.generation || status_ != Connected) return;
    if (error)
        closeWithError(socketErrorFromErrno(error));
    else if (eof)
        closeWithError(socketError(SocketErrorCode::ClosedByPeer));
}

void AsyncSocket::onWritable() {
    KELVRA_ASSERT_ON_QUEUE(queue_);
    if (status_ == Connecting)
        finishConnect();
    else
        pump();
}

// Serves reads from the inbox and hands writes to the system, calling back for each completed
// request. pumpReads and pumpWrites return false when the connection ended meanwhile.
void AsyncSocket::pump() {
    KELVRA_ASSERT_ON_QUEUE(queue_);
    if (status_ != Connected) return;
    State& st = *st_;
    if (!pumpReads() || !pumpWrites()) return;
    if (st.closeAfterWrites && st.writes.empty() && (!st.closeAfterReads || st.reads.empty())) {
        closeWithError({});
        return;
    }
    updateReadNotifier();
}

bool AsyncSocket::pumpReads() {
    State& st = *st_;
    const quint64 gen = st.generation;
    while (!st.reads.empty()) {
        State::Read& r = st.reads.front();
        if (!r.started) {
            r.started = true;
            armTimer(st.readTimer, r.timeout);
        }
        const qsizetype n = st.match(r);
        if (n < 0) break;
        QByteArray data;
        if (n == st.inbox.size()) {
            data.swap(st.inbox);
        } else {
            data = st.inbox.left(n);
            st.inbox.remove(0, n);
        }
        const long tag = r.tag;
        st.reads.pop_front();
        st.readTimer->stop();
        notify([&](AsyncSocketDelegate& d) { d.didRead(*this, data, tag); });
        if (gen != st.generation) return false;
    }
    return true;
}

bool AsyncSocket::pumpWrites() {
    State& st = *st_;
    const quint64 gen = st.generation;
    // While nothing is read, the peer's close would not be seen: look before writing to it.
    if (!st.writes.empty() && !st.readsWatched() && peerHasEnded(fd_)) {
        closeWithError(peerEndError());
        return false;
    }
    while (!st.writes.empty()) {
        State::Write& w = st.writes.front();
        if (!w.started) {
            w.started = true;
            armTimer(st.writeTimer, w.timeout);
        }
        while (w.offset < w.data.size()) {
            const ssize_t n = ::send(fd_, w.data.constData() + w.offset,
                                     size_t(w.data.size() - w.offset), MSG_NOSIGNAL);
            if (n > 0) {
                w.offset += n;
                st.writeBytes -= n;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                st.writeNotifier->setEnabled(true);  // go on once the system takes more
                return true;
            } else if (n == 0 || errno != EINTR) {
                closeWithError(socketErrorFromErrno(n == 0 ? EPIPE : errno));
                return false;
            }
        }
        const long tag = w.tag;
        st.writes.pop_front();
        --queuedWrites_;
        --gQueuedWritesInProcess;
        st.writeTimer->stop();
        notify([&](AsyncSocketDelegate& d) { d.didWrite(*this, tag); });
        if (gen != st.generation) return false;
    }
    st.writeNotifier->setEnabled(false);
    return true;
}

void AsyncSocket::updateReadNotifier() {
    State& st = *st_;
    const bool want = status_ == Connected && st.readsWatched();
    if (st.readNotifier->isEnabled() != want) st.readNotifier->setEnabled(want);
}

void AsyncSocket::closeWithError(const SocketError& error) {
    KELVRA_ASSERT_ON_QUEUE(queue_);
    if (status_ == Idle) return;
    State& st = *st_;
    ++st.generation;
    if (st.readNotifier) {
        st.readNotifier->setEnabled(false);
        st.writeNotifier->setEnabled(false);
        st.connectTimer->stop();
        st.readTimer->stop();
        st.writeTimer->stop();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        host_.clear();
    }
    port_ = 0;
    localPort_ = 0;
    queuedWrites_ -= static_cast<int>(st.writes.size());
    gQueuedWritesInProcess -= static_cast<int>(st.writes.size());
    st.reads.clear();
    st.writes.clear();
    st.writeBytes = 0;
    st.inbox.clear();
    st.closeAfterWrites = st.closeAfterReads = false;
    // Posted before the socket reads as idle, so that the report comes before anything a new
    // connect started from another thread could report.
    queue_->async([self = shared_from_this(), error] {
        self->notify([&](AsyncSocketDelegate& d) { d.didDisconnect(*self, error); });
    });
    status_ = Idle;
}

bool AsyncSocket::isConnected() const {
    if (status_ != Connected) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0 || !peerHasEnded(fd_)) return true;
    }
    // The peer has ended the connection and the end was not taken in yet (nothing reads while the
    // inbox is full): it is not connected, and the close is reported as if it had been read.
    std::weak_ptr<const AsyncSocket> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = std::const_pointer_cast<AsyncSocket>(weak.lock())) self->noticePeerEnd();
    });
    return false;
}

void AsyncSocket::noticePeerEnd() {
    if (status_ != Connected || !peerHasEnded(fd_)) return;
    // While the socket reads, the end comes in its turn, after the bytes sent before it.
    if (st_->readNotifier->isEnabled()) return;
    closeWithError(peerEndError());
}

SocketError AsyncSocket::peerEndError() const {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err)
        return socketErrorFromErrno(err);
    return socketError(SocketErrorCode::ClosedByPeer);
}
bool AsyncSocket::isDisconnected() const { return status_ == Idle; }

QString AsyncSocket::connectedHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_;
}

quint16 AsyncSocket::connectedPort() const { return port_; }
quint16 AsyncSocket::localPort() const { return localPort_; }

bool AsyncSocket::setOption(int level, int name, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0 && ::setsockopt(fd_, level, name, &value, sizeof value) == 0;
}

int AsyncSocket::kernelQueuedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int bytes = 0;
    if (fd_ < 0 || status_ != Connected || ::ioctl(fd_, SIOCOUTQ, &bytes) < 0) return 0;
    return bytes;
}

int AsyncSocket::kernelUnsentBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int bytes = 0;
    if (fd_ < 0 || status_ != Connected || ::ioctl(fd_, SIOCOUTQNSD, &bytes) < 0) return 0;
    return bytes;
}

std::optional<TcpSendInfo> AsyncSocket::sendInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || status_ != Connected) return std::nullopt;
    return readTcpSendInfo(fd_);
}

bool AsyncSocket::setNoDelay(bool on) { return setOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
bool AsyncSocket::setNotSentLowat(int bytes) {
    return setOption(IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
}

}  // namespace kelvra
