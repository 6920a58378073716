// The fake receiver's own reading of the video stream and the audio datagrams, checked with plain
// sockets, since cast tests rely on what it records.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/FakeMirrorReceiver.h"
#include "support/TestUtil.h"

using kelvra::test::FakeMirrorReceiver;

namespace {

// For SOCK_DGRAM the connect sends nothing; it only fixes the peer, so plain send() works on both
// socket types. A failed connect is recorded by EXPECT_EQ, yet the descriptor still goes back to
// the caller, who closes it.
int connectTo(quint16 port, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

void sendAll(int fd, const QByteArray& bytes) {
    // send() may take only part of the bytes, so `at` moves on by what was taken. A failing
    // ASSERT_GT leaves this helper only, and the calling test runs on.
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t n =
            ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += n;
    }
}

// A 128-byte header: length, type, fraction, seconds, little-endian; `dirt` set into byte 100.
QByteArray packet(quint16 type, quint32 fraction, quint32 seconds, const QByteArray& payload,
                  char dirt = 0) {
    QByteArray h(128, '\0');
    // Shifts give little-endian bytes on any host: 70000 (0x11170) becomes 70 11 01 00.
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i) h[at + i] = char((v >> (8 * i)) & 0xff);
    };
    put32(0, quint32(payload.size()));
    h[4] = char(type & 0xff);
    h[5] = char(type >> 8);
    put32(8, fraction);
    put32(12, seconds);
    h[100] = dirt;
    return h + payload;
}

TEST(FakeMirrorReceiver, CutsTheVideoStreamIntoPacketsAndRecordsDatagrams) {
    FakeMirrorReceiver fake;
    const int video = connectTo(fake.videoPort(), SOCK_STREAM);
    const QByteArray a =
        packet(256, 0x80000000u, 12, QByteArray::fromHex("0000000167aa0000000168bb"));
    // The length needs more than 16 bits and the seconds have their top bit set, so a field read
    // too narrow or as signed would show. The dirt byte is what must turn reservedZero false.
    const QByteArray b = packet(257, 1, 0xfffffffeu, QByteArray(70000, 'x'), 1);
    const QByteArray both = a + b;
    // 60 bytes end inside the first 128-byte header; the second send carries the rest of it, its
    // payload and the whole second packet.
    sendAll(video, both.left(60));  // a header split over two sends
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sendAll(video, both.mid(60));
    ASSERT_TRUE(kelvra::test::pumpUntil([&] { return fake.videoPackets().size() == 2; }));
    const auto packets = fake.videoPackets();
    EXPECT_EQ(packets[0].type, 256);
    EXPECT_EQ(packets[0].fraction, 0x80000000u);
    EXPECT_EQ(packets[0].seconds, 12u);
    EXPECT_EQ(packets[0].payload, QByteArray::fromHex("0000000167aa0000000168bb"));
    EXPECT_TRUE(packets[0].reservedZero);
    EXPECT_EQ(packets[1].type, 257);
    EXPECT_EQ(packets[1].length, 70000u);
    EXPECT_EQ(packets[1].payload.size(), 70000);
    EXPECT_EQ(packets[1].seconds, 0xfffffffeu);
    EXPECT_FALSE(packets[1].reservedZero);
    ::close(video);

    const int udp = connectTo(fake.audioPort(), SOCK_DGRAM);
    // Two sends must stay two records, as UDP keeps datagram borders.
    ASSERT_EQ(::send(udp, "rtp-1", 5, 0), 5);
    ASSERT_EQ(::send(udp, "rtp-2", 5, 0), 5);
    ASSERT_TRUE(kelvra::test::pumpUntil([&] { return fake.audioDatagrams().size() == 2; }));
    EXPECT_EQ(fake.audioDatagrams()[1], QByteArray("rtp-2"));
    ::close(udp);
}

TEST(FakeMirrorReceiver, ReadsSlowlyOnDemand) {
    FakeMirrorReceiver::Options options;
    // A small receive buffer keeps the kernel from taking in much of the stream ahead of the
    // slowed reader.
    options.videoReceiveBuffer = 16 * 1024;
    FakeMirrorReceiver fake(options);
    fake.setVideoReadBytesPerSecond(200 * 1024);
    const int video = connectTo(fake.videoPort(), SOCK_STREAM);
    // Header and payload make exactly 20 KiB, so ten packets are 200 KiB, about one second at the
    // set rate.
    const QByteArray p = packet(257, 0, 0, QByteArray(20 * 1024 - 128, 'y'));
    const auto start = std::chrono::steady_clock::now();
    // The socket blocks once the buffers are full, so the writing has its own thread while this
    // one pumps events.
    std::thread writer([&] {
        for (int i = 0; i < 10; ++i) sendAll(video, p);
    });
    ASSERT_TRUE(kelvra::test::pumpUntil([&] { return fake.videoPackets().size() == 10; }));
    writer.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only a lower bound, under the nominal second: buffering may shorten the time, and a busy
    // machine may lengthen it without failing the test.
    EXPECT_GT(seconds, 0.7) << "200 KiB at 200 KiB/s";
    ::close(video);
}

}  // namespace
