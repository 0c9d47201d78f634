// The blending kernels of the GPU volume slots and their launches. Written
// once in CUDA C++: nvcc compiles this file when QUIRAVEL_CUDA=ON, the C++ compiler against
// quiravel's CPU runtime otherwise.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "render/quiravelCudaBufferContext.h"

#include <cuda_runtime.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(QUIRAVEL_CPU_CUDA) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

constexpr unsigned int kThreadsPerBlock = 256;

// The voxel count of a blend, W' (the row width of the destination in floats), H' and W' x H',
// with exact 64-bit reciprocals of W' and W' x H': for every 32-bit n and 2 <= d < 2^32,
// floor(c n / 2^64) with c = ceil(2^64 / d) is n / d (Lemire, Kaser and Kurz, 2019). A
// divisor of 1 is carried as c = 0. The kernels so decode a linear index without a division.
struct BlendShape {
    unsigned int uVoxels;
    unsigned int uWidth;
    unsigned int uHeight;
    unsigned int uSlice;
    unsigned long long uWidthInverse;
    unsigned long long uSliceInverse;
    // CPU runtime: each block's first thread blends the whole block (blendBlock).
    bool bWholeBlocks;
};

unsigned long long exactInverse(unsigned int d) { return d > 1 ? ~0ull / d + 1 : 0; }

__device__ __forceinline__ unsigned int divide(unsigned int n, unsigned long long c)
{
    return c ? static_cast<unsigned int>(__umul64hi(c, n)) : n;
}

// Row y of slice z of the destination; byte offsets in 64 bits, as a slice pitch times the
// depth may pass 4 GiB.
__device__ __forceinline__ float *destinationRow(const cudaPitchedPtr &ptrVolumeDst, unsigned int y,
                                                 unsigned int z)
{
    return reinterpret_cast<float *>(static_cast<char *>(ptrVolumeDst.ptr) +
                                     static_cast<size_t>(z) * (ptrVolumeDst.pitch * ptrVolumeDst.ysize) +
                                     static_cast<size_t>(y) * ptrVolumeDst.pitch);
}

// This thread's voxel, in linear order over the whole volume, blended into the destination:
// dst = w x source (replace) or fma(w, source, dst) (add). The block's first voxel is decoded
// once for all its threads, and a thread in the block's first or second row needs no decoding
// of its own. Every thread fetches in both rows and keeps the fetch of its own (off its row a
// coordinate clamps to the row's last voxel, which the texture cache holds): the coordinates
// of the two fetches differ between a block's threads in x alone, so where the threads run as
// a loop (the CPU runtime) the rows' addressing is done once per block. Fetches are clamped,
// so any thread may fetch; only threads on a voxel store.
template <bool Add>
__device__ __forceinline__ void blendThread(const cudaPitchedPtr &ptrVolumeDst, float fWeight,
                                            cudaTextureObject_t texVolume, const BlendShape &shape)
{
    const unsigned int uBlock = __umul24(blockIdx.y, gridDim.x) + blockIdx.x;
    const unsigned int uFirst = __umul24(uBlock, blockDim.x);
    const unsigned int uIndex = uFirst + threadIdx.x;
    const unsigned int z0 = divide(uFirst, shape.uSliceInverse);
    const unsigned int r0 = uFirst - z0 * shape.uSlice;
    const unsigned int y0 = divide(r0, shape.uWidthInverse);
    unsigned int x = r0 - y0 * shape.uWidth + threadIdx.x; // < W' + 1024
    // Point sampling at a whole coordinate returns exactly that voxel.
    const float fFirst = tex3D<float>(texVolume, x, y0, z0);
    const float fSecond = tex3D<float>(texVolume, x - shape.uWidth, y0 + 1, z0);
    float fSource;
    float *pRow;
    if (x < shape.uWidth) {
        fSource = fFirst;
        pRow = destinationRow(ptrVolumeDst, y0, z0);
    } else if (x - shape.uWidth < shape.uWidth && y0 + 1 < shape.uHeight) {
        x -= shape.uWidth;
        fSource = fSecond;
        pRow = destinationRow(ptrVolumeDst, y0 + 1, z0);
    } else {
        const unsigned int z = divide(uIndex, shape.uSliceInverse);
        const unsigned int r = uIndex - z * shape.uSlice;
        const unsigned int y = divide(r, shape.uWidthInverse);
        x = r - y * shape.uWidth;
        fSource = tex3D<float>(texVolume, x, y, z);
        pRow = destinationRow(ptrVolumeDst, y, z);
    }
    if (uIndex >= shape.uVoxels)
        return;
    float *pDst = pRow + x;
    *pDst = Add ? __fmaf_rn(fWeight, fSource, *pDst) : fWeight * fSource;
}

#if defined(QUIRAVEL_CPU_CUDA)
// The CPU runtime runs a block's threads one after another on one core: its first thread
// blends the block's whole run of voxels, row piece by row piece, eight at a time, and the
// others have nothing left to do. Each voxel gets what its own thread would store, w x v
// or one fused multiply-add, so the blend is the same to the bit.
template <bool Add> void blendSpanScalar(float *pDst, const float *pSource, unsigned int uCount, float fWeight)
{
    for (unsigned int i = 0; i < uCount; ++i)
        pDst[i] = Add ? __fmaf_rn(fWeight, pSource[i], pDst[i]) : fWeight * pSource[i];
}

#if defined(__x86_64__) && defined(__GNUC__)
template <bool Add>
__attribute__((target("avx2,fma"))) void blendSpanAvx2(float *pDst, const float *pSource, unsigned int uCount,
                                                       float fWeight)
{
    const __m256 vWeight = _mm256_set1_ps(fWeight);
    unsigned int i = 0;
    for (; i + 8 <= uCount; i += 8) {
        const __m256 vSource = _mm256_loadu_ps(pSource + i);
        _mm256_storeu_ps(pDst + i, Add ? _mm256_fmadd_ps(vWeight, vSource, _mm256_loadu_ps(pDst + i))
                                       : _mm256_mul_ps(vWeight, vSource));
    }
    for (; i < uCount; ++i)
        pDst[i] = Add ? __builtin_fmaf(fWeight, pSource[i], pDst[i]) : fWeight * pSource[i];
}
#endif

// Whether the blocks' first threads may blend whole blocks: the source is a point-sampled
// float texture at least as wide as the destination's rows, so no x coordinate clamps (y and
// z clamp as the fetch does), and QUIRAVEL_BLEND_BLOCKS is not 0.
bool blendsWholeBlocks(cudaTextureObject_t texVolume, unsigned int uWidth)
{
    const quiravelCuda::detail::TextureData *t = quiravelCuda::detail::texture(texVolume);
    const char *pValue = std::getenv("QUIRAVEL_BLEND_BLOCKS");
    return !(pValue && std::strcmp(pValue, "0") == 0) && t && t->fastPath == quiravelCuda::detail::FastPoint1 &&
           static_cast<unsigned int>(t->size[0]) >= uWidth;
}

// The block's voxels uFirst to uFirst + uCount (those of the volume). Inlined into the
// thread loop, so that no thread copies the arguments for it.
template <bool Add>
__device__ __forceinline__ void blendBlock(const cudaPitchedPtr &ptrVolumeDst, float fWeight,
                                          cudaTextureObject_t texVolume, const BlendShape &shape,
                                          unsigned int uFirst, unsigned int uCount)
{
    const quiravelCuda::detail::TextureData *t = quiravelCuda::detail::texture(texVolume);
    if (uFirst >= shape.uVoxels)
        return;
    unsigned int uLeft = uCount < shape.uVoxels - uFirst ? uCount : shape.uVoxels - uFirst;
    unsigned int z = divide(uFirst, shape.uSliceInverse);
    const unsigned int r = uFirst - z * shape.uSlice;
    unsigned int y = divide(r, shape.uWidthInverse);
    unsigned int x = r - y * shape.uWidth;
    const unsigned int uLastY = static_cast<unsigned int>(t->size[1] - 1);
    const unsigned int uLastZ = static_cast<unsigned int>(t->size[2] - 1);
#if defined(__x86_64__) && defined(__GNUC__)
    const bool bAvx2 = quiravelCuda::detail::useAvx2Kernels();
#endif
    while (uLeft > 0) {
        const unsigned int uSpan = shape.uWidth - x < uLeft ? shape.uWidth - x : uLeft;
        const float *pSource = quiravelCuda::detail::floatRow(t, static_cast<int>(y < uLastY ? y : uLastY),
                                                              static_cast<int>(z < uLastZ ? z : uLastZ)) + x;
        float *pDst = destinationRow(ptrVolumeDst, y, z) + x;
#if defined(__x86_64__) && defined(__GNUC__)
        if (bAvx2)
            blendSpanAvx2<Add>(pDst, pSource, uSpan, fWeight);
        else
#endif
            blendSpanScalar<Add>(pDst, pSource, uSpan, fWeight);
        uLeft -= uSpan;
        x = 0;
        if (++y == shape.uHeight) {
            y = 0;
            ++z;
        }
    }
}
#endif

template <bool Add>
__device__ __forceinline__ void blendKernel(const cudaPitchedPtr &ptrVolumeDst, float fWeight,
                                            cudaTextureObject_t texVolume, const BlendShape &shape)
{
#if defined(QUIRAVEL_CPU_CUDA)
    if (shape.bWholeBlocks) {
        if (threadIdx.x == 0)
            blendBlock<Add>(ptrVolumeDst, fWeight, texVolume, shape,
                            __umul24(__umul24(blockIdx.y, gridDim.x) + blockIdx.x, blockDim.x), blockDim.x);
        return;
    }
#endif
    blendThread<Add>(ptrVolumeDst, fWeight, texVolume, shape);
}


// The spread's steps for one voxel: the run's value x = a v0 + b v1 (one fused multiply-add),
// then the running mean and the second accumulator (quiravelCudaBufferContext.h).
struct SpreadFactors {
    float fFirst;
    float fSecond;
    float fShare;
    float fSquareShare;
};

template <bool Add>
__device__ __forceinline__ void spreadVoxel(float *pMean, float *pSquares, float v0, float v1,
                                            const SpreadFactors &f)
{
    const float x = __fmaf_rn(f.fFirst, v0, f.fSecond * v1);
    if (!Add) {
        *pMean = x;
        *pSquares = 0.0f;
        return;
    }
    const float fMean = *pMean;
    const float d = x - fMean;
    *pMean = __fmaf_rn(f.fShare, d, fMean);
    *pSquares = __fmaf_rn(f.fSquareShare * d, d, *pSquares);
}

// One voxel per thread, in linear order over the volume.
template <bool Add>
__device__ __forceinline__ void spreadThread(const cudaPitchedPtr &ptrMean, const cudaPitchedPtr &ptrSquares,
                                             cudaTextureObject_t texFirst, cudaTextureObject_t texSecond,
                                             const SpreadFactors &f, const BlendShape &shape)
{
    const unsigned int uIndex =
        __umul24(__umul24(blockIdx.y, gridDim.x) + blockIdx.x, blockDim.x) + threadIdx.x;
    if (uIndex >= shape.uVoxels)
        return;
    const unsigned int z = divide(uIndex, shape.uSliceInverse);
    const unsigned int r = uIndex - z * shape.uSlice;
    const unsigned int y = divide(r, shape.uWidthInverse);
    const unsigned int x = r - y * shape.uWidth;
    const float v0 = tex3D<float>(texFirst, x, y, z);
    const float v1 = tex3D<float>(texSecond, x, y, z);
    spreadVoxel<Add>(destinationRow(ptrMean, y, z) + x, destinationRow(ptrSquares, y, z) + x, v0, v1, f);
}

#if defined(QUIRAVEL_CPU_CUDA)
// As the blends: the block's first thread does the block's voxels, row piece by row piece,
// each voxel with the operations its own thread does.
template <bool Add>
void spreadSpanScalar(float *pMean, float *pSquares, const float *pFirst, const float *pSecond, unsigned int uCount,
                      const SpreadFactors &f)
{
    for (unsigned int i = 0; i < uCount; ++i)
        spreadVoxel<Add>(pMean + i, pSquares + i, pFirst[i], pSecond[i], f);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <bool Add>
__attribute__((target("avx2,fma"))) void spreadSpanAvx2(float *pMean, float *pSquares, const float *pFirst,
                                                        const float *pSecond, unsigned int uCount,
                                                        const SpreadFactors &f)
{
    const __m256 vFirst = _mm256_set1_ps(f.fFirst), vSecond = _mm256_set1_ps(f.fSecond);
    const __m256 vShare = _mm256_set1_ps(f.fShare), vSquareShare = _mm256_set1_ps(f.fSquareShare);
    unsigned int i = 0;
    for (; i + 8 <= uCount; i += 8) {
        const __m256 x = _mm256_fmadd_ps(vFirst, _mm256_loadu_ps(pFirst + i),
                                         _mm256_mul_ps(vSecond, _mm256_loadu_ps(pSecond + i)));
        if (!Add) {
            _mm256_storeu_ps(pMean + i, x);
            _mm256_storeu_ps(pSquares + i, _mm256_setzero_ps());
            continue;
        }
        const __m256 vMean = _mm256_loadu_ps(pMean + i);
        const __m256 d = _mm256_sub_ps(x, vMean);
        _mm256_storeu_ps(pMean + i, _mm256_fmadd_ps(vShare, d, vMean));
        _mm256_storeu_ps(pSquares + i,
                         _mm256_fmadd_ps(_mm256_mul_ps(vSquareShare, d), d, _mm256_loadu_ps(pSquares + i)));
    }
    for (; i < uCount; ++i) {
        const float x = __builtin_fmaf(f.fFirst, pFirst[i], f.fSecond * pSecond[i]);
        if (!Add) {
            pMean[i] = x;
            pSquares[i] = 0.0f;
            continue;
        }
        const float d = x - pMean[i];
        pMean[i] = __builtin_fmaf(f.fShare, d, pMean[i]);
        pSquares[i] = __builtin_fmaf(f.fSquareShare * d, d, pSquares[i]);
    }
}
#endif

template <bool Add>
__device__ __forceinline__ void spreadBlock(const cudaPitchedPtr &ptrMean, const cudaPitchedPtr &ptrSquares,
                                           cudaTextureObject_t texFirst, cudaTextureObject_t texSecond,
                                           const SpreadFactors &f, const BlendShape &shape, unsigned int uFirst,
                                           unsigned int uCount)
{
    const quiravelCuda::detail::TextureData *t0 = quiravelCuda::detail::texture(texFirst);
    const quiravelCuda::detail::TextureData *t1 = quiravelCuda::detail::texture(texSecond);
    if (uFirst >= shape.uVoxels)
        return;
    unsigned int uLeft = uCount < shape.uVoxels - uFirst ? uCount : shape.uVoxels - uFirst;
    unsigned int z = divide(uFirst, shape.uSliceInverse);
    const unsigned int r = uFirst - z * shape.uSlice;
    unsigned int y = divide(r, shape.uWidthInverse);
    unsigned int x = r - y * shape.uWidth;
    const auto clamped = [](unsigned int c, long long size) {
        const unsigned int uLast = static_cast<unsigned int>(size - 1);
        return static_cast<int>(c < uLast ? c : uLast);
    };
#if defined(__x86_64__) && defined(__GNUC__)
    const bool bAvx2 = quiravelCuda::detail::useAvx2Kernels();
#endif
    while (uLeft > 0) {
        const unsigned int uSpan = shape.uWidth - x < uLeft ? shape.uWidth - x : uLeft;
        const float *pFirst = quiravelCuda::detail::floatRow(t0, clamped(y, t0->size[1]), clamped(z, t0->size[2])) + x;
        const float *pSecond = quiravelCuda::detail::floatRow(t1, clamped(y, t1->size[1]), clamped(z, t1->size[2])) + x;
        float *pMean = destinationRow(ptrMean, y, z) + x;
        float *pSquares = destinationRow(ptrSquares, y, z) + x;
#if defined(__x86_64__) && defined(__GNUC__)
        if (bAvx2)
            spreadSpanAvx2<Add>(pMean, pSquares, pFirst, pSecond, uSpan, f);
        else
#endif
            spreadSpanScalar<Add>(pMean, pSquares, pFirst, pSecond, uSpan, f);
        uLeft -= uSpan;
        x = 0;
        if (++y == shape.uHeight) {
            y = 0;
            ++z;
        }
    }
}
#endif

template <bool Add>
__device__ __forceinline__ void spreadKernel(const cudaPitchedPtr &ptrMean, const cudaPitchedPtr &ptrSquares,
                                             cudaTextureObject_t texFirst, cudaTextureObject_t texSecond,
                                             const SpreadFactors &f, const BlendShape &shape)
{
#if defined(QUIRAVEL_CPU_CUDA)
    if (shape.bWholeBlocks) {
        if (threadIdx.x == 0)
            spreadBlock<Add>(ptrMean, ptrSquares, texFirst, texSecond, f, shape,
                             __umul24(__umul24(blockIdx.y, gridDim.x) + blockIdx.x, blockDim.x), blockDim.x);
        return;
    }
#endif
    spreadThread<Add>(ptrMean, ptrSquares, texFirst, texSecond, f, shape);
}

// One row of the finish: the spread of each voxel and the row's largest finite one (0 for
// none). Negative variances give 0, NaN stays NaN.
__device__ __forceinline__ float finishRowScalar(const float *pSquares, float *pSpread, unsigned int uWidth,
                                                 float fInverseWeight, float fMaximum)
{
    for (unsigned int x = 0; x < uWidth; ++x) {
        const float fVariance = pSquares[x] * fInverseWeight;
        // Rounding cannot make the variance negative here, but a negative one is 0; NaN stays.
        const float fSpread = fVariance < 0.0f ? 0.0f : sqrtf(fVariance);
        pSpread[x] = fSpread;
        fMaximum = fSpread <= FLT_MAX && fSpread > fMaximum ? fSpread : fMaximum;
    }
    return fMaximum;
}

#if defined(QUIRAVEL_CPU_CUDA) && defined(__x86_64__) && defined(__GNUC__)
// The same eight voxels at a time: each lane does what the scalar loop does to its voxel, and
// the largest of finite non-negative values does not depend on the order they are met in.
__attribute__((target("avx2,fma"))) float finishRowAvx2(const float *pSquares, float *pSpread, unsigned int uWidth,
                                                      float fInverseWeight, float fMaximum)
{
    const __m256 vInverse = _mm256_set1_ps(fInverseWeight), vZero = _mm256_setzero_ps();
    const __m256 vLargest = _mm256_set1_ps(FLT_MAX);
    __m256 vMaximum = _mm256_set1_ps(fMaximum);
    unsigned int x = 0;
    for (; x + 8 <= uWidth; x += 8) {
        const __m256 vVariance = _mm256_mul_ps(_mm256_loadu_ps(pSquares + x), vInverse);
        const __m256 vSpread = _mm256_blendv_ps(_mm256_sqrt_ps(vVariance), vZero,
                                                _mm256_cmp_ps(vVariance, vZero, _CMP_LT_OQ));
        _mm256_storeu_ps(pSpread + x, vSpread);
        const __m256 vTake = _mm256_and_ps(_mm256_cmp_ps(vSpread, vLargest, _CMP_LE_OQ),
                                           _mm256_cmp_ps(vSpread, vMaximum, _CMP_GT_OQ));
        vMaximum = _mm256_blendv_ps(vMaximum, vSpread, vTake);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vMaximum);
    for (float fLane : lanes)
        fMaximum = fLane > fMaximum ? fLane : fMaximum;
    return finishRowScalar(pSquares + x, pSpread + x, uWidth - x, fInverseWeight, fMaximum);
}
#endif

// The finish writes the maxima of at most this many groups of rows, so that their copy to the
// host stays small whatever the volume's shape.
constexpr unsigned int kSpreadGroups = 65536;
constexpr unsigned int kFinishThreadsPerBlock = 64;

unsigned int spreadGroups(const quiravelCudaBufferContext *pContext)
{
    const unsigned long long uRows = static_cast<unsigned long long>(pContext->uHeight) * pContext->uDepth;
    return static_cast<unsigned int>(uRows < kSpreadGroups ? uRows : kSpreadGroups);
}

} // namespace

__global__ void kernelBufferMultiplyReplace(cudaPitchedPtr ptrVolumeDst, float fWeight,
                                            cudaTextureObject_t texVolume, BlendShape shape)
{
    blendKernel<false>(ptrVolumeDst, fWeight, texVolume, shape);
}

__global__ void kernelBufferMultiplyAdd(cudaPitchedPtr ptrVolumeDst, float fWeight,
                                        cudaTextureObject_t texVolume, BlendShape shape)
{
    blendKernel<true>(ptrVolumeDst, fWeight, texVolume, shape);
}

dim3 bufferBlendGrid(unsigned long long uVoxels)
{
    const unsigned long long uBlocks = (uVoxels + kThreadsPerBlock - 1) / kThreadsPerBlock;
    if (uBlocks <= 65535)
        return dim3(static_cast<unsigned int>(uBlocks ? uBlocks : 1), 1);
    return dim3(32768, static_cast<unsigned int>((uBlocks + 32767) / 32768));
}

// The shape of a blend into the accumulation volume: W' and H' from its pitched pointer.
static BlendShape blendShape(const quiravelCudaBufferContext *pContext, bool bWholeBlocks)
{
    const unsigned long long uVoxels = static_cast<unsigned long long>(pContext->uWidth) *
                                       pContext->uHeight * pContext->uDepth;
    BlendShape shape;
    shape.uVoxels = static_cast<unsigned int>(uVoxels); // < 2^32, checked at allocation
    shape.uWidth = static_cast<unsigned int>(pContext->ptrBuffer.xsize / 4);
    shape.uHeight = static_cast<unsigned int>(pContext->ptrBuffer.ysize);
    shape.uSlice = shape.uWidth * shape.uHeight;
    shape.uWidthInverse = exactInverse(shape.uWidth);
    shape.uSliceInverse = exactInverse(shape.uSlice);
    shape.bWholeBlocks = bWholeBlocks;
    return shape;
}

static cudaError_t launchBlend(quiravelCudaBufferContext *pContext, int iSlot, float fWeight,
                               cudaStream_t stream, bool bAdd)
{
    if (!pContext || iSlot < 0 || static_cast<unsigned int>(iSlot) >= pContext->uSlotCount ||
        !pContext->ptrBuffer.ptr || !pContext->pSlots[iSlot].texture)
        return cudaErrorInvalidValue; // an empty store or no such slot: nothing is launched
    const unsigned long long uVoxels = static_cast<unsigned long long>(pContext->uWidth) *
                                       pContext->uHeight * pContext->uDepth;
    const dim3 grid = bufferBlendGrid(uVoxels);
    const dim3 block(kThreadsPerBlock);
    const cudaTextureObject_t texture = pContext->pSlots[iSlot].texture;
#if defined(QUIRAVEL_CPU_CUDA)
    const BlendShape shape = blendShape(pContext, blendsWholeBlocks(texture, pContext->uWidth));
#else
    const BlendShape shape = blendShape(pContext, false);
#endif
    if (bAdd)
        return quiravelCudaLaunch<&kernelBufferMultiplyAdd>(grid, block, 0, stream,
                                                            pContext->ptrBuffer, fWeight, texture,
                                                            shape);
    return quiravelCudaLaunch<&kernelBufferMultiplyReplace>(grid, block, 0, stream,
                                                            pContext->ptrBuffer, fWeight, texture,
                                                            shape);
}

cudaError_t bufferMultiplyReplace(quiravelCudaBufferContext *pContext, int iSlot, float fWeight,
                                  cudaStream_t stream)
{
    return launchBlend(pContext, iSlot, fWeight, stream, false);
}

cudaError_t bufferMultiplyAdd(quiravelCudaBufferContext *pContext, int iSlot, float fWeight,
                              cudaStream_t stream)
{
    return launchBlend(pContext, iSlot, fWeight, stream, true);
}

__global__ void kernelBufferSpreadReplace(cudaPitchedPtr ptrMean, cudaPitchedPtr ptrSquares,
                                          cudaTextureObject_t texFirst, cudaTextureObject_t texSecond,
                                          SpreadFactors factors, BlendShape shape)
{
    spreadKernel<false>(ptrMean, ptrSquares, texFirst, texSecond, factors, shape);
}

__global__ void kernelBufferSpreadAdd(cudaPitchedPtr ptrMean, cudaPitchedPtr ptrSquares,
                                      cudaTextureObject_t texFirst, cudaTextureObject_t texSecond,
                                      SpreadFactors factors, BlendShape shape)
{
    spreadKernel<true>(ptrMean, ptrSquares, texFirst, texSecond, factors, shape);
}

// One thread per group of rows (rows g, g + groups, ...): the spread of each voxel into the
// accumulation volume, and the group's largest finite spread.
__global__ void kernelBufferSpreadFinish(cudaPitchedPtr ptrSpread, cudaPitchedPtr ptrSquares, float fInverseWeight,
                                         float *pMaxima, unsigned int uRows, unsigned int uGroups)
{
    const unsigned int uGroup = blockIdx.x * blockDim.x + threadIdx.x;
    if (uGroup >= uGroups)
        return;
    const unsigned int uWidth = static_cast<unsigned int>(ptrSpread.xsize / 4);
    const unsigned int uHeight = static_cast<unsigned int>(ptrSpread.ysize);
#if defined(QUIRAVEL_CPU_CUDA) && defined(__x86_64__) && defined(__GNUC__)
    const bool bAvx2 = quiravelCuda::detail::useAvx2Kernels();
#endif
    float fMaximum = 0.0f;
    for (unsigned int uRow = uGroup; uRow < uRows; uRow += uGroups) {
        const unsigned int z = uRow / uHeight;
        const unsigned int y = uRow - z * uHeight;
        const float *pSquares = destinationRow(ptrSquares, y, z);
        float *pSpread = destinationRow(ptrSpread, y, z);
#if defined(QUIRAVEL_CPU_CUDA) && defined(__x86_64__) && defined(__GNUC__)
        if (bAvx2)
            fMaximum = finishRowAvx2(pSquares, pSpread, uWidth, fInverseWeight, fMaximum);
        else
#endif
            fMaximum = finishRowScalar(pSquares, pSpread, uWidth, fInverseWeight, fMaximum);
        if (uRows - uRow <= uGroups)
            break; // the next row index could wrap
    }
    pMaxima[uGroup] = fMaximum;
}

bool bufferPrepareSpread(quiravelCudaBufferContext *pContext)
{
    if (!pContext || pContext->uSlotCount == 0 || !pContext->ptrBuffer.ptr)
        return false;
    if (pContext->ptrSquares.ptr)
        return true;
    const unsigned int uGroups = spreadGroups(pContext);
    const cudaExtent extent = make_cudaExtent(static_cast<size_t>(pContext->uWidth) * sizeof(float),
                                              pContext->uHeight, pContext->uDepth);
    cudaPitchedPtr ptrSquares = {};
    float *pMaxima = nullptr, *pHost = nullptr;
    if (cudaMalloc3D(&ptrSquares, extent) != cudaSuccess || !ptrSquares.ptr ||
        cudaMalloc(reinterpret_cast<void **>(&pMaxima), uGroups * sizeof(float)) != cudaSuccess ||
        cudaMallocHost(reinterpret_cast<void **>(&pHost), uGroups * sizeof(float)) != cudaSuccess) {
        cudaGetLastError();
        if (ptrSquares.ptr)
            cudaFree(ptrSquares.ptr);
        if (pMaxima)
            cudaFree(pMaxima);
        if (pHost)
            cudaFreeHost(pHost);
        return false;
    }
    for (unsigned int i = 0; i < uGroups; ++i)
        pHost[i] = 0.0f;
    pContext->ptrSquares = ptrSquares;
    pContext->pSpreadMaxima = pMaxima;
    pContext->pSpreadMaximaHost = pHost;
    pContext->uSpreadGroups = uGroups;
    return true;
}

static cudaError_t launchSpread(quiravelCudaBufferContext *pContext, int iFirst, int iSecond,
                                const SpreadFactors &factors, cudaStream_t stream, bool bAdd)
{
    const auto valid = [pContext](int iSlot) {
        return iSlot >= 0 && static_cast<unsigned int>(iSlot) < pContext->uSlotCount &&
               pContext->pSlots[iSlot].texture;
    };
    if (!pContext || !pContext->ptrBuffer.ptr || !pContext->ptrSquares.ptr || !valid(iFirst) ||
        (iSecond >= 0 && !valid(iSecond)))
        return cudaErrorInvalidValue;
    const cudaTextureObject_t texFirst = pContext->pSlots[iFirst].texture;
    // A run of one frame reads it twice, with b = 0.
    const cudaTextureObject_t texSecond = iSecond >= 0 ? pContext->pSlots[iSecond].texture : texFirst;
    SpreadFactors f = factors;
    if (iSecond < 0)
        f.fSecond = 0.0f;
    const unsigned long long uVoxels = static_cast<unsigned long long>(pContext->uWidth) *
                                       pContext->uHeight * pContext->uDepth;
#if defined(QUIRAVEL_CPU_CUDA)
    const BlendShape shape = blendShape(pContext, blendsWholeBlocks(texFirst, pContext->uWidth) &&
                                                      blendsWholeBlocks(texSecond, pContext->uWidth));
#else
    const BlendShape shape = blendShape(pContext, false);
#endif
    const dim3 grid = bufferBlendGrid(uVoxels);
    const dim3 block(kThreadsPerBlock);
    if (bAdd)
        return quiravelCudaLaunch<&kernelBufferSpreadAdd>(grid, block, 0, stream, pContext->ptrBuffer,
                                                          pContext->ptrSquares, texFirst, texSecond, f, shape);
    return quiravelCudaLaunch<&kernelBufferSpreadReplace>(grid, block, 0, stream, pContext->ptrBuffer,
                                                          pContext->ptrSquares, texFirst, texSecond, f, shape);
}

cudaError_t bufferSpreadReplace(quiravelCudaBufferContext *pContext, int iFirst, int iSecond, float fFirst,
                                float fSecond, cudaStream_t stream)
{
    return launchSpread(pContext, iFirst, iSecond, SpreadFactors{fFirst, fSecond, 0.0f, 0.0f}, stream, false);
}

cudaError_t bufferSpreadAdd(quiravelCudaBufferContext *pContext, int iFirst, int iSecond, float fFirst,
                            float fSecond, float fShare, float fSquareShare, cudaStream_t stream)
{
    return launchSpread(pContext, iFirst, iSecond, SpreadFactors{fFirst, fSecond, fShare, fSquareShare}, stream,
                        true);
}

cudaError_t bufferSpreadFinish(quiravelCudaBufferContext *pContext, float fInverseWeight, cudaStream_t stream)
{
    if (!pContext || !pContext->ptrBuffer.ptr || !pContext->ptrSquares.ptr || !pContext->pSpreadMaxima)
        return cudaErrorInvalidValue;
    const unsigned int uRows = pContext->uHeight * pContext->uDepth; // < 2^32 voxels, checked at allocation
    const unsigned int uGroups = pContext->uSpreadGroups;
    const dim3 grid((uGroups + kFinishThreadsPerBlock - 1) / kFinishThreadsPerBlock);
    const cudaError_t eLaunch =
        quiravelCudaLaunch<&kernelBufferSpreadFinish>(grid, dim3(kFinishThreadsPerBlock), 0, stream,
                                                      pContext->ptrBuffer, pContext->ptrSquares, fInverseWeight,
                                                      pContext->pSpreadMaxima, uRows, uGroups);
    if (eLaunch != cudaSuccess)
        return eLaunch;
    return cudaMemcpyAsync(pContext->pSpreadMaximaHost, pContext->pSpreadMaxima, uGroups * sizeof(float),
                           cudaMemcpyDeviceToHost, stream);
}

float bufferSpreadMaximum(const quiravelCudaBufferContext *pContext)
{
    if (!pContext || !pContext->pSpreadMaximaHost)
        return 0.0f;
    float fMaximum = 0.0f;
    for (unsigned int i = 0; i < pContext->uSpreadGroups; ++i)
        fMaximum = pContext->pSpreadMaximaHost[i] > fMaximum ? pContext->pSpreadMaximaHost[i] : fMaximum;
    return fMaximum;
}

quiravelSpreadStep quiravelSpreadStepFor(bool bFirstRun, double dBefore, double dFirst, double dSecond)
{
    const double dWeight = dFirst + dSecond;
    quiravelSpreadStep step = {};
    const bool bWeighted = dWeight > 0.0;
    step.fFirst = bWeighted ? static_cast<float>(dFirst / dWeight) : 1.0f;
    step.fSecond = bWeighted ? static_cast<float>(dSecond / dWeight) : 0.0f;
    if (bFirstRun || (dBefore <= 0.0 && bWeighted)) {
        step.kind = quiravelSpreadStep::Replace;
        step.dAfter = bWeighted ? dWeight : 0.0;
    } else if (!bWeighted) {
        step.kind = quiravelSpreadStep::Skip;
        step.dAfter = dBefore;
    } else {
        step.kind = quiravelSpreadStep::Add;
        step.dAfter = dBefore + dWeight;
        step.fShare = static_cast<float>(dWeight / step.dAfter);
        step.fSquareShare = static_cast<float>(dBefore * dWeight / step.dAfter);
    }
    return step;
}

float quiravelSpreadInverseWeight(double dTotal)
{
    return dTotal > 0.0 ? static_cast<float>(1.0 / dTotal) : 0.0f;
}
