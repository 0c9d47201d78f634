// The ray caster's kernel, its device constants and its launch. Written once in CUDA C++:
// nvcc compiles this file when QUIRAVEL_CUDA=ON, the C++ compiler against quiravel's CPU
// runtime otherwise.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "render/quiravelCudaBufferContext.h"
#include "render/quiravelCudaRendererContext.h"
#include "render/quiravelCudaRendererDevice.h"

#if defined(QUIRAVEL_CPU_CUDA)
#include "render/quiravelCudaRendererBlock.h"
#endif

#include <cuda_runtime.h>

#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr unsigned int kBlockSide = 8;

__constant__ float vfInverseModelViewProjectionMatrix[16];
__constant__ float3 vfBoundingBoxMinimum;
__constant__ float3 vfBoundingBoxMaximum;
__constant__ float fScale;
__constant__ float fBias;

#if defined(QUIRAVEL_CPU_CUDA)
// Set with the constants before every launch: the block path, or null for one pixel per
// thread.
quiravelCudaRendererBlockFunction g_pfnRenderBlock = nullptr;
#endif

// Casts are queued one at a time.
std::mutex g_castMutex;
#if !defined(QUIRAVEL_CPU_CUDA)
// The constants belong to the module, not to a record: the record that launched the last ray
// cast, whose event says when that cast (and so every earlier one) has read them.
quiravelCudaRendererContext *g_pLastCaster = nullptr;
#endif

__device__ __forceinline__ quiravelCudaRendererConstants deviceConstants()
{
    quiravelCudaRendererConstants c;
    for (int i = 0; i < 16; ++i)
        c.afInverseMatrix[i] = vfInverseModelViewProjectionMatrix[i];
    c.vMinimum = vfBoundingBoxMinimum;
    c.vMaximum = vfBoundingBoxMaximum;
    c.fScale = fScale;
    c.fBias = fBias;
    return c;
}

} // namespace

// One thread per pixel; pixels outside the image are not written.
__global__ void kernelRenderBuffer(unsigned int *pImage, unsigned int uWidth, unsigned int uHeight,
                                   cudaTextureObject_t texRegionVolume,
                                   cudaTextureObject_t texTransferFunctionImage)
{
#if defined(QUIRAVEL_CPU_CUDA)
    // The threads of a block run one after another on one CPU thread: the first renders
    // the whole block, eight rays at a time.
    if (g_pfnRenderBlock) {
        if (threadIdx.x == 0 && threadIdx.y == 0)
            g_pfnRenderBlock(deviceConstants(), texRegionVolume, texTransferFunctionImage, pImage, uWidth,
                             uHeight, blockIdx.x * blockDim.x, blockIdx.y * blockDim.y, blockDim.x, blockDim.y);
        return;
    }
#endif
    const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= uWidth || y >= uHeight)
        return;
    pImage[y * uWidth + x] =
        rayCastPixel(deviceConstants(), texRegionVolume, texTransferFunctionImage, x, y, uWidth, uHeight);
}

dim3 rendererGrid(unsigned int uWidth, unsigned int uHeight)
{
    return dim3((uWidth + kBlockSide - 1) / kBlockSide, (uHeight + kBlockSide - 1) / kBlockSide);
}

#if defined(QUIRAVEL_CPU_CUDA)

namespace {

// What one cast hands to its stream: the constants as the record held them at the call, and
// what the block path needs to plan the frame.
struct CastSetup {
    quiravelCudaRendererConstants constants;
    unsigned long long uPixels;
    cudaTextureObject_t texRegionVolume;
    cudaTextureObject_t texTransferFunctionImage;
};

// Held by the stream whose cast is between its set-up and the end of its kernel: the
// constants, the block path and its plan are the module's, so casts on different streams take
// turns, each for its kernel alone; neither the caller nor other work waits for them.
std::mutex g_moduleMutex;

// In stream order, just before the kernel: everything its volume reads see has been written
// (the stream's order, or the events the caller waited for, put it there), so the block path
// finds the transparent bricks here, on the stream's thread and the runtime's pool.
void beginCast(void *pSetup)
{
    const CastSetup *p = static_cast<const CastSetup *>(pSetup);
    g_moduleMutex.lock();
    std::memcpy(vfInverseModelViewProjectionMatrix, p->constants.afInverseMatrix, 64);
    vfBoundingBoxMinimum = p->constants.vMinimum;
    vfBoundingBoxMaximum = p->constants.vMaximum;
    fScale = p->constants.fScale;
    fBias = p->constants.fBias;
    g_pfnRenderBlock = rendererPrepareBlocks(p->constants.fScale, p->constants.fBias, p->uPixels, p->texRegionVolume,
                                             p->texTransferFunctionImage);
    delete p;
}

void endCast(void *) { g_moduleMutex.unlock(); }

} // namespace

cudaError_t rendererRenderBuffer(quiravelCudaRendererContext *pContext, cudaArray_t volume,
                                 unsigned int *pPixels, unsigned int uWidth, unsigned int uHeight,
                                 cudaStream_t stream)
{
    if (!pContext || !volume || !pPixels || !pContext->texTransferFunction)
        return cudaErrorInvalidValue;
    std::lock_guard<std::mutex> lock(g_castMutex);
    // Destroying a view waits for the work queued before it: the previous render still reads it.
    if (pContext->texRegionVolume)
        cudaDestroyTextureObject(pContext->texRegionVolume);
    pContext->texRegionVolume = createArrayTexture(volume, cudaFilterModeLinear, false);
    if (!pContext->texRegionVolume)
        return cudaErrorInvalidValue;
    auto *pSetup = new (std::nothrow) CastSetup;
    if (!pSetup)
        return cudaErrorMemoryAllocation;
    std::memcpy(pSetup->constants.afInverseMatrix, pContext->afInverseMatrix, 64);
    pSetup->constants.vMinimum = pContext->vfBoundingBoxMinimum;
    pSetup->constants.vMaximum = pContext->vfBoundingBoxMaximum;
    pSetup->constants.fScale = pContext->fScale;
    pSetup->constants.fBias = pContext->fBias;
    pSetup->uPixels = static_cast<unsigned long long>(uWidth) * uHeight;
    pSetup->texRegionVolume = pContext->texRegionVolume;
    pSetup->texTransferFunctionImage = pContext->texTransferFunction;
    const cudaError_t eBegin = cudaLaunchHostFunc(stream, &beginCast, pSetup);
    if (eBegin != cudaSuccess) {
        delete pSetup;
        return eBegin;
    }
    const cudaError_t eLaunch = quiravelCudaLaunch<&kernelRenderBuffer>(
        rendererGrid(uWidth, uHeight), dim3(kBlockSide, kBlockSide), 0, stream, pPixels, uWidth, uHeight,
        pContext->texRegionVolume, pContext->texTransferFunction);
    // Queued whatever the launch gave: the stream that took the module gives it back.
    cudaLaunchHostFunc(stream, &endCast, nullptr);
    return eLaunch;
}

#else

cudaError_t rendererRenderBuffer(quiravelCudaRendererContext *pContext, cudaArray_t volume,
                                 unsigned int *pPixels, unsigned int uWidth, unsigned int uHeight,
                                 cudaStream_t stream)
{
    if (!pContext || !volume || !pPixels || !pContext->texTransferFunction)
        return cudaErrorInvalidValue;
    std::lock_guard<std::mutex> lock(g_castMutex);
    const bool bOrdered = pContext->evRendered && (!g_pLastCaster || g_pLastCaster->evRendered);
    if (bOrdered) {
        // Only ray casts read the constants: once the last one queued has run, on whatever
        // stream, they may change (and the views of earlier casts may go). Other work on the
        // device (a long analysis, say) is not waited for; the copies go in this stream's
        // order, before the launch.
        if (g_pLastCaster)
            cudaEventSynchronize(g_pLastCaster->evRendered);
        cudaMemcpyToSymbolAsync(vfInverseModelViewProjectionMatrix, pContext->afInverseMatrix, 64, 0,
                                cudaMemcpyHostToDevice, stream);
        cudaMemcpyToSymbolAsync(vfBoundingBoxMinimum, &pContext->vfBoundingBoxMinimum, 12, 0,
                                cudaMemcpyHostToDevice, stream);
        cudaMemcpyToSymbolAsync(vfBoundingBoxMaximum, &pContext->vfBoundingBoxMaximum, 12, 0,
                                cudaMemcpyHostToDevice, stream);
        cudaMemcpyToSymbolAsync(fScale, &pContext->fScale, 4, 0, cudaMemcpyHostToDevice, stream);
        cudaMemcpyToSymbolAsync(fBias, &pContext->fBias, 4, 0, cudaMemcpyHostToDevice, stream);
    } else {
        // Without the events: synchronous, so behind every kernel still queued.
        cudaMemcpyToSymbol(vfInverseModelViewProjectionMatrix, pContext->afInverseMatrix, 64);
        cudaMemcpyToSymbol(vfBoundingBoxMinimum, &pContext->vfBoundingBoxMinimum, 12);
        cudaMemcpyToSymbol(vfBoundingBoxMaximum, &pContext->vfBoundingBoxMaximum, 12);
        cudaMemcpyToSymbol(fScale, &pContext->fScale, 4);
        cudaMemcpyToSymbol(fBias, &pContext->fBias, 4);
    }
    // The previous render has run by now: its volume view can go.
    if (pContext->texRegionVolume)
        cudaDestroyTextureObject(pContext->texRegionVolume);
    pContext->texRegionVolume = createArrayTexture(volume, cudaFilterModeLinear, false);
    if (!pContext->texRegionVolume)
        return cudaErrorInvalidValue;
    const cudaError_t eLaunch = quiravelCudaLaunch<&kernelRenderBuffer>(
        rendererGrid(uWidth, uHeight), dim3(kBlockSide, kBlockSide), 0, stream, pPixels, uWidth, uHeight,
        pContext->texRegionVolume, pContext->texTransferFunction);
    if (pContext->evRendered)
        cudaEventRecord(pContext->evRendered, stream);
    g_pLastCaster = pContext;
    return eLaunch;
}

#endif

quiravelCudaRendererContext *rendererCreate()
{
    auto *pContext = new (std::nothrow) quiravelCudaRendererContext{};
    if (!pContext)
        return nullptr;
    for (int i = 0; i < 4; ++i)
        pContext->afInverseMatrix[i * 5] = 1.0f;
    pContext->fScale = 1.0f;
#if !defined(QUIRAVEL_CPU_CUDA)
    if (cudaEventCreateWithFlags(&pContext->evRendered, cudaEventDisableTiming) != cudaSuccess)
        pContext->evRendered = nullptr;
#endif
    return pContext;
}

void rendererDestroy(quiravelCudaRendererContext *pContext)
{
    if (!pContext)
        return;
#if !defined(QUIRAVEL_CPU_CUDA)
    {
        std::lock_guard<std::mutex> lock(g_castMutex);
        if (g_pLastCaster == pContext) {
            // The next cast waits for this record's last one here, as it would have there.
            if (pContext->evRendered)
                cudaEventSynchronize(pContext->evRendered);
            g_pLastCaster = nullptr;
        }
    }
#endif
    if (pContext->evRendered)
        cudaEventDestroy(pContext->evRendered);
    if (pContext->texRegionVolume)
        cudaDestroyTextureObject(pContext->texRegionVolume);
    if (pContext->texTransferFunction)
        cudaDestroyTextureObject(pContext->texTransferFunction);
    if (pContext->arrayTransferFunction)
        cudaFreeArray(pContext->arrayTransferFunction);
    delete pContext;
}

void rendererSetScaleBias(quiravelCudaRendererContext *pContext, double dScale, double dBias)
{
    if (!pContext)
        return;
    pContext->fScale = static_cast<float>(dScale);
    pContext->fBias = static_cast<float>(dBias);
}

cudaError_t rendererSetTransferFunction(quiravelCudaRendererContext *pContext, const float4 *pData,
                                        int iWidth, int iHeight)
{
    if (!pContext || !pData || iWidth < 1 || iHeight < 1)
        return cudaErrorInvalidValue;
    const unsigned int uWidth = static_cast<unsigned int>(iWidth);
    const unsigned int uHeight = static_cast<unsigned int>(iHeight);
    const unsigned long long uEntries = static_cast<unsigned long long>(uWidth) * uHeight;
    if (pContext->arrayTransferFunction &&
        uEntries != static_cast<unsigned long long>(pContext->uTransferFunctionWidth) *
                        pContext->uTransferFunctionHeight) {
        // cudaFreeArray waits for the kernels still reading it; the view goes with it.
        cudaFreeArray(pContext->arrayTransferFunction);
        cudaDestroyTextureObject(pContext->texTransferFunction);
        pContext->arrayTransferFunction = nullptr;
        pContext->texTransferFunction = 0;
        pContext->uTransferFunctionWidth = pContext->uTransferFunctionHeight = 0;
    }
    if (!pContext->arrayTransferFunction) {
        const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 32, 32, 32, cudaChannelFormatKindFloat);
        cudaArray_t array = nullptr;
        const cudaError_t status = cudaMallocArray(&array, &desc, uWidth, uHeight);
        if (status != cudaSuccess)
            return status;
        const cudaTextureObject_t texture = createArrayTexture(array, cudaFilterModeLinear, true);
        if (!texture) {
            cudaFreeArray(array);
            return cudaErrorInvalidValue;
        }
        pContext->arrayTransferFunction = array;
        pContext->texTransferFunction = texture;
        pContext->uTransferFunctionWidth = uWidth;
        pContext->uTransferFunctionHeight = uHeight;
    }
    // Same entry count, maybe another shape: the array keeps its own and is filled row by row.
    const size_t uRowBytes = size_t(pContext->uTransferFunctionWidth) * sizeof(float4);
    return cudaMemcpy2DToArray(pContext->arrayTransferFunction, 0, 0, pData, uRowBytes, uRowBytes,
                               pContext->uTransferFunctionHeight, cudaMemcpyHostToDevice);
}
