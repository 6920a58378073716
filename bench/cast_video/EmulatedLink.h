#pragma once
// A network link with a round trip and a rate limit between two network namespaces of the bench,
// for casting over something like Wi-Fi instead of loopback (needs root and the ip command).
//
//   sender's namespace                                   receiver's namespace
//   kb0 10.77.0.1 (tun) --> [delay RTT/2, token bucket, drop-tail queue] --> kb1 10.77.0.2 (tun)
//                       <-- [delay RTT/2]                                <--
//
// The kernel here has no netem queue discipline, so the link is a thread of the bench that moves
// every IP packet from one tun device to the other: a packet leaves the token bucket once the
// packets before it have left at the given rate, is dropped when it would wait longer than the
// queue allows (like tbf's latency), and arrives half a round trip later. The return direction
// (acknowledgements) is only delayed. Both namespaces get the TCP congestion control the shape
// names, not the host's default: a namespace otherwise starts with the host's, which a test machine
// may have set to something a user's machine does not run.
//
// Sockets belong to the namespace of the thread that makes them: enter() runs the calling thread
// in one of the two namespaces until the returned scope ends.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace bench {

class EmulatedLink {
public:
    struct Shape {
        int roundTripMs = 20;
        double megabitsPerSecond = 50;
        int queueMs = 50;  // longest wait in the token bucket before a packet is dropped
        // TCP congestion control of both namespaces, the first one the system lets a namespace
        // use ('|'-separated; empty: what a new namespace gets, the host's default).
        std::string congestionControl = "cubic|reno";
    };

    EmulatedLink() = default;
    ~EmulatedLink();
    EmulatedLink(const EmulatedLink&) = delete;
    EmulatedLink& operator=(const EmulatedLink&) = delete;

    // Makes the namespaces, the devices and the thread; false with error() on failure.
    bool start(const Shape& shape);
    void stop();
    const std::string& error() const { return error_; }

    static constexpr const char* kReceiverAddress = "10.77.0.2";

    // Runs the calling thread in the sender's or the receiver's namespace while the scope lives.
    class Scope {
    public:
        Scope(Scope&& other) noexcept : saved_(other.saved_) { other.saved_ = -1; }
        ~Scope();

    private:
        friend class EmulatedLink;
        explicit Scope(int saved) : saved_(saved) {}
        int saved_ = -1;
    };
    Scope enterSender() const { return enter(senderNs_); }
    Scope enterReceiver() const { return enter(receiverNs_); }

    // Packets dropped by the queue so far.
    long dropped() const { return dropped_.load(); }
    // The congestion control the namespaces use.
    const std::string& congestionControl() const { return congestionControl_; }
    // Processor time of the link's thread so far, ms.
    double threadCpuMs() const { return cpuMs_.load(); }

private:
    static Scope enter(const std::string& ns);
    void run();

    Shape shape_;
    std::string senderNs_, receiverNs_, error_, congestionControl_;
    int tunSender_ = -1, tunReceiver_ = -1, wake_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> dropped_{0};
    std::atomic<double> cpuMs_{0};
    std::thread thread_;
};

}  // namespace bench
