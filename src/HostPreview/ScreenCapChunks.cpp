/*
 * Builds the snapshot request and joins the reply chunks into JPEG pictures. unpack() parses one
 * datagram, checks its fields against the datagram's real size, then appends the payload, drops
 * the picture through spoil(), or ends it. What a chunk does depends on what earlier ones left
 * behind: the last index taken, the gathered bytes, and a flag telling whether they may be handed
 * over.
 */
#include "HostPreview/ScreenCapChunks.h"

#include "Discovery/SearchDatagram.h"

namespace kelvra {

namespace {

// The caller guarantees four bytes from offset. Each byte is widened before its shift, since a
// promoted int would overflow on a top byte of 0x80 or more; 00 00 01 2C gives 300.
uint32_t readBe32(const uint8_t* bytes, size_t offset) {
    return uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16 |
           uint32_t(bytes[offset + 2]) << 8 | uint32_t(bytes[offset + 3]);
}

}  // namespace

QByteArray ScreenCapRequest::build() { return build(kCommand); }

QByteArray ScreenCapRequest::build(uint32_t command) {
    return SearchDatagram::build(command, QByteArray(kText));
}

std::optional<ScreenCapChunkHeader> ScreenCapChunkHeader::parse(const uint8_t* bytes, size_t size) {
    if (!bytes || size < kSize) return std::nullopt;
    ScreenCapChunkHeader h;
    h.type = readBe32(bytes, 0);
    h.totalLength = readBe32(bytes, 16);
    h.chunkIndex = readBe32(bytes, 20);
    h.lastIndex = readBe32(bytes, 24);
    h.payloadLength = readBe32(bytes, 36);
    h.rotation = readBe32(bytes, 40);
    return h;
}

int isJPEGValid(const QByteArray& bytes) {
    if (bytes.size() < 4) return 1;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.constData());
    if (b[0] != 0xFF || b[1] != 0xD8) return 2;
    const qsizetype n = bytes.size();
    if (b[n - 2] != 0xFF || b[n - 1] != 0xD9) return 3;
    return 0;
}

std::optional<QByteArray> ScreenCapAssembler::handOver() {
    if (isJPEGValid(m_byteArray_) != 0) return std::nullopt;
    return std::exchange(m_byteArray_, QByteArray());
}

void ScreenCapAssembler::spoil(int64_t index) {
    mNum_ = index;
    mCanDecode_ = false;
    m_byteArray_ = QByteArray();
}

std::optional<QByteArray> ScreenCapAssembler::unpack(const QByteArray& datagram) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.constData());
    const std::optional<ScreenCapChunkHeader> h =
        ScreenCapChunkHeader::parse(bytes, size_t(datagram.size()));
    if (!h || h->type != ScreenCapChunkHeader::kPictureChunk) return std::nullopt;

    const int64_t total = h->totalLength;
    const int64_t index = h->chunkIndex;
    const int64_t last = h->lastIndex;
    const int64_t length = h->payloadLength;
    const char* payload = datagram.constData() + ScreenCapChunkHeader::kSize;
    // parse() has ensured at least 44 bytes, so the subtraction cannot go negative, and 64-bit
    // values keep a huge announced length from wrapping. A 1044-byte datagram allows a payload of
    // up to 1000.
    const bool fits = length <= int64_t(datagram.size()) - int64_t(ScreenCapChunkHeader::kSize) &&
                      index <= last && total <= kMaxPictureBytes;
    const bool roomFor = m_byteArray_.size() + length <= kMaxPictureBytes;

    std::optional<QByteArray> picture;
    if (!fits) {
        spoil(index);
    } else if (mNum_ > 0 && mNum_ < last && index == last) {
        // The last chunk (chunks in between may be missing: the size then differs).
        if (!roomFor) {
            spoil(index);
        } else {
            mNum_ = 0;
            m_byteArray_.append(payload, length);
            if (mCanDecode_ && m_byteArray_.size() == total) picture = handOver();
            mCanDecode_ = true;
            m_byteArray_ = QByteArray();
        }
    } else if (index > 0) {
        if (index != mNum_ + 1) {
            // Out of order: the picture these bytes belong to is never handed over.
            mNum_ = index;
            // The gathered bytes stay and later chunks may still append; this flag withholds them
            // until a last chunk or a chunk 0 sets it again. A repeated chunk 1 lands here,
            // because 2 was expected.
            mCanDecode_ = false;
        } else if (!roomFor) {
            spoil(index);
        } else {
            mNum_ = index;
            m_byteArray_.append(payload, length);
        }
    } else if (mNum_ == 0 && m_byteArray_.isEmpty()) {
        m_byteArray_.append(payload, length);  // a picture begins
    } else {
        // A new picture begins while one is pending (a picture of one or two chunks, or one that
        // lost its end): the pending one goes unless it overran its announced total a little.
        mNum_ = 0;
        const int64_t size = m_byteArray_.size();
        // With 10000 announced, sizes 10001 to 12500 are refused, while 9000 or 12501 go on to the
        // JPEG check.
        const bool overran = size > mJpgLenght_ && size <= mJpgLenght_ + kOverrunRefused;
        if (mCanDecode_ && !overran) picture = handOver();
        mCanDecode_ = true;
        m_byteArray_ = QByteArray(payload, length);
    }
    // Stored after the branches, because the start of a new picture compares the pending one with
    // the total from the chunk before.
    mJpgLenght_ = total;
    mRotation_ = h->rotation;
    return picture;
}

}  // namespace kelvra
