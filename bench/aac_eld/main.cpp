// Encodes 44.1 kHz stereo 16-bit PCM with the AAC-ELD encoder on one core and prints, per signal, what
// libavcodec's AAC decoder gives back: SNR per channel, segmental SNR, SNR per octave band, the pre-echo
// before the onsets of a click train, the bit rate, the largest access unit and the speed.
// Usage: bench_aac_eld [file.wav]   (without a file: sines with and without noise, a click train and a
// loud/quiet pair)
#include "support/AacEldOracle.h"

#include <sched.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <fstream>
#include <random>

using namespace kelvra;
using namespace kelvra::aactest;

namespace {

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
// The casts keep the top byte from being shifted into the sign bit of an int.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Loads the whole file and walks its RIFF chunks until the first data chunk, passing over chunks
// it does not know. A file that cannot be opened leaves data empty and is reported as not a WAV
// file.
bool readWav(const char* path, std::vector<int16_t>& pcm) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 ||
        std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "%s: not a WAV file\n", path);
        return false;
    }
    bool formatOk = false;
    for (size_t pos = 12; pos + 8 <= data.size();) {
        uint32_t size = le32(data.data() + pos + 4);
        const uint8_t* body = data.data() + pos + 8;
        // A chunk may claim more bytes than the file holds. Clamping to what is left means a
        // cut-off data chunk still yields the samples that are there.
        size_t avail = std::min<size_t>(size, data.size() - pos - 8);
        // The 16 bytes are needed because the last field read, the bits per sample, sits at body +
        // 14 and 15.
        if (std::memcmp(data.data() + pos, "fmt ", 4) == 0 && avail >= 16) {
            formatOk = le16(body) == 1 && le16(body + 2) == 2 && le32(body + 4) == 44100 &&
                       le16(body + 14) == 16;
        } else if (std::memcmp(data.data() + pos, "data", 4) == 0) {
            // The format has to be known by now, so a data chunk that comes before its fmt chunk
            // is refused like a wrong format.
            if (!formatOk) {
                std::fprintf(stderr, "%s: needs 16-bit PCM, 2 channels, 44100 Hz\n", path);
                return false;
            }
            pcm.resize(avail / 2);
            for (size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = static_cast<int16_t>(le16(body + 2 * i));
            return true;
        }
        pos += 8 + size + (size & 1);
    }
    std::fprintf(stderr, "%s: no data chunk\n", path);
    return false;
}

double sine(double a, double hz, size_t t) {
    return a * std::sin(2 * M_PI * hz * double(t) / kRate);
}

// Castanet-like clicks over a soft low tone: every 180-260 ms a burst of resonances at 2-9 kHz with a
// noise edge that rises within 0.2 ms and dies away over a few ms. Onsets fall anywhere in a frame.
std::vector<int16_t> clickTrain(std::vector<size_t>& onsets) {
    // Integer division rounds ten seconds down to whole 480-sample frames: at 44100 Hz, 441000
    // becomes 918 * 480 = 440640 samples per channel.
    const size_t frames = 10 * kRate / 480 * 480;
    // The fixed seed repeats the same clicks on each run, so figures can be compared. Adding,
    // removing or reordering draws from rng changes everything that follows them.
    std::mt19937 rng(3);
    std::uniform_int_distribution<size_t> gap(kRate * 180 / 1000, kRate * 260 / 1000);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> l(frames, 0.0), r(frames, 0.0);
    for (size_t t = 0; t < frames; ++t) l[t] = r[t] = sine(0.01, 220, t);
    const double modes[][2] = {{2300, 0.35}, {3900, 0.3}, {6100, 0.2}, {8700, 0.12}};
    // The first onset at 0.1 s leaves room for the 5 ms that measure reads before it. The loop
    // stops 50 ms before the end while a burst lasts 40 ms, so the writes below stay inside l and
    // r. Gaps of at least 180 ms keep bursts from overlapping.
    for (size_t t0 = kRate / 10; t0 + kRate / 20 < frames; t0 += gap(rng)) {
        onsets.push_back(t0);
        double pan = 0.6 + 0.4 * std::uniform_real_distribution<double>(0, 1)(rng);
        for (size_t i = 0; i < kRate / 25; ++i) {
            double time = double(i) / kRate;
            double v = 0.15 * noise(rng) * std::exp(-time / 0.0008);
            for (auto [hz, a] : modes)
                v += a * std::exp(-time / 0.004) * std::sin(2 * M_PI * hz * time);
            // The ramp takes 8 samples, about 0.18 ms, and starts at zero, so the sample at t0
            // itself is still unchanged by the click.
            v *= std::min(1.0, double(i) / 8.0);
            l[t0 + i] += 0.9 * v;
            r[t0 + i] += 0.9 * pan * v;
        }
    }
    std::vector<int16_t> pcm(2 * frames);
    for (size_t t = 0; t < frames; ++t) {
        pcm[2 * t] = toPcm(l[t]);
        pcm[2 * t + 1] = toPcm(r[t]);
    }
    return pcm;
}

// Unrelated content on the two channels, the right one 30 dB below the left: chords with vibrato over
// a faint noise floor, left peaking near full scale.
std::vector<int16_t> loudQuietPair(double floor) {
    const size_t frames = 10 * kRate / 480 * 480;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> pcm(2 * frames);
    // Sums n notes of six harmonics, each at 1/h of the fundamental's amplitude. The vibrato
    // shifts time by up to 0.4 ms five times a second, which bends the pitch by at most 2 * pi * 5
    // * 0.0004, about 1.3 %.
    auto voice = [](const double* hz, int n, size_t t) {
        double v = 0, time = double(t) / kRate;
        for (int i = 0; i < n; ++i)
            for (int h = 1; h <= 6; ++h)
                v += std::sin(2 * M_PI * hz[i] * h *
                              (time + 0.0004 * std::sin(2 * M_PI * 5 * time))) /
                     h;
        return v;
    };
    const double left[] = {196, 247, 294};
    const double right[] = {330, 415, 523};
    for (size_t t = 0; t < frames; ++t) {
        double l = 0.25 * voice(left, 3, t) + floor * noise(rng);
        double r = 0.25 * voice(right, 3, t) + floor * noise(rng);
        pcm[2 * t] = toPcm(0.95 * l / 1.6);
        // 0.0316 is -30 dB as an amplitude factor. It scales the noise along with the chord, so
        // both channels keep about the same distance between sound and floor.
        pcm[2 * t + 1] = toPcm(0.95 * 0.0316 * r / 1.6);
    }
    return pcm;
}

// Radix-2 complex FFT in place, size a power of two.
void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    // Bit-reversal reordering: j counts upwards with its carry running from the top bit down. For
    // n = 8, i = 1, 2, 3, 4 gives j = 4, 2, 6, 1. Swapping only when i < j moves a pair once;
    // without that test the second visit would undo the first.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        std::complex<double> w(std::cos(-2 * M_PI / double(len)),
                               std::sin(-2 * M_PI / double(len)));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wn(1);
            for (size_t k = 0; k < len / 2; ++k, wn *= w) {
                // Both inputs are read before either is overwritten, as the butterfly writes its
                // results back to the same two places.
                auto u = a[i + k], v = a[i + k + len / 2] * wn;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// The lower edge belongs to the band and the upper one does not, so adjoining bands share no bin.
struct Band {
    const char* name;
    double lo, hi;
};
// The last band spans the two before the top one again, so a bin at 5 kHz counts in both 4-8k and
// 4-16k. That is why the search in bandSnr does not stop at its first match.
const Band kBands[] = {{"<250", 0, 250},       {"250-500", 250, 500},  {"0.5-1k", 500, 1000},
                       {"1-2k", 1000, 2000},   {"2-4k", 2000, 4000},   {"4-8k", 4000, 8000},
                       {"8-16k", 8000, 16000}, {">16k", 16000, 22050}, {"4-16k", 4000, 16000}};
constexpr int kNumBands = sizeof(kBands) / sizeof(kBands[0]);

// measure value-initialises this, so figures it does not reach stay zero, apart from preEchoWorst.
// That one starts at -300, which is also the lowest level the 1e-30 floor in measure can give.
struct Figures {
    double snr[2];
    double segSnr;
    double bandSnr[kNumBands];
    double preEchoMean = 0, preEchoWorst = -300;
    double bitRate;
    size_t maxUnit;
    double realtime;
    int errors;
};

// Signal and error energy per band over Hann-windowed blocks of 1024 (hop 512), both channels.
void bandSnr(const std::vector<int16_t>& pcm, const Decoded& d, size_t n, double* out) {
    constexpr size_t kN = 1024;
    // Energies are summed over both channels before the ratio is taken, so a loud channel
    // dominates: one 30 dB lower adds a thousandth of the signal energy.
    double sig[kNumBands] = {}, err[kNumBands] = {};
    std::vector<std::complex<double>> x(kN), e(kN);
    for (int ch = 0; ch < 2; ++ch) {
        const auto& dec = ch == 0 ? d.left : d.right;
        // n counts the input samples that have a decoded counterpart kDelay later, so the caller
        // has already taken the delay off. segmentalSnr takes the full length and subtracts it
        // itself.
        for (size_t pos = 0; pos + kN <= n && pos + kN + kDelay <= dec.size(); pos += kN / 2) {
            for (size_t i = 0; i < kN; ++i) {
                double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / kN);
                double in = pcm[2 * (pos + i) + size_t(ch)] / 32768.0;
                x[i] = w * in;
                e[i] = w * (dec[pos + i + kDelay] - in);
            }
            fft(x);
            fft(e);
            // The input is real, so the upper half of the spectrum mirrors the lower and is left
            // out. Bins are about 43 Hz apart; the one at exactly 22050 Hz falls outside the top
            // band.
            for (size_t k = 0; k <= kN / 2; ++k) {
                double hz = double(k) * kRate / kN;
                for (int b = 0; b < kNumBands; ++b)
                    if (hz >= kBands[b].lo && hz < kBands[b].hi) {
                        sig[b] += std::norm(x[k]);
                        err[b] += std::norm(e[k]);
                    }
            }
        }
    }
    // 300 marks a band whose signal or error energy is exactly zero; it is not a measured ratio.
    for (int b = 0; b < kNumBands; ++b)
        out[b] = err[b] > 0 && sig[b] > 0 ? 10 * std::log10(sig[b] / err[b]) : 300.0;
}

// Mean of the SNRs of 10 ms segments (each within -10..80 dB), skipping segments below -70 dBFS.
double segmentalSnr(const std::vector<int16_t>& pcm, const Decoded& d, size_t n) {
    constexpr size_t kSeg = 441;
    double sum = 0;
    int count = 0;
    for (int ch = 0; ch < 2; ++ch) {
        const auto& dec = ch == 0 ? d.left : d.right;
        for (size_t pos = 0; pos + kSeg + kDelay <= n; pos += kSeg) {
            double s = 0, e = 0;
            for (size_t t = pos; t < pos + kSeg; ++t) {
                double in = pcm[2 * t + size_t(ch)] / 32768.0;
                double diff = dec[t + kDelay] - in;
                s += in * in;
                e += diff * diff;
            }
            // A mean square of 1e-7 is -70 dBFS. Skipping these segments also keeps a zero s out
            // of the logarithm.
            if (s / kSeg < 1e-7) continue;
            // The floor on e avoids a division by zero; an error-free segment then counts as 80
            // dB.
            sum += std::clamp(10 * std::log10(s / std::max(e, 1e-30)), -10.0, 80.0);
            ++count;
        }
    }
    return count ? sum / count : 0;
}

// Encodes the signal three times with a fresh encoder, then decodes the access units of the last
// run and compares them with the input. Speed comes from the fastest run, the other figures from
// the last. A frame is 960 values, 480 per channel, and a partial one at the end is not encoded.
Figures measure(const std::vector<int16_t>& pcm, const std::vector<size_t>& onsets) {
    const size_t frames = pcm.size() / 960;
    Figures f{};
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> out(4096);
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {  // the fastest of three runs: the machine is shared
        units.clear();
        HANDLE_AACENCODER h = openEncoder();
        // The clock starts after the encoder is opened and is read before it is closed, so neither
        // is part of the speed. Copying the units is.
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < frames; ++i) {
            AACENC_OutArgs outArgs{};
            if (encodeCall(h, pcm.data() + 960 * i, 960, out.data(), 4096, outArgs) != AACENC_OK) {
                std::fprintf(stderr, "aacEncEncode error at frame %zu\n", i);
                std::exit(1);
            }
            units.emplace_back(out.begin(), out.begin() + outArgs.numOutBytes);
        }
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        aacEncClose(&h);
    }
    double audioSeconds = double(frames) * 480.0 / kRate;
    f.realtime = audioSeconds / best;
    size_t totalBytes = 0;
    f.maxUnit = 0;
    for (const auto& u : units) {
        totalBytes += u.size();
        f.maxUnit = std::max(f.maxUnit, u.size());
    }
    // With units of 100 bytes on average this gives 8 * 100 * 44100 / 480 = 73500 bit/s.
    f.bitRate = 8.0 * double(totalBytes) / audioSeconds;
    Decoded d = decodeAll(units);
    f.errors = d.errors;
    const size_t n = frames * 480;
    // The sample-by-sample comparisons below index the decoded channels by input position, so they
    // need equal lengths. f.errors is set before this return, so main still counts the errors.
    if (d.left.size() != n) {  // frames lost to decoder errors: nothing left to line up
        std::fill(std::begin(f.bandSnr), std::end(f.bandSnr), 0.0);
        return f;
    }
    for (int ch = 0; ch < 2; ++ch)
        f.snr[ch] = snrDb(pcm, ch, ch == 0 ? d.left : d.right, kDelay, 0, n - kDelay);
    f.segSnr = segmentalSnr(pcm, d, n);
    bandSnr(pcm, d, n - kDelay, f.bandSnr);
    if (!onsets.empty()) {
        // 220 samples at 44100 Hz, as the half sample is cut off.
        constexpr size_t kPre = kRate * 5 / 1000;
        double sum = 0;
        for (size_t t0 : onsets) {
            double e = 0;
            for (int ch = 0; ch < 2; ++ch) {
                const auto& dec = ch == 0 ? d.left : d.right;
                for (size_t t = t0 - kPre; t < t0; ++t) {
                    // The input is subtracted first, so the soft tone under the clicks does not
                    // count as pre-echo, only what coding added.
                    double diff = dec[t + kDelay] - pcm[2 * t + size_t(ch)] / 32768.0;
                    e += diff * diff;
                }
            }
            e /= 2.0 * kPre;
            sum += e;
            f.preEchoWorst = std::max(f.preEchoWorst, 10 * std::log10(std::max(e, 1e-30)));
        }
        // The mean is taken over energies, not decibels, so bad onsets weigh most: 1e-6 and 1e-8
        // average to about -63 dBFS, where the mean of their levels would be -70.
        f.preEchoMean = 10 * std::log10(std::max(sum / double(onsets.size()), 1e-30));
    }
    return f;
}

// preEcho is false for signals without onsets, whose pre-echo fields still hold their starting
// values.
void print(const char* name, const Figures& f, bool preEcho) {
    std::printf("%s\n", name);
    std::printf("  SNR                  L %.2f dB, R %.2f dB; segmental %.2f dB\n", f.snr[0],
                f.snr[1], f.segSnr);
    std::printf("  SNR per band        ");
    for (int b = 0; b < kNumBands; ++b) std::printf(" %s %.1f", kBands[b].name, f.bandSnr[b]);
    std::printf(" dB\n");
    if (preEcho)
        std::printf("  pre-echo (5 ms)      mean %.1f dBFS, worst %.1f dBFS\n", f.preEchoMean,
                    f.preEchoWorst);
    std::printf("  bit rate             %.0f bit/s, largest access unit %zu bytes\n", f.bitRate,
                f.maxUnit);
    std::printf("  speed                %.1f x realtime on one core; decoder errors %d\n",
                f.realtime, f.errors);
}

}  // namespace

int main(int argc, char** argv) {
    // One core: stay on the CPU we start on.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof(set), &set);

    int errors = 0;
    // Takes pcm by value because it trims it to whole frames. The check for an empty result keeps
    // measure from dividing by a duration of zero.
    auto run = [&](const char* name, std::vector<int16_t> pcm, const std::vector<size_t>& onsets) {
        pcm.resize(pcm.size() / 960 * 960);
        if (pcm.empty()) {
            std::fprintf(stderr, "%s: no whole frame of sound\n", name);
            std::exit(1);
        }
        Figures f = measure(pcm, onsets);
        print(name, f, !onsets.empty());
        errors += f.errors;
    };
    if (argc > 1) {
        std::vector<int16_t> pcm;
        if (!readWav(argv[1], pcm)) return 1;
        run(argv[1], std::move(pcm), {});
    } else {
        run("sines + noise (30 s)", sines(kLeft, kRight, 0.03), {});
        run("sines (30 s)", sines(kLeft, kRight, 0.0), {});
        std::vector<size_t> onsets;
        // clickTrain also fills onsets; a non-empty list is what turns on the pre-echo part in
        // measure and print.
        auto clicks = clickTrain(onsets);
        run("click train (10 s)", std::move(clicks), onsets);
        run("loud left, right 30 dB lower, noise floor 28 dB down (10 s)", loudQuietPair(0.01), {});
        run("loud left, right 30 dB lower, noise floor 38 dB down (10 s)", loudQuietPair(0.003),
            {});
    }
    // Exit status 2 means the decoder reported errors on at least one signal; 1 is used for
    // unusable input or a failed encode call.
    return errors == 0 ? 0 : 2;
}
