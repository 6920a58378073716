/*
 * Cuts H.264 data at its Annex B start codes and hands the units on as packets in which a 4-byte
 * length replaces the start code. pushFirstFrameData splits codec data in two,
 * pushNotFirstFrameData walks through a payload, and pushData collects a stream in dataBuffer_.
 * All three end in reorganizationNalu, which passes types 6, 7 and 8 on at once and gathers the
 * others in bigNaluPacketData_ until a unit with nextStartCodeLength 4 completes the picture. The
 * delegate is called synchronously, inside the push.
 */
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264DecoderBuffer.h"

#include <cstring>

#include "HostPreview/PreviewVersionTwo/DecodeH264/DataWriter.h"
#include "Platform/Log.h"

namespace kelvra {

namespace {

constexpr uint8_t kStartCode4[4] = {0, 0, 0, 1};
constexpr uint8_t kStartCode3[3] = {0, 0, 1};

bool beginsWith(const uint8_t* bytes, qsizetype length, const uint8_t* code, int codeLength) {
    return length >= codeLength && std::memcmp(bytes, code, size_t(codeLength)) == 0;
}

const uint8_t* bytesOf(const QByteArray& data) {
    return reinterpret_cast<const uint8_t*>(data.constData());
}

}  // namespace

int32_t H264DecoderBuffer::startCodeAt(const uint8_t* bytes, qsizetype length) {
    if (beginsWith(bytes, length, kStartCode4, 4)) return 4;
    if (beginsWith(bytes, length, kStartCode3, 3)) return 3;
    return 0;
}

// Drops both an unfinished stream unit and the units of an unfinished picture.
void H264DecoderBuffer::clear() {
    dataBuffer_.clear();
    bigNaluPacketData_.clear();
}

// ---- Codec data -----------------------------------------------------------------------------------

void H264DecoderBuffer::findSPSOrPPSIndex(const uint8_t* data, int32_t length,
                                          int32_t startCodeLength) {
    if (length < 5) return;
    const uint8_t* code = startCodeLength == 4 ? kStartCode4 : kStartCode3;
    bool first = true;
    // The bound leaves at least one byte behind a four-byte code, so a bare code at the very end
    // is not found.
    for (int32_t i = 0; i <= length - 5; ++i) {
        if (std::memcmp(data + i, code, size_t(startCodeLength)) != 0) continue;
        if (first) {
            spsIndex_ = i;
            first = false;
        } else {
            ppsIndex_ = i;
            break;
        }
    }
}

void H264DecoderBuffer::pushFirstFrameData(const uint8_t* data, int32_t length) {
    spsIndex_ = ppsIndex_ = 0;
    if (!data || length <= 0) return;
    findSPSOrPPSIndex(data, length, 4);
    KCONSOLE("sps index = {}, pps index = {}", spsIndex_, ppsIndex_);
    // Also covers a four-byte code followed by a three-byte one. With codes at 0 and 14, the first
    // search finds just the one at 0 and both indexes stay 0; this search finds 00 00 01 at 1 and
    // 14, so the payload is cut at 14.
    if (spsIndex_ == 0 && ppsIndex_ == 0) findSPSOrPPSIndex(data, length, 3);
    // Without a second start code ppsIndex_ is 0: this call gets no bytes and the next one gets
    // the whole payload.
    parseDecoderParamData(data, ppsIndex_);
    parseDecoderParamData(data + ppsIndex_, length - ppsIndex_);
}

void H264DecoderBuffer::parseDecoderParamData(const uint8_t* data, int32_t length) {
    if (length <= 0) return;
    const int32_t matched = startCodeAt(data, length);
    if (matched == 0) return;       // not behind a start code: dropped
    if (length == matched) return;  // only the start code
    H264Nalu nalu;
    nalu.naluData = QByteArray(reinterpret_cast<const char*>(data), length);
    nalu.nextStartCodeLength = matched;
    nalu.startCodeLength = matched;
    if (length < 4 || (length == 4 && matched != 3)) nalu.bad = true;
    if (!nalu.bad) reorganizationNalu(nalu);
}

// ---- Pictures -------------------------------------------------------------------------------------

int32_t H264DecoderBuffer::naluFindNext(const uint8_t* data, int32_t length, int32_t& unitStart,
                                        int32_t& cursor, int32_t& startCodeLength) {
    // Gives -1 past the end, which equals no byte value, so i + 3 can be tested when just three
    // bytes remain.
    auto at = [&](int32_t i) -> int { return i < length ? data[i] : -1; };
    // The next start code from the cursor on.
    int32_t i = cursor;
    for (;;) {
        if (i + 3 > length) return 0;
        if (at(i) == 0 && at(i + 1) == 0 && (at(i + 2) == 1 || (at(i + 2) == 0 && at(i + 3) == 1)))
            break;
        cursor = i + 1;
        if (cursor + 3 > length) return 0;
        i = cursor;
    }
    startCodeLength = at(i + 2) == 1 ? 3 : 4;
    unitStart = cursor = i + startCodeLength;
    // The unit ends at the next start code, or at a zero run in front of one.
    for (int32_t p = unitStart; p <= length - 4; ++p) {
        // <= 1 accepts 00 00 00 as well as 00 00 01, which keeps the leading zero of a four-byte
        // code out of the unit.
        if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] <= 1) {
            cursor = p;
            return p - unitStart;
        }
    }
    // Too little is left here for another unit, so the next call returns 0 and the caller's loop
    // ends.
    cursor = length - 3;
    return length - unitStart;
}

void H264DecoderBuffer::pushNotFirstFrameData(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return;
    int32_t cursor = 0;
    for (;;) {
        int32_t unitStart = 0, startCodeLength = 0;
        const int32_t unitLength = naluFindNext(data, length, unitStart, cursor, startCodeLength);
        if (unitLength <= 0) return;
        H264Nalu nalu;
        nalu.startCodeLength = startCodeLength;
        nalu.naluData.reserve(startCodeLength + unitLength);
        nalu.naluData.append(
            reinterpret_cast<const char*>(startCodeLength == 4 ? kStartCode4 : kStartCode3),
            startCodeLength);
        nalu.naluData.append(reinterpret_cast<const char*>(data + unitStart), unitLength);
        const bool followed =
            startCodeLength + cursor < length && startCodeAt(data + cursor, length - cursor) != 0;
        // A marker rather than a measured length: 3 keeps the picture open, 4 completes it. In 00
        // 00 01 65 88 84 00 00 01 65 88 the first unit gets 3 and the last 4, so both leave as one
        // picture.
        nalu.nextStartCodeLength = followed ? 3 : 4;
        reorganizationNalu(nalu);
    }
}

// ---- Stream mode ----------------------------------------------------------------------------------

void H264DecoderBuffer::pushData(const uint8_t* data, int32_t length) {
    if (data && length > 0) dataBuffer_.append(reinterpret_cast<const char*>(data), length);
    const qsizetype size = dataBuffer_.size();
    if (size < 4) return;
    const uint8_t* bytes = bytesOf(dataBuffer_);
    // The longer code is tested first because 00 00 00 01 also ends in 00 00 01. The other order
    // would leave a zero on the unit and report 3, which does not complete a picture.
    int32_t trailing = 0;
    if (std::memcmp(bytes + size - 4, kStartCode4, 4) == 0)
        trailing = 4;
    else if (std::memcmp(bytes + size - 3, kStartCode3, 3) == 0)
        trailing = 3;
    if (trailing == 0) return;
    const qsizetype unitLength = size - trailing;
    if (unitLength <= 0) return;  // only the start code: a unit without bytes
    H264Nalu nalu;
    nalu.naluData = dataBuffer_.left(unitLength);
    nalu.nextStartCodeLength = trailing;
    const int32_t own = startCodeAt(bytes, unitLength);
    nalu.startCodeLength = own == 4 && unitLength < 5 ? 0 : own;
    // Four bytes suffice only as a three-byte code plus one unit byte, such as 00 00 01 67; 00 00
    // 00 01 is a bare code.
    if (unitLength < 4 || (unitLength == 4 && own != 3)) nalu.bad = true;
    // Bad units are removed too, and the trailing start code stays as the beginning of the next
    // unit. bytes points into dataBuffer_ and must not be used after this.
    dataBuffer_.remove(0, unitLength);
    if (!nalu.bad) reorganizationNalu(nalu);
}

// ---- Hand-over ------------------------------------------------------------------------------------

void H264DecoderBuffer::naluConvertToNaluPacketData(H264Nalu& nalu) {
    const qsizetype length = nalu.naluData.size() - nalu.startCodeLength;
    QByteArray packet;
    packet.reserve(length + 4);
    DataWriter writer(packet);
    // The length is big-endian while DataWriter's writeUInt32 is little-endian, hence the single
    // bytes: a unit of 300 bytes gets 00 00 01 2C.
    writer.writeByte(uint8_t(length >> 24));
    writer.writeByte(uint8_t(length >> 16));
    writer.writeByte(uint8_t(length >> 8));
    writer.writeByte(uint8_t(length));
    writer.writeBytes(nalu.naluData.constData() + nalu.startCodeLength, uint32_t(length));
    // Uses the old layout, so it must come before naluData is replaced. The low five bits are the
    // type: 0x65 gives 5, 0x67 gives 7.
    nalu.naluType = length > 0 ? (uint8_t(nalu.naluData[nalu.startCodeLength]) & 31) : 0;
    nalu.naluData = std::move(packet);
}

void H264DecoderBuffer::reorganizationNalu(H264Nalu& nalu) {
    if (nalu.naluData.size() <= nalu.startCodeLength) return;  // no unit bytes
    naluConvertToNaluPacketData(nalu);
    const int32_t type = nalu.naluType;
    if (type == 6 || type == 7 || type == 8) {
        if (delegate_) delegate_->decoderBuffer(*this, nalu.naluData, type);
        return;
    }
    // Checked before the append; going over the limit drops the units gathered so far together
    // with this one.
    if (bigNaluPacketData_.size() + nalu.naluData.size() > kMaxGatheredBytes) {
        KLOG_WARN("h264 buffer: a picture of more than {} bytes was dropped", kMaxGatheredBytes);
        bigNaluPacketData_.clear();
        return;
    }
    bigNaluPacketData_.append(nalu.naluData);
    if (nalu.nextStartCodeLength == 4) {
        // Emptied before the delegate runs, so gathering starts afresh whatever the callback does.
        // The type passed along is that of the picture's last unit.
        const QByteArray picture = std::move(bigNaluPacketData_);
        bigNaluPacketData_ = QByteArray();
        if (delegate_) delegate_->decoderBuffer(*this, picture, type);
    }
}

}  // namespace kelvra
