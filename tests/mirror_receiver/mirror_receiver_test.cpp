// The built-in mirror receiver library: its RTSP server (request parser, replies byte for byte,
// the challenge answer checked against OpenSSL, SETUP and TEARDOWN bodies, digest), its stream
// server and deframer, the peer audio path (SDP, RTP ring, session), the logger, the spare pieces
// (RC4, HMAC, AES-CBC, ALAC, service registration), and the application's side (key setting,
// acceptance of the chosen receiver only, port use). Servers run on loopback ports the system
// chooses; the RSA key is made at run time.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <QFile>
#include <QTemporaryDir>
#include <plist/plist.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Global/KelvraGlobal.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/airtune.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/alac.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/base64.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/crypto_extras.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/digest.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/dnssd.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/http_request.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/logger.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/netutils.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/raop.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/raop_buffer.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/rsakey.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/sdp.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/stream_body.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/tcpserver.h"
#include "HostPreview/PreviewVersionTwo/MirrorReceiverHost.h"
#include "Platform/PortUse.h"
#include "Platform/Settings.h"
#include "support/FakeMirrorPeer.h"
#include "support/TestRsaKey.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

using test::FakeMirrorPeer;
using test::TestRsaKey;

// What the callbacks saw, from whichever thread they ran on.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> list;

    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(std::move(e));
        cv.notify_all();
    }
    // Waits until at least `n` events start with `prefix`.
    bool waitForCount(const std::string& prefix, int n, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            int seen = 0;
            for (auto& x : list) seen += x.rfind(prefix, 0) == 0;
            return seen >= n;
        });
    }
    bool waitFor(const std::string& e, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (auto& x : list)
                if (x == e) return true;
            return false;
        });
    }
    int count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& x : list)
            if (x.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        list.clear();
    }
};
Events g_events;

void* cbAudioInit(void*, int bits, int channels, int rate) {
    g_events.add("audio_init " + std::to_string(bits) + " " + std::to_string(channels) + " " +
                 std::to_string(rate));
    return nullptr;
}
void cbAudioProcess(void*, void*, const void*, int len) {
    g_events.add("audio_process " + std::to_string(len));
}
void cbAudioDestroy(void*, void*) { g_events.add("audio_destroy"); }
void cbAudioFlush(void*, void*) { g_events.add("audio_flush"); }
void cbAudioVolume(void*, void*, float v) {
    char text[32];
    snprintf(text, sizeof text, "volume %.1f", double(v));
    g_events.add(text);
}
void cbVideoSetup(const char* ip) { g_events.add(std::string("video_setup ") + ip); }
void cbVideoClose(const char* ip) { g_events.add(std::string("video_close ") + ip); }
void cbHeartbeat(const char* ip) { g_events.add(std::string("heartbeat ") + ip); }
void cbExit(const char* ip, void* ctx) {
    g_events.add(std::string("exit ") + ip + (ctx == &g_events ? " ctx" : " other"));
}

raop_callbacks_t testCallbacks() {
    raop_callbacks_t cbs{};
    cbs.video_setup = cbVideoSetup;
    cbs.video_close = cbVideoClose;
    cbs.mirror_exit = cbExit;
    cbs.video_heartbeat = cbHeartbeat;
    cbs.audio_init = cbAudioInit;
    cbs.audio_process = cbAudioProcess;
    cbs.audio_destroy = cbAudioDestroy;
    cbs.audio_flush = cbAudioFlush;
    cbs.audio_set_volume = cbAudioVolume;
    return cbs;
}

const unsigned char kHw[6] = {0x4B, 0x45, 0x4C, 0x56, 0x52, 0x41};

// A receiver on a loopback port of the system's choice.
class Receiver {
public:
    explicit Receiver(const char* password = nullptr, int (*accept)(void*, const char*) = nullptr) {
        g_events.clear();
        raop_callbacks_t cbs = testCallbacks();
        cbs.accept_peer = accept;
        raop_ = raop_init(10, &cbs, TestRsaKey::shared().privatePem.c_str(), &g_events);
        if (raop_ &&
            raop_start(raop_, &port_, reinterpret_cast<const char*>(kHw), 6, password) != 1)
            port_ = 0;
    }
    ~Receiver() { raop_destroy(raop_); }
    raop_t* raop() { return raop_; }
    uint16_t port() const { return port_; }

private:
    raop_t* raop_ = nullptr;
    unsigned short port_ = 0;
};

// ---- RTSP request parser ----------------------------------------------------------------------

TEST(MirrorRtspParser, CompletesAtEachRequestEndWhateverThePieces) {
    const std::string two =
        "SETUP rtsp://10.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\ncontent-length: 4\r\n\r\nbodyOPTIONS * "
        "RTSP/1.0\r\nCSeq: 4\r\n\r\n";
    for (size_t piece : {size_t(1), size_t(7), size_t(1024)}) {
        http_request_t* r = http_request_init();
        size_t at = 0;
        int left = 0;
        while (at < two.size() && !http_request_is_complete(r)) {
            const int n = int(std::min(piece, two.size() - at));
            left = http_request_add_data(r, two.data() + at, n);
            at += size_t(n);
        }
        ASSERT_TRUE(http_request_is_complete(r)) << piece;
        EXPECT_STREQ(http_request_get_method(r), "SETUP");
        EXPECT_STREQ(http_request_get_url(r), "rtsp://10.0.0.1/1");
        EXPECT_STREQ(http_request_get_header(r, "CSEQ"), "3");
        int len = 0;
        const char* body = http_request_get_data(r, &len);
        EXPECT_EQ(std::string(body, size_t(len)), "body");
        // What follows the request is the next one, untouched.
        EXPECT_EQ(two.substr(at - size_t(left)).rfind("OPTIONS * ", 0), 0u) << piece;
        http_request_destroy(r);
    }
}

TEST(MirrorRtspParser, RefusesWhatIsNotARequest) {
    struct Case {
        const char* bytes;
        const char* error;
    } cases[] = {
        {"options * RTSP/1.0\r\n", "HPE_INVALID_METHOD"},
        {"OPTIONS * RTSP/1\r\n", "HPE_INVALID_VERSION"},
        {"OPTIONS * SIP/1.0\r\n", "HPE_INVALID_VERSION"},
        {"OPTIONS * RTSP/1.0\r\nBad Header: 1\r\n", "HPE_INVALID_HEADER_TOKEN"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: -5\r\n\r\n", "HPE_INVALID_CONTENT_LENGTH"},
        // One byte past the largest body the server takes; the 1.5 GB a hostile peer announced.
        {"SETUP * RTSP/1.0\r\nContent-Length: 1048577\r\n\r\n", "HPE_BODY_TOO_LARGE"},
        {"SETUP * RTSP/1.0\r\nContent-Length: 1610612736\r\n\r\nxyz", "HPE_BODY_TOO_LARGE"},
    };
    for (const Case& c : cases) {
        http_request_t* r = http_request_init();
        http_request_add_data(r, c.bytes, int(strlen(c.bytes)));
        EXPECT_TRUE(http_request_has_error(r)) << c.bytes;
        EXPECT_STREQ(http_request_get_error_name(r), c.error) << c.bytes;
        http_request_destroy(r);
    }
    // A head that never ends is refused once it passes 80 KiB.
    http_request_t* r = http_request_init();
    std::string line = "OPTIONS * RTSP/1.0\r\nX: " + std::string(100 * 1024, 'a');
    http_request_add_data(r, line.data(), int(line.size()));
    EXPECT_STREQ(http_request_get_error_name(r), "HPE_HEADER_OVERFLOW");
    http_request_destroy(r);
}

// ---- RTSP server ------------------------------------------------------------------------------

TEST(MirrorRtspServer, OptionsRepliesByteForByte) {
    Receiver receiver;
    ASSERT_NE(receiver.port(), 0);
    FakeMirrorPeer peer("127.0.0.1", receiver.port(), 0);
    ASSERT_TRUE(peer.connectRtsp());
    ASSERT_TRUE(peer.sendRaw("OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n"));
    auto reply = peer.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw,
              "RTSP/1.0 200 OK\r\nCSeq: 5\r\nApple-Jack-Status: connected; type=analog\r\n"
              "Public: ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
              "SET_PARAMETER\r\n\r\n");
    EXPECT_TRUE(g_events.waitFor("heartbeat 127.0.0.1"));

    // No CSeq: no reply at all, and the connection stays for the next request.
    ASSERT_TRUE(peer.sendRaw("OPTIONS * RTSP/1.0\r\n\r\n"));
    // Two requests in one send are answered in order.
    ASSERT_TRUE(
        peer.sendRaw("GET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 6\r\n\r\n"
                     "RECORD rtsp://x RTSP/1.0\r\nCSeq: 7\r\n\r\n"));
    reply = peer.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->header("CSeq"), "6");
    EXPECT_EQ(*reply->header("Content-Length"), "15");
    EXPECT_EQ(*reply->header("Content-Type"), "text/parameters");
    EXPECT_EQ(reply->body, "Volume 1.000000");
    reply = peer.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->header("CSeq"), "7");
    EXPECT_EQ(*reply->header("Audio-Latency"), "3750");

    // "/auth-setup" echoes its body: a reply past the first 4096 bytes of the reply buffer.
    const std::string big(5000, 'b');
    reply = peer.request("POST", "/auth-setup", {}, big);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, big);
    reply = peer.request("POST", "/fp-setup", {}, big);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body.empty());

    // A parse error drops the connection.
    ASSERT_TRUE(peer.sendRaw("bogus request\r\n"));
    EXPECT_TRUE(peer.rtspClosedWithin(5000));
}

// The process's resident memory, from the kernel's count of pages.
int64_t residentBytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

// Writes up to `limit` bytes of body to `fd` as fast as the other side takes them; returns how
// many went out before a send failed (the other side closed) or the limit was reached.
size_t pushUntilRefused(int fd, size_t limit) {
    const std::string block(64 * 1024, 'q');
    size_t pushed = 0;
    while (pushed < limit) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 10000) != 1) break;  // stuck: the other side neither reads nor closes
        const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        pushed += size_t(n);
    }
    return pushed;
}

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    int count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& l : lines) n += l == text;
        return n;
    }
};

void logLinesCb(void* cls, int, const char* msg) {
    auto* seen = static_cast<LogLines*>(cls);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->lines.emplace_back(msg);
}

TEST(MirrorRtspServer, BodyIsBoundedAndItsWaitLoggedOncePerRequest) {
    LogLines log;  // outlives the receiver, which logs until it is gone
    Receiver receiver;
    ASSERT_NE(receiver.port(), 0);
    raop_set_log_callback(receiver.raop(), logLinesCb, &log);
    raop_set_log_level(receiver.raop(), LOGGER_INFO);
    const std::string waiting = "Raop Request not complete, waiting for more data...";

    // A body at the bound is taken, over a thousand receives, with one line of waiting.
    FakeMirrorPeer peer("127.0.0.1", receiver.port(), 0);
    ASSERT_TRUE(peer.connectRtsp());
    const std::string biggest(1024 * 1024, 'b');
    auto reply = peer.request("POST", "/auth-setup", {}, biggest, 20000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), biggest.size());
    EXPECT_EQ(log.count(waiting), 1);
    reply = peer.request("POST", "/fp-setup", {}, std::string(300 * 1024, 'c'), 20000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(log.count(waiting), 2);

    // A peer that announces 1.5 GB and keeps sending: the connection is closed after the head,
    // no byte of the body is kept, and the peer cannot push more than the sockets' buffers hold.
    const int64_t before = residentBytes();
    ASSERT_TRUE(
        peer.sendRaw("SETUP rtsp://10.0.0.1/1 RTSP/1.0\r\nCSeq: 9\r\n"
                     "Content-Length: 1610612736\r\n\r\n"));
    const size_t pushed = pushUntilRefused(peer.rtspSocket(), 64u * 1024 * 1024);
    EXPECT_LT(pushed, 16u * 1024 * 1024);
    EXPECT_TRUE(peer.rtspClosedWithin(10000));
    EXPECT_LT(residentBytes() - before, 16 * 1024 * 1024);
    EXPECT_EQ(log.count(waiting), 2);

    // The server goes on for the next connection.
    ASSERT_TRUE(peer.connectRtsp());
    reply = peer.request("OPTIONS", "*");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    raop_set_log_callback(receiver.raop(), nullptr, nullptr);
}

// The answer computed apart from the library: the same block, raw RSA with OpenSSL.
std::string independentAnswer(const unsigned char* challenge, size_t n, const unsigned char* ip) {
    const EVP_PKEY* key = TestRsaKey::shared().key;
    std::vector<unsigned char> block(256, 0xff);
    block[0] = 0;
    block[1] = 1;
    block[256 - 33] = 0;
    unsigned char* data = block.data() + 256 - 32;
    memset(data, 0, 32);
    memcpy(data, challenge, n);
    memcpy(data + n, ip, 4);
    memcpy(data + n + 4, kHw, 6);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(key), nullptr);
    unsigned char out[256];
    size_t outlen = sizeof out;
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, out, &outlen, block.data(), block.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    unsigned char b64[400];
    int len = EVP_EncodeBlock(b64, out, int(outlen));
    while (len > 0 && b64[len - 1] == '=') --len;
    return std::string(reinterpret_cast<char*>(b64), size_t(len));
}

TEST(MirrorRtspServer, ChallengeAnswerMatchesOpenSslAndTheFakePeerAcceptsIt) {
    Receiver receiver;
    ASSERT_NE(receiver.port(), 0);
    FakeMirrorPeer peer("127.0.0.1", receiver.port(), 0);
    ASSERT_TRUE(peer.connectRtsp());
    const unsigned char challenge[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char loopback[4] = {127, 0, 0, 1};
    const std::string expected = independentAnswer(challenge, 16, loopback);
    EXPECT_EQ(expected.size(), 342u);
    // The same challenge with and without "=" padding gives the same answer.
    for (const char* text : {"AQIDBAUGBwgJCgsMDQ4PEA==", "AQIDBAUGBwgJCgsMDQ4PEA"}) {
        auto reply = peer.request("OPTIONS", "*", {{"Apple-Challenge", text}});
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->header("Apple-Response"));
        EXPECT_EQ(*reply->header("Apple-Response"), expected) << text;
        EXPECT_FALSE(reply->header("Public"));
    }
    std::string why;
    EXPECT_TRUE(peer.challenge(TestRsaKey::shared().publicPem, kHw, &why)) << why;
    // A challenge that is not base64 is answered with an empty value.
    auto reply = peer.request("OPTIONS", "*", {{"Apple-Challenge", "!!!!"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw.find("Apple-Response: \r\n") != std::string::npos, true) << reply->raw;
}

std::string nestedStreamsBody(int depth) {
    plist_t inner = plist_new_array();
    for (int i = 0; i < depth; i++) {
        plist_t outer = plist_new_array();
        plist_array_append_item(outer, inner);
        inner = outer;
    }
    return FakeMirrorPeer::streamsBody(110, "deep", inner);
}

TEST(MirrorRtspServer, SetupAndTeardownBodies) {
    Receiver receiver;
    ASSERT_NE(receiver.port(), 0);
    FakeMirrorPeer peer("127.0.0.1", receiver.port(), 0);
    ASSERT_TRUE(peer.connectRtsp());

    auto reply = peer.request("SETUP", "rtsp://127.0.0.1/1", {}, FakeMirrorPeer::streamsBody(110));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->header("Session"), "FAEACDFD");
    EXPECT_FALSE(reply->header("Content-Type"));
    EXPECT_EQ(FakeMirrorPeer::streamValues(reply->body),
              (std::vector<std::pair<std::string, uint64_t>>{{"type", 110}, {"dataPort", 51030}}));
    EXPECT_TRUE(g_events.waitFor("video_setup 127.0.0.1"));

    // No body: a plain 200 without Session. Not a property list, or nested too deep: type 0.
    reply = peer.request("SETUP", "rtsp://127.0.0.1/1");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->header("Session"));
    for (const std::string& body : {std::string("not a plist"), nestedStreamsBody(40)}) {
        reply = peer.request("SETUP", "rtsp://127.0.0.1/1", {}, body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply->header("Session"), "FAEACDFD");
        EXPECT_TRUE(reply->body.empty());
    }
    // Shallow nesting is still read.
    reply = peer.request("SETUP", "rtsp://127.0.0.1/1", {}, nestedStreamsBody(5));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->body.empty());

    // Audio: the session's ports; datagrams reach the audio callback.
    std::string why;
    const auto ports = peer.setupAudio(&why);
    ASSERT_TRUE(ports) << why;
    EXPECT_TRUE(g_events.waitFor("audio_init 16 2 44100"));
    ASSERT_TRUE(peer.sendAudio(uint16_t(ports->first), 3, 5));
    EXPECT_TRUE(g_events.waitForCount("audio_process 0", 3));
    EXPECT_EQ(g_events.count("audio_process 0"), 3);
    for (const auto& [value, seen] :
         {std::pair<const char*, const char*>{"3.0", "volume 0.0"}, {"-200.0", "volume -144.0"}}) {
        reply = peer.request("SET_PARAMETER", "rtsp://127.0.0.1/1",
                             {{"Content-Type", "text/parameters"}},
                             std::string("volume: ") + value + "\r\n");
        ASSERT_TRUE(reply);
        EXPECT_TRUE(g_events.waitFor(seen)) << value;
    }
    reply = peer.request("FLUSH", "rtsp://127.0.0.1/1", {{"RTP-Info", "seq=100;rtptime=0"}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(g_events.waitFor("audio_flush"));

    ASSERT_TRUE(peer.teardown(110, &why)) << why;
    EXPECT_TRUE(g_events.waitFor("video_close 127.0.0.1"));
    EXPECT_TRUE(g_events.waitFor("audio_destroy"));  // the audio session ends with its connection
    ASSERT_TRUE(peer.connectRtsp());
    ASSERT_TRUE(peer.teardown(119, &why)) << why;
    EXPECT_TRUE(g_events.waitFor("exit 127.0.0.1 ctx"));
}

int acceptOnlyLoopbackOne(void*, const char* ip) { return strcmp(ip, "127.0.0.1") == 0; }

TEST(MirrorRtspServer, NewestPeerWinsUnlessTheCheckRefusesIt) {
    {
        Receiver receiver;  // every address accepted: the newest peer replaces the current one
        FakeMirrorPeer first("127.0.0.1", receiver.port(), 0),
            second("127.0.0.1", receiver.port(), 0, "127.0.0.2");
        ASSERT_TRUE(first.connectRtsp());
        ASSERT_TRUE(first.request("OPTIONS", "*"));
        ASSERT_TRUE(second.connectRtsp());
        EXPECT_TRUE(first.rtspClosedWithin(5000));
        EXPECT_TRUE(second.request("OPTIONS", "*"));
    }
    {
        Receiver receiver(nullptr, acceptOnlyLoopbackOne);
        FakeMirrorPeer first("127.0.0.1", receiver.port(), 0),
            stranger("127.0.0.1", receiver.port(), 0, "127.0.0.2");
        ASSERT_TRUE(first.connectRtsp());
        ASSERT_TRUE(first.request("OPTIONS", "*"));
        ASSERT_TRUE(stranger.connectRtsp());
        EXPECT_TRUE(stranger.rtspClosedWithin(5000));
        EXPECT_TRUE(first.request("OPTIONS", "*"));  // untouched
    }
}

std::string md5Hex(const std::string& text) {
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

TEST(MirrorDigest, AgreesWithRfc2617WithoutQopAndChecksEveryField) {
    const std::string ha1 = md5Hex("Mufasa:airplay:Circle Of Life");
    const std::string ha2 = md5Hex("GET:/dir/index.html");
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c0";
    const std::string expected = md5Hex(ha1 + ":" + nonce + ":" + ha2);
    char response[33];
    digest_compute_response("Mufasa", "airplay", "Circle Of Life", nonce.c_str(), "GET",
                            "/dir/index.html", response);
    EXPECT_EQ(response, expected);

    auto header = [&](const std::string& realm, const std::string& uri, const std::string& resp) {
        return "Digest username=\"Mufasa\", realm=\"" + realm + "\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", response=\"" + resp + "\"";
    };
    const std::string realmResponse =
        md5Hex(md5Hex("Mufasa:other:Circle Of Life") + ":" + nonce + ":" + ha2);
    struct Case {
        std::string value;
        int ok;
    } cases[] = {
        {header("airplay", "/dir/index.html", expected), 1},
        {header("other", "/dir/index.html", realmResponse), 0},
        {header("airplay", "/other", expected), 0},
        {header("airplay", "/dir/index.html", std::string(32, '0')), 0},
        {"Basic xyz", 0},
        {"Digest username=\"Mufasa\"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(digest_check_authorization("airplay", "Circle Of Life", nonce.c_str(), "GET",
                                             "/dir/index.html", c.value.c_str()),
                  c.ok)
            << c.value;
    EXPECT_EQ(digest_check_authorization("airplay", "x", "n", "GET", "/", nullptr), 0);
}

TEST(MirrorRtspServer, PasswordAsksForDigestAndAcceptsTheRightOne) {
    Receiver receiver("secret");
    ASSERT_NE(receiver.port(), 0);
    FakeMirrorPeer peer("127.0.0.1", receiver.port(), 0);
    ASSERT_TRUE(peer.connectRtsp());
    auto reply = peer.request("RECORD", "rtsp://h/1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "RTSP/1.0 401 Unauthorized");
    const std::string* challenge = reply->header("WWW-Authenticate");
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->rfind("Digest realm=\"airplay\", nonce=\"", 0), 0u) << *challenge;
    const std::string nonce = challenge->substr(31, 32);
    EXPECT_EQ(reply->headers[0].first, "WWW-Authenticate");
    EXPECT_EQ(reply->headers[1].first, "CSeq");
    EXPECT_FALSE(reply->header("Audio-Latency"));
    char response[33];
    digest_compute_response("user", "airplay", "secret", nonce.c_str(), "RECORD", "rtsp://h/1",
                            response);
    reply = peer.request(
        "RECORD", "rtsp://h/1",
        {{"Authorization", "Digest username=\"user\", realm=\"airplay\", nonce=\"" + nonce +
                               "\", uri=\"rtsp://h/1\", response=\"" + response + "\""}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(*reply->header("Audio-Latency"), "3750");
    // OPTIONS is always allowed.
    reply = peer.request("OPTIONS", "*");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// ---- Key, challenge and base64 ----------------------------------------------------------------

std::string derOf(const std::string& pem) {
    const size_t b = pem.find('\n') + 1, e = pem.find("-----END");
    std::string text;
    for (char c : pem.substr(b, e - b))
        if (c != '\n') text += c;
    std::string der(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    size_t pads = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pads;
    der.resize(size_t(n) - pads);
    return der;
}

std::string pemOf(const std::string& der) {
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    b64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                      reinterpret_cast<const unsigned char*>(der.data()),
                                      int(der.size()))));
    std::string out = "-----BEGIN RSA PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END RSA PRIVATE KEY-----\n";
}

TEST(MirrorRsaKey, StrictPemSignDecryptAndCrt) {
    const std::string& pem = TestRsaKey::shared().privatePem;
    rsakey_t* key = rsakey_init_pem(pem.c_str());
    ASSERT_TRUE(key);
    EXPECT_EQ(rsakey_length(key), 256);

    // Refused: version 1, a wrong outer length, a missing end line.
    std::string der = derOf(pem);
    ASSERT_EQ(der.substr(4, 3), std::string("\x02\x01\x00", 3));
    std::string v1 = der;
    v1[6] = 1;
    EXPECT_FALSE(rsakey_init_pem(pemOf(v1).c_str()));
    std::string badLength = der;
    badLength[3] = char(badLength[3] + 1);
    EXPECT_FALSE(rsakey_init_pem(pemOf(badLength).c_str()));
    EXPECT_FALSE(rsakey_init_pem(pem.substr(0, pem.find("-----END")).c_str()));
    rsakey_t* same = rsakey_init_pem(pemOf(der).c_str());
    EXPECT_TRUE(same);
    rsakey_destroy(same);

    // Sign: 26 of the 32 bytes of the data area used; results and errors.
    const unsigned char ip[4] = {10, 20, 30, 40};
    const unsigned char challenge[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    char answer[512];
    ASSERT_EQ(rsakey_sign(key, answer, sizeof answer, "CQgHBgUEAwIBAAECAwQFBg", ip, 4, kHw, 6), 0);
    EXPECT_EQ(answer, independentAnswer(challenge, 16, ip));
    EXPECT_EQ(rsakey_sign(key, answer, 300, "CQgHBgUEAwIBAAECAwQFBg", ip, 4, kHw, 6), -1);
    EXPECT_EQ(rsakey_sign(key, answer, sizeof answer, "C", ip, 4, kHw, 6), -2);
    const std::string big(4 * 82, 'A');  // 246 bytes + 10 > 256 - 11
    EXPECT_EQ(rsakey_sign(key, answer, sizeof answer, big.c_str(), ip, 4, kHw, 6), -3);

    // CRT and the plain private exponent agree.
    unsigned char value[256], a[256], b[256];
    for (int i = 0; i < 256; i++) value[i] = static_cast<unsigned char>(i * 7 + 1);
    value[0] = 0x12;
    ASSERT_EQ(rsakey_private_op(key, a, value, 1), 0);
    ASSERT_EQ(rsakey_private_op(key, b, value, 0), 0);
    EXPECT_EQ(memcmp(a, b, 256), 0);

    // A session key wrapped with OAEP (SHA-1) by OpenSSL comes back.
    const unsigned char aeskey[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2,  3,  4,
                                      5,    6,    7,    8,    9, 10, 11, 12};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(TestRsaKey::shared().key, nullptr);
    unsigned char wrapped[256];
    size_t wrappedLength = sizeof wrapped;
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped, &wrappedLength, aeskey, sizeof aeskey), 1);
    EVP_PKEY_CTX_free(ctx);
    unsigned char b64[400];
    EVP_EncodeBlock(b64, wrapped, int(wrappedLength));
    unsigned char out[64];
    ASSERT_EQ(rsakey_decrypt(key, out, sizeof out, reinterpret_cast<char*>(b64)), 16);
    EXPECT_EQ(memcmp(out, aeskey, 16), 0);
    EXPECT_EQ(rsakey_decrypt(key, out, 8, reinterpret_cast<char*>(b64)), -5);
    EXPECT_EQ(rsakey_decrypt(key, out, sizeof out, "@@@@"), -2);
    unsigned char iv[16];
    EXPECT_EQ(rsakey_parseiv(key, iv, sizeof iv, "AAECAwQFBgcICQoLDA0ODw"), 16);
    EXPECT_EQ(iv[15], 15);
    EXPECT_EQ(rsakey_parseiv(key, iv, 8, "AAECAwQFBgcICQoLDA0ODw"), -2);
    rsakey_destroy(key);
}

TEST(MirrorBase64, PaddingRulesAndErrorCodes) {
    base64_t* plain = base64_init(nullptr, 0, 0);
    base64_t* padded = base64_init(nullptr, 1, 0);
    struct Enc {
        const char* bytes;
        const char* unpadded;
        const char* withPadding;
    } encs[] = {{"", "", ""},
                {"f", "Zg", "Zg=="},
                {"fo", "Zm8", "Zm8="},
                {"foo", "Zm9v", "Zm9v"},
                {"foob", "Zm9vYg", "Zm9vYg=="},
                {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
    for (const Enc& e : encs) {
        char out[32];
        const int n = int(strlen(e.bytes));
        EXPECT_EQ(base64_encoded_length(plain, n), int(strlen(e.unpadded)) + 1);
        EXPECT_EQ(base64_encoded_length(padded, n), int(strlen(e.withPadding)) + 1);
        base64_encode(plain, out, reinterpret_cast<const unsigned char*>(e.bytes), n);
        EXPECT_STREQ(out, e.unpadded);
        base64_encode(padded, out, reinterpret_cast<const unsigned char*>(e.bytes), n);
        EXPECT_STREQ(out, e.withPadding);
    }
    struct Dec {
        base64_t* codec;
        const char* text;
        int result;
    } decs[] = {
        {plain, "Zm8", 2},      {plain, "Zg", 1},     {plain, "Z", -2},
        {plain, "Zm9vYg==", 4}, {padded, "Zm8", -3},  {padded, "Zm8=", 2},
        {padded, "Z===", -6},   {padded, "Zm=v", -6}, {padded, "Zm8=Zm8=", -6},
        {padded, "Z!8=", -5},   {plain, "", 0},
    };
    for (const Dec& d : decs) {
        unsigned char* out = nullptr;
        EXPECT_EQ(base64_decode(d.codec, &out, d.text, int(strlen(d.text))), d.result) << d.text;
        free(out);
    }
    EXPECT_FALSE(base64_init("too short", 0, 0));
    base64_destroy(plain);
    base64_destroy(padded);
}

// ---- Deframer and stream server ---------------------------------------------------------------

struct Frames {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> list;  // kind, payload
    std::string lastIp;
    // Waits until at least n frames have come.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return list.size() >= n; });
    }
};

void frameCb(const uint8_t* payload, int32_t length, int kind, void* ctx, const char* ip) {
    auto* f = static_cast<Frames*>(ctx);
    std::lock_guard<std::mutex> lock(f->mutex);
    f->list.emplace_back(kind, std::string(reinterpret_cast<const char*>(payload), size_t(length)));
    f->lastIp = ip;
    f->cv.notify_all();
}

std::string packet(uint32_t length, uint16_t type, char fill = 'x') {
    std::string p(128, '\0');
    for (int i = 0; i < 4; i++) p[size_t(i)] = char((length >> (8 * i)) & 0xff);
    p[4] = char(type & 0xff);
    p[5] = char(type >> 8);
    return p + std::string(length, fill);
}

TEST(MirrorDeframer, CutsPacketsWhateverTheChunks) {
    Frames frames;
    airplay_mirror_handler_t* h = airplay_mirror_handler_init(&frames, frameCb);
    auto feed = [&](const std::string& bytes, size_t chunk = 1024) {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            const std::string part = bytes.substr(at, chunk);
            airplay_mirror_handler_process_data(h, "10.0.0.9",
                                                reinterpret_cast<const unsigned char*>(part.data()),
                                                int(part.size()));
        }
    };
    // Two packets in one chunk; a zero-length header skipped once a byte follows; other types
    // consumed; codec data of 1023 delivered, of 1024 dropped.
    feed(packet(3, 257, 'a') + packet(2, 256, 'b') + packet(0, 257) + packet(4, 300) +
             packet(1023, 256, 'c') + packet(1024, 256, 'd') + packet(1, 257, 'e'),
         100000);
    ASSERT_EQ(frames.list.size(), 4u);
    EXPECT_EQ(frames.list[0], std::make_pair(1, std::string("aaa")));
    EXPECT_EQ(frames.list[1], std::make_pair(0, std::string("bb")));
    EXPECT_EQ(frames.list[2], std::make_pair(0, std::string(1023, 'c')));
    EXPECT_EQ(frames.list[3], std::make_pair(1, std::string("e")));
    EXPECT_EQ(frames.lastIp, "10.0.0.9");

    // A packet split over many chunks: one callback, when its last byte arrives.
    frames.list.clear();
    const std::string big = packet(300000, 257, 'f');
    feed(big.substr(0, big.size() - 1), 1000);
    EXPECT_TRUE(frames.list.empty());
    feed(big.substr(big.size() - 1));
    ASSERT_EQ(frames.list.size(), 1u);
    EXPECT_EQ(frames.list[0].second.size(), 300000u);

    // A length that cannot fit: the packets before it are delivered, the buffer is emptied and
    // the sender's stream is refused, even bytes that look like a packet, until a reset.
    frames.list.clear();
    auto give = [&](const std::string& bytes) {
        return airplay_mirror_handler_process_data(
            h, "10.0.0.9", reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    };
    for (uint32_t length : {uint32_t(0x7ff00000), uint32_t(2 * 1024 * 1024 - 127)}) {
        std::string badHeader = packet(0, 257);
        for (int i = 0; i < 4; i++) badHeader[size_t(i)] = char((length >> (8 * i)) & 0xff);
        EXPECT_EQ(give(packet(1, 257, 'v') + badHeader + packet(2, 257, 'w')), -1) << length;
        EXPECT_EQ(airplay_mirror_handler_buffered(h), 0);
        EXPECT_EQ(give(packet(2, 257, 'z')), -1);
        ASSERT_EQ(frames.list.size(), 1u);
        EXPECT_EQ(frames.list[0].second, "v");
        airplay_mirror_handler_reset(h);
        EXPECT_EQ(give(packet(2, 257, 'g')), 0);
        ASSERT_EQ(frames.list.size(), 2u);
        EXPECT_EQ(frames.list[1].second, "gg");
        frames.list.clear();
    }
    // The largest length that fits is still a packet.
    EXPECT_EQ(give(packet(2 * 1024 * 1024 - 128, 300)), 0);

    // A packet that fills nearly the whole 2 MiB buffer, then a chunk that overflows it: the chunk
    // completes the packet and starts the next one instead of being dropped.
    frames.list.clear();
    const std::string huge = packet(2097000 - 128 + 10, 257, 'h');
    feed(huge.substr(0, 2097000), 65536);
    EXPECT_EQ(airplay_mirror_handler_buffered(h), 2097000);
    feed(huge.substr(2097000) + packet(5, 257, 'i'));
    ASSERT_EQ(frames.list.size(), 2u);
    EXPECT_EQ(frames.list[0].second.size(), 2097000u - 128 + 10);
    EXPECT_EQ(frames.list[1].second, "iiiii");

    // Another sender's bytes reset what was buffered.
    frames.list.clear();
    feed(packet(10, 257).substr(0, 50));
    airplay_mirror_handler_process_data(h, "10.0.0.7", reinterpret_cast<const unsigned char*>("x"),
                                        1);
    EXPECT_EQ(airplay_mirror_handler_buffered(h), 1);
    airplay_mirror_handler_destroy(h);
}

TEST(MirrorStreamServer, NewestSenderWinsUnlessRefusedAndRestartsOnTheSamePort) {
    Frames frames;
    airplay_mirror_handler_t* h = airplay_mirror_handler_init(&frames, frameCb);
    tcpserver_t* server = tcpserver_init(0, h);
    tcpserver_set_accept_check(server, acceptOnlyLoopbackOne, nullptr);
    tcpserver_start(server);
    const uint16_t port = tcpserver_get_port(server);
    ASSERT_NE(port, 0);
    FakeMirrorPeer sender("127.0.0.1", 0, port), stranger("127.0.0.1", 0, port, "127.0.0.2");
    ASSERT_TRUE(sender.connectStream());
    ASSERT_TRUE(sender.sendPacket(257, "one"));
    ASSERT_TRUE(frames.waitFor(1));
    ASSERT_TRUE(stranger.connectStream());
    EXPECT_TRUE(stranger.streamClosedWithin(5000));
    ASSERT_TRUE(sender.sendPacket(257, "two"));
    ASSERT_TRUE(frames.waitFor(2));
    EXPECT_EQ(frames.list[1].second, "two");
    EXPECT_EQ(frames.lastIp, "127.0.0.1");

    // Stop: the port is closed; a new start on the same port succeeds, and without a check the
    // newest sender replaces the current one.
    tcpserver_stop(server);
    tcpserver_destroy(server);
    FakeMirrorPeer late("127.0.0.1", 0, port);
    EXPECT_FALSE(late.connectStream());
    server = tcpserver_init(port, h);
    tcpserver_start(server);
    ASSERT_EQ(tcpserver_get_port(server), port);
    ASSERT_TRUE(sender.connectStream());
    ASSERT_TRUE(sender.sendPacket(257, "three"));
    ASSERT_TRUE(frames.waitFor(3));
    ASSERT_TRUE(stranger.connectStream());
    EXPECT_TRUE(sender.streamClosedWithin(5000));
    ASSERT_TRUE(stranger.sendPacket(257, "four"));
    ASSERT_TRUE(frames.waitFor(4));
    EXPECT_EQ(frames.lastIp, "127.0.0.2");
    tcpserver_stop(server);
    tcpserver_destroy(server);
    airplay_mirror_handler_destroy(h);
}

TEST(MirrorStreamServer, ClosesAStreamThatLostItsFraming) {
    Frames frames;
    airplay_mirror_handler_t* h = airplay_mirror_handler_init(&frames, frameCb);
    tcpserver_t* server = tcpserver_init(0, h);
    tcpserver_start(server);
    const uint16_t port = tcpserver_get_port(server);
    ASSERT_NE(port, 0);
    FakeMirrorPeer sender("127.0.0.1", 0, port);
    ASSERT_TRUE(sender.connectStream());
    ASSERT_TRUE(sender.sendPacket(257, "one"));
    ASSERT_TRUE(frames.waitFor(1));
    // A header of 3 GiB followed by bytes that would read as a packet: the connection closes and
    // the packet-like bytes never reach the callback.
    std::string bad = packet(0, 257);
    bad[3] = char(0xc0);
    bad += packet(4, 257, 'x');
    ASSERT_EQ(send(sender.streamSocket(), bad.data(), bad.size(), MSG_NOSIGNAL),
              ssize_t(bad.size()));
    EXPECT_TRUE(sender.streamClosedWithin(10000));
    // The sender may come back and stream again.
    ASSERT_TRUE(sender.connectStream());
    ASSERT_TRUE(sender.sendPacket(257, "two"));
    ASSERT_TRUE(frames.waitFor(2));
    {
        std::lock_guard<std::mutex> lock(frames.mutex);
        EXPECT_EQ(frames.list.size(), 2u);
        EXPECT_EQ(frames.list.back().second, "two");
    }
    tcpserver_stop(server);
    tcpserver_destroy(server);
    airplay_mirror_handler_destroy(h);
}

// A key-frame-sized packet and a small one written at once, then the sender's close: the server
// takes the socket's bytes many receives at a time; every byte arrives in order, the packet
// before the close included, and the close is seen.
TEST(MirrorStreamServer, LargePacketAndWhatFollowsArriveWholeBeforeTheClose) {
    Frames frames;
    airplay_mirror_handler_t* h = airplay_mirror_handler_init(&frames, frameCb);
    tcpserver_t* server = tcpserver_init(0, h);
    tcpserver_start(server);
    const uint16_t port = tcpserver_get_port(server);
    ASSERT_NE(port, 0);
    FakeMirrorPeer sender("127.0.0.1", 0, port);
    ASSERT_TRUE(sender.connectStream());
    std::string large(700001, '\0');
    for (size_t i = 0; i < large.size(); i++) large[i] = char((i * 7 + i / 1024) % 251);
    const std::string bytes = packet(uint32_t(large.size()), 257).substr(0, 128) + large +
                              packet(5, 257, 'z');
    const int fd = sender.streamSocket();
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    ASSERT_TRUE(frames.waitFor(2));
    {
        std::lock_guard<std::mutex> lock(frames.mutex);
        EXPECT_TRUE(frames.list[0].second == large) << "the large payload differs";
        EXPECT_EQ(frames.list[1].second, "zzzzz");
    }
    EXPECT_TRUE(sender.streamClosedWithin(10000));
    tcpserver_stop(server);
    tcpserver_destroy(server);
    airplay_mirror_handler_destroy(h);
}

TEST(MirrorAirtune, WithoutKeyOnlyTheStreamPortOpensAndARestartListensOnBoth) {
    Frames frames;
    AirtuneConfig config;
    config.rtsp_port = 0;
    config.stream_port = 0;
    AirtuneContext* ctx = airtune_init(&frames, frameCb, nullptr, &config);
    airtune_start(ctx);
    EXPECT_NE(airtune_stream_port(ctx), 0);
    EXPECT_EQ(airtune_rtsp_port(ctx), 0);
    airtune_stop(ctx);
    airtune_destroy(ctx);

    const std::string pem = TestRsaKey::shared().privatePem;
    config.pem_key = pem.c_str();
    ctx = airtune_init(&frames, frameCb, nullptr, &config);
    airtune_start(ctx);
    const uint16_t rtsp = airtune_rtsp_port(ctx), stream = airtune_stream_port(ctx);
    ASSERT_NE(rtsp, 0);
    ASSERT_NE(stream, 0);
    // Restart on the same ports: stop, destroy, create, start.
    airtune_stop(ctx);
    airtune_destroy(ctx);
    config.rtsp_port = rtsp;
    config.stream_port = stream;
    ctx = airtune_init(&frames, frameCb, nullptr, &config);
    airtune_start(ctx);
    EXPECT_EQ(airtune_rtsp_port(ctx), rtsp);
    EXPECT_EQ(airtune_stream_port(ctx), stream);
    EXPECT_TRUE(tcpPortUse(rtsp).byThisProcess);
    EXPECT_TRUE(tcpPortUse(stream).byThisProcess);
    // The SETUP reply names the stream server's port.
    FakeMirrorPeer peer("127.0.0.1", rtsp, stream);
    ASSERT_TRUE(peer.connectRtsp());
    EXPECT_EQ(peer.setupVideo(), std::optional<uint64_t>(stream));
    airtune_stop(ctx);
    airtune_destroy(ctx);
    FakeMirrorPeer late("127.0.0.1", rtsp, stream);
    EXPECT_FALSE(late.connectRtsp());
    EXPECT_FALSE(late.connectStream());
}

// ---- Out of descriptors -----------------------------------------------------------------------

// Lowers the process's descriptor limit to just above the highest open descriptor and fills the
// free ones below it, so that no descriptor can be made; the destructor undoes both.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, atoi(entry.path().filename().c_str()));
        rlimit low = saved_;
        low.rlim_cur = rlim_t(highest) + 1;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    }
    ~NoDescriptorsLeft() {
        for (int fd : fillers_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// Connects `fd`, made before descriptors ran out, to the loopback port; true once the server
// has closed it.
bool turnedAway(int fd, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return false;
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 10000) == 1 && recv(fd, &c, 1, 0) <= 0;
}

// A peer that comes while no descriptor is left is closed at once; the current peer keeps its
// connection, the shortage is logged once, and once descriptors are free again new peers are
// served: neither server's thread ends.
TEST(MirrorServers, KeepServingWhenDescriptorsRunOut) {
    {
        LogLines log;  // outlives the receiver, which logs while it stops
        Receiver receiver;
        ASSERT_NE(receiver.port(), 0);
        raop_set_log_callback(receiver.raop(), logLinesCb, &log);
        FakeMirrorPeer current("127.0.0.1", receiver.port(), 0);
        ASSERT_TRUE(current.connectRtsp());
        ASSERT_TRUE(current.request("OPTIONS", "*"));
        const int late1 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int late2 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        {
            NoDescriptorsLeft shortage;
            EXPECT_TRUE(turnedAway(late1, receiver.port()));
            EXPECT_TRUE(turnedAway(late2, receiver.port()));
            EXPECT_TRUE(current.request("OPTIONS", "*"));
        }
        close(late1);
        close(late2);
        EXPECT_EQ(log.count(std::string("Raop out of file descriptors (") + strerror(EMFILE) +
                            "); connections are closed until some are free"),
                  1);
        FakeMirrorPeer next("127.0.0.1", receiver.port(), 0);
        ASSERT_TRUE(next.connectRtsp());
        EXPECT_TRUE(next.request("OPTIONS", "*"));
    }
    {
        Frames frames;
        airplay_mirror_handler_t* h = airplay_mirror_handler_init(&frames, frameCb);
        tcpserver_t* server = tcpserver_init(0, h);
        tcpserver_start(server);
        const uint16_t port = tcpserver_get_port(server);
        ASSERT_NE(port, 0);
        FakeMirrorPeer current("127.0.0.1", 0, port);
        ASSERT_TRUE(current.connectStream());
        ASSERT_TRUE(current.sendPacket(257, "one"));
        ASSERT_TRUE(frames.waitFor(1));  // accepted
        const int late = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        {
            NoDescriptorsLeft shortage;
            EXPECT_TRUE(turnedAway(late, port));
            ASSERT_TRUE(current.sendPacket(257, "two"));
            EXPECT_TRUE(frames.waitFor(2));
        }
        close(late);
        FakeMirrorPeer next("127.0.0.1", 0, port);
        ASSERT_TRUE(next.connectStream());
        ASSERT_TRUE(next.sendPacket(257, "three"));
        ASSERT_TRUE(frames.waitFor(3));
        EXPECT_EQ(frames.list[2].second, "three");
        tcpserver_stop(server);
        tcpserver_destroy(server);
        airplay_mirror_handler_destroy(h);
    }
}

// ---- Peer audio: SDP and the ring -------------------------------------------------------------

TEST(MirrorSdp, LinesAndAttributes) {
    const std::string lf =
        "v=0\no=x 1 2 IN IP4 1.2.3.4\nc=IN IP4 1.2.3.4\nm=audio 0 RTP/AVP 96\n"
        "a=rtpmap:96 AppleLossless\na=rtpmap:97 other\na=aesiv:first\na=aesiv:second\n"
        "a=fmtp:96 352 0 16\nbroken\na=rsaaeskey:KEY\na=min-latency:11025\ns=unread";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {lf, crlf}) {
        sdp_t* sdp = sdp_init(text.data(), int(text.size()));
        ASSERT_TRUE(sdp);
        EXPECT_STREQ(sdp_get_version(sdp), "0");
        EXPECT_STREQ(sdp_get_connection(sdp), "IN IP4 1.2.3.4");
        EXPECT_STREQ(sdp_get_media(sdp), "audio 0 RTP/AVP 96");
        EXPECT_STREQ(sdp_get_rtpmap(sdp), "96 AppleLossless");
        EXPECT_STREQ(sdp_get_aesiv(sdp), "second");
        EXPECT_STREQ(sdp_get_fmtp(sdp), "96 352 0 16");
        EXPECT_STREQ(sdp_get_rsaaeskey(sdp), "KEY");
        EXPECT_STREQ(sdp_get_min_latency(sdp), "11025");
        EXPECT_EQ(sdp_get_session(sdp), nullptr);  // after the last line feed: not read
        EXPECT_EQ(sdp_get_fpaeskey(sdp), nullptr);
        sdp_destroy(sdp);
    }
}

std::string rtp(uint16_t seq) {
    std::string p(20, '\0');
    p[0] = char(0x80);
    p[2] = char(seq >> 8);
    p[3] = char(seq & 0xff);
    return p;
}

TEST(MirrorRtpRing, ReordersDropsAndFlushes) {
    raop_buffer_t* ring = raop_buffer_init(2);
    auto queue = [&](uint16_t seq) {
        const std::string p = rtp(seq);
        return raop_buffer_queue(ring, reinterpret_cast<const unsigned char*>(p.data()),
                                 uint16_t(p.size()), 1);
    };
    // What comes out, waiting for missing packets: "k" a kept packet, "s" silence.
    auto drain = [&](int noResend) {
        std::string out;
        int len = -1;
        while (raop_buffer_dequeue(ring, &len, noResend)) out += len == 0 ? "k" : "s";
        return out;
    };
    EXPECT_EQ(queue(5), 1);
    EXPECT_EQ(queue(7), 1);
    EXPECT_EQ(drain(0), "k");  // 5; 6 is missing: wait
    EXPECT_EQ(queue(6), 1);
    EXPECT_EQ(drain(0), "kk");  // 6, 7
    EXPECT_EQ(queue(6), 0);     // behind the ring
    EXPECT_EQ(queue(9), 1);
    EXPECT_EQ(queue(9), 0);     // duplicate
    EXPECT_EQ(drain(1), "sk");  // without waiting, 8 is silence
    const unsigned char tiny[4] = {};
    EXPECT_EQ(raop_buffer_queue(ring, tiny, 4, 1), -1);

    // 40 ahead of the first held: the ring restarts there.
    EXPECT_EQ(queue(20), 1);
    EXPECT_EQ(queue(21), 1);
    EXPECT_EQ(queue(60), 1);
    EXPECT_EQ(drain(0), "k");  // only 60

    // A gap before the first held packet asks for a resend of exactly that gap.
    raop_buffer_flush(ring, 100);
    EXPECT_EQ(queue(103), 1);
    std::vector<std::pair<int, int>> asked;
    raop_buffer_handle_resends(
        ring,
        [](void* o, unsigned short s, unsigned short c) {
            static_cast<std::vector<std::pair<int, int>>*>(o)->emplace_back(s, c);
        },
        &asked);
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{100, 3}}));
    EXPECT_EQ(queue(99), 0);  // before the restart point
    raop_buffer_flush(ring, -1);
    EXPECT_EQ(drain(1), "");
    raop_buffer_destroy(ring);
}

// ---- Logger -----------------------------------------------------------------------------------

struct LogSeen {
    std::vector<std::pair<int, std::string>> messages;
    logger_t* logger = nullptr;
};

void logCb(void* cls, int level, const char* msg) {
    auto* seen = static_cast<LogSeen*>(cls);
    seen->messages.emplace_back(level, msg);
    // Logging again from inside the callback must not deadlock.
    if (seen->logger && seen->messages.size() == 1) logger_log(seen->logger, 3, "nested %d", level);
}

TEST(MirrorLogger, LevelsCutPercentAndNestedLogging) {
    logger_t* logger = logger_init();
    LogSeen seen;
    logger_set_callback(logger, logCb, &seen);
    for (int level : {3, 4, 6, 7}) logger_log(logger, level, "m%d", level);
    EXPECT_EQ(seen.messages, (std::vector<std::pair<int, std::string>>{{3, "m3"}, {4, "m4"}}));
    logger_set_level(logger, 8);
    seen.messages.clear();
    logger_log(logger, 7, "%s", std::string(5000, 'a').c_str());
    logger_log(logger, 7, "%s", "100% sure");
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[0].second.size(), 4094u);
    EXPECT_EQ(seen.messages[1].second, "100% sure");

    seen.messages.clear();
    seen.logger = logger;
    logger_log(logger, 3, "outer");  // the nested message goes to standard error
    EXPECT_EQ(seen.messages.size(), 1u);
    logger_log(logger, 3, "after");  // and the logger still works
    EXPECT_EQ(seen.messages.size(), 2u);

    char stamp[20];
    logger_timestamp(stamp);
    EXPECT_EQ(strlen(stamp), 19u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], ':');
    logger_destroy(logger);
}

// ---- Pieces started by nothing ----------------------------------------------------------------

std::string hex(const unsigned char* p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

TEST(MirrorSparePieces, Rc4HmacAesAgainstKnownVectors) {
    rc4_state_t rc4;
    unsigned char text[] = "Plaintext";
    rc4_setup(&rc4, reinterpret_cast<const unsigned char*>("Key"), 3);
    rc4_crypt(&rc4, text, 9);
    EXPECT_EQ(hex(text, 9), "bbf316e8d940af0ad3");

    const std::string msg = "what do ya want for nothing?";
    unsigned char out[20];
    hmac_md5(reinterpret_cast<const unsigned char*>(msg.data()), int(msg.size()),
             reinterpret_cast<const unsigned char*>("Jefe"), 4, out);
    EXPECT_EQ(hex(out, 16), "750c783e6ab0b503eaa86e310a5db738");
    hmac_sha1(reinterpret_cast<const unsigned char*>(msg.data()), int(msg.size()),
              reinterpret_cast<const unsigned char*>("Jefe"), 4, out);
    EXPECT_EQ(hex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

    // NIST SP 800-38A CBC vectors; the IV carries over between calls.
    const unsigned char key128[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    unsigned char iv[16];
    for (int i = 0; i < 16; i++) iv[i] = static_cast<unsigned char>(i);
    const unsigned char pt[32] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e,
                                  0x11, 0x73, 0x93, 0x17, 0x2a, 0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03,
                                  0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51};
    aes_ctx_t aes;
    aes_set_key(&aes, key128, iv, AES_MODE_128);
    unsigned char ct[32];
    aes_cbc_encrypt(&aes, ct, pt, 16);
    aes_cbc_encrypt(&aes, ct + 16, pt + 16, 16);
    EXPECT_EQ(hex(ct, 32), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    aes_ctx_t dec;
    aes_set_key(&dec, key128, iv, AES_MODE_128);
    aes_prepare_decrypt(&dec);
    unsigned char back[32];
    aes_cbc_decrypt(&dec, back, ct, 32);
    EXPECT_EQ(memcmp(back, pt, 32), 0);
    unsigned char untouched[15] = {};
    aes_cbc_encrypt(&aes, untouched, pt, 15);
    EXPECT_EQ(hex(untouched, 15), std::string(30, '0'));

    const unsigned char key256[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe,
                                      0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
                                      0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7,
                                      0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
    aes_set_key(&aes, key256, iv, AES_MODE_256);
    aes_cbc_encrypt(&aes, ct, pt, 16);
    EXPECT_EQ(hex(ct, 16), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    const aes_ctx_t before = aes;
    aes_set_key(&aes, key128, iv, 2);  // an unknown mode changes nothing
    EXPECT_EQ(aes.rounds, before.rounds);
    EXPECT_EQ(memcmp(aes.iv, before.iv, 16), 0);
}

TEST(MirrorSparePieces, AlacDecodesWhatLibavcodecEncodes) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (!encoder) GTEST_SKIP() << "no ALAC encoder in this libavcodec";
    AVCodecContext* enc = avcodec_alloc_context3(encoder);
    enc->sample_rate = 44100;
    enc->sample_fmt = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&enc->ch_layout, 2);
    enc->frame_size = 4096;
    ASSERT_EQ(avcodec_open2(enc, encoder, nullptr), 0);
    ASSERT_GE(enc->extradata_size, 36);
    AVFrame* frame = av_frame_alloc();
    frame->nb_samples = enc->frame_size;
    frame->format = enc->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    std::vector<int16_t> interleaved;
    for (int i = 0; i < frame->nb_samples; i++)
        for (int ch = 0; ch < 2; ch++) {
            const int16_t v = int16_t((i * (ch + 3) * 37) % 20000 - 10000);
            reinterpret_cast<int16_t*>(frame->extended_data[ch])[i] = v;
            interleaved.push_back(v);
        }
    ASSERT_EQ(avcodec_send_frame(enc, frame), 0);
    ASSERT_EQ(avcodec_send_frame(enc, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    ASSERT_EQ(avcodec_receive_packet(enc, pkt), 0);

    alac_file_t* alac = alac_create(16, 2);
    ASSERT_EQ(alac_set_info(alac, enc->extradata + 12, 24), 0);
    EXPECT_EQ(alac_get_info(alac)->sample_rate, 44100u);
    EXPECT_EQ(alac_get_info(alac)->frame_length, 4096u);
    std::vector<int16_t> out(4096 * 2);
    int size = int(out.size() * 2);
    ASSERT_EQ(alac_decode_frame(alac, pkt->data, pkt->size, out.data(), &size), 0);
    EXPECT_EQ(size, 4096 * 4);
    EXPECT_EQ(out, interleaved);
    size = 100;  // too small a buffer is a failure, not an overflow
    EXPECT_EQ(alac_decode_frame(alac, pkt->data, pkt->size, out.data(), &size), -1);
    alac_destroy(alac);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
}

TEST(MirrorSparePieces, ServiceRecordsAndAddresses) {
    const std::vector<std::string> raop = dnssd_raop_txt(1);
    EXPECT_EQ(raop.size(), 15u);
    EXPECT_EQ(raop[0], "txtvers=1");
    EXPECT_EQ(raop[8], "pw=true");
    EXPECT_EQ(dnssd_raop_txt(0)[8], "pw=false");
    EXPECT_EQ(dnssd_airplay_txt("4b:45:4c:56:52:41"),
              (std::vector<std::string>{"deviceid=4b:45:4c:56:52:41", "features=0x7",
                                        "model=AppleTV3,1"}));
    char text[32];
    const char* hw = reinterpret_cast<const char*>(kHw);
    EXPECT_EQ(utils_hwaddr_raop(text, sizeof text, hw, 6), 13);
    EXPECT_STREQ(text, "4B454C565241");
    EXPECT_EQ(utils_hwaddr_raop(text, 12, hw, 6), -1);
    EXPECT_EQ(utils_hwaddr_airplay(text, sizeof text, hw, 6), 18);
    EXPECT_STREQ(text, "4b:45:4c:56:52:41");
    EXPECT_EQ(utils_hwaddr_airplay(text, 17, hw, 6), -1);

    int error = -1;
    dnssd_t* dnssd = dnssd_init(&error);
    if (dnssd) {
        dnssd_destroy(dnssd);  // a daemon runs here
    } else {
        EXPECT_EQ(error, DNSSD_ERROR_NOSERVICE);
    }
}

// ---- The application's side -------------------------------------------------------------------

TEST(MirrorReceiverHostTest, KeySettingAndChosenReceiverOnly) {
    QString why;
    EXPECT_TRUE(MirrorReceiverHost::privateKeyPem(QString(), &why).empty());
    EXPECT_FALSE(why.isEmpty());
    const std::string& pem = TestRsaKey::shared().privatePem;
    EXPECT_EQ(MirrorReceiverHost::privateKeyPem(QString::fromStdString(pem)),
              QString::fromStdString(pem).trimmed().toStdString());
    QTemporaryDir dir;
    const QString path = dir.filePath("key.pem");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pem.data(), qint64(pem.size()));
    }
    EXPECT_EQ(MirrorReceiverHost::privateKeyPem(path), pem);
    EXPECT_TRUE(MirrorReceiverHost::privateKeyPem(dir.filePath("missing.pem"), &why).empty());
    EXPECT_TRUE(why.contains("missing.pem"));

    KelvraGlobal::setChoseDevice(nullptr);
    EXPECT_FALSE(MirrorReceiverHost::peerAllowed("10.1.2.3"));
    auto device = std::make_shared<Device>();
    device->setMHostIp("10.1.2.3");
    KelvraGlobal::setChoseDevice(device);
    EXPECT_TRUE(MirrorReceiverHost::peerAllowed("10.1.2.3"));
    EXPECT_FALSE(MirrorReceiverHost::peerAllowed("10.1.2.30"));
    EXPECT_FALSE(MirrorReceiverHost::peerAllowed(""));
    KelvraGlobal::setChoseDevice(nullptr);
}

// Two ports nobody uses now. A port free to bind may still stand at the far end of another
// program's connection (other tests' loopback connections linger in TIME_WAIT), and the port check
// counts that as in use: such ports are passed over.
MirrorReceiverHost::Ports freePorts() {
    uint16_t ports[2] = {};
    for (uint16_t& port : ports) {
        do {
            port = 0;
            const int fd = netutils_init_socket(&port, 0, 0);
            close(fd);
        } while (tcpPortUse(port).used);
    }
    return {ports[0], ports[1]};
}

TEST(MirrorReceiverHostTest, PortCheckRestartsOnceWhenAPortIsUnused) {
    QTemporaryDir dir;
    Settings::reopenStandard(dir.filePath("kelvra.ini"));
    {
        // Without a key 51040 stays closed: one restart 1.0 s after the start, and no more.
        MirrorReceiverHost host(freePorts());
        host.start();
        EXPECT_TRUE(airtune_stream_port(host.context()));
        EXPECT_FALSE(airtune_rtsp_port(host.context()));
        ASSERT_TRUE(test::pumpUntil([&] { return host.restarts() == 1; }, 5000));
        EXPECT_TRUE(airtune_stream_port(host.context()));
        host.checkPorts();
        EXPECT_EQ(host.restarts(), 1);
    }
    {
        // With the key set, both ports are in use: no restart.
        Settings::standard().setString(QString::fromStdString(TestRsaKey::shared().privatePem),
                                       MirrorReceiverHost::kPrivateKeySetting);
        const MirrorReceiverHost::Ports ports = freePorts();
        MirrorReceiverHost host(ports);
        host.start();
        EXPECT_EQ(airtune_rtsp_port(host.context()), ports.rtsp);
        EXPECT_EQ(airtune_stream_port(host.context()), ports.stream);
        host.checkPorts();
        EXPECT_EQ(host.restarts(), 0);
    }
    Settings::reopenStandard();
}

TEST(MirrorPortUse, ReadsBothEndsAndOwnSockets) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 00000000:C788 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 111 1\n"
        "   1: 0100007F:9C40 0100007F:C79E 01 00000000:00000000 00:00000000 00000000     0        "
        "0 222 1\n";
    struct Case {
        uint16_t port;
        const char* own;
        bool used, mine;
    } cases[] = {{51080, "111", true, true},
                 {51080, "999", true, false},
                 {51102, "", true, false},
                 {40000, "222", true, true},
                 {51040, "111 222", false, false}};
    for (const Case& c : cases) {
        const TcpPortUse use = tcpPortUseFromTable(table, c.port, c.own);
        EXPECT_EQ(use.used, c.used) << c.port;
        EXPECT_EQ(use.byThisProcess, c.mine) << c.port;
    }
}

}  // namespace
}  // namespace kelvra
