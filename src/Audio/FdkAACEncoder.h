#pragma once
// Encodes the cast's PCM (44100 Hz, 16-bit, interleaved stereo) into raw AAC-ELD access units with
// our encoder (Codec/AacEncoder.h), 480 stereo samples (1920 bytes) per access unit, and hands each
// unit to its delegate.
//
// Not thread-safe: one queue feeds it (the sound sender's audio queue).
#include <QByteArray>

#include "Codec/AacEncoder.h"

namespace kelvra {

class FdkAACEncoderDelegate {
public:
    virtual ~FdkAACEncoderDelegate() = default;
    // One encoded access unit, on the thread that called encode().
    virtual void gotAACEncodedData(const QByteArray& data) = 0;
};

class FdkAACEncoder {
public:
    static constexpr int kChunkBytes = 1920;  // 480 stereo frames of 16-bit samples
    static constexpr int kOutputBufferBytes = 4096;

    // Creates the PCM buffer and sets the encoder up (initEncoder).
    FdkAACEncoder();
    ~FdkAACEncoder();  // finish
    FdkAACEncoder(const FdkAACEncoder&) = delete;
    FdkAACEncoder& operator=(const FdkAACEncoder&) = delete;

    // The delegate is not owned: its owner clears it (or ends the encoder) before it goes away.
    void setDelegate(FdkAACEncoderDelegate* delegate) { delegate_ = delegate; }
    FdkAACEncoderDelegate* delegate() const { return delegate_; }

    // Opens and configures the encoder; on the first failing step its console message is printed and
    // set-up stops (every later encode then fails). True when every step succeeded.
    bool initEncoder();

    // Appends `pcm` and encodes every whole 1920 bytes held. When the encoder fails, what is held is
    // dropped, so a broken encoder never makes the buffer grow.
    void encode(const QByteArray& pcm);

    // Closes the encoder when one is open. Later encode calls fail.
    void finish();

    bool isOpen() const { return handle != nullptr; }
    const AACENC_InfoStruct& encoderInfo() const { return info; }
    // Bytes of PCM held, waiting for a whole 1920 bytes.
    qsizetype pendingBytes() const { return pcmData.size(); }

private:
    HANDLE_AACENCODER handle = nullptr;
    AACENC_InfoStruct info{};
    const unsigned channel = 2;
    const unsigned samplerate = 44100;
    const unsigned bitrate = 192000;
    const unsigned profile = 39;  // ER AAC-ELD
    const unsigned framelen = 480;
    FdkAACEncoderDelegate* delegate_ = nullptr;
    QByteArray pcmData;
};

}  // namespace kelvra
