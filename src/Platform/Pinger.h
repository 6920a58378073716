#pragma once
// ICMP echo to one IPv4 host at a fixed period, with a time-out per echo.
//
// The socket: an ICMP datagram socket (allowed when net.ipv4.ping_group_range includes one of the
// user's groups), else a raw ICMP socket (needs CAP_NET_RAW), else setup() fails.
//
// Every echo is reported once: a reply within the time-out (with its echo time in seconds), or a
// time-out. An echo reply addressed to this pinger that answers no echo in flight (a late or
// repeated reply, or one whose payload differs from what was sent) is an unexpected reply. Other
// ICMP traffic a raw socket sees is ignored.
//
// Threads: the socket, the timers and every delegate call live on the queue given at creation.
// setup() may be called from any thread; startPinging() and stop() too (they take effect on the
// queue). Delegate calls stop at stop(), and when the delegate is gone.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/DispatchQueue.h"

namespace kelvra {

class Pinger;

// One echo: its sequence number, and for a reply the time it took.
struct PingSummary {
    uint16_t sequenceNumber = 0;
    double echoSeconds = 0;  // send to reply, monotonic clock; 0 until a reply arrives
};

class PingerDelegate {
public:
    virtual ~PingerDelegate() = default;
    // The pinger stopped for good after an error it cannot go on from.
    virtual void pingerDidFail(Pinger& pinger, const QString& error) {}
    virtual void pingerDidSend(Pinger& pinger, const PingSummary& summary) {}
    virtual void pingerDidFailToSend(Pinger& pinger, const PingSummary& summary,
                                     const QString& error) {}
    virtual void pingerDidReceiveReply(Pinger& pinger, const PingSummary& summary) {}
    virtual void pingerDidReceiveUnexpectedReply(Pinger& pinger, const PingSummary& summary) {}
    virtual void pingerDidTimeout(Pinger& pinger, const PingSummary& summary) {}
};

class Pinger {
public:
    enum class SocketKind { None, Datagram, Raw };

    // Opens a non-blocking ICMP socket of the given kind and returns its descriptor, or -1 with
    // errno set. Tests replace it to force one kind or a failure.
    using SocketOpener = std::function<int(SocketKind kind)>;
    static int openSystemSocket(SocketKind kind);

    struct Options {
        double timeoutSeconds = 3.0;
        double periodSeconds = 0.9;
        SocketOpener opener;  // openSystemSocket when empty
    };

    // A pinger for `host` (dotted IPv4 text) whose work and delegate calls run on `queue`.
    static std::shared_ptr<Pinger> create(const QString& host,
                                          std::weak_ptr<PingerDelegate> delegate, QueueRef queue,
                                          Options options);
    virtual ~Pinger() = default;

    // Resolves the host and opens the socket; false (with a text in `errorOut`) when either fails.
    virtual bool setup(QString* errorOut = nullptr) = 0;
    // Sends one echo now and then one every period, until stop() or a failure.
    virtual void startPinging() = 0;
    // Stops sending and closes the socket; no delegate call follows.
    virtual void stop() = 0;

    virtual QString host() const = 0;
    // The kind of socket setup() opened (None before, or after a failed setup).
    virtual SocketKind socketKind() const = 0;
};

}  // namespace kelvra
