/*
 * Drives the client end of a mirror session over blocking IPv4 sockets: an RTSP control
 * connection, a TCP packet stream and RTP datagrams. connectRtsp() has to succeed before a request
 * can be made; request() then writes on rtsp_, and readReply() collects the answer through
 * pending_, which keeps surplus bytes for the next reply. challenge(), the two SETUP methods and
 * teardown() build on request(), and setupAudio() yields the port a caller can hand to
 * sendAudio(). Failures come back as false or as no value, with the reason put in `why` where a
 * method takes one.
 */
#include "support/FakeMirrorPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <plist/plist.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace kelvra::test {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll() takes a negative time-out as "wait for ever"; once the deadline has
// passed, a poll only checks what is there already.
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// send() may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error return; without it SIGPIPE could end the
// whole test process.
bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Waits for the other side's end by reading and throwing away whatever comes first. A reset counts
// as closed, and so does a descriptor that was never opened. The deadline is fixed at the start,
// so arriving data does not extend the wait.
bool closedWithin(int fd, int timeoutMs) {
    if (fd < 0) return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, msLeft(deadline));
        if (r == 0) return false;
        if (r < 0) return errno != EINTR;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

std::string base64Encode(const unsigned char* data, size_t length) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL
    // that its return value leaves out. For 16 bytes that is 25 characters of room, cut to 24
    // afterwards.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(length));
    out.resize(size_t(n));
    return out;
}

// Accepts text whose "=" padding was stripped, since EVP_DecodeBlock takes only multiples of four
// characters. A 256-byte signature sent as 342 characters is filled up to 344 before decoding.
std::string base64Decode(std::string text) {
    while (text.size() % 4) text += '=';
    std::string out(text.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts each padding character as a zero byte of output, so these are taken
    // off again: 344 characters give 258 bytes, and two pads leave 256.
    size_t pads = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pads;
    out.resize(size_t(n) - pads);
    return out;
}

}  // namespace

// The result points into this reply's own header list, so it must not be used after the reply is
// gone.
const std::string* FakeMirrorPeer::Reply::header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
    return nullptr;
}

FakeMirrorPeer::FakeMirrorPeer(std::string host, uint16_t rtspPort, uint16_t streamPort,
                               std::string bindAddress)
    : host_(std::move(host)),
      bind_(std::move(bindAddress)),
      rtspPort_(rtspPort),
      streamPort_(streamPort) {}

FakeMirrorPeer::~FakeMirrorPeer() {
    closeRtsp();
    closeStream();
}

// Returns a descriptor that the caller must close, or -1. The local port stays 0 when binding, so
// the address is fixed while the system still picks the port.
int FakeMirrorPeer::openSocket(int type, std::string* why) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why) *why = strerror(errno);
        return -1;
    }
    if (!bind_.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, bind_.c_str(), &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            // The text is built before close(), which could overwrite errno.
            if (why) *why = "bind " + bind_ + ": " + strerror(errno);
            close(fd);
            return -1;
        }
    }
    return fd;
}

// inet_pton does no name lookup, so host_ has to be a dotted IPv4 address.
sockaddr_in FakeMirrorPeer::hostAddress(uint16_t port) const {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, host_.c_str(), &remote.sin_addr);
    return remote;
}

int FakeMirrorPeer::connectTo(uint16_t port, std::string* why) {
    const int fd = openSocket(SOCK_STREAM, why);
    if (fd < 0) return -1;
    sockaddr_in remote = hostAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0) {
        if (why) *why = "connect " + host_ + ":" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    int one = 1;
    // Turns off Nagle's algorithm, so a small request or packet goes out at once and does not wait
    // for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// An earlier connection is closed first, which also empties pending_; its leftover bytes would
// otherwise be read as the start of a reply on the new connection. cseq_ is kept, so numbering
// runs on across connections.
bool FakeMirrorPeer::connectRtsp(std::string* why) {
    closeRtsp();
    rtsp_ = connectTo(rtspPort_, why);
    return rtsp_ >= 0;
}

void FakeMirrorPeer::closeRtsp() {
    if (rtsp_ >= 0) close(rtsp_);
    rtsp_ = -1;
    pending_.clear();
}

bool FakeMirrorPeer::sendRaw(const std::string& bytes) {
    return rtsp_ >= 0 && sendAll(rtsp_, bytes.data(), bytes.size());
}

// One deadline covers head and body together. Bytes leave pending_ only once a reply is complete,
// so after a time-out partway a later call starts again from the same reply.
std::optional<FakeMirrorPeer::Reply> FakeMirrorPeer::readReply(int timeoutMs) {
    if (rtsp_ < 0) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Adds one read's worth of bytes to pending_; false on a time-out, an error or the end of the
    // connection.
    auto fill = [&]() {
        pollfd p{rtsp_, POLLIN, 0};
        if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = recv(rtsp_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, size_t(n));
        return true;
    };
    size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    Reply reply;
    const std::string head = pending_.substr(0, headEnd);
    size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size()) {
        size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos) lineEnd = head.size();
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (first) {
            reply.statusLine = line;
            // "RTSP/1.0 " is nine characters, so in "RTSP/1.0 200 OK" the code is read from offset
            // 9. A line of twelve characters or fewer leaves the status at 0.
            if (line.size() > 12) reply.status = atoi(line.c_str() + 9);
            first = false;
        } else if (const size_t colon = line.find(": "); colon != std::string::npos) {
            reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        // Steps over the CRLF. The last line has none, so there lineStart lands two past the end
        // of head and the loop stops.
        lineStart = lineEnd + 2;
    }
    // Without a Content-Length the reply is taken to have no body.
    size_t length = 0;
    if (const std::string* cl = reply.header("Content-Length")) length = std::stoul(*cl);
    while (pending_.size() < headEnd + 4 + length)
        if (!fill()) return std::nullopt;
    reply.body = pending_.substr(headEnd + 4, length);
    reply.raw = pending_.substr(0, headEnd + 4 + length);
    // Removes just this reply: a head of 60 bytes, the 4 of the empty line and a body of 20 make
    // 84. Whatever was read beyond that stays for the next call.
    pending_.erase(0, headEnd + 4 + length);
    return reply;
}

// The next reply on the connection is taken as the answer, without comparing its CSeq. Any reply
// still outstanding from sendRaw() should be read first, or it is returned here in place of the
// right one.
std::optional<FakeMirrorPeer::Reply> FakeMirrorPeer::request(const std::string& method,
                                                             const std::string& url,
                                                             const Headers& headers,
                                                             const std::string& body,
                                                             int timeoutMs) {
    std::string text =
        method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    for (const auto& h : headers) text += h.first + ": " + h.second + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    if (!sendRaw(text)) return std::nullopt;
    return readReply(timeoutMs);
}

// Bytes that arrive during the wait are discarded even when the connection stays open, so replies
// still wanted must be read before this call. On success our end is closed too.
bool FakeMirrorPeer::rtspClosedWithin(int timeoutMs) {
    const bool closed = closedWithin(rtsp_, timeoutMs);
    if (closed) closeRtsp();
    return closed;
}

// Sends a random nonce, opens the returned signature with the public key and compares the whole
// block, padding included, with one built here. The RTSP connection must be open, as its remote
// address is part of the signed data.
bool FakeMirrorPeer::challenge(const std::string& publicKeyPem,
                               const unsigned char hardwareAddress[6], std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    const auto reply =
        request("OPTIONS", "*", {{"Apple-Challenge", base64Encode(nonce, sizeof nonce)}});
    if (!reply) return fail("no reply to OPTIONS with a challenge");
    const std::string* answer = reply->header("Apple-Response");
    if (!answer) return fail("no Apple-Response");
    if (reply->header("Public")) return fail("a challenge reply carries Public");
    const std::string signature = base64Decode(*answer);

    // The BIO reads the PEM text in place without copying it. The unique_ptrs release the OpenSSL
    // objects on each early return below.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(publicKeyPem.data(), int(publicKeyPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return fail("the public key does not parse");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    unsigned char block[1024];
    // Goes in as the room in block and comes back as the number of bytes recovered. The 1024 bytes
    // are enough for RSA keys of up to 8192 bits.
    size_t blockLength = sizeof block;
    // With RSA_NO_PADDING OpenSSL leaves the padding bytes in the result, so the comparison below
    // covers them as well as the data.
    if (EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx.get(), block, &blockLength,
                                reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size()) <= 0)
        return fail("the answer does not verify with the public key");
    // 00 01 FF.. 00 | challenge | address | hardware address | zeros to 32 bytes
    // The receiver's own address: the one this peer connected to.
    sockaddr_in receiver{};
    socklen_t receiverLength = sizeof receiver;
    getpeername(rtsp_, reinterpret_cast<sockaddr*>(&receiver), &receiverLength);
    std::string data(reinterpret_cast<const char*>(nonce), sizeof nonce);
    // s_addr is already in network byte order, so its four bytes are copied as they stand. Nonce,
    // address and hardware address make 16 + 4 + 6 = 26 bytes, and the resize adds six zeros.
    data.append(reinterpret_cast<const char*>(&receiver.sin_addr.s_addr), 4);
    data.append(reinterpret_cast<const char*>(hardwareAddress), 6);
    data.resize(32, '\0');
    // For a 2048-bit key the block has 256 bytes: 00 01, then FF at offsets 2 to 222, 00 at 223
    // and the 32 data bytes from 224 on.
    std::string expected(blockLength, '\xff');
    expected[0] = 0;
    expected[1] = 1;
    expected[blockLength - 33] = 0;
    expected.replace(blockLength - 32, 32, data);
    if (std::string(reinterpret_cast<char*>(block), blockLength) != expected)
        return fail("the answer's block is not the challenge, address and hardware address");
    return true;
}

// Each node belongs to the container it was put into, so freeing root frees the whole tree,
// extraValue included; the caller must not touch that node afterwards.
std::string FakeMirrorPeer::streamsBody(uint64_t type, const char* extraKey, void* extraValue) {
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "type", plist_new_uint(type));
    if (extraKey && extraValue)
        plist_dict_set_item(stream, extraKey, static_cast<plist_t>(extraValue));
    plist_t streams = plist_new_array();
    plist_array_append_item(streams, stream);
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "streams", streams);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    // The length is passed explicitly because a binary property list may hold zero bytes.
    std::string out(bin, length);
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

// Gives one entry for each key of the first stream; a value that is not an unsigned integer is
// listed as 0. A body that does not parse or has no such dictionary gives an empty list.
std::vector<std::pair<std::string, uint64_t>> FakeMirrorPeer::streamValues(
    const std::string& body) {
    std::vector<std::pair<std::string, uint64_t>> out;
    plist_t root = nullptr;
    plist_from_bin(body.data(), uint32_t(body.size()), &root);
    if (!root) return out;
    plist_t streams = plist_dict_get_item(root, "streams");
    plist_t first = streams && plist_get_node_type(streams) == PLIST_ARRAY
                        ? plist_array_get_item(streams, 0)
                        : nullptr;
    if (first && plist_get_node_type(first) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(first, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(first, it, &key, &value);
            // A null key marks the end of the dictionary. The key is a copy to be freed on each
            // step, whereas the value still belongs to root.
            if (!key) break;
            uint64_t v = 0;
            if (plist_get_node_type(value) == PLIST_UINT) plist_get_uint_val(value, &v);
            out.emplace_back(key, v);
            free(key);
        }
        free(it);
    }
    plist_free(root);
    return out;
}

// Only reports the port; connectStream() goes to the streamPort_ given at construction.
std::optional<uint64_t> FakeMirrorPeer::setupVideo(std::string* why) {
    const auto reply = request("SETUP", "rtsp://" + host_ + "/1", {}, streamsBody(110));
    if (!reply || reply->status != 200) {
        if (why) *why = "SETUP of the mirror stream failed";
        return std::nullopt;
    }
    for (const auto& [key, value] : streamValues(reply->body))
        if (key == "dataPort") return value;
    if (why) *why = "the SETUP reply lacks dataPort";
    return std::nullopt;
}

std::optional<std::pair<uint64_t, uint64_t>> FakeMirrorPeer::setupAudio(std::string* why) {
    const auto reply = request("SETUP", "rtsp://" + host_ + "/1", {}, streamsBody(96));
    if (!reply || reply->status != 200) {
        if (why) *why = "SETUP of audio failed";
        return std::nullopt;
    }
    // 0 stands for "not found", so a reply that announces port 0 for either one is refused too.
    uint64_t data = 0, control = 0;
    for (const auto& [key, value] : streamValues(reply->body)) {
        if (key == "dataPort") data = value;
        if (key == "controlPort") control = value;
    }
    if (!data || !control) {
        if (why) *why = "the audio SETUP reply lacks its ports";
        return std::nullopt;
    }
    return std::make_pair(data, control);
}

// Checks the status, then the header, then the actual close, and fails at the first that does not
// hold. After success rtsp_ is closed, so further requests need connectRtsp() again.
bool FakeMirrorPeer::teardown(int type, std::string* why) {
    const auto reply =
        request("TEARDOWN", "rtsp://" + host_ + "/1", {}, streamsBody(uint64_t(type)));
    if (!reply || reply->status != 200) {
        if (why) *why = "TEARDOWN not answered";
        return false;
    }
    const std::string* connection = reply->header("Connection");
    if (!connection || *connection != "close") {
        if (why) *why = "TEARDOWN reply without Connection: close";
        return false;
    }
    if (!rtspClosedWithin(5000)) {
        if (why) *why = "the connection stayed open after TEARDOWN";
        return false;
    }
    return true;
}

bool FakeMirrorPeer::connectStream(std::string* why) {
    closeStream();
    stream_ = connectTo(streamPort_, why);
    return stream_ >= 0;
}

void FakeMirrorPeer::closeStream() {
    if (stream_ >= 0) close(stream_);
    stream_ = -1;
}

bool FakeMirrorPeer::sendPacket(uint16_t type, const std::string& payload) {
    if (stream_ < 0) return false;
    std::string packet(128, '\0');
    const uint32_t length = uint32_t(payload.size());
    // Little-endian, and counting the payload without the header: 300 bytes are written as 2C 01
    // 00 00. Bytes 6 to 127 keep their zeros.
    for (int i = 0; i < 4; i++) packet[size_t(i)] = char((length >> (8 * i)) & 0xff);
    packet[4] = char(type & 0xff);
    packet[5] = char(type >> 8);
    packet += payload;
    return sendAll(stream_, packet.data(), packet.size());
}

bool FakeMirrorPeer::streamClosedWithin(int timeoutMs) {
    const bool closed = closedWithin(stream_, timeoutMs);
    if (closed) closeStream();
    return closed;
}

bool FakeMirrorPeer::sendAudio(uint16_t dataPort, int count, uint16_t firstSeq, int payloadBytes) {
    const int fd = openSocket(SOCK_DGRAM, nullptr);
    if (fd < 0) return false;
    sockaddr_in remote = hostAddress(dataPort);
    bool ok = true;
    for (int i = 0; i < count; i++) {
        std::string packet(size_t(12 + payloadBytes), '\0');
        // The cast wraps as RTP sequence numbers do: from 65535, two datagrams carry 65535 and 0.
        const uint16_t seq = uint16_t(firstSeq + i);
        // RTP version 2 without padding, extension or contributing sources; the next byte is
        // payload type 96 with the marker bit clear. The sequence number follows in network byte
        // order.
        packet[0] = char(0x80);
        packet[1] = char(0x60);
        packet[2] = char(seq >> 8);
        packet[3] = char(seq & 0xff);
        // A failed send is remembered and the remaining datagrams still go out. Success means only
        // that the system took them, as UDP does not report delivery.
        if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                   sizeof remote) < 0)
            ok = false;
    }
    close(fd);
    return ok;
}

}  // namespace kelvra::test
