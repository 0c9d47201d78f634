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
    // The spread's second accumulator (the weighted sums of squared deviations from the mean,
    // W x H x D floats like the accumulation volume) and the largest spreads of the groups of
    // rows its finish writes, on the device and as their pinned host copy. Made on first use
    // (bufferPrepareSpread), freed with the slots.
    cudaPitchedPtr ptrSquares;
    float *pSpreadMaxima;
    float *pSpreadMaximaHost;
    unsigned int uSpreadGroups;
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

// The spread of a blend: the weighted standard deviation over runs, voxel by voxel, built in
// the same pass as their weighted mean. Each run enters once, as x = a v0 + b v1 of the two
// frames around the current time (slots iFirst and iSecond; iSecond -1 for a run of one
// frame), in a streaming form that needs no sum of squares (which would cancel for large means
// and small spreads): the accumulation volume holds the running mean m and the second
// accumulator M, and a run of weight w after runs of weight W so far does
//     d = x - m,   m += (w / (W + w)) d,   M += (W w / (W + w)) d^2.
// bufferSpreadReplace starts both (m = x, M = 0); bufferSpreadFinish then writes the spread
// sqrt(M / total weight) (negative variances 0, a total of 0 gives 0) into the accumulation
// volume, so that the copies hand it on like a blend, and queues the copy of its largest finite
// value for bufferSpreadMaximum. Identical runs give exactly 0. All queued on the stream.
//
// Makes the second accumulator when it is missing; false when it cannot be made (the blends
// and copies still work).
bool bufferPrepareSpread(quiravelCudaBufferContext *pContext);
cudaError_t bufferSpreadReplace(quiravelCudaBufferContext *pContext, int iFirst, int iSecond, float fFirst,
                                float fSecond, cudaStream_t stream);
cudaError_t bufferSpreadAdd(quiravelCudaBufferContext *pContext, int iFirst, int iSecond, float fFirst,
                            float fSecond, float fShare, float fSquareShare, cudaStream_t stream);
cudaError_t bufferSpreadFinish(quiravelCudaBufferContext *pContext, float fInverseWeight, cudaStream_t stream);
// The largest finite spread of the last finish, once the stream has passed it; 0 without one.
float bufferSpreadMaximum(const quiravelCudaBufferContext *pContext);

// One run's step of the spread, in double precision: its frames' weights dFirst and dSecond
// (dSecond 0 for a run of one frame) after runs of total weight dBefore. The first run with
// weight (or the first run at all) replaces; a run without weight after that is skipped
// (its frames add nothing, and 0 x an infinite voxel would spoil the rest).
struct quiravelSpreadStep {
    enum Kind { Replace, Add, Skip } kind;
    float fFirst;       // a
    float fSecond;      // b
    float fShare;       // w / (W + w)
    float fSquareShare; // W w / (W + w)
    double dAfter;      // W + w, the total weight after this run
};
quiravelSpreadStep quiravelSpreadStepFor(bool bFirstRun, double dBefore, double dFirst, double dSecond);
// 1 / the total weight of the runs, or 0 when it is not positive.
float quiravelSpreadInverseWeight(double dTotal);

// The launch grid of a blend over uVoxels voxels: B = ceil(N / 256) blocks as B x 1 up to
// 65535, else 32768 columns and ceil(B / 32768) rows.
dim3 bufferBlendGrid(unsigned long long uVoxels);

// A clamped, element-type texture object over a whole array; 0 when it cannot be made.
cudaTextureObject_t createArrayTexture(cudaArray_t array, cudaTextureFilterMode filter, bool bNormalized);
