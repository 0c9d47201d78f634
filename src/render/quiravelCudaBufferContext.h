#pragma once

// The GPU volume slots: a plain record with plain functions over it, the host
// side of quiravelCudaBuffer, free of Qt so that the kernel source (compiled by nvcc when
// QUIRAVEL_CUDA=ON) shares it. quiravelCudaBuffer (quiravelCudaBuffer.h) owns one record and
// serialises every call with its mutex; callers that take that mutex themselves (the data
// model's allocation, the ray caster's array read) call these functions directly.
//
// Deliberate choices:
// - CUDA 12 removed texture references (texture<>, cudaBindTextureToArray), so the kernels
//   read their source through a texture object: each slot keeps one, created with its
//   array (point filtering, unnormalised coordinates, clamp addressing, element reads),
//   and the kernels take it and the voxel count as extra parameters. The texture-selector
//   template parameter of the kernels is gone with the references.
// - A failed accumulation allocation fails the whole store (no slots, sizes 0); the
//   blends and copies refuse to run on an empty store or a slot index outside it, so no
//   kernel ever writes through a null pointer.
// - Sizes are computed in 64 bits (W x H x D x 4 cannot wrap); a volume whose voxel
//   count does not fit the kernels' 32-bit index, or whose slice does not fit their 24-bit
//   multiplications (W x H < 2^24), is refused like a failed allocation.
// - bufferAllocate returns whether the store has slots.

#include <cuda_runtime.h>

struct quiravelCudaBufferSlot {
    int iKey;                    // the quiravelDataIndex value held; -1 none
    cudaArray_t array;           // W x H x D floats; null until allocated
    int iUseCount;               // -1 being written, 0 idle, n > 0 readers
    cudaTextureObject_t texture; // point-sampled view of the array; 0 with no array
};

struct quiravelCudaBufferContext {
    unsigned int uWidth;
    unsigned int uHeight;
    unsigned int uDepth;
    unsigned int uSlotCount;         // usable slots: 0 .. count-1 hold arrays
    quiravelCudaBufferSlot *pSlots;  // owned table
    unsigned int uSlotCapacity;      // length of the table
    cudaPitchedPtr ptrBuffer;        // accumulation volume (xsize = W x 4 bytes, ysize = H)
    unsigned int uCursor;            // slot the next acquisition tries first
};

quiravelCudaBufferContext *bufferCreate();
void bufferDestroy(quiravelCudaBufferContext *pContext);
bool bufferAllocate(quiravelCudaBufferContext *pContext, unsigned int uWidth, unsigned int uHeight,
                    unsigned int uDepth, unsigned int uSlots);
void bufferFree(quiravelCudaBufferContext *pContext);

int bufferAcquireSlot(quiravelCudaBufferContext *pContext, int iKey);
int bufferFindSlot(quiravelCudaBufferContext *pContext, int iKey);
void bufferFinishWrite(quiravelCudaBufferContext *pContext, int iSlot);
void bufferReleaseSlot(quiravelCudaBufferContext *pContext, int iSlot);

cudaError_t bufferUpload(quiravelCudaBufferContext *pContext, int iSlot, const void *pHost,
                         cudaStream_t stream);
cudaError_t bufferCopyToSlot(quiravelCudaBufferContext *pContext, int iSlot, cudaStream_t stream);
cudaError_t bufferCopyToLinear(quiravelCudaBufferContext *pContext, void *pDevice,
                               cudaStream_t stream);

cudaArray_t bufferSlotArray(const quiravelCudaBufferContext *pContext, int iSlot);
cudaTextureObject_t bufferSlotTexture(const quiravelCudaBufferContext *pContext, int iSlot);
unsigned int bufferWidth(const quiravelCudaBufferContext *pContext);
unsigned int bufferHeight(const quiravelCudaBufferContext *pContext);
unsigned int bufferDepth(const quiravelCudaBufferContext *pContext);

// The blends (quiravelCudaBufferKernels.cu): queued on the stream, 256 threads per block.
cudaError_t bufferMultiplyReplace(quiravelCudaBufferContext *pContext, int iSlot, float fWeight,
                                  cudaStream_t stream);
cudaError_t bufferMultiplyAdd(quiravelCudaBufferContext *pContext, int iSlot, float fWeight,
                              cudaStream_t stream);

// The launch grid of a blend over uVoxels voxels: B = ceil(N / 256) blocks as B x 1 up to
// 65535, else 32768 columns and ceil(B / 32768) rows.
dim3 bufferBlendGrid(unsigned long long uVoxels);

// A clamped, element-type texture object over a whole array; 0 when it cannot be made.
cudaTextureObject_t createArrayTexture(cudaArray_t array, cudaTextureFilterMode filter, bool bNormalized);
