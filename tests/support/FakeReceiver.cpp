/*
 * Plays a receiver on local UDP and TCP sockets, recording what arrives and answering according to
 * its config. start() opens the sockets and launches one thread, whose run() loop polls them and
 * alone touches the connection list while it lives. Incoming bytes go into the mutex-guarded
 * records first, then to the event sink, then to the code that replies. Test calls such as
 * pushRaw() only leave a request under the mutex and write to a pipe that wakes the loop. stop()
 * joins the thread before any descriptor is closed.
 */
#include "support/FakeReceiver.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvra::test {

namespace {

// Call it straight after the failing system call, since it reads errno. It returns false so that
// start() can return its result directly.
bool fail(QString* error, const QString& text) {
    if (error) *error = text + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

// The host has to be a numeric IPv4 address, since inet_pton does no name lookup.
sockaddr_in makeAddress(const QString& host, quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr);
    return a;
}

// Binding to port 0 lets the system choose the port, so the real number has to be read back from
// the socket.
quint16 boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The accept and datagram loops read until the call fails. On a blocking socket the last call
// would hang the receiver's thread instead.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

FakeReceiver::FakeReceiver(FakeReceiverConfig config) : config_(std::move(config)) {}

// Joins the thread before the members it uses are destroyed.
FakeReceiver::~FakeReceiver() { stop(); }

// Uses the port actually bound, so the TCP socket has to be set up first. With name TV, port 5000
// and features 0x1f the reply is "Vorquadel:TV:5000:0:0:1f:1e". The cast keeps the low 32 bits of
// the features, printed as hex without padding.
QByteArray FakeReceiver::searchReply() const {
    return QStringLiteral("Vorquadel:%1:%2:0:0:%3:1e")
        .arg(config_.name)
        .arg(tcpPort_)
        .arg(static_cast<quint32>(config_.features), 0, 16)
        .toUtf8();
}

// The thread starts last, once the descriptors and ports it reads without a lock are final. On
// failure the descriptors opened so far stay in their members, and stop() closes them even though
// no thread ran.
bool FakeReceiver::start(QString* error) {
    if (pipe(wakeFds_) != 0) return fail(error, QStringLiteral("pipe"));
    const int one = 1;
    if (config_.udp) {
        udpFd_ = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(udpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(udpFd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
        sockaddr_in a = makeAddress(config_.bindAddress, config_.udpPort);
        if (bind(udpFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return fail(error, QStringLiteral("udp bind"));
        udpPort_ = boundPort(udpFd_);
        setNonBlocking(udpFd_);
    }
    if (config_.tcp) {
        tcpFd_ = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = makeAddress(tcpAddress(), config_.tcpPort);
        if (bind(tcpFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return fail(error, QStringLiteral("tcp bind"));
        tcpPort_ = boundPort(tcpFd_);
        if (listen(tcpFd_, config_.blackhole ? 0 : 16) != 0)
            return fail(error, QStringLiteral("listen"));
        setNonBlocking(tcpFd_);
        if (config_.blackhole) {
            // One connection fills the queue of a listener that never accepts; the system then
            // drops every later handshake, so a connect waits until its time-out.
            fillerFd_ = socket(AF_INET, SOCK_STREAM, 0);
            // Connects to the bound port, because the configured one may be 0.
            sockaddr_in to = makeAddress(tcpAddress(), tcpPort_);
            ::connect(fillerFd_, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            // Wait for the system to complete it: the queue is full from then on.
            pollfd p{fillerFd_, POLLOUT, 0};
            poll(&p, 1, 2000);
        }
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

// May be called repeatedly and after a failed start. The exchange lets just one call wake and join
// the thread, and the byte in the pipe ends poll at once instead of after its time-out. It must
// not be called from the event sink, which runs on the thread being joined.
void FakeReceiver::stop() {
    if (running_.exchange(false)) {
        const char c = 'x';
        (void)!write(wakeFds_[1], &c, 1);
        thread_.join();
    }
    for (Conn& c : conns_) ::close(c.fd);
    conns_.clear();
    open_ = 0;
    // Setting each descriptor to -1 keeps a second stop() from closing a number the system has
    // since given to something else.
    for (int* fd : {&udpFd_, &tcpFd_, &fillerFd_, &wakeFds_[0], &wakeFds_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::vector<QByteArray> FakeReceiver::datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

// One entry per accepted connection, in accept order, holding the bytes received on it. Entries
// stay after the connection closes.
std::vector<QByteArray> FakeReceiver::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Counts the connections accepted so far, not those still open.
int FakeReceiver::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
}

void FakeReceiver::setEventSink(std::function<void(const QByteArray&)> sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

// Calls a copy of the sink with the mutex released, so the sink may itself call datagrams() or
// connections(), which lock the same mutex.
void FakeReceiver::emitEvent(const QByteArray& line) {
    std::function<void(const QByteArray&)> sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
    }
    if (sink) sink(line);
}

void FakeReceiver::wake() {
    const char c = 'w';
    (void)!write(wakeFds_[1], &c, 1);
}

// The request runs under the mutex, so it must only set members and not call anything that locks
// again. The wake comes after it, so the loop finds the work when it looks.
void FakeReceiver::handOver(const std::function<void()>& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request();
    }
    wake();
}

// Returns before anything is sent. The bytes go out unchanged, without the line feed removal and
// splitting that send() applies to replies, and reach only the connections open when the thread
// takes them in.
void FakeReceiver::pushRaw(const QByteArray& bytes) {
    handOver([&] { pushes_.push_back(bytes); });
}

void FakeReceiver::closeConnections() {
    handOver([&] { closeRequested_ = true; });
}

// Matters for a blackhole receiver: the thread frees the queue and from then on polls the
// listener, so a waiting connect gets in when its system repeats the handshake.
void FakeReceiver::releaseHeldConnects() {
    handOver([&] { releaseRequested_ = true; });
}

// Takes in the work the test handed over, on the receiver's thread.
void FakeReceiver::takeRequests() {
    // The swaps take the work and reset the members in one step, leaving the lock free during the
    // sends. Pushes are handled before a close, so if both are taken in together the pushed bytes
    // still go out, whichever was called first.
    std::vector<QByteArray> pushes;
    bool close = false, release = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pushes.swap(pushes_);
        std::swap(close, closeRequested_);
        std::swap(release, releaseRequested_);
    }
    for (const QByteArray& bytes : pushes) {
        for (Conn& c : conns_) {
            // After a close request nothing more may be queued, or the FIN would be put off again.
            if (c.ended || c.endWhenSent) continue;
            // Appending keeps the order when earlier bytes are still waiting to be sent.
            c.outbox += bytes;
            flushOutbox(c);
        }
    }
    if (close) {
        for (Conn& c : conns_) {
            // The FIN follows what was pushed: it goes once the system has taken all of it.
            c.endWhenSent = true;
            endIfSent(c);
        }
    }
    if (release && !released_) {
        released_ = true;
        if (fillerFd_ >= 0) {
            // The held queue's first entry is the connection that filled it.
            const int filler = accept(tcpFd_, nullptr, nullptr);
            if (filler >= 0) ::close(filler);
            ::close(fillerFd_);
            fillerFd_ = -1;
        }
    }
}

// Called after each step that may have emptied the outbox. The ended flag makes the shutdown and
// its event happen once. Only the sending side is shut, so bytes from the peer are still read
// until it closes too, which then gives the "close" event.
void FakeReceiver::endIfSent(Conn& conn) {
    if (conn.ended || !conn.endWhenSent || !conn.outbox.isEmpty()) return;
    conn.ended = true;
    ::shutdown(conn.fd, SHUT_WR);
    emitEvent("end " + QByteArray::number(conn.index));
}

// Sends what the system takes without waiting. If it takes 4 of 10 bytes and then refuses, the
// other 6 stay in the outbox and make run() ask for POLLOUT, which leads back here.
void FakeReceiver::flushOutbox(Conn& conn) {
    while (!conn.outbox.isEmpty()) {
        const ssize_t n = ::send(conn.fd, conn.outbox.constData(), conn.outbox.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;
        conn.outbox.remove(0, n);
    }
}

QString FakeReceiver::tcpAddress() const {
    return config_.tcpBindAddress.isEmpty() ? config_.bindAddress : config_.tcpBindAddress;
}

// The next time is counted from now, so intervals missed while the thread was busy are not made
// up.
void FakeReceiver::sprayIfDue(std::chrono::steady_clock::time_point& next) {
    if (config_.sprayTo.isEmpty() || udpFd_ < 0 || std::chrono::steady_clock::now() < next) return;
    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.sprayIntervalMs);
    const QByteArray reply = searchReply();
    const sockaddr_in to = makeAddress(config_.sprayTo, config_.sprayPort);
    sendto(udpFd_, reply.constData(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

void FakeReceiver::run() {
    auto nextSpray = std::chrono::steady_clock::now();
    // The time-out is what brings the loop back to sprayIfDue() when no socket has anything to
    // report.
    const int pollMs = config_.sprayTo.isEmpty() ? 200 : config_.sprayIntervalMs;
    while (running_) {
        sprayIfDue(nextSpray);
        std::vector<pollfd> fds;
        // The order matters below: the wake pipe is entry 0, the listening sockets follow up to
        // firstConn, and the connections come after.
        fds.push_back({wakeFds_[0], POLLIN, 0});
        if (udpFd_ >= 0) fds.push_back({udpFd_, POLLIN, 0});
        // A blackhole listener is left out until released, as accepting would empty the queue that
        // has to stay full.
        if (tcpFd_ >= 0 && (!config_.blackhole || released_)) fds.push_back({tcpFd_, POLLIN, 0});
        const size_t firstConn = fds.size();
        for (const Conn& c : conns_) {
            // With reading off, the peer's bytes stay in the system's buffers. Poll reports
            // hang-ups and errors even when no events are asked for.
            short events = config_.readTcp ? POLLIN : 0;
            if (!c.outbox.isEmpty()) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
        }
        if (poll(fds.data(), fds.size(), pollMs) < 0 && errno != EINTR) break;
        if (!running_) break;
        if (fds[0].revents & POLLIN) {
            // The pipe is blocking, so it is read only after POLLIN and just once. Bytes beyond 64
            // merely wake the next poll.
            char drain[64];
            (void)!read(wakeFds_[0], drain, sizeof drain);
        }
        for (size_t i = 1; i < firstConn; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            if (fds[i].fd == udpFd_)
                onDatagram();
            else
                onAccept();
        }
        takeRequests();  // after the accepts: a push goes to every connection accepted so far
        // Descriptors are collected first and erased afterwards, because erasing from conns_
        // inside the loop over it would invalidate that loop. Connections accepted in this round
        // have no entry in fds and are served from the next one.
        std::vector<int> closed;
        for (size_t i = firstConn; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            for (Conn& c : conns_) {
                if (c.fd != fds[i].fd) continue;
                if (fds[i].revents & POLLOUT) {
                    flushOutbox(c);
                    endIfSent(c);
                }
                // When reading, a hang-up also goes through onReadable(), so bytes that arrived
                // before it are recorded before the connection counts as gone.
                const bool gone =
                    config_.readTcp
                        ? (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !onReadable(c)
                        : (fds[i].revents & (POLLHUP | POLLERR)) != 0;
                if (gone) closed.push_back(c.fd);
            }
        }
        for (int fd : closed) {
            for (auto it = conns_.begin(); it != conns_.end(); ++it) {
                if (it->fd != fd) continue;
                emitEvent("close " + QByteArray::number(it->index));
                ::close(fd);
                conns_.erase(it);
                --open_;
                break;
            }
        }
    }
}

void FakeReceiver::onDatagram() {
    for (;;) {
        char buffer[65536];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        // The buffer exceeds the largest UDP datagram, so nothing is cut off.
        const ssize_t n =
            recvfrom(udpFd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        const QByteArray datagram(buffer, n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            datagrams_.push_back(datagram);
        }
        emitEvent("udp " + datagram.toHex());
        // Only the search datagram gets an answer (this also keeps a reply that comes back from
        // being answered).
        const bool isSearch = datagram.size() == 50 && datagram.mid(20, 14) == "FindVorquadel:";
        // The size check comes first, which keeps the access to byte 3 in range.
        const bool isScreenCap =
            datagram.size() == 50 && datagram[3] == 26 && datagram.mid(20, 12) == "getScreenCap";
        if (isScreenCap && !config_.screenCaps.empty()) sendScreenCap(from);
        if (isSearch && config_.answerSearch) {
            const QByteArray reply = searchReply();
            sendto(udpFd_, reply.constData(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   len);
        }
    }
}

// Sends one image as numbered datagrams, each a 44-byte header plus a piece of the image.
// Successive requests step through the configured images and wrap around at the end.
void FakeReceiver::sendScreenCap(const sockaddr_in& to) {
    const QByteArray& jpeg = config_.screenCaps[nextScreenCap_++ % config_.screenCaps.size()];
    const int step = std::max(1, config_.screenCapChunkBytes);
    // Index of the last piece, rounding up: 2500 bytes in steps of 1000 give 3499 / 1000 - 1 = 2,
    // so pieces 0 and 1 carry 1000 bytes and piece 2 carries 500.
    const uint32_t last = uint32_t((jpeg.size() + step - 1) / step - 1);
    const auto be32 = [](QByteArray& b, int at, uint32_t v) {
        // Writes the highest byte first: 0x01020304 becomes 01 02 03 04.
        for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
    };
    for (uint32_t i = 0; i <= last; ++i) {
        const QByteArray payload = jpeg.mid(qsizetype(i) * step, step);
        QByteArray d(44, '\0');
        // Big-endian fields: the image size at 16, this piece's index at 20, the last index at 24
        // and this piece's length at 36. The rest stays zero.
        be32(d, 0, 1);
        be32(d, 16, uint32_t(jpeg.size()));
        be32(d, 20, i);
        be32(d, 24, last);
        be32(d, 36, uint32_t(payload.size()));
        d += payload;
        sendto(udpFd_, d.constData(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
    }
}

void FakeReceiver::onAccept() {
    for (;;) {
        const int fd = accept(tcpFd_, nullptr, nullptr);
        if (fd < 0) return;
        int index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The index is the position of the record added next. Records are never removed, so it
            // stays valid for the connection's whole life.
            index = static_cast<int>(connections_.size());
            connections_.emplace_back();
        }
        conns_.push_back({fd, index, {}, {}, false});
        ++open_;
        emitEvent("accept " + QByteArray::number(index));
    }
}

// Returns false at the end of the stream or on an error, which makes run() close the connection.
// Bytes are recorded before any answer, so a test that has seen a reply also finds its command in
// connections().
bool FakeReceiver::onReadable(Conn& conn) {
    char buffer[65536];
    const ssize_t n = recv(conn.fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    const QByteArray bytes(buffer, n);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[conn.index].append(bytes);
    }
    emitEvent("tcp " + QByteArray::number(conn.index) + " " + bytes.toHex());
    conn.inbox.append(bytes);
    // A command ends at an empty line and may arrive in pieces or together with others.
    // "auth\r\n\r\nCHECK" answers auth and keeps "CHECK" in the inbox until the rest comes.
    for (;;) {
        const qsizetype end = conn.inbox.indexOf("\r\n\r\n");
        if (end < 0) break;
        const QByteArray command = conn.inbox.left(end);
        conn.inbox.remove(0, end + 4);
        answer(conn, command);
    }
    return true;
}

// The first line is the command and the second its argument. Trimming removes the "\r" left by the
// split, and value() gives an empty array for a missing line. An unknown command gets no reply.
void FakeReceiver::answer(Conn& conn, const QByteArray& command) {
    const QList<QByteArray> lines = command.split('\n');
    const QByteArray word = lines.value(0).trimmed();
    const QByteArray field = lines.value(1).trimmed();
    if (word == "auth") {
        send(conn, "auth ok\r\n");
    } else if (word == "GETPASSWORDCONFIG") {
        send(conn, config_.password.isEmpty() ? QByteArray("no password\r\n")
                                              : QByteArray("configed password\r\n"));
    } else if (word == "getServerInfo") {
        if (!config_.answerServerInfo) return;
        QJsonObject info;
        info[QStringLiteral("name")] = config_.name;
        info[QStringLiteral("feature")] =
            QString::number(static_cast<quint32>(config_.features), 16);
        // With oneLine the product type shares the object with the name and features; otherwise it
        // follows as a second JSON object on its own line.
        if (config_.oneLine && !config_.productType.isEmpty())
            info[QStringLiteral("productType")] = config_.productType;
        QByteArray reply = QJsonDocument(info).toJson(QJsonDocument::Compact) + "\n";
        if (!config_.productType.isEmpty() && !config_.oneLine) {
            QJsonObject type;
            type[QStringLiteral("productType")] = config_.productType;
            reply += QJsonDocument(type).toJson(QJsonDocument::Compact) + "\n";
        }
        send(conn, reply);
    } else if (word == "CHECKPASSWORD") {
        send(conn, QString::fromUtf8(field) == config_.password ? QByteArray("success\r\n")
                                                                : QByteArray("failed\r\n"));
    }
}

// Shapes a reply as configured. Without line feeds "auth ok\r\n" goes out as "auth ok", so the
// client cannot rely on a line end.
void FakeReceiver::send(Conn& conn, QByteArray bytes) {
    if (!config_.lineFeeds) bytes.replace("\r\n", "").replace("\n", "");
    const qsizetype brace = bytes.indexOf('{');
    if (!config_.splitReplies || brace < 0) {
        ::send(conn.fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL);
        return;
    }
    // Cuts inside the JSON text, so the client has to join the pieces. For the 8 bytes of {"a":1}
    // and its line feed, the first write ends after 4, just before the colon.
    const qsizetype half = brace + (bytes.size() - brace) / 2;
    ::send(conn.fd, bytes.constData(), half, MSG_NOSIGNAL);
    // The pause gives the first half time to arrive as a read of its own.
    usleep(10000);
    ::send(conn.fd, bytes.constData() + half, bytes.size() - half, MSG_NOSIGNAL);
}

}  // namespace kelvra::test
