// The blending kernels of the GPU volume slots and their launches. Written
// once in CUDA C++: nvcc compiles this file when QUIRAVEL_CUDA=ON, the C++ compiler against
// quiravel's CPU runtime otherwise.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "render/quiravelCudaBufferContext.h"

#include <cuda_runtime.h>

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
    // W' and H' from the destination's pitched pointer.
    BlendShape shape;
    shape.uVoxels = static_cast<unsigned int>(uVoxels); // < 2^32, checked at allocation
    shape.uWidth = static_cast<unsigned int>(pContext->ptrBuffer.xsize / 4);
    shape.uHeight = static_cast<unsigned int>(pContext->ptrBuffer.ysize);
    shape.uSlice = shape.uWidth * shape.uHeight;
    shape.uWidthInverse = exactInverse(shape.uWidth);
    shape.uSliceInverse = exactInverse(shape.uSlice);
#if defined(QUIRAVEL_CPU_CUDA)
    shape.bWholeBlocks = blendsWholeBlocks(texture, shape.uWidth);
#else
    shape.bWholeBlocks = false;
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
