/*
 * Collects PCM of any length, cuts it into 1920-byte chunks and passes each encoded unit to the
 * delegate during the same encode call. The constructor opens and configures the encoder, encode
 * relies on that set-up, and finish closes the handle. Bytes short of a chunk stay in pcmData for
 * the next call.
 */
#include "Audio/FdkAACEncoder.h"

#include <cstdint>

#include "Platform/Log.h"

namespace kelvra {

FdkAACEncoder::FdkAACEncoder() {
    // At most 1919 bytes wait between calls, so two chunks leave room to append another 1920
    // without growing the buffer.
    pcmData.reserve(2 * kChunkBytes);
    initEncoder();
}

FdkAACEncoder::~FdkAACEncoder() { finish(); }

bool FdkAACEncoder::initEncoder() {
    // Closing an open handle first lets set-up be repeated without leaking the earlier encoder.
    if (handle) aacEncClose(&handle);
    info = AACENC_InfoStruct{};
    // The console texts end in a line break of their own (the console adds it).
    if (aacEncOpen(&handle, 0, channel) != AACENC_OK) {
        KCONSOLE("aac EncOpen failed ");
        handle = nullptr;
        return false;
    }
    const struct {
        AACENC_PARAM param;
        unsigned value;
        const char* failure;
    } steps[] = {
        {AACENC_AOT, profile, "aacEncoder_SetParam AACENC_AOT failed "},
        {AACENC_GRANULE_LENGTH, framelen, "aacEncoder_SetParam AACENC_GRANULE_LENGTH failed "},
        {AACENC_SAMPLERATE, samplerate, "aacEncoder_SetParam AACENC_SAMPLERATE failed "},
        {AACENC_CHANNELMODE, channel, "aacEncoder_SetParam AACENC_CHANNELMODE failed "},
        {AACENC_CHANNELORDER, 1, "aacEncoder_SetParam AACENC_CHANNELORDER failed "},
        {AACENC_BITRATE, bitrate, "aacEncoder_SetParam AACENC_BITRATE failed "},
        {AACENC_TRANSMUX, 0, "aacEncoder_SetParam AACENC_TRANSMUX failed "},  // raw access units
    };
    for (const auto& step : steps) {
        // A failing step leaves the handle open, so isOpen() does not prove that set-up succeeded;
        // finish or another initEncoder closes it.
        if (aacEncoder_SetParam(handle, step.param, step.value) != AACENC_OK) {
            KCONSOLE("{}", step.failure);
            return false;
        }
    }
    // A call without buffers encodes nothing; it makes the library apply the parameters set above,
    // so aacEncInfo can then report the resulting frame length.
    if (aacEncEncode(handle, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
        KCONSOLE("aacEncEncode aacEncEncode failed ");
        return false;
    }
    if (aacEncInfo(handle, &info) != AACENC_OK) {
        KCONSOLE("aacEncInfo  failed ");
        return false;
    }
    KCONSOLE("fdkaac encoder init successfully");
    return true;
}

void FdkAACEncoder::encode(const QByteArray& pcm) {
    pcmData.append(pcm);
    uint8_t output[kOutputBufferBytes];
    // With 5000 bytes held, two chunks are encoded and 1160 bytes remain.
    while (pcmData.size() >= kChunkBytes) {
        // Fetched again on every pass, because removing the previous chunk may change where the
        // data starts.
        void* inBuffer = pcmData.data();
        int inIdentifier = IN_AUDIO_DATA;
        int inSize = kChunkBytes;
        int inElementSize = 2;
        const AACENC_BufDesc in{1, &inBuffer, &inIdentifier, &inSize, &inElementSize};
        void* outBuffer = output;
        int outIdentifier = OUT_BITSTREAM_DATA;
        int outSize = kOutputBufferBytes;
        int outElementSize = 1;
        const AACENC_BufDesc out{1, &outBuffer, &outIdentifier, &outSize, &outElementSize};
        // The library counts samples over both channels, not frames: 2 * 480 = 960, which is 1920
        // bytes of 16-bit samples.
        const AACENC_InArgs inArgs{static_cast<int>(channel * info.frameLength), 0};
        AACENC_OutArgs outArgs{};

        if (aacEncEncode(handle, &in, &out, &inArgs, &outArgs) != AACENC_OK) {
            KCONSOLE("aacEncEncode error ");
            // Nothing held can be encoded now; keeping it would only grow the buffer for as long as
            // the encoder stays broken.
            pcmData.clear();
            return;
        }
        if (outArgs.numOutBytes > 0) {
            if (delegate_)
                delegate_->gotAACEncodedData(
                    QByteArray(reinterpret_cast<const char*>(output),
                               static_cast<qsizetype>(outArgs.numOutBytes)));
        } else {
            // No output is not treated as a failure: the chunk is still removed below and the loop
            // goes on.
            KCONSOLE("not get frame ,return");
        }
        pcmData.remove(0, kChunkBytes);
    }
}

void FdkAACEncoder::finish() {
    if (handle) aacEncClose(&handle);
    // The null handle makes a second finish harmless, as when the destructor follows an explicit
    // call.
    handle = nullptr;
}

}  // namespace kelvra
