// Temporal noise shaping: when a filter is chosen, and that the decoder's inverse filter (all-pole, run
// upwards from the filter's first line with no history) turns the residual back into the lines.
#include "Codec/EldFilterbank.h"
#include "Codec/Tns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace kelvra::aaceld;

TEST(EldTns, FilterOnUnevenEnvelopesOnlyAndDecoderInverts) {
    struct Case {
        const char* name;
        int burstStart;  // the folded time signal is zero except 12 samples from here; -1: white lines
        bool filtered;
    };
    const Case cases[] = {{"burst at the end", 440, true},
                          {"burst at the start", 8, true},
                          {"white lines", -1, false},
                          {"silence", -2, false}};
    Dct4_480 dct;
    for (const Case& c : cases) {
        std::mt19937 rng(4);
        std::normal_distribution<float> g(0.0f, 1000.0f);
        std::vector<float> time(kFrameLength, 0.0f), lines(kFrameLength, 0.0f);
        if (c.burstStart >= 0) {
            for (int m = c.burstStart; m < c.burstStart + 12; ++m) time[size_t(m)] = g(rng);
            dct.transform(time.data(), lines.data());
        } else if (c.burstStart == -1) {
            for (auto& v : lines) v = g(rng);
        }
        TnsFilter f = tnsAnalyse(lines.data(), 8, 1.4f);
        EXPECT_EQ(f.order > 0, c.filtered) << c.name << ", prediction gain " << f.predictionGain;
        if (f.order == 0) continue;
        EXPECT_LE(f.order, TnsFilter::kMaxOrder);
        EXPECT_GT(f.bits(), 0);

        std::vector<float> residual = lines;
        tnsApply(f, residual.data());
        const int start = kSwbOffset480[f.firstBand], end = kSwbOffset480[TnsFilter::kLastBand];
        double in = 0, out = 0;
        for (int k = start; k < end; ++k) {
            in += double(lines[size_t(k)]) * lines[size_t(k)];
            out += double(residual[size_t(k)]) * residual[size_t(k)];
        }
        EXPECT_LT(out, in / 1.4) << c.name;  // the residual is cheaper to code
        for (int k = 0; k < start; ++k) ASSERT_EQ(residual[size_t(k)], lines[size_t(k)]) << c.name;
        std::vector<double> y(residual.begin(), residual.end());
        double worst = 0, peak = 0;
        for (int n = start; n < end; ++n) {
            for (int i = 1; i <= f.order && n - i >= start; ++i)
                y[size_t(n)] -= f.lpc[size_t(i)] * y[size_t(n - i)];
            worst = std::max(worst, std::fabs(y[size_t(n)] - lines[size_t(n)]));
            peak = std::max(peak, std::fabs(double(lines[size_t(n)])));
        }
        EXPECT_LT(worst, 1e-4 * peak) << c.name;
    }
}
