// AAC-ELD frame encoder: 480 stereo samples in, one raw channel-pair access unit out.
#pragma once

#include "Codec/AacEldTables.h"
#include "Codec/EldFilterbank.h"
#include "Codec/Tns.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvra::aaceld {

constexpr int kChannels = 2;
constexpr int kSampleRate = 44100;
constexpr int kBitRate = 192000;
constexpr int kDelay = kFrameLength / 2;   // decoded sample T is input sample T - 240
constexpr int kMaxAccessUnitBytes = 1536;  // 6144 bits per channel
constexpr int kAccessUnitCap = 1400;       // one RTP packet in one Ethernet frame
constexpr int kMaxReservoirBits = 8000;

// AudioSpecificConfig: ER AAC-ELD, 44100 Hz, 2 channels, 480-sample frames, no low-delay SBR.
constexpr std::array<uint8_t, 4> kAudioSpecificConfig{0xF8, 0xE8, 0x50, 0x00};

class EldEncoder {
public:
    EldEncoder();
    void reset();

    // Encodes one frame; pcm holds 480 interleaved stereo int16 samples. Writes at most `capacity` bytes
    // (never more than kMaxAccessUnitBytes) and returns the access unit's size, or 0 when capacity is too
    // small for any access unit.
    size_t encodeFrame(const int16_t* pcm, uint8_t* out, size_t capacity);

    // Unused bits carried to later frames.
    int reservoirBits() const { return static_cast<int>(reservoir_); }

    struct Channel {
        std::array<int16_t, kFrameLength> q{};  // quantised lines
        std::array<uint8_t, kNumSwb> cb{};      // codebook per band
        std::array<int16_t, kNumSwb> sf{};      // scalefactor per band (codebook != 0)
        std::array<uint16_t, kNumSwb> maxQ{};   // largest |q| per band
        int globalGain = 0;
        int bits = 0;  // exact size of this channel's fields
    };

private:
    struct Plan {
        int gain = -1;
        int maxSfb = 0;
        int msMode = 0;  // ms_mask_present
        std::array<Channel, kChannels> ch;
        int bits = 0;  // the whole access unit before byte padding
    };

    void analyse(const int16_t* pcm);
    bool detectAttack(int c, const int16_t* pcm);
    void limitBandwidth();
    void decideStereo();
    int bandScalefactor(int c, int b, int gain) const;
    int minimumGain() const;
    int evaluate(int gain, Plan& plan) const;
    void quantiseChannel(int c, int gain, Channel& ch) const;
    int codeChannel(int maxSfb, Channel& ch) const;
    size_t write(const Plan& plan, uint8_t* out, size_t capacity) const;

    std::array<EldAnalysis, kChannels> analysis_;
    std::array<std::array<float, kFrameLength>, kChannels> spectrum_{};
    std::array<std::array<float, kFrameLength>, kChannels> mag34_{};  // |X|^(3/4)
    std::array<std::array<float, kNumSwb>, kChannels> bandMax34_{};
    std::array<TnsFilter, kChannels> tns_{};
    std::array<std::array<float, 16>, kChannels> blockEnergy_{};  // high-passed, last two frames
    std::array<float, kChannels> lastSample_{};
    bool attack_ = false;
    bool afterAttack_ = false;
    std::array<bool, kNumSwb> ms_{};
    std::array<std::array<int8_t, kNumSwb>, kChannels>
        sfOffset_{};  // scalefactor - gain, at most 0
    double reservoir_ = 0.0;
    int lastGain_ = 140;
    Plan plan_;
    Plan trial_;
};

}  // namespace kelvra::aaceld
