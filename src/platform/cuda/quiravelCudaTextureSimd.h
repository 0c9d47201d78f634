#pragma once

// Linear-filtered texture reads for many lanes at once (AVX2), for kernels that keep a CPU
// path of their own beside the per-thread one. Each lane gives the same bits as tex3D<float>
// or tex2D<float4> at its coordinates: the same clamping, weights in 8 fractional bits and
// interpolation order as the runtime's fast paths (quiravelCudaDeviceCode.h), so a kernel
// may mix the two freely.
//
// Lanes come in groups of G vectors of eight (Floats<G>, Ints<G>) whose operations are
// issued vector by vector, so that the G dependency chains interleave and the core overlaps
// their latencies. The operators are the plain IEEE operations; min and max are the
// comparisons as written (a < b ? a : b), so a NaN operand gives the second one.
//
// Only textures on the fast paths qualify (32-bit float components, clamp addressing on
// every axis, linear filtering): check with canFetchLinear3D / canFetchLinear2D4 first.
// Everything here is compiled for AVX2 whatever the target: call it only when the CPU has
// it (cpuHasAvx2) and from functions compiled for it (QUIRAVEL_CUDA_AVX2_FUNCTION).

#include "cuda_runtime.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <climits>

#define QUIRAVEL_CUDA_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define QUIRAVEL_CUDA_AVX2_FUNCTION __attribute__((target("avx2")))
#define QUIRAVEL_CUDA_AVX2_LAMBDA __attribute__((target("avx2"), always_inline))

namespace quiravelCuda {
namespace simd {

inline bool cpuHasAvx2() { return __builtin_cpu_supports("avx2"); }

// A float 3D texture read by tex3D<float> with linear filtering, at least two texels wide,
// whose element offsets fit 31 bits (the lanes' addresses are 32-bit element indices).
inline bool canFetchLinear3D(cudaTextureObject_t object)
{
    const detail::TextureData *t = detail::texture(object);
    if (!t || t->fastPath != detail::FastLinear1 || t->size[0] < 2 || t->pitch % 4 || t->slicePitch % 4)
        return false;
    const unsigned long long uLast = (static_cast<unsigned long long>(t->size[2]) - 1) * (t->slicePitch / 4) +
                                     (static_cast<unsigned long long>(t->size[1]) - 1) * (t->pitch / 4) +
                                     static_cast<unsigned long long>(t->size[0]) - 1;
    return uLast <= static_cast<unsigned long long>(INT_MAX);
}

// A four-float 2D texture read by tex2D<float4> with linear filtering, at least two texels
// wide.
inline bool canFetchLinear2D4(cudaTextureObject_t object)
{
    const detail::TextureData *t = detail::texture(object);
    return t && t->fastPath == detail::FastLinear4 && t->size[0] >= 2;
}

// ---------------------------------------------------------------------------------------
// Lane groups.

template <int G> struct Floats {
    __m256 v[G];
};
template <int G> struct Ints {
    __m256i v[G];
};

#define QUIRAVEL_SIMD_EACH(expression)                                                       \
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g)                                     \
        r.v[g] = expression;                                                                 \
    return r

template <int G> QUIRAVEL_CUDA_AVX2 Floats<G> splat(float x)
{
    Floats<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_set1_ps(x));
}
template <int G> QUIRAVEL_CUDA_AVX2 Ints<G> splatInt(int x)
{
    Ints<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_set1_epi32(x));
}

#define QUIRAVEL_SIMD_BINARY(Type, name, intrinsic)                                          \
    template <int G> QUIRAVEL_CUDA_AVX2 Type<G> name(const Type<G> &a, const Type<G> &b)    \
    {                                                                                        \
        Type<G> r;                                                                           \
        QUIRAVEL_SIMD_EACH(intrinsic(a.v[g], b.v[g]));                                       \
    }
QUIRAVEL_SIMD_BINARY(Floats, operator+, _mm256_add_ps)
QUIRAVEL_SIMD_BINARY(Floats, operator-, _mm256_sub_ps)
QUIRAVEL_SIMD_BINARY(Floats, operator*, _mm256_mul_ps)
QUIRAVEL_SIMD_BINARY(Floats, operator/, _mm256_div_ps)
QUIRAVEL_SIMD_BINARY(Floats, min, _mm256_min_ps) // a < b ? a : b
QUIRAVEL_SIMD_BINARY(Floats, max, _mm256_max_ps) // a > b ? a : b
QUIRAVEL_SIMD_BINARY(Floats, operator&, _mm256_and_ps)
QUIRAVEL_SIMD_BINARY(Floats, andNot, _mm256_andnot_ps) // ~a & b
QUIRAVEL_SIMD_BINARY(Ints, operator+, _mm256_add_epi32)
QUIRAVEL_SIMD_BINARY(Ints, operator-, _mm256_sub_epi32)
QUIRAVEL_SIMD_BINARY(Ints, operator*, _mm256_mullo_epi32)
QUIRAVEL_SIMD_BINARY(Ints, operator&, _mm256_and_si256)
QUIRAVEL_SIMD_BINARY(Ints, operator|, _mm256_or_si256)
QUIRAVEL_SIMD_BINARY(Ints, min, _mm256_min_epi32)
QUIRAVEL_SIMD_BINARY(Ints, max, _mm256_max_epi32)
QUIRAVEL_SIMD_BINARY(Ints, operator>, _mm256_cmpgt_epi32)
QUIRAVEL_SIMD_BINARY(Ints, operator==, _mm256_cmpeq_epi32)
#undef QUIRAVEL_SIMD_BINARY

// Comparisons give lane masks (all bits set where true; false for NaN operands but in !=).
#define QUIRAVEL_SIMD_COMPARE(name, predicate)                                               \
    template <int G> QUIRAVEL_CUDA_AVX2 Floats<G> name(const Floats<G> &a, const Floats<G> &b) \
    {                                                                                        \
        Floats<G> r;                                                                         \
        QUIRAVEL_SIMD_EACH(_mm256_cmp_ps(a.v[g], b.v[g], predicate));                        \
    }
QUIRAVEL_SIMD_COMPARE(operator<, _CMP_LT_OQ)
QUIRAVEL_SIMD_COMPARE(operator>, _CMP_GT_OQ)
QUIRAVEL_SIMD_COMPARE(operator>=, _CMP_GE_OQ)
QUIRAVEL_SIMD_COMPARE(operator==, _CMP_EQ_OQ)
QUIRAVEL_SIMD_COMPARE(operator!=, _CMP_NEQ_UQ) // true for NaN operands
#undef QUIRAVEL_SIMD_COMPARE

// mask ? a : b, lane by lane.
template <int G> QUIRAVEL_CUDA_AVX2 Floats<G> select(const Floats<G> &mask, const Floats<G> &a, const Floats<G> &b)
{
    Floats<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_blendv_ps(b.v[g], a.v[g], mask.v[g]));
}
template <int G> QUIRAVEL_CUDA_AVX2 bool any(const Floats<G> &mask)
{
    int bits = 0;
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g)
        bits |= _mm256_movemask_ps(mask.v[g]);
    return bits != 0;
}
// Truncation toward zero (in range), and back.
template <int G> QUIRAVEL_CUDA_AVX2 Ints<G> truncate(const Floats<G> &a)
{
    Ints<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_cvttps_epi32(a.v[g]));
}
template <int G> QUIRAVEL_CUDA_AVX2 Floats<G> toFloat(const Ints<G> &a)
{
    Floats<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_cvtepi32_ps(a.v[g]));
}
template <int G> QUIRAVEL_CUDA_AVX2 Ints<G> bits(const Floats<G> &a)
{
    Ints<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_castps_si256(a.v[g]));
}
template <int G> QUIRAVEL_CUDA_AVX2 Floats<G> fromBits(const Ints<G> &a)
{
    Floats<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_castsi256_ps(a.v[g]));
}
template <int S, int G> QUIRAVEL_CUDA_AVX2 Ints<G> shiftRightLogical(const Ints<G> &a)
{
    Ints<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_srli_epi32(a.v[g], S));
}
template <int S, int G> QUIRAVEL_CUDA_AVX2 Ints<G> shiftRightArithmetic(const Ints<G> &a)
{
    Ints<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_srai_epi32(a.v[g], S));
}
template <int S, int G> QUIRAVEL_CUDA_AVX2 Ints<G> shiftLeft(const Ints<G> &a)
{
    Ints<G> r;
    QUIRAVEL_SIMD_EACH(_mm256_slli_epi32(a.v[g], S));
}

template <int G> QUIRAVEL_CUDA_AVX2 Floats<G> lerp(const Floats<G> &a, const Floats<G> &b, const Floats<G> &w)
{
    return a + w * (b - a);
}

// ---------------------------------------------------------------------------------------
// Texture reads.

// detail::linearAxis in every lane: the two texel indices and the weight; hi is the
// axis's last texel index.
template <int G>
QUIRAVEL_CUDA_AVX2 void linearAxis(const Floats<G> &c, float hi, Floats<G> &fFloor, Floats<G> &w)
{
    Floats<G> b = c - splat<G>(0.5f);
    b = max(b, splat<G>(-1.0f)); // b > -1 ? b : -1 (NaN gives -1)
    b = min(b, splat<G>(hi + 1.0f));
    // floor(b) exactly, as the truncation corrected downwards gives it.
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g) fFloor.v[g] = _mm256_round_ps(b.v[g], _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const Floats<G> f = (b - fFloor) * splat<G>(256.0f) + splat<G>(0.5f);
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g) w.v[g] = _mm256_round_ps(f.v[g], _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    w = w * splat<G>(1.0f / 256.0f);
}
template <int G>
QUIRAVEL_CUDA_AVX2 void linearAxis(const Floats<G> &c, float hi, Ints<G> &i0, Ints<G> &i1, Floats<G> &w)
{
    Floats<G> fFloor;
    linearAxis(c, hi, fFloor, w);
    const Ints<G> i = truncate(fFloor);
    const Ints<G> last = splatInt<G>(static_cast<int>(hi));
    i0 = max(min(i, last), splatInt<G>(0));
    i1 = min(i + splatInt<G>(1), last);
}

// x times the axis's scale, which is 1 for unnormalised coordinates (x * 1 is x).
template <int G> QUIRAVEL_CUDA_AVX2 Floats<G> scaled(const Floats<G> &x, float scale)
{
    return scale == 1.0f ? x : x * splat<G>(scale);
}

// The texels x and x + 1 of eight rows (element offsets of x), split into two vectors.
QUIRAVEL_CUDA_AVX2 void loadPairs(const float *pData, const unsigned int *puOffset, __m256 &lo, __m256 &hi)
{
    auto pair = [pData](unsigned int a, unsigned int b) QUIRAVEL_CUDA_AVX2_LAMBDA {
        return _mm_loadh_pd(_mm_load_sd(reinterpret_cast<const double *>(pData + a)),
                            reinterpret_cast<const double *>(pData + b));
    };
    const __m256 a = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(pair(puOffset[0], puOffset[1])),
                                                           pair(puOffset[4], puOffset[5]), 1));
    const __m256 b = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(pair(puOffset[2], puOffset[3])),
                                                           pair(puOffset[6], puOffset[7]), 1));
    lo = _mm256_shuffle_ps(a, b, 0x88);
    hi = _mm256_shuffle_ps(a, b, 0xdd);
}

// tex3D<float>(object, x, y, z) in every lane (canFetchLinear3D must hold). Each lane reads
// its two texels along x as one pair, at x0 or, at the last texel, one before; lanes whose
// two indices coincide at an edge take the same texel twice, as the per-lane read does.
template <int G>
QUIRAVEL_CUDA_AVX2 Floats<G> fetchLinear3D(const detail::TextureData *t, const Floats<G> &x, const Floats<G> &y,
                                           const Floats<G> &z)
{
    Ints<G> y0, y1, z0, z1;
    Floats<G> xFloor, ax, ay, az;
    linearAxis(scaled(x, t->scale[0]), t->clampMax[0], xFloor, ax);
    linearAxis(scaled(y, t->scale[1]), t->clampMax[1], y0, y1, ay);
    linearAxis(scaled(z, t->scale[2]), t->clampMax[2], z0, z1, az);
    // The pair starts at x0 = clamp(floor, 0, last - 1): below 0 both texels are texel 0
    // (the pair's first), from the last on both are the last (the pair's second).
    const float fLast = t->clampMax[0];
    const Floats<G> bFirst = xFloor < splat<G>(0.0f);
    const Floats<G> bSecond = xFloor >= splat<G>(fLast);
    const Ints<G> q = truncate(min(max(xFloor, splat<G>(0.0f)), splat<G>(fLast - 1.0f)));
    const float *pData = reinterpret_cast<const float *>(t->data);
    const Ints<G> row = splatInt<G>(static_cast<int>(t->pitch / 4));
    const Ints<G> slice = splatInt<G>(static_cast<int>(t->slicePitch / 4));
    const Ints<G> zo0 = z0 * slice + q, zo1 = z1 * slice + q, yo0 = y0 * row, yo1 = y1 * row;
    alignas(32) unsigned int auOffset[4][G][8];
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g)
    {
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[0][g]), _mm256_add_epi32(zo0.v[g], yo0.v[g]));
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[1][g]), _mm256_add_epi32(zo0.v[g], yo1.v[g]));
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[2][g]), _mm256_add_epi32(zo1.v[g], yo0.v[g]));
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[3][g]), _mm256_add_epi32(zo1.v[g], yo1.v[g]));
    }
    asm volatile("" : "+m"(auOffset));
    // Row by row, each reduced along x at once.
    Floats<G> rowValue[4];
    _Pragma("GCC unroll 4") for (int r = 0; r < 4; ++r)
    {
        Floats<G> lo, hi;
        _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g) loadPairs(pData, auOffset[r][g], lo.v[g], hi.v[g]);
        hi = select(bFirst, lo, hi);
        lo = select(bSecond, hi, lo);
        rowValue[r] = lerp(lo, hi, ax);
    }
    return lerp(lerp(rowValue[0], rowValue[1], ay), lerp(rowValue[2], rowValue[3], ay), az);
}

template <int G> struct Texels4 {
    Floats<G> c[4];
};

// The float4 texels x and x + 1 of eight lanes (offsets of x in floats), transposed into the
// four components of each.
QUIRAVEL_CUDA_AVX2 void loadTexelPairs4(const float *pRow, const unsigned int *puOffset, __m256 (&lo)[4],
                                        __m256 (&hi)[4])
{
    __m256 r[8];
    _Pragma("GCC unroll 8") for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(pRow + puOffset[l]);
    // Lanes l and l + 4 side by side, then the usual 4 x 4 transposes within the halves.
    __m256 p[8];
    _Pragma("GCC unroll 4") for (int l = 0; l < 4; ++l)
    {
        p[l] = _mm256_permute2f128_ps(r[l], r[l + 4], 0x20);     // texel x of lanes l, l + 4
        p[l + 4] = _mm256_permute2f128_ps(r[l], r[l + 4], 0x31); // texel x + 1
    }
    _Pragma("GCC unroll 2") for (int k = 0; k < 2; ++k)
    {
        const __m256 *t = p + 4 * k;
        __m256 *out = k ? hi : lo;
        const __m256 u0 = _mm256_unpacklo_ps(t[0], t[1]), u1 = _mm256_unpackhi_ps(t[0], t[1]);
        const __m256 u2 = _mm256_unpacklo_ps(t[2], t[3]), u3 = _mm256_unpackhi_ps(t[2], t[3]);
        out[0] = _mm256_shuffle_ps(u0, u2, 0x44);
        out[1] = _mm256_shuffle_ps(u0, u2, 0xee);
        out[2] = _mm256_shuffle_ps(u1, u3, 0x44);
        out[3] = _mm256_shuffle_ps(u1, u3, 0xee);
    }
}

// One row's linear read along x: lerp of texels x0 and x1, read as a pair at
// clamp(floor, 0, last - 1) with the edges handled as in fetchLinear3D.
template <int G>
QUIRAVEL_CUDA_AVX2 Texels4<G> rowLinear4(const float *pRow, const unsigned int (&auOffset)[G][8], const Floats<G> &bFirst,
                                         const Floats<G> &bSecond, const Floats<G> &ax)
{
    Texels4<G> lo, hi, out;
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g)
    {
        __m256 l[4], h[4];
        loadTexelPairs4(pRow, auOffset[g], l, h);
        _Pragma("GCC unroll 4") for (int c = 0; c < 4; ++c) lo.c[c].v[g] = l[c], hi.c[c].v[g] = h[c];
    }
    _Pragma("GCC unroll 4") for (int c = 0; c < 4; ++c)
    {
        hi.c[c] = select(bFirst, lo.c[c], hi.c[c]);
        lo.c[c] = select(bSecond, hi.c[c], lo.c[c]);
        out.c[c] = lerp(lo.c[c], hi.c[c], ax);
    }
    return out;
}

// tex2D<float4>(object, x, y) in every lane, y the same for all (canFetchLinear2D4 must
// hold); the components go to out.c[0..3].
template <int G>
QUIRAVEL_CUDA_AVX2 Texels4<G> fetchLinear2D4(const detail::TextureData *t, const Floats<G> &x, float y)
{
    Floats<G> xFloor, ax;
    linearAxis(scaled(x, t->scale[0]), t->clampMax[0], xFloor, ax);
    const float fLast = t->clampMax[0];
    const Floats<G> bFirst = xFloor < splat<G>(0.0f);
    const Floats<G> bSecond = xFloor >= splat<G>(fLast);
    const Ints<G> q = truncate(min(max(xFloor, splat<G>(0.0f)), splat<G>(fLast - 1.0f)));
    alignas(32) unsigned int auOffset[G][8];
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g)
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[g]), _mm256_slli_epi32(q.v[g], 2));
    asm volatile("" : "+m"(auOffset));
    int y0, y1;
    float ay;
    detail::linearAxis(y * t->scale[1], t->clampMax[1], y0, y1, ay);
    const Texels4<G> v0 = rowLinear4(detail::floatRow(t, y0, 0), auOffset, bFirst, bSecond, ax);
    const Texels4<G> v1 = y1 == y0 ? v0 : rowLinear4(detail::floatRow(t, y1, 0), auOffset, bFirst, bSecond, ax);
    const Floats<G> wy = splat<G>(ay);
    Texels4<G> out;
    _Pragma("GCC unroll 4") for (int c = 0; c < 4; ++c) out.c[c] = lerp(v0.c[c], v1.c[c], wy);
    return out;
}

#undef QUIRAVEL_SIMD_EACH

} // namespace simd
} // namespace quiravelCuda

#endif
