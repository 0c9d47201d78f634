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

#include <cstddef>

namespace quiravelCuda {
namespace simd {

// Runs function(context, begin, end) over ranges of [0, count), each of at least grain
// items, on the runtime's compute pool (whose threads are awake while kernels run) and the
// calling thread; returns when all have run. For what a kernel's CPU path works out on the
// host before its launch.
void parallelFor(size_t count, size_t grain, void (*function)(void *context, size_t begin, size_t end),
                 void *context);

} // namespace simd
} // namespace quiravelCuda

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

template <int G> QUIRAVEL_CUDA_AVX2 Floats<G> repeat(__m256 x)
{
    Floats<G> r;
    QUIRAVEL_SIMD_EACH(x);
}
template <int G> QUIRAVEL_CUDA_AVX2 Ints<G> repeat(__m256i x)
{
    Ints<G> r;
    QUIRAVEL_SIMD_EACH(x);
}

// One axis of a clamped linear read, its constants ready for the lanes.
struct LinearAxis {
    __m256 scale;        // 1 for unnormalised coordinates
    __m256 hiPlusOne;    // size
    __m256 last;         // size - 1
    __m256 lastMinusOne; // size - 2
    __m256i lastIndex;
    bool unitScale;
};

QUIRAVEL_CUDA_AVX2 LinearAxis linearAxisOf(const detail::TextureData *t, int axis)
{
    LinearAxis a;
    a.scale = _mm256_set1_ps(t->scale[axis]);
    a.hiPlusOne = _mm256_set1_ps(t->clampMax[axis] + 1.0f);
    a.last = _mm256_set1_ps(t->clampMax[axis]);
    a.lastMinusOne = _mm256_set1_ps(t->clampMax[axis] - 1.0f);
    a.lastIndex = _mm256_set1_epi32(static_cast<int>(t->clampMax[axis]));
    a.unitScale = t->scale[axis] == 1.0f;
    return a;
}

// x times the axis's scale (x * 1 is x, so unnormalised coordinates skip it).
template <int G> QUIRAVEL_CUDA_AVX2 Floats<G> scaled(const Floats<G> &x, const LinearAxis &a)
{
    return a.unitScale ? x : x * repeat<G>(a.scale);
}

// detail::linearAxis in every lane: floor of the texel coordinate (as the truncation
// corrected downwards gives it) and the weight with 8 fractional bits.
template <int G>
QUIRAVEL_CUDA_AVX2 void linearAxis(const Floats<G> &c, const LinearAxis &a, Floats<G> &fFloor, Floats<G> &w)
{
    Floats<G> b = c - splat<G>(0.5f);
    b = max(b, splat<G>(-1.0f)); // b > -1 ? b : -1 (NaN gives -1)
    b = min(b, repeat<G>(a.hiPlusOne));
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g) fFloor.v[g] =
        _mm256_round_ps(b.v[g], _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const Floats<G> f = (b - fFloor) * splat<G>(256.0f) + splat<G>(0.5f);
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g) w.v[g] =
        _mm256_round_ps(f.v[g], _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    w = w * splat<G>(1.0f / 256.0f);
}
// The same with the two texel indices, clamped.
template <int G>
QUIRAVEL_CUDA_AVX2 void linearAxis(const Floats<G> &c, const LinearAxis &a, Ints<G> &i0, Ints<G> &i1, Floats<G> &w)
{
    Floats<G> fFloor;
    linearAxis(c, a, fFloor, w);
    const Ints<G> i = truncate(fFloor);
    const Ints<G> last = repeat<G>(a.lastIndex);
    i0 = max(min(i, last), splatInt<G>(0));
    i1 = min(i + splatInt<G>(1), last);
}

// Along x the lanes read their two texels as one pair starting at clamp(floor, 0, last - 1):
// below 0 both texels are texel 0 (the pair's first), from the last on both are the last
// (the pair's second), as the per-lane read clamps them.
template <int G> struct PairStart {
    Floats<G> bFirst, bSecond;
    Ints<G> start;
};
template <int G> QUIRAVEL_CUDA_AVX2 PairStart<G> pairStart(const Floats<G> &fFloor, const LinearAxis &a)
{
    PairStart<G> p;
    p.bFirst = fFloor < splat<G>(0.0f);
    p.bSecond = fFloor >= repeat<G>(a.last);
    p.start = truncate(min(max(fFloor, splat<G>(0.0f)), repeat<G>(a.lastMinusOne)));
    return p;
}

// The texels x and x + 1 of eight rows (element offsets of x), split into two vectors.
QUIRAVEL_CUDA_AVX2 __m128d loadPair(const float *pData, unsigned int a, unsigned int b)
{
    // Two floats are only 4-byte aligned: the low half is read as an unaligned 64-bit integer.
    return _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pData + a))),
                        reinterpret_cast<const double *>(pData + b));
}
QUIRAVEL_CUDA_AVX2 void loadPairs(const float *pData, const unsigned int *puOffset, __m256 &lo, __m256 &hi)
{
    const __m256 a = _mm256_castpd_ps(_mm256_insertf128_pd(
        _mm256_castpd128_pd256(loadPair(pData, puOffset[0], puOffset[1])), loadPair(pData, puOffset[4], puOffset[5]), 1));
    const __m256 b = _mm256_castpd_ps(_mm256_insertf128_pd(
        _mm256_castpd128_pd256(loadPair(pData, puOffset[2], puOffset[3])), loadPair(pData, puOffset[6], puOffset[7]), 1));
    lo = _mm256_shuffle_ps(a, b, 0x88);
    hi = _mm256_shuffle_ps(a, b, 0xdd);
}

// tex3D<float> of one texture (canFetchLinear3D must hold), its constants ready.
struct Linear3D {
    const float *pData;
    LinearAxis axis[3];
    __m256i row;   // floats per row
    __m256i slice; // floats per slice
};

QUIRAVEL_CUDA_AVX2 Linear3D linear3D(const detail::TextureData *t)
{
    Linear3D r;
    r.pData = reinterpret_cast<const float *>(t->data);
    for (int a = 0; a < 3; ++a)
        r.axis[a] = linearAxisOf(t, a);
    r.row = _mm256_set1_epi32(static_cast<int>(t->pitch / 4));
    r.slice = _mm256_set1_epi32(static_cast<int>(t->slicePitch / 4));
    return r;
}

// tex3D<float>(object, x, y, z) in every lane.
template <int G>
QUIRAVEL_CUDA_AVX2 Floats<G> fetchLinear3D(const Linear3D &t, const Floats<G> &x, const Floats<G> &y, const Floats<G> &z)
{
    Ints<G> y0, y1, z0, z1;
    Floats<G> xFloor, ax, ay, az;
    linearAxis(scaled(x, t.axis[0]), t.axis[0], xFloor, ax);
    linearAxis(scaled(y, t.axis[1]), t.axis[1], y0, y1, ay);
    linearAxis(scaled(z, t.axis[2]), t.axis[2], z0, z1, az);
    const PairStart<G> p = pairStart(xFloor, t.axis[0]);
    const Ints<G> row = repeat<G>(t.row), slice = repeat<G>(t.slice);
    const Ints<G> zo0 = z0 * slice + p.start, zo1 = z1 * slice + p.start, yo0 = y0 * row, yo1 = y1 * row;
    alignas(32) unsigned int auOffset[4][G][8];
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g)
    {
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[0][g]), _mm256_add_epi32(zo0.v[g], yo0.v[g]));
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[1][g]), _mm256_add_epi32(zo0.v[g], yo1.v[g]));
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[2][g]), _mm256_add_epi32(zo1.v[g], yo0.v[g]));
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[3][g]), _mm256_add_epi32(zo1.v[g], yo1.v[g]));
    }
    // The offsets are read back from memory, one load each, rather than extracted lane by lane.
    asm volatile("" : "+m"(auOffset));
    // Row by row, each reduced along x at once.
    Floats<G> rowValue[4];
    _Pragma("GCC unroll 4") for (int r = 0; r < 4; ++r)
    {
        Floats<G> lo, hi;
        _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g) loadPairs(t.pData, auOffset[r][g], lo.v[g], hi.v[g]);
        hi = select(p.bFirst, lo, hi);
        lo = select(p.bSecond, hi, lo);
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

// One row's linear read along x.
template <int G>
QUIRAVEL_CUDA_AVX2 Texels4<G> rowLinear4(const float *pRow, const unsigned int (&auOffset)[G][8], const PairStart<G> &p,
                                         const Floats<G> &ax)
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
        hi.c[c] = select(p.bFirst, lo.c[c], hi.c[c]);
        lo.c[c] = select(p.bSecond, hi.c[c], lo.c[c]);
        out.c[c] = lerp(lo.c[c], hi.c[c], ax);
    }
    return out;
}

// tex2D<float4> of one texture (canFetchLinear2D4 must hold) at one y for every lane, its
// constants and that y's rows and weight ready.
struct Linear2D4 {
    LinearAxis axis;
    const float *pRow0;
    const float *pRow1; // null when both rows are the same
    __m256 wy;
};

QUIRAVEL_CUDA_AVX2 Linear2D4 linear2D4(const detail::TextureData *t, float y)
{
    Linear2D4 r;
    r.axis = linearAxisOf(t, 0);
    int y0, y1;
    float ay;
    detail::linearAxis(y * t->scale[1], t->clampMax[1], y0, y1, ay);
    r.pRow0 = detail::floatRow(t, y0, 0);
    r.pRow1 = y1 == y0 ? nullptr : detail::floatRow(t, y1, 0);
    r.wy = _mm256_set1_ps(ay);
    return r;
}

// tex2D<float4>(object, x, y) in every lane; the components go to out.c[0..3].
template <int G> QUIRAVEL_CUDA_AVX2 Texels4<G> fetchLinear2D4(const Linear2D4 &t, const Floats<G> &x)
{
    Floats<G> xFloor, ax;
    linearAxis(scaled(x, t.axis), t.axis, xFloor, ax);
    const PairStart<G> p = pairStart(xFloor, t.axis);
    alignas(32) unsigned int auOffset[G][8];
    _Pragma("GCC unroll 16") for (int g = 0; g < G; ++g)
        _mm256_store_si256(reinterpret_cast<__m256i *>(auOffset[g]), _mm256_slli_epi32(p.start.v[g], 2));
    asm volatile("" : "+m"(auOffset));
    const Texels4<G> v0 = rowLinear4(t.pRow0, auOffset, p, ax);
    const Texels4<G> v1 = t.pRow1 ? rowLinear4(t.pRow1, auOffset, p, ax) : v0;
    const Floats<G> wy = repeat<G>(t.wy);
    Texels4<G> out;
    _Pragma("GCC unroll 4") for (int c = 0; c < 4; ++c) out.c[c] = lerp(v0.c[c], v1.c[c], wy);
    return out;
}

#undef QUIRAVEL_SIMD_EACH

} // namespace simd
} // namespace quiravelCuda

#endif
