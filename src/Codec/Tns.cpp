#include "Codec/Tns.h"

#include "Codec/AacEldTables.h"
#include "Codec/BitWriter.h"

#include <algorithm>
#include <cmath>

namespace kelvra::aaceld {

namespace {

constexpr int kCoefBits = 4;  // coef_res = 1
// The decoder's inverse quantiser: sin(i / (i >= 0 ? 7.5 : 8.5) * pi / 2).
constexpr double kStepPositive = ((1 << (kCoefBits - 1)) - 0.5) / (M_PI / 2);
constexpr double kStepNegative = ((1 << (kCoefBits - 1)) + 0.5) / (M_PI / 2);

double dequantise(int i) { return std::sin(i / (i >= 0 ? kStepPositive : kStepNegative)); }

int quantise(double k) {
    double a = std::asin(std::clamp(k, -1.0, 1.0));
    int i = static_cast<int>(std::lround(a * (a >= 0 ? kStepPositive : kStepNegative)));
    return std::clamp(i, -(1 << (kCoefBits - 1)), (1 << (kCoefBits - 1)) - 1);
}

}  // namespace

int TnsFilter::bits() const {
    if (order == 0) return 0;
    return 2 + 1 + 6 + 5 + 1 + 1 + order * kCoefBits;
}

void TnsFilter::write(BitWriter& w) const {
    if (order == 0) return;
    w.put(1, 2);  // n_filt
    w.put(1, 1);  // coef_res: 4-bit coefficients
    w.put(static_cast<uint32_t>(kNumSwb - firstBand),
          6);  // length, counted down from the last band
    w.put(static_cast<uint32_t>(order), 5);
    w.put(0, 1);  // direction: upwards in frequency
    w.put(0, 1);  // coef_compress
    for (int i = 0; i < order; ++i)
        w.put(static_cast<uint32_t>(index[static_cast<size_t>(i)]) & ((1u << kCoefBits) - 1u),
              kCoefBits);
}

TnsFilter tnsAnalyse(const float* spectrum, int firstBand, float minGain) {
    TnsFilter f;
    const int start = kSwbOffset480[firstBand];
    const int end = kSwbOffset480[TnsFilter::kLastBand];
    constexpr int p = TnsFilter::kMaxOrder;
    // Autocorrelation of the lines, each band weighted by its inverse energy so that loud bands do not
    // make the estimate of the time envelope.
    static thread_local float x[kFrameLength];
    for (int b = firstBand; b < TnsFilter::kLastBand; ++b) {
        double e = 0;
        for (int k = kSwbOffset480[b]; k < kSwbOffset480[b + 1]; ++k)
            e += double(spectrum[k]) * spectrum[k];
        float g =
            e > 0
                ? static_cast<float>(1.0 / std::sqrt(e / (kSwbOffset480[b + 1] - kSwbOffset480[b])))
                : 0.0f;
        for (int k = kSwbOffset480[b]; k < kSwbOffset480[b + 1]; ++k) x[k] = spectrum[k] * g;
    }
    double r[p + 1];
    for (int lag = 0; lag <= p; ++lag) {
        double acc = 0;
        for (int k = start + lag; k < end; ++k) acc += double(x[k]) * x[k - lag];
        r[lag] = acc;
    }
    if (r[0] <= 0) return f;
    // Levinson-Durbin with A(z) = 1 + sum a_i z^-i.
    double a[p + 1] = {1.0};
    double k[p + 1] = {};
    double err = r[0] * (1.0 + 1e-9);
    for (int m = 1; m <= p; ++m) {
        double acc = r[m];
        for (int i = 1; i < m; ++i) acc += a[i] * r[m - i];
        k[m] = -acc / err;
        double prev[p + 1];
        std::copy(a, a + m, prev);
        for (int i = 1; i < m; ++i) a[i] = prev[i] + k[m] * prev[m - i];
        a[m] = k[m];
        err *= 1.0 - k[m] * k[m];
        if (err <= 0) return f;
    }
    f.predictionGain = static_cast<float>(r[0] / err);
    if (f.predictionGain < minGain) return f;

    int order = 0;
    for (int m = 1; m <= p; ++m) {
        f.index[static_cast<size_t>(m - 1)] = static_cast<int8_t>(quantise(k[m]));
        if (f.index[static_cast<size_t>(m - 1)] != 0) order = m;
    }
    if (order == 0) return f;
    f.order = order;
    f.firstBand = firstBand;
    // Step up from the quantised reflection coefficients, as the decoder does.
    double q[p + 1] = {1.0};
    for (int m = 1; m <= order; ++m) {
        double km = dequantise(f.index[static_cast<size_t>(m - 1)]);
        double prev[p + 1];
        std::copy(q, q + m, prev);
        for (int i = 1; i < m; ++i) q[i] = prev[i] + km * prev[m - i];
        q[m] = km;
    }
    for (int i = 0; i <= order; ++i) f.lpc[static_cast<size_t>(i)] = static_cast<float>(q[i]);
    return f;
}

void tnsApply(const TnsFilter& filter, float* spectrum) {
    if (filter.order == 0) return;
    const int start = kSwbOffset480[filter.firstBand];
    const int end = kSwbOffset480[TnsFilter::kLastBand];
    // From the top down so that every line is predicted from the original lines below it; the decoder
    // starts its filter at `start` with no history.
    for (int n = end - 1; n >= start; --n) {
        float acc = spectrum[n];
        for (int i = 1; i <= filter.order && n - i >= start; ++i)
            acc += filter.lpc[static_cast<size_t>(i)] * spectrum[n - i];
        spectrum[n] = acc;
    }
}

}  // namespace kelvra::aaceld
