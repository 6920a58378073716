#pragma once
// A fake receiver for tests, written from the receiver's side of the protocol:
//   - UDP: answers the 50-byte search datagram with "Vorquadel:NAME:PORT:0:0:FEATURES:FPS" (and,
//     as a stranger, may send that reply unasked to one address over and over: sprayTo);
//   - TCP control port: reads framed commands ("WORD\r\nFIELD...\r\n\r\n") and answers
//       auth               -> "auth ok\r\n" (nothing the sender acts on)
//       GETPASSWORDCONFIG  -> "configed password\r\n" when a password is set, else "no password\r\n"
//       getServerInfo      -> {"name": NAME, "feature": "HEX"} on one line, and for a Zopi box a
//                             second line {"productType": TYPE}
//       CHECKPASSWORD      -> "success\r\n" for the right password, else "failed\r\n"
//   - UDP, host preview version 1: answers each "getScreenCap" request (command 26) with the next
//     of its JPEG snapshots, cut into chunks behind the 44-byte header (type 1, total length,
//     chunk index, last index, payload length, rotation 0; big-endian);
// and records every byte it receives: each datagram, and each TCP connection's bytes in order.
//
// It can also play a hostile receiver: push any bytes on its connections (a flood, a line that never
// ends), never read them (its window fills and the sender's writes pile up), close its side while
// the sender has not read what it pushed (the sender's socket sits in CLOSE-WAIT unless it looks),
// and hold connects pending (blackhole) until released, so that a stop can arrive while the
// sender's connect is under way.
//
// It runs on its own thread over plain POSIX sockets, so it shares nothing with the code under
// test. All accessors may be called from any thread.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace kelvra::test {

struct FakeReceiverConfig {
    QString bindAddress = QStringLiteral("127.0.0.1");
    QString tcpBindAddress = QString();  // the control port's address; empty: bindAddress
    quint16 udpPort = 0;                 // 0: an ephemeral port
    quint16 tcpPort = 0;                 // 0: an ephemeral port
    bool udp = true;                     // listen for the search
    bool tcp = true;                     // listen on the control port

    QString name = QStringLiteral("Fake Receiver");
    int64_t features = 0x100;      // castable
    QString password = QString();  // empty: no cast password configured
    QString productType =
        QString();  // a Zopi box's product type ("B2B", "B2C", ...); empty: not a Zopi box
    bool answerSearch = true;
    // Sends its search reply unasked, from the start and every sprayIntervalMs, to this address
    // (port sprayPort), as a stranger that wants to be listed does; empty: never.
    QString sprayTo = QString();
    quint16 sprayPort = 48689;
    int sprayIntervalMs = 20;
    bool answerServerInfo = true;
    // Sends the server information in two writes 10 ms apart, cut inside its JSON object, as a
    // slow link may deliver it.
    bool splitReplies = false;
    // Ends no reply with a line feed, as some receivers do: replies then meet in whatever reads
    // the sender gets.
    bool lineFeeds = true;
    // A Zopi box's product type in the server-information object itself, not on a line of its own.
    bool oneLine = false;
    // Never accepts: the listen queue is filled at start, so every later connect waits until its
    // time-out (a receiver that cannot be reached).
    bool blackhole = false;
    // Reads nothing from its connections once accepted: the sender's writes pile up.
    bool readTcp = true;
    // The snapshots sent in turn for "getScreenCap"; empty: the request is not answered.
    std::vector<QByteArray> screenCaps{};
    int screenCapChunkBytes = 1400;
};

class FakeReceiver {
public:
    explicit FakeReceiver(FakeReceiverConfig config = {});
    ~FakeReceiver();
    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;

    // Binds and starts the thread. False (with a reason) when a socket cannot be bound.
    bool start(QString* error = nullptr);
    void stop();

    quint16 udpPort() const { return udpPort_; }
    quint16 tcpPort() const { return tcpPort_; }
    const FakeReceiverConfig& config() const { return config_; }

    // Sends `bytes` as they stand on every connection open when it is taken (wait for
    // connectionCount() first), from the receiver's thread in order with its replies; a sender
    // that does not read leaves them in its socket.
    void pushRaw(const QByteArray& bytes);
    // Ends its side of every connection (a FIN after what was pushed) without waiting for the
    // sender to read; the connections stay counted and later pushes go nowhere.
    void closeConnections();
    // A blackhole starts accepting: connects held pending complete, and every later one is taken.
    void releaseHeldConnects();

    // The search-reply text this receiver sends.
    QByteArray searchReply() const;

    // What it received so far.
    std::vector<QByteArray> datagrams() const;
    std::vector<QByteArray> connections() const;  // one entry per accepted connection, in order
    int connectionCount() const;
    int openConnectionCount() const { return open_.load(); }  // accepted and not yet closed

    // Called on the receiver's thread for every event, as a line ("udp HEX", "accept N",
    // "tcp N HEX", "close N"); the command-line fake prints them.
    void setEventSink(std::function<void(const QByteArray& line)> sink);

private:
    struct Conn {
        int fd;
        int index;
        QByteArray inbox;          // bytes not yet taken as a whole command
        QByteArray outbox;         // pushed bytes the system has not taken yet
        bool ended = false;        // its side closed
        bool endWhenSent = false;  // its side closes once the system has taken the outbox
    };
    void run();
    QString tcpAddress() const;
    void sprayIfDue(std::chrono::steady_clock::time_point& next);
    void onDatagram();
    void sendScreenCap(const sockaddr_in& to);
    void onAccept();
    bool onReadable(Conn& conn);
    void answer(Conn& conn, const QByteArray& command);
    void send(Conn& conn, QByteArray bytes);
    void emitEvent(const QByteArray& line);
    void wake();
    // Runs `request` under the lock and wakes the receiver's thread to take it in.
    void handOver(const std::function<void()>& request);
    void takeRequests();
    void flushOutbox(Conn& conn);
    void endIfSent(Conn& conn);

    FakeReceiverConfig config_;
    int udpFd_ = -1;
    int tcpFd_ = -1;
    int fillerFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    quint16 udpPort_ = 0;
    quint16 tcpPort_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> open_{0};

    mutable std::mutex mutex_;
    std::vector<QByteArray> datagrams_;
    std::vector<QByteArray> connections_;
    std::function<void(const QByteArray&)> sink_;
    std::vector<Conn> conns_;  // receiver's thread only
    // Work handed in by the test, taken by the receiver's thread (under mutex_).
    std::vector<QByteArray> pushes_;
    bool closeRequested_ = false;
    bool releaseRequested_ = false;
    bool released_ = false;     // receiver's thread only
    size_t nextScreenCap_ = 0;  // receiver's thread only
};

}  // namespace kelvra::test
