// The preview's H.264 path: the byte writer and reader, the NAL-unit buffer (tables of payloads and
// the packets they give), and the decoder fed a libx264 stream of colour bars (the 5-picture
// discard, the chosen-receiver check, the watchdog, a size change mid-stream, corrupted input).
#include <gtest/gtest.h>

#include <QColor>

#include <QCoreApplication>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "Global/KelvraGlobal.h"
#include "HostPreview/PreviewVersionTwo/DecodeH264/DataWriter.h"
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264Decoder.h"
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264DecoderBuffer.h"
#include "support/ColourBars.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

// Checks the preview's decoding path from the byte level up, each layer with inputs small enough
// to trace by hand before real encoded streams are used. Payloads are pushed into a buffer, which
// hands length-prefixed packets to a recording delegate; the decoder tests then feed codec data
// (flag 0) and pictures (flag 1) and watch what reaches their delegate. Codec data has to come
// before pictures, and the sender must match the chosen receiver held in global state, which the
// fixture resets around each test. Pictures arrive through the Qt event loop, so the tests pump it
// before they count.
QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text)); }

// ---- DataWriter and DataReader --------------------------------------------------------------------

TEST(DataWriterTest, WritesLittleEndianValuesAndReadsThemBack) {
    QByteArray bytes;
    DataWriter w(bytes);
    w.writeByte(0xAB);
    w.writeBool(true);
    w.writeInt16(-2);
    w.writeUInt32(0x01020304);
    w.writeInt64(-3);
    w.writeFloat(1.5f);
    w.writeDouble(-2.25);
    w.writePrefixedBytes("xyz");
    w.writeString(QStringLiteral("é"));
    w.writeBytes(nullptr, 3);  // nothing
    // One byte, one bool, two bytes of -2 (fe ff) and four of 0x01020304, lowest byte first, make
    // these 8 bytes.
    EXPECT_EQ(bytes.left(8), hex("ab01feff04030201"));
    // The prefixed bytes start at 28: the 8 above, then 8 for the int64, 4 for the float and 8 for
    // the double. The length prefix is itself a 4-byte little-endian value.
    EXPECT_EQ(bytes.mid(28, 7), hex("0300000078797a"));

    DataReader r(bytes);
    EXPECT_EQ(r.readByte(), 0xAB);
    EXPECT_TRUE(r.readBool());
    EXPECT_EQ(r.readInt16(), -2);
    EXPECT_EQ(r.readUInt32(), 0x01020304u);
    EXPECT_EQ(r.readInt64(), -3);
    EXPECT_EQ(r.readFloat(), 1.5f);
    EXPECT_EQ(r.readDouble(), -2.25);
    EXPECT_EQ(r.readPrefixedBytes(), QByteArray("xyz"));
    EXPECT_EQ(r.readString(), QStringLiteral("é"));
    // Ending exactly at the end also shows that the null write added no bytes, not even padding.
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(DataWriter::writerWithData(nullptr));
}

TEST(DataWriterTest, AReadPastTheEndTakesNothing) {
    const QByteArray bytes = hex("0a000000ff");  // a prefix of 10 with one byte behind it
    DataReader r(bytes);
    EXPECT_TRUE(r.readPrefixedBytes().isEmpty());
    // The failed read still moves the position: 4 prefix bytes plus the one byte behind them give
    // 5, the end, so that byte can't be read as something else afterwards.
    EXPECT_EQ(r.poz(), 5u);
    EXPECT_EQ(r.readUInt64(), 0u);
    // A position far beyond the data is accepted, and reads from there must give zero or empty
    // instead of touching memory.
    r.setPoz(1000);
    EXPECT_EQ(r.readByte(), 0);
    EXPECT_TRUE(r.readBytes(1).isEmpty());
}

// ---- H264DecoderBuffer ----------------------------------------------------------------------------

struct Packet {
    int type;
    QByteArray bytes;
    bool operator==(const Packet&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Packet.
// It makes a failed comparison print types and hex.
void PrintTo(const Packet& p, std::ostream* os) {
    *os << "{" << p.type << ", " << p.bytes.toHex().toStdString() << "}";
}

class Recorder : public H264DecoderBufferDelegate {
public:
    std::vector<Packet> packets;
    void decoderBuffer(H264DecoderBuffer&, const QByteArray& packet, int32_t type) override {
        packets.push_back({type, packet});
    }
};

struct BufferCase {
    const char* name;
    // All payloads of a case go into the same buffer in order, so a unit held back by one can come
    // out with the next.
    std::vector<std::pair<bool, const char*>> payloads;  // codec data?, hex bytes
    std::vector<Packet> expected;
};

// A packet is one or more units, each with its start code replaced by a 4-byte big-endian length.
// The type is the low five bits of a unit's first byte: 0x67 gives 7, 0x68 gives 8, 0x65 gives 5,
// 0x41 gives 1 and 0x06 gives 6.
TEST(H264DecoderBufferTest, PayloadsGiveTheirPackets) {
    const std::vector<BufferCase> cases = {
        {"codec data with 4-byte start codes",
         {{true, "00000001 6742c01f 00000001 68ce3c80"}},
         {{7, hex("00000004 6742c01f")}, {8, hex("00000004 68ce3c80")}}},
        {"codec data with 3-byte start codes",
         {{true, "000001 6742c01f 000001 68ce3c80"}},
         {{7, hex("00000004 6742c01f")}, {8, hex("00000004 68ce3c80")}}},
        {"codec data without a start code gives nothing", {{true, "6742c01f68ce3c80"}}, {}},
        {"one slice", {{false, "00000001 65888421"}}, {{5, hex("00000004 65888421")}}},
        {"three slices become one packet with the last type",
         {{false, "00000001 65aa 000001 41bb 00000001 41cc"}},
         {{1, hex("00000002 65aa 00000002 41bb 00000002 41cc")}}},
        {"SEI goes at once; the slice waits for a later picture",
         {{false, "00000001 41aa 00000001 06bb"}, {false, "00000001 41cc"}},
         {{6, hex("00000002 06bb")}, {1, hex("00000002 41aa 00000002 41cc")}}},
        {"a zero run ends the unit before it, which closes its picture",
         {{false, "00000001 41aa 0000000001 41bb"}},
         {{1, hex("00000002 41aa")}, {1, hex("00000002 41bb")}}},
        {"a 3-byte start code in the last three bytes stays in the last unit",
         {{false, "00000001 41aabb 000001"}},
         {{1, hex("00000006 41aabb000001")}}},
        {"a 4-byte start code in the last four bytes ends the last unit",
         {{false, "00000001 41aabb 00000001"}},
         {{1, hex("00000003 41aabb")}}},
        {"two start codes back to back end the payload", {{false, "00000001 00000001 41aa"}}, {}},
        {"a payload without start code gives nothing", {{false, "41aabbccdd"}}, {}},
        {"truncated start codes give nothing", {{false, "0000"}, {false, "000001"}}, {}},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh buffer for each case, because slices may stay held after a push and would
        // otherwise leak into the next case.
        H264DecoderBuffer buffer;
        Recorder recorder;
        buffer.setDelegate(&recorder);
        for (const auto& [codec, text] : c.payloads) {
            const QByteArray bytes = hex(text);
            const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
            if (codec)
                buffer.pushFirstFrameData(data, int32_t(bytes.size()));
            else
                buffer.pushNotFirstFrameData(data, int32_t(bytes.size()));
        }
        EXPECT_EQ(recorder.packets, c.expected);
    }
}

// Here units may be cut anywhere between pushes: the SPS arrives as 6742c0 and then 1f, and still
// comes out whole as 6742c01f. Its end is known only from the start code behind it.
TEST(H264DecoderBufferTest, StreamModeTakesAUnitOnceTheNextStartCodeArrived) {
    H264DecoderBuffer buffer;
    Recorder recorder;
    buffer.setDelegate(&recorder);
    auto push = [&](const char* text) {
        const QByteArray bytes = hex(text);
        buffer.pushData(reinterpret_cast<const uint8_t*>(bytes.constData()), int32_t(bytes.size()));
    };
    push("00000001 6742c0");
    EXPECT_TRUE(recorder.packets.empty());
    push("1f 00000001");
    // Unlike in a whole payload, a 3-byte start code at the very end does close the unit before it
    // here, since more bytes may follow.
    push("68ce3c80 000001");
    push("41aa 00000001");
    ASSERT_EQ(recorder.packets.size(), 3u);
    EXPECT_EQ(recorder.packets[0], (Packet{7, hex("00000004 6742c01f")}));
    EXPECT_EQ(recorder.packets[1], (Packet{8, hex("00000004 68ce3c80")}));
    EXPECT_EQ(recorder.packets[2], (Packet{1, hex("00000002 41aa")}));
}

TEST(H264DecoderBufferTest, RandomAndTruncatedPayloadsStayInBounds) {
    // Every packet handed over must be a well-formed run of length-prefixed units inside what was
    // pushed; run under the sanitizers this also proves no read past a payload.
    const test::ColourBarStream stream = test::colourBarStream(64, 64, 3);
    ASSERT_FALSE(stream.pictures.empty());
    // The fixed seed gives the same sequence in each run, so a failing round can be reproduced.
    std::mt19937 random(7);
    H264DecoderBuffer buffer;
    class Checker : public H264DecoderBufferDelegate {
    public:
        void decoderBuffer(H264DecoderBuffer&, const QByteArray& p, int32_t) override {
            qsizetype at = 0;
            while (at < p.size()) {
                // The order matters: the prefix must fit before it is read. A failed ASSERT
                // returns from this callback, which also stops the walk.
                ASSERT_LE(at + 4, p.size());
                const auto* b = reinterpret_cast<const uint8_t*>(p.constData()) + at;
                const qsizetype length =
                    (qsizetype(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
                ASSERT_GT(length, 0);
                at += 4 + length;
            }
            // A length that runs past the end of the packet makes the position overshoot, which is
            // caught here.
            ASSERT_EQ(at, p.size());
        }
    } checker;
    buffer.setDelegate(&checker);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes =
            round % 2 ? stream.codecData : stream.pictures[round % stream.pictures.size()];
        // The + 1 lets a payload keep its full length as well as shrink to nothing.
        bytes.resize(random() % (bytes.size() + 1));
        // Zero to five bytes are overwritten. About a third become 0, so that broken or new start
        // codes turn up often; the empty check keeps the modulo from dividing by zero.
        for (int flips = random() % 6; flips > 0 && !bytes.empty(); --flips)
            bytes[random() % bytes.size()] = char(random() % 3 == 0 ? 0 : random());
        std::vector<uint8_t> exact(bytes.begin(), bytes.end());  // no slack after the payload
        // The push method is chosen by thirds while the content alternates, so codec data also
        // goes down the picture path and pictures down the codec path. Round 1, for instance,
        // pushes codec data as a picture.
        if (round % 3 == 0)
            buffer.pushFirstFrameData(exact.data(), int32_t(exact.size()));
        else
            buffer.pushNotFirstFrameData(exact.data(), int32_t(exact.size()));
    }
}

// ---- H264Decoder ----------------------------------------------------------------------------------

constexpr const char* kReceiver = "192.0.2.10";

class RecordingDelegate : public H264DecoderDelegate {
public:
    // Holding the shared pointers keeps each delivered picture alive, so a test can look at its
    // pixels later.
    std::vector<std::shared_ptr<const BgraPicture>> pictures;
    std::vector<int64_t> results;
    int exits = 0;
    void h264Decoder(const std::shared_ptr<const BgraPicture>& p) override {
        pictures.push_back(p);
    }
    void exitPreview() override { ++exits; }
    void detectFirstFrameResult(int64_t r) override { results.push_back(r); }
};

// GoogleTest builds a new fixture for each test, so decoder and delegate start fresh; only the
// global chosen device has to be reset by hand.
class H264DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Device d;
        d.setMHostIp(kReceiver);
        // The decoder compares a payload's sender with this device's address, so without it the
        // default feed() would be ignored.
        KelvraGlobal::setChoseDevice(makeDevice(d));
        decoder_->setDelegate(delegate_);
    }
    void TearDown() override { KelvraGlobal::resetForTesting(); }

    void feed(const std::string& payload, int flag, const char* from = kReceiver) {
        decoder_->decodeFrameData(reinterpret_cast<const uint8_t*>(payload.data()),
                                  int32_t(payload.size()), flag, from);
    }
    // Feeds the pictures one at a time, letting each reach the delegate before the next.
    void feedPictures(const test::ColourBarStream& s, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            feed(s.pictures[i], 1);
            // Without this, a waiting picture would be replaced by the next one and the delegate
            // would see fewer pictures than were decoded.
            QCoreApplication::processEvents();
        }
    }

    std::shared_ptr<H264Decoder> decoder_ = H264Decoder::create();
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(H264DecoderTest, TheSixthPictureAfterCodecDataIsTheFirstShownWithTheBarsColours) {
    const test::ColourBarStream s = test::colourBarStream(320, 180, 8);
    ASSERT_EQ(s.pictures.size(), 8u);
    // A picture before any codec data has no session: dropped.
    feed(s.pictures[0], 1);
    feed(s.codecData, 0);
    // Codec data arms the discard; pictures 0 to 4 then count it down to 0 without being shown,
    // and pictures 5, 6 and 7 give the three expected below.
    EXPECT_EQ(decoder_->discardCount(), 5);
    feedPictures(s, 0, 5);
    EXPECT_EQ(decoder_->discardCount(), 0);
    EXPECT_TRUE(delegate_->pictures.empty());
    feedPictures(s, 5, 8);
    ASSERT_TRUE(pumpUntil([&] { return delegate_->pictures.size() == 3; }));
    const BgraPicture& p = *delegate_->pictures.back();
    ASSERT_EQ(p.width, 320);
    ASSERT_EQ(p.height, 180);
    for (int bar = 0; bar < 8; ++bar) {
        // Each of the 8 bars is 320 / 8 = 40 pixels wide, so this is its centre: 20, 60, up to
        // 300. Sampling there avoids the blurred edges between bars.
        const int x = bar * 40 + 20;
        // Rows are stride bytes apart, which can be more than width * 4, and row 90 is the middle
        // of the picture.
        const uint8_t* px = p.data() + size_t(90) * size_t(p.stride) + size_t(x) * 4;
        // Bytes lie as blue, green, red, alpha, while QColor takes red first.
        const QColor got(px[2], px[1], px[0]);
        // The tolerance covers what lossy compression and the colour conversion change.
        EXPECT_TRUE(test::coloursClose(got, test::colourBarAt(x, 320), 24))
            << "bar " << bar << " " << got.name().toStdString();
    }
}

TEST_F(H264DecoderTest, PayloadsFromAnotherAddressOrWithoutAChosenReceiverAreIgnored) {
    const test::ColourBarStream s = test::colourBarStream(160, 96, 7);
    decoder_->startDetectFirstFrame();
    feed(s.codecData, 0, "192.0.2.99");
    EXPECT_EQ(decoder_->discardCount(), 0);
    EXPECT_FALSE(decoder_->isReceiveFirstFrame());
    decoder_->detectFirstFrameFunc();
    // A result of 1 instead of 0 shows that the foreign codec data did not count as a first frame.
    EXPECT_EQ(delegate_->results, std::vector<int64_t>{1});

    KelvraGlobal::setChoseDevice(nullptr);
    // The address is the one accepted before; only the missing chosen device makes the decoder
    // ignore it.
    feed(s.codecData, 0);
    EXPECT_FALSE(decoder_->isReceiveFirstFrame());
    EXPECT_FALSE(decoder_->isSessionInitialized());
}

TEST_F(H264DecoderTest, WatchdogReportsOneTwoThenGivesUpOrZeroOnceCodecDataCame) {
    decoder_->startDetectFirstFrame();
    EXPECT_TRUE(decoder_->isDetectingFirstFrame());
    // Calling the tick function directly avoids waiting for the timer. The third tick without
    // codec data reports -1 and ends the detection.
    for (int tick = 0; tick < 3; ++tick) decoder_->detectFirstFrameFunc();
    EXPECT_EQ(delegate_->results, (std::vector<int64_t>{1, 2, -1}));
    EXPECT_FALSE(decoder_->isDetectingFirstFrame());

    delegate_->results.clear();
    // Starting again also restarts the count, so the first result is 1 once more, and codec data
    // turns the next tick into a final 0.
    decoder_->startDetectFirstFrame();
    decoder_->detectFirstFrameFunc();
    feed(test::colourBarStream(64, 64, 1).codecData, 0);
    decoder_->detectFirstFrameFunc();
    EXPECT_EQ(delegate_->results, (std::vector<int64_t>{1, 0}));
    EXPECT_FALSE(decoder_->isDetectingFirstFrame());

    // The real timer ticks too (shortened): 1, 2, -1.
    auto quick = H264Decoder::create({.watchdogIntervalMs = 20});
    auto watcher = std::make_shared<RecordingDelegate>();
    quick->setDelegate(watcher);
    quick->startDetectFirstFrame();
    ASSERT_TRUE(pumpUntil([&] { return watcher->results.size() == 3; }));
    EXPECT_EQ(watcher->results, (std::vector<int64_t>{1, 2, -1}));
    // Four more intervals of 20 ms: a timer still running after -1 would add a result.
    test::pumpFor(80);
    EXPECT_EQ(watcher->results.size(), 3u);
}

TEST_F(H264DecoderTest, OnlyANewSpsKeepsTheSessionDisabledUntilAPpsArrives) {
    const test::ColourBarStream s = test::colourBarStream(160, 96, 8);
    feed(s.codecData, 0);
    // This picture takes the discard count from 5 to 4, so the 5 at the end shows that the SPS
    // alone armed it again.
    feedPictures(s, 0, 1);
    EXPECT_TRUE(decoder_->isSessionInitialized());
    // Codec data with only its SPS part.
    const std::string spsOnly =
        s.codecData.substr(0, s.codecData.find(std::string("\0\0\0\1", 4), 4));
    // The cut searches from offset 4 to skip the first start code and stops at the second, where
    // the PPS begins.
    feed(spsOnly, 0);
    feedPictures(s, 1, 8);
    EXPECT_FALSE(decoder_->isSessionInitialized());
    EXPECT_EQ(decoder_->discardCount(), 5);  // nothing decoded, nothing counted
}

TEST_F(H264DecoderTest, DestroyEndsTheSessionAndCodecDataMakesANewOne) {
    const test::ColourBarStream s = test::colourBarStream(160, 96, 8);
    feed(s.codecData, 0);
    feedPictures(s, 0, 6);
    ASSERT_TRUE(pumpUntil([&] { return delegate_->pictures.size() == 1; }));
    decoder_->destroy();
    // Destroying twice must do no harm.
    decoder_->destroy();
    EXPECT_FALSE(decoder_->isSessionInitialized());
    feedPictures(s, 6, 8);
    EXPECT_EQ(delegate_->pictures.size(), 1u);
    // A second codec data (same parameter sets) makes a session and arms the discard again.
    feed(s.codecData, 0);
    // The replay starts at picture 0, since a new session has no earlier pictures to predict from.
    // Five are discarded again and the sixth is the second one shown.
    feedPictures(s, 0, 6);
    ASSERT_TRUE(pumpUntil([&] { return delegate_->pictures.size() == 2; }));
}

TEST_F(H264DecoderTest, APictureSizeChangedByANewSpsIsShownAtItsNewSize) {
    const test::ColourBarStream small = test::colourBarStream(160, 96, 6);
    const test::ColourBarStream large = test::colourBarStream(320, 240, 6);
    feed(small.codecData, 0);
    feedPictures(small, 0, 6);
    ASSERT_TRUE(pumpUntil([&] { return delegate_->pictures.size() == 1; }));
    EXPECT_EQ(delegate_->pictures.back()->width, 160);
    feed(large.codecData, 0);
    feedPictures(large, 0, 6);
    ASSERT_TRUE(pumpUntil([&] { return delegate_->pictures.size() == 2; }));
    EXPECT_EQ(delegate_->pictures.back()->width, 320);
    EXPECT_EQ(delegate_->pictures.back()->height, 240);
    // Rows may carry padding, so the stride is only bounded from below: 320 * 4 = 1280 bytes.
    EXPECT_GE(delegate_->pictures.back()->stride, 320 * 4);
}

TEST_F(H264DecoderTest, APictureThatArrivesWhileTheLastStillWaitsReplacesIt) {
    const test::ColourBarStream s = test::colourBarStream(160, 96, 10);
    feed(s.codecData, 0);
    // Five of the ten are discarded and the other five are decoded while the event loop stands
    // still, so only one delivery may result.
    for (size_t i = 0; i < 10; ++i) feed(s.pictures[i], 1);  // no event processing in between
    ASSERT_TRUE(pumpUntil([&] { return !delegate_->pictures.empty(); }));
    // Gives a wrongly queued second delivery time to show up before the count.
    test::pumpFor(50);
    ASSERT_EQ(delegate_->pictures.size(), 1u);
    // The sequence must equal the number of picture packets so far, which shows that the newest
    // picture was kept and not the first one waiting.
    EXPECT_EQ(delegate_->pictures[0]->sequence, decoder_->picturePackets());
}

TEST_F(H264DecoderTest, CorruptedPicturesCostOnlyThemselves) {
    const test::ColourBarStream s = test::colourBarStream(160, 96, 12);
    std::mt19937 random(11);
    feed(s.codecData, 0);
    for (size_t i = 0; i < 12; ++i) {
        std::string bytes = s.pictures[i];
        if (i % 2 == 1)  // every other picture damaged after its header bytes
            for (int k = 0; k < 40; ++k) bytes[8 + random() % (bytes.size() - 8)] = char(random());
        // The damage starts at offset 8, past the 4-byte start code and the first bytes of the
        // unit, so the payload is still recognised as a picture and the broken data reaches the
        // decoder.
        feed(bytes, 1);
        QCoreApplication::processEvents();
    }
    // Garbage codec data disables the session but never crashes it.
    feed(std::string("\0\0\0\1\x67\xff\xff\0\0\0\1\x68", 12), 0);
    feed(s.pictures[0], 1);
    EXPECT_TRUE(pumpUntil([&] { return !delegate_->pictures.empty(); }));
    // The picture fed after the garbage must not bring the session back; that takes valid codec
    // data.
    EXPECT_FALSE(decoder_->isSessionInitialized());
}

TEST_F(H264DecoderTest, TheAbnormalEndReachesTheDelegateOnTheMainThread) {
    // Joining before the event loop runs means the call may not wait for the main thread, or the
    // test would hang. The exit count is a plain int without a lock, so the delegate has to be
    // called from this thread's event loop.
    std::thread([&] { decoder_->exitPreviewForAbnormalBySelf(); }).join();
    ASSERT_TRUE(pumpUntil([&] { return delegate_->exits == 1; }));
    delegate_.reset();  // a decoder whose window went: nothing happens
    decoder_->exitPreviewForAbnormalBySelf();
    // Runs whatever the call may have queued, so that a use of the released delegate would show
    // here.
    test::pumpFor(20);
}

}  // namespace
