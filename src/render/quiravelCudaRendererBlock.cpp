// The CPU path of kernelRenderBuffer: eight rays of a block row per AVX2 vector, four steps
// of them at a time, every operation the per-thread kernel's (quiravelCudaRendererDevice.h)
// in its order, lane by lane. Rays are set up by the scalar code itself; lanes whose ray has
// ended are masked. What it leaves out (transparent samples and bricks) would not have
// changed a bit of the sums.

#include "render/quiravelCudaRendererBlock.h"
#include "platform/quiravelEnvironmentNumber.h"

#if defined(QUIRAVEL_CPU_CUDA)

#include "platform/cuda/quiravelCudaTextureSimd.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

namespace math = quiravelRayCastMath;
namespace simd = quiravelCuda::simd;
using quiravelCuda::simd::Floats;
using quiravelCuda::simd::Ints;
using quiravelCuda::simd::splat;
using quiravelCuda::simd::splatInt;

#define AVX2_INLINE QUIRAVEL_CUDA_AVX2

// Steps per batch of the march: enough independent work to hide the latencies of one step,
// few enough that the batch's values mostly stay in registers (measured: 2 and 8 are slower).
constexpr int kStepsAtOnce = 4;

// quiravelRayCastMath::log2 in every lane.
template <int G> AVX2_INLINE Floats<G> log2(const Floats<G> &x)
{
    using namespace quiravelCuda::simd;
    const Floats<G> bSubnormal = x < splat<G>(math::kSmallestNormal);
    const Ints<G> uBits = bits(select(bSubnormal, x * splat<G>(math::kSubnormalScale), x));
    Ints<G> k = shiftRightLogical<23>(uBits) - splatInt<G>(127);
    k = k - (bits(bSubnormal) & splatInt<G>(24));
    Ints<G> uMantissa = (uBits & splatInt<G>(0x007fffff)) | splatInt<G>(0x3f800000);
    const Ints<G> bHigh = uMantissa > splatInt<G>(static_cast<int>(math::kSqrt2Bits));
    uMantissa = uMantissa - (bHigh & splatInt<G>(0x00800000));
    k = k - bHigh; // the mask is -1: one more
    const Floats<G> m = fromBits(uMantissa);
    const Floats<G> one = splat<G>(1.0f);
    const Floats<G> s = (m - one) / (m + one);
    const Floats<G> z = s * s;
    const Floats<G> p =
        splat<G>(math::kLog2C1) +
        z * (splat<G>(math::kLog2C3) +
             z * (splat<G>(math::kLog2C5) + z * (splat<G>(math::kLog2C7) + z * splat<G>(math::kLog2C9))));
    const Floats<G> fResult = toFloat(k) + s * p;
    // x > 0 ? (x < inf ? result : x) : (x == 0 ? -inf : NaN)
    const Floats<G> zero = splat<G>(0.0f);
    const Floats<G> fPositive = select(x < splat<G>(__builtin_inff()), fResult, x);
    const Floats<G> fOther = select(x == zero, splat<G>(-__builtin_inff()), splat<G>(__builtin_nanf("")));
    return select(x > zero, fPositive, fOther);
}

// quiravelRayCastMath::exp2 in every lane.
template <int G> AVX2_INLINE Floats<G> exp2(Floats<G> x)
{
    using namespace quiravelCuda::simd;
    x = max(x, splat<G>(math::kExp2Low)); // x > low ? x : low
    x = min(x, splat<G>(math::kExp2High));
    const Floats<G> fRounded = (x + splat<G>(math::kRoundShift)) - splat<G>(math::kRoundShift);
    const Floats<G> f = x - fRounded;
    const Floats<G> p =
        splat<G>(1.0f) +
        f * (splat<G>(math::kExp2C1) +
             f * (splat<G>(math::kExp2C2) +
                  f * (splat<G>(math::kExp2C3) +
                       f * (splat<G>(math::kExp2C4) +
                            f * (splat<G>(math::kExp2C5) + f * (splat<G>(math::kExp2C6) + f * splat<G>(math::kExp2C7)))))));
    const Ints<G> n = truncate(fRounded);
    const Ints<G> nHalf = shiftRightArithmetic<1>(n);
    const Ints<G> bias = splatInt<G>(127);
    return (p * fromBits(shiftLeft<23>(nHalf + bias))) * fromBits(shiftLeft<23>((n - nHalf) + bias));
}

// rayCastPower with an exponent common to all lanes.
template <int G> AVX2_INLINE Floats<G> power(const Floats<G> &b, float y)
{
    if (y == 0.0f)
        return splat<G>(1.0f);
    if (y == 1.0f)
        return b;
    if (y == 0.5f || y == 0.75f) {
        Floats<G> r;
        _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g) r.v[g] = _mm256_sqrt_ps(b.v[g]);
        if (y == 0.5f)
            return r;
        Floats<G> q;
        _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g) q.v[g] = _mm256_sqrt_ps(r.v[g]);
        return r * q;
    }
    return exp2(splat<G>(y) * log2(b));
}

// rayCastValueCurve in every lane, from the scaled and clamped sample.
template <int G> AVX2_INLINE Floats<G> valueCurve(const Floats<G> &fClamped, const quiravelCudaRendererCurve &curve)
{
    using namespace quiravelCuda::simd;
    const Floats<G> one = splat<G>(1.0f), two = splat<G>(2.0f), half = splat<G>(0.5f);
    const Floats<G> v = power(fClamped, curve.fExponent);
    const Floats<G> bLower = v < half;
    const Floats<G> fHalf = half * power(select(bLower, two * v, two * (one - v)), curve.fGain);
    return select(bLower, fHalf, one - fHalf);
}

// Eight rays: what the march needs of each, and what it gives back.
struct alignas(32) Lanes {
    float ox[8], oy[8], oz[8], dx[8], dy[8], dz[8], start[8], far[8];
    int active[8];
    float R[8], G[8], B[8], A[8];
};

// What holds for every block of a frame, worked out before the launch (as the constants
// are, behind every kernel still running).
struct FramePlan {
    // Scaled and clamped samples up to here look up a table opacity of exactly 0; -1 when
    // none do.
    float fZeroOpacityUpTo = -1.0f;
    // The volume in bricks of kBrick^3 texels: -1 where every sample read from the brick's
    // texels (kBrick + 1 per axis, as a linear read of a sample in the brick takes the next
    // texel too) is transparent, else 0. Used by this frame when bBricks is set.
    bool bBricks = false;
    std::vector<int> transparentBricks;
    int aiBricks[3] = {0, 0, 0};
    // The least and greatest texel of each brick (NaN least: a texel is not finite), kept
    // while the volume stays as it was.
    std::vector<float> brickLow, brickHigh;
    const unsigned char *pRangesOf = nullptr;
    size_t auRangesPitch[2] = {0, 0};
    unsigned long long uRangesGeneration = 0;
    // What the transparent bricks were found for (with the ranges as they are): scale, limit.
    float fBricksScale = 0.0f, fBricksUpTo = -1.0f;
    bool bBricksValid = false;
};
FramePlan g_plan;

// A sample belongs to the brick of the first texel of its linear read, clamped to the
// volume (beyond the edges both texels are the edge one).
constexpr int kBrickShift = 2;
constexpr int kBrick = 1 << kBrickShift;

// The colour and opacity that the march takes from the table for the scaled and clamped
// samples x: opacity clamped to 1, colour clamped to 1 and brightened by 1 + 4 opacity.
template <int G> struct Colours {
    Floats<G> r, g, b, a;
};
template <int G>
AVX2_INLINE Colours<G> sampleColours(const quiravelCuda::simd::Linear2D4 &table, const Floats<G> &x,
                                     const quiravelCudaRendererCurve &curve, const float4 &emptyTexel)
{
    using namespace quiravelCuda::simd;
    const Floats<G> zero = splat<G>(0.0f), one = splat<G>(1.0f);
    // Empty space, where every sample is 0: one table entry for all.
    Texels4<G> rgba;
    if (any(x != zero)) {
        rgba = fetchLinear2D4(table, valueCurve(x, curve));
    } else {
        _Pragma("GCC unroll 4") for (int ch = 0; ch < 4; ++ch) rgba.c[ch] = splat<G>((&emptyTexel.x)[ch]);
    }
    Colours<G> out;
    out.a = min(rgba.c[3], one);
    const Floats<G> kGain = one + splat<G>(4.0f) * out.a;
    out.r = min(rgba.c[0], one) * kGain;
    out.g = min(rgba.c[1], one) * kGain;
    out.b = min(rgba.c[2], one) * kGain;
    return out;
}

// rayCastMarch for the active lanes of eight rays, K steps at a time: the K samples, their
// value curves, table reads and step opacities are independent of each other and of the
// sums (a step's opacity needs only the previous sample's), so they are computed side by
// side, vector by vector, and then composited in order. Steps past a lane's end are
// computed and dropped.
//
// A batch whose samples all look up a table opacity of 0 adds nothing past its first step
// (each later step's opacity is 1 - 1^0.75 = 0), and of its colours only the last is
// carried on: its value curves and table reads are left out but for the first sample when
// the previous one was not transparent, and the last sample's colour is worked out only
// when a later batch needs it. The sums come out as if every sample had been computed.
template <int K>
QUIRAVEL_CUDA_AVX2_FUNCTION void march(const quiravelCudaRendererConstants &c, const quiravelCuda::simd::Linear3D &volume,
                                       cudaTextureObject_t texTransferFunctionImage, Lanes &lanes)
{
    using namespace quiravelCuda::simd;
    using F = Floats<1>;
    using FK = Floats<K>;
    const Linear2D4 table = linear2D4(quiravelCuda::detail::texture(texTransferFunctionImage), 0.5f);
    const quiravelCudaRendererCurve curve = rayCastCurve(c.fBias);
    const float4 emptyTexel = tex2D<float4>(texTransferFunctionImage, rayCastValueCurve(0.0f, 1.0f, curve), 0.5f);
    const F zeroOpacityUpTo = splat<1>(g_plan.fZeroOpacityUpTo);
    const int *piBricks = g_plan.bBricks ? g_plan.transparentBricks.data() : nullptr;
    const __m256 brickLast[3] = {volume.axis[0].last, volume.axis[1].last, volume.axis[2].last};
    const __m256i brickRow = _mm256_set1_epi32(g_plan.aiBricks[0]);
    const __m256i brickSlice = _mm256_set1_epi32(g_plan.aiBricks[0] * g_plan.aiBricks[1]);
    // Whether the samples at (x, y, z) lie in transparent bricks, lane by lane.
    const auto inTransparentBricks = [&](__m256 x, __m256 y, __m256 z) QUIRAVEL_CUDA_AVX2_LAMBDA {
        const __m256 half = _mm256_set1_ps(0.5f), zeroF = _mm256_setzero_ps();
        // max(NaN, 0) is 0: as the read, a NaN coordinate counts as below the volume.
        const __m256i bx = _mm256_srli_epi32(
            _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(x, half), zeroF), brickLast[0])), kBrickShift);
        const __m256i by = _mm256_srli_epi32(
            _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(y, half), zeroF), brickLast[1])), kBrickShift);
        const __m256i bz = _mm256_srli_epi32(
            _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(z, half), zeroF), brickLast[2])), kBrickShift);
        const __m256i index = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(bz, brickSlice),
                                                                _mm256_mullo_epi32(by, brickRow)), bx);
        return _mm256_castsi256_ps(_mm256_i32gather_epi32(piBricks, index, 4));
    };
    const auto fetchClamped = [&](__m256 x, __m256 y, __m256 z) QUIRAVEL_CUDA_AVX2_LAMBDA {
        F px1, py1, pz1;
        px1.v[0] = x, py1.v[0] = y, pz1.v[0] = z;
        return min(max(fetchLinear3D(volume, px1, py1, pz1) * splat<1>(c.fScale), splat<1>(0.0f)), splat<1>(1.0f));
    };
    const __m256 ox = _mm256_load_ps(lanes.ox), oy = _mm256_load_ps(lanes.oy), oz = _mm256_load_ps(lanes.oz);
    const __m256 dx = _mm256_load_ps(lanes.dx), dy = _mm256_load_ps(lanes.dy), dz = _mm256_load_ps(lanes.dz);
    F fFar, active;
    fFar.v[0] = _mm256_load_ps(lanes.far);
    active.v[0] = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i *>(lanes.active)));
    const F zero = splat<1>(0.0f), one = splat<1>(1.0f), half = splat<1>(0.5f);
    __m256 t = _mm256_load_ps(lanes.start);
    F R = zero, Gr = zero, B = zero, A = zero;
    // The previous sample; while its colour is pending, only its position is known (and its
    // opacity is 0).
    Colours<1> previous{zero, zero, zero, zero};
    __m256 aPending[3] = {zero.v[0], zero.v[0], zero.v[0]};
    bool bPending = false;
    // One step's compositing, and the lanes' end after it.
    const auto composite = [&](const F &alpha, const F &rk, const F &gk, const F &bk, const F &rp, const F &gp,
                               const F &bp, __m256 tNext) QUIRAVEL_CUDA_AVX2_LAMBDA {
        const F bContributes = active & (alpha > zero);
        const F w = (one - A) * alpha;
        R = select(bContributes, R + w * (rk + rp) * half, R);
        Gr = select(bContributes, Gr + w * (gk + gp) * half, Gr);
        B = select(bContributes, B + w * (bk + bp) * half, B);
        A = select(bContributes, A + w, A);
        active = andNot(bContributes & (A >= one), active);
        F next;
        next.v[0] = tNext;
        active = active & (next < fFar);
    };
    while (any(active)) {
        FK tk, px, py, pz;
        _Pragma("GCC unroll 16") for (int k = 0; k < K; ++k)
        {
            tk.v[k] = t;
            t = _mm256_add_ps(t, _mm256_set1_ps(kRayCastStep));
            px.v[k] = _mm256_add_ps(ox, _mm256_mul_ps(tk.v[k], dx));
            py.v[k] = _mm256_add_ps(oy, _mm256_mul_ps(tk.v[k], dy));
            pz.v[k] = _mm256_add_ps(oz, _mm256_mul_ps(tk.v[k], dz));
        }
        const FK oneK = splat<K>(1.0f), zeroK = splat<K>(0.0f);
        // Every sample of the batch transparent, in every lane still marching? Known without
        // reading the volume where the batch lies in transparent bricks.
        bool bTransparent = false;
        bool bRead = false;
        FK fClamped;
        if (piBricks) {
            __m256 bInside = active.v[0];
            _Pragma("GCC unroll 16") for (int k = 0; k < K; ++k) bInside =
                _mm256_and_ps(bInside, inTransparentBricks(px.v[k], py.v[k], pz.v[k]));
            bTransparent = _mm256_movemask_ps(_mm256_xor_ps(bInside, active.v[0])) == 0;
        }
        if (!bTransparent) {
            fClamped = min(max(fetchLinear3D(volume, px, py, pz) * splat<K>(c.fScale), zeroK), oneK);
            bRead = true;
            FK bOpaque;
            _Pragma("GCC unroll 16") for (int k = 0; k < K; ++k) bOpaque.v[k] =
                _mm256_and_ps(active.v[0], _mm256_cmp_ps(fClamped.v[k], zeroOpacityUpTo.v[0], _CMP_GT_OQ));
            bTransparent = !any(bOpaque);
        }
        if (bTransparent) {
            if (any(active & (previous.a != zero))) {
                // The first step mixes the previous sample in: its colour is known.
                F x0;
                if (bRead)
                    x0.v[0] = fClamped.v[0];
                else
                    x0 = fetchClamped(px.v[0], py.v[0], pz.v[0]);
                const Colours<1> first = sampleColours(table, x0, curve, emptyTexel);
                const F alpha = one - power(one - (first.a + previous.a) * half, kRayCastStep);
                composite(alpha, first.r, first.g, first.b, previous.r, previous.g, previous.b,
                          K > 1 ? tk.v[K > 1 ? 1 : 0] : t);
            }
            F tEnd;
            tEnd.v[0] = t;
            active = active & (tEnd < fFar);
            previous.a = zero;
            aPending[0] = px.v[K - 1], aPending[1] = py.v[K - 1], aPending[2] = pz.v[K - 1];
            bPending = true;
            continue;
        }
        if (bPending) {
            previous = sampleColours(table, fetchClamped(aPending[0], aPending[1], aPending[2]), curve, emptyTexel);
            bPending = false;
        }
        const Colours<K> now = sampleColours(table, fClamped, curve, emptyTexel);
        // The previous sample of each step: the step before, or the last of the previous batch.
        FK aPrevious;
        aPrevious.v[0] = previous.a.v[0];
        _Pragma("GCC unroll 16") for (int k = 1; k < K; ++k) aPrevious.v[k] = now.a.v[k - 1];
        // Both ends transparent in every lane: 1 - 1^0.75 is 0.
        const FK fOpacitySum = now.a + aPrevious;
        const FK fAlpha = any(fOpacitySum != zeroK)
                              ? oneK - power(oneK - fOpacitySum * splat<K>(0.5f), kRayCastStep)
                              : zeroK;
        _Pragma("GCC unroll 16") for (int k = 0; k < K; ++k)
        {
            F alpha, rk, gk, bk, rp, gp, bp;
            alpha.v[0] = fAlpha.v[k];
            rk.v[0] = now.r.v[k], gk.v[0] = now.g.v[k], bk.v[0] = now.b.v[k];
            rp.v[0] = k ? now.r.v[k - 1] : previous.r.v[0];
            gp.v[0] = k ? now.g.v[k - 1] : previous.g.v[0];
            bp.v[0] = k ? now.b.v[k - 1] : previous.b.v[0];
            composite(alpha, rk, gk, bk, rp, gp, bp, k + 1 < K ? tk.v[k + 1 < K ? k + 1 : 0] : t);
        }
        previous.r.v[0] = now.r.v[K - 1];
        previous.g.v[0] = now.g.v[K - 1];
        previous.b.v[0] = now.b.v[K - 1];
        previous.a.v[0] = now.a.v[K - 1];
    }
    _mm256_store_ps(lanes.R, R.v[0]);
    _mm256_store_ps(lanes.G, Gr.v[0]);
    _mm256_store_ps(lanes.B, B.v[0]);
    _mm256_store_ps(lanes.A, A.v[0]);
}

// The block's rows one at a time, each in groups of eight columns.
QUIRAVEL_CUDA_AVX2_FUNCTION void renderBlock(const quiravelCudaRendererConstants &c,
                                             cudaTextureObject_t texRegionVolume,
                                             cudaTextureObject_t texTransferFunctionImage, unsigned int *pImage,
                                             unsigned int uWidth, unsigned int uHeight, unsigned int x0,
                                             unsigned int y0, unsigned int uBlockWidth, unsigned int uBlockHeight)
{
    const quiravelCuda::simd::Linear3D volume = quiravelCuda::simd::linear3D(quiravelCuda::detail::texture(texRegionVolume));
    const unsigned int xEnd = x0 + uBlockWidth < uWidth ? x0 + uBlockWidth : uWidth;
    const unsigned int yEnd = y0 + uBlockHeight < uHeight ? y0 + uBlockHeight : uHeight;
    for (unsigned int y = y0; y < yEnd; ++y) {
        for (unsigned int xGroup = x0; xGroup < xEnd; xGroup += 8) {
            const unsigned int uLanes = xEnd - xGroup < 8 ? xEnd - xGroup : 8;
            Lanes lanes;
            std::memset(&lanes, 0, sizeof(lanes));
            bool bAny = false;
            for (unsigned int l = 0; l < uLanes; ++l) {
                quiravelCudaRendererRay ray;
                if (!rayCastSetup(c, xGroup + l, y, uWidth, uHeight, &ray))
                    continue;
                lanes.ox[l] = ray.vOrigin.x;
                lanes.oy[l] = ray.vOrigin.y;
                lanes.oz[l] = ray.vOrigin.z;
                lanes.dx[l] = ray.vDirection.x;
                lanes.dy[l] = ray.vDirection.y;
                lanes.dz[l] = ray.vDirection.z;
                lanes.start[l] = ray.fStart;
                lanes.far[l] = ray.fFar;
                lanes.active[l] = -1;
                bAny = true;
            }
            if (bAny)
                march<kStepsAtOnce>(c, volume, texTransferFunctionImage, lanes);
            unsigned int *pRow = pImage + static_cast<size_t>(y) * uWidth + xGroup;
            for (unsigned int l = 0; l < uLanes; ++l)
                pRow[l] = lanes.active[l] ? rayCastPack(lanes.R[l], lanes.G[l], lanes.B[l], lanes.A[l]) : 0u;
        }
    }
}

// The largest clamped sample whose value curve still looks up a table opacity of exactly 0,
// or -1. The table's texels below the first one of another opacity are transparent, and a
// read at coordinate u uses the texels around u x width - 1/2: below the first other one by
// 0.01 texel and more, far more than rounding moves it, both are transparent. The value
// curve rises with the sample (or is constant), so a bisection finds the last sample below
// that coordinate, less a margin for the rounding of the curve.
float zeroOpacityUpTo(float fBias, cudaTextureObject_t texTransferFunctionImage)
{
    const quiravelCuda::detail::TextureData *t = quiravelCuda::detail::texture(texTransferFunctionImage);
    int y0, y1;
    float ay;
    quiravelCuda::detail::linearAxis(0.5f * t->scale[1], t->clampMax[1], y0, y1, ay);
    const float *pRow0 = quiravelCuda::detail::floatRow(t, y0, 0);
    const float *pRow1 = quiravelCuda::detail::floatRow(t, y1, 0);
    int iFirst = 0;
    while (iFirst < t->size[0] && pRow0[4 * iFirst + 3] == 0.0f && pRow1[4 * iFirst + 3] == 0.0f)
        ++iFirst;
    if (iFirst == 0)
        return -1.0f;
    if (iFirst == t->size[0])
        return 1.0f;
    const float fLimit = (static_cast<float>(iFirst) - 0.51f) / t->scale[0] * (1.0f - 1e-4f);
    const quiravelCudaRendererCurve curve = rayCastCurve(fBias);
    const auto transparent = [&](float x) { return rayCastValueCurve(x, 1.0f, curve) < fLimit; };
    if (!transparent(0.0f))
        return -1.0f;
    if (transparent(1.0f))
        return 1.0f;
    float lo = 0.0f, hi = 1.0f;
    for (;;) {
        const float mid = 0.5f * (lo + hi);
        if (mid <= lo || mid >= hi)
            return lo;
        (transparent(mid) ? lo : hi) = mid;
    }
}

// The least and greatest of texels kBrick x b to kBrick x b + kBrick (at most the last) of
// one row, for every brick b of the row; the least is NaN where one of them is not finite.
QUIRAVEL_CUDA_AVX2_FUNCTION void rowBrickRanges(const float *pRow, int iSize, int iBricks, float *pLow, float *pHigh)
{
    static_assert(kBrick == 4, "two bricks per vector");
    int b = 0;
    // Two bricks per vector: the pairs (x, x + 1) of their texels, then the least and
    // greatest pair within each half.
    for (; 4 * b + 8 < iSize; b += 2) {
        const __m256 a = _mm256_loadu_ps(pRow + 4 * b), n = _mm256_loadu_ps(pRow + 4 * b + 1);
        __m256 lo = _mm256_min_ps(a, n), hi = _mm256_max_ps(a, n);
        __m256 check = _mm256_add_ps(_mm256_mul_ps(a, _mm256_setzero_ps()), _mm256_mul_ps(n, _mm256_setzero_ps()));
        lo = _mm256_min_ps(lo, _mm256_shuffle_ps(lo, lo, 0xb1));
        hi = _mm256_max_ps(hi, _mm256_shuffle_ps(hi, hi, 0xb1));
        check = _mm256_add_ps(check, _mm256_shuffle_ps(check, check, 0xb1));
        lo = _mm256_min_ps(lo, _mm256_shuffle_ps(lo, lo, 0x4e));
        hi = _mm256_max_ps(hi, _mm256_shuffle_ps(hi, hi, 0x4e));
        check = _mm256_add_ps(check, _mm256_shuffle_ps(check, check, 0x4e));
        lo = _mm256_blendv_ps(lo, check, _mm256_cmp_ps(check, check, _CMP_UNORD_Q));
        alignas(32) float afLow[8], afHigh[8];
        _mm256_store_ps(afLow, lo);
        _mm256_store_ps(afHigh, hi);
        pLow[b] = afLow[0], pLow[b + 1] = afLow[4];
        pHigh[b] = afHigh[0], pHigh[b + 1] = afHigh[4];
    }
    for (; b < iBricks; ++b) {
        const int xEnd = std::min(b * kBrick + kBrick, iSize - 1);
        float fLow = pRow[b * kBrick], fHigh = fLow;
        float fNonFinite = fLow * 0.0f; // NaN once a value is infinite or NaN
        for (int x = b * kBrick + 1; x <= xEnd; ++x) {
            fLow = std::min(fLow, pRow[x]);
            fHigh = std::max(fHigh, pRow[x]);
            fNonFinite += pRow[x] * 0.0f;
        }
        pLow[b] = fNonFinite == 0.0f ? fLow : __builtin_nanf("");
        pHigh[b] = fHigh;
    }
}

// The least and greatest texel of every brick of the volume into g_plan, unless they are
// there from an earlier frame of the same contents.
void findBrickRanges(const quiravelCuda::detail::TextureData *t)
{
    FramePlan &plan = g_plan;
    const unsigned long long uGeneration = quiravelCuda::detail::arrayContentsGeneration();
    int aiSize[3], aiBricks[3];
    for (int a = 0; a < 3; ++a) {
        aiSize[a] = t->size[a];
        aiBricks[a] = (aiSize[a] + kBrick - 1) >> kBrickShift;
    }
    if (plan.pRangesOf == t->data && plan.uRangesGeneration == uGeneration && plan.auRangesPitch[0] == t->pitch &&
        plan.auRangesPitch[1] == t->slicePitch && std::equal(aiBricks, aiBricks + 3, plan.aiBricks) &&
        !plan.brickLow.empty())
        return;
    std::copy(aiBricks, aiBricks + 3, plan.aiBricks);
    const size_t uBricks = size_t(aiBricks[0]) * aiBricks[1] * aiBricks[2];
    plan.brickLow.assign(uBricks, 0.0f);
    plan.brickHigh.assign(uBricks, 0.0f);
    // Slab by slab of bricks: the least and greatest value of every row's bricks, then of
    // the rows of each brick, then of its slices.
    const int nx = aiBricks[0], ny = aiBricks[1];
    const auto slabs = [&](int iBegin, int iEnd) {
        std::vector<float> rowLow(size_t(aiSize[1]) * nx), rowHigh(rowLow.size());
        for (int bz = iBegin; bz < iEnd; ++bz) {
            float *pLow = plan.brickLow.data() + size_t(bz) * ny * nx;
            float *pHigh = plan.brickHigh.data() + size_t(bz) * ny * nx;
            std::fill(pLow, pLow + size_t(ny) * nx, __builtin_inff());
            std::fill(pHigh, pHigh + size_t(ny) * nx, -__builtin_inff());
            const int zEnd = std::min(bz * kBrick + kBrick, aiSize[2] - 1);
            for (int z = bz * kBrick; z <= zEnd; ++z) {
                for (int y = 0; y < aiSize[1]; ++y)
                    rowBrickRanges(quiravelCuda::detail::floatRow(t, y, z), aiSize[0], nx, &rowLow[size_t(y) * nx],
                                   &rowHigh[size_t(y) * nx]);
                for (int by = 0; by < ny; ++by) {
                    const int yEnd = std::min(by * kBrick + kBrick, aiSize[1] - 1);
                    for (int y = by * kBrick; y <= yEnd; ++y)
                        for (int bx = 0; bx < nx; ++bx) {
                            const size_t i = size_t(by) * nx + bx;
                            const float fLow = rowLow[size_t(y) * nx + bx], fHigh = rowHigh[size_t(y) * nx + bx];
                            // Once NaN, the least stays NaN.
                            pLow[i] = pLow[i] != pLow[i] || fLow != fLow ? fLow + pLow[i] : std::min(pLow[i], fLow);
                            pHigh[i] = std::max(pHigh[i], fHigh);
                        }
                }
            }
        }
    };
    // On the compute pool, whose threads are awake from the kernels before: slabs in ranges
    // of a quarter MiB of the volume at least, so that handing one out costs little beside it.
    const size_t uSlabBytes = size_t(kBrick) * t->slicePitch;
    const size_t uGrain = std::max<size_t>(1, (size_t(256) << 10) / std::max<size_t>(1, uSlabBytes));
    simd::parallelFor(
        size_t(aiBricks[2]), uGrain,
        [](void *pSlabs, size_t uBegin, size_t uEnd) {
            (*static_cast<decltype(slabs) *>(pSlabs))(int(uBegin), int(uEnd));
        },
        const_cast<void *>(static_cast<const void *>(&slabs)));
    plan.pRangesOf = t->data;
    plan.auRangesPitch[0] = t->pitch;
    plan.auRangesPitch[1] = t->slicePitch;
    plan.uRangesGeneration = uGeneration;
    plan.bBricksValid = false;
}

// g_plan's transparent bricks for the volume: the brick is transparent when every sample a
// linear read of its texels can give scales and clamps to at most the limit
// (rendererBrickUpperBound).
void findTransparentBricks(const quiravelCuda::detail::TextureData *t, float fScale, float fUpTo)
{
    findBrickRanges(t);
    FramePlan &plan = g_plan;
    if (plan.bBricksValid && plan.fBricksScale == fScale && plan.fBricksUpTo == fUpTo)
        return;
    plan.bBricksValid = true;
    plan.fBricksScale = fScale;
    plan.fBricksUpTo = fUpTo;
    const size_t uBricks = plan.brickLow.size();
    plan.transparentBricks.assign(uBricks, 0);
    for (size_t i = 0; i < uBricks; ++i)
        if (rendererBrickUpperBound(plan.brickLow[i], plan.brickHigh[i], fScale) <= fUpTo)
            plan.transparentBricks[i] = -1;
}

bool simdWanted()
{
    const char *pValue = std::getenv("QUIRAVEL_RAYCAST_SIMD");
    return !(pValue && std::strcmp(pValue, "0") == 0);
}

} // namespace

quiravelCudaRendererBlockFunction rendererBlockFunction(cudaTextureObject_t texRegionVolume,
                                                        cudaTextureObject_t texTransferFunctionImage)
{
    if (!simdWanted() || !simd::cpuHasAvx2() || !simd::canFetchLinear3D(texRegionVolume) ||
        !simd::canFetchLinear2D4(texTransferFunctionImage))
        return nullptr;
    return &renderBlock;
}

float rendererBrickUpperBound(float fLow, float fHigh, float fScale)
{
    // Texels so far apart that their difference overflows (3e38 beside -3e38) interpolate to
    // infinity or NaN; half the largest float and below, no read leaves [fLow, fHigh] by more
    // than a few units of rounding.
    if (fLow != fLow || !std::isfinite(fHigh) || !std::isfinite((fHigh - fLow) * 2.0f))
        return 1.0f;
    if (fScale != fScale)
        return 0.0f; // every product is NaN, which clamps to 0
    if (std::isinf(fScale)) {
        // s x inf is inf for s of the scale's sign, NaN at 0 and -inf for the other sign; a read
        // of texels of one sign (or 0) keeps it.
        const bool bSomeInfinite = fScale > 0.0f ? fHigh > 0.0f : fLow < 0.0f;
        return bSomeInfinite ? 1.0f : 0.0f;
    }
    // In double no product overflows or loses its small values; the margins cover the reads'
    // rounding (relative) and the float product's below the normal range (absolute).
    const double a = double(fLow) * fScale, b = double(fHigh) * fScale;
    const double dTop = std::max(a, b) + std::max(std::fabs(a), std::fabs(b)) * 1e-5 + 1e-44;
    return float(std::min(std::max(dTop, 0.0), 1.0));
}

unsigned long long rendererBrickPixels()
{
    return static_cast<unsigned long long>(
        environmentInteger("QUIRAVEL_RAYCAST_BRICK_PIXELS", 0, std::numeric_limits<qint64>::max(),
                           QStringLiteral("a whole number of pixels, at least 0"), QStringLiteral("65536"))
            .value_or(65536));
}

quiravelCudaRendererBlockFunction rendererPrepareBlocks(float fScale, float fBias, unsigned long long uPixels,
                                                        cudaTextureObject_t texRegionVolume,
                                                        cudaTextureObject_t texTransferFunctionImage)
{
    const quiravelCudaRendererBlockFunction pfn = rendererBlockFunction(texRegionVolume, texTransferFunctionImage);
    g_plan.bBricks = false;
    if (!pfn)
        return pfn;
    g_plan.fZeroOpacityUpTo = zeroOpacityUpTo(fBias, texTransferFunctionImage);
    const quiravelCuda::detail::TextureData *t = quiravelCuda::detail::texture(texRegionVolume);
    if (g_plan.fZeroOpacityUpTo >= 0.0f && uPixels >= rendererBrickPixels() && t->scale[0] == 1.0f && t->scale[1] == 1.0f &&
        t->scale[2] == 1.0f)
    {
        findTransparentBricks(t, fScale, g_plan.fZeroOpacityUpTo);
        g_plan.bBricks = true;
    }
    return pfn;
}

#else

quiravelCudaRendererBlockFunction rendererBlockFunction(cudaTextureObject_t, cudaTextureObject_t)
{
    return nullptr;
}

quiravelCudaRendererBlockFunction rendererPrepareBlocks(float, float, unsigned long long, cudaTextureObject_t,
                                                        cudaTextureObject_t)
{
    return nullptr;
}

unsigned long long rendererBrickPixels() { return 0; }

float rendererBrickUpperBound(float, float, float) { return 1.0f; }

#endif
#endif
