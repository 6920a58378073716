/*
 * Wraps EldEncoder in a C-style handle interface that turns PCM pieces of varying length into
 * whole frames. A handle must first be opened and then given one encode call with four null
 * pointers; until then encode and info calls return AACENC_INIT_ERROR. After that, encode calls
 * gather samples in the handle's `input` buffer, and the call that fills it runs the core encoder
 * and writes one access unit. Parameters are only compared with a fixed table, so setting them
 * changes nothing in the handle.
 */
#include "Codec/AacEncoder.h"

#include "Codec/AacEldEncoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kelvra {

using namespace aaceld;

namespace {

struct Setting {
    AACENC_PARAM param;
    unsigned value;  // the one value this encoder supports
};

constexpr Setting kSupported[] = {
    {AACENC_AOT, 39},        {AACENC_GRANULE_LENGTH, 480}, {AACENC_SAMPLERATE, 44100},
    {AACENC_CHANNELMODE, 2}, {AACENC_CHANNELORDER, 1},     {AACENC_BITRATE, 192000},
    {AACENC_TRANSMUX, 0},
};

// Counted over both channels: 480 * 2 = 960 interleaved samples.
constexpr int kFrameSamples = kFrameLength * kChannels;

const Setting* findSetting(AACENC_PARAM param) {
    for (const Setting& s : kSupported)
        if (s.param == param) return &s;
    return nullptr;
}

// The buffer with the given identifier, or -1.
int findBuffer(const AACENC_BufDesc* desc, int identifier) {
    // An incomplete descriptor gives the same -1 as a missing identifier, so callers need a single
    // failure check.
    if (!desc || desc->numBufs <= 0 || !desc->bufs || !desc->bufferIdentifiers || !desc->bufSizes ||
        !desc->bufElSizes)
        return -1;
    // If an identifier appears twice, the first buffer wins.
    for (int i = 0; i < desc->numBufs; ++i)
        if (desc->bufferIdentifiers[i] == identifier) return i;
    return -1;
}

}  // namespace

// Between calls `fill` stays below kFrameSamples, because the call that reaches it encodes and
// sets it back to 0.
struct AACENCODER {
    EldEncoder core;
    int16_t input[kFrameSamples] = {};
    int fill = 0;  // samples held in `input`
    bool initialised = false;
};

AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* phAacEncoder, unsigned encModules,
                        unsigned maxChannels) {
    if (!phAacEncoder) return AACENC_INVALID_HANDLE;
    *phAacEncoder = nullptr;
    // Only bit 0 matters in a nonzero mask: 3 is accepted, 2 is refused. The caller's handle is
    // already null by now, so a refused open leaves no stale pointer behind.
    if ((encModules != 0 && !(encModules & 0x01)) || (maxChannels != 0 && maxChannels != 2))
        return AACENC_INVALID_CONFIG;
    // The nothrow form returns null when memory runs out, which becomes an error code for the
    // C-style caller.
    auto* encoder = new (std::nothrow) AACENCODER;
    if (!encoder) return AACENC_MEMORY_ERROR;
    *phAacEncoder = encoder;
    return AACENC_OK;
}

AACENC_ERROR aacEncClose(HANDLE_AACENCODER* phAacEncoder) {
    if (!phAacEncoder) return AACENC_INVALID_HANDLE;
    // Deleting null does nothing, so closing an already closed handle variable returns AACENC_OK.
    // Other copies of the handle are not cleared and must not be used again.
    delete *phAacEncoder;
    *phAacEncoder = nullptr;
    return AACENC_OK;
}

AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER hAacEncoder, AACENC_PARAM param,
                                 unsigned value) {
    if (!hAacEncoder) return AACENC_INVALID_HANDLE;
    const Setting* s = findSetting(param);
    if (!s) return AACENC_UNSUPPORTED_PARAMETER;
    // Nothing is stored; the call only tells whether the fixed configuration matches the request.
    return value == s->value ? AACENC_OK : AACENC_INVALID_CONFIG;
}

unsigned aacEncoder_GetParam(HANDLE_AACENCODER hAacEncoder, AACENC_PARAM param) {
    const Setting* s = hAacEncoder ? findSetting(param) : nullptr;
    // 0 stands for a null handle or an unknown parameter, but it is also the real value of
    // AACENC_TRANSMUX.
    return s ? s->value : 0;
}

AACENC_ERROR aacEncEncode(HANDLE_AACENCODER hAacEncoder, const AACENC_BufDesc* inBufDesc,
                          const AACENC_BufDesc* outBufDesc, const AACENC_InArgs* inargs,
                          AACENC_OutArgs* outargs) {
    if (!hAacEncoder) return AACENC_INVALID_HANDLE;
    AACENCODER& enc = *hAacEncoder;
    // All four null means initialise; a mix of null and non-null pointers is refused below.
    // Repeating this call on a running encoder drops the samples still held.
    if (!inBufDesc && !outBufDesc && !inargs && !outargs) {
        enc.core.reset();
        enc.fill = 0;
        enc.initialised = true;
        return AACENC_OK;
    }
    if (!inBufDesc || !outBufDesc || !inargs || !outargs) return AACENC_INVALID_HANDLE;
    if (!enc.initialised) return AACENC_INIT_ERROR;
    *outargs = AACENC_OutArgs{};
    // The refusals from here to the copy leave `input` and `fill` untouched and report zero
    // samples taken, so the caller can offer the same samples again.
    if (inargs->numInSamples < 0 || inargs->numAncBytes != 0) return AACENC_ENCODE_ERROR;

    int offered = inargs->numInSamples;
    const int16_t* pcm = nullptr;
    // With nothing offered the input descriptor is not searched, and `pcm` stays null.
    if (offered > 0) {
        int in = findBuffer(inBufDesc, IN_AUDIO_DATA);
        // Buffer sizes are in bytes, so 960 offered samples need at least 1920. Dividing the size
        // avoids the overflow that doubling `offered` could cause.
        if (in < 0 || !inBufDesc->bufs[in] || inBufDesc->bufElSizes[in] != 2 ||
            inBufDesc->bufSizes[in] < 0 || offered > inBufDesc->bufSizes[in] / 2)
            return AACENC_ENCODE_ERROR;
        pcm = static_cast<const int16_t*>(inBufDesc->bufs[in]);
    }
    // Takes no more than completes the current frame. With 700 held and 500 offered, it takes 260
    // and the caller must offer the other 240 again. A call offering 0 cannot complete a frame, so
    // it does not flush a partial one.
    int take = std::min(offered, kFrameSamples - enc.fill);
    bool completes = enc.fill + take == kFrameSamples;

    uint8_t* out = nullptr;
    size_t capacity = 0;
    // The output buffer is checked only when a unit is due, and before the input is copied, so an
    // unusable one costs no samples. It must hold the largest unit even if the actual one is
    // smaller.
    if (completes) {
        int o = findBuffer(outBufDesc, OUT_BITSTREAM_DATA);
        if (o < 0 || !outBufDesc->bufs[o] || outBufDesc->bufElSizes[o] != 1 ||
            outBufDesc->bufSizes[o] < kMaxAccessUnitBytes)
            return AACENC_ENCODE_ERROR;
        out = static_cast<uint8_t*>(outBufDesc->bufs[o]);
        capacity = static_cast<size_t>(outBufDesc->bufSizes[o]);
    }

    if (take > 0)
        std::memcpy(enc.input + enc.fill, pcm, sizeof(int16_t) * static_cast<size_t>(take));
    enc.fill += take;
    // Set before encoding, so the samples count as taken even if the encoder then fails.
    outargs->numInSamples = take;
    if (completes) {
        size_t bytes = enc.core.encodeFrame(enc.input, out, capacity);
        // The frame is released on failure too; otherwise the buffer would stay full and later
        // calls could take nothing.
        enc.fill = 0;
        if (bytes == 0) return AACENC_ENCODE_ERROR;
        outargs->numOutBytes = static_cast<int>(bytes);
    }
    outargs->bitResState = enc.core.reservoirBits();
    return AACENC_OK;
}

AACENC_ERROR aacEncInfo(HANDLE_AACENCODER hAacEncoder, AACENC_InfoStruct* pInfo) {
    if (!hAacEncoder || !pInfo) return AACENC_INVALID_HANDLE;
    if (!hAacEncoder->initialised) return AACENC_INIT_ERROR;
    *pInfo = AACENC_InfoStruct{};
    pInfo->maxOutBufBytes = kMaxAccessUnitBytes;
    pInfo->maxAncBytes = 0;
    // Counts samples of both channels, unlike `frameLength`: a level of 480 is half a frame, or
    // 240 stereo samples.
    pInfo->inBufFillLevel = static_cast<unsigned>(hAacEncoder->fill);
    pInfo->inputChannels = kChannels;
    pInfo->frameLength = kFrameLength;
    pInfo->nDelay = kDelay;
    pInfo->nDelayCore = kDelay;
    // The copy has no length check, so the configuration must fit in the 64 bytes of `confBuf`.
    std::copy(kAudioSpecificConfig.begin(), kAudioSpecificConfig.end(), pInfo->confBuf);
    pInfo->confSize = kAudioSpecificConfig.size();
    return AACENC_OK;
}

}  // namespace kelvra
