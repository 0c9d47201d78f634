// The blending kernels of the GPU volume slots and their launches. Written
// once in CUDA C++: nvcc compiles this file when QUIRAVEL_CUDA=ON, the C++ compiler against
// quiravel's CPU runtime otherwise.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "render/quiravelCudaBufferContext.h"

#include <cuda_runtime.h>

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

} // namespace

__global__ void kernelBufferMultiplyReplace(cudaPitchedPtr ptrVolumeDst, float fWeight,
                                            cudaTextureObject_t texVolume, BlendShape shape)
{
    blendThread<false>(ptrVolumeDst, fWeight, texVolume, shape);
}

__global__ void kernelBufferMultiplyAdd(cudaPitchedPtr ptrVolumeDst, float fWeight,
                                        cudaTextureObject_t texVolume, BlendShape shape)
{
    blendThread<true>(ptrVolumeDst, fWeight, texVolume, shape);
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
