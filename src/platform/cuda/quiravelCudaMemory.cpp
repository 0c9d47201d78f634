// Memory, copies, memsets and constant symbols of the CPU-backed CUDA runtime.

#include "quiravelCudaInternal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

namespace quiravelCuda {
namespace {

// Alignment of small raw blocks, and also the step to which pitchFor rounds row pitches.
constexpr size_t kAlignment = 256;
// Blocks of 1 MiB and more come from mmap, smaller ones from posix_memalign. freeRaw makes the
// same test on the size it is given, so a block has to be released with the byte count it was
// allocated with.
constexpr size_t kMapThreshold = size_t(1) << 20;

// One known address range, keyed in the map by its first byte. The accounted flag is true for
// blocks allocated here, which freeMemory may release, and false for memory that was merely
// registered, which only unregisterRange may drop.
struct Range {
    size_t bytes;
    MemoryKind kind;
    bool accounted;
};

// The process-wide bookkeeping behind allocation, pointer classification and the test hooks. The
// mutex guards the plain fields and the map. It is not recursive, so a function that locks it must
// not call admit, release or rangeOfKind while holding it.
struct Accounting {
    std::mutex mutex;
    std::map<uintptr_t, Range> ranges;
    // Live counts and bytes cover admitted blocks, array storage included. Registered ranges and
    // symbols are not added to them.
    long long liveAllocations = 0;
    long long liveDeviceBytes = 0;
    long long liveHostBytes = 0;
    long long attempts = 0;
    long long failed = 0;
    // Absolute value of attempts at which one allocation is refused; zero means no injected
    // failure is pending.
    long long failAt = 0;
    // The largest size_t stands for no limit, and cudaMemGetInfo tests for exactly this value.
    size_t budget = std::numeric_limits<size_t>::max();
    // Indexed by Counter. These are atomic because countObject changes them without taking the
    // mutex.
    std::atomic<long long> objects[6] = {};
};

Accounting &accounting()
{
    static Accounting *instance = new Accounting; // used until the process ends
    return *instance;
}

// Rounds up to a multiple of to, so 300 with 256 becomes 512. The addition could wrap for huge
// values; allocateRaw only passes sizes below kMapThreshold.
size_t roundUp(size_t value, size_t to) { return (value + to - 1) / to * to; }

// Reserves an allocation in the accounting; false (and counted as failed) when the fault
// injection or the device budget refuses it.
bool admit(size_t bytes, bool device)
{
    Accounting &a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    ++a.attempts;
    const bool injected = a.failAt > 0 && a.attempts == a.failAt;
    // Written as a subtraction so that live plus requested bytes cannot overflow; the first test
    // keeps the subtraction from wrapping. With a budget of 1000 and 800 bytes live, a request for
    // 300 is refused because 800 > 700. Host allocations ignore the budget.
    const bool overBudget = device && (a.budget < bytes ||
                                       size_t(a.liveDeviceBytes) > a.budget - bytes);
    if (injected || overBudget) {
        // An injected failure fires once and then disarms itself. A refusal by the budget leaves a
        // pending injection armed.
        if (injected)
            a.failAt = 0;
        ++a.failed;
        return false;
    }
    // The bytes are charged before the memory exists, so two threads cannot both pass the budget
    // check on the same remaining space. If the real allocation then fails, the caller has to undo
    // this with release.
    ++a.liveAllocations;
    (device ? a.liveDeviceBytes : a.liveHostBytes) += (long long)bytes;
    return true;
}

// Undoes one successful admit; the size and the device flag must be the ones given there, or the
// live totals drift.
void release(size_t bytes, bool device)
{
    Accounting &a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    --a.liveAllocations;
    (device ? a.liveDeviceBytes : a.liveHostBytes) -= (long long)bytes;
}

// Finds the range that holds p, or returns null. The returned pointer refers into the map, so the
// caller must hold the mutex for as long as it uses it.
const Range *rangeContaining(const std::map<uintptr_t, Range> &ranges, uintptr_t p,
                             uintptr_t *base)
{
    // upper_bound gives the first range that starts after p, so the candidate is the one before
    // it. If that is already the first entry, p lies below all known ranges.
    auto it = ranges.upper_bound(p);
    if (it == ranges.begin())
        return nullptr;
    --it;
    // A range at 4096 with 100 bytes holds 4195 (offset 99) but not 4196. An empty range counts as
    // one byte long, so its own start address is still found.
    if (p - it->first >= std::max<size_t>(it->second.bytes, 1))
        return nullptr;
    *base = it->first;
    return &it->second;
}

// True when the whole span lies inside one known range of the wanted side. An empty span passes
// for any pointer, null included; otherwise null fails. A span that runs across two adjacent
// allocations fails, because only the range holding the first byte is looked at.
bool rangeOfKind(const void *p, size_t bytes, bool device)
{
    if (bytes == 0)
        return true;
    if (!p)
        return false;
    Accounting &a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    uintptr_t base = 0;
    const Range *r = rangeContaining(a.ranges, uintptr_t(p), &base);
    if (!r)
        return false;
    // GL buffers and symbols count as device memory. Pinned memory may be allocated here or
    // registered by the caller.
    const bool kindMatches = device ? (r->kind == MemoryKind::Device || r->kind == MemoryKind::GLBuffer ||
                                       r->kind == MemoryKind::Symbol)
                                    : (r->kind == MemoryKind::PinnedHost ||
                                       r->kind == MemoryKind::RegisteredHost);
    // Comparing against the bytes left after p avoids computing p + bytes, which could wrap. With
    // a 100-byte range and p at offset 60, up to 40 bytes pass.
    return kindMatches && uintptr_t(p) - base <= r->bytes && bytes <= r->bytes - (uintptr_t(p) - base);
}

} // namespace

cudaError_t setError(cudaError_t error);

// Returns null on failure and touches no accounting; callers pair it with admit and release.
// Mapped blocks start out zeroed, blocks from posix_memalign have unspecified contents.
void *allocateRaw(size_t bytes)
{
    if (bytes >= kMapThreshold) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    void *p = nullptr;
    // A request for zero bytes still gets a real 256-byte block, so null can only mean failure.
    return posix_memalign(&p, kAlignment, roundUp(std::max<size_t>(bytes, 1), kAlignment)) == 0
               ? p
               : nullptr;
}

void freeRaw(void *p, size_t bytes)
{
    if (!p)
        return;
    if (bytes >= kMapThreshold)
        munmap(p, bytes);
    else
        std::free(p);
}

// Allocates a tracked block in three steps: admit charges it, allocateRaw gets the memory, and the
// map entry makes the address known to freeMemory and the range checks. The error is returned but
// not recorded with setError, which is left to the caller.
cudaError_t allocateMemory(void **out, size_t bytes, MemoryKind kind)
{
    *out = nullptr;
    // Zero bytes succeed with a null pointer and do not count as an attempt, so they do not
    // advance the fault injection.
    if (bytes == 0)
        return cudaSuccess;
    // Half of the size_t range is what long long can hold, so the byte totals can take the size
    // without turning negative. This refusal also comes before the attempt is counted.
    if (bytes > std::numeric_limits<size_t>::max() / 2)
        return cudaErrorMemoryAllocation;
    const bool device = kind == MemoryKind::Device;
    if (!admit(bytes, device))
        return cudaErrorMemoryAllocation;
    void *p = allocateRaw(bytes);
    if (!p) {
        // release takes the mutex itself, so it has to run before the lock on the next line.
        release(bytes, device);
        std::lock_guard<std::mutex> lock(accounting().mutex);
        ++accounting().failed;
        return cudaErrorMemoryAllocation;
    }
    {
        std::lock_guard<std::mutex> lock(accounting().mutex);
        accounting().ranges[uintptr_t(p)] = Range{bytes, kind, true};
    }
    *out = p;
    return cudaSuccess;
}

// Frees a block only if p is its exact start, the kind matches and it was allocated here. Interior
// pointers, registered memory and blocks already freed return false and change nothing.
bool freeMemory(void *p, MemoryKind kind)
{
    size_t bytes = 0;
    {
        Accounting &a = accounting();
        std::lock_guard<std::mutex> lock(a.mutex);
        auto it = a.ranges.find(uintptr_t(p));
        if (it == a.ranges.end() || it->second.kind != kind || !it->second.accounted)
            return false;
        bytes = it->second.bytes;
        // The entry goes before the memory does. Once the block is freed, another thread may be
        // given the same address and enter its own range there, which a later erase would remove.
        a.ranges.erase(it);
    }
    freeRaw(p, bytes);
    release(bytes, kind == MemoryKind::Device);
    return true;
}

// Storage for arrays is charged as device memory and so counts against the budget, but it gets no
// entry in the range map. Its address is therefore not known to isDeviceRange, and cudaFree cannot
// release it.
cudaError_t allocateArrayStorage(void **out, size_t bytes)
{
    *out = nullptr;
    if (bytes > std::numeric_limits<size_t>::max() / 2 || !admit(bytes, true))
        return cudaErrorMemoryAllocation;
    void *p = allocateRaw(bytes);
    if (!p) {
        release(bytes, true);
        return cudaErrorMemoryAllocation;
    }
    *out = p;
    return cudaSuccess;
}

// The caller has to remember the size, since no range entry holds it.
void freeArrayStorage(void *p, size_t bytes)
{
    freeRaw(p, bytes);
    release(bytes, true);
}

// Makes memory owned by someone else known to the range checks. Registering the same address again
// replaces the entry, so repeated calls for a symbol are harmless.
void registerRange(const void *p, size_t bytes, MemoryKind kind)
{
    if (!p)
        return;
    Accounting &a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.ranges[uintptr_t(p)] = Range{bytes, kind, false};
}

void unregisterRange(const void *p)
{
    Accounting &a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.ranges.find(uintptr_t(p));
    // Only registered entries are dropped here; an allocated block keeps its entry until
    // freeMemory takes it.
    if (it != a.ranges.end() && !it->second.accounted)
        a.ranges.erase(it);
}

bool isDeviceRange(const void *p, size_t bytes) { return rangeOfKind(p, bytes, true); }
bool isPinnedRange(const void *p, size_t bytes) { return rangeOfKind(p, bytes, false); }

void countObject(Counter counter, int delta) { accounting().objects[int(counter)] += delta; }

// ---------------------------------------------------------------------------------------
// Copies

namespace {

// Context handed to copyRows through the void pointer. It only borrows the plan, which must
// outlive the copy.
struct CopyChunks {
    const CopyPlan *plan;
    size_t rowsPerSlice;
};

// Copies or fills rows begin to end - 1, counted through all slices. Each row is worked out from
// its index alone, so separate index ranges can run on different threads.
void copyRows(void *context, size_t begin, size_t end)
{
    const auto *chunks = static_cast<const CopyChunks *>(context);
    const CopyPlan &p = *chunks->plan;
    for (size_t r = begin; r < end; ++r) {
        // With 3 rows per slice, row 7 is slice 2, row 1. rowsPerSlice must not be zero, which
        // executeCopy ensures by returning early on empty plans.
        const size_t slice = r / chunks->rowsPerSlice, row = r % chunks->rowsPerSlice;
        unsigned char *d = p.dst + slice * p.dstSlicePitch + row * p.dstPitch;
        // A plan without a source is a memset with the plan's value.
        if (p.src)
            std::memcpy(d, p.src + slice * p.srcSlicePitch + row * p.srcPitch, p.rowBytes);
        else
            std::memset(d, p.value, p.rowBytes);
    }
}

// A copy queued on a stream. It owns the plan's staging buffer and frees it in the destructor
// rather than in run, so the buffer is released even if the operation is destroyed without having
// run. Plans without staging hold null, which freeRaw ignores.
class CopyOperation : public Operation
{
public:
    explicit CopyOperation(const CopyPlan &plan) : m_plan(plan) {}
    ~CopyOperation() override { freeRaw(m_plan.staging, m_plan.stagingBytes); }
    cudaError_t run() override
    {
        executeCopy(m_plan);
        return cudaSuccess;
    }

private:
    CopyPlan m_plan;
};

} // namespace

// Does the copy or fill before returning, shared among the pool threads if it is large. It waits
// for no queued work; ordering is up to the caller.
void executeCopy(const CopyPlan &plan)
{
    if (plan.rowBytes == 0 || plan.rows == 0 || plan.slices == 0)
        return;
    // A contiguous block is cut into 1 MiB rows so that the pool can share it out.
    CopyPlan p = plan;
    const size_t total = p.rowBytes * p.rows * p.slices;
    // Contiguous means no gaps between rows or slices on either side. The slice pitch is ignored
    // for a single slice, and the source pitches are ignored for a fill.
    const bool contiguous = (!p.src || (p.srcPitch == p.rowBytes &&
                                        (p.slices == 1 || p.srcSlicePitch == p.rowBytes * p.rows))) &&
                            p.dstPitch == p.rowBytes &&
                            (p.slices == 1 || p.dstSlicePitch == p.rowBytes * p.rows);
    // A linear copy arrives as one long row, which could not be split by rows. An 8 MiB copy
    // becomes 8 rows of 1 MiB here. Totals that are not a whole number of MiB keep the rows they
    // came with.
    if (contiguous && total >= (size_t(4) << 20) && total % (size_t(1) << 20) == 0) {
        p.rowBytes = size_t(1) << 20;
        p.rows = total >> 20;
        p.slices = 1;
        p.srcPitch = p.dstPitch = p.rowBytes;
        p.srcSlicePitch = p.dstSlicePitch = total;
    }
    // The chunks point at the local plan, so the work has to be complete before this function
    // returns.
    CopyChunks chunks{&p, p.rows};
    const size_t rows = p.rows * p.slices;
    // Below 4 MiB the calling thread does the work itself.
    if (p.rowBytes * rows < (size_t(4) << 20)) {
        copyRows(&chunks, 0, rows);
        return;
    }
    // Aims at about 256 KiB per task: rows of 4 KiB go 64 at a time, while rows longer than 256
    // KiB divide to zero and are raised to one.
    const size_t grain = std::max<size_t>(1, (size_t(256) << 10) / p.rowBytes);
    parallelFor(rows, grain, &copyRows, &chunks);
}

// Decides when a plan runs: now after draining the device, now after draining one stream, or later
// on the stream. The pageable flags say which side is unpinned host memory; fills pass false for
// both.
cudaError_t submitCopy(CopyPlan plan, bool async, cudaStream_t handle, bool hostSrcPageable,
                       bool hostDstPageable)
{
    plan.staging = nullptr;
    plan.stagingBytes = 0;
    StreamPtr stream;
    if (async && findStream(handle, &stream) != cudaSuccess)
        return setError(cudaErrorInvalidResourceHandle);
    if (plan.rowBytes == 0 || plan.rows == 0 || plan.slices == 0)
        return cudaSuccess;
    // Synchronous copies, and asynchronous ones whose lookup yields no stream object, wait for the
    // whole device first, so that they see the results of work queued earlier.
    if (!async || !stream) {
        synchronizeDevice();
        executeCopy(plan);
        return cudaSuccess;
    }
    if (hostDstPageable) {
        // As CUDA does for pageable destinations: the copy has finished when the call returns.
        synchronizeStream(stream);
        executeCopy(plan);
        return cudaSuccess;
    }
    // Fills have no source and so nothing to stage. Pinned and device sources are read when the
    // operation runs, so they must stay valid until then.
    if (hostSrcPageable && plan.src) {
        // As CUDA does for pageable sources: the data are staged now, so the caller may reuse
        // its buffer at once.
        const size_t bytes = plan.rowBytes * plan.rows * plan.slices;
        auto *staging = static_cast<unsigned char *>(allocateRaw(bytes));
        if (!staging)
            return setError(cudaErrorMemoryAllocation);
        // The staging copy is packed without gaps: three rows of 100 bytes at pitch 256 take 300
        // bytes. The queued plan then reads from it with these tight pitches and keeps its own
        // destination.
        CopyPlan stage = plan;
        stage.dst = staging;
        stage.dstPitch = plan.rowBytes;
        stage.dstSlicePitch = plan.rowBytes * plan.rows;
        executeCopy(stage);
        plan.src = staging;
        plan.srcPitch = stage.dstPitch;
        plan.srcSlicePitch = stage.dstSlicePitch;
        // From here the plan carries the buffer, and the CopyOperation built from it becomes its
        // owner.
        plan.staging = staging;
        plan.stagingBytes = bytes;
    }
    return enqueue(handle, std::make_unique<CopyOperation>(plan));
}

namespace {
// One counter for all arrays, so a change to any of them moves it.
std::atomic<unsigned long long> g_arrayContentsGeneration{0};
}

void arrayContentsChanged() { g_arrayContentsGeneration.fetch_add(1, std::memory_order_acq_rel); }

namespace detail {
unsigned long long arrayContentsGeneration() { return g_arrayContentsGeneration.load(std::memory_order_acquire); }
} // namespace detail

} // namespace quiravelCuda

using namespace quiravelCuda;

namespace {

// One side of a copy resolved to its first byte and its row and slice pitches.
struct Side {
    // For an array or a pointer alike, base already includes the position offset.
    unsigned char *base = nullptr;
    size_t pitch = 0, slicePitch = 0;
    bool device = false;   // array or device memory
    bool pageable = false; // host memory that is not pinned
};

// Bytes from the first to the last one touched. The last row counts only its payload, so 3 rows of
// 100 bytes at pitch 256 span 612 bytes, not 768. Rows and slices must be at least one, or the
// subtractions wrap.
size_t span(const Side &s, size_t rowBytes, size_t rows, size_t slices)
{
    return (slices - 1) * s.slicePitch + (rows - 1) * s.pitch + rowBytes;
}

// Turns one side of a copy into a base address and pitches and checks its bounds. The extent's
// width is in elements, and so is pos.x for an array; for a pointer pos.x is in bytes. It returns
// errors without recording them.
cudaError_t resolveSide(cudaArray_t arrayHandle, const cudaPos &pos, const cudaPitchedPtr &ptr,
                        const cudaExtent &extent, size_t elementBytes, bool kindSaysDevice,
                        bool inferDevice, Side *side)
{
    const size_t rowBytes = extent.width * elementBytes;
    if (arrayHandle) {
        cudaArray *array = findArray(arrayHandle);
        if (!array)
            return cudaErrorInvalidResourceHandle;
        // An array is always device memory, so an explicit kind that calls this side host memory
        // is refused.
        if (!inferDevice && !kindSaysDevice)
            return cudaErrorInvalidMemcpyDirection;
        // Each axis is checked by subtraction, so a huge position or extent cannot wrap past the
        // limit. For a width of 64, position 60 leaves room for 4 elements.
        if (pos.x > array->width || extent.width > array->width - pos.x || pos.y > array->height ||
            extent.height > array->height - pos.y || pos.z > array->depth ||
            extent.depth > array->depth - pos.z)
            return cudaErrorInvalidValue;
        side->pitch = array->pitch;
        side->slicePitch = array->slicePitch;
        side->base = array->data + pos.z * array->slicePitch + pos.y * array->pitch +
                     pos.x * array->elementBytes;
        side->device = true;
        return cudaSuccess;
    }
    if (ptr.pitch < rowBytes || pos.x > ptr.pitch - rowBytes)
        return cudaErrorInvalidPitchValue;
    if (extent.depth > 1 && (ptr.ysize < extent.height || pos.y > ptr.ysize - extent.height))
        return cudaErrorInvalidValue;
    side->pitch = ptr.pitch;
    // A pointer's slice pitch follows from ysize, the number of rows allocated per slice. A ysize
    // of zero is taken as one row.
    side->slicePitch = ptr.pitch * std::max<size_t>(ptr.ysize, 1);
    side->base = static_cast<unsigned char *>(ptr.ptr) + pos.z * side->slicePitch +
                 pos.y * side->pitch + pos.x;
    const size_t bytes = span(*side, rowBytes, extent.height, extent.depth);
    // With cudaMemcpyDefault the address decides, and memory not known as device memory is treated
    // as host memory. With an explicit kind the caller's word is taken and then checked on the
    // next line.
    side->device = inferDevice ? isDeviceRange(side->base, bytes) : kindSaysDevice;
    if (side->device && !isDeviceRange(side->base, bytes))
        return cudaErrorInvalidValue; // outside every device allocation
    // Host memory counts as pinned only if the whole span lies in one pinned or registered range;
    // otherwise submitCopy stages it or waits.
    side->pageable = !side->device && !isPinnedRange(side->base, bytes);
    return cudaSuccess;
}

// Common path of the copy functions: validate the parameters, resolve both sides, then hand a plan
// to submitCopy.
cudaError_t copy3D(const cudaMemcpy3DParms *p, bool async, cudaStream_t stream)
{
    if (!p)
        return setError(cudaErrorInvalidValue);
    // Each side must name exactly one of array and pointer; both set or neither set makes the two
    // tests equal.
    if ((p->srcArray != nullptr) == (p->srcPtr.ptr != nullptr) ||
        (p->dstArray != nullptr) == (p->dstPtr.ptr != nullptr))
        return setError(cudaErrorInvalidValue);
    if (int(p->kind) < 0 || int(p->kind) > cudaMemcpyDefault)
        return setError(cudaErrorInvalidMemcpyDirection);
    size_t elementBytes = 1;
    cudaArray *srcArray = p->srcArray ? findArray(p->srcArray) : nullptr;
    cudaArray *dstArray = p->dstArray ? findArray(p->dstArray) : nullptr;
    if ((p->srcArray && !srcArray) || (p->dstArray && !dstArray))
        return setError(cudaErrorInvalidResourceHandle);
    if (srcArray && dstArray && srcArray->elementBytes != dstArray->elementBytes)
        return setError(cudaErrorInvalidValue);
    // With an array on either side, the extent's width counts its elements; between two pointers
    // it stays in bytes. If both sides are arrays, their element sizes were found equal above.
    if (srcArray)
        elementBytes = srcArray->elementBytes;
    if (dstArray)
        elementBytes = dstArray->elementBytes;
    const cudaExtent &e = p->extent;
    // This has to come before resolveSide, because span needs non-zero rows and slices.
    if (e.width == 0 || e.height == 0 || e.depth == 0)
        return cudaSuccess;
    if (e.width > std::numeric_limits<size_t>::max() / elementBytes)
        return setError(cudaErrorInvalidValue);

    // For host to host both device flags stay false, so an array on either side is then refused by
    // resolveSide.
    const bool infer = p->kind == cudaMemcpyDefault;
    const bool srcDevice = p->kind == cudaMemcpyDeviceToHost || p->kind == cudaMemcpyDeviceToDevice;
    const bool dstDevice = p->kind == cudaMemcpyHostToDevice || p->kind == cudaMemcpyDeviceToDevice;
    Side src, dst;
    cudaError_t error =
        resolveSide(p->srcArray, p->srcPos, p->srcPtr, e, elementBytes, srcDevice, infer, &src);
    if (error == cudaSuccess)
        error = resolveSide(p->dstArray, p->dstPos, p->dstPtr, e, elementBytes, dstDevice, infer, &dst);
    if (error != cudaSuccess)
        return setError(error);

    if (dstArray)
        arrayContentsChanged();
    CopyPlan plan{};
    plan.dst = dst.base;
    plan.src = src.base;
    plan.rowBytes = e.width * elementBytes;
    plan.rows = e.height;
    plan.slices = e.depth;
    plan.srcPitch = src.pitch;
    plan.srcSlicePitch = src.slicePitch;
    plan.dstPitch = dst.pitch;
    plan.dstSlicePitch = dst.slicePitch;
    return submitCopy(plan, async, stream, src.pageable, dst.pageable);
}

// Describes a pitched or linear copy as a one-slice 3D copy. Width is in bytes, since no array is
// involved.
cudaMemcpy3DParms linearParms(void *dst, size_t dpitch, const void *src, size_t spitch,
                              size_t width, size_t height, cudaMemcpyKind kind)
{
    cudaMemcpy3DParms p{};
    p.srcPtr = make_cudaPitchedPtr(const_cast<void *>(src), spitch, width, height);
    p.dstPtr = make_cudaPitchedPtr(dst, dpitch, width, height);
    p.extent = make_cudaExtent(width, height, 1);
    p.kind = kind;
    return p;
}

// Common path of the memsets. Builds a plan with a null source, which copyRows reads as a fill.
cudaError_t fill(void *devPtr, size_t pitch, int value, size_t width, size_t height, size_t depth,
                 size_t slicePitch, bool async, cudaStream_t stream)
{
    if (width == 0 || height == 0 || depth == 0)
        return cudaSuccess;
    if (!devPtr)
        return setError(cudaErrorInvalidValue);
    if (pitch < width)
        return setError(cudaErrorInvalidPitchValue);
    if (depth > 1 && slicePitch < pitch * height)
        return setError(cudaErrorInvalidValue);
    // Same reckoning as span: padding after the last row need not belong to the allocation.
    const size_t bytes = (depth - 1) * slicePitch + (height - 1) * pitch + width;
    if (!isDeviceRange(devPtr, bytes))
        return setError(cudaErrorInvalidValue);
    CopyPlan plan{};
    plan.dst = static_cast<unsigned char *>(devPtr);
    // As with memset, only the low byte counts, so 0x1ff fills with 0xff.
    plan.value = value & 0xff;
    plan.rowBytes = width;
    plan.rows = height;
    plan.slices = depth;
    plan.dstPitch = pitch;
    plan.dstSlicePitch = slicePitch;
    return submitCopy(plan, async, stream, false, false);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Allocation

cudaError_t cudaMalloc(void **devPtr, size_t size)
{
    if (!devPtr)
        return setError(cudaErrorInvalidValue);
    // allocateMemory only returns its error, so it is recorded here for cudaGetLastError.
    const cudaError_t error = allocateMemory(devPtr, size, MemoryKind::Device);
    return error == cudaSuccess ? cudaSuccess : setError(error);
}

// The pitch of this layer: 256-byte aligned and always larger than the row.
static size_t pitchFor(size_t rowBytes)
{
    // A row of 1000 bytes gets pitch 1024, while a row of exactly 1024 gets 1280.
    const size_t aligned = (rowBytes + kAlignment - 1) / kAlignment * kAlignment;
    return aligned == rowBytes ? aligned + kAlignment : aligned;
}

cudaError_t cudaMallocPitch(void **devPtr, size_t *pitch, size_t width, size_t height)
{
    if (!devPtr || !pitch)
        return setError(cudaErrorInvalidValue);
    *devPtr = nullptr;
    // Keeps the rounding in pitchFor far from overflow; the product with the height is checked
    // separately.
    if (width > (std::numeric_limits<size_t>::max() >> 2))
        return setError(cudaErrorMemoryAllocation);
    const size_t p = pitchFor(width);
    size_t bytes = 0;
    if (__builtin_mul_overflow(p, height, &bytes))
        return setError(cudaErrorMemoryAllocation);
    const cudaError_t error = allocateMemory(devPtr, bytes, MemoryKind::Device);
    if (error != cudaSuccess)
        return setError(error);
    *pitch = p;
    return cudaSuccess;
}

cudaError_t cudaMalloc3D(cudaPitchedPtr *pitchedDevPtr, cudaExtent extent)
{
    if (!pitchedDevPtr)
        return setError(cudaErrorInvalidValue);
    *pitchedDevPtr = make_cudaPitchedPtr(nullptr, 0, extent.width, extent.height);
    if (extent.width > (std::numeric_limits<size_t>::max() >> 2))
        return setError(cudaErrorMemoryAllocation);
    // The height is stored as ysize below, from which copies and memsets later derive the slice
    // pitch, pitch * ysize.
    const size_t p = pitchFor(extent.width);
    size_t bytes = 0;
    if (__builtin_mul_overflow(p, extent.height, &bytes) ||
        __builtin_mul_overflow(bytes, extent.depth, &bytes))
        return setError(cudaErrorMemoryAllocation);
    void *ptr = nullptr;
    const cudaError_t error = allocateMemory(&ptr, bytes, MemoryKind::Device);
    if (error != cudaSuccess)
        return setError(error);
    *pitchedDevPtr = make_cudaPitchedPtr(ptr, p, extent.width, extent.height);
    return cudaSuccess;
}

cudaError_t cudaFree(void *devPtr)
{
    if (!devPtr)
        return cudaSuccess;
    synchronizeDevice(); // as CUDA's: no queued work still uses it
    return freeMemory(devPtr, MemoryKind::Device) ? cudaSuccess : setError(cudaErrorInvalidValue);
}

cudaError_t cudaMallocHost(void **ptr, size_t size)
{
    if (!ptr)
        return setError(cudaErrorInvalidValue);
    const cudaError_t error = allocateMemory(ptr, size, MemoryKind::PinnedHost);
    return error == cudaSuccess ? cudaSuccess : setError(error);
}

cudaError_t cudaHostAlloc(void **pHost, size_t size, unsigned int flags)
{
    // The three low flag bits are accepted but change nothing: the memory is the same as from
    // cudaMallocHost.
    if (flags & ~0x7u)
        return setError(cudaErrorInvalidValue);
    return cudaMallocHost(pHost, size);
}

cudaError_t cudaFreeHost(void *ptr)
{
    if (!ptr)
        return cudaSuccess;
    synchronizeDevice(); // no queued copy still reads or writes it
    return freeMemory(ptr, MemoryKind::PinnedHost) ? cudaSuccess : setError(cudaErrorInvalidValue);
}

cudaError_t cudaHostRegister(void *ptr, size_t size, unsigned int flags)
{
    (void)flags;
    if (!ptr || size == 0)
        return setError(cudaErrorInvalidValue);
    // Refusing an address that is already known keeps registerRange from replacing the entry of a
    // live allocation.
    if (isPinnedRange(ptr, 1) || isDeviceRange(ptr, 1))
        return setError(cudaErrorInvalidValue);
    registerRange(ptr, size, MemoryKind::RegisteredHost);
    return cudaSuccess;
}

cudaError_t cudaHostUnregister(void *ptr)
{
    if (!isPinnedRange(ptr, 1))
        return setError(cudaErrorInvalidValue);
    // Copies queued while the range was pinned read or write it directly instead of through
    // staging, so they must finish before the caller gets the memory back.
    synchronizeDevice();
    unregisterRange(ptr);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t *free, size_t *total)
{
    if (!free || !total)
        return setError(cudaErrorInvalidValue);
    Accounting &a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    // Without a budget, the machine's physical memory stands in for the device's capacity. Free
    // memory is clamped at zero, since a budget may be set below what is already live: 1000 with
    // 1200 live reports 0.
    size_t capacity = a.budget;
    if (capacity == std::numeric_limits<size_t>::max())
        capacity = size_t(sysconf(_SC_PHYS_PAGES)) * size_t(sysconf(_SC_PAGE_SIZE));
    *total = capacity;
    *free = capacity > size_t(a.liveDeviceBytes) ? capacity - size_t(a.liveDeviceBytes) : 0;
    return cudaSuccess;
}

// ---------------------------------------------------------------------------------------
// Copies

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind)
{
    // Returning here lets an empty copy succeed even with null pointers, which copy3D would
    // refuse.
    if (count == 0)
        return cudaSuccess;
    const cudaMemcpy3DParms p = linearParms(dst, count, src, count, count, 1, kind);
    return copy3D(&p, false, 0);
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream)
{
    if (count == 0)
        return cudaSuccess;
    const cudaMemcpy3DParms p = linearParms(dst, count, src, count, count, 1, kind);
    return copy3D(&p, true, stream);
}

cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind)
{
    if (width == 0 || height == 0)
        return cudaSuccess;
    const cudaMemcpy3DParms p = linearParms(dst, dpitch, src, spitch, width, height, kind);
    return copy3D(&p, false, 0);
}

cudaError_t cudaMemcpy2DAsync(void *dst, size_t dpitch, const void *src, size_t spitch,
                              size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream)
{
    if (width == 0 || height == 0)
        return cudaSuccess;
    const cudaMemcpy3DParms p = linearParms(dst, dpitch, src, spitch, width, height, kind);
    return copy3D(&p, true, stream);
}

// Common path of the 2D array copies in both directions. wOffset and width come in bytes, as in
// the CUDA calls, and are turned into the elements that copy3D expects; hOffset is in rows.
static cudaError_t copy2DArray(cudaArray_const_t array, size_t wOffset, size_t hOffset,
                               void *linear, size_t pitch, size_t width, size_t height,
                               cudaMemcpyKind kind, bool toArray, bool async, cudaStream_t stream)
{
    cudaArray *a = findArray(array);
    if (!a)
        return setError(cudaErrorInvalidResourceHandle);
    // The array is looked up first, so an empty copy still fails on an unknown handle.
    if (width == 0 || height == 0)
        return cudaSuccess;
    // Offsets and widths must fall on whole elements. With 4-byte elements, wOffset 16 and width
    // 64 become x = 4 and 16 elements.
    if (wOffset % a->elementBytes || width % a->elementBytes)
        return setError(cudaErrorInvalidValue);
    cudaMemcpy3DParms p{};
    const cudaPos arrayPos = make_cudaPos(wOffset / a->elementBytes, hOffset, 0);
    const cudaPitchedPtr ptr = make_cudaPitchedPtr(linear, pitch, width, height);
    if (toArray) {
        p.dstArray = a;
        p.dstPos = arrayPos;
        p.srcPtr = ptr;
    } else {
        p.srcArray = a;
        p.srcPos = arrayPos;
        p.dstPtr = ptr;
    }
    p.extent = make_cudaExtent(width / a->elementBytes, height, 1);
    p.kind = kind;
    return copy3D(&p, async, stream);
}

cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void *src,
                                size_t spitch, size_t width, size_t height, cudaMemcpyKind kind)
{
    return copy2DArray(dst, wOffset, hOffset, const_cast<void *>(src), spitch, width, height, kind,
                       true, false, 0);
}

cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset,
                                     const void *src, size_t spitch, size_t width, size_t height,
                                     cudaMemcpyKind kind, cudaStream_t stream)
{
    return copy2DArray(dst, wOffset, hOffset, const_cast<void *>(src), spitch, width, height, kind,
                       true, true, stream);
}

cudaError_t cudaMemcpy2DFromArray(void *dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                  size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind)
{
    return copy2DArray(src, wOffset, hOffset, dst, dpitch, width, height, kind, false, false, 0);
}

cudaError_t cudaMemcpy2DFromArrayAsync(void *dst, size_t dpitch, cudaArray_const_t src,
                                       size_t wOffset, size_t hOffset, size_t width, size_t height,
                                       cudaMemcpyKind kind, cudaStream_t stream)
{
    return copy2DArray(src, wOffset, hOffset, dst, dpitch, width, height, kind, false, true, stream);
}

cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms *p) { return copy3D(p, false, 0); }

cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms *p, cudaStream_t stream)
{
    return copy3D(p, true, stream);
}

// ---------------------------------------------------------------------------------------
// Memsets

cudaError_t cudaMemset(void *devPtr, int value, size_t count)
{
    // One row whose pitch equals its width is contiguous, so executeCopy can split a large fill
    // among threads.
    return fill(devPtr, count, value, count, 1, 1, count, false, 0);
}

cudaError_t cudaMemsetAsync(void *devPtr, int value, size_t count, cudaStream_t stream)
{
    return fill(devPtr, count, value, count, 1, 1, count, true, stream);
}

cudaError_t cudaMemset2D(void *devPtr, size_t pitch, int value, size_t width, size_t height)
{
    return fill(devPtr, pitch, value, width, height, 1, pitch * height, false, 0);
}

cudaError_t cudaMemset2DAsync(void *devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream)
{
    return fill(devPtr, pitch, value, width, height, 1, pitch * height, true, stream);
}

cudaError_t cudaMemset3D(cudaPitchedPtr p, int value, cudaExtent extent)
{
    // The slice pitch comes from ysize, so for several slices fill refuses an extent taller than
    // ysize.
    return fill(p.ptr, p.pitch, value, extent.width, extent.height, extent.depth,
                p.pitch * p.ysize, false, 0);
}

cudaError_t cudaMemset3DAsync(cudaPitchedPtr p, int value, cudaExtent extent, cudaStream_t stream)
{
    return fill(p.ptr, p.pitch, value, extent.width, extent.height, extent.depth,
                p.pitch * p.ysize, true, stream);
}

// ---------------------------------------------------------------------------------------
// Symbols

namespace quiravelCuda {

// The symbol's own host storage serves as its device memory. Registering it makes the returned
// address pass isDeviceRange in later copies and memsets.
cudaError_t symbolAddress(void **devPtr, const void *symbol, size_t symbolSize)
{
    if (!devPtr || !symbol)
        return setError(cudaErrorInvalidSymbol);
    registerRange(symbol, symbolSize, MemoryKind::Symbol);
    *devPtr = const_cast<void *>(symbol);
    return cudaSuccess;
}

cudaError_t copyToSymbol(void *symbol, size_t symbolSize, const void *src, size_t count,
                         size_t offset, cudaMemcpyKind kind, bool async, cudaStream_t stream)
{
    // Subtracting instead of adding keeps offset + count from wrapping. For a 64-byte symbol,
    // offset 60 allows up to 4 bytes.
    if (offset > symbolSize || count > symbolSize - offset)
        return setError(cudaErrorInvalidValue);
    // The symbol is the destination and counts as device memory, so kinds that end in host memory
    // are refused.
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return setError(cudaErrorInvalidMemcpyDirection);
    if (count == 0)
        return cudaSuccess;
    // Must come before copy3D, which rejects a device side that lies in no known range.
    registerRange(symbol, symbolSize, MemoryKind::Symbol);
    const cudaMemcpy3DParms p = linearParms(static_cast<unsigned char *>(symbol) + offset, count,
                                            src, count, count, 1, kind);
    return copy3D(&p, async, stream);
}

// Mirror of copyToSymbol with the symbol as source, so the kinds that start in host memory are
// refused.
cudaError_t copyFromSymbol(void *dst, const void *symbol, size_t symbolSize, size_t count,
                           size_t offset, cudaMemcpyKind kind, bool async, cudaStream_t stream)
{
    if (offset > symbolSize || count > symbolSize - offset)
        return setError(cudaErrorInvalidValue);
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return setError(cudaErrorInvalidMemcpyDirection);
    if (count == 0)
        return cudaSuccess;
    registerRange(symbol, symbolSize, MemoryKind::Symbol);
    const cudaMemcpy3DParms p = linearParms(
        dst, count, static_cast<const unsigned char *>(symbol) + offset, count, count, 1, kind);
    return copy3D(&p, async, stream);
}

} // namespace quiravelCuda

// ---------------------------------------------------------------------------------------
// Test hooks

quiravelCudaStatistics quiravelCudaGetStatistics()
{
    Accounting &a = accounting();
    // The allocation figures are read under one lock and fit together. The object counts are
    // atomics that may change meanwhile.
    std::lock_guard<std::mutex> lock(a.mutex);
    quiravelCudaStatistics s{};
    s.liveAllocations = a.liveAllocations;
    s.liveDeviceBytes = a.liveDeviceBytes;
    s.liveHostBytes = a.liveHostBytes;
    s.liveArrays = a.objects[int(Counter::Arrays)];
    s.liveTextures = a.objects[int(Counter::Textures)];
    s.liveStreams = a.objects[int(Counter::Streams)];
    s.liveEvents = a.objects[int(Counter::Events)];
    s.glRegistrations = a.objects[int(Counter::GLRegistrations)];
    s.retiredTextures = a.objects[int(Counter::RetiredTextures)];
    s.allocationAttempts = a.attempts;
    s.failedAllocations = a.failed;
    return s;
}

void quiravelCudaFailAllocation(long long n)
{
    Accounting &a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    // Counts from now: after 10 attempts, n = 3 sets failAt to 13, so the third attempt from here
    // fails. Zero or less cancels a pending failure.
    a.failAt = n > 0 ? a.attempts + n : 0;
}

void quiravelCudaSetMemoryBudget(size_t bytes)
{
    Accounting &a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    // Live allocations are left alone even if they exceed the new budget; only later device
    // allocations are refused.
    a.budget = bytes;
}

// Switches off the injected failures and the budget. The attempt and failure counts go on
// unchanged. Each hook called here for allocations takes the mutex itself, so it must not be held
// here.
void quiravelCudaResetFaults()
{
    quiravelCudaFailAllocation(0);
    quiravelCudaFailEventCreation(0);
    quiravelCudaSetMemoryBudget(std::numeric_limits<size_t>::max());
}

int quiravelCudaComputeThreads() { return computeThreadCount(); }
