// A whole receiver as a program, for end-to-end tests of a connected session in a network
// namespace of its own: the search and the control port (FakeReceiver), the master-control channel
// (FakeMasterControl, TCP 57395) and the cast (FakeMirrorReceiver: RTSP 51040, video 51030,
// reverse control 52020, sound over UDP), all on every address and the system's ports.
//
//   fake_session_receiver [--name NAME] [--features HEX] [--password TEXT] [--cast-mode N]
//                         [--cast-answer N]
//
// Standard output, one event a line: "ready", then the control channel's own lines ("udp HEX",
// "accept N", "tcp N HEX", "close N"), "mc N JSON" for each master-control line received on
// connection N, and "rtsp KIND" for each RTSP request (SetupVideo, SetupAudio, Options,
// SetParameter, Teardown, Other).
// Standard input, one command a line: "silent-options" (OPTIONS go unanswered from now on),
// "silent-teardown" (a TEARDOWN is neither answered nor followed by a close),
// "answer-options", "close-rtsp", "push JSON" (a master-control line to the sender),
// "fetch SOURCE HOST PORT PATH" (an HTTP GET of PATH from HOST:PORT, leaving from the address
// SOURCE; answered by "fetched STATUS SIZE MD5"), and "serve-http CUT" (serves a file of its own on
// TCP 8080 of every address, cutting each answer after CUT bytes of the body, -1 never; answered
// by "http-body SIZE MD5", then "http-range START" for every request, "" for no range), and
// "remote HEX" (bytes sent on every reverse-control connection; each accepted one is told by
// "remote-accepted N"), and "direct N" (the command N in a later reply of the direct-cast heartbeat,
// TCP 51060, which is answered from the start; each request is told by "direct STATUS", the
// request's Status line), and "video-count" (answered by "video-count FRAMES BYTES": the coded
// frames received on the video connection so far and their payload bytes). The video
// stream is decoded: each time the decoded picture's size or the
// colour at its centre changes, "video-picture W H RRGGBB" is written. The
// program ends when standard input closes.
#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "support/FakeDirectCastReceiver.h"
#include "support/H264TestDecoder.h"
#include "support/FakeMasterControl.h"
#include "support/FakeMirrorReceiver.h"
#include "support/FakeReceiver.h"
#include "support/HttpGet.h"
#include "support/TinyHttpServer.h"

#include <QCryptographicHash>
#include <QList>
#include <memory>

using namespace kelvra::test;

namespace {

std::mutex gOut;

void writeEvent(const QByteArray& line) {
    std::lock_guard<std::mutex> lock(gOut);
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const char* kindName(FakeMirrorReceiver::Kind k) {
    switch (k) {
    case FakeMirrorReceiver::Kind::SetupVideo:
        return "SetupVideo";
    case FakeMirrorReceiver::Kind::SetupAudio:
        return "SetupAudio";
    case FakeMirrorReceiver::Kind::Options:
        return "Options";
    case FakeMirrorReceiver::Kind::SetParameter:
        return "SetParameter";
    case FakeMirrorReceiver::Kind::Teardown:
        return "Teardown";
    case FakeMirrorReceiver::Kind::Other:
        break;
    }
    return "Other";
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the direct-cast heartbeat's sockets
    FakeReceiverConfig control;
    control.bindAddress = QStringLiteral("0.0.0.0");
    control.udpPort = 48689;
    control.tcpPort = 8121;
    int64_t castMode = 1;
    int castAnswer = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (!std::strcmp(argv[i], "--name"))
            control.name = value;
        else if (!std::strcmp(argv[i], "--features"))
            control.features = value.toLongLong(nullptr, 16);
        else if (!std::strcmp(argv[i], "--password"))
            control.password = value;
        else if (!std::strcmp(argv[i], "--cast-mode"))
            castMode = value.toLongLong();
        else if (!std::strcmp(argv[i], "--cast-answer"))
            castAnswer = value.toInt();
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    FakeReceiver receiver(control);
    receiver.setEventSink([](const QByteArray& line) { writeEvent(line); });
    QString error;
    if (!receiver.start(&error)) {
        std::fprintf(stderr, "fake receiver: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    FakeMasterControlConfig mc;
    mc.deviceName = control.name;
    mc.anyAddress = true;
    mc.port = 57395;
    mc.castMode = castMode;
    mc.castRequestAnswer = castAnswer;
    FakeMasterControl master(mc);
    if (!master.start(&error)) {
        std::fprintf(stderr, "fake master control: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    FakeMirrorReceiver::Options castOptions;
    castOptions.anyAddress = true;
    castOptions.ports = kelvra::CastPorts{};  // 51040, 51030, 52020
    FakeMirrorReceiver cast(castOptions);
    FakeDirectCastReceiver directCast(QHostAddress::AnyIPv4, 51060);
    size_t directSeen = 0;
    H264TestDecoder decoder;
    size_t videoSeen = 0;
    QByteArray lastPicture;
    writeEvent("ready");

    // The file it offers over HTTP.
    QByteArray body(3 * 1024 * 1024 + 5, '\0');
    for (qsizetype i = 0; i < body.size(); ++i) body[i] = char((i * 7) ^ (i >> 8));
    std::unique_ptr<TinyHttpServer> http;
    size_t rangesSeen = 0;
    auto md5 = [](const QByteArray& b) {
        return QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex();
    };

    size_t linesSeen = 0, requestsSeen = 0;
    int remoteSeen = 0;
    QByteArray input;
    for (;;) {
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 50) > 0) {
            char buf[1024];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) break;
            input.append(buf, n);
            for (qsizetype lf = input.indexOf('\n'); lf >= 0; lf = input.indexOf('\n')) {
                const QByteArray command = input.left(lf).trimmed();
                input.remove(0, lf + 1);
                if (command == "silent-options")
                    cast.setSilent(FakeMirrorReceiver::Kind::Options, true);
                else if (command == "silent-teardown")
                    cast.setSilent(FakeMirrorReceiver::Kind::Teardown, true);
                else if (command == "answer-options")
                    cast.setSilent(FakeMirrorReceiver::Kind::Options, false);
                else if (command == "close-rtsp")
                    cast.closeRtspConnections();
                else if (command.startsWith("push "))
                    master.push(command.mid(5));
                else if (command.startsWith("fetch ")) {
                    const QList<QByteArray> f = command.split(' ');
                    if (f.size() == 5) {
                        const HttpAnswer a = httpRequest(f[3].toUShort(), "GET", f[4], {},
                                                         f[1].constData(), f[2].constData());
                        writeEvent("fetched " + QByteArray::number(a.status) + " " +
                                   QByteArray::number(a.body.size()) + " " + md5(a.body));
                    }
                } else if (command.startsWith("direct ")) {
                    directCast.queueCommand(command.mid(7).toLongLong());
                } else if (command == "video-count") {
                    uint64_t frames = 0, bytes = 0;
                    for (const auto& p : cast.videoPackets()) {
                        if (p.type != 257) continue;
                        ++frames;
                        bytes += uint64_t(p.payload.size());
                    }
                    writeEvent("video-count " + QByteArray::number(qulonglong(frames)) + " " +
                               QByteArray::number(qulonglong(bytes)));
                } else if (command.startsWith("remote ")) {
                    cast.sendRemoteControl(QByteArray::fromHex(command.mid(7)));
                } else if (command.startsWith("serve-http ")) {
                    if (!http) http = std::make_unique<TinyHttpServer>(body, "0.0.0.0", 8080);
                    TinyHttpServer::Behaviour b;
                    b.cutAfter = command.mid(11).toLongLong();
                    http->setBehaviour(b);
                    writeEvent("http-body " + QByteArray::number(body.size()) + " " + md5(body));
                }
            }
        }
        QCoreApplication::processEvents();
        const auto video = cast.videoPackets();
        for (; videoSeen < video.size(); ++videoSeen) {
            const QByteArray& payload = video[videoSeen].payload;
            if (decoder.decode(reinterpret_cast<const uint8_t*>(payload.constData()),
                               size_t(payload.size())) <= 0)
                continue;
            const std::vector<uint8_t> bgra = decoder.lastPictureBgra();
            const int w = decoder.width(), h = decoder.height();
            if (bgra.empty() || w <= 0 || h <= 0) continue;
            const uint8_t* p = bgra.data() + (size_t(h / 2) * size_t(w) + size_t(w / 2)) * 4;
            const QByteArray line = "video-picture " + QByteArray::number(w) + " " +
                                    QByteArray::number(h) + " " +
                                    QByteArray::number((p[2] << 16) | (p[1] << 8) | p[0], 16)
                                        .rightJustified(6, '0');
            if (line != lastPicture) writeEvent(line);
            lastPicture = line;
        }
        const auto direct = directCast.requests();
        for (; directSeen < direct.size(); ++directSeen) {
            const QByteArray& text = direct[directSeen].text;
            const qsizetype at = text.indexOf("Status: ");
            writeEvent("direct " + (at < 0 ? QByteArray("?") : text.mid(at + 8, 1)));
        }
        const auto lines = master.lines();
        for (; linesSeen < lines.size(); ++linesSeen)
            writeEvent("mc " + QByteArray::number(lines[linesSeen].connection) + " " +
                       lines[linesSeen].text);
        if (http) {
            const auto ranges = http->ranges();
            for (; rangesSeen < ranges.size(); ++rangesSeen)
                writeEvent("http-range " + ranges[rangesSeen]);
        }
        for (; remoteSeen < cast.remoteControlConnectionsAccepted(); ++remoteSeen)
            writeEvent("remote-accepted " + QByteArray::number(remoteSeen + 1));
        const auto requests = cast.requests();
        for (; requestsSeen < requests.size(); ++requestsSeen)
            writeEvent(QByteArray("rtsp ") + kindName(requests[requestsSeen].kind));
    }
    master.stop();
    receiver.stop();
    return 0;
}
