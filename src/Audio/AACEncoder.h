#pragma once
// A spare AAC-LC encoder (libavcodec's own AAC encoder) that turns buffers of PCM into raw AAC
// packets, plus the builder of the 7-byte ADTS header that goes before a packet in an ADTS stream.
// Nothing in the running application creates it (see README, "What the application does not
// start"); the cast's sound goes through AudioSession and its AAC-ELD encoder instead.
//
// Thread contract: every operation may be called from any thread. The work runs in order on the
// serial queue "AAC Encoder Queue"; the delegate is called on "AAC Encoder Callback Queue", only
// while it is alive. Work already handed in still runs after the encoder object goes.
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace kelvra {

// One buffer of PCM as a capture hands it over.
struct PcmSampleBuffer {
    QByteArray pcm;  // interleaved signed 16-bit native-endian samples
    int sampleRate = 44100;
    int channels = 2;               // 1 or 2
    double presentationTime = 0.0;  // seconds
};

class AACEncoderDelegate {
public:
    virtual ~AACEncoderDelegate() = default;
    // One raw AAC packet (no ADTS header), or an empty array and an error text.
    virtual void gotAACEncodedData(const QByteArray& data, double timestamp,
                                   const std::optional<QString>& error) = 0;
};

class AACEncoder {
public:
    // The room for one packet; a packet that would not fit is an error for the delegate.
    static constexpr int kAacBufferSize = 1024;

    AACEncoder();
    ~AACEncoder();
    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    void setDelegate(std::weak_ptr<AACEncoderDelegate> delegate);

    // Encodes one buffer. The first one fixes the encoder's input: its sample rate and channel
    // count (the output always has 2 channels and 1024 frames per packet). Every packet that the
    // buffer completes reaches the delegate with the buffer's presentation time; frames that do not
    // fill a packet wait for the next buffer.
    void encode(std::shared_ptr<const PcmSampleBuffer> sample);
    // Disposes of the encoder and the packet buffer; a later encode starts a new encoder.
    void finish();

    // The ADTS header for a packet of `packetLength` bytes: AAC LC, 44100 Hz, channel
    // configuration 1, no CRC. Empty when the length cannot be expressed (below 0, or more than
    // the 13-bit frame length allows once the header's 7 bytes are counted).
    static QByteArray adtsDataForPacketLength(int packetLength);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelvra
