#pragma once
// A mirroring peer for tests of the built-in mirror receiver: the receiver box's side of a mirror
// session, written from the protocol.
//
// - RTSP (TCP 51040): requests with "CSeq", replies read back whole (status line, headers, body of
//   "Content-Length" bytes); OPTIONS with an "Apple-Challenge" whose "Apple-Response" it checks
//   with the public half of the receiver's key: the RSA public operation must give a PKCS#1 type-1
//   block whose data is the challenge, the receiver's IPv4 address (the one connected to) and the
//   receiver's hardware address, zero-filled to 32 bytes; SETUP of stream type 110 and 96 and
//   TEARDOWN with a binary property-list body {"streams": [{"type": T}]}.
// - Stream (TCP 51030): packets behind the 128-byte header (length u32, type u16, zeros, LE).
// - Audio: RTP datagrams (12-byte header, payload) to the data port of the audio SETUP reply.
//
// Plain blocking sockets with time-outs; one thread at a time.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::test {

class FakeMirrorPeer {
public:
    struct Reply {
        int status = 0;
        std::string statusLine;
        std::vector<std::pair<std::string, std::string>> headers;  // in order
        std::string body;
        std::string raw;  // every byte of the reply
        // The first header named `name` (any case), or null.
        const std::string* header(const std::string& name) const;
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // `bindAddress`: the local IPv4 address to connect from (empty: the system's choice).
    FakeMirrorPeer(std::string host, uint16_t rtspPort, uint16_t streamPort,
                   std::string bindAddress = std::string());
    ~FakeMirrorPeer();
    FakeMirrorPeer(const FakeMirrorPeer&) = delete;
    FakeMirrorPeer& operator=(const FakeMirrorPeer&) = delete;

    bool connectRtsp(std::string* why = nullptr);
    void closeRtsp();
    // Sends one request (CSeq added first, then `headers`, then Content-Length with a body) and
    // reads its reply. Nothing when no reply came within `timeoutMs` or the connection closed.
    std::optional<Reply> request(const std::string& method, const std::string& url,
                                 const Headers& headers = {}, const std::string& body = {},
                                 int timeoutMs = 5000);
    // Sends raw bytes on the RTSP connection.
    bool sendRaw(const std::string& bytes);
    // Reads one reply that follows.
    std::optional<Reply> readReply(int timeoutMs = 5000);
    // True when the RTSP connection is closed by the other side within `timeoutMs`.
    bool rtspClosedWithin(int timeoutMs);

    // OPTIONS with a fresh 16-byte challenge; true when the answer verifies.
    bool challenge(const std::string& publicKeyPem, const unsigned char hardwareAddress[6],
                   std::string* why = nullptr);
    // SETUP of type 110: the reply's dataPort.
    std::optional<uint64_t> setupVideo(std::string* why = nullptr);
    // SETUP of type 96: the reply's dataPort and controlPort.
    std::optional<std::pair<uint64_t, uint64_t>> setupAudio(std::string* why = nullptr);
    // TEARDOWN of `type`: true when answered 200 with "Connection: close" and then closed.
    bool teardown(int type, std::string* why = nullptr);

    bool connectStream(std::string* why = nullptr);
    void closeStream();
    // One packet behind its header; false when the send fails.
    bool sendPacket(uint16_t type, const std::string& payload);
    // True when the stream connection is closed by the other side within `timeoutMs`.
    bool streamClosedWithin(int timeoutMs);

    // `count` RTP datagrams (sequence numbers from `firstSeq`) of `payloadBytes` each.
    bool sendAudio(uint16_t dataPort, int count, uint16_t firstSeq = 1, int payloadBytes = 64);

    // A binary property list {"streams": [{"type": type}]}; with `extraKey`, the stream dictionary
    // also holds `extraValue` (a libplist node, taken over) under it.
    static std::string streamsBody(uint64_t type, const char* extraKey = nullptr,
                                   void* extraValue = nullptr);
    // The streams[0] dictionary's unsigned integers of a binary property list reply.
    static std::vector<std::pair<std::string, uint64_t>> streamValues(const std::string& body);

    int rtspSocket() const { return rtsp_; }
    int streamSocket() const { return stream_; }

private:
    // A socket bound to the local address asked for.
    int openSocket(int type, std::string* why);
    sockaddr_in hostAddress(uint16_t port) const;
    int connectTo(uint16_t port, std::string* why);

    std::string host_, bind_;
    uint16_t rtspPort_, streamPort_;
    int rtsp_ = -1, stream_ = -1;
    int cseq_ = 0;
    std::string pending_;  // bytes read past the last reply
};

}  // namespace kelvra::test
