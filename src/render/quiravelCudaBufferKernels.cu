// The blending kernels of the GPU volume slots and their launches. Written
// once in CUDA C++: nvcc compiles this file when QUIRAVEL_CUDA=ON, the C++ compiler against
// quiravel's CPU runtime otherwise.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "render/quiravelCudaBufferContext.h"

#include <cuda_runtime.h>

namespace {

constexpr unsigned int kThreadsPerBlock = 256;

// The voxel count of a blend and the two divisors of its linear index, W' (the row width
// of the destination in floats) and W' x H', with exact 64-bit reciprocals: for every
// 32-bit n and 2 <= d < 2^32, floor(c n / 2^64) with c = ceil(2^64 / d) is n / d (Lemire,
// Kaser and Kurz, 2019). A divisor of 1 is carried as c = 0. The kernels so compute the
// z = i / (W' x H'), y = r / W' without a division per voxel.
struct BlendShape {
    unsigned int uVoxels;
    unsigned int uWidth;
    unsigned int uSlice;
    unsigned long long uWidthInverse;
    unsigned long long uSliceInverse;
};

unsigned long long exactInverse(unsigned int d) { return d > 1 ? ~0ull / d + 1 : 0; }

__device__ __forceinline__ unsigned int divide(unsigned int n, unsigned long long c)
{
    return c ? static_cast<unsigned int>(__umul64hi(c, n)) : n;
}

// The destination element of this thread and its source voxel, or false for threads past
// the last voxel.
__device__ __forceinline__ bool blendVoxel(const cudaPitchedPtr &ptrVolumeDst,
                                           cudaTextureObject_t texVolume, const BlendShape &shape,
                                           float **ppDst, float *pfSource)
{
    const unsigned int uBlock = __umul24(blockIdx.y, gridDim.x) + blockIdx.x;
    const unsigned int uIndex = __umul24(uBlock, blockDim.x) + threadIdx.x;
    if (uIndex >= shape.uVoxels)
        return false;
    const unsigned int z = divide(uIndex, shape.uSliceInverse);
    const unsigned int r = uIndex - z * shape.uSlice;
    const unsigned int y = divide(r, shape.uWidthInverse);
    const unsigned int x = r - y * shape.uWidth;
    // Point sampling at a whole coordinate returns exactly that voxel.
    *pfSource = tex3D<float>(texVolume, float(x), float(y), float(z));
    // Byte offsets in 64 bits: a slice pitch times the depth may pass 4 GiB.
    char *pRow = static_cast<char *>(ptrVolumeDst.ptr) +
                 static_cast<size_t>(z) * (ptrVolumeDst.pitch * ptrVolumeDst.ysize) +
                 static_cast<size_t>(y) * ptrVolumeDst.pitch;
    *ppDst = reinterpret_cast<float *>(pRow) + x;
    return true;
}

} // namespace

__global__ void kernelBufferMultiplyReplace(cudaPitchedPtr ptrVolumeDst, float fWeight,
                                            cudaTextureObject_t texVolume, BlendShape shape)
{
    float *pDst;
    float fSource;
    if (blendVoxel(ptrVolumeDst, texVolume, shape, &pDst, &fSource))
        *pDst = fWeight * fSource;
}

__global__ void kernelBufferMultiplyAdd(cudaPitchedPtr ptrVolumeDst, float fWeight,
                                        cudaTextureObject_t texVolume, BlendShape shape)
{
    float *pDst;
    float fSource;
    if (blendVoxel(ptrVolumeDst, texVolume, shape, &pDst, &fSource))
        *pDst = __fmaf_rn(fWeight, fSource, *pDst);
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
    shape.uSlice = shape.uWidth * static_cast<unsigned int>(pContext->ptrBuffer.ysize);
    shape.uWidthInverse = exactInverse(shape.uWidth);
    shape.uSliceInverse = exactInverse(shape.uSlice);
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
