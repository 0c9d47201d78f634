// The blending kernels of the GPU volume slots (Part 2.101) and their launches. Written
// once in CUDA C++: nvcc compiles this file when QUIRAVEL_CUDA=ON, the C++ compiler against
// quiravel's CPU runtime otherwise.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "render/quiravelCudaBufferContext.h"

#include <cuda_runtime.h>

namespace {

constexpr unsigned int kThreadsPerBlock = 256;

// The destination element of this thread and its source voxel, or false for threads past
// the last voxel.
__device__ __forceinline__ bool blendVoxel(const cudaPitchedPtr &ptrVolumeDst,
                                           cudaTextureObject_t texVolume, unsigned int uVoxels,
                                           float **ppDst, float *pfSource)
{
    const unsigned int uBlock = __umul24(blockIdx.y, gridDim.x) + blockIdx.x;
    const unsigned int uIndex = __umul24(uBlock, blockDim.x) + threadIdx.x;
    if (uIndex >= uVoxels)
        return false;
    const unsigned int uWidth = static_cast<unsigned int>(ptrVolumeDst.xsize / 4);
    const unsigned int uHeight = static_cast<unsigned int>(ptrVolumeDst.ysize);
    const unsigned int uSlice = __umul24(uWidth, uHeight);
    const unsigned int z = uIndex / uSlice;
    const unsigned int r = uIndex - z * uSlice;
    const unsigned int y = r / uWidth;
    const unsigned int x = r - __umul24(y, uWidth);
    // Point sampling at a whole coordinate returns exactly that voxel.
    *pfSource = tex3D<float>(texVolume, float(x), float(y), float(z));
    // Byte offsets in 64 bits: a slice pitch times the depth may pass 4 GiB.
    char *pRow = static_cast<char *>(ptrVolumeDst.ptr) +
                 static_cast<size_t>(z) * (ptrVolumeDst.pitch * uHeight) +
                 static_cast<size_t>(y) * ptrVolumeDst.pitch;
    *ppDst = reinterpret_cast<float *>(pRow) + x;
    return true;
}

} // namespace

__global__ void kernelBufferMultiplyReplace(cudaPitchedPtr ptrVolumeDst, float fWeight,
                                            cudaTextureObject_t texVolume, unsigned int uVoxels)
{
    float *pDst;
    float fSource;
    if (blendVoxel(ptrVolumeDst, texVolume, uVoxels, &pDst, &fSource))
        *pDst = fWeight * fSource;
}

__global__ void kernelBufferMultiplyAdd(cudaPitchedPtr ptrVolumeDst, float fWeight,
                                        cudaTextureObject_t texVolume, unsigned int uVoxels)
{
    float *pDst;
    float fSource;
    if (blendVoxel(ptrVolumeDst, texVolume, uVoxels, &pDst, &fSource))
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
    const unsigned int uCount = static_cast<unsigned int>(uVoxels); // < 2^32, checked at allocation
    if (bAdd)
        return quiravelCudaLaunch<&kernelBufferMultiplyAdd>(grid, block, 0, stream,
                                                            pContext->ptrBuffer, fWeight, texture,
                                                            uCount);
    return quiravelCudaLaunch<&kernelBufferMultiplyReplace>(grid, block, 0, stream,
                                                            pContext->ptrBuffer, fWeight, texture,
                                                            uCount);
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
