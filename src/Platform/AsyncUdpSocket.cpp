/*
 * Runs a non-blocking IPv4 UDP socket whose sends and receives happen on one queue and are
 * reported to a weakly held delegate. Public calls take mutex_ to check or create the descriptor,
 * then hand a small operation to perform() together with pump(), which sends from the front of a
 * FIFO and switches the notifiers to match. mutex_ guards delegate_, fd_ and closed_, while the
 * queue's thread works on the sends and notifiers in State. A close is final: closed_ refuses new
 * work at once, and finished stops the queue side when finishClose() runs.
 */
#include "Platform/AsyncUdpSocket.h"
#include "Platform/DescriptorShortage.h"
#include "Platform/QueuedPump.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "Platform/MainQueue.h"
#include "Platform/SocketAddress.h"
#include "Platform/ThreadCheck.h"

namespace kelvra {

namespace {
// Larger than the biggest UDP payload IPv4 can carry (65535 - 20 - 8 = 65507 bytes), so a receive
// does not cut a datagram short.
constexpr int kMaxDatagram = 65536;
// Bounds one run of onReadable() so that a steady stream cannot keep other work off the queue;
// what is left makes the notifier fire again.
constexpr int kMaxReceivesPerWakeup = 64;

bool fail(QString* errorOut, const QString& text) {
    if (errorOut) *errorOut = text;
    return false;
}

// Returns false like fail(), which lets callers write `call == 0 || failErrno(...)` as their
// result.
bool failErrno(QString* errorOut, int err) {
    return fail(errorOut, socketErrorFromErrno(err).message);
}
}  // namespace

struct AsyncUdpSocket::State {
    struct Send {
        QByteArray data;
        sockaddr_in to;
        double timeout;
        long tag;
        unsigned outInterface = 0;  // interface index, 0: the routes decide
        // Set when the datagram first reaches the front, so that a retry after a full buffer does
        // not restart its time-out.
        bool started = false;
    };

    QObject* ctx = nullptr;  // lives on the queue's thread; parent of the notifiers and the timer
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    QTimer* sendTimer = nullptr;
    // Stays set after a close, so code on the queue must check finished before using it.
    int notifierFd = -1;  // the descriptor the notifiers watch, once attached

    std::deque<Send> sends;
    bool receiving = false;
    bool finished = false;  // closed on the queue's thread
    bool pumpPosted = false;
    QByteArray scratch;
};

std::shared_ptr<AsyncUdpSocket> AsyncUdpSocket::create(
    std::weak_ptr<AsyncUdpSocketDelegate> delegate, QueueRef delegateQueue) {
    if (!delegateQueue) delegateQueue = MainQueue::shared();
    return std::shared_ptr<AsyncUdpSocket>(
        new AsyncUdpSocket(std::move(delegate), std::move(delegateQueue)));
}

AsyncUdpSocket::AsyncUdpSocket(std::weak_ptr<AsyncUdpSocketDelegate> delegate, QueueRef queue)
    : queue_(std::move(queue)), st_(std::make_unique<State>()), delegate_(std::move(delegate)) {
    // The object has no parent and is moved by the thread that made it, as Qt requires; its
    // children are made later, on the queue's thread.
    st_->ctx = new QObject();
    st_->ctx->moveToThread(queue_->thread());
}

// The last reference may go on any thread while the Qt objects belong to the queue's, hence the
// hand-over with the queue. After finishClose() fd_ is already -1.
AsyncUdpSocket::~AsyncUdpSocket() { retireOn(queue_, std::move(st_), fd_); }

void AsyncUdpSocket::setDelegate(std::weak_ptr<AsyncUdpSocketDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

void AsyncUdpSocket::notify(const std::function<void(AsyncUdpSocketDelegate&)>& call) {
    KELVRA_ASSERT_ON_QUEUE(queue_);
    std::shared_ptr<AsyncUdpSocketDelegate> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The strong reference keeps the delegate alive during the call. The call itself is made
        // after the lock is released, because a callback may use methods that take mutex_, which
        // is not recursive.
        d = delegate_.lock();
    }
    if (d) call(*d);
}

// The caller holds mutex_. Whichever of bind, option, send or receive comes first creates the
// descriptor, and it then stays the same until the close, which pump() relies on when it keeps a
// copy.
bool AsyncUdpSocket::ensureSocketLocked(QString* errorOut) {
    if (closed_) return fail(errorOut, QStringLiteral("Socket is closed"));
    if (fd_ >= 0) return true;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        noteDescriptorShortage("UDP socket", errno);
        return failErrno(errorOut, errno);
    }
    // Every datagram received tells the interface it arrived on. Should the system refuse, the
    // interface reads as unknown (0).
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    return true;
}

bool AsyncUdpSocket::bindToPort(quint16 port, QString* errorOut) {
    return bindToAddress(QStringLiteral("0.0.0.0"), port, errorOut);
}

bool AsyncUdpSocket::bindToAddress(const QString& address, quint16 port, QString* errorOut) {
    quint32 addressBE = 0;
    if (!parseIPv4(address, &addressBE))
        return fail(errorOut, QStringLiteral("Not an IPv4 address: \"%1\"").arg(address));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureSocketLocked(errorOut)) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressBE;
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ||
           failErrno(errorOut, errno);
}

// Works before a bind because it creates the socket itself; SO_REUSEADDR has to be set before the
// bind it is meant for.
bool AsyncUdpSocket::setOption(int name, int value, QString* errorOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureSocketLocked(errorOut)) return false;
    return ::setsockopt(fd_, SOL_SOCKET, name, &value, sizeof value) == 0 ||
           failErrno(errorOut, errno);
}

bool AsyncUdpSocket::enableReuseAddress(bool on, QString* errorOut) {
    return setOption(SO_REUSEADDR, on, errorOut);
}
bool AsyncUdpSocket::enableBroadcast(bool on, QString* errorOut) {
    return setOption(SO_BROADCAST, on, errorOut);
}

// True means queued, with the outcome following in didSend or didNotSend; false means a host that
// is not IPv4 text or no usable socket, and then no callback comes for the tag.
bool AsyncUdpSocket::sendTo(const QByteArray& data, const QString& host, quint16 port,
                            double timeoutSeconds, long tag, const QString& outInterface) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (!parseIPv4(host, &to.sin_addr.s_addr)) return false;
    // if_nametoindex also gives 0 for a name it does not know, and such a datagram then goes by
    // the routes.
    const unsigned index =
        outInterface.isEmpty() ? 0 : if_nametoindex(outInterface.toUtf8().constData());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ensureSocketLocked(nullptr)) return false;
    }
    perform([=, this] { st_->sends.push_back({data, to, timeoutSeconds, tag, index}); });
    return true;
}

namespace {

// One datagram out, through the interface `outInterface` when it is not 0.
ssize_t sendDatagram(int fd, const QByteArray& data, const sockaddr_in& to, unsigned outInterface) {
    if (outInterface == 0)
        return ::sendto(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to);
    iovec iov{const_cast<char*>(data.constData()), size_t(data.size())};
    // Aligned because the CMSG macros read the buffer as a cmsghdr. CMSG_SPACE counts the trailing
    // padding and CMSG_LEN does not: on 64-bit Linux 32 against 28 bytes for the 12 bytes of
    // in_pktinfo.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // Only the index is filled in; the zero source address leaves that choice to the system.
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(outInterface);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// One datagram in, with its sender and the index of the interface it arrived on (0 when the
// system gave no IP_PKTINFO with it).
ssize_t receiveDatagram(int fd, QByteArray& scratch, sockaddr_in& from,
                        unsigned& arrivalInterface) {
    iovec iov{scratch.data(), size_t(scratch.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    arrivalInterface = 0;
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        arrivalInterface = static_cast<unsigned>(info.ipi_ifindex);
    }
    return n;
}

}  // namespace

bool AsyncUdpSocket::beginReceiving(QString* errorOut) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ensureSocketLocked(errorOut)) return false;
    }
    perform([this] { st_->receiving = true; });
    return true;
}

// Stops reading but not sending. Datagrams that arrive meanwhile wait in the system's buffer as
// far as it has room.
void AsyncUdpSocket::pauseReceiving() {
    perform([this] { st_->receiving = false; });
}

void AsyncUdpSocket::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        // Set before the queue does its part, so isClosed() is true at once and a second close()
        // does nothing, which keeps didClose to one call.
        closed_ = true;
    }
    perform([this] { finishClose(); });
}

bool AsyncUdpSocket::isClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// After a bind to port 0 this gives the port the system picked; an unbound or closed socket gives
// 0.
quint16 AsyncUdpSocket::localPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
    return ntohs(sa.sin_port);
}

// Operations take effect on the queue's thread (see QueuedPump.h).
void AsyncUdpSocket::perform(std::function<void()> op) {
    performOn(queue_, st_->pumpPosted, std::move(op),
              [self = shared_from_this()] { self->pump(); });
}

void AsyncUdpSocket::ensureObjects() {
    State& st = *st_;
    if (!st.readNotifier) {
        // The handlers hold weak references, since a strong one would form a cycle through State
        // and keep the socket alive for good. Locking it also keeps the socket alive while a
        // callback drops the last outside reference.
        std::weak_ptr<AsyncUdpSocket> weak = weak_from_this();
        st.readNotifier = new QSocketNotifier(QSocketNotifier::Read, st.ctx);
        st.writeNotifier = new QSocketNotifier(QSocketNotifier::Write, st.ctx);
        st.readNotifier->setEnabled(false);
        st.writeNotifier->setEnabled(false);
        QObject::connect(st.readNotifier, &QSocketNotifier::activated, st.ctx, [weak] {
            if (auto self = weak.lock()) self->onReadable();
        });
        QObject::connect(st.writeNotifier, &QSocketNotifier::activated, st.ctx, [weak] {
            if (auto self = weak.lock()) self->pump();
        });
        st.sendTimer = new QTimer(st.ctx);
        st.sendTimer->setSingleShot(true);
        QObject::connect(st.sendTimer, &QTimer::timeout, st.ctx, [weak] {
            auto self = weak.lock();
            if (!self || self->st_->sends.empty()) return;
            // The timer runs for the front entry alone and is stopped when that entry leaves, so
            // the front is the one that timed out.
            const long tag = self->st_->sends.front().tag;
            self->st_->sends.pop_front();
            self->notify([&](AsyncUdpSocketDelegate& d) {
                d.didNotSend(*self, tag, socketError(SocketErrorCode::WriteTimeout));
            });
            self->pump();
        });
    }
    if (st.notifierFd < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) {
            st.notifierFd = fd_;
            st.readNotifier->setSocket(fd_);
            st.writeNotifier->setSocket(fd_);
        }
    }
}

void AsyncUdpSocket::pump() {
    KELVRA_ASSERT_ON_QUEUE(queue_);
    State& st = *st_;
    if (st.finished) return;
    ensureObjects();
    // No descriptor yet, as after pauseReceiving() on a fresh socket; a later operation runs
    // pump() again.
    if (st.notifierFd < 0) return;
    bool blocked = false;
    while (!st.sends.empty()) {
        State::Send& s = st.sends.front();
        if (!s.started) {
            s.started = true;
            // Rounds to the nearest millisecond and caps at INT_MAX: 0.0126 s gives 12.6 + 0.5 =
            // 13.1, so 13 ms. A negative time-out leaves the timer off.
            if (s.timeout >= 0)
                st.sendTimer->start(
                    static_cast<int>(std::min(s.timeout * 1000.0 + 0.5, double(INT_MAX))));
            else
                st.sendTimer->stop();
        }
        const ssize_t n = sendDatagram(st.notifierFd, s.data, s.to, s.outInterface);
        const int err = n < 0 ? errno : 0;
        if (err == EINTR) continue;
        // The datagram stays at the front to keep the order, and its timer keeps running until the
        // socket is writable again.
        if (err == EAGAIN || err == EWOULDBLOCK) {
            blocked = true;
            break;
        }
        // Copied because pop_front() destroys the entry that s refers to.
        const long tag = s.tag;
        st.sends.pop_front();
        st.sendTimer->stop();
        if (err)
            notify([&](AsyncUdpSocketDelegate& d) {
                d.didNotSend(*this, tag, socketErrorFromErrno(err));
            });
        else
            notify([&](AsyncUdpSocketDelegate& d) { d.didSend(*this, tag); });
        // The callback may have closed the socket, and the notifiers must not be enabled again
        // after that.
        if (st.finished) return;
    }
    // A UDP socket is writable nearly all the time, so watching it with nothing blocked would wake
    // the queue without end.
    st.writeNotifier->setEnabled(blocked);
    st.readNotifier->setEnabled(st.receiving);
}

void AsyncUdpSocket::onReadable() {
    KELVRA_ASSERT_ON_QUEUE(queue_);
    State& st = *st_;
    if (st.scratch.size() != kMaxDatagram) st.scratch.resize(kMaxDatagram);
    // Both flags are checked again after each callback, so a pause or close made there ends the
    // loop before another datagram is taken.
    for (int i = 0; i < kMaxReceivesPerWakeup && st.receiving && !st.finished; ++i) {
        sockaddr_in from{};
        unsigned arrivalInterface = 0;
        const ssize_t n = receiveDatagram(st.notifierFd, st.scratch, from, arrivalInterface);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // drained; errors of earlier sends reported by the system are of no use here
        }
        // A deep copy, because the next receive overwrites scratch. An empty datagram (n = 0) is
        // delivered too, with empty data.
        const QByteArray data(st.scratch.constData(), n);
        const QString host = ipv4Text(from.sin_addr.s_addr);
        const quint16 port = ntohs(from.sin_port);
        notify([&](AsyncUdpSocketDelegate& d) {
            d.didReceiveOnInterface(*this, data, host, port, arrivalInterface);
        });
    }
    if (!st.finished) st.readNotifier->setEnabled(st.receiving);
}

void AsyncUdpSocket::finishClose() {
    State& st = *st_;
    if (st.finished) return;
    st.finished = true;
    if (st.readNotifier) {
        // The notifiers go off before the descriptor is closed, since the system may give its
        // number to another file right away.
        st.readNotifier->setEnabled(false);
        st.writeNotifier->setEnabled(false);
        st.sendTimer->stop();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Datagrams still waiting are dropped without a didNotSend.
    st.sends.clear();
    st.receiving = false;
    // Posted rather than called, so didClose does not run inside close(); the captured reference
    // keeps the socket alive until then.
    queue_->async([self = shared_from_this()] {
        self->notify([&](AsyncUdpSocketDelegate& d) { d.didClose(*self, SocketError{}); });
    });
}

}  // namespace kelvra
