#include "Codec/AacEldEncoder.h"

#include "Codec/BitWriter.h"
#include "Codec/Tns.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kelvra::aaceld {

namespace {

constexpr int kMaxQuant = 8191;       // largest magnitude codebook 11 can send
constexpr float kRounding = 0.4054f;  // rounds |x|^(3/4) at the midpoint of |q|^(4/3) for q = 0 / 1
constexpr int kMaxGain = 255;
constexpr int kSectionBits = 4 + 5;  // codebook + one length field
constexpr int kInf = std::numeric_limits<int>::max() / 4;
constexpr double kAverageBits = static_cast<double>(kBitRate) * kFrameLength / kSampleRate;
constexpr int kHeaderBits = 6 + 2;        // max_sfb, ms_mask_present
constexpr int kChannelFixedBits = 8 + 1;  // global_gain, tns_data_present
constexpr double kDbPerStep = 1.50515;    // one scalefactor step: 2^(1/4) in amplitude
constexpr int kMaxChannelOffset = 40;
constexpr int kTnsFirstBand = 8;     // 1.5 kHz
constexpr int kFirstTopBand = 32;    // 16.9 kHz
constexpr int kOctaveBelowTop = 22;  // 8.3 kHz
constexpr double kTopBandLead = 0.25;
constexpr float kTnsMinGain = 1.4f;
constexpr int kAttackBlocks = 8;
constexpr float kAttackRatio = 10.0f;
constexpr float kAttackFloor = 60.0f * 300.0f * 300.0f;  // high-passed block near -40 dBFS
// Bits: the frame with an attack takes kAttackShare of the reservoir, and the one after it, whose window
// still reaches back before the onset, kAfterAttackShare of the rest; other frames put up to kRefillShare
// of the average back until the reservoir holds kSteadyReservoir, and spend what lies above that.
constexpr double kAttackShare = 0.6;
constexpr double kAfterAttackShare = 0.8;
constexpr double kRefillShare = 0.15;
constexpr double kSteadyReservoir = kMaxReservoirBits - 1000;  // the level kept for the next attack
// Below this scalefactor the quantisation noise lies under the 16-bit input's own rounding noise.
constexpr int kQuietestScalefactor = 118;

// Codebook facts: dimension, largest magnitude, signed values inside the codeword.
struct BookShape {
    int dim;
    int lav;
    bool isSigned;
};
constexpr BookShape kShapes[12] = {{0, 0, false}, {4, 1, true},   {4, 1, true},   {4, 2, false},
                                   {4, 2, false}, {2, 4, true},   {2, 4, true},   {2, 7, false},
                                   {2, 7, false}, {2, 12, false}, {2, 12, false}, {2, 16, false}};

struct Tables {
    float gainFactor[kMaxGain + 1];  // 2^(-3/16 (sf - 100)): scales |x|^(3/4) to |q|
    uint8_t length[12][289];         // codeword length plus sign bits for the unsigned books
    int zeroTupleLength[12];

    Tables() {
        for (int sf = 0; sf <= kMaxGain; ++sf)
            gainFactor[sf] = static_cast<float>(std::pow(2.0, -0.1875 * (sf - 100)));
        for (int cb = 1; cb <= 11; ++cb) {
            const HuffmanBook& book = kSpectralBooks[cb];
            const BookShape& shape = kShapes[cb];
            for (int i = 0; i < book.size; ++i) {
                int signBits = 0;
                if (!shape.isSigned) {
                    int mod = shape.lav + 1;
                    for (int d = 0, v = i; d < shape.dim; ++d, v /= mod) signBits += (v % mod) != 0;
                }
                length[cb][i] = static_cast<uint8_t>(book.bits[i] + signBits);
            }
            int zeroIndex = shape.isSigned ? (book.size - 1) / 2 : 0;
            zeroTupleLength[cb] = book.bits[zeroIndex];
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

int escapeBits(int magnitude) {
    if (magnitude < 16) return 0;
    int n = 31 - __builtin_clz(static_cast<unsigned>(magnitude)) - 4;
    return 2 * n + 5;
}

inline int index4Signed(const int16_t* q) {
    return 27 * (q[0] + 1) + 9 * (q[1] + 1) + 3 * (q[2] + 1) + (q[3] + 1);
}
inline int index4Unsigned(const int16_t* q) {
    return 27 * std::abs(q[0]) + 9 * std::abs(q[1]) + 3 * std::abs(q[2]) + std::abs(q[3]);
}
inline int index2Signed(const int16_t* q) { return 9 * (q[0] + 4) + (q[1] + 4); }
inline int index2Unsigned(const int16_t* q, int mod) {
    return mod * std::abs(q[0]) + std::abs(q[1]);
}
inline int index11(const int16_t* q) {
    return 17 * std::min(std::abs(q[0]), 16) + std::min(std::abs(q[1]), 16);
}

int tupleIndex(int cb, const int16_t* q) {
    switch (cb) {
    case 1:
    case 2:
        return index4Signed(q);
    case 3:
    case 4:
        return index4Unsigned(q);
    case 5:
    case 6:
        return index2Signed(q);
    case 7:
    case 8:
        return index2Unsigned(q, 8);
    case 9:
    case 10:
        return index2Unsigned(q, 13);
    default:
        return index11(q);
    }
}

// Bits of one band's lines in every codebook that can code them (kInf where one cannot).
void bandBits(const int16_t* q, int width, int maxQ, int bits[12]) {
    const Tables& t = tables();
    bits[0] = maxQ == 0 ? 0 : kInf;
    if (maxQ == 0) {
        for (int cb = 1; cb <= 11; ++cb) bits[cb] = width / kShapes[cb].dim * t.zeroTupleLength[cb];
        return;
    }
    for (int cb = 1; cb <= 11; ++cb) bits[cb] = kInf;
    if (maxQ <= 1) {
        int a = 0, b = 0;
        for (int i = 0; i < width; i += 4) {
            int idx = index4Signed(q + i);
            a += t.length[1][idx];
            b += t.length[2][idx];
        }
        bits[1] = a;
        bits[2] = b;
    }
    if (maxQ <= 2) {
        int a = 0, b = 0;
        for (int i = 0; i < width; i += 4) {
            int idx = index4Unsigned(q + i);
            a += t.length[3][idx];
            b += t.length[4][idx];
        }
        bits[3] = a;
        bits[4] = b;
    }
    if (maxQ <= 4) {
        int a = 0, b = 0;
        for (int i = 0; i < width; i += 2) {
            int idx = index2Signed(q + i);
            a += t.length[5][idx];
            b += t.length[6][idx];
        }
        bits[5] = a;
        bits[6] = b;
    }
    if (maxQ <= 7) {
        int a = 0, b = 0;
        for (int i = 0; i < width; i += 2) {
            int idx = index2Unsigned(q + i, 8);
            a += t.length[7][idx];
            b += t.length[8][idx];
        }
        bits[7] = a;
        bits[8] = b;
    }
    if (maxQ <= 12) {
        int a = 0, b = 0;
        for (int i = 0; i < width; i += 2) {
            int idx = index2Unsigned(q + i, 13);
            a += t.length[9][idx];
            b += t.length[10][idx];
        }
        bits[9] = a;
        bits[10] = b;
    }
    int a = 0;
    for (int i = 0; i < width; i += 2) {
        a += t.length[11][index11(q + i)];
        if (maxQ >= 16) a += escapeBits(std::abs(q[i])) + escapeBits(std::abs(q[i + 1]));
    }
    bits[11] = a;
}

int sectionLengthBits(int bands) { return 5 * (bands / 31 + 1); }

}  // namespace

EldEncoder::EldEncoder() {
    tables();
    reset();
}

void EldEncoder::reset() {
    for (auto& a : analysis_) a.reset();
    reservoir_ = 0.0;
    lastGain_ = 140;
    blockEnergy_ = {};
    lastSample_ = {};
    attack_ = afterAttack_ = false;
}

// Transforms the frame, marks an attack, and replaces the lines of each channel whose time envelope is
// uneven by their TNS residual.
void EldEncoder::analyse(const int16_t* pcm) {
    attack_ = false;
    for (int c = 0; c < kChannels; ++c) {
        analysis_[static_cast<size_t>(c)].process(pcm + c, kChannels,
                                                  spectrum_[static_cast<size_t>(c)].data());
        attack_ |= detectAttack(c, pcm);
    }
    // The frames that hold an attack (and the one after it, whose window still reaches before it).
    const bool shape = attack_ || afterAttack_;
    for (int c = 0; c < kChannels; ++c) {
        auto& spectrum = spectrum_[static_cast<size_t>(c)];
        TnsFilter& tns = tns_[static_cast<size_t>(c)];
        tns = shape ? tnsAnalyse(spectrum.data(), kTnsFirstBand, kTnsMinGain) : TnsFilter{};
        tnsApply(tns, spectrum.data());
    }
}

// An attack: a block of 60 samples whose high-passed energy is kAttackRatio times the mean of the eight
// blocks before it, and loud enough to matter.
bool EldEncoder::detectAttack(int c, const int16_t* pcm) {
    auto& blocks = blockEnergy_[static_cast<size_t>(c)];
    std::copy(blocks.begin() + kAttackBlocks, blocks.end(), blocks.begin());
    float prev = lastSample_[static_cast<size_t>(c)];
    for (int j = 0; j < kAttackBlocks; ++j) {
        float e = 0;
        for (int n = 0; n < kFrameLength / kAttackBlocks; ++n) {
            float x = pcm[kChannels * (j * kFrameLength / kAttackBlocks + n) + c];
            float d = x - prev;
            prev = x;
            e += d * d;
        }
        blocks[static_cast<size_t>(kAttackBlocks + j)] = e;
    }
    lastSample_[static_cast<size_t>(c)] = prev;
    bool attack = false;
    for (int j = kAttackBlocks; j < 2 * kAttackBlocks; ++j) {
        float before = 0;
        for (int i = j - kAttackBlocks; i < j; ++i) before += blocks[static_cast<size_t>(i)];
        float e = blocks[static_cast<size_t>(j)];
        attack |= e > kAttackFloor && e * kAttackBlocks > kAttackRatio * before;
    }
    return attack;
}

// Lines above 16 kHz are coded only where they carry something that the bands below do not mask: a top
// band is dropped when its lines average less than kTopBandLead times those of the quietest band of the
// octave below (the quietest, so that a tone there does not count as masker). Noise-like content whose
// level runs on to the top keeps its bandwidth; content that falls away above 16 kHz gives its bits back.
// Attacks keep their top lines.
void EldEncoder::limitBandwidth() {
    if (attack_) return;
    for (int c = 0; c < kChannels; ++c) {
        auto& spectrum = spectrum_[static_cast<size_t>(c)];
        auto lineEnergy = [&](int b) {
            double e = 0;
            for (int k = kSwbOffset480[b]; k < kSwbOffset480[b + 1]; ++k)
                e += double(spectrum[k]) * spectrum[k];
            return e / (kSwbOffset480[b + 1] - kSwbOffset480[b]);
        };
        double below = std::numeric_limits<double>::max();
        for (int b = kOctaveBelowTop; b < kFirstTopBand; ++b)
            below = std::min(below, lineEnergy(b));
        for (int b = kFirstTopBand; b < kNumSwb; ++b)
            if (lineEnergy(b) < kTopBandLead * below)
                std::fill(spectrum.begin() + kSwbOffset480[b],
                          spectrum.begin() + kSwbOffset480[b + 1], 0.0f);
    }
}

// Mid/side per band where it needs fewer bits for the same error in left and right. At equal noise in L
// and R, M = (L+R)/2 and S = (L-R)/2 must be quantised with half the noise power (scalefactor - 2); by the
// usual high-rate estimate that pays off when 4 E(M) E(S) < E(L) E(R).
void EldEncoder::decideStereo() {
    auto& l = spectrum_[0];
    auto& r = spectrum_[1];
    double total[kChannels] = {};
    for (int b = 0; b < kNumSwb; ++b) {
        double el = 0, er = 0, em = 0, es = 0;
        for (int k = kSwbOffset480[b]; k < kSwbOffset480[b + 1]; ++k) {
            double m = 0.5 * (l[k] + r[k]);
            double s = 0.5 * (l[k] - r[k]);
            el += double(l[k]) * l[k];
            er += double(r[k]) * r[k];
            em += m * m;
            es += s * s;
        }
        total[0] += el;
        total[1] += er;
        bool ms = 4.0 * em * es < 0.9 * el * er;
        ms_[static_cast<size_t>(b)] = ms;
        if (ms) {
            for (int k = kSwbOffset480[b]; k < kSwbOffset480[b + 1]; ++k) {
                float m = 0.5f * (l[k] + r[k]);
                float s = 0.5f * (l[k] - r[k]);
                l[k] = m;
                r[k] = s;
            }
        }
    }
    // Each channel's noise follows its own level: a channel 30 dB below the other gets a step 30 dB finer
    // (20 scalefactor steps of 1.5 dB), down to the step below which nothing is heard. M/S bands take the
    // finer of the two steps, halved in power for the (L+R)/2, (L-R)/2 scaling.
    const double loudest = std::max(total[0], total[1]);
    int offset[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        double ratio = total[c] > 0 ? total[c] / loudest : 0.0;
        offset[c] =
            ratio > 0
                ? std::clamp(static_cast<int>(std::lround(10.0 * std::log10(ratio) / kDbPerStep)),
                             -kMaxChannelOffset, 0)
                : -kMaxChannelOffset;
    }
    for (int b = 0; b < kNumSwb; ++b) {
        bool ms = ms_[static_cast<size_t>(b)];
        for (int c = 0; c < kChannels; ++c)
            sfOffset_[static_cast<size_t>(c)][static_cast<size_t>(b)] =
                static_cast<int8_t>(ms ? std::min(offset[0], offset[1]) - 2 : offset[c]);
    }
    for (int c = 0; c < kChannels; ++c) {
        auto& spectrum = spectrum_[static_cast<size_t>(c)];
        auto& mag = mag34_[static_cast<size_t>(c)];
        auto& bandMax = bandMax34_[static_cast<size_t>(c)];
        for (int b = 0; b < kNumSwb; ++b) {
            float mx = 0.0f;
            for (int k = kSwbOffset480[b]; k < kSwbOffset480[b + 1]; ++k) {
                float a = std::fabs(spectrum[k]);
                a = std::sqrt(a * std::sqrt(a));
                mag[k] = a;
                mx = std::max(mx, a);
            }
            bandMax[static_cast<size_t>(b)] = mx;
        }
    }
}

int EldEncoder::bandScalefactor(int c, int b, int gain) const {
    int sf = gain + sfOffset_[static_cast<size_t>(c)][static_cast<size_t>(b)];
    return std::max({sf, std::min(gain, kQuietestScalefactor), 0});
}

// Smallest gain at which no line exceeds what codebook 11 can send.
int EldEncoder::minimumGain() const {
    const Tables& t = tables();
    auto fits = [&](int gain) {
        for (int c = 0; c < kChannels; ++c)
            for (int b = 0; b < kNumSwb; ++b) {
                float g = t.gainFactor[bandScalefactor(c, b, gain)];
                if (bandMax34_[static_cast<size_t>(c)][static_cast<size_t>(b)] * g + kRounding >=
                    kMaxQuant + 1)
                    return false;
            }
        return true;
    };
    int lo = 0, hi = kMaxGain;
    if (fits(lo)) return lo;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (fits(mid))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

void EldEncoder::quantiseChannel(int c, int gain, Channel& ch) const {
    const Tables& t = tables();
    const auto& spectrum = spectrum_[static_cast<size_t>(c)];
    const auto& mag = mag34_[static_cast<size_t>(c)];
    for (int b = 0; b < kNumSwb; ++b) {
        int sf = bandScalefactor(c, b, gain);
        ch.sf[static_cast<size_t>(b)] = static_cast<int16_t>(sf);
        float g = t.gainFactor[sf];
        int mx = 0;
        if (bandMax34_[static_cast<size_t>(c)][static_cast<size_t>(b)] * g + kRounding >= 1.0f) {
            for (int k = kSwbOffset480[b]; k < kSwbOffset480[b + 1]; ++k) {
                int v = static_cast<int>(mag[k] * g + kRounding);
                mx = std::max(mx, v);
                ch.q[k] = static_cast<int16_t>(spectrum[k] < 0 ? -v : v);
            }
        } else {
            std::fill(ch.q.begin() + kSwbOffset480[b], ch.q.begin() + kSwbOffset480[b + 1],
                      int16_t(0));
        }
        ch.maxQ[static_cast<size_t>(b)] = static_cast<uint16_t>(mx);
    }
}

// Chooses the sections (the codebook of every band, cheapest in total by dynamic programming), fills in
// the scalefactors of the bands that carry only zeros, and returns the exact number of bits.
int EldEncoder::codeChannel(int maxSfb, Channel& ch) const {
    int spectral[kNumSwb][12];
    int cost[12];
    uint8_t from[kNumSwb][12];
    for (int b = 0; b < maxSfb; ++b) {
        int start = kSwbOffset480[b];
        bandBits(ch.q.data() + start, kSwbOffset480[b + 1] - start, ch.maxQ[static_cast<size_t>(b)],
                 spectral[b]);
        int best = 0;
        int bestCost = kInf;
        if (b > 0) {
            for (int cb = 0; cb < 12; ++cb)
                if (cost[cb] < bestCost) {
                    bestCost = cost[cb];
                    best = cb;
                }
        }
        for (int cb = 0; cb < 12; ++cb) {
            int own = spectral[b][cb];
            if (own >= kInf) {
                cost[cb] = kInf;
                from[b][cb] = static_cast<uint8_t>(cb);
                continue;
            }
            own += cb != 0 ? 1 : 0;  // a scalefactor, mostly an unchanged one
            if (b == 0) {
                cost[cb] = own + kSectionBits;
                from[b][cb] = static_cast<uint8_t>(cb);
            } else if (cost[cb] <= bestCost + kSectionBits) {
                cost[cb] = cost[cb] + own;
                from[b][cb] = static_cast<uint8_t>(cb);
            } else {
                cost[cb] = bestCost + kSectionBits + own;
                from[b][cb] = static_cast<uint8_t>(best);
            }
        }
    }
    if (maxSfb > 0) {
        int cb = static_cast<int>(std::min_element(cost, cost + 12) - cost);
        for (int b = maxSfb - 1; b >= 0; --b) {
            ch.cb[static_cast<size_t>(b)] = static_cast<uint8_t>(cb);
            cb = from[b][cb];
        }
    }
    for (int b = maxSfb; b < kNumSwb; ++b) ch.cb[static_cast<size_t>(b)] = 0;

    int bits = kChannelFixedBits;
    // Sections.
    for (int b = 0; b < maxSfb;) {
        int e = b;
        while (e < maxSfb && ch.cb[static_cast<size_t>(e)] == ch.cb[static_cast<size_t>(b)]) ++e;
        bits += 4 + sectionLengthBits(e - b);
        b = e;
    }
    // Scalefactors: the first coded band sets global_gain; bands of zeros repeat the running value.
    int running = -1;
    for (int b = 0; b < maxSfb && running < 0; ++b)
        if (ch.cb[static_cast<size_t>(b)] != 0 && ch.maxQ[static_cast<size_t>(b)] != 0)
            running = ch.sf[static_cast<size_t>(b)];
    if (running < 0) running = 100;
    ch.globalGain = running;
    const HuffmanBook& sfBook = kScalefactorBook;
    for (int b = 0; b < maxSfb; ++b) {
        int cb = ch.cb[static_cast<size_t>(b)];
        if (cb == 0) continue;
        if (ch.maxQ[static_cast<size_t>(b)] == 0)
            ch.sf[static_cast<size_t>(b)] = static_cast<int16_t>(running);
        int delta = ch.sf[static_cast<size_t>(b)] - running;
        assert(delta >= -60 && delta <= 60);
        bits += sfBook.bits[delta + 60];
        running = ch.sf[static_cast<size_t>(b)];
        bits += spectral[b][cb];
    }
    ch.bits = bits;
    return bits;
}

int EldEncoder::evaluate(int gain, Plan& plan) const {
    int maxSfb = 0;
    for (int c = 0; c < kChannels; ++c) {
        Channel& ch = plan.ch[static_cast<size_t>(c)];
        quantiseChannel(c, gain, ch);
        for (int b = kNumSwb - 1; b >= maxSfb; --b)
            if (ch.maxQ[static_cast<size_t>(b)] != 0) {
                maxSfb = b + 1;
                break;
            }
    }
    plan.gain = gain;
    plan.maxSfb = maxSfb;
    int msBands = 0;
    for (int b = 0; b < maxSfb; ++b) msBands += ms_[static_cast<size_t>(b)];
    plan.msMode = msBands == 0 ? 0 : (msBands == maxSfb ? 2 : 1);
    int bits = kHeaderBits + (plan.msMode == 1 ? maxSfb : 0);
    for (int c = 0; c < kChannels; ++c)
        bits += codeChannel(maxSfb, plan.ch[static_cast<size_t>(c)]) +
                tns_[static_cast<size_t>(c)].bits();
    plan.bits = bits;
    return bits;
}

size_t EldEncoder::write(const Plan& plan, uint8_t* out, size_t capacity) const {
    BitWriter w(out, capacity);
    w.put(static_cast<uint32_t>(plan.maxSfb), 6);
    w.put(static_cast<uint32_t>(plan.msMode), 2);
    if (plan.msMode == 1)
        for (int b = 0; b < plan.maxSfb; ++b) w.put(ms_[static_cast<size_t>(b)] ? 1 : 0, 1);
    for (int c = 0; c < kChannels; ++c) {
        const Channel& ch = plan.ch[static_cast<size_t>(c)];
        w.put(static_cast<uint32_t>(ch.globalGain), 8);
        for (int b = 0; b < plan.maxSfb;) {
            int e = b;
            while (e < plan.maxSfb &&
                   ch.cb[static_cast<size_t>(e)] == ch.cb[static_cast<size_t>(b)])
                ++e;
            w.put(ch.cb[static_cast<size_t>(b)], 4);
            int len = e - b;
            for (; len >= 31; len -= 31) w.put(31, 5);
            w.put(static_cast<uint32_t>(len), 5);
            b = e;
        }
        int running = ch.globalGain;
        for (int b = 0; b < plan.maxSfb; ++b) {
            if (ch.cb[static_cast<size_t>(b)] == 0) continue;
            int idx = ch.sf[static_cast<size_t>(b)] - running + 60;
            w.put(kScalefactorBook.codes[idx], kScalefactorBook.bits[idx]);
            running = ch.sf[static_cast<size_t>(b)];
        }
        const TnsFilter& tns = tns_[static_cast<size_t>(c)];
        w.put(tns.order > 0 ? 1 : 0, 1);  // tns_data_present
        tns.write(w);
        for (int b = 0; b < plan.maxSfb; ++b) {
            int cb = ch.cb[static_cast<size_t>(b)];
            if (cb == 0) continue;
            const HuffmanBook& book = kSpectralBooks[cb];
            const BookShape& shape = kShapes[cb];
            for (int k = kSwbOffset480[b]; k < kSwbOffset480[b + 1]; k += shape.dim) {
                const int16_t* q = ch.q.data() + k;
                int idx = tupleIndex(cb, q);
                w.put(book.codes[idx], book.bits[idx]);
                if (shape.isSigned) continue;
                for (int d = 0; d < shape.dim; ++d)
                    if (q[d] != 0) w.put(q[d] < 0 ? 1 : 0, 1);
                if (cb != 11) continue;
                for (int d = 0; d < 2; ++d) {
                    int m = std::abs(q[d]);
                    if (m < 16) continue;
                    int n = 31 - __builtin_clz(static_cast<unsigned>(m)) - 4;
                    w.put((1u << (n + 1)) - 2u, n + 1);
                    w.put(static_cast<uint32_t>(m - (1 << (n + 4))), n + 4);
                }
            }
        }
    }
    assert(w.bitCount() == static_cast<size_t>(plan.bits));
    size_t bytes = w.finish();
    return w.overflowed() ? 0 : bytes;
}

size_t EldEncoder::encodeFrame(const int16_t* pcm, uint8_t* out, size_t capacity) {
    analyse(pcm);
    limitBandwidth();
    decideStereo();

    double target =
        kAverageBits + std::max(-kRefillShare * kAverageBits, reservoir_ - kSteadyReservoir);
    if (attack_)
        target = kAverageBits + kAttackShare * reservoir_;
    else if (afterAttack_)
        target = kAverageBits + kAfterAttackShare * reservoir_;
    afterAttack_ = attack_;
    double allowed = std::min({target, kAverageBits + reservoir_,
                               8.0 * static_cast<double>(capacity), 8.0 * kAccessUnitCap});
    int budget = static_cast<int>(allowed) / 8 * 8;

    // The smallest gain (finest quantisation, the same step in every band) whose access unit fits. The
    // bits fall as the gain rises; the search starts at the last frame's gain, where it mostly ends.
    const int lo = minimumGain();
    auto fits = [&](int gain) {
        if (evaluate(gain, trial_) > budget) return false;
        std::swap(plan_, trial_);
        return true;
    };
    int start = std::clamp(lastGain_, lo, kMaxGain);
    int fail = -1;  // a gain known not to fit
    int fit = -1;   // the smallest gain known to fit; its plan is in plan_
    if (fits(start)) {
        fit = start;
        for (int step = 1; fit > lo; step *= 2) {
            int g = std::max(lo, fit - step);
            if (!fits(g)) {
                fail = g;
                break;
            }
            fit = g;
        }
    } else {
        fail = start;
        for (int step = 1; fail < kMaxGain; step *= 2) {
            int g = std::min(kMaxGain, fail + step);
            if (fits(g)) {
                fit = g;
                break;
            }
            fail = g;
        }
        if (fit < 0) return 0;
    }
    if (fail >= 0) {
        int hi = fit;
        int low = fail;
        while (hi - low > 1) {
            int mid = (low + hi) / 2;
            if (fits(mid))
                hi = mid;
            else
                low = mid;
        }
        fit = hi;
    }
    assert(plan_.gain == fit);
    lastGain_ = fit;

    size_t bytes = write(plan_, out, capacity);
    reservoir_ = std::clamp(reservoir_ + kAverageBits - 8.0 * static_cast<double>(bytes), 0.0,
                            static_cast<double>(kMaxReservoirBits));
    return bytes;
}

}  // namespace kelvra::aaceld
