#pragma once
// Cuts the payloads of a mirrored H.264 stream into NAL units and hands them to the decoder as
// length-prefixed packets.
//
// A payload is an Annex B byte stream: NAL units behind 3-byte (00 00 01) or 4-byte
// (00 00 00 01) start codes. Every unit becomes a packet:
//
//   +----------------------+------------------------------------------+
//   | L: u32 big-endian    | L bytes of the unit (header byte first), |
//   |                      | without its start code                   |
//   +----------------------+------------------------------------------+
//
// - SEI (6), SPS (7) and PPS (8) packets go to the delegate at once, each alone.
// - Every other unit is gathered; when the unit is the last of its payload (no start code follows
//   it directly) the gathered packets, back to back, go to the delegate as one picture packet with
//   the type of that last unit. So a payload [slice][SEI] hands over the SEI and keeps the slice
//   until a later payload ends with a unit of another type.
// - Codec data (pushFirstFrameData) is cut at its first two start codes: the SPS part from the
//   start to the second code, the PPS part from there to the end.
// - A zero run of three or more bytes in front of a start code ends the unit before it, which then
//   counts as the last of its picture. Two start codes back to back end the payload.
//
// Nothing from the payload can make the buffer read outside it. A gathered picture that grows
// past kMaxGatheredBytes (a peer that never ends one) is dropped.
//
// Everything runs on the caller's thread, and the delegate is called before a push returns.
#include <QByteArray>

#include <cstdint>

namespace kelvra {

class H264DecoderBuffer;

class H264DecoderBufferDelegate {
public:
    virtual ~H264DecoderBufferDelegate() = default;
    // One packet: one unit (types 6, 7, 8) or a gathered picture. `packet` is valid during the call.
    virtual void decoderBuffer(H264DecoderBuffer& buffer, const QByteArray& packet,
                               int32_t naluType) = 0;
};

// One unit, before or after its conversion to a packet.
struct H264Nalu {
    bool bad = false;             // not recognised; not passed on
    int32_t startCodeLength = 0;  // 3, 4, or 0 when neither was recognised
    int32_t naluType = 0;         // on packets: the first byte of the unit AND 31
    // 4: the last unit of its picture; 3: more units of the same picture follow.
    int32_t nextStartCodeLength = 0;
    // Before conversion: start code + unit bytes; after: [u32 BE length][unit bytes].
    QByteArray naluData;
};

class H264DecoderBuffer {
public:
    static constexpr qsizetype kMaxGatheredBytes = 16 * 1024 * 1024;

    H264DecoderBuffer() = default;
    void setDelegate(H264DecoderBufferDelegate* delegate) { delegate_ = delegate; }

    // One codec-data payload (the SPS and PPS).
    void pushFirstFrameData(const uint8_t* data, int32_t length);
    // One picture payload.
    void pushNotFirstFrameData(const uint8_t* data, int32_t length);
    // A chunk of a continuous Annex B stream: a unit is taken once the start code after it has
    // arrived.
    void pushData(const uint8_t* data, int32_t length);
    // Empties the stream bytes and the gathered picture.
    void clear();

    int32_t spsIndex() const { return spsIndex_; }
    int32_t ppsIndex() const { return ppsIndex_; }
    const QByteArray& dataBuffer() const { return dataBuffer_; }
    const QByteArray& bigNaluPacketData() const { return bigNaluPacketData_; }

    // The start code at the front of `bytes` (of `length`): 4, 3, or 0.
    static int32_t startCodeAt(const uint8_t* bytes, qsizetype length);

private:
    void findSPSOrPPSIndex(const uint8_t* data, int32_t length, int32_t startCodeLength);
    // A parameter-set part of the codec data.
    void parseDecoderParamData(const uint8_t* data, int32_t length);
    void reorganizationNalu(H264Nalu& nalu);
    static void naluConvertToNaluPacketData(H264Nalu& nalu);
    // The next unit of a picture payload from `cursor`: its start and length (0: none), the start
    // code found in front of it and the cursor after it.
    static int32_t naluFindNext(const uint8_t* data, int32_t length, int32_t& unitStart,
                                int32_t& cursor, int32_t& startCodeLength);

    int32_t spsIndex_ = 0;
    int32_t ppsIndex_ = 0;
    H264DecoderBufferDelegate* delegate_ = nullptr;
    QByteArray dataBuffer_;
    QByteArray bigNaluPacketData_;
};

}  // namespace kelvra
