/*
 * Turns each 480-sample frame of one channel into 480 spectral values. EldAnalysis shifts the
 * frame into its history, weights the history with the window and folds it into 480 sums, which
 * Dct4_480 transforms by way of the 240-point complex FFT in Fft240. The constructors compute the
 * index, weight and twiddle tables, which later calls only read. The sample history is the one
 * thing that changes from frame to frame, so each channel needs its own EldAnalysis and must pass
 * its frames in order.
 */
#include "Codec/EldFilterbank.h"

#include <cmath>
#include <cstring>

namespace kelvra::aaceld {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr int kN = kFrameLength;
// Size of the complex FFT inside the DCT, so it must equal Fft240::kSize.
constexpr int kHalf = kN / 2;
}  // namespace

Fft240::Fft240() {
    constexpr int kFactors[4] = {4, 4, 3, 5};
    // Where the recursive decimation in time puts each input sample.
    struct Build {
        std::array<int, kSize>& order;
        const int* factors;
        void run(int outOffset, int inOffset, int inStride, int n, int level) {
            if (n == 1) {
                order[static_cast<size_t>(outOffset)] = inOffset;
                return;
            }
            int p = factors[level];
            // Each level splits the inputs by their index modulo the radix and gives each group a
            // contiguous run of outputs. Slots 0 to 4 thus receive inputs 0, 48, 96, 144 and 192,
            // slot 5 input 16, slot 15 input 4 and slot 60 input 1.
            for (int j = 0; j < p; ++j)
                run(outOffset + j * (n / p), inOffset + j * inStride, inStride * p, n / p,
                    level + 1);
        }
    } build{order_, kFactors};
    build.run(0, 0, 1, kSize, 0);

    // The stages go from the last factor to the first, with spans 5, 15, 60 and 240. They use 4 +
    // 10 + 45 + 180 = 239 complex twiddles, which fit in the table.
    int span = 1;
    int tw = 0;
    for (int level = 3; level >= 0; --level) {
        int p = kFactors[level];
        span *= p;
        int m = span / p;
        stages_[static_cast<size_t>(3 - level)] = Stage{p, span, tw};
        for (int k = 0; k < m; ++k)
            for (int j = 1; j < p; ++j) {
                // The minus sign makes the transform a forward one. The nesting, k outside and j
                // inside, is the order in which forward() steps through the table.
                double a = -2.0 * kPi * j * k / span;
                twiddles_[static_cast<size_t>(2 * tw)] = static_cast<float>(std::cos(a));
                twiddles_[static_cast<size_t>(2 * tw + 1)] = static_cast<float>(std::sin(a));
                ++tw;
            }
    }
}

void Fft240::forward(const float* in, float* out) const {
    // This reordering reads `in` while writing `out`, which is why the two must not overlap. The
    // stages then work in place on `out`.
    for (int i = 0; i < kSize; ++i) {
        out[2 * i] = in[2 * order_[static_cast<size_t>(i)]];
        out[2 * i + 1] = in[2 * order_[static_cast<size_t>(i)] + 1];
    }
    constexpr float kC3 = -0.5f;                   // cos(2 pi / 3)
    constexpr float kS3 = 0.86602540378443865f;    // sin(2 pi / 3)
    constexpr float kC51 = 0.30901699437494742f;   // cos(2 pi / 5)
    constexpr float kC52 = -0.80901699437494742f;  // cos(4 pi / 5)
    constexpr float kS51 = 0.95105651629515357f;   // sin(2 pi / 5)
    constexpr float kS52 = 0.58778525229247313f;   // sin(4 pi / 5)
    // Each stage combines the finished blocks of the one before, so the order of `stages_`
    // matters.
    for (const Stage& st : stages_) {
        const int p = st.radix;
        const int m = st.span / p;
        for (int base = 0; base < kSize; base += st.span) {
            // Every block of a stage uses the same twiddles, so the pointer starts again for each
            // `base`.
            const float* w = twiddles_.data() + 2 * st.twiddleStart;
            for (int k = 0; k < m; ++k, w += 2 * (p - 1)) {
                // Sized for the largest radix. The inputs are copied out first because the
                // butterfly writes its results to the same places.
                float re[5];
                float im[5];
                float* v0 = out + 2 * (base + k);
                re[0] = v0[0];
                im[0] = v0[1];
                for (int j = 1; j < p; ++j) {
                    const float* v = out + 2 * (base + k + j * m);
                    float wr = w[2 * (j - 1)];
                    float wi = w[2 * (j - 1) + 1];
                    re[j] = v[0] * wr - v[1] * wi;
                    im[j] = v[0] * wi + v[1] * wr;
                }
                float* o[5];
                for (int j = 0; j < p; ++j) o[j] = out + 2 * (base + k + j * m);
                // Radix 4 needs no multiplications: -i (dr + i di) is di - i dr, a swap and a sign
                // change.
                if (p == 4) {
                    float ar = re[0] + re[2], ai = im[0] + im[2];
                    float br = re[0] - re[2], bi = im[0] - im[2];
                    float cr = re[1] + re[3], ci = im[1] + im[3];
                    float dr = re[1] - re[3], di = im[1] - im[3];
                    o[0][0] = ar + cr;
                    o[0][1] = ai + ci;
                    o[2][0] = ar - cr;
                    o[2][1] = ai - ci;
                    o[1][0] = br + di;
                    o[1][1] = bi - dr;  // b - i d
                    o[3][0] = br - di;
                    o[3][1] = bi + dr;  // b + i d
                } else if (p == 3) {
                    // Outputs 1 and 2 share the real-weighted part `m` and differ only in the sign
                    // of i kS3 d.
                    float sr = re[1] + re[2], si = im[1] + im[2];
                    float dr = re[1] - re[2], di = im[1] - im[2];
                    float mr = re[0] + kC3 * sr, mi = im[0] + kC3 * si;
                    o[0][0] = re[0] + sr;
                    o[0][1] = im[0] + si;
                    o[1][0] = mr + kS3 * di;
                    o[1][1] = mi - kS3 * dr;
                    o[2][0] = mr - kS3 * di;
                    o[2][1] = mi + kS3 * dr;
                } else {
                    // Inputs 1 and 4, and 2 and 3, are paired because their cosines are equal and
                    // their sines opposite. Outputs 1 and 4 then differ only in the sign of the n1
                    // term, and 2 and 3 in that of n2. The minus in n2 comes from sin(8 pi / 5) =
                    // -sin(2 pi / 5).
                    float s1r = re[1] + re[4], s1i = im[1] + im[4];
                    float d1r = re[1] - re[4], d1i = im[1] - im[4];
                    float s2r = re[2] + re[3], s2i = im[2] + im[3];
                    float d2r = re[2] - re[3], d2i = im[2] - im[3];
                    float m1r = re[0] + kC51 * s1r + kC52 * s2r,
                          m1i = im[0] + kC51 * s1i + kC52 * s2i;
                    float m2r = re[0] + kC52 * s1r + kC51 * s2r,
                          m2i = im[0] + kC52 * s1i + kC51 * s2i;
                    float n1r = kS51 * d1r + kS52 * d2r, n1i = kS51 * d1i + kS52 * d2i;
                    float n2r = kS52 * d1r - kS51 * d2r, n2i = kS52 * d1i - kS51 * d2i;
                    o[0][0] = re[0] + s1r + s2r;
                    o[0][1] = im[0] + s1i + s2i;
                    o[1][0] = m1r + n1i;
                    o[1][1] = m1i - n1r;
                    o[4][0] = m1r - n1i;
                    o[4][1] = m1i + n1r;
                    o[2][0] = m2r + n2i;
                    o[2][1] = m2i - n2r;
                    o[3][0] = m2r - n2i;
                    o[3][1] = m2i + n2r;
                }
            }
        }
    }
}

// With a[n] = (x[2n] + i x[479 - 2n]) e^{-i pi n / 480} and C its 240-point DFT,
// S[k] = C[k] e^{-i pi (k + 1/4) / 480} gives y[2k] = Re S[k] and y[479 - 2k] = -Im S[k].
Dct4_480::Dct4_480() {
    // The phases come from pi/480 (2n + 1/2)(2k + 1/2) = pi/480 (4nk + n + k + 1/4). The FFT
    // supplies 4nk, `pre_` supplies n, and `post_` supplies k + 1/4.
    for (int n = 0; n < kHalf; ++n) {
        double a = -kPi * n / kN;
        pre_[static_cast<size_t>(2 * n)] = static_cast<float>(std::cos(a));
        pre_[static_cast<size_t>(2 * n + 1)] = static_cast<float>(std::sin(a));
        double b = -kPi * (n + 0.25) / kN;
        post_[static_cast<size_t>(2 * n)] = static_cast<float>(std::cos(b));
        post_[static_cast<size_t>(2 * n + 1)] = static_cast<float>(std::sin(b));
    }
}

void Dct4_480::transform(const float* in, float* out) const {
    float a[2 * kHalf];
    float c[2 * kHalf];
    // Even inputs go up as real parts while odd ones come down as imaginary parts: n = 0 pairs 0
    // with 479, n = 239 pairs 478 with 1. All of `in` is read before `out` is written, so both may
    // be the same array.
    for (int n = 0; n < kHalf; ++n) {
        float xr = in[2 * n];
        float xi = in[kN - 1 - 2 * n];
        float wr = pre_[static_cast<size_t>(2 * n)];
        float wi = pre_[static_cast<size_t>(2 * n + 1)];
        a[2 * n] = xr * wr - xi * wi;
        a[2 * n + 1] = xr * wi + xi * wr;
    }
    fft_.forward(a, c);
    for (int k = 0; k < kHalf; ++k) {
        float cr = c[2 * k];
        float ci = c[2 * k + 1];
        float wr = post_[static_cast<size_t>(2 * k)];
        float wi = post_[static_cast<size_t>(2 * k + 1)];
        out[2 * k] = cr * wr - ci * wi;
        out[kN - 1 - 2 * k] = -(cr * wi + ci * wr);
    }
}

// X[k] = -2 sum_{s=0}^{1799} w[s] x(age s) cos(pi/480 (599.5 - s)(k + 1/2)) for input in int16 units.
// The cosine's argument is folded into 0..479 with the DCT-IV symmetries, which turns the sum into a
// windowed fold followed by one DCT-IV.
EldAnalysis::EldAnalysis() {
    for (int s = 0; s < kWindowLength; ++s) {
        // For example, s = 120 gives 479 and keeps its sign. s = 0 gives 599, which folds to 959 -
        // 599 = 360 with the sign flipped. s = 600 gives -1, which moves to 959 and then to 0, and
        // the two flips cancel.
        int e = 599 - s;
        double sign = 1.0;
        while (e < 0) {
            // Adding 960 adds 2 pi (k + 1/2) to the argument, an odd multiple of pi, so the cosine
            // changes sign for every k.
            e += 2 * kN;
            sign = -sign;
        }
        if (e >= kN) {
            // Mirroring about 480 also negates the cosine for every k.
            e = 2 * kN - 1 - e;
            sign = -sign;
        }
        foldIndex_[static_cast<size_t>(s)] = static_cast<int16_t>(e);
        foldWeight_[static_cast<size_t>(s)] = static_cast<float>(-2.0 * sign * kEldWindow480[s]);
    }
}

// The next frame is then analysed as if silence came before it. The tables are kept.
void EldAnalysis::reset() { history_.fill(0.0f); }

void EldAnalysis::process(const int16_t* pcm, int stride, float* spectrum) {
    // The ranges overlap, so this has to be memmove. It drops the oldest 480 samples and frees the
    // end for the new ones.
    std::memmove(history_.data(), history_.data() + kN, sizeof(float) * (kHistory - kN));
    float* fresh = history_.data() + (kHistory - kN);
    for (int i = 0; i < kN; ++i) fresh[i] = static_cast<float>(pcm[i * stride]);

    // Must start at zero, because several window positions add into the same slot.
    float folded[kN] = {};
    // `newest[-s]` is the sample of age s. The history is exactly as long as the window, so the
    // largest s reaches its oldest sample and no further.
    const float* newest = history_.data() + (kHistory - 1);
    for (int s = 0; s < kWindowLength; ++s)
        folded[foldIndex_[static_cast<size_t>(s)]] +=
            foldWeight_[static_cast<size_t>(s)] * newest[-s];
    dct_.transform(folded, spectrum);
}

}  // namespace kelvra::aaceld
