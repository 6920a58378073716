#pragma once
// A receiver for cast tests: plays the receiver's side of one cast on 127.0.0.1, each port an
// ephemeral one handed to the code under test through the runtime configuration.
//
// - RTSP (in place of TCP 51040): records every request (head, headers in order, body, the body
//   decoded as a property list) and answers like the receiver does: SETUP of the video stream with
//   the video port, SETUP of the audio stream with a data port, OPTIONS (optionally with a body of
//   encoder settings), TEARDOWN (then closes), anything else with a plain 200. On demand it stays
//   silent to a kind of request, sends a reply in two pieces, sends several replies in one write,
//   or closes the connection.
// - Video (in place of TCP 51030): accepts the stream and cuts it into packets behind their
//   128-byte header (length u32, type u16, 2 zero bytes, fraction u32, seconds u32, 112 zero bytes,
//   all little-endian). It can read slowly.
// - Reverse control (in place of TCP 52020): accepts and keeps the connection, and sends it
//   what a test hands to sendRemoteControl.
// - Audio: a UDP socket whose port is the data port of the audio SETUP reply; records datagrams.
//
// Everything runs on a thread of its own; every operation may be called from any thread.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Rtsp/CastPorts.h"

namespace kelvra::test {

class FakeMirrorReceiver {
public:
    enum class Kind { SetupVideo, SetupAudio, Options, SetParameter, Teardown, Other };

    struct Request {
        Kind kind = Kind::Other;
        QByteArray head;  // as received, up to and including the empty line
        QString method;
        QString url;
        QList<QPair<QString, QString>> headers;  // in the order received
        QByteArray body;
        QVariant
            plist;  // the body as a property list: maps, lists, bool, qint64/quint64, QByteArray, QString

        // The value of the first header named `name` (any case); a null string when absent.
        QString header(const QString& name) const;
        // The header names in order.
        QStringList headerNames() const;
        // The first element of the body's "streams" array.
        QVariantMap stream() const;
    };

    struct VideoPacket {
        QByteArray header;  // the 128 header bytes
        quint32 length = 0;
        quint16 type = 0;
        quint32 fraction = 0;
        quint32 seconds = 0;
        bool reservedZero = false;  // bytes 6-7 and 16-127 are all zero
        QByteArray payload;
        std::chrono::steady_clock::time_point received;  // when the last byte arrived
    };

    struct Options {
        int videoReceiveBuffer = 0;  // SO_RCVBUF of the video connection (0: the system's)
        // Where it listens: 127.0.0.1 and ephemeral ports unless given (a fake run in a network
        // namespace of its own listens on every address and on the system's ports).
        bool anyAddress = false;
        CastPorts ports{0, 0, 0};
    };

    FakeMirrorReceiver() : FakeMirrorReceiver(Options{}) {}
    explicit FakeMirrorReceiver(const Options& options);
    ~FakeMirrorReceiver();
    FakeMirrorReceiver(const FakeMirrorReceiver&) = delete;
    FakeMirrorReceiver& operator=(const FakeMirrorReceiver&) = delete;

    quint16 rtspPort() const { return rtspPort_; }
    quint16 videoPort() const { return videoPort_; }
    quint16 remoteControlPort() const { return remotePort_; }
    quint16 audioPort() const { return audioPort_; }
    // The ports to hand to the code under test (RuntimeConfig::cast).
    CastPorts castPorts() const { return {rtspPort_, videoPort_, remotePort_}; }

    // ---- behaviour -------------------------------------------------------------------------------
    // No reply to requests of `kind` while set.
    void setSilent(Kind kind, bool silent);
    // The "dataPort" of the audio SETUP reply: the audio port by default; nullopt leaves it out.
    void setAudioReplyDataPort(std::optional<qint64> port);
    // A body put in every OPTIONS reply from now on (empty: none).
    void setOptionsReplyBody(const QByteArray& body);
    // The next reply to a request of `kind` is held back and written in one write together with the
    // reply that follows it. Calls add up: each names one more reply to hold.
    void joinReplyWithNext(Kind kind);
    // The next reply to a request of `kind` goes out as its first `at` bytes (counted from the end
    // when negative), a pause, then the rest.
    void splitNextReply(Kind kind, qsizetype at, int pauseMs = 60);
    // Replies to requests of `kind` from now on come with a flaw some receivers have.
    enum class ReplyFlaw { None, NoEmptyLine, LengthBeyondBody };
    void setReplyFlaw(Kind kind, ReplyFlaw flaw);
    // Closes every RTSP connection now.
    void closeRtspConnections();
    // From now on (until called with false) every RTSP connection is closed as soon as it is
    // accepted, before anything is read from it: a receiver that drops the cast at once.
    void setDropRtsp(bool drop);
    // Sends `bytes` on every reverse-control connection (in order with earlier sends).
    void sendRemoteControl(const QByteArray& bytes);
    // Reads the video stream at most this fast (0: as fast as it comes).
    void setVideoReadBytesPerSecond(qint64 bytesPerSecond);

    // ---- records ---------------------------------------------------------------------------------
    std::vector<Request> requests() const;
    std::vector<Request> requestsOf(Kind kind) const;
    int requestCount() const;
    int countOf(Kind kind) const;
    std::vector<VideoPacket> videoPackets() const;
    std::vector<QByteArray> audioDatagrams() const;
    int rtspConnectionsAccepted() const { return rtspAccepted_; }
    int rtspConnectionsEnded() const { return rtspEnded_; }  // the code under test's end seen
    int videoConnectionsAccepted() const { return videoAccepted_; }
    // Video connections whose end (the code under test's close) was read, every packet before it
    // recorded.
    int videoConnectionsEnded() const { return videoEnded_; }
    int remoteControlConnectionsAccepted() const { return remoteAccepted_; }

private:
    struct Conn;
    struct Outgoing;

    void run();
    void acceptOn(int listenFd, int kind);
    void readRtsp(Conn& c);
    void parseRtsp(Conn& c);
    void readVideo(Conn& c);
    void answer(Conn& c, const Request& r);
    void queueReply(Conn& c, Kind kind, const QByteArray& reply);
    void flush(Conn& c);
    void closeConn(Conn& c);

    Options options_;
    int rtspListen_ = -1, videoListen_ = -1, remoteListen_ = -1, audioFd_ = -1;
    quint16 rtspPort_ = 0, videoPort_ = 0, remotePort_ = 0, audioPort_ = 0;

    mutable std::mutex mutex_;                  // guards everything below up to the atomics
    std::vector<std::unique_ptr<Conn>> conns_;  // used on the thread only
    std::vector<Request> requests_;
    std::vector<VideoPacket> packets_;
    std::vector<QByteArray> datagrams_;
    bool silent_[6] = {};
    ReplyFlaw flaws_[6] = {};
    std::optional<qint64> audioReplyPort_;
    QByteArray optionsBody_;
    std::vector<Kind> joinKinds_;
    QByteArray joined_;
    std::optional<Kind> splitKind_;
    qsizetype splitAt_ = 0;
    int splitPauseMs_ = 0;
    bool closeRtsp_ = false;
    bool dropRtsp_ = false;
    qint64 videoRate_ = 0;

    std::atomic<int> rtspAccepted_{0}, rtspEnded_{0}, videoAccepted_{0}, videoEnded_{0},
        remoteAccepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kelvra::test
