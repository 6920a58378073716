// The fake receiver as a program: started by end-to-end tests inside a network namespace of its
// own. It prints every event as one line on standard output ("ready UDPPORT TCPPORT", then
// "udp HEX", "accept N", "tcp N HEX", "close N") and runs until standard input closes.
//
//   fake_receiver [--bind ADDR] [--udp-port N] [--tcp-port N] [--name NAME] [--features HEX]
//                 [--password TEXT] [--product-type TYPE]
#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "support/FakeReceiver.h"

int main(int argc, char** argv) {
    kelvra::test::FakeReceiverConfig config;
    config.bindAddress = QStringLiteral("0.0.0.0");
    config.udpPort = 48689;
    config.tcpPort = 8121;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (!std::strcmp(argv[i], "--bind"))
            config.bindAddress = value;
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
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    kelvra::test::FakeReceiver receiver(config);
    std::mutex out;
    receiver.setEventSink([&out](const QByteArray& line) {
        std::lock_guard<std::mutex> lock(out);
        std::fwrite(line.constData(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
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
    receiver.stop();
    return 0;
}
