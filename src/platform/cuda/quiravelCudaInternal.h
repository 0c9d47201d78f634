#pragma once

// Private parts of the CPU-backed CUDA runtime, shared by its source files only.

#include "cuda_runtime.h"
#include "quiravelCudaLaunch.h"
#include "quiravelCudaTesting.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quiravelCuda {

// Records the error as the calling thread's last error (cudaErrorNotReady is no error) and
// returns it.
cudaError_t setError(cudaError_t error);

// ---------------------------------------------------------------------------------------
// The compute pool: a dedicated set of worker threads (not Qt's global pool). parallelFor
// splits [0, count) into chunks of at least `grain` items, runs them on the workers and on
// the calling thread, and returns when all have run. Several parallelFor calls (from
// different streams) may run at once; they share the workers.
using RangeFunction = void (*)(void *context, size_t begin, size_t end);
void parallelFor(size_t count, size_t grain, RangeFunction function, void *context);
int computeThreadCount();

// ---------------------------------------------------------------------------------------
// Memory. Every range that kernels or copies may address as device memory is registered;
// pinned host memory is registered as such so that asynchronous copies may read it later.
enum class MemoryKind { Device, PinnedHost, RegisteredHost, GLBuffer, Symbol };

// Allocates with accounting (fault injection, the device budget for Device memory and for
// arrays), aligned to 256 bytes; large blocks are mapped lazily from the system.
cudaError_t allocateMemory(void **out, size_t bytes, MemoryKind kind);
// Frees memory from allocateMemory of that kind; false if p is no such allocation.
bool freeMemory(void *p, MemoryKind kind);
// Array storage: accounted like device memory, but not addressable by copies.
cudaError_t allocateArrayStorage(void **out, size_t bytes);
void freeArrayStorage(void *p, size_t bytes);
// Raw blocks without accounting (staging buffers).
void *allocateRaw(size_t bytes);
void freeRaw(void *p, size_t bytes);

void registerRange(const void *p, size_t bytes, MemoryKind kind);
void unregisterRange(const void *p);
bool isDeviceRange(const void *p, size_t bytes);
bool isPinnedRange(const void *p, size_t bytes);

// Accounting of objects other than memory (for quiravelCudaGetStatistics).
enum class Counter { Arrays, Textures, Streams, Events, GLRegistrations, RetiredTextures };
void countObject(Counter counter, int delta);
// Frees the destroyed texture objects whose earlier work has ended.
void purgeRetiredTextures();

// ---------------------------------------------------------------------------------------
// Streams.
class Operation
{
public:
    virtual ~Operation() = default;
    virtual cudaError_t run() = 0;
};

struct StreamState;
using StreamPtr = std::shared_ptr<StreamState>;

// A point in a stream's sequence of operations: what an event waits for.
struct StreamPoint {
    StreamPtr stream;
    uint64_t after;  // the stream's last recorded point before this one
    uint64_t target; // done when this many operations have completed
};

// Looks a handle up; the null stream gives an empty pointer. Fails for unknown handles.
cudaError_t findStream(cudaStream_t handle, StreamPtr *out);
// Queues an operation (null stream: waits for all streams, then runs it on the caller).
cudaError_t enqueue(cudaStream_t handle, std::unique_ptr<Operation> operation);
// Waits for all work queued so far on every stream (what synchronous calls do first).
void synchronizeDevice();
// Waits for the stream's work queued so far.
void synchronizeStream(const StreamPtr &stream);
// The current end of every live stream / of one stream.
std::vector<StreamPoint> currentPoints();
StreamPoint currentPoint(const StreamPtr &stream);
bool pointReached(const StreamPoint &point, cudaError_t *failure);
void waitForPoint(const StreamPoint &point);

// ---------------------------------------------------------------------------------------
// Copies: one resolved 3D copy or fill, executed by the calling thread with the pool.
struct CopyPlan {
    unsigned char *dst;
    const unsigned char *src; // null for a fill
    int value;                // fill byte
    size_t rowBytes, rows, slices;
    size_t srcPitch, srcSlicePitch, dstPitch, dstSlicePitch;
    unsigned char *staging; // owned staging copy of a pageable source, freed after the copy
    size_t stagingBytes;
};
void executeCopy(const CopyPlan &plan);
// Runs a copy synchronously, on the stream, or staged, as CUDA does for the memory involved.
cudaError_t submitCopy(CopyPlan plan, bool async, cudaStream_t stream, bool hostSrcPageable,
                       bool hostDstPageable);

// ---------------------------------------------------------------------------------------
// Arrays: the live array behind a handle, or null.
struct cudaArray *findArray(cudaArray_const_t array);
// Moves detail::arrayContentsGeneration on: an array is made, freed, or written.
void arrayContentsChanged();
// Channel layout of a format: 1, 2 or 4 components of 8, 16 or 32 bits (floats: 32).
bool channelLayout(const cudaChannelFormatDesc &desc, int *channels, int *componentBytes);

} // namespace quiravelCuda

// The opaque array handle.
struct cudaArray {
    cudaChannelFormatDesc desc;
    cudaExtent extent; // as allocated (height and depth 0 for fewer dimensions)
    unsigned int flags;
    size_t width, height, depth; // each at least 1
    size_t elementBytes;
    size_t pitch, slicePitch, bytes;
    unsigned char *data;
};
