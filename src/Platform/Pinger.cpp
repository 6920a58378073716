// ICMP echo over a datagram or raw ICMP socket (see Pinger.h).
//
// Echo request and reply as sent and read here (ICMP header, RFC 792; multi-byte fields big-endian):
//
//   0      1      2             4               6               8                       64
//   +------+------+-------------+---------------+---------------+-----------------------+
//   | type | code |  checksum   |  identifier   |   sequence    |  payload (56 bytes)   |
//   +------+------+-------------+---------------+---------------+-----------------------+
//   type 8 request, 0 reply; code 0. The payload is 8 random bytes of this pinger followed by a
//   fixed pattern; a reply must carry it back unchanged.
//
// A raw socket reads the IPv4 header in front of the ICMP header and sees every ICMP packet of the
// host: only echo replies from the target carrying this pinger's identifier count. A datagram
// socket reads from the ICMP header on, and the kernel sets and matches the identifier itself.
#include "Platform/Pinger.h"

#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/DescriptorShortage.h"
#include "Platform/Log.h"

namespace kelvra {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kPayloadSize = 56;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;

using SteadyClock = std::chrono::steady_clock;

QString errnoText(int error) { return QString::fromLocal8Bit(strerror(error)); }

// The Internet checksum (RFC 1071) over `length` bytes.
uint16_t internetChecksum(const uint8_t* data, size_t length) {
    // Words are added in 32 bits and the carries folded back in afterwards. The words 0xf000 and
    // 0x2000 add up to 0x11000, which folds to 0x1001 and gives the checksum 0xeffe. Summing all
    // three gives 0x1fffe, folded 0xffff, complement 0, which is why a received message is good
    // when this function returns 0 for it.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length & 1) sum += uint32_t(data[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void writeBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xff);
}

// Errors on receive that say something about the network, not about the socket.
bool isTransientReceiveError(int error) {
    // For these onReadable() just returns and leaves the notifier on, so pinging goes on; an error
    // outside this list, EINTR and EAGAIN ends the pinger.
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ETIMEDOUT:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

// setup() may run on the caller's thread; sending, receiving and timeouts run on the queue's
// thread and share State there without a lock, except for the descriptor. Callbacks hold the
// pinger weakly, so pending ones do not keep it alive and do nothing once it is gone. It must be
// owned by a shared_ptr for weak_from_this() to work.
class IcmpPinger final : public Pinger, public std::enable_shared_from_this<IcmpPinger> {
public:
    IcmpPinger(const QString& host, std::weak_ptr<PingerDelegate> delegate, QueueRef queue,
               Options options)
        : host_(host),
          delegate_(std::move(delegate)),
          queue_(std::move(queue)),
          options_(std::move(options)),
          state_(std::make_shared<State>()) {
        if (!options_.opener) options_.opener = &Pinger::openSystemSocket;
        QRandomGenerator* random = QRandomGenerator::global();
        identifier_ = static_cast<uint16_t>(random->bounded(1u << 16));
        // The first 8 bytes tell this pinger's echoes from those of others; from there on each
        // byte is its own index, 8 to 55.
        for (size_t i = 0; i < kPayloadSize; ++i)
            payload_[i] =
                i < 8 ? static_cast<uint8_t>(random->bounded(256u)) : static_cast<uint8_t>(i);
    }

    // The qualified call avoids virtual dispatch during destruction. Off the queue's thread the
    // closing is only posted, and the posted task keeps State alive until it has run.
    ~IcmpPinger() override { IcmpPinger::stop(); }

    // Tries a datagram socket first and a raw one when that fails. A repeated call with an open
    // descriptor succeeds at once; after a failure nothing is kept open, so it can be called
    // again.
    bool setup(QString* errorOut) override {
        std::lock_guard<std::mutex> lock(state_->setupMutex);
        if (state_->fd >= 0) return true;
        auto fail = [&](const QString& why) {
            if (errorOut) *errorOut = why;
            return false;
        };
        in_addr address{};
        if (inet_pton(AF_INET, host_.toLatin1().constData(), &address) != 1)
            return fail(QStringLiteral("not an IPv4 address: %1").arg(host_));
        // Kept in network byte order, as sendto() takes it and recvfrom() reports it, so it is
        // compared without conversion.
        target_ = address.s_addr;

        int fd = options_.opener(SocketKind::Datagram);
        // errno is saved at once because the second opener call may overwrite it, and the message
        // below gives both reasons.
        const int datagramError = fd < 0 ? errno : 0;
        SocketKind kind = SocketKind::Datagram;
        int rawError = 0;
        if (fd < 0) {
            fd = options_.opener(SocketKind::Raw);
            rawError = fd < 0 ? errno : 0;
            kind = SocketKind::Raw;
        }
        if (fd < 0) {
            noteDescriptorShortage("ICMP socket", datagramError);
            noteDescriptorShortage("ICMP socket", rawError);
        }
        if (fd < 0)
            return fail(QStringLiteral("no ICMP socket: datagram: %1; raw: %2")
                            .arg(errnoText(datagramError), errnoText(rawError)));
        // Published under the lock, so a thread that gets this descriptor from currentFd() also
        // sees the matching target_.
        state_->fd = fd;
        kind_.store(kind);
        return true;
    }

    void startPinging() override {
        perform([](IcmpPinger& self) { self.startOnQueue(); });
    }

    // The flag goes up first, so no new delegate call begins while the closing is still waiting in
    // the queue. It is never lowered: a stopped pinger does not start again. Calling this twice is
    // harmless, since close() then finds nothing left to release.
    void stop() override {
        stopped_.store(true);
        std::shared_ptr<State> st = state_;
        if (queue_->isCurrent()) {
            st->close();
        } else {
            queue_->async([st] { st->close(); });
        }
    }

    QString host() const override { return host_; }
    SocketKind socketKind() const override { return kind_.load(); }

private:
    struct Echo {
        uint64_t serial;
        SteadyClock::time_point sentAt;
    };

    // Everything used on the queue's thread. Kept apart from the pinger so that its objects can
    // be destroyed on that thread after the pinger is gone.
    struct State {
        std::mutex setupMutex;  // guards fd while setup() runs on another thread
        int fd = -1;
        std::unique_ptr<QSocketNotifier> notifier;
        std::unique_ptr<QTimer> timer;
        // Echoes sent and not yet settled, by sequence number. A reply or the timeout removes the
        // entry, whichever comes first.
        std::map<uint16_t, Echo> inFlight;
        uint16_t nextSequence = 0;
        uint64_t nextSerial = 0;
        // Set for good by close(), so that a start that runs later creates no notifier or timer.
        bool closed = false;

        // May run inside a callback of the notifier or the timer, so both go later.
        void close() {
            // The notifier must be off before the descriptor is closed below, since the system may
            // give the same number to another file.
            if (notifier) {
                notifier->setEnabled(false);
                notifier.release()->deleteLater();
            }
            if (timer) {
                timer->stop();
                timer.release()->deleteLater();
            }
            inFlight.clear();
            closed = true;
            std::lock_guard<std::mutex> lock(setupMutex);
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    };

    // Runs `op` later on the queue, or not at all if the pinger is gone by then. The locked
    // pointer keeps the pinger alive while `op` runs.
    void perform(std::function<void(IcmpPinger&)> op) {
        std::weak_ptr<IcmpPinger> weak = weak_from_this();
        queue_->async([weak, op = std::move(op)] {
            if (std::shared_ptr<IcmpPinger> self = weak.lock()) op(*self);
        });
    }

    // Calls the delegate directly on the current thread, holding it for the length of the call.
    // The delegate may call stop() from inside, so callers do their bookkeeping in State before
    // notifying.
    void notify(const std::function<void(PingerDelegate&)>& call) {
        if (stopped_.load()) return;
        if (std::shared_ptr<PingerDelegate> d = delegate_.lock()) call(*d);
    }

    int currentFd() {
        std::lock_guard<std::mutex> lock(state_->setupMutex);
        return state_->fd;
    }

    void startOnQueue() {
        State& st = *state_;
        // An existing timer means pinging has already started, so a second startPinging() changes
        // nothing.
        if (stopped_.load() || st.closed || st.timer) return;
        const int fd = currentFd();
        if (fd < 0) return;
        // The notifier and the timer belong to State, which the pinger owns; a strong pointer in
        // their callbacks would be a cycle that keeps all of them alive.
        std::weak_ptr<IcmpPinger> weak = weak_from_this();
        st.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(st.notifier.get(), &QSocketNotifier::activated, [weak] {
            if (std::shared_ptr<IcmpPinger> self = weak.lock()) self->onReadable();
        });
        st.timer = std::make_unique<QTimer>();
        st.timer->setTimerType(Qt::PreciseTimer);
        // Seconds become whole milliseconds, so 1.5 gives 1500.
        st.timer->setInterval(static_cast<int>(std::lround(options_.periodSeconds * 1000)));
        QObject::connect(st.timer.get(), &QTimer::timeout, [weak] {
            if (std::shared_ptr<IcmpPinger> self = weak.lock()) self->sendEcho();
        });
        st.timer->start();
        // The timer first fires after a full period; this sends the first echo right away.
        sendEcho();
    }

    void sendEcho() {
        State& st = *state_;
        const int fd = currentFd();
        if (stopped_.load() || fd < 0) return;
        // The number is used up even when sending fails, and wraps from 65535 to 0.
        const uint16_t sequence = st.nextSequence++;
        uint8_t packet[kHeaderSize + kPayloadSize] = {};
        packet[0] = kEchoRequest;
        packet[1] = 0;
        writeBE16(packet + 4, identifier_);
        writeBE16(packet + 6, sequence);
        std::memcpy(packet + kHeaderSize, payload_, kPayloadSize);
        // Computed last, over the finished packet, while the checksum field is still zero.
        writeBE16(packet + 2, internetChecksum(packet, sizeof packet));

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = target_;
        const SteadyClock::time_point sentAt = SteadyClock::now();
        ssize_t n;
        do {
            n = ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } while (n < 0 && errno == EINTR);
        const PingSummary summary{sequence, 0};
        // A failed send leaves no entry in flight and arms no timeout, so the failure is the only
        // report for this sequence.
        if (n != static_cast<ssize_t>(sizeof packet)) {
            const QString why = n < 0 ? errnoText(errno) : QStringLiteral("short write");
            notify([&](PingerDelegate& d) { d.pingerDidFailToSend(*this, summary, why); });
            return;
        }
        const uint64_t serial = st.nextSerial++;
        // After 65536 sends a sequence returns and replaces any entry left under it. If none
        // failed, sequence 7 first has serial 7 and then 65543, so a timeout armed for the first
        // cannot expire the second.
        st.inFlight[sequence] = Echo{serial, sentAt};
        std::weak_ptr<IcmpPinger> weak = weak_from_this();
        // Not cancelled when the reply arrives; checkTimeout() then finds no entry with this
        // serial and does nothing.
        queue_->after(options_.timeoutSeconds, [weak, sequence, serial] {
            if (std::shared_ptr<IcmpPinger> self = weak.lock())
                self->checkTimeout(sequence, serial);
        });
        notify([&](PingerDelegate& d) { d.pingerDidSend(*this, summary); });
    }

    void checkTimeout(uint16_t sequence, uint64_t serial) {
        State& st = *state_;
        auto it = st.inFlight.find(sequence);
        if (it == st.inFlight.end() || it->second.serial != serial) return;
        // Once erased here, a reply that comes later is reported as unexpected.
        st.inFlight.erase(it);
        const PingSummary summary{sequence, 0};
        notify([&](PingerDelegate& d) { d.pingerDidTimeout(*this, summary); });
    }

    void onReadable() {
        uint8_t buffer[2048];
        // Reads until the socket is empty. The flag and the descriptor are looked at again in each
        // round because a delegate call in handlePacket() may have stopped the pinger.
        while (!stopped_.load()) {
            const int fd = currentFd();
            if (fd < 0) return;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                if (error == EAGAIN || error == EWOULDBLOCK || isTransientReceiveError(error))
                    return;
                const QString why = QStringLiteral("receive failed: %1").arg(errnoText(error));
                KLOG_WARN("pinger for {}: {}", host_.toStdString(), why.toStdString());
                std::shared_ptr<IcmpPinger> keep = shared_from_this();
                // Must come before stop(), since notify() is silent once the pinger is stopped.
                notify([&](PingerDelegate& d) { d.pingerDidFail(*this, why); });
                stop();
                return;
            }
            if (from.sin_family == AF_INET && from.sin_addr.s_addr == target_)
                handlePacket(buffer, static_cast<size_t>(n), SteadyClock::now());
        }
    }

    void handlePacket(const uint8_t* data, size_t length, SteadyClock::time_point receivedAt) {
        if (kind_.load() == SocketKind::Raw) {
            // Skip the IPv4 header; the kernel does not check the ICMP checksum for a raw socket.
            if (length < 20 || (data[0] >> 4) != 4) return;
            // The low four bits give the header length in 4-byte words: 5 means 20 bytes, 15 means
            // 60. Less than 20 is malformed.
            const size_t ipHeader = static_cast<size_t>(data[0] & 0x0f) * 4;
            if (ipHeader < 20 || length < ipHeader + kHeaderSize) return;
            data += ipHeader;
            length -= ipHeader;
            if (internetChecksum(data, length) != 0) return;
            // Requests are dropped here too, such as the pinger's own when the target is this
            // host.
            if (data[0] != kEchoReply || data[1] != 0 || readBE16(data + 4) != identifier_) return;
        } else {
            if (length < kHeaderSize || data[0] != kEchoReply || data[1] != 0) return;
        }
        const uint16_t sequence = readBE16(data + 6);
        // The length is compared first, so memcmp() never reads beyond what was received.
        const bool payloadMatches = length == kHeaderSize + kPayloadSize &&
                                    std::memcmp(data + kHeaderSize, payload_, kPayloadSize) == 0;
        State& st = *state_;
        auto it = st.inFlight.find(sequence);
        // Covers late and repeated replies as well as altered payloads. With a wrong payload the
        // entry stays in flight, so the true reply or the timeout can still settle it.
        if (it == st.inFlight.end() || !payloadMatches) {
            const PingSummary summary{sequence, 0};
            notify([&](PingerDelegate& d) { d.pingerDidReceiveUnexpectedReply(*this, summary); });
            return;
        }
        // Taken before the erase, which invalidates the iterator.
        const double seconds =
            std::chrono::duration<double>(receivedAt - it->second.sentAt).count();
        st.inFlight.erase(it);
        const PingSummary summary{sequence, seconds};
        notify([&](PingerDelegate& d) { d.pingerDidReceiveReply(*this, summary); });
    }

    const QString host_;
    const std::weak_ptr<PingerDelegate> delegate_;
    const QueueRef queue_;
    Options options_;
    std::shared_ptr<State> state_;
    std::atomic<SocketKind> kind_{SocketKind::None};
    std::atomic<bool> stopped_{false};
    in_addr_t target_ = 0;  // written by setup() before any echo is sent
    uint16_t identifier_ = 0;
    uint8_t payload_[kPayloadSize];
};

}  // namespace

// Returns -1 with errno set on failure, for an unusable kind too, because setup() builds its
// message from errno.
int Pinger::openSystemSocket(SocketKind kind) {
    switch (kind) {
    case SocketKind::Datagram:
        return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    case SocketKind::Raw:
        return ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    case SocketKind::None:
        break;
    }
    errno = EINVAL;
    return -1;
}

std::shared_ptr<Pinger> Pinger::create(const QString& host, std::weak_ptr<PingerDelegate> delegate,
                                       QueueRef queue, Options options) {
    // Opens nothing yet: setup() must succeed before startPinging() has any effect.
    return std::make_shared<IcmpPinger>(host, std::move(delegate), std::move(queue),
                                        std::move(options));
}

}  // namespace kelvra
