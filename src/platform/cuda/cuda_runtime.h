#pragma once

// quiravel's CPU-backed stand-in for the CUDA runtime (our own code, written from the
// documented API). The names, types, result codes and call signatures are CUDA's, so the
// same sources build against the real runtime with nvcc (QUIRAVEL_CUDA=ON); in the default
// build this header takes the place of CUDA's and the "device" is the CPU:
//
// - Device memory is host memory. Pitched allocations get a pitch larger than their row
//   (rounded up to 256 bytes, plus 256 when already aligned) so pitch bugs show here.
// - Arrays are opaque; textures are texture objects (cudaTextureObject_t). CUDA 12 removed
//   texture references (texture<>, cudaBindTextureToArray), so both this layer and a real
//   CUDA build use texture objects.
// - Streams are ordered queues, each served by its own thread, running concurrently with
//   each other; kernels run block by block on a dedicated compute thread pool (see
//   quiravelCudaLaunch.h). The null stream is the legacy default stream: work given to it
//   waits for all other streams and runs before the call returns.
// - Synchronous copies, memsets, symbol copies and frees wait for all earlier stream work,
//   as CUDA's do. Asynchronous copies from pageable (not pinned) host memory are staged at
//   the call, copies to pageable host memory complete before the call returns, as in CUDA.
// - Device-side ranges of copies are checked against the live allocations: a copy that
//   would run past an allocation fails with cudaErrorInvalidValue instead of corrupting.
// - Every call is thread-safe. quiravelCudaTesting.h adds allocation accounting and fault
//   injection for tests.

#define QUIRAVEL_CPU_CUDA 1

#include <cstddef>
#include <cstdint>

#include "quiravelCudaTypes.h"

// ---------------------------------------------------------------------------------------
// Errors
cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);
const char *cudaGetErrorString(cudaError_t error);
const char *cudaGetErrorName(cudaError_t error);

// ---------------------------------------------------------------------------------------
// Device
// Reports one device (the CPU); QUIRAVEL_CUDA_DEVICES=N reports N instead (0: none,
// cudaErrorNoDevice, the count left untouched as CUDA does).
cudaError_t cudaGetDeviceCount(int *count);
cudaError_t cudaGetDevice(int *device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp *prop, int device);
cudaError_t cudaDeviceSynchronize(void);
cudaError_t cudaMemGetInfo(size_t *free, size_t *total);

// ---------------------------------------------------------------------------------------
// Memory
cudaError_t cudaMalloc(void **devPtr, size_t size);
cudaError_t cudaMallocPitch(void **devPtr, size_t *pitch, size_t width, size_t height);
cudaError_t cudaMalloc3D(struct cudaPitchedPtr *pitchedDevPtr, struct cudaExtent extent);
cudaError_t cudaFree(void *devPtr);
cudaError_t cudaMallocHost(void **ptr, size_t size);
cudaError_t cudaHostAlloc(void **pHost, size_t size, unsigned int flags);
cudaError_t cudaFreeHost(void *ptr);
cudaError_t cudaHostRegister(void *ptr, size_t size, unsigned int flags);
cudaError_t cudaHostUnregister(void *ptr);

// The typed overloads of CUDA's C++ API.
template <class T> inline cudaError_t cudaMalloc(T **devPtr, size_t size)
{
    return cudaMalloc(reinterpret_cast<void **>(devPtr), size);
}
template <class T> inline cudaError_t cudaMallocPitch(T **devPtr, size_t *pitch, size_t width, size_t height)
{
    return cudaMallocPitch(reinterpret_cast<void **>(devPtr), pitch, width, height);
}
template <class T> inline cudaError_t cudaMallocHost(T **ptr, size_t size, unsigned int flags = 0)
{
    return cudaHostAlloc(reinterpret_cast<void **>(ptr), size, flags);
}
template <class T> inline cudaError_t cudaHostAlloc(T **ptr, size_t size, unsigned int flags)
{
    return cudaHostAlloc(reinterpret_cast<void **>(ptr), size, flags);
}

cudaError_t cudaMallocArray(cudaArray_t *array, const struct cudaChannelFormatDesc *desc,
                            size_t width, size_t height = 0, unsigned int flags = 0);
cudaError_t cudaMalloc3DArray(cudaArray_t *array, const struct cudaChannelFormatDesc *desc,
                              struct cudaExtent extent, unsigned int flags = 0);
cudaError_t cudaFreeArray(cudaArray_t array);
cudaError_t cudaGetChannelDesc(struct cudaChannelFormatDesc *desc, cudaArray_const_t array);
cudaError_t cudaArrayGetInfo(struct cudaChannelFormatDesc *desc, struct cudaExtent *extent,
                             unsigned int *flags, cudaArray_t array);
struct cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w,
                                                   enum cudaChannelFormatKind f);

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, enum cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream = 0);
cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                         size_t height, enum cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DAsync(void *dst, size_t dpitch, const void *src, size_t spitch,
                              size_t width, size_t height, enum cudaMemcpyKind kind,
                              cudaStream_t stream = 0);
// wOffset is in bytes, as in CUDA.
cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void *src,
                                size_t spitch, size_t width, size_t height,
                                enum cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset,
                                     const void *src, size_t spitch, size_t width, size_t height,
                                     enum cudaMemcpyKind kind, cudaStream_t stream = 0);
cudaError_t cudaMemcpy2DFromArray(void *dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                  size_t hOffset, size_t width, size_t height,
                                  enum cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DFromArrayAsync(void *dst, size_t dpitch, cudaArray_const_t src,
                                       size_t wOffset, size_t hOffset, size_t width,
                                       size_t height, enum cudaMemcpyKind kind,
                                       cudaStream_t stream = 0);
cudaError_t cudaMemcpy3D(const struct cudaMemcpy3DParms *p);
cudaError_t cudaMemcpy3DAsync(const struct cudaMemcpy3DParms *p, cudaStream_t stream = 0);

cudaError_t cudaMemset(void *devPtr, int value, size_t count);
cudaError_t cudaMemsetAsync(void *devPtr, int value, size_t count, cudaStream_t stream = 0);
cudaError_t cudaMemset2D(void *devPtr, size_t pitch, int value, size_t width, size_t height);
cudaError_t cudaMemset2DAsync(void *devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream = 0);
cudaError_t cudaMemset3D(struct cudaPitchedPtr pitchedDevPtr, int value, struct cudaExtent extent);
cudaError_t cudaMemset3DAsync(struct cudaPitchedPtr pitchedDevPtr, int value,
                              struct cudaExtent extent, cudaStream_t stream = 0);

// ---------------------------------------------------------------------------------------
// Constant symbols: a __constant__ variable is a plain global here; as with CUDA's
// template overloads, the symbol is passed as the variable itself.
namespace quiravelCuda {
cudaError_t copyToSymbol(void *symbol, size_t symbolSize, const void *src, size_t count,
                         size_t offset, enum cudaMemcpyKind kind, bool async, cudaStream_t stream);
cudaError_t copyFromSymbol(void *dst, const void *symbol, size_t symbolSize, size_t count,
                           size_t offset, enum cudaMemcpyKind kind, bool async,
                           cudaStream_t stream);
cudaError_t symbolAddress(void **devPtr, const void *symbol, size_t symbolSize);
} // namespace quiravelCuda

template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T &symbol, const void *src, size_t count = sizeof(T),
                                      size_t offset = 0,
                                      enum cudaMemcpyKind kind = cudaMemcpyHostToDevice)
{
    return quiravelCuda::copyToSymbol(const_cast<T *>(&symbol), sizeof(T), src, count, offset,
                                      kind, false, 0);
}
template <class T>
inline cudaError_t cudaMemcpyToSymbolAsync(const T &symbol, const void *src, size_t count,
                                           size_t offset = 0,
                                           enum cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                           cudaStream_t stream = 0)
{
    return quiravelCuda::copyToSymbol(const_cast<T *>(&symbol), sizeof(T), src, count, offset,
                                      kind, true, stream);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void *dst, const T &symbol, size_t count = sizeof(T),
                                        size_t offset = 0,
                                        enum cudaMemcpyKind kind = cudaMemcpyDeviceToHost)
{
    return quiravelCuda::copyFromSymbol(dst, &symbol, sizeof(T), count, offset, kind, false, 0);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbolAsync(void *dst, const T &symbol, size_t count,
                                             size_t offset = 0,
                                             enum cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                             cudaStream_t stream = 0)
{
    return quiravelCuda::copyFromSymbol(dst, &symbol, sizeof(T), count, offset, kind, true, stream);
}
template <class T> inline cudaError_t cudaGetSymbolAddress(void **devPtr, const T &symbol)
{
    return quiravelCuda::symbolAddress(devPtr, &symbol, sizeof(T));
}

// ---------------------------------------------------------------------------------------
// Textures
cudaError_t cudaCreateTextureObject(cudaTextureObject_t *pTexObject,
                                    const struct cudaResourceDesc *pResDesc,
                                    const struct cudaTextureDesc *pTexDesc,
                                    const struct cudaResourceViewDesc *pResViewDesc);
// Destruction is deferred until the stream work queued before it has finished, so a
// kernel already queued with the object still reads valid memory.
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);
cudaError_t cudaGetTextureObjectResourceDesc(struct cudaResourceDesc *pResDesc,
                                             cudaTextureObject_t texObject);
cudaError_t cudaGetTextureObjectTextureDesc(struct cudaTextureDesc *pTexDesc,
                                            cudaTextureObject_t texObject);

// ---------------------------------------------------------------------------------------
// Streams and events
cudaError_t cudaStreamCreate(cudaStream_t *pStream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream, unsigned int flags);
// Waits for the stream's queued work, then releases it.
cudaError_t cudaStreamDestroy(cudaStream_t stream);
// cudaSuccess when all work queued so far has finished, cudaErrorNotReady while some runs;
// an operation of the stream that failed is reported (once) by the next query or sync.
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void *userData);

cudaError_t cudaEventCreate(cudaEvent_t *event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
// cudaSuccess once the work before the record has finished (also for an event never
// recorded), cudaErrorNotReady before; the error of a failed operation that lies between
// the stream's previous record and this one is returned instead of cudaSuccess.
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);

// Kernel launches: quiravelCudaLaunch.h (the same call compiles with nvcc).

#include "quiravelCudaDeviceCode.h"
