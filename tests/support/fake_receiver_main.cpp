// The fake receiver as a program: started by end-to-end tests inside a network namespace of its
// own. It prints every event as one line on standard output ("ready UDPPORT TCPPORT", then
// "udp HEX", "accept N", "tcp N HEX", "close N") and runs until standard input closes.
//
//   fake_receiver [--bind ADDR] [--tcp-bind ADDR] [--udp-port N] [--tcp-port N] [--name NAME]
//                 [--features HEX] [--password TEXT] [--product-type TYPE] [--mirror-to ADDR]
//                 [--screen-caps N] [--spray-to ADDR]
//
// --tcp-bind puts the control port on another address than --bind (the search's). --spray-to
// sends the search reply unasked to ADDR's search port every 20 ms, as a stranger would.
//
// With --mirror-to, the first "TVMirrorStart" on the control port makes it the mirroring peer of
// the sender at ADDR: an RTSP session to its TCP 51040 (OPTIONS, SETUP of stream type 110), then
// on the data port the reply names, one codec-data packet and 30 pictures a second of eight colour
// bars (1280 x 720, libx264) until standard input closes. It prints "mirror streaming", or "mirror
// failed WHY".
//
// With --screen-caps N it answers each "getScreenCap" request with the next of N JPEG snapshots
// (1280 x 720, the colour bars over a band of snapshotBand(0 .. N-1)), in chunks of 1400 bytes.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "support/ColourBars.h"
#include "support/FakeMirrorPeer.h"
#include "support/FakeReceiver.h"

namespace {

std::mutex out;

void printLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Mirrors colour bars to `address` until `stop`.
void mirror(const std::string& address, const std::atomic<bool>& stop) {
    const kelvra::test::ColourBarStream bars = kelvra::test::colourBarStream(1280, 720, 30, 30);
    kelvra::test::FakeMirrorPeer rtsp(address, 51040, 51030);
    std::string why;
    if (!rtsp.connectRtsp(&why)) return printLine("mirror failed rtsp " + why);
    if (!rtsp.request("OPTIONS", "*")) return printLine("mirror failed OPTIONS");
    const std::optional<uint64_t> port = rtsp.setupVideo(&why);
    if (!port) return printLine("mirror failed SETUP " + why);
    kelvra::test::FakeMirrorPeer stream(address, 51040, uint16_t(*port));
    if (!stream.connectStream(&why)) return printLine("mirror failed stream " + why);
    if (!stream.sendPacket(256, bars.codecData)) return printLine("mirror failed codec data");
    printLine("mirror streaming");
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; !stop; ++i) {
        // After the first round the key picture is left out: the others repeat the same screen.
        const size_t index = i < bars.pictures.size() ? i : 1 + i % (bars.pictures.size() - 1);
        if (!stream.sendPacket(257, bars.pictures[index])) return printLine("mirror ended");
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace

int main(int argc, char** argv) {
    kelvra::test::FakeReceiverConfig config;
    config.bindAddress = QStringLiteral("0.0.0.0");
    config.udpPort = 48689;
    config.tcpPort = 8121;
    std::string mirrorTo;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (!std::strcmp(argv[i], "--bind"))
            config.bindAddress = value;
        else if (!std::strcmp(argv[i], "--tcp-bind"))
            config.tcpBindAddress = value;
        else if (!std::strcmp(argv[i], "--spray-to"))
            config.sprayTo = value;
        else if (!std::strcmp(argv[i], "--udp-port"))
            config.udpPort = value.toUShort();
        else if (!std::strcmp(argv[i], "--tcp-port"))
            config.tcpPort = value.toUShort();
        else if (!std::strcmp(argv[i], "--name"))
            config.name = value;
        else if (!std::strcmp(argv[i], "--features"))
            config.features = value.toLongLong(nullptr, 16);
        else if (!std::strcmp(argv[i], "--password"))
            config.password = value;
        else if (!std::strcmp(argv[i], "--product-type"))
            config.productType = value;
        else if (!std::strcmp(argv[i], "--screen-caps")) {
            for (int v = 0; v < value.toInt(); ++v)
                config.screenCaps.push_back(kelvra::test::snapshotJpeg(1280, 720, v));
        } else if (!std::strcmp(argv[i], "--mirror-to"))
            mirrorTo = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    kelvra::test::FakeReceiver receiver(config);
    std::atomic<bool> stop{false};
    std::atomic<bool> mirrorAsked{false};
    std::thread mirrorThread;
    std::mutex mirrorMutex;
    receiver.setEventSink([&](const QByteArray& line) {
        printLine(line.toStdString());
        if (mirrorTo.empty() || !line.startsWith("tcp ")) return;
        const QByteArray data = QByteArray::fromHex(line.mid(line.lastIndexOf(' ') + 1));
        if (!data.contains("TVMirrorStart") || mirrorAsked.exchange(true)) return;
        std::lock_guard<std::mutex> lock(mirrorMutex);
        mirrorThread = std::thread([&] { mirror(mirrorTo, stop); });
    });
    QString error;
    if (!receiver.start(&error)) {
        std::fprintf(stderr, "fake receiver: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::printf("ready %u %u\n", receiver.udpPort(), receiver.tcpPort());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {}
    stop = true;
    {
        std::lock_guard<std::mutex> lock(mirrorMutex);
        if (mirrorThread.joinable()) mirrorThread.join();
    }
    receiver.stop();
    return 0;
}
