#pragma once
// The receiving end of a video connection for tests and benchmarks: listens on 127.0.0.1 or a
// given address (an ephemeral port), accepts connections one after another, and cuts the stream into packets behind
// their 128-byte header (length u32, type u16, 2 zero bytes, fraction u32, seconds u32, 112 zero
// bytes, little-endian). It can read slowly (a byte rate) with a small receive buffer, and close
// the connection on demand. Runs on a thread of its own; every operation may be called from any
// thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvra::test {

class MirrorVideoSink {
public:
    struct Options {
        int receiveBuffer = 0;              // SO_RCVBUF of accepted connections (0: the system's)
        int64_t bytesPerSecond = 0;         // read at most this fast (0: as fast as it comes)
        bool keepPayloads = true;           // false: only headers, sizes and times are kept
        uint32_t bindAddress = 0x7f000001;  // IPv4 address to listen on, host order (127.0.0.1)
    };

    struct Packet {
        std::array<uint8_t, 128> header{};
        uint32_t length = 0;
        uint16_t type = 0;
        uint32_t fraction = 0;
        uint32_t seconds = 0;
        bool reservedZero = false;  // bytes 6-7 and 16-127 all zero
        std::vector<uint8_t> payload;
        std::chrono::steady_clock::time_point received;  // when its last byte was read
        int connection = 0;                              // 1 for the first connection accepted
    };

    MirrorVideoSink() : MirrorVideoSink(Options{}) {}
    explicit MirrorVideoSink(const Options& options);
    ~MirrorVideoSink();
    MirrorVideoSink(const MirrorVideoSink&) = delete;
    MirrorVideoSink& operator=(const MirrorVideoSink&) = delete;

    uint16_t port() const { return port_; }

    std::vector<Packet> packets() const;
    size_t packetCount() const;
    uint64_t bytesReceived() const { return bytes_; }
    int connectionsAccepted() const { return accepted_; }
    int connectionsEnded() const { return ended_; }  // ends seen from the sender's side
    bool connected() const { return connected_; }

    void setBytesPerSecond(int64_t rate);
    // Closes the current connection (the sender sees the receiver go).
    void closeConnection();

    // CPU time used by the sink's thread so far, in ms (benchmarks subtract it).
    double threadCpuMs() const { return cpuMs_.load(); }

private:
    void run();

    Options options_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::vector<Packet> packets_;
    int64_t rate_ = 0;
    bool closeRequested_ = false;

    std::atomic<uint64_t> bytes_{0};
    std::atomic<int> accepted_{0}, ended_{0}, closedHere_{0};
    std::atomic<bool> connected_{false};
    std::atomic<double> cpuMs_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kelvra::test
