// The pointer sender: its datagram against the byte table, and the real session reading the
// pointer of a private X server and sending to a UDP socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Mirror/CursorDatagram.h"
#include "Mirror/CursorSession.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"
#include "support/XcbPainter.h"

namespace kelvra {
namespace {

int32_t int32At(const QByteArray& d, int offset) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= uint32_t(static_cast<uint8_t>(d[offset + i])) << (8 * i);
    return static_cast<int32_t>(u);
}

TEST(CursorDatagram, LayoutAndScaling) {
    struct Case {
        bool visible;
        CursorPoint point;
        double width, height;
        int32_t x, y;
    };
    const Case cases[] = {
        {true, {0, 0}, 1920, 1080, 0, 0},
        {true, {1920, 1080}, 1920, 1080, 1920, 1080},
        {false, {640, 768}, 1280, 1024, 960, 810},
        {true, {1, 1}, 2560, 1440, 1, 1},      // 0.75 + 0.5 -> 1
        {true, {0.2, 0.2}, 1920, 1080, 0, 0},  // 0.2 + 0.5 truncates to 0
        {true, {1439.7, 899.7}, 1440, 900, 1920, 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        const QByteArray d = cursorDatagram(c.visible, c.point, c.width, c.height);
        ASSERT_EQ(d.size(), 32);
        EXPECT_EQ(static_cast<uint8_t>(d[0]), 0x29);
        EXPECT_EQ(static_cast<uint8_t>(d[1]), 0x29);
        EXPECT_EQ(d[4], c.visible ? 1 : 0);
        EXPECT_EQ(int32At(d, 8), c.x);
        EXPECT_EQ(int32At(d, 12), c.y);
        for (int i : {2, 3, 5, 6, 7}) EXPECT_EQ(d[i], 0) << i;
        EXPECT_EQ(d.mid(16), QByteArray(16, '\0'));
    }
    EXPECT_TRUE(cursorDatagram(true, {1, 1}, 0, 1080).isEmpty());
}

// A UDP socket on 127.0.0.1 with a free port that keeps what arrives, with the arrival time.
struct Receiver {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    quint16 port = 0;
    QElapsedTimer clock;
    std::vector<std::pair<QByteArray, qint64>> got;
    Receiver() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        clock.start();
    }
    ~Receiver() { close(fd); }
    void drain() {
        char buf[2048];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) >= 0)
            got.push_back({QByteArray(buf, n), clock.elapsed()});
    }
    bool waitFor(const std::function<bool(const QByteArray&)>& match, int ms = 10000) {
        return test::pumpUntil(
            [&] {
                drain();
                return !got.empty() && match(got.back().first);
            },
            ms);
    }
};

TEST(CursorSession, SendsThePointerOfTheXScreen) {
    test::PrivateXvfb xvfb;
    ASSERT_TRUE(xvfb.start(1280, 1024)) << xvfb.errorString();
    const QByteArray oldDisplay = qgetenv("DISPLAY");
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb.display()));
    test::XcbPainter painter;
    ASSERT_TRUE(painter.open(xvfb.display()));
    painter.warpPointer(640, 256);
    painter.sync();

    Receiver receiver;
    {
        CursorSession session("127.0.0.1", 0x10000 | receiver.port);  // only the low 16 bits count
        EXPECT_EQ(session.screenWidth(), 1280);
        EXPECT_EQ(session.screenHeight(), 1024);
        session.start();
        // 640 of 1280 -> 960; 256 from the top of 1024 is 768 from the bottom -> 810 of 1080.
        ASSERT_TRUE(receiver.waitFor([](const QByteArray& d) {
            return d.size() == 32 && d[4] == 1 && int32At(d, 8) == 960 && int32At(d, 12) == 810;
        }));
        painter.warpPointer(0, 1023);
        painter.sync();
        ASSERT_TRUE(receiver.waitFor(
            [](const QByteArray& d) { return int32At(d, 8) == 0 && int32At(d, 12) == 1; }));
        // Let a few more arrive, then look at their spacing: at least 16 ms apart at the sender,
        // so n datagrams span at least (n - 2) * 16 ms at the receiver.
        const size_t before = receiver.got.size();
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                receiver.drain();
                return receiver.got.size() >= before + 10;
            },
            10000));
        const auto& g = receiver.got;
        const size_t n = g.size() - before;
        EXPECT_GE(g.back().second - g[before].second, static_cast<qint64>(n - 2) * 16);
        session.stop();
    }
    receiver.drain();
    qputenv("DISPLAY", oldDisplay);
}

}  // namespace
}  // namespace kelvra
