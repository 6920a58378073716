#pragma once
// The receiver's side of the master-control channel (TCP, one JSON object per line), for tests.
// It answers as a configured receiver would:
//   {"heartbeat": N}          -> {"replyHeartbeat": N, "castMode": .., "multiScreen": ..,
//                                 "mirrorMode": .., "castState": ..}
//   {"reportClientInfo": "N"} -> {"replyClientInfo": "N", "deviceName": .., "rotation": ..,
//                                 ["supportMirror": ..,] "platform": .., "flavor": ..}
//   {"requestCast": K}        -> {"replyCastRequest": castRequestAnswer} (when it is 0, 1 or 2)
// can push any line to the sender, can flood it (lines sent as fast as the sender takes them, while
// its heartbeats are still read and answered between them), can go silent (reads and records,
// answers nothing), can close every connection and can stop accepting (later connects are refused).
//
// It runs on its own thread over plain POSIX sockets on 127.0.0.1 and an ephemeral port; every
// accessor may be called from any thread.
#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelvra::test {

struct FakeMasterControlConfig {
    int64_t castMode = 1;
    int64_t multiScreen = 0;
    int64_t mirrorMode = 1;
    int64_t castState = 1;
    QString deviceName = QStringLiteral("Fake Receiver");
    int64_t rotation = 0;
    std::optional<int64_t> supportMirror;  // none: the key is left out
    QString platform = QStringLiteral("android");
    QString flavor = QStringLiteral("test");
    int castRequestAnswer = -1;  // 0, 1 or 2 answer requests; anything else: no answer
    // Where it listens: 127.0.0.1 on an ephemeral port unless given.
    bool anyAddress = false;
    quint16 port = 0;
};

class FakeMasterControl {
public:
    struct Line {
        int connection;   // 0 for the first connection accepted, then 1, 2, ...
        QByteArray text;  // without its line feed
        QJsonObject json() const;
    };

    explicit FakeMasterControl(FakeMasterControlConfig config = {});
    ~FakeMasterControl();
    FakeMasterControl(const FakeMasterControl&) = delete;
    FakeMasterControl& operator=(const FakeMasterControl&) = delete;

    bool start(QString* error = nullptr);
    void stop();
    quint16 port() const { return port_; }

    // Changes the answers from now on.
    void setConfig(const FakeMasterControlConfig& config);
    FakeMasterControlConfig config() const;
    // Silent: reads and records, answers nothing.
    void setSilent(bool silent) { silent_ = silent; }
    // Sends `line` (a line feed is added) on the newest open connection.
    void push(const QByteArray& line);
    // Sends raw bytes as they stand (to split a line across writes).
    void pushRaw(const QByteArray& bytes);
    // Sends `lines` (whole lines, each ended by a line feed) on the newest open connection as fast
    // as the sender reads them; answers and pushes go out between them, never inside a line.
    void flood(const QByteArray& lines);
    // Flood bytes not yet handed to the network.
    qsizetype floodLeft() const { return floodLeft_.load(); }
    // Closes every open connection.
    void closeConnections();
    // Stops or resumes accepting: while stopped, connects are refused.
    void setAccepting(bool accepting);

    std::vector<Line> lines() const;
    // The lines whose JSON object has the top-level key `key`.
    std::vector<Line> linesWithKey(const QString& key) const;
    int connectionCount() const { return accepted_.load(); }
    int openConnectionCount() const;

private:
    struct Conn {
        int fd;
        int index;
        QByteArray inbox;
        QByteArray out;    // answers and pushes not yet sent
        QByteArray chunk;  // the part of the flood being sent (whole lines)
        QByteArray flood;  // the rest of the flood
    };
    void run();
    bool openListener();
    void closeListener(bool holdPort = false);
    void handleLine(Conn& conn, const QByteArray& line);
    void sendTo(Conn& conn, const QByteArray& bytes);
    // Sends what waits without blocking; false when the connection failed.
    bool flush(Conn& conn);
    void wake();

    FakeMasterControlConfig config_;
    mutable std::mutex mutex_;  // config_, lines_, conns_ (fds), pending work
    std::vector<Line> lines_;
    std::vector<Conn> conns_;
    std::vector<QByteArray> outgoing_;  // raw bytes for the newest connection
    QByteArray floodRequest_;           // flood lines for the newest connection
    std::atomic<qsizetype> floodLeft_{0};
    bool closeRequested_ = false;
    std::optional<bool> acceptingRequest_;

    std::atomic<bool> silent_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> accepted_{0};
    int listenFd_ = -1;
    int heldFd_ = -1;  // holds the port while not accepting
    int wakePipe_[2] = {-1, -1};
    quint16 port_ = 0;
    std::thread thread_;
};

}  // namespace kelvra::test
