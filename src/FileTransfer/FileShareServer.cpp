/*
 * Serves offered files over HTTP to one receiver, from a poll loop on a thread of its own. start()
 * picks the address, listens, starts run() and may then publish the service; stop() takes this
 * down in reverse. A connection passes from acceptSome() through readHead() and writeAnswer() to
 * drain(), with a deadline in each phase. The owner and the thread share the peer and the offers
 * under a mutex, while the connections belong to the thread alone. Without a configured bind
 * address, setPeer() must come before start().
 */
#include "FileTransfer/FileShareServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FileTransfer/ShareRequest.h"
#include "Platform/DescriptorShortage.h"
#include "Platform/Log.h"
#include "Platform/ServicePublisher.h"

namespace kelvra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 64;
// Connections beyond this stay in the kernel's queue, and the next poll reports the listening
// socket again.
constexpr int kAcceptsPerRound = 256;     // then the served connections get their turn
constexpr size_t kSendPerRound = 4 << 20;  // bytes one connection may send before the others
constexpr auto kLinger = std::chrono::seconds(2);  // reading what the peer still sends, at the end
constexpr auto kListenPause = std::chrono::milliseconds(100);  // after an accept that failed
constexpr auto kRefusalLogEvery = std::chrono::seconds(10);

// Takes the address in network byte order, as sockaddr_in holds it.
std::string dotted(in_addr_t addressBE) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addressBE;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Only a full dotted address passes: "192.168.1" gives none. The result is in network byte order,
// so isPeer() can compare it directly with an accepted address.
std::optional<in_addr_t> parseIPv4(const QString& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.toStdString().c_str(), &a) != 1) return std::nullopt;
    return a.s_addr;
}

// The source address the routing table picks for traffic to `peer`: a UDP socket connected to it
// (which sends nothing) is given that address.
std::optional<in_addr_t> addressToward(in_addr_t peer, QString* why) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        noteDescriptorShortage("share server route lookup", errno);
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = peer;
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    std::optional<in_addr_t> result;
    // Connecting a datagram socket only fixes its route and source address, which getsockname()
    // then reads back. It fails when no route leads to the peer.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) == 0)
        result = mine.sin_addr.s_addr;
    else
        *why = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return result;
}

// One connection of the receiver: its head is read, then its answer sent, then it is closed after
// the peer's last bytes (so that unread input does not reset the answer away).
struct Connection {
    // Phases only move forward, and a connection carries one request: after its answer it closes.
    enum class Phase { Head, Answer, Closing };

    int fd = -1;
    std::string peer;
    Phase phase = Phase::Head;
    // Its meaning depends on the phase: the time for the whole head, the time since the answer
    // last moved on, or the end of the lingering.
    Clock::time_point deadline;
    std::string in;
    std::string out;
    size_t outSent = 0;
    int file = -1;
    // sendfile() advances this itself, so the descriptor's own file position plays no part.
    off_t fileOffset = 0;
    uint64_t fileLeft = 0;
    bool done = false;  // to be closed and dropped

    // Owns both descriptors. A copy would close them twice, which is why connections are held by
    // unique_ptr.
    ~Connection() {
        if (file >= 0) ::close(file);
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

FileShareServer::Config FileShareServer::defaultConfig() { return runtimeConfig().fileShare; }

struct FileShareServer::Impl {
    struct Offered {
        std::string file;
        std::string mime;
    };

    Config config;
    int listenFd = -1;
    int wakeFd = -1;
    // Kept open so that one can be freed when no descriptor is left: the connection waiting in the
    // queue is then taken and closed, instead of keeping the loop awake for nothing.
    int spareFd = -1;
    // Joinable from a successful start() until stop() has joined it; isRunning() relies on this.
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::unique_ptr<ServicePublisher> publisher;
    quint16 boundPort = 0;
    QString boundAddress;

    mutable std::mutex mutex;  // peer, offers
    std::optional<in_addr_t> peer;
    std::map<std::string, Offered> offers;

    // The server thread's own.
    std::vector<std::unique_ptr<Connection>> connections;
    Clock::time_point listenPausedUntil;
    uint64_t refusedSinceLog = 0;
    std::optional<Clock::time_point> lastRefusalLog;
    std::string lastRefused;

    // Returns a copy, so the lock is not held while the file is opened and an offer replaced
    // meanwhile does no harm.
    std::optional<Offered> offered(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = offers.find(path);
        if (it == offers.end()) return std::nullopt;
        return it->second;
    }

    bool isPeer(in_addr_t address) {
        std::lock_guard<std::mutex> lock(mutex);
        return peer && *peer == address;
    }

    // Sums up refusals so that a busy stranger cannot flood the log. The first is logged at once;
    // if 50 more follow within 10 seconds, they share one line, written by the first loop round
    // after that time. `force` writes the remainder when the loop ends.
    void logRefusals(Clock::time_point now, bool force) {
        if (refusedSinceLog == 0) return;
        if (!force && lastRefusalLog && now - *lastRefusalLog < kRefusalLogEvery) return;
        KLOG_INFO("share server: closed {} connection(s) from other hosts than the receiver, the "
                  "last from {}",
                  refusedSinceLog, lastRefused);
        refusedSinceLog = 0;
        lastRefusalLog = now;
    }

    void acceptSome(Clock::time_point now) {
        for (int i = 0; i < kAcceptsPerRound; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Saved at once, since the calls below may change errno.
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return;
                // These concern a single call or a connection that is already gone; the next in
                // the queue may be fine.
                if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
                if (noteDescriptorShortage("share server accept", err) && spareFd >= 0) {
                    ::close(spareFd);
                    // The listening socket does not block, so this returns even if the waiting
                    // connection has left meanwhile.
                    const int waiting = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (waiting >= 0) ::close(waiting);
                    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    // With the spare back in place the next shortage can be handled too; without
                    // it, listening pauses.
                    if (spareFd >= 0) continue;
                } else if (err != EMFILE && err != ENFILE) {
                    KLOG_WARN("share server: accept failed ({})", std::strerror(err));
                }
                // The failed connection may still be queued, and poll would report it at once each
                // time. Pausing keeps the loop from spinning while the open connections are still
                // served.
                listenPausedUntil = now + kListenPause;
                return;
            }
            // Checked before a byte is read: only the receiver is served.
            if (len < sizeof from || from.sin_family != AF_INET || !isPeer(from.sin_addr.s_addr)) {
                ::close(fd);
                ++refusedSinceLog;
                lastRefused = from.sin_family == AF_INET ? dotted(from.sin_addr.s_addr) : "?";
                logRefusals(now, false);
                continue;
            }
            // A configured 0 or negative number still allows one connection.
            if (connections.size() >= size_t(std::max(1, config.maxConnections))) {
                ::close(fd);
                KLOG_WARN("share server: the receiver already has {} connections; closed another",
                          connections.size());
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->peer = dotted(from.sin_addr.s_addr);
            // Set once and not extended by arriving bytes, so a head sent in drips must still be
            // complete by then.
            c->deadline = now + std::chrono::milliseconds(config.headTimeoutMs);
            connections.push_back(std::move(c));
        }
    }

    // Opens the offered file of `path` for `c`.
    std::optional<sharehttp::Resource> lookup(Connection& c, const std::string& path) {
        // Called by sharehttp::answer() while readHead() runs. An offer that cannot be opened
        // gives the same empty result as a path that is not offered.
        const std::optional<Offered> o = offered(path);
        if (!o) return std::nullopt;
        const int fd = ::open(o->file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // The checks use the open descriptor, so the size and type belong to the very file that
        // will be sent, even if its path is replaced meanwhile.
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd < 0) noteDescriptorShortage("share server file", errno);
            if (fd >= 0) ::close(fd);
            KLOG_WARN("share server: the offered file can no longer be read");
            return std::nullopt;
        }
        if (c.file >= 0) ::close(c.file);
        c.file = fd;
        return sharehttp::Resource{static_cast<uint64_t>(st.st_size), o->mime};
    }

    // Bytes received after the head are dropped. The range goes into fileOffset and fileLeft:
    // offset 100 and length 50 send bytes 100 to 149.
    void startAnswer(Connection& c, const sharehttp::Answer& a, Clock::time_point now) {
        c.out = a.head;
        c.outSent = 0;
        c.fileOffset = static_cast<off_t>(a.body.offset);
        c.fileLeft = a.body.length;
        // Without a body the file is not needed, so its descriptor is freed before the head goes
        // out.
        if (c.fileLeft == 0 && c.file >= 0) {
            ::close(c.file);
            c.file = -1;
        }
        c.in.clear();
        c.phase = Connection::Phase::Answer;
        c.deadline = now + std::chrono::milliseconds(config.stallTimeoutMs);
    }

    void readHead(Connection& c, Clock::time_point now) {
        char buf[4096];
        // Lets the buffer grow to one byte past the limit, which is how an overlong head is
        // noticed. It is at least 1: asking recv() for 0 bytes would return 0 and look like a
        // closed connection.
        const size_t room = sharehttp::kMaxHeadBytes + 1 - std::min(c.in.size(),
                                                                   sharehttp::kMaxHeadBytes);
        const ssize_t n = ::recv(c.fd, buf, std::min(room, sizeof buf), 0);
        // Zero means the peer closed before its head was complete; errors other than "nothing yet"
        // or an interruption end the connection as well.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            c.done = true;
            return;
        }
        if (n < 0) return;
        c.in.append(buf, size_t(n));
        const size_t length = sharehttp::headLength(c.in);
        // A length of 0 means the head is not complete: wait for more while within the limit,
        // otherwise answer 431.
        if (length == 0 && c.in.size() <= sharehttp::kMaxHeadBytes) return;
        const sharehttp::Answer a =
            length == 0 ? sharehttp::emptyAnswer(431)
                        : sharehttp::answer(std::string_view(c.in).substr(0, length),
                                            [&](const std::string& path) {
                                                return lookup(c, path);
                                            });
        switch (a.status) {
        case 200:
        case 206:
            KLOG_INFO("share server: sending {} bytes of an offered file to {}", a.body.length,
                      c.peer);
            break;
        case 404:
            KLOG_INFO("share server: {} asked for a path not offered", c.peer);
            break;
        default:
            KLOG_INFO("share server: answered {} with {}", c.peer, a.status);
        }
        startAnswer(c, a, now);
    }

    // Sends the head, then the file's bytes, until the socket is full, the round's share is used
    // up or everything is out. Progress is kept in the connection, so the next round goes on from
    // there.
    void writeAnswer(Connection& c, Clock::time_point now) {
        size_t sent = 0;
        // Checked before each send, so the last one may pass the limit: after a head of 300 bytes,
        // sendfile() may still send the full 4 MiB.
        while (sent < kSendPerRound) {
            ssize_t n;
            if (c.outSent < c.out.size()) {
                n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) c.outSent += size_t(n);
            } else if (c.fileLeft > 0) {
                n = ::sendfile(c.fd, c.file, &c.fileOffset,
                               size_t(std::min<uint64_t>(c.fileLeft, kSendPerRound)));
                // End of file with bytes still owed. The head has announced the length, so the
                // answer cannot be completed and the connection is dropped.
                if (n == 0) {
                    KLOG_WARN("share server: the offered file shrank while it was sent");
                    c.done = true;
                    return;
                }
                if (n > 0) c.fileLeft -= uint64_t(n);
            } else {
                // All sent: no more from us, and the peer's last bytes are read until it closes.
                ::shutdown(c.fd, SHUT_WR);
                // Closing at once with unread input could reset the connection and lose the end of
                // the answer at the peer.
                c.phase = Connection::Phase::Closing;
                c.deadline = now + kLinger;
                return;
            }
            if (n < 0) {
                // A full socket or an interruption is no failure; poll tells when to go on.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.done = true;
                return;
            }
            sent += size_t(n);
            // Each bit of progress renews the time, so a slow receiver may take as long as it
            // needs and only a stalled one is closed.
            c.deadline = now + std::chrono::milliseconds(config.stallTimeoutMs);
        }
    }

    // Throws away what the peer still sends. The deadline is left alone, so a peer that keeps
    // sending is cut off when the lingering ends.
    void drain(Connection& c) {
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            c.done = true;
    }

    void run() {
        std::vector<pollfd> fds;
        while (!stopping) {
            Clock::time_point now = Clock::now();
            fds.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            // During a pause the entry below gets descriptor -1, which poll skips, so the other
            // entries keep their places; the wait then ends with the pause.
            const bool listening = now >= listenPausedUntil;
            fds.push_back({listening ? listenFd : -1, POLLIN, 0});
            Clock::time_point wake = listening ? now + std::chrono::seconds(60) : listenPausedUntil;
            for (const auto& c : connections) {
                fds.push_back({c->fd, short(c->phase == Connection::Phase::Answer ? POLLOUT : POLLIN),
                               0});
                // The nearest deadline bounds the wait, since a silent connection causes no event
                // to wake the loop.
                wake = std::min(wake, c->deadline);
            }
            // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the
            // deadline. The lower bound of zero matters because poll takes a negative time as
            // endless.
            const auto waitMs =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration{}));
            const int ready = ::poll(fds.data(), fds.size(), int(waitMs.count()));
            if (ready < 0 && errno != EINTR) {
                KLOG_ERROR("share server: poll failed ({})", std::strerror(errno));
                break;
            }
            if (stopping) break;
            now = Clock::now();
            // Emptied, otherwise the event stays readable and each later poll returns at once.
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                (void)!::read(wakeFd, &v, sizeof v);
            }
            for (size_t i = 0; i < connections.size(); ++i) {
                Connection& c = *connections[i];
                // Entries 0 and 1 are the wake-up and the listening socket, so connection 0 is
                // entry 2. The vector must not change before this loop ends, or events would go to
                // the wrong connection.
                const short ev = fds[i + 2].revents;
                if (ev & POLLNVAL) {
                    c.done = true;
                } else if (ev & (POLLIN | POLLOUT | POLLHUP | POLLERR)) {
                    switch (c.phase) {
                    case Connection::Phase::Head:
                        readHead(c, now);
                        break;
                    case Connection::Phase::Answer:
                        writeAnswer(c, now);
                        break;
                    case Connection::Phase::Closing:
                        drain(c);
                        break;
                    }
                }
                // Tested after the events, so a connection that has just moved on already has its
                // new deadline.
                if (!c.done && now >= c.deadline) {
                    if (c.phase == Connection::Phase::Head)
                        KLOG_INFO("share server: no request from {} in time; closed", c.peer);
                    else if (c.phase == Connection::Phase::Answer)
                        KLOG_WARN("share server: {} took nothing for too long; closed", c.peer);
                    c.done = true;
                }
            }
            // Removed before accepting, so that ended connections no longer count towards the
            // limit.
            std::erase_if(connections, [](const auto& c) { return c->done; });
            if (fds[1].revents & POLLIN) acceptSome(now);
            logRefusals(now, false);
        }
        logRefusals(Clock::now(), true);
        // Closes their sockets and files on this thread, before stop() returns from join().
        connections.clear();
    }

    // Only for when the thread is not running, as it uses these descriptors. Setting -1 makes a
    // second call harmless and keeps a reused number from being closed.
    void closeDescriptors() {
        for (int* fd : {&listenFd, &wakeFd, &spareFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
};

FileShareServer::FileShareServer(Config config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
}

FileShareServer::~FileShareServer() { stop(); }

// Returns true at once when already running, without applying a new peer to the listening address.
// A failure closes what was opened, so start() can be tried again.
bool FileShareServer::start(QString* error) {
    if (isRunning()) return true;
    Impl* impl = impl_.get();
    auto fail = [&](const QString& why) {
        impl->closeDescriptors();
        if (error) *error = why;
        return false;
    };

    std::optional<in_addr_t> address;
    if (!impl->config.bindAddress.isEmpty()) {
        address = parseIPv4(impl->config.bindAddress);
        if (!address) return fail(QStringLiteral("not an IPv4 address: %1")
                                      .arg(impl->config.bindAddress));
    } else {
        std::optional<in_addr_t> peer;
        {
            // Copied under the lock, so that the route lookup below runs without it.
            std::lock_guard<std::mutex> lock(impl->mutex);
            peer = impl->peer;
        }
        if (!peer) return fail(QStringLiteral("no receiver to listen for"));
        QString why;
        address = addressToward(*peer, &why);
        if (!address)
            return fail(QStringLiteral("no address reaches %1 (%2)")
                            .arg(QString::fromStdString(dotted(*peer)), why));
    }
    const QString where = QStringLiteral("%1:%2")
                              .arg(QString::fromStdString(dotted(*address)))
                              .arg(impl->config.port);

    impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listenFd < 0) {
        noteDescriptorShortage("share server socket", errno);
        return fail(QStringLiteral("cannot listen on %1 (%2)")
                        .arg(where, QString::fromLocal8Bit(std::strerror(errno))));
    }
    const int on = 1;
    ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(impl->config.port);
    sa.sin_addr.s_addr = *address;
    socklen_t len = sizeof sa;
    // getsockname() replaces the port asked for with the real one: a configured port 0 lets the
    // kernel choose, and port() then tells the choice.
    if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(impl->listenFd, kBacklog) != 0 ||
        ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return fail(QStringLiteral("cannot listen on %1 (%2)")
                        .arg(where, QString::fromLocal8Bit(std::strerror(errno))));
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) {
        noteDescriptorShortage("share server wake-up", errno);
        return fail(QStringLiteral("cannot make the server's wake-up (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Not having it is no reason to fail: acceptSome() then pauses when descriptors run out.
    impl->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    impl->boundPort = ntohs(sa.sin_port);
    impl->boundAddress = QString::fromStdString(dotted(*address));
    // Still true after an earlier stop(); run() would end at once. It must be reset before the
    // thread starts.
    impl->stopping = false;
    impl->thread = std::thread([impl] {
        // sendfile cannot be told MSG_NOSIGNAL: a receiver that leaves in the middle of a file must
        // give this thread EPIPE, not end the process with SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Blocks the signal for this thread only; the rest of the process keeps its handling.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        impl->run();
    });
    KLOG_INFO("share server: listening on {}:{}", impl->boundAddress.toStdString(),
              impl->boundPort);
    if (impl->config.publish) {
        const QString name = impl->config.serviceName.isEmpty() ? QSysInfo::machineHostName()
                                                                : impl->config.serviceName;
        // Comes after listening has begun, so whoever finds the service can connect, and announces
        // the real port.
        impl->publisher =
            ServicePublisher::publish(name, QStringLiteral("_http._tcp."), impl->boundPort);
    }
    return true;
}

// May be called when nothing runs, as the destructor does. The order matters: the announcement
// goes first, then the thread is woken and joined, and only then are its descriptors closed.
void FileShareServer::stop() {
    Impl* impl = impl_.get();
    impl->publisher.reset();
    if (impl->thread.joinable()) {
        impl->stopping = true;
        const uint64_t one = 1;
        (void)!::write(impl->wakeFd, &one, sizeof one);
        impl->thread.join();
    }
    impl->closeDescriptors();
    impl->boundPort = 0;
    impl->boundAddress.clear();
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Offers must be made again after a restart, whereas the peer stays set.
    impl->offers.clear();
}

bool FileShareServer::isRunning() const { return impl_->thread.joinable(); }

quint16 FileShareServer::port() const { return impl_->boundPort; }

QString FileShareServer::address() const { return impl_->boundAddress; }

// Text that is no IPv4 address clears the peer, and then nobody is accepted. A change counts for
// later connections; those already accepted go on, and the listening address stays as start()
// chose it.
void FileShareServer::setPeer(const QString& address) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->peer = parseIPv4(address);
}

// May be called while the server runs; the next request sees it. A second offer of the same path
// replaces the first. The file is not checked here but opened at each request.
void FileShareServer::offer(const QString& decodedPath, const QString& file,
                            const QString& mimeType) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->offers[decodedPath.toStdString()] = {file.toStdString(), mimeType.toStdString()};
}

}  // namespace kelvra
