#pragma once

// The CUDA ray caster's settings record and its plain functions, the host side of
// quiravelCudaRenderer. quiravelCudaRenderer (quiravelCudaRenderer.h) owns one record and
// serialises every call with its mutex; callers holding that mutex call these directly.
// Free of Qt headers so that the kernel source, compiled by nvcc with QUIRAVEL_CUDA=ON,
// shares it (the two functions taking Qt values are defined in quiravelCudaRenderer.cpp).
//
// Texture objects stand in for the module's two texture references (CUDA 12 removed
// those): the record keeps a view of its transfer-function array (normalised coordinates,
// linear filtering, clamp addressing) and the view of the volume its last render read
// (unnormalised, linear, clamp), and kernelRenderBuffer takes both as arguments after the
// image, its width and its height.

#include <cuda_runtime.h>

class QMatrix4x4;
class QVector3D;

struct quiravelCudaRendererContext {
    float afInverseMatrix[16]; // of the view-projection given to setMatrix, row-major
    float3 vfBoundingBoxMinimum;
    float3 vfBoundingBoxMaximum;
    float fScale;
    float fBias;
    cudaArray_t arrayTransferFunction; // float4 entries; null until the first upload
    unsigned int uTransferFunctionWidth;
    unsigned int uTransferFunctionHeight;
    cudaTextureObject_t texTransferFunction; // view of the array; 0 without one
    cudaTextureObject_t texRegionVolume;     // the last render's volume view; 0 before
    cudaEvent_t evRendered;                  // recorded after every launch; null if not created
};

// A new record: identity matrix, empty box, scale 1, bias 0, no transfer function.
quiravelCudaRendererContext *rendererCreate();
// Frees the transfer-function array, the texture views and the record.
void rendererDestroy(quiravelCudaRendererContext *pContext);

void rendererSetInverseMatrix(quiravelCudaRendererContext *pContext, const QMatrix4x4 &matrix);
void rendererSetBoundingBox(quiravelCudaRendererContext *pContext, const QVector3D &minimum,
                            const QVector3D &maximum);
void rendererSetScaleBias(quiravelCudaRendererContext *pContext, double dScale, double dBias);

// Copies width x height entries (rows of width x 16 bytes) into the transfer-function
// array, synchronously; the array is re-created only when the entry count changes.
// Nothing changes for null data or a size below 1.
cudaError_t rendererSetTransferFunction(quiravelCudaRendererContext *pContext, const float4 *pData,
                                        int iWidth, int iHeight);

// Casts one ray per pixel through the volume array into pPixels (uWidth x uHeight 32-bit
// pixels 0xAARRGGBB, rows bottom to top), queued on the stream: the device constants are set
// in the stream's order, then kernelRenderBuffer is launched in 8 x 8 blocks. Returns the
// launch's status without waiting for anything. The constants are the module's: on our CPU
// runtime each cast holds them from its set-up to the end of its kernel, on its stream (where
// the block path also finds the volume's transparent bricks), so casts on other streams take
// turns only for their kernels; with the real runtime a cast waits for the last cast of any
// record (every earlier GPU work without the records' events). Without a volume array, a
// transfer function or an image (or with an empty image) nothing is launched.
cudaError_t rendererRenderBuffer(quiravelCudaRendererContext *pContext, cudaArray_t volume,
                                 unsigned int *pPixels, unsigned int uWidth, unsigned int uHeight,
                                 cudaStream_t stream);

// The launch grid of a uWidth x uHeight image: ceil(uWidth / 8) x ceil(uHeight / 8).
dim3 rendererGrid(unsigned int uWidth, unsigned int uHeight);
