// The fast low-delay analysis (fold + FFT-based DCT-IV) against the plain sums it stands for.
#include "Codec/EldFilterbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace kelvra::aaceld;

// Holds the fast transform and the fast analysis to reference sums worked out term by term in
// double precision. One random block goes through the transform; five consecutive frames of
// full-range noise go through the analysis, with all 480 lines compared after each frame.
TEST(EldFilterbank, DctIvMatchesDirectSum) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(480), y(480);
    for (auto& v : x) v = u(rng);
    Dct4_480 dct;
    dct.transform(x.data(), y.data());
    double worst = 0;
    for (int k = 0; k < 480; ++k) {
        double ref = 0;
        for (int m = 0; m < 480; ++m)
            ref += x[static_cast<size_t>(m)] * std::cos(M_PI / 480 * (m + 0.5) * (k + 0.5));
        worst = std::max(worst, std::fabs(ref - y[static_cast<size_t>(k)]));
    }
    EXPECT_LT(worst, 1e-4);
}

// X_i[k] = -2 sum_{s<1800} w[s] x(480 i + 479 - s) cos(pi/480 (599.5 - s)(k + 1/2)), x in int16 units.
TEST(EldFilterbank, AnalysisMatchesDirectSum) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> u(-32768, 32767);
    const int frames = 5;
    std::vector<int16_t> x(480 * frames);
    for (auto& v : x) v = static_cast<int16_t>(u(rng));
    // One object serves all frames: a window reaches 1320 samples back beyond the frame's own 480,
    // and process must carry these over between calls.
    EldAnalysis analysis;
    std::vector<float> spectrum(480);
    for (int i = 0; i < frames; ++i) {
        analysis.process(x.data() + 480 * i, 1, spectrum.data());
        double worst = 0, peak = 0;
        for (int k = 0; k < 480; ++k) {
            double ref = 0;
            for (int s = 0; s < kWindowLength; ++s) {
                int t = 480 * i + 479 - s;
                // Samples before the stream count as silence. Frame 3 is the first with a full
                // window: its oldest sample is t = 480 * 3 + 479 - 1799 = 120.
                if (t >= 0)
                    ref += kEldWindow480[s] * x[static_cast<size_t>(t)] *
                           std::cos(M_PI / 480 * (599.5 - s) * (k + 0.5));
            }
            ref *= -2.0;
            worst = std::max(worst, std::fabs(ref - spectrum[static_cast<size_t>(k)]));
            peak = std::max(peak, std::fabs(ref));
        }
        EXPECT_LT(worst, 1e-5 * peak) << "frame " << i;
    }
}
