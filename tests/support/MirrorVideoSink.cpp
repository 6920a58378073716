/*
 * Receives a stream over TCP and cuts it into packets, each a 128-byte header and a payload whose
 * length the header gives. One thread does all the work on connections; other threads leave it a
 * new rate or a close request under the mutex, and an eventfd gets it out of poll(). Reading can
 * be held to a byte rate, so that unread data backs up towards the sender. Finished packets are
 * stored under the same mutex with their arrival time and connection number.
 */
#include "support/MirrorVideoSink.h"
#include "support/ThreadCpuTime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace kelvra::test {

namespace {

// Little-endian: the bytes 00 01 00 00 give 256.
uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// The socket listens and its port is known before the thread starts, so a sender may connect as
// soon as the constructor returns.
MirrorVideoSink::MirrorVideoSink(const Options& options)
    : options_(options), rate_(options.bytesPerSecond) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (options_.receiveBuffer > 0)  // inherited by accepted connections; must precede listen()
        ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer,
                     sizeof options_.receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The address option is in host byte order. The port stays 0, so the system picks a free one
    // and getsockname() below reads it back.
    a.sin_addr.s_addr = htonl(options.bindAddress);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

// stop_ is set before the wake-up, so the loop sees it when poll() returns. The join comes before
// the closes because the thread still uses both descriptors.
MirrorVideoSink::~MirrorVideoSink() {
    stop_ = true;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

// Returns a copy, payloads included, which stays valid while more packets arrive.
std::vector<MirrorVideoSink::Packet> MirrorVideoSink::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

size_t MirrorVideoSink::packetCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
}

// Taken in at the start of the next round of run().
void MirrorVideoSink::setBytesPerSecond(int64_t rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate;
}

void MirrorVideoSink::closeConnection() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeRequested_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void MirrorVideoSink::run() {
    using Clock = std::chrono::steady_clock;
    int conn = -1;
    int connectionNumber = 0;
    std::vector<uint8_t> buffer;  // bytes of the packet being cut
    std::vector<uint8_t> chunk(64 * 1024);
    Clock::time_point rateStart;
    int64_t rateBytes = 0;  // read since rateStart
    // Differs from any rate of 0 or more, so the first round starts the measurement.
    int64_t lastRate = -1;

    auto endConnection = [&](bool byUs) {
        ::close(conn);
        conn = -1;
        // The tail of an unfinished packet must not be joined to the first bytes of the next
        // connection.
        buffer.clear();
        (byUs ? closedHere_ : ended_)++;
        connected_ = false;
    };

    while (!stop_) {
        int64_t rate = 0;
        bool closeNow = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rate = rate_;
            closeNow = closeRequested_;
            // Cleared even when nothing is connected, so a request made then does not hit a later
            // connection.
            closeRequested_ = false;
        }
        if (closeNow && conn >= 0) endConnection(true);
        if (rate != lastRate) {
            // Bytes read at the old rate must not count against the new one.
            rateStart = Clock::now();
            rateBytes = 0;
            lastRate = rate;
        }

        // How much may be read now.
        size_t allowed = chunk.size();
        int waitMs = -1;
        // A rate of 0 or less means no limit: whole chunks are read and poll() waits without a
        // time-out.
        if (rate > 0 && conn >= 0) {
            // A token bucket holding at most 10 ms of the rate: an idle link saves up no more.
            const double elapsed = std::chrono::duration<double>(Clock::now() - rateStart).count();
            const int64_t burst = std::max<int64_t>(4096, rate / 100);
            // Raises the count after a pause so that unused time is lost. At 1,000,000 bytes/s the
            // burst is 10,000: after an idle second the count becomes 990,000 and the budget
            // 10,000, not a million. Below 409,600 bytes/s the floor of 4096 applies.
            rateBytes = std::max(rateBytes, int64_t(elapsed * double(rate)) - burst);
            const int64_t budget = int64_t(elapsed * double(rate)) - rateBytes;
            if (budget <= 0) {
                allowed = 0;
                // With the budget spent, the connection is not polled for data; the short wait
                // lets time earn new budget.
                waitMs = 2;
            } else {
                allowed = std::min<size_t>(allowed, size_t(budget));
            }
        }

        pollfd fds[3] = {
            {wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {conn, short(allowed ? POLLIN : 0), 0}};
        const int n = ::poll(fds, conn >= 0 ? 3 : 2, waitMs);
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            // Reading resets the eventfd counter; otherwise poll() would return at once in every
            // later round.
            uint64_t v;
            (void)!::read(wakeFd_, &v, sizeof v);
        }
        if (fds[1].revents & POLLIN) {
            const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                if (conn >= 0) endConnection(true);  // one connection at a time: the newest
                conn = c;
                ++connectionNumber;
                ++accepted_;
                connected_ = true;
                buffer.clear();
                rateStart = Clock::now();
                rateBytes = 0;
            }
        }
        if (conn >= 0 && allowed && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::recv(conn, chunk.data(), allowed, 0);
            if (got <= 0) {
                // 0 is the sender's orderly end. EAGAIN and EINTR leave the connection open for
                // another try.
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) endConnection(false);
            } else {
                // All packets completed by one read share this time, that of their last bytes and
                // not of their first.
                const auto now = Clock::now();
                bytes_ += uint64_t(got);
                rateBytes += got;
                buffer.insert(buffer.end(), chunk.data(), chunk.data() + got);
                // Cut every complete packet.
                size_t offset = 0;
                std::vector<Packet> done;
                // With 300 bytes buffered and a length of 100, the first packet takes 228; the
                // remaining 72 are less than a header and wait for the next read.
                while (buffer.size() - offset >= 128) {
                    const uint8_t* h = buffer.data() + offset;
                    const uint32_t length = u32(h);
                    // The payload is still incomplete: offset stays at its header, which is parsed
                    // again once more bytes are in.
                    if (buffer.size() - offset - 128 < length) break;
                    Packet p;
                    std::memcpy(p.header.data(), h, 128);
                    p.length = length;
                    p.type = uint16_t(h[4] | h[5] << 8);
                    p.fraction = u32(h + 8);
                    p.seconds = u32(h + 12);
                    // Covers the header bytes with no field of their own here, 6 to 7 and 16 to
                    // 127.
                    p.reservedZero = h[6] == 0 && h[7] == 0 &&
                                     std::all_of(h + 16, h + 128, [](uint8_t b) { return b == 0; });
                    // Without keepPayloads the payload stays empty, but p.length still tells its
                    // size.
                    if (options_.keepPayloads) p.payload.assign(h + 128, h + 128 + length);
                    p.received = now;
                    p.connection = connectionNumber;
                    done.push_back(std::move(p));
                    offset += 128 + length;
                }
                // Erased once after the loop, so the remaining bytes move only once per read.
                buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(offset));
                if (!done.empty()) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    for (Packet& p : done) packets_.push_back(std::move(p));
                }
            }
        }
        // Stored from inside the loop because the figure is for the calling thread.
        cpuMs_ = threadCpuMilliseconds();
    }
    // A connection still open at the stop is closed without being counted as ended by either side.
    if (conn >= 0) ::close(conn);
}

}  // namespace kelvra::test
