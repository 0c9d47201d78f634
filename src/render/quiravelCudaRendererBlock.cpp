// The CPU path of kernelRenderBuffer: eight rays of a block row per AVX2 vector, four steps
// of them at a time, every operation the per-thread kernel's (quiravelCudaRendererDevice.h)
// in its order, lane by lane. Rays are set up by the scalar code itself; lanes whose ray has
// ended are masked.

#include "render/quiravelCudaRendererBlock.h"

#if defined(QUIRAVEL_CPU_CUDA)

#include "platform/cuda/quiravelCudaTextureSimd.h"

#include <cstdlib>
#include <cstring>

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

// rayCastMarch for the active lanes of eight rays, K steps at a time: the K samples, their
// value curves, table reads and step opacities are independent of each other and of the
// sums (a step's opacity needs only the previous sample's), so they are computed side by
// side, vector by vector, and then composited in order. Steps past a lane's end are
// computed and dropped.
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
    const __m256 ox = _mm256_load_ps(lanes.ox), oy = _mm256_load_ps(lanes.oy), oz = _mm256_load_ps(lanes.oz);
    const __m256 dx = _mm256_load_ps(lanes.dx), dy = _mm256_load_ps(lanes.dy), dz = _mm256_load_ps(lanes.dz);
    F fFar, active;
    fFar.v[0] = _mm256_load_ps(lanes.far);
    active.v[0] = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i *>(lanes.active)));
    const F zero = splat<1>(0.0f), one = splat<1>(1.0f), half = splat<1>(0.5f);
    __m256 t = _mm256_load_ps(lanes.start);
    F R = zero, Gr = zero, B = zero, A = zero;
    __m256 r0 = zero.v[0], g0 = zero.v[0], b0 = zero.v[0], a0 = zero.v[0];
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
        const FK fClamped = min(max(fetchLinear3D(volume, px, py, pz) * splat<K>(c.fScale), zeroK), oneK);
        // Empty space, where every sample of the batch is 0: one table entry for all.
        Texels4<K> rgba;
        if (any(fClamped != zeroK)) {
            rgba = fetchLinear2D4(table, valueCurve(fClamped, curve));
        } else {
            _Pragma("GCC unroll 4") for (int ch = 0; ch < 4; ++ch) rgba.c[ch] = splat<K>((&emptyTexel.x)[ch]);
        }
        const FK a1 = min(rgba.c[3], oneK);
        const FK kGain = oneK + splat<K>(4.0f) * a1;
        const FK r1 = min(rgba.c[0], oneK) * kGain;
        const FK g1 = min(rgba.c[1], oneK) * kGain;
        const FK b1 = min(rgba.c[2], oneK) * kGain;
        // The previous sample of each step: the step before, or the last of the previous batch.
        FK aPrevious;
        aPrevious.v[0] = a0;
        _Pragma("GCC unroll 16") for (int k = 1; k < K; ++k) aPrevious.v[k] = a1.v[k - 1];
        // Both ends transparent in every lane: 1 - 1^0.75 is 0.
        const FK fOpacitySum = a1 + aPrevious;
        const FK fAlpha = any(fOpacitySum != zeroK)
                              ? oneK - power(oneK - fOpacitySum * splat<K>(0.5f), kRayCastStep)
                              : zeroK;
        _Pragma("GCC unroll 16") for (int k = 0; k < K; ++k)
        {
            F alpha, rk, gk, bk, rp, gp, bp;
            alpha.v[0] = fAlpha.v[k];
            rk.v[0] = r1.v[k], gk.v[0] = g1.v[k], bk.v[0] = b1.v[k];
            rp.v[0] = k ? r1.v[k - 1] : r0, gp.v[0] = k ? g1.v[k - 1] : g0, bp.v[0] = k ? b1.v[k - 1] : b0;
            const F bContributes = active & (alpha > zero);
            const F w = (one - A) * alpha;
            R = select(bContributes, R + w * (rk + rp) * half, R);
            Gr = select(bContributes, Gr + w * (gk + gp) * half, Gr);
            B = select(bContributes, B + w * (bk + bp) * half, B);
            A = select(bContributes, A + w, A);
            active = andNot(bContributes & (A >= one), active);
            F tNext;
            tNext.v[0] = k + 1 < K ? tk.v[k + 1] : t;
            active = active & (tNext < fFar);
        }
        r0 = r1.v[K - 1];
        g0 = g1.v[K - 1];
        b0 = b1.v[K - 1];
        a0 = a1.v[K - 1];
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

#else

quiravelCudaRendererBlockFunction rendererBlockFunction(cudaTextureObject_t, cudaTextureObject_t)
{
    return nullptr;
}

#endif
#endif
