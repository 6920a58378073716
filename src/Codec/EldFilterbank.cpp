#include "Codec/EldFilterbank.h"

#include <cmath>
#include <cstring>

namespace kelvra::aaceld {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr int kN = kFrameLength;
constexpr int kHalf = kN / 2;
} // namespace

Fft240::Fft240()
{
    for (int t = 0; t < kSize; ++t) {
        double a = -2.0 * kPi * t / kSize;
        m_twiddle[2 * t] = static_cast<float>(std::cos(a));
        m_twiddle[2 * t + 1] = static_cast<float>(std::sin(a));
    }
}

void Fft240::forward(const float *in, float *out) const
{
    step(out, in, 1, kSize, 0);
}

// Decimation in time: the p sub-sequences in[j], in[j + p], ... are transformed into consecutive blocks of
// out, then combined with twiddles and p-point DFTs.
void Fft240::step(float *out, const float *in, int inStride, int n, int factorIndex) const
{
    if (n == 1) {
        out[0] = in[0];
        out[1] = in[1];
        return;
    }
    const int p = m_factors[static_cast<size_t>(factorIndex)];
    const int m = n / p;
    for (int j = 0; j < p; ++j)
        step(out + 2 * j * m, in + 2 * j * inStride, inStride * p, m, factorIndex + 1);

    const int tw = kSize / n; // twiddle step for W_n
    float re[5];
    float im[5];
    for (int k = 0; k < m; ++k) {
        for (int j = 0; j < p; ++j) {
            const float *v = out + 2 * (j * m + k);
            int t = (j * k * tw) % kSize;
            float wr = m_twiddle[static_cast<size_t>(2 * t)];
            float wi = m_twiddle[static_cast<size_t>(2 * t + 1)];
            re[j] = v[0] * wr - v[1] * wi;
            im[j] = v[0] * wi + v[1] * wr;
        }
        if (p == 4) {
            float ar = re[0] + re[2], ai = im[0] + im[2];
            float br = re[0] - re[2], bi = im[0] - im[2];
            float cr = re[1] + re[3], ci = im[1] + im[3];
            float dr = re[1] - re[3], di = im[1] - im[3];
            float *o0 = out + 2 * k;
            float *o1 = out + 2 * (k + m);
            float *o2 = out + 2 * (k + 2 * m);
            float *o3 = out + 2 * (k + 3 * m);
            o0[0] = ar + cr; o0[1] = ai + ci;
            o2[0] = ar - cr; o2[1] = ai - ci;
            // -i * d
            o1[0] = br + di; o1[1] = bi - dr;
            o3[0] = br - di; o3[1] = bi + dr;
        } else {
            // Generic p-point DFT for p = 3 and 5.
            const int pt = kSize / p;
            for (int q = 0; q < p; ++q) {
                float sr = 0.0f, si = 0.0f;
                for (int j = 0; j < p; ++j) {
                    int t = ((j * q) % p) * pt;
                    float wr = m_twiddle[static_cast<size_t>(2 * t)];
                    float wi = m_twiddle[static_cast<size_t>(2 * t + 1)];
                    sr += re[j] * wr - im[j] * wi;
                    si += re[j] * wi + im[j] * wr;
                }
                out[2 * (k + q * m)] = sr;
                out[2 * (k + q * m) + 1] = si;
            }
        }
    }
}

// With a[n] = (x[2n] + i x[479 - 2n]) e^{-i pi n / 480} and C its 240-point DFT,
// S[k] = C[k] e^{-i pi (k + 1/4) / 480} gives y[2k] = Re S[k] and y[479 - 2k] = -Im S[k].
Dct4_480::Dct4_480()
{
    for (int n = 0; n < kHalf; ++n) {
        double a = -kPi * n / kN;
        m_pre[static_cast<size_t>(2 * n)] = static_cast<float>(std::cos(a));
        m_pre[static_cast<size_t>(2 * n + 1)] = static_cast<float>(std::sin(a));
        double b = -kPi * (n + 0.25) / kN;
        m_post[static_cast<size_t>(2 * n)] = static_cast<float>(std::cos(b));
        m_post[static_cast<size_t>(2 * n + 1)] = static_cast<float>(std::sin(b));
    }
}

void Dct4_480::transform(const float *in, float *out) const
{
    float a[2 * kHalf];
    float c[2 * kHalf];
    for (int n = 0; n < kHalf; ++n) {
        float xr = in[2 * n];
        float xi = in[kN - 1 - 2 * n];
        float wr = m_pre[static_cast<size_t>(2 * n)];
        float wi = m_pre[static_cast<size_t>(2 * n + 1)];
        a[2 * n] = xr * wr - xi * wi;
        a[2 * n + 1] = xr * wi + xi * wr;
    }
    m_fft.forward(a, c);
    for (int k = 0; k < kHalf; ++k) {
        float cr = c[2 * k];
        float ci = c[2 * k + 1];
        float wr = m_post[static_cast<size_t>(2 * k)];
        float wi = m_post[static_cast<size_t>(2 * k + 1)];
        out[2 * k] = cr * wr - ci * wi;
        out[kN - 1 - 2 * k] = -(cr * wi + ci * wr);
    }
}

// spec[k] = -2 sum_{s=0}^{1799} w[s] x(age s) cos(pi/480 (599.5 - s)(k + 1/2)) for input in int16 units.
// The cosine's argument is folded into 0..479 with the DCT-IV symmetries, which turns the sum into a
// windowed fold followed by one DCT-IV.
EldAnalysis::EldAnalysis()
{
    for (int s = 0; s < kWindowLength; ++s) {
        int e = 599 - s;
        double sign = 1.0;
        while (e < 0) {
            e += 2 * kN;
            sign = -sign;
        }
        if (e >= kN) {
            e = 2 * kN - 1 - e;
            sign = -sign;
        }
        m_foldIndex[static_cast<size_t>(s)] = static_cast<int16_t>(e);
        m_foldWeight[static_cast<size_t>(s)] = static_cast<float>(-2.0 * sign * kEldWindow480[s]);
    }
}

void EldAnalysis::reset()
{
    m_history.fill(0.0f);
}

void EldAnalysis::process(const int16_t *pcm, int stride, float *spectrum)
{
    std::memmove(m_history.data(), m_history.data() + kN, sizeof(float) * (kHistory - kN));
    float *fresh = m_history.data() + (kHistory - kN);
    for (int i = 0; i < kN; ++i)
        fresh[i] = static_cast<float>(pcm[i * stride]);

    float folded[kN] = {};
    const float *newest = m_history.data() + (kHistory - 1);
    for (int s = 0; s < kWindowLength; ++s)
        folded[m_foldIndex[static_cast<size_t>(s)]] += m_foldWeight[static_cast<size_t>(s)] * newest[-s];
    m_dct.transform(folded, spectrum);
}

} // namespace kelvra::aaceld
