#pragma once

// Device-side language of the CPU-backed CUDA runtime: the qualifiers map to plain C++,
// the built-in index variables are per executing thread, and texture objects are read by
// tex1Dfetch / tex1D / tex2D / tex3D with CUDA's addressing and filtering rules.
//
// Not provided, on purpose: __shared__ and __syncthreads(). The launch helper runs all the
// threads of a block one after another on one pool thread, so a barrier inside a block
// cannot be honoured; quiravel's kernels are written without shared memory and barriers,
// and a kernel that uses them fails to compile here instead of misbehaving.

#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "quiravelCudaTypes.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __restrict__ __restrict
#define __launch_bounds__(...)

// threadIdx, blockIdx, blockDim and gridDim of the kernel thread being executed by the
// calling OS thread. Initial-exec TLS keeps each access a single segment-relative load.
// Each source file has its own copy, set by the launches it instantiates and read by its
// kernels (kernels, their device functions and their launches share a file, as in CUDA
// without relocatable device code). With internal linkage and no address taken, no pointer
// a kernel follows can reach them: the thread loop's index stores do not force the kernel to
// reload what it read through pointers (texture descriptors, sizes).
#define QUIRAVEL_CUDA_BUILTIN static __thread __attribute__((tls_model("initial-exec"), unused))
QUIRAVEL_CUDA_BUILTIN uint3 threadIdx;
QUIRAVEL_CUDA_BUILTIN uint3 blockIdx;
QUIRAVEL_CUDA_BUILTIN uint3 blockDim;
QUIRAVEL_CUDA_BUILTIN uint3 gridDim;
#undef QUIRAVEL_CUDA_BUILTIN
static constexpr int warpSize = 32;

// ---------------------------------------------------------------------------------------
// Intrinsics used by quiravel's kernels.
inline unsigned int __umul24(unsigned int a, unsigned int b)
{
    return (a & 0xffffffu) * (b & 0xffffffu);
}
inline int __mul24(int a, int b)
{
    return static_cast<int>(static_cast<unsigned int>((a << 8) >> 8) *
                            static_cast<unsigned int>((b << 8) >> 8));
}
inline unsigned int __umulhi(unsigned int a, unsigned int b)
{
    return static_cast<unsigned int>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b)
{
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
// a x b + c with one rounding to float, as CUDA's: one instruction in the kernels' AVX2
// build, the C library's fmaf in the baseline one. (Rounding the exact double product plus c
// first to double then to float would be wrong when the double sum lands on a float midpoint.)
inline float __fmaf_rn(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }
inline float __fdividef(float a, float b) { return a / b; }
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __powf(float a, float b) { return std::pow(a, b); }
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline unsigned int __float2uint_rz(float x) { return static_cast<unsigned int>(x); }

// ---------------------------------------------------------------------------------------
// Texture objects.
namespace quiravelCuda {
namespace detail {

// What a cudaTextureObject_t points to; built by cudaCreateTextureObject.
struct TextureData {
    const unsigned char *data;
    size_t pitch;      // bytes per row
    size_t slicePitch; // bytes per slice
    int size[3];       // elements per axis, each at least 1
    float fsize[3];
    size_t elements; // linear resources: element count (tex1Dfetch bound)
    int channels;    // 1, 2 or 4
    int componentBytes;
    int kind; // cudaChannelFormatKind
    int elementBytes;
    int address[3];
    int filter;
    int readMode;
    int normalized;
    // 32-bit float components (one or four) and clamp addressing on every axis: the reads
    // of quiravel's kernels (volumes, transfer functions) take an inlined fast path.
    int fastPath;
    float scale[3];    // size per axis for normalised coordinates, else 1
    float clampMax[3]; // size - 1 per axis
    float border[4];
};
enum {
    FastNone,
    FastPoint1,
    FastPoint1Normalized,
    FastLinear1,
    FastPoint4,
    FastPoint4Normalized,
    FastLinear4
};

inline const TextureData *texture(cudaTextureObject_t t)
{
    return reinterpret_cast<const TextureData *>(static_cast<uintptr_t>(t));
}

// Counts every write into an array (queued or done) and every array made or freed: what a
// kernel's CPU path derives from a texture's array and keeps between launches is stale once
// the count moves.
unsigned long long arrayContentsGeneration();

// floor() to int for texture coordinates; NaN and huge values end up clamped by the caller.
inline int floorToInt(float c)
{
    c = c > -1.0e9f ? (c < 1.0e9f ? c : 1.0e9f) : -1.0e9f; // NaN gives -1e9
    const int i = static_cast<int>(c);
    return (static_cast<float>(i) > c) ? i - 1 : i;
}

// Applies the address mode to a whole texel index; false when a border texel is meant.
inline bool addressIndex(int &i, int n, int mode, bool normalized)
{
    if (mode == cudaAddressModeBorder)
        return i >= 0 && i < n;
    if (normalized && mode == cudaAddressModeWrap) {
        i %= n;
        if (i < 0)
            i += n;
        return true;
    }
    if (normalized && mode == cudaAddressModeMirror) {
        const int period = 2 * n;
        int m = i % period;
        if (m < 0)
            m += period;
        i = m < n ? m : period - 1 - m;
        return true;
    }
    i = i < 0 ? 0 : (i >= n ? n - 1 : i); // clamp (and wrap/mirror on unnormalised coordinates)
    return true;
}

// The texel coordinate along one axis (unnormalised, before filtering).
inline float axisCoordinate(const TextureData *t, int axis, float c)
{
    if (!t->normalized)
        return c;
    if (t->address[axis] == cudaAddressModeWrap)
        c -= std::floor(c);
    else if (t->address[axis] == cudaAddressModeMirror) {
        const float f = std::floor(c);
        c -= f;
        if (static_cast<long long>(f) & 1)
            c = 1.0f - c;
    }
    return c * t->fsize[axis];
}

inline const unsigned char *texelAddress(const TextureData *t, int x, int y, int z)
{
    return t->data + static_cast<size_t>(z) * t->slicePitch + static_cast<size_t>(y) * t->pitch +
           static_cast<size_t>(x) * static_cast<size_t>(t->elementBytes);
}

inline float componentToFloat(const TextureData *t, const unsigned char *p)
{
    const bool normalize = t->readMode == cudaReadModeNormalizedFloat;
    switch (t->kind * 8 + t->componentBytes) {
    case cudaChannelFormatKindFloat * 8 + 4: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case cudaChannelFormatKindUnsigned * 8 + 1:
        return normalize ? *p / 255.0f : float(*p);
    case cudaChannelFormatKindSigned * 8 + 1: {
        const float v = float(static_cast<signed char>(*p));
        return normalize ? fmaxf(v / 127.0f, -1.0f) : v;
    }
    case cudaChannelFormatKindUnsigned * 8 + 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return normalize ? v / 65535.0f : float(v);
    }
    case cudaChannelFormatKindSigned * 8 + 2: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return normalize ? fmaxf(v / 32767.0f, -1.0f) : float(v);
    }
    case cudaChannelFormatKindUnsigned * 8 + 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return float(v);
    }
    case cudaChannelFormatKindSigned * 8 + 4: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return float(v);
    }
    default:
        return 0.0f;
    }
}

inline long long componentToInt(const TextureData *t, const unsigned char *p)
{
    switch (t->kind * 8 + t->componentBytes) {
    case cudaChannelFormatKindUnsigned * 8 + 1:
        return *p;
    case cudaChannelFormatKindSigned * 8 + 1:
        return static_cast<signed char>(*p);
    case cudaChannelFormatKindUnsigned * 8 + 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case cudaChannelFormatKindSigned * 8 + 2: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case cudaChannelFormatKindUnsigned * 8 + 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case cudaChannelFormatKindSigned * 8 + 4: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    default:
        return static_cast<long long>(componentToFloat(t, p));
    }
}

// One texel as four floats (absent components read 0), or the border colour.
inline float4 texelFloat4(const TextureData *t, int x, int y, int z)
{
    bool inside = addressIndex(x, t->size[0], t->address[0], t->normalized);
    inside = addressIndex(y, t->size[1], t->address[1], t->normalized) && inside;
    inside = addressIndex(z, t->size[2], t->address[2], t->normalized) && inside;
    if (!inside)
        return make_float4(t->border[0], t->border[1], t->border[2], t->border[3]);
    const unsigned char *p = texelAddress(t, x, y, z);
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int c = 0; c < t->channels; ++c)
        v[c] = componentToFloat(t, p + c * t->componentBytes);
    return make_float4(v[0], v[1], v[2], v[3]);
}

// Filter weights are held, as by the texture hardware, in fixed point with 8 fractional
// bits (CUDA programming guide, "Linear Filtering"): the CPU result matches the GPU's.
// (f lies in [0, 1]: truncation is the floor.)
inline float filterWeight(float f)
{
    return static_cast<float>(static_cast<int>(f * 256.0f + 0.5f)) * (1.0f / 256.0f);
}

inline float lerp(float a, float b, float w) { return a + w * (b - a); }
inline float4 lerp(const float4 &a, const float4 &b, float w)
{
    return make_float4(lerp(a.x, b.x, w), lerp(a.y, b.y, w), lerp(a.z, b.z, w),
                       lerp(a.w, b.w, w));
}

// ---- Fast paths: 32-bit float components (one or four) and clamp addressing on every
// axis, normalised or not. These are inlined into kernels; everything else goes through the
// generic code below them, which is kept out of line.

inline float clampCoordinate(float c, float hi)
{
    c = c > 0.0f ? c : 0.0f; // NaN gives 0
    return c < hi ? c : hi;
}

inline const float *floatRow(const TextureData *t, int y, int z)
{
    return reinterpret_cast<const float *>(t->data + static_cast<size_t>(z) * t->slicePitch +
                                           static_cast<size_t>(y) * t->pitch);
}

template <int C> struct FloatTexel;
template <> struct FloatTexel<1> {
    using Type = float;
    static float load(const float *row, size_t x) { return row[x]; }
};
template <> struct FloatTexel<4> {
    using Type = float4;
    static float4 load(const float *row, size_t x)
    {
        const float *p = row + 4 * x;
        return make_float4(p[0], p[1], p[2], p[3]);
    }
};

// Point sampling: clamping the coordinate to [0, size - 1] before truncation is the same
// as clamping floor(c).
template <int C, bool Normalized>
inline typename FloatTexel<C>::Type fetchFastPoint(const TextureData *t, float x, float y, float z)
{
    if (Normalized) {
        x *= t->scale[0];
        y *= t->scale[1];
        z *= t->scale[2];
    }
    // Non-negative after the clamp: straight to 64-bit offsets.
    const size_t ix = static_cast<size_t>(static_cast<long long>(clampCoordinate(x, t->clampMax[0])));
    const size_t iy = static_cast<size_t>(static_cast<long long>(clampCoordinate(y, t->clampMax[1])));
    const size_t iz = static_cast<size_t>(static_cast<long long>(clampCoordinate(z, t->clampMax[2])));
    const float *row = reinterpret_cast<const float *>(t->data + iz * t->slicePitch + iy * t->pitch);
    return FloatTexel<C>::load(row, ix);
}

// The two texel indices and the weight of a linear fetch along one clamped axis.
inline void linearAxis(float c, float hi, int &i0, int &i1, float &w)
{
    float b = c - 0.5f;
    b = b > -1.0f ? b : -1.0f; // beyond one texel outside, both texels are the edge one
    b = b < hi + 1.0f ? b : hi + 1.0f;
    int i = static_cast<int>(b);
    if (static_cast<float>(i) > b)
        --i;
    w = filterWeight(b - static_cast<float>(i));
    const int last = static_cast<int>(hi);
    i0 = i < 0 ? 0 : (i > last ? last : i);
    i1 = i + 1 > last ? last : i + 1;
}

template <int C>
inline typename FloatTexel<C>::Type fetchFastLinear(const TextureData *t, float x, float y, float z,
                                                    int dims)
{
    using L = FloatTexel<C>;
    int x0, x1, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
    float ax, ay = 0.0f, az = 0.0f;
    linearAxis(x * t->scale[0], t->clampMax[0], x0, x1, ax);
    if (dims > 1)
        linearAxis(y * t->scale[1], t->clampMax[1], y0, y1, ay);
    const float *r00 = floatRow(t, y0, 0), *r10 = floatRow(t, y1, 0);
    auto v = lerp(lerp(L::load(r00, x0), L::load(r00, x1), ax), lerp(L::load(r10, x0), L::load(r10, x1), ax), ay);
    if (dims > 2) {
        linearAxis(z * t->scale[2], t->clampMax[2], z0, z1, az);
        r00 = floatRow(t, y0, z0);
        r10 = floatRow(t, y1, z0);
        const float *r01 = floatRow(t, y0, z1), *r11 = floatRow(t, y1, z1);
        const auto v0 = lerp(lerp(L::load(r00, x0), L::load(r00, x1), ax),
                             lerp(L::load(r10, x0), L::load(r10, x1), ax), ay);
        const auto v1 = lerp(lerp(L::load(r01, x0), L::load(r01, x1), ax),
                             lerp(L::load(r11, x0), L::load(r11, x1), ax), ay);
        v = lerp(v0, v1, az);
    }
    return v;
}

// ---- Generic path: every format, address mode and filter.

__attribute__((noinline, cold)) inline float4 fetchGeneric(const TextureData *t, float x, float y, float z,
                                                     int dims)
{
    const float cx = axisCoordinate(t, 0, x);
    const float cy = dims > 1 ? axisCoordinate(t, 1, y) : 0.0f;
    const float cz = dims > 2 ? axisCoordinate(t, 2, z) : 0.0f;
    if (t->filter == cudaFilterModePoint)
        return texelFloat4(t, floorToInt(cx), floorToInt(cy), floorToInt(cz));
    const float bx = cx - 0.5f, by = cy - 0.5f, bz = cz - 0.5f;
    const int ix = floorToInt(bx), iy = dims > 1 ? floorToInt(by) : 0,
              iz = dims > 2 ? floorToInt(bz) : 0;
    const float ax = filterWeight(bx - ix);
    float4 v = lerp(texelFloat4(t, ix, iy, iz), texelFloat4(t, ix + 1, iy, iz), ax);
    if (dims > 1) {
        const float ay = filterWeight(by - iy);
        v = lerp(v, lerp(texelFloat4(t, ix, iy + 1, iz), texelFloat4(t, ix + 1, iy + 1, iz), ax), ay);
        if (dims > 2) {
            const float az = filterWeight(bz - iz);
            const float4 w0 =
                lerp(texelFloat4(t, ix, iy, iz + 1), texelFloat4(t, ix + 1, iy, iz + 1), ax);
            const float4 w1 = lerp(texelFloat4(t, ix, iy + 1, iz + 1),
                                   texelFloat4(t, ix + 1, iy + 1, iz + 1), ax);
            v = lerp(v, lerp(w0, w1, ay), az);
        }
    }
    return v;
}

// Point or linear fetch of up to three coordinates as float (the first component) or
// float4 (absent components 0).
template <class F> F fetch(const TextureData *t, float x, float y, float z, int dims);

template <> inline float fetch<float>(const TextureData *t, float x, float y, float z, int dims)
{
    if (__builtin_expect(t->fastPath == FastPoint1, 1)) // the blends' reads first
        return fetchFastPoint<1, false>(t, x, dims > 1 ? y : 0.0f, dims > 2 ? z : 0.0f);
    switch (t->fastPath) {
    case FastPoint1:
        return fetchFastPoint<1, false>(t, x, dims > 1 ? y : 0.0f, dims > 2 ? z : 0.0f);
    case FastPoint1Normalized:
        return fetchFastPoint<1, true>(t, x, dims > 1 ? y : 0.0f, dims > 2 ? z : 0.0f);
    case FastLinear1:
        return fetchFastLinear<1>(t, x, y, z, dims);
    default:
        return fetchGeneric(t, x, y, z, dims).x;
    }
}

template <> inline float4 fetch<float4>(const TextureData *t, float x, float y, float z, int dims)
{
    switch (t->fastPath) {
    case FastPoint4:
        return fetchFastPoint<4, false>(t, x, dims > 1 ? y : 0.0f, dims > 2 ? z : 0.0f);
    case FastPoint4Normalized:
        return fetchFastPoint<4, true>(t, x, dims > 1 ? y : 0.0f, dims > 2 ? z : 0.0f);
    case FastLinear4:
        return fetchFastLinear<4>(t, x, y, z, dims);
    default:
        return fetchGeneric(t, x, y, z, dims);
    }
}

// Raw integer components of one point-sampled texel (element-type reads of integer data).
inline void fetchInt(const TextureData *t, float x, float y, float z, int dims, long long out[4])
{
    int ix = floorToInt(axisCoordinate(t, 0, x));
    int iy = dims > 1 ? floorToInt(axisCoordinate(t, 1, y)) : 0;
    int iz = dims > 2 ? floorToInt(axisCoordinate(t, 2, z)) : 0;
    out[0] = out[1] = out[2] = out[3] = 0;
    bool inside = addressIndex(ix, t->size[0], t->address[0], t->normalized);
    inside = addressIndex(iy, t->size[1], t->address[1], t->normalized) && inside;
    inside = addressIndex(iz, t->size[2], t->address[2], t->normalized) && inside;
    if (!inside)
        return;
    const unsigned char *p = texelAddress(t, ix, iy, iz);
    for (int c = 0; c < t->channels; ++c)
        out[c] = componentToInt(t, p + c * t->componentBytes);
}

// What a tex* call returns: floats are filtered or converted, integers are raw.
template <class T> struct TexelResult;
template <> struct TexelResult<float> {
    static constexpr bool isFloat = true;
    static float fromFloat4(const float4 &v) { return v.x; }
};
template <> struct TexelResult<float1> {
    static constexpr bool isFloat = true;
    static float1 fromFloat4(const float4 &v) { return make_float1(v.x); }
};
template <> struct TexelResult<float2> {
    static constexpr bool isFloat = true;
    static float2 fromFloat4(const float4 &v) { return make_float2(v.x, v.y); }
};
template <> struct TexelResult<float4> {
    static constexpr bool isFloat = true;
    static float4 fromFloat4(const float4 &v) { return v; }
};
#define QUIRAVEL_CUDA_INT_RESULT(T, S)                                                       \
    template <> struct TexelResult<T> {                                                      \
        static constexpr bool isFloat = false;                                               \
        static T fromInt(const long long *v) { return static_cast<T>(v[0]); }                \
    };                                                                                       \
    template <> struct TexelResult<S##2> {                                                   \
        static constexpr bool isFloat = false;                                               \
        static S##2 fromInt(const long long *v) { return make_##S##2(static_cast<T>(v[0]), static_cast<T>(v[1])); }   \
    };                                                                                       \
    template <> struct TexelResult<S##4> {                                                   \
        static constexpr bool isFloat = false;                                               \
        static S##4 fromInt(const long long *v)                                              \
        {                                                                                    \
            return make_##S##4(static_cast<T>(v[0]), static_cast<T>(v[1]), static_cast<T>(v[2]), \
                               static_cast<T>(v[3]));                          \
        }                                                                                    \
    };
QUIRAVEL_CUDA_INT_RESULT(signed char, char)
QUIRAVEL_CUDA_INT_RESULT(unsigned char, uchar)
QUIRAVEL_CUDA_INT_RESULT(short, short)
QUIRAVEL_CUDA_INT_RESULT(unsigned short, ushort)
QUIRAVEL_CUDA_INT_RESULT(int, int)
QUIRAVEL_CUDA_INT_RESULT(unsigned int, uint)
#undef QUIRAVEL_CUDA_INT_RESULT

template <class T> inline T texFetch(cudaTextureObject_t obj, float x, float y, float z, int dims)
{
    const TextureData *t = texture(obj);
    if constexpr (TexelResult<T>::isFloat) {
        if constexpr (std::is_same<T, float>::value)
            return fetch<float>(t, x, y, z, dims);
        else
            return TexelResult<T>::fromFloat4(fetch<float4>(t, x, y, z, dims));
    } else {
        long long v[4];
        fetchInt(t, x, y, z, dims, v);
        return TexelResult<T>::fromInt(v);
    }
}

// ---- Whole coordinates, as kernels that index voxels pass them. CUDA's tex* take floats, so
// an integer i reads what float(i) reads: with sizes below 2^24, texel i clamped. Single float
// components with clamp addressing and unnormalised coordinates (the volume blends' reads)
// index with i directly. The descriptor is read before the dispatch on its kind: in a
// kernel's thread loop these reads, and the row addressing of coordinates the loop's threads
// share, then happen once per loop (the sizes are integers, which a kernel's float stores
// cannot alias).
struct PointTexture {
    const unsigned char *data;
    size_t pitch;
    size_t slicePitch;
    int last[3]; // size - 1 per axis
    explicit PointTexture(const TextureData *t)
        : data(t->data), pitch(t->pitch), slicePitch(t->slicePitch),
          last{t->size[0] - 1, t->size[1] - 1, t->size[2] - 1}
    {
    }
    float at(size_t x, size_t y, size_t z) const
    {
        return reinterpret_cast<const float *>(data + z * slicePitch + y * pitch)[x];
    }
};

template <class I> inline size_t pointIndex(I i, int last)
{
    if constexpr (std::is_signed<I>::value)
        if (i < 0)
            return 0;
    return static_cast<size_t>(i) < static_cast<size_t>(last) ? static_cast<size_t>(i)
                                                              : static_cast<size_t>(last);
}

template <class T, class I>
inline T texFetchWhole(cudaTextureObject_t obj, I x, I y, I z, int dims)
{
    if constexpr (std::is_same<T, float>::value) {
        const TextureData *t = texture(obj);
        const PointTexture point(t);
        if (__builtin_expect(t->fastPath == FastPoint1, 1))
            return point.at(pointIndex(x, point.last[0]), pointIndex(y, point.last[1]),
                            pointIndex(z, point.last[2]));
    }
    return texFetch<T>(obj, float(x), float(y), float(z), dims);
}

template <class I>
using IfWhole = typename std::enable_if<std::is_integral<I>::value, int>::type;

} // namespace detail
} // namespace quiravelCuda

template <class T, class I, quiravelCuda::detail::IfWhole<I> = 0>
inline T tex3D(cudaTextureObject_t obj, I x, I y, I z)
{
    return quiravelCuda::detail::texFetchWhole<T>(obj, x, y, z, 3);
}
template <class T, class I, quiravelCuda::detail::IfWhole<I> = 0>
inline T tex2D(cudaTextureObject_t obj, I x, I y)
{
    return quiravelCuda::detail::texFetchWhole<T>(obj, x, y, I(0), 2);
}
template <class T, class I, quiravelCuda::detail::IfWhole<I> = 0> inline T tex1D(cudaTextureObject_t obj, I x)
{
    return quiravelCuda::detail::texFetchWhole<T>(obj, x, I(0), I(0), 1);
}
template <class T> inline T tex3D(cudaTextureObject_t obj, float x, float y, float z)
{
    return quiravelCuda::detail::texFetch<T>(obj, x, y, z, 3);
}
template <class T> inline T tex2D(cudaTextureObject_t obj, float x, float y)
{
    return quiravelCuda::detail::texFetch<T>(obj, x, y, 0.0f, 2);
}
template <class T> inline T tex1D(cudaTextureObject_t obj, float x)
{
    return quiravelCuda::detail::texFetch<T>(obj, x, 0.0f, 0.0f, 1);
}
// Element x of a linear-memory texture; outside the resource the result is 0.
template <class T> inline T tex1Dfetch(cudaTextureObject_t obj, int x)
{
    using namespace quiravelCuda::detail;
    const TextureData *t = texture(obj);
    if (x < 0 || static_cast<size_t>(x) >= t->elements) {
        if constexpr (TexelResult<T>::isFloat)
            return TexelResult<T>::fromFloat4(make_float4(0.0f, 0.0f, 0.0f, 0.0f));
        else {
            const long long zero[4] = {0, 0, 0, 0};
            return TexelResult<T>::fromInt(zero);
        }
    }
    const unsigned char *p = t->data + static_cast<size_t>(x) * t->elementBytes;
    if constexpr (TexelResult<T>::isFloat) {
        float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int c = 0; c < t->channels; ++c)
            v[c] = componentToFloat(t, p + c * t->componentBytes);
        return TexelResult<T>::fromFloat4(make_float4(v[0], v[1], v[2], v[3]));
    } else {
        long long v[4] = {0, 0, 0, 0};
        for (int c = 0; c < t->channels; ++c)
            v[c] = componentToInt(t, p + c * t->componentBytes);
        return TexelResult<T>::fromInt(v);
    }
}
