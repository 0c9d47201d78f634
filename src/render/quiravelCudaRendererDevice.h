#pragma once

// The ray caster's arithmetic, one pixel at a time: the device functions of
// kernelRenderBuffer (quiravelCudaRendererKernels.cu). The CPU block path
// (quiravelCudaRendererBlock.cpp) sets its rays up with these same functions and
// repeats the march lane by lane with the same operations in the same order, so both give
// the same bits; the tests hold them to that.
//
// Single precision throughout. Powers are 2 raised to (exponent x log2 base): on the GPU
// with CUDA's exp2f and log2f, on the CPU with the two functions below, which the block
// path evaluates eight lanes at a time.

#include <cuda_runtime.h>

#if !defined(__CUDA_ARCH__)
#include <cstdint>
#include <cstring>
#endif

// The values kernelRenderBuffer reads from its device constants.
struct quiravelCudaRendererConstants {
    float afInverseMatrix[16]; // inverse view-projection, row-major
    float3 vMinimum;           // box, in voxels
    float3 vMaximum;
    float fScale;
    float fBias;
};

// One pixel's ray: N + t d for t from tStart while t < tFar.
struct quiravelCudaRendererRay {
    float3 vOrigin;
    float3 vDirection;
    float fStart;
    float fFar;
};

// The value curve's two exponents for a bias: e = 0.5 + 0.5 b and g = 1 - |b|, the bias
// clamped to [-1, 1] first (beyond it g < 0 and e leaves [0, 1], and the curve gives NaN).
struct quiravelCudaRendererCurve {
    float fExponent;
    float fGain;
};

// The step along a ray in voxels, and the opacity correction exponent that goes with it.
constexpr float kRayCastStep = 0.75f;

// ---------------------------------------------------------------------------------------
// Minimum and maximum. rayCastMin/Max are the comparisons as written (a < b ? a : b): a NaN
// operand gives b. rayCastMinNum/MaxNum drop a NaN operand (the slab test of a ray parallel
// to a face and starting on it divides 0 by 0).

__host__ __device__ __forceinline__ float rayCastMin(float a, float b) { return a < b ? a : b; }
__host__ __device__ __forceinline__ float rayCastMax(float a, float b) { return a > b ? a : b; }
__host__ __device__ __forceinline__ float rayCastMinNum(float a, float b)
{
    return (a < b || b != b) ? a : b;
}
__host__ __device__ __forceinline__ float rayCastMaxNum(float a, float b)
{
    return (a > b || b != b) ? a : b;
}
// [0, 1], NaN giving 0.
__host__ __device__ __forceinline__ float rayCastClamp01(float x)
{
    return rayCastMin(rayCastMax(x, 0.0f), 1.0f);
}

// ---------------------------------------------------------------------------------------
// exp2 and log2 of the CPU build. log2: x = m 2^k with m in [sqrt(1/2), sqrt(2)], and
// log2 m = 2 / ln 2 x atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716, by its series to
// s^9 (truncation below 2e-9 relative). exp2: x = n + f, n the nearest integer and
// |f| <= 1/2, 2^f by its Taylor series to f^7 (below 4e-9 relative), and 2^n applied in two
// halves so that results down to the subnormals come out right. log2 is within 3.1 units
// in the last place of the true value, exp2 within 1.2; both are exact at log2(2^k) = k
// and exp2(0) = 1.
#if !defined(__CUDA_ARCH__)
namespace quiravelRayCastMath {

constexpr float kLog2C1 = 2.8853900817779268f; // 2 / (k ln 2), k = 1, 3, 5, 7, 9
constexpr float kLog2C3 = 0.9617966939259757f;
constexpr float kLog2C5 = 0.5770780163555853f;
constexpr float kLog2C7 = 0.41219858311113244f;
constexpr float kLog2C9 = 0.3205988979753252f;
constexpr float kExp2C1 = 0.6931471805599453f; // ln(2)^k / k!, k = 1 .. 7
constexpr float kExp2C2 = 0.2402265069591007f;
constexpr float kExp2C3 = 0.055504108664821576f;
constexpr float kExp2C4 = 0.009618129107628477f;
constexpr float kExp2C5 = 0.0013333558146428441f;
constexpr float kExp2C6 = 0.00015403530393381606f;
constexpr float kExp2C7 = 1.5252733804059838e-05f;
constexpr float kSmallestNormal = 1.17549435e-38f; // 2^-126
constexpr float kSubnormalScale = 16777216.0f;     // 2^24
constexpr float kRoundShift = 12582912.0f;         // 1.5 x 2^23: x + it rounds x to an integer
constexpr float kExp2Low = -160.0f;                // 2^-160 is 0 in float
constexpr float kExp2High = 130.0f;                // 2^130 is infinite
constexpr uint32_t kSqrt2Bits = 0x3fb504f3u;       // sqrt(2) rounded down

inline uint32_t floatBits(float x)
{
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}
inline float bitsFloat(uint32_t u)
{
    float x;
    std::memcpy(&x, &u, 4);
    return x;
}
// 2^n for n in [-126, 127].
inline float powerOfTwo(int n) { return bitsFloat(static_cast<uint32_t>(n + 127) << 23); }

// log2 of a finite x > 0.
inline float log2Positive(float x)
{
    const bool bSubnormal = x < kSmallestNormal;
    const uint32_t uBits = floatBits(bSubnormal ? x * kSubnormalScale : x);
    int k = static_cast<int>(uBits >> 23) - 127 - (bSubnormal ? 24 : 0);
    uint32_t uMantissa = (uBits & 0x007fffffu) | 0x3f800000u; // [1, 2)
    if (uMantissa > kSqrt2Bits) {
        uMantissa -= 0x00800000u; // halved: [sqrt(1/2), 1)
        k += 1;
    }
    const float m = bitsFloat(uMantissa);
    const float s = (m - 1.0f) / (m + 1.0f);
    const float z = s * s;
    const float p = kLog2C1 + z * (kLog2C3 + z * (kLog2C5 + z * (kLog2C7 + z * kLog2C9)));
    return static_cast<float>(k) + s * p;
}

// log2 x: -inf at 0, +inf at +inf, NaN below 0 and for NaN.
inline float log2(float x)
{
    if (!(x > 0.0f))
        return x == 0.0f ? -__builtin_inff() : __builtin_nanf("");
    if (!(x < __builtin_inff()))
        return x;
    return log2Positive(x);
}

// 2^x; x is clamped to [-160, 130] first (NaN counting as -160), so -inf gives 0 and +inf
// gives +inf.
inline float exp2(float x)
{
    x = rayCastMax(x, kExp2Low);
    x = rayCastMin(x, kExp2High);
    const float fRounded = (x + kRoundShift) - kRoundShift;
    const float f = x - fRounded; // exact
    const float p =
        1.0f +
        f * (kExp2C1 +
             f * (kExp2C2 + f * (kExp2C3 + f * (kExp2C4 + f * (kExp2C5 + f * (kExp2C6 + f * kExp2C7))))));
    const int n = static_cast<int>(fRounded);
    const int nHalf = n >> 1;
    return (p * powerOfTwo(nHalf)) * powerOfTwo(n - nHalf);
}

} // namespace quiravelRayCastMath
#endif

__host__ __device__ __forceinline__ float rayCastExp2(float x)
{
#if defined(__CUDA_ARCH__)
    return exp2f(x);
#else
    return quiravelRayCastMath::exp2(x);
#endif
}

__host__ __device__ __forceinline__ float rayCastLog2(float x)
{
#if defined(__CUDA_ARCH__)
    return log2f(x);
#else
    return quiravelRayCastMath::log2(x);
#endif
}

// b raised to y as 2^(y log2 b); y = 0 gives 1 for every b (as 0^0 = 1), where the
// product 0 x log2 0 would be NaN. The exponents of every frame at bias 0 (1/2 and 1 for
// the value curve, 3/4 for the opacity correction) take exact forms: a square root costs a
// fraction of log2 and exp2, and is closer to the true power. The bases here are never
// negative (clamped samples, 2v, 2(1 - v) and 1 - opacity with v and opacity in [0, 1]).
__host__ __device__ __forceinline__ float rayCastPower(float b, float y)
{
    if (y == 0.0f)
        return 1.0f;
    if (y == 1.0f)
        return b;
    if (y == 0.5f)
        return sqrtf(b);
    if (y == 0.75f) {
        const float r = sqrtf(b);
        return r * sqrtf(r);
    }
    return rayCastExp2(y * rayCastLog2(b));
}

// ---------------------------------------------------------------------------------------
// The pixel's steps.

__host__ __device__ __forceinline__ quiravelCudaRendererCurve rayCastCurve(float fBias)
{
    const float b = rayCastMin(rayCastMax(fBias, -1.0f), 1.0f);
    quiravelCudaRendererCurve curve;
    curve.fExponent = 0.5f + 0.5f * b;
    curve.fGain = 1.0f - fabsf(b);
    return curve;
}

// The lookup-table coordinate of a sample: v = (s x scale) raised to e, then a gain of g
// about 1/2. The scaled sample is clamped to [0, 1] first (above 1 the upper branch takes
// the log of a negative number).
__host__ __device__ __forceinline__ float rayCastValueCurve(float fSample, float fScale,
                                                            const quiravelCudaRendererCurve &curve)
{
    const float v = rayCastPower(rayCastClamp01(fSample * fScale), curve.fExponent);
    const bool bLower = v < 0.5f;
    const float p = rayCastPower(bLower ? 2.0f * v : 2.0f * (1.0f - v), curve.fGain);
    return bLower ? 0.5f * p : 1.0f - 0.5f * p;
}

// Row r of the matrix applied to (x, y, z, w).
__host__ __device__ __forceinline__ float rayCastRow(const float *m, int r, float x, float y, float z,
                                                     float w)
{
    return m[4 * r] * x + m[4 * r + 1] * y + m[4 * r + 2] * z + m[4 * r + 3] * w;
}

// The ray of pixel (x, y) of a uWidth x uHeight image (row 0 at the bottom), or false when
// it misses the box, or its part inside the box lies behind the eye or ends before its
// start.
__host__ __device__ __forceinline__ bool rayCastSetup(const quiravelCudaRendererConstants &c,
                                                      unsigned int x, unsigned int y,
                                                      unsigned int uWidth, unsigned int uHeight,
                                                      quiravelCudaRendererRay *pRay)
{
    const float nx = 2.0f * static_cast<float>(x) / static_cast<float>(uWidth) - 1.0f;
    const float ny = 2.0f * static_cast<float>(y) / static_cast<float>(uHeight) - 1.0f;
    const float *m = c.afInverseMatrix;
    const float nw = rayCastRow(m, 3, nx, ny, -1.0f, 1.0f);
    const float3 vNear = make_float3(rayCastRow(m, 0, nx, ny, -1.0f, 1.0f) / nw,
                                     rayCastRow(m, 1, nx, ny, -1.0f, 1.0f) / nw,
                                     rayCastRow(m, 2, nx, ny, -1.0f, 1.0f) / nw);
    const float fw = rayCastRow(m, 3, nx, ny, 1.0f, 1.0f);
    const float3 vFar = make_float3(rayCastRow(m, 0, nx, ny, 1.0f, 1.0f) / fw,
                                    rayCastRow(m, 1, nx, ny, 1.0f, 1.0f) / fw,
                                    rayCastRow(m, 2, nx, ny, 1.0f, 1.0f) / fw);
    float3 d = make_float3(vFar.x - vNear.x, vFar.y - vNear.y, vFar.z - vNear.z);
    const float fInverseLength = 1.0f / sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
    d = make_float3(d.x * fInverseLength, d.y * fInverseLength, d.z * fInverseLength);

    // Slab test, dividing as multiplication by the reciprocal.
    const float3 vInverse = make_float3(1.0f / d.x, 1.0f / d.y, 1.0f / d.z);
    const float3 vBottom = make_float3((c.vMinimum.x - vNear.x) * vInverse.x,
                                       (c.vMinimum.y - vNear.y) * vInverse.y,
                                       (c.vMinimum.z - vNear.z) * vInverse.z);
    const float3 vTop = make_float3((c.vMaximum.x - vNear.x) * vInverse.x,
                                    (c.vMaximum.y - vNear.y) * vInverse.y,
                                    (c.vMaximum.z - vNear.z) * vInverse.z);
    const float fNear = rayCastMaxNum(rayCastMaxNum(rayCastMinNum(vTop.x, vBottom.x),
                                                    rayCastMinNum(vTop.y, vBottom.y)),
                                      rayCastMinNum(vTop.z, vBottom.z));
    const float fFar = rayCastMinNum(rayCastMinNum(rayCastMaxNum(vTop.x, vBottom.x),
                                                   rayCastMaxNum(vTop.y, vBottom.y)),
                                     rayCastMaxNum(vTop.z, vBottom.z));
    if (!(fNear < fFar))
        return false;
    // Half a voxel further on every other pixel, in a checkerboard.
    const float fStart = rayCastMax(fNear, 0.0f) + (((x + y) & 1u) ? 0.5f : 0.0f);
    if (fStart >= fFar)
        return false;
    pRay->vOrigin = vNear;
    pRay->vDirection = d;
    pRay->fStart = fStart;
    pRay->fFar = fFar;
    return true;
}

// The pixel of accumulated (premultiplied) colour and opacity: un-premultiplied, each
// clamped to [0, 1], times 255 truncated; alpha in bits 24 to 31, red 16 to 23, green 8
// to 15, blue 0 to 7.
__host__ __device__ __forceinline__ unsigned int rayCastPack(float R, float G, float B, float A)
{
    if (!(A > 0.0f))
        return 0u;
    const unsigned int r = static_cast<unsigned int>(rayCastClamp01(R / A) * 255.0f);
    const unsigned int g = static_cast<unsigned int>(rayCastClamp01(G / A) * 255.0f);
    const unsigned int b = static_cast<unsigned int>(rayCastClamp01(B / A) * 255.0f);
    const unsigned int a = static_cast<unsigned int>(rayCastClamp01(A) * 255.0f);
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// The front-to-back march of one ray: samples every 0.75 voxel, each mapped through the
// value curve and the lookup table, the opacity of a step the mean of its two ends
// corrected for the step length, until the opacity reaches 1 or the ray leaves the box.
// Returns the accumulated colour and opacity; *puSteps (when given) counts the samples.
// (Device only under nvcc: it reads textures. In the CPU build __device__ is nothing.)
__device__ __forceinline__ float4 rayCastMarch(const quiravelCudaRendererConstants &c,
                                                        cudaTextureObject_t texRegionVolume,
                                                        cudaTextureObject_t texTransferFunctionImage,
                                                        const quiravelCudaRendererRay &ray,
                                                        unsigned int *puSteps = nullptr)
{
    const quiravelCudaRendererCurve curve = rayCastCurve(c.fBias);
    float R = 0.0f, G = 0.0f, B = 0.0f, A = 0.0f;
    float r0 = 0.0f, g0 = 0.0f, b0 = 0.0f, a0 = 0.0f;
    float t = ray.fStart;
    unsigned int uSteps = 0;
    do {
        ++uSteps;
        const float s = tex3D<float>(texRegionVolume, ray.vOrigin.x + t * ray.vDirection.x,
                                     ray.vOrigin.y + t * ray.vDirection.y,
                                     ray.vOrigin.z + t * ray.vDirection.z);
        const float u = rayCastValueCurve(s, c.fScale, curve);
        const float4 rgba = tex2D<float4>(texTransferFunctionImage, u, 0.5f);
        const float a1 = rayCastMin(rgba.w, 1.0f);
        const float k = 1.0f + 4.0f * a1;
        const float r1 = rayCastMin(rgba.x, 1.0f) * k;
        const float g1 = rayCastMin(rgba.y, 1.0f) * k;
        const float b1 = rayCastMin(rgba.z, 1.0f) * k;
        const float fAlpha = 1.0f - rayCastPower(1.0f - (a1 + a0) * 0.5f, kRayCastStep);
        if (fAlpha > 0.0f) {
            const float w = (1.0f - A) * fAlpha;
            R = R + w * (r1 + r0) * 0.5f;
            G = G + w * (g1 + g0) * 0.5f;
            B = B + w * (b1 + b0) * 0.5f;
            A = A + w;
            if (A >= 1.0f)
                break;
        }
        r0 = r1;
        g0 = g1;
        b0 = b1;
        a0 = a1;
        t = t + kRayCastStep;
    } while (t < ray.fFar);
    if (puSteps)
        *puSteps = uSteps;
    return make_float4(R, G, B, A);
}

// Pixel (x, y) as kernelRenderBuffer writes it.
__device__ __forceinline__ unsigned int rayCastPixel(const quiravelCudaRendererConstants &c,
                                                              cudaTextureObject_t texRegionVolume,
                                                              cudaTextureObject_t texTransferFunctionImage,
                                                              unsigned int x, unsigned int y,
                                                              unsigned int uWidth, unsigned int uHeight)
{
    quiravelCudaRendererRay ray;
    if (!rayCastSetup(c, x, y, uWidth, uHeight, &ray))
        return 0u;
    const float4 v = rayCastMarch(c, texRegionVolume, texTransferFunctionImage, ray);
    return rayCastPack(v.x, v.y, v.z, v.w);
}
