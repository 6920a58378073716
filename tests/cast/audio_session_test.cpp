// The cast's sound end to end: a tone played into the virtual device of a private sound server
// reaches a receiver on 127.0.0.1 as RTP datagrams carrying AAC-ELD that libavcodec decodes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "Audio/AudioRtpHeader.h"
#include "Audio/AudioSession.h"
#include "Audio/VirtualAudioDevice.h"
#include "Platform/SerialQueue.h"
#include "support/AacEldOracle.h"
#include "support/PrivatePulseAudio.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::PrivatePulseAudio;

namespace {

uint16_t be16(const QByteArray& d, int at) {
    return uint16_t(uint8_t(d[at]) << 8 | uint8_t(d[at + 1]));
}
uint32_t be32(const QByteArray& d, int at) { return uint32_t(be16(d, at)) << 16 | be16(d, at + 2); }

// A UDP receiver on 127.0.0.1 that decodes every payload as it arrives.
class Receiver {
public:
    Receiver() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Receiver() { close(fd_); }

    // Takes what has arrived; call from a pumpUntil predicate.
    void poll() {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) >=
               0) {
            datagrams.emplace_back(buf, int(n));
            arrivedMs.push_back(monotonicUptimeMilliseconds());
            senderPort = ntohs(from.sin_port);
            if (n > 12 && !decoder.decode(reinterpret_cast<const uint8_t*>(buf) + 12,
                                          size_t(n - 12), left, right))
                ++decodeErrors;
            len = sizeof from;
        }
    }
    size_t count() {
        poll();
        return datagrams.size();
    }
    // Waits until `n` datagrams have arrived in all.
    bool waitFor(size_t n, int ms = 20000) {
        return test::pumpUntil([&] { return count() >= n; }, ms);
    }

    quint16 port = 0;
    quint16 senderPort = 0;
    std::vector<QByteArray> datagrams;
    std::vector<uint32_t> arrivedMs;
    aactest::Decoder decoder;
    std::vector<float> left, right;
    int decodeErrors = 0;

private:
    int fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
};

double rms(const std::vector<float>& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// The frequency (Hz) of the strongest DFT bin of `s` over [from, to), searched from 50 Hz to 5 kHz.
double dominantFrequency(const std::vector<float>& s, size_t from, size_t to) {
    const int n = int(to - from);
    double best = 0, bestHz = 0;
    for (int k = 1; k * 44100.0 / n <= 5000; ++k) {
        if (k * 44100.0 / n < 50) continue;
        std::complex<double> sum;
        for (int i = 0; i < n; ++i)
            sum += double(s[from + size_t(i)]) * std::polar(1.0, -2 * M_PI * k * i / n);
        if (std::abs(sum) > best) {
            best = std::abs(sum);
            bestHz = k * 44100.0 / n;
        }
    }
    return bestHz;
}

DeviceRef receiverAt(const QString& ip) {
    Device d;
    d.setMDevicename("Test receiver");
    d.setMHostIp(ip);
    return makeDevice(d);
}

class AudioSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivatePulseAudio::available()) GTEST_SKIP() << "PulseAudio is not installed";
        QString error;
        ASSERT_TRUE(pulse.start(&error)) << error.toStdString();
    }
    // The recording streams the sound server has, one line each.
    QStringList recordings() const {
        return pulse.pactl({"list", "short", "source-outputs"}).split('\n', Qt::SkipEmptyParts);
    }

    test::ScopedHome home;  // the sound client keeps a cookie under HOME
    PrivatePulseAudio pulse;
    Receiver receiver;
};

}  // namespace

TEST(AudioSessionQueue, IsTheOneProcessWideAudioQueue) {
    const auto queue = AudioSession::audioQueue();
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->label(), "com.kelvra.audio");
    EXPECT_EQ(AudioSession::audioQueue(), queue);
    EXPECT_EQ(AudioSession::getRecordingAudioDevice(), "VoriReruv.monitor");
}

TEST_F(AudioSessionTest, AToneReachesTheReceiverAsRtpAacEldAndPauseDropsTheSound) {
    ASSERT_TRUE(pulse.play(PrivatePulseAudio::tone(1000, 120), kVirtualAudioDeviceName));
    const uint32_t startMs = monotonicUptimeMilliseconds();
    auto session = AudioSession::init(receiverAt("127.0.0.1"), receiver.port);
    session->start();
    ASSERT_EQ(recordings().size(), 1);

    // Wait for the tone: the idle sink can hold the first sound back, and the first units may be
    // silence. 40 frames of sound, the last 20 of them each loud (a busy machine can leave gaps in
    // what the player plays).
    size_t toneEnd = 0;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            receiver.poll();
            const size_t n = receiver.left.size();
            if (n < 40 * 480) return false;
            for (size_t f = n - 20 * 480; f < n; f += 480)
                if (rms(receiver.left, f, f + 480) < 0.3) return false;
            toneEnd = n;
            return true;
        },
        30000));

    // Pause: whatever was recorded before the flag was seen still goes out, then nothing. Once the
    // audio queue has seen the flag, no unit is framed until the resume: the timestamps show it.
    session->setPauseCast(true);
    EXPECT_TRUE(session->pauseCast());
    AudioSession::audioQueue()->sync([] {});
    const uint32_t pausedMs = monotonicUptimeMilliseconds();
    test::pumpFor(900);  // sound recorded meanwhile is dropped: only its absence shows it
    const uint32_t resumedMs = monotonicUptimeMilliseconds();

    // Resume: sending goes on where it stopped, with sound recorded from now on.
    session->setPauseCast(false);
    auto framedAfterResume = [&] {
        return std::count_if(receiver.datagrams.begin(), receiver.datagrams.end(),
                             [&](const QByteArray& d) { return be32(d, 4) >= resumedMs; });
    };
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            receiver.poll();
            return framedAfterResume() >= 30;
        },
        20000));
    session->stop();
    const auto firstResumed =
        std::find_if(receiver.datagrams.begin(), receiver.datagrams.end(),
                     [&](const QByteArray& d) { return be32(d, 4) > pausedMs; });
    const size_t atPause = size_t(firstResumed - receiver.datagrams.begin());
    ASSERT_GT(atPause, 0u);
    for (size_t i = atPause; i < receiver.datagrams.size(); ++i)
        EXPECT_GE(be32(receiver.datagrams[i], 4), resumedMs)
            << "datagram " << i << " framed while paused";

    // The datagrams.
    const auto& got = receiver.datagrams;
    for (size_t i = 0; i < got.size(); ++i) {
        const QByteArray& d = got[i];
        ASSERT_GT(d.size(), 12) << "datagram " << i;
        ASSERT_LE(d.size(), 12 + 2036) << "datagram " << i;
        EXPECT_EQ(uint8_t(d[0]), 0x80);
        EXPECT_EQ(uint8_t(d[1]), 0x60);
        ASSERT_EQ(be16(d, 2), uint16_t(i)) << "sequence numbers from 0 without gaps";
        EXPECT_EQ(d.mid(8, 4), QByteArray::fromHex("01000000"));
        const uint32_t ts = be32(d, 4);
        // Milliseconds of the same monotonic clock, taken when the unit was framed.
        EXPECT_GE(ts, startMs);
        EXPECT_LE(ts, receiver.arrivedMs[i]);
        if (i > 0) {
            EXPECT_GE(ts, be32(got[i - 1], 4)) << "timestamps never decrease";
        }
    }
    EXPECT_EQ(receiver.decodeErrors, 0);
    EXPECT_EQ(receiver.left.size(), got.size() * 480);
    EXPECT_EQ(receiver.right.size(), got.size() * 480);

    // The paused time was dropped, not sent late: a gap in the timestamps, and after it the units
    // come at the pace of the sound (about one per 10.9 ms; a busy machine may bunch a few), not as
    // a burst of the 0.9 s held back (over 80 units).
    const uint32_t resumedAt = be32(got[atPause], 4);
    EXPECT_GE(resumedAt - be32(got[atPause - 1], 4), 600u);
    const auto burst =
        std::count_if(got.begin() + long(atPause), got.end(),
                      [&](const QByteArray& d) { return be32(d, 4) - resumedAt <= 50; });
    EXPECT_LE(burst, 30);

    // The sound: the tone, on both channels.
    const size_t end = toneEnd, from = end - 20 * 480;
    EXPECT_NEAR(dominantFrequency(receiver.left, from, end), 1000.0, 5.0);
    EXPECT_NEAR(dominantFrequency(receiver.right, from, end), 1000.0, 5.0);
    // Played at 0.5 of full scale. The level is taken frame by frame (the median of the 20
    // frames' fitted amplitudes): a player that falls behind on a busy machine leaves short gaps
    // that shift the tone's phase between frames, and one sine fitted over the whole window then
    // reads low though every frame carries the full level.
    std::vector<double> levels;
    for (size_t f = from; f < end; f += 480)
        levels.push_back(aactest::amplitudeAt(receiver.left, 1000, f, f + 480));
    std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
    EXPECT_GT(levels[levels.size() / 2], 0.4);
}

TEST_F(AudioSessionTest, StopEndsTheRecordingClosesTheSocketAndSendsNothingMore) {
    auto session = AudioSession::init(receiverAt("127.0.0.1"), receiver.port);
    session->start();
    ASSERT_TRUE(receiver.waitFor(5)) << "silence is sent too";
    ASSERT_EQ(recordings().size(), 1);

    session->stop();
    EXPECT_TRUE(recordings().isEmpty());
    test::pumpFor(200);
    const size_t atStop = receiver.count();
    test::pumpFor(500);
    EXPECT_EQ(receiver.count(), atStop);

    // The sending socket is closed: its port can be bound again.
    ASSERT_NE(receiver.senderPort, 0);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(receiver.senderPort);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    close(fd);

    session->start();  // a stopped session stays stopped
    EXPECT_TRUE(recordings().isEmpty());
    session.reset();
    test::pumpFor(100);
}

TEST_F(AudioSessionTest, SendsOnlyToAnIPv4AddressAndADataPortInRange) {
    const struct {
        QString host;
        int64_t port;
    } cases[] = {
        {"127.0.0.1", 0},
        {"127.0.0.1", -5},
        {"127.0.0.1", 65536},
        {"127.0.0.1", int64_t(receiver.port) + 65536},  // must not wrap onto the receiver's port
        {"localhost", receiver.port},
        {"::1", receiver.port},
        {"", receiver.port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.toStdString() + " port " + std::to_string(c.port));
        auto session = AudioSession::init(receiverAt(c.host), c.port);
        session->start();
        EXPECT_TRUE(recordings().isEmpty()) << "recording without a destination";
        session->stop();
    }
    auto noDevice = AudioSession::init(nullptr, receiver.port);
    noDevice->start();
    EXPECT_TRUE(recordings().isEmpty());
    test::pumpFor(300);
    EXPECT_EQ(receiver.count(), 0u);
}

TEST_F(AudioSessionTest, WithoutTheCaptureDeviceItSaysSoAndSendsNothing) {
    QString module;
    for (const QString& line : pulse.pactl({"list", "short", "modules"}).split('\n'))
        if (line.contains("sink_name=VoriReruv ")) module = line.section('\t', 0, 0);
    ASSERT_FALSE(module.isEmpty());
    ASSERT_FALSE(pulse.pactl({"unload-module", module}).isNull());

    auto session = AudioSession::init(receiverAt("127.0.0.1"), receiver.port);
    testing::internal::CaptureStderr();
    session->start();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("ERROR:can not find KelvraAdudio device!\n"), std::string::npos)
        << console;
    EXPECT_TRUE(recordings().isEmpty());
    test::pumpFor(300);
    EXPECT_EQ(receiver.count(), 0u);
    session->stop();
}

TEST(AudioSession, WithoutASoundServerItSaysSoAndSendsNothing) {
    test::ScopedHome home;
    const QByteArray old = qgetenv("PULSE_SERVER");
    const bool had = qEnvironmentVariableIsSet("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/kelvra-test/native");
    Receiver receiver;
    auto session = AudioSession::init(receiverAt("127.0.0.1"), receiver.port);
    testing::internal::CaptureStderr();
    session->start();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("ERROR:can not find KelvraAdudio device!\n"), std::string::npos)
        << console;
    test::pumpFor(200);
    EXPECT_EQ(receiver.count(), 0u);
    session->stop();
    if (had)
        qputenv("PULSE_SERVER", old);
    else
        qunsetenv("PULSE_SERVER");
}
