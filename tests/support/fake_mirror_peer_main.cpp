// The fake mirroring peer as a program, for tests that run it in another network namespace.
//
//   fake_mirror_peer --host A [--bind B] [--rtsp-port P] [--stream-port P] --key PUBLIC.pem session
//     Connects to the receiver's RTSP port from B, checks the challenge answer with the public key,
//     sends OPTIONS, SETUP of the mirror stream and of audio, streams codec data and a frame to
//     the stream port and 10 audio datagrams, then keeps streaming a frame every 20 ms. Commands on
//     standard input: "options" (answers "options ok" or "options failed") and "teardown" (stream
//     type 119; "teardown ok", then it ends). Each step writes one line; a failure writes
//     "fail WHY" and ends with status 1.
//   fake_mirror_peer --host A --bind B stranger
//     Connects to both ports from B: "rtsp refused" or "rtsp accepted", then "stream refused" or
//     "stream accepted" (refused: closed at once without an answer).
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/FakeMirrorPeer.h"

namespace {

const unsigned char kHardwareAddress[6] = {0x4B, 0x45, 0x4C, 0x56, 0x52, 0x41};

void say(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

int fail(const std::string& why) {
    say("fail " + why);
    return 1;
}

std::string sps() {
    return std::string("\x00\x00\x00\x01\x67\x42\x00\x1f\x00\x00\x00\x01\x68\xce", 14);
}
std::string frame(int n) {
    return std::string("\x00\x00\x00\x01\x65", 5) + std::string(2000, char(n));
}

int session(kelvra::test::FakeMirrorPeer& peer, const std::string& publicKey) {
    std::string why;
    if (!peer.connectRtsp(&why)) return fail(why);
    if (!peer.challenge(publicKey, kHardwareAddress, &why)) return fail(why);
    say("challenge ok");
    const auto options = peer.request("OPTIONS", "*");
    if (!options || options->status != 200 || !options->header("Public"))
        return fail("OPTIONS not answered");
    say("options ok");
    const auto dataPort = peer.setupVideo(&why);
    if (!dataPort) return fail(why);
    say("setup video " + std::to_string(*dataPort));
    const auto audio = peer.setupAudio(&why);
    if (!audio) return fail(why);
    say("setup audio " + std::to_string(audio->first) + " " + std::to_string(audio->second));
    if (!peer.connectStream(&why)) return fail(why);
    if (!peer.sendPacket(256, sps()) || !peer.sendPacket(257, frame(1)))
        return fail("the stream cannot be sent");
    say("streaming");
    if (!peer.sendAudio(uint16_t(audio->first), 10)) return fail("audio cannot be sent");
    say("audio sent 10");
    std::string input;
    for (int n = 2;; n++) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buffer[256];
            const ssize_t got = read(0, buffer, sizeof buffer);
            if (got <= 0) return 0;
            input.append(buffer, size_t(got));
        }
        for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
            const std::string command = input.substr(0, nl);
            if (command == "options") {
                const auto reply = peer.request("OPTIONS", "*");
                say(reply && reply->status == 200 ? "options ok" : "options failed");
            } else if (command == "teardown") {
                if (!peer.teardown(119, &why)) return fail(why);
                say("teardown ok");
                return 0;
            }
        }
        if (!peer.sendPacket(257, frame(n))) return fail("stream failed");
    }
}

int stranger(kelvra::test::FakeMirrorPeer& peer) {
    std::string why;
    if (!peer.connectRtsp(&why)) return fail(why);
    peer.sendRaw("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    const auto reply = peer.readReply(3000);
    say(!reply && peer.rtspClosedWithin(100) ? "rtsp refused" : "rtsp accepted");
    if (!peer.connectStream(&why)) return fail(why);
    say(peer.streamClosedWithin(3000) ? "stream refused" : "stream accepted");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host, bind, keyFile, mode;
    int rtspPort = 51040, streamPort = 51030;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--host")
            host = next();
        else if (a == "--bind")
            bind = next();
        else if (a == "--key")
            keyFile = next();
        else if (a == "--rtsp-port")
            rtspPort = std::stoi(next());
        else if (a == "--stream-port")
            streamPort = std::stoi(next());
        else
            mode = a;
    }
    kelvra::test::FakeMirrorPeer peer(host, uint16_t(rtspPort), uint16_t(streamPort), bind);
    if (mode == "session") {
        std::ifstream in(keyFile);
        std::stringstream key;
        key << in.rdbuf();
        return session(peer, key.str());
    }
    if (mode == "stranger") return stranger(peer);
    fprintf(stderr, "usage: fake_mirror_peer --host A [--bind B] [--key PUB] session|stranger\n");
    return 2;
}
