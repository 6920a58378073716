// Encodes 44.1 kHz stereo 16-bit PCM with the AAC-ELD encoder on one core and prints its speed, the access
// unit sizes, the bit rate and the SNR per channel measured through libavcodec's AAC decoder.
// Usage: bench_aac_eld [file.wav]   (without a file: 30 s of sines plus white noise)
#include "support/AacEldOracle.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

using namespace kelvra;
using namespace kelvra::aactest;

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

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
        size_t avail = std::min<size_t>(size, data.size() - pos - 8);
        if (std::memcmp(data.data() + pos, "fmt ", 4) == 0 && avail >= 16) {
            formatOk = le16(body) == 1 && le16(body + 2) == 2 && le32(body + 4) == 44100 &&
                       le16(body + 14) == 16;
        } else if (std::memcmp(data.data() + pos, "data", 4) == 0) {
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

std::vector<int16_t> defaultSignal() {
    const size_t frames = 30 * kRate / 480 * 480;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.03);
    std::vector<int16_t> pcm(2 * frames);
    auto s = [](double a, double hz, size_t t) {
        return a * std::sin(2 * M_PI * hz * double(t) / kRate);
    };
    for (size_t t = 0; t < frames; ++t) {
        double l = s(0.30, 440, t) + s(0.12, 3150, t) + s(0.05, 9800, t) + noise(rng);
        double r = s(0.25, 660, t) + s(0.10, 1875, t) + s(0.05, 12500, t) + noise(rng);
        pcm[2 * t] = static_cast<int16_t>(std::clamp(std::lround(l * 32768.0), -32768L, 32767L));
        pcm[2 * t + 1] =
            static_cast<int16_t>(std::clamp(std::lround(r * 32768.0), -32768L, 32767L));
    }
    return pcm;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int16_t> pcm;
    if (argc > 1) {
        if (!readWav(argv[1], pcm)) return 1;
    } else {
        pcm = defaultSignal();
    }
    pcm.resize(pcm.size() / 960 * 960);
    const size_t frames = pcm.size() / 960;
    if (frames == 0) {
        std::fprintf(stderr, "no whole frame of sound\n");
        return 1;
    }

    // One core: stay on the CPU we start on.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof(set), &set);

    HANDLE_AACENCODER h = openEncoder();
    std::vector<std::vector<uint8_t>> units;
    units.reserve(frames);
    std::vector<uint8_t> out(4096);
    using Clock = std::chrono::steady_clock;
    double maxUs = 0;
    auto start = Clock::now();
    for (size_t i = 0; i < frames; ++i) {
        auto t0 = Clock::now();
        AACENC_OutArgs outArgs{};
        if (encodeCall(h, pcm.data() + 960 * i, 960, out.data(), 4096, outArgs) != AACENC_OK) {
            std::fprintf(stderr, "aacEncEncode error at frame %zu\n", i);
            return 1;
        }
        maxUs =
            std::max(maxUs, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        units.emplace_back(out.begin(), out.begin() + outArgs.numOutBytes);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    aacEncClose(&h);

    double audioSeconds = double(frames) * 480.0 / kRate;
    size_t totalBytes = 0, maxBytes = 0;
    for (const auto& u : units) {
        totalBytes += u.size();
        maxBytes = std::max(maxBytes, u.size());
    }
    Decoded d = decodeAll(units);
    size_t n = frames * 480;
    std::printf("frames                 %zu (%.1f s of sound)\n", frames, audioSeconds);
    std::printf("speed                  %.1f x realtime on one core\n", audioSeconds / seconds);
    std::printf("time per frame         mean %.1f us, max %.1f us\n",
                1e6 * seconds / double(frames), maxUs);
    std::printf("access unit            mean %.1f bytes, max %zu bytes\n",
                double(totalBytes) / double(frames), maxBytes);
    std::printf("mean bit rate          %.0f bit/s\n", 8.0 * double(totalBytes) / audioSeconds);
    std::printf("decoder errors         %d\n", d.errors);
    std::printf("SNR (delay %d)        L %.2f dB, R %.2f dB\n", kDelay,
                snrDb(pcm, 0, d.left, kDelay, 0, n - kDelay),
                snrDb(pcm, 1, d.right, kDelay, 0, n - kDelay));
    return d.errors == 0 ? 0 : 2;
}
