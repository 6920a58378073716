/*
 * Runs a TCP server that exchanges JSON objects, one per line, on a thread of its own. Other
 * threads leave work (bytes to send, a flood, a close, a change of accepting) in members guarded
 * by mutex_ and write to a pipe that wakes the thread; run() takes the work, carries it out and
 * then polls the sockets. Received lines go through handleLine(), which records them and picks the
 * answer from the configuration. The connection list is changed under the mutex while the thread
 * runs, so other threads can count it.
 */
#include "support/FakeMasterControl.h"

#include <QJsonDocument>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvra::test {

// Text that is not a JSON object gives an empty object.
QJsonObject FakeMasterControl::Line::json() const { return QJsonDocument::fromJson(text).object(); }

FakeMasterControl::FakeMasterControl(FakeMasterControlConfig config)
    : config_(std::move(config)), port_(config_.port) {}

FakeMasterControl::~FakeMasterControl() { stop(); }

namespace {
// A TCP socket for `port` on the fake's address that may share the port with the fake's other one.
int sharingSocket(bool anyAddress, quint16 port, sockaddr_in* a) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Both options must be set before bind, and on both sockets, for the listener and the holding
    // socket to be bound to one port together.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    a->sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

bool FakeMasterControl::openListener() {
    sockaddr_in a{};
    listenFd_ = sharingSocket(config_.anyAddress, port_, &a);
    if (listenFd_ < 0) return false;
    if (::listen(listenFd_, 16) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    // With port 0 the kernel chooses one. Keeping it here makes a later reopening use the same
    // port.
    port_ = ntohs(a.sin_port);
    // The holding socket goes only once the listener is bound, so the port is at no moment free.
    if (heldFd_ >= 0) ::close(heldFd_);
    heldFd_ = -1;
    return true;
}

// While it does not accept, the port stays bound by a socket that does not listen: connects are
// refused, and no other program on the machine can take the port meanwhile.
void FakeMasterControl::closeListener(bool holdPort) {
    if (listenFd_ < 0) return;
    sockaddr_in a{};
    if (holdPort && heldFd_ < 0) heldFd_ = sharingSocket(config_.anyAddress, port_, &a);
    ::close(listenFd_);
    listenFd_ = -1;
}

bool FakeMasterControl::start(QString* error) {
    // Both pipe ends are non-blocking: the loop that drains it ends when it is empty, and wake()
    // cannot hang on a full one.
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0 || !openListener()) {
        if (error) *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void FakeMasterControl::stop() {
    // The exchange lets only one call do the cleanup, so the destructor may follow an explicit
    // stop().
    if (!running_.exchange(false)) return;
    // Ends a poll in progress, so the join does not wait for its timeout.
    wake();
    if (thread_.joinable()) thread_.join();
    closeListener();
    if (heldFd_ >= 0) ::close(heldFd_);
    heldFd_ = -1;
    for (Conn& c : conns_) ::close(c.fd);
    conns_.clear();
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

void FakeMasterControl::wake() {
    const char b = 1;
    // The result is ignored because a full pipe already holds bytes that will wake the thread.
    if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], &b, 1);
}

void FakeMasterControl::setConfig(const FakeMasterControlConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes effect with the next line handled; the port in use stays as it is.
    config_ = config;
}

FakeMasterControlConfig FakeMasterControl::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

void FakeMasterControl::push(const QByteArray& line) { pushRaw(line + '\n'); }

// Sends the bytes as they stand, without adding a newline, so a line can be delivered in pieces.
void FakeMasterControl::pushRaw(const QByteArray& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outgoing_.push_back(bytes);
    }
    wake();
}

void FakeMasterControl::flood(const QByteArray& lines) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        floodRequest_ += lines;
        // Counts flood bytes the socket has not yet taken; flush() subtracts as it sends.
        floodLeft_ += lines.size();
    }
    wake();
}

void FakeMasterControl::closeConnections() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeRequested_ = true;
    }
    wake();
}

void FakeMasterControl::setAccepting(bool accepting) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An optional holds the request, so empty means no change; of several calls before the
        // thread looks, the last one counts.
        acceptingRequest_ = accepting;
    }
    wake();
}

std::vector<FakeMasterControl::Line> FakeMasterControl::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<FakeMasterControl::Line> FakeMasterControl::linesWithKey(const QString& key) const {
    std::vector<Line> out;
    // lines() returns a copy, so the parsing happens without the lock.
    for (const Line& l : lines())
        if (l.json().contains(key)) out.push_back(l);
    return out;
}

int FakeMasterControl::openConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(conns_.size());
}

void FakeMasterControl::sendTo(Conn& conn, const QByteArray& bytes) {
    conn.out += bytes;
    flush(conn);
}

// Sends until nothing is left or the socket is full, and returns false only when the connection
// has failed.
bool FakeMasterControl::flush(Conn& conn) {
    constexpr qsizetype kChunk = 16 * 1024;
    for (;;) {
        // A flood chunk once begun goes out whole before anything else, so no line is cut.
        if (conn.chunk.isEmpty() && conn.out.isEmpty() && !conn.flood.isEmpty()) {
            // The chunk ends at the first newline at or after offset 16384: with lines of 1000
            // bytes that newline is at 16999, so the chunk is 17000 bytes. The minimum keeps the
            // search inside a shorter flood.
            qsizetype end = conn.flood.indexOf('\n', std::min(kChunk, conn.flood.size() - 1));
            end = end < 0 ? conn.flood.size() : end + 1;
            conn.chunk = conn.flood.left(end);
            conn.flood.remove(0, end);
        }
        // Ordinary replies go between chunks, so during a flood they wait for at most the rest of
        // the current chunk.
        QByteArray& pending = !conn.chunk.isEmpty() ? conn.chunk : conn.out;
        if (pending.isEmpty()) return true;
        const ssize_t n = ::send(conn.fd, pending.constData(), size_t(pending.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full socket is no failure: the rest stays queued and run() asks poll for POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        if (&pending == &conn.chunk) floodLeft_ -= n;
        pending.remove(0, n);
    }
}

void FakeMasterControl::handleLine(Conn& conn, const QByteArray& line) {
    FakeMasterControlConfig c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({conn.index, line});
        // Copied under the lock, so one answer is built from one configuration even if setConfig()
        // runs meanwhile.
        c = config_;
    }
    // Checked after the recording, so lines received while silent are still kept.
    if (silent_) return;
    const QJsonObject in = QJsonDocument::fromJson(line).object();
    QJsonObject out;
    // The first matching key decides. A line with none of them gets no answer, nor does a cast
    // request when castRequestAnswer is outside 0 to 2.
    if (in.contains("heartbeat")) {
        out = {{"replyHeartbeat", in.value("heartbeat")},
               {"castMode", qint64(c.castMode)},
               {"multiScreen", qint64(c.multiScreen)},
               {"mirrorMode", qint64(c.mirrorMode)},
               {"castState", qint64(c.castState)}};
    } else if (in.contains("reportClientInfo")) {
        out = {{"replyClientInfo", "N"},
               {"deviceName", c.deviceName},
               {"rotation", qint64(c.rotation)},
               {"platform", c.platform},
               {"flavor", c.flavor}};
        if (c.supportMirror) out.insert("supportMirror", qint64(*c.supportMirror));
    } else if (in.contains("requestCast") && c.castRequestAnswer >= 0 && c.castRequestAnswer <= 2) {
        out = {{"replyCastRequest", c.castRequestAnswer}};
    }
    if (!out.isEmpty()) sendTo(conn, QJsonDocument(out).toJson(QJsonDocument::Compact) + '\n');
}

void FakeMasterControl::run() {
    char buf[4096];
    while (running_) {
        // Work handed in by other threads.
        std::vector<QByteArray> outgoing;
        QByteArray flooding;
        bool closeAll = false;
        std::optional<bool> accepting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The work is swapped out so that sending happens without the lock. Pushed bytes are
            // tried before a requested close, so push() followed by closeConnections() sends
            // first.
            outgoing.swap(outgoing_);
            flooding.swap(floodRequest_);
            closeAll = std::exchange(closeRequested_, false);
            accepting = std::exchange(acceptingRequest_, std::nullopt);
        }
        // Goes to the newest connection; with none open, the pushed bytes are discarded.
        if (!outgoing.empty() && !conns_.empty())
            for (const QByteArray& b : outgoing) sendTo(conns_.back(), b);
        if (!flooding.isEmpty() && !conns_.empty()) {
            conns_.back().flood += flooding;
            flush(conns_.back());
        }
        if (closeAll) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Conn& c : conns_) ::close(c.fd);
            conns_.clear();
        }
        if (accepting) {
            // Asking again for a listener that is already open changes nothing.
            if (*accepting && listenFd_ < 0) openListener();
            if (!*accepting) closeListener(true);
        }

        // Rebuilt each round, after the listener may have changed: slot 0 is the pipe, slot 1 the
        // listener if open, and the connections follow.
        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
        const size_t firstConn = fds.size();
        for (const Conn& c : conns_) {
            // POLLOUT is asked for only with data waiting, since an idle socket is nearly always
            // writable and poll would return at once.
            const bool waiting = !c.out.isEmpty() || !c.chunk.isEmpty() || !c.flood.isEmpty();
            fds.push_back({c.fd, short(POLLIN | (waiting ? POLLOUT : 0)), 0});
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        if (fds[0].revents)
            while (::read(wakePipe_[0], buf, sizeof buf) > 0) {}
        if (listenFd_ >= 0 && fds[1].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                // accepted_ keeps counting across closes, so an index is not used twice.
                conns_.push_back({fd, accepted_++, {}, {}, {}, {}});
            }
        }
        // Closing is put off until after the loop, so no descriptor number is reused while `fds`
        // still refers to it.
        std::vector<int> closed;
        for (size_t i = firstConn; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Conn* conn = nullptr;
            // Looked up by descriptor because the accept above may have moved the vector's
            // elements.
            for (Conn& c : conns_)
                if (c.fd == fds[i].fd) conn = &c;
            if (!conn) continue;
            if (fds[i].revents & POLLOUT && !flush(*conn)) {
                closed.push_back(conn->fd);
                continue;
            }
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed.push_back(conn->fd);
                continue;
            }
            conn->inbox.append(buf, n);
            // One read can hold several lines or part of one; what follows the last newline stays
            // in the inbox for the next read.
            for (qsizetype lf = conn->inbox.indexOf('\n'); lf >= 0;
                 lf = conn->inbox.indexOf('\n')) {
                const QByteArray line = conn->inbox.left(lf);
                conn->inbox.remove(0, lf + 1);
                if (!line.trimmed().isEmpty()) handleLine(*conn, line);
            }
        }
        if (!closed.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : closed) {
                ::close(fd);
                std::erase_if(conns_, [fd](const Conn& c) { return c.fd == fd; });
            }
        }
    }
}

}  // namespace kelvra::test
