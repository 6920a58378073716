// The AAC-ELD encoder used by the sound sender: one fixed configuration, driven through a small C-style
// interface (open, set parameters, an initialising encode call, encode, info, close).
//
// Supported configuration (every other value is refused with AACENC_INVALID_CONFIG):
//   AACENC_AOT 39 (ER AAC-ELD), AACENC_GRANULE_LENGTH 480, AACENC_SAMPLERATE 44100, AACENC_CHANNELMODE 2,
//   AACENC_CHANNELORDER 1, AACENC_BITRATE 192000, AACENC_TRANSMUX 0 (raw access units).
// Input is interleaved stereo signed 16-bit PCM (element size 2). Every 480 stereo samples give one access
// unit: a byte-aligned raw data block of one channel pair, at most 1536 bytes. The decoded sound lags the
// input by `nDelay` (240) samples.
#pragma once

#include <cstdint>

namespace kelvra {

struct AACENCODER;
using HANDLE_AACENCODER = AACENCODER*;

enum AACENC_ERROR {
    AACENC_OK = 0x0000,
    AACENC_INVALID_HANDLE = 0x0020,         // no handle, or a null pointer where one is needed
    AACENC_MEMORY_ERROR = 0x0021,           // out of memory
    AACENC_UNSUPPORTED_PARAMETER = 0x0022,  // parameter not known
    AACENC_INVALID_CONFIG = 0x0023,         // value not supported
    AACENC_INIT_ERROR = 0x0040,             // not initialised
    AACENC_ENCODE_ERROR = 0x0060,           // buffers or arguments of an encode call not usable
};

enum AACENC_PARAM {
    AACENC_AOT = 0x0100,
    AACENC_BITRATE = 0x0101,
    AACENC_SAMPLERATE = 0x0103,
    AACENC_GRANULE_LENGTH = 0x0105,
    AACENC_CHANNELMODE = 0x0106,
    AACENC_CHANNELORDER = 0x0107,
    AACENC_TRANSMUX = 0x0300,
};

enum AACENC_BufferIdentifier {
    IN_AUDIO_DATA = 0,
    OUT_BITSTREAM_DATA = 3,
};

struct AACENC_BufDesc {
    int numBufs;
    void** bufs;
    int* bufferIdentifiers;  // AACENC_BufferIdentifier of each buffer
    int* bufSizes;           // in bytes
    int* bufElSizes;         // bytes per element: 2 for PCM, 1 for the bitstream
};

struct AACENC_InArgs {
    int numInSamples;  // samples (not frames) of interleaved PCM offered
    int numAncBytes;   // must be 0
};

struct AACENC_OutArgs {
    int numOutBytes;   // bytes of the access unit written, 0 when no frame was completed
    int numInSamples;  // samples taken from the input buffer
    int numAncBytes;
    int bitResState;  // bits left in the bit reservoir
};

struct AACENC_InfoStruct {
    unsigned maxOutBufBytes;  // largest access unit
    unsigned maxAncBytes;
    unsigned inBufFillLevel;  // samples held, waiting for a full frame
    unsigned inputChannels;
    unsigned frameLength;  // stereo samples per access unit
    unsigned nDelay;       // samples between input and decoded output
    unsigned nDelayCore;
    uint8_t confBuf[64];  // AudioSpecificConfig
    unsigned confSize;
};

// encModules 0 (all) or any mask with bit 0 (the AAC core); maxChannels 0 (default) or 2.
AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* phAacEncoder, unsigned encModules, unsigned maxChannels);
AACENC_ERROR aacEncClose(HANDLE_AACENCODER* phAacEncoder);
AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER hAacEncoder, AACENC_PARAM param, unsigned value);
unsigned aacEncoder_GetParam(HANDLE_AACENCODER hAacEncoder, AACENC_PARAM param);
// With all four pointers null: (re)initialises the encoder. Otherwise takes PCM, and when a whole frame
// (960 samples) is held, writes one access unit. The output buffer must have room for maxOutBufBytes.
AACENC_ERROR aacEncEncode(HANDLE_AACENCODER hAacEncoder, const AACENC_BufDesc* inBufDesc,
                          const AACENC_BufDesc* outBufDesc, const AACENC_InArgs* inargs,
                          AACENC_OutArgs* outargs);
AACENC_ERROR aacEncInfo(HANDLE_AACENCODER hAacEncoder, AACENC_InfoStruct* pInfo);

}  // namespace kelvra
