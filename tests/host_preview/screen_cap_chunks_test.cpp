// The version 1 preview's wire format and the gathering of picture pieces: the request datagram,
// the chunk header, the JPEG checks, and pictures cut into chunks that arrive in order, out of
// order, twice, cut short, oversized or mixed with other datagrams; and the picture decoder's bound
// on the size a JPEG declares.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <string>
#include <utility>
#include <vector>

#include "HostPreview/HostPreviewManager.h"
#include "HostPreview/ScreenCapChunks.h"
#include "HostPreview/SnapshotDecoder.h"
#include "Platform/H264Decompressor.h"

using namespace kelvra;

namespace {

void putBe32(QByteArray& b, int offset, uint32_t v) {
    b[offset] = char(v >> 24);
    b[offset + 1] = char(v >> 16);
    b[offset + 2] = char(v >> 8);
    b[offset + 3] = char(v);
}

// One reply datagram: the 44-byte header and the payload. `declared` is the payload length
// written in the header (the payload's size when negative).
QByteArray chunk(uint32_t total, uint32_t index, uint32_t last, const QByteArray& payload,
                 uint32_t type = 1, int64_t declared = -1, uint32_t rotation = 0) {
    QByteArray d(44, '\0');
    putBe32(d, 0, type);
    putBe32(d, 4, 0xAAAAAAAA);  // bytes nobody reads
    putBe32(d, 16, total);
    putBe32(d, 20, index);
    putBe32(d, 24, last);
    putBe32(d, 28, 0xBBBBBBBB);
    putBe32(d, 36, declared < 0 ? uint32_t(payload.size()) : uint32_t(declared));
    putBe32(d, 40, rotation);
    return d + payload;
}

// A JPEG-shaped picture of `size` bytes: FF D8, filler, FF D9.
QByteArray picture(char fill, int size) {
    QByteArray p(size, fill);
    p[0] = char(0xFF);
    p[1] = char(0xD8);
    p[size - 2] = char(0xFF);
    p[size - 1] = char(0xD9);
    return p;
}

// `p` cut into `pieces` chunks, announced as `total` bytes (its size when negative).
std::vector<QByteArray> cut(const QByteArray& p, int pieces, int64_t total = -1) {
    std::vector<QByteArray> out;
    const int step = (int(p.size()) + pieces - 1) / pieces;
    for (int i = 0; i < pieces; ++i)
        out.push_back(
            chunk(uint32_t(total < 0 ? p.size() : total), i, pieces - 1, p.mid(i * step, step)));
    return out;
}

std::vector<QByteArray> join(std::initializer_list<std::vector<QByteArray>> parts) {
    std::vector<QByteArray> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

TEST(ScreenCapWireTest, RequestHeaderAndJpegChecks) {
    // The request: command 26, text length 12, "getScreenCap" from byte 20, zeros to byte 49.
    QByteArray want(50, '\0');
    want[3] = 26;
    want[15] = 12;
    want.replace(20, 12, "getScreenCap");
    EXPECT_EQ(ScreenCapRequest::build().toHex(), want.toHex());
    // The older poll's message differs only in its command word (0).
    QByteArray older = want;
    older[3] = 0;
    EXPECT_EQ(HostPreviewManager::buildHotPreviewMessage().toHex(), older.toHex());

    // The header's fields at their offsets, big-endian; the bytes between are not read.
    const QByteArray d = chunk(0x01020304, 5, 0x0A0B0C0D, "xy", 1, 0x11223344, 270);
    const auto h = ScreenCapChunkHeader::parse(reinterpret_cast<const uint8_t*>(d.data()), 44);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, 1u);
    EXPECT_EQ(h->totalLength, 0x01020304u);
    EXPECT_EQ(h->chunkIndex, 5u);
    EXPECT_EQ(h->lastIndex, 0x0A0B0C0Du);
    EXPECT_EQ(h->payloadLength, 0x11223344u);
    EXPECT_EQ(h->rotation, 270u);
    EXPECT_FALSE(ScreenCapChunkHeader::parse(reinterpret_cast<const uint8_t*>(d.data()), 43));

    struct Case {
        QByteArray bytes;
        int code;
    };
    const Case cases[] = {
        {QByteArray::fromHex("ffd8ffd9"), 0}, {QByteArray::fromHex("ffd8aabbffd9"), 0},
        {QByteArray::fromHex("ffd8d9"), 1},   {QByteArray(), 1},
        {QByteArray::fromHex("ffd9ffd9"), 2}, {QByteArray::fromHex("00d8ffd9"), 2},
        {QByteArray::fromHex("ffd8ffd8"), 3}, {QByteArray::fromHex("ffd8aabbffd900"), 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isJPEGValid(c.bytes), c.code) << c.bytes.toHex().toStdString();
        EXPECT_EQ(
            HostPreviewManager::isJPEGValid(reinterpret_cast<const uint8_t*>(c.bytes.constData()),
                                            size_t(c.bytes.size())),
            c.code == 0)
            << c.bytes.toHex().toStdString();
    }
}

TEST(ScreenCapAssemblerTest, PicturesComeOutWhereTheyShould) {
    const QByteArray A = picture('a', 3000), B = picture('b', 3000), C = picture('c', 3000),
                     D = picture('d', 3000);
    const QByteArray big = picture('g', 6000);
    const QByteArray notJpeg = QByteArray(3000, 'n');
    const std::vector<QByteArray> B4 = cut(B, 4);
    const std::vector<QByteArray> B3 = cut(B, 3);
    QByteArray truncated = B3[1];
    truncated.chop(1);  // one byte fewer than its header announces
    const QByteArray shortOne = B3[1].left(43);

    struct Case {
        const char* name;
        std::vector<QByteArray> datagrams;
        // The datagram (index) at which each picture comes out, in order.
        std::vector<std::pair<int, QByteArray>> out;
    };
    const std::vector<Case> cases = {
        {"three chunks each: at the last chunk, never the first picture after the start",
         join({cut(A, 3), cut(B, 3), cut(C, 3)}),
         {{5, B}, {8, C}}},
        {"two chunks each: at the next picture's chunk 0",
         join({cut(A, 2), cut(B, 2), cut(C, 2), cut(D, 1)}),
         {{4, B}, {6, C}}},
        {"one chunk each: at the next picture's chunk 0",
         join({cut(A, 1), cut(B, 1), cut(C, 1), cut(D, 1)}),
         {{2, B}, {3, C}}},
        {"lost chunk (0, 2, 3 of last index 3): that picture goes, the next shows",
         join({cut(A, 3), {B4[0], B4[2], B4[3]}, cut(C, 3)}),
         {{8, C}}},
        {"repeated chunk", join({cut(A, 3), {B3[0], B3[1], B3[1], B3[2]}, cut(C, 3)}), {{9, C}}},
        {"reordered chunks", join({cut(A, 3), {B3[0], B3[2], B3[1]}, cut(C, 3)}), {{8, C}}},
        {"pending picture 100 bytes over its total is not handed over",
         join({cut(A, 2), cut(big, 2, big.size() - 100), cut(C, 2), cut(D, 1)}),
         {{6, C}}},
        {"pending picture 3000 bytes over its total is handed over",
         join({cut(A, 2), cut(big, 2, big.size() - 3000), cut(C, 2), cut(D, 1)}),
         {{4, big}, {6, C}}},
        {"not a JPEG: skipped", join({cut(A, 3), cut(notJpeg, 3), cut(C, 3)}), {{8, C}}},
        {"other datagram types change nothing",
         join(
             {cut(A, 3), {B3[0], chunk(99, 0, 0, "zz", 2), B3[1], chunk(99, 5, 9, "q", 7), B3[2]}}),
         {{7, B}}},
        {"shorter than a header: ignored",
         join({cut(A, 3), {B3[0], shortOne, B3[1], B3[2]}}),
         {{6, B}}},
        {"payload cut short: the picture goes, the next shows",
         join({cut(A, 3), {B3[0], truncated, B3[2]}, cut(C, 3)}),
         {{8, C}}},
        {"chunk index beyond the last index: the picture goes",
         join({cut(A, 2),
               cut(B, 2),
               {chunk(B.size(), 2, 1, picture('z', 2600))},
               cut(C, 2),
               cut(D, 1)}),
         {{7, C}}},
        {"announced total above 8 MiB: the picture goes",
         join({cut(A, 3), cut(B, 3, 8 * 1024 * 1024 + 1), cut(C, 3)}),
         {{8, C}}},
    };
    for (const Case& c : cases) {
        ScreenCapAssembler assembler;
        std::vector<std::pair<int, QByteArray>> got;
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            if (std::optional<QByteArray> p = assembler.unpack(c.datagrams[i]))
                got.emplace_back(int(i), *p);
        }
        ASSERT_EQ(got.size(), c.out.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.out[i].first) << c.name;
            EXPECT_TRUE(got[i].second == c.out[i].second) << c.name;
        }
    }
}

TEST(ScreenCapAssemblerTest, OtherTypesLeaveTheStateAsItWas) {
    ScreenCapAssembler a;
    const QByteArray B = picture('b', 3000);
    for (const QByteArray& d : cut(picture('a', 3000), 3)) a.unpack(d);
    const std::vector<QByteArray> b = cut(B, 3);
    a.unpack(chunk(B.size(), 0, 2, b[0].mid(44), 1, -1, 90));
    const QByteArray gathered = a.gathered();
    ASSERT_FALSE(gathered.isEmpty());
    EXPECT_FALSE(a.unpack(chunk(1234, 1, 7, "other", 2, -1, 180)));
    EXPECT_EQ(a.gathered(), gathered);
    EXPECT_EQ(a.lastChunk(), 0);
    EXPECT_EQ(a.announcedLength(), B.size());
    EXPECT_EQ(a.rotation(), 90);
    EXPECT_TRUE(a.canDecode());
}

TEST(ScreenCapAssemblerTest, APictureNeverGrowsPastTheBound) {
    // Chunks of 60000 bytes under a total of exactly 8 MiB, 200 of them (12 MB): the picture is
    // let go at the chunk that would pass the bound, and the next picture shows.
    const int64_t bound = ScreenCapAssembler::kMaxPictureBytes;
    ScreenCapAssembler a;
    for (const QByteArray& d : cut(picture('a', 3000), 3)) a.unpack(d);
    const QByteArray payload(60000, 'x');
    int64_t largest = 0;
    bool handed = false;
    for (uint32_t i = 0; i < 200; ++i) {
        handed |= bool(a.unpack(chunk(uint32_t(bound), i, 199, payload)));
        largest = std::max<int64_t>(largest, a.gathered().size());
    }
    EXPECT_FALSE(handed);
    EXPECT_LE(largest, bound);
    EXPECT_GT(largest, bound - 60000);
    const QByteArray C = picture('c', 3000);
    std::vector<QByteArray> shown;
    for (const QByteArray& d : join({cut(C, 3), cut(picture('d', 3000), 3)}))
        if (auto p = a.unpack(d)) shown.push_back(*p);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0] == C);
}

// A real JPEG of `w` x `h`, then its frame header rewritten to declare `declaredW` x `declaredH`.
QByteArray jpegDeclaring(int w, int h, int declaredW, int declaredH) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qRgb(200, 40, 10));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPEG"));
    // Baseline frame header: FF C0, length (2), precision (1), height (2), width (2).
    const qsizetype sof = bytes.indexOf(QByteArray("\xFF\xC0", 2));
    EXPECT_GT(sof, 0);
    bytes[sof + 5] = char(declaredH >> 8);
    bytes[sof + 6] = char(declaredH & 0xff);
    bytes[sof + 7] = char(declaredW >> 8);
    bytes[sof + 8] = char(declaredW & 0xff);
    return bytes;
}

TEST(SnapshotDecoderTest, RefusesAbsurdDeclaredSizesBeforeDecoding) {
    const auto good = SnapshotDecoder::decodeJpeg(jpegDeclaring(64, 32, 64, 32));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->width, 64);
    EXPECT_EQ(good->height, 32);
    // A 4K screen turned on its side still decodes (the data runs short: the rest is filled).
    const auto tall = SnapshotDecoder::decodeJpeg(jpegDeclaring(64, 32, 2160, 3840));
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->height, 3840);

    struct Case {
        int w, h;
    } refused[] = {
        {65500, 65500},                       // 17 GB of pixels
        {SnapshotDecoder::kMaxSide + 1, 16},  // a side too long
        {4100, 4100},                         // each side fits, the area does not
        {0, 32},                              // no picture at all
    };
    for (const Case& c : refused)
        EXPECT_FALSE(SnapshotDecoder::decodeJpeg(jpegDeclaring(64, 32, c.w, c.h)))
            << c.w << " x " << c.h;
    EXPECT_FALSE(SnapshotDecoder::decodeJpeg(QByteArray("\xFF\xD8\xFF\xD9", 4)));
}
