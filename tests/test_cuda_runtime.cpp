// The CPU-backed CUDA runtime: device, memory, copies, symbols, launches, streams, events
// and the test hooks.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "quiravelCudaTesting.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/quiravelCudaTestSupport.h"

namespace {

using Latch = quiravelStreamLatch;

// The int behind p is read only when the stream reaches this call, so it must outlive the queued
// work. Tests use the sleep to keep a stream busy while they look at what is queued behind it.
void sleepMs(void *p) { std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<int *>(p))); }

// Each thread writes one record into a slot of its own, so pOut needs room for blocks times
// threads elements. Coordinates are packed into 10-bit fields, which keeps them apart only while x
// and y stay below 1024: thread (3, 2, 1) gives 3 + 2048 + 1048576 = 1050627.
__global__ void kernelIndices(uint4 *pOut)
{
    const unsigned int uBlock = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const unsigned int uThread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    const unsigned int uThreads = blockDim.x * blockDim.y * blockDim.z;
    // Slots run x fastest, block by block. With grid (3, 2, 2) and block (4, 3, 2), block (2, 1,
    // 1) is number 11 and thread (3, 2, 1) is number 23, so the slot is 11 * 24 + 23 = 287, the
    // last of 288.
    uint4 &o = pOut[uBlock * uThreads + uThread];
    o.x = threadIdx.x | (threadIdx.y << 10) | (threadIdx.z << 20);
    o.y = blockIdx.x | (blockIdx.y << 10) | (blockIdx.z << 20);
    o.z = blockDim.x | (blockDim.y << 10) | (blockDim.z << 20);
    o.w = gridDim.x | (gridDim.y << 10) | (gridDim.z << 20);
}

__global__ void kernelFill(float *pOut, unsigned int uCount, float fValue)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    // The grid may hold more threads than there are elements, and those past the end must write
    // nothing. Only the x indices count, so launches have to be one-dimensional.
    if (i < uCount)
        pOut[i] = fValue;
}

// Each float4 carries one a, b, c triple in x, y and z; w is ignored. The operands come from
// memory, so the multiply-add is computed when the kernel runs.
__global__ void kernelFusedMultiplyAdd(const float4 *pOperands, float *pOut, unsigned int uCount)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < uCount)
        pOut[i] = __fmaf_rn(pOperands[i].x, pOperands[i].y, pOperands[i].z);
}

// Filled from the host through the symbol calls and read by kernelReadConstants. The values
// outlast a launch, so a test must write them before it relies on them.
__constant__ float g_vfConstants[4];

// The thread index is used without a bound, so a block may be at most 4 wide. The block index
// plays no part: a second block would write the same four slots.
__global__ void kernelReadConstants(float *pOut)
{
    pOut[threadIdx.x] = g_vfConstants[threadIdx.x] * 2.0f;
}

// Element i holds offset + i, so a copied value tells which source element it came from. The
// values are exact in float for the small sizes used here.
std::vector<float> ramp(size_t n, float offset = 0.0f)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = offset + float(i);
    return v;
}

} // namespace

TEST(CudaRuntime, DeviceCountIsOneOrForced)
{
    // The variable belongs to the whole process, so its earlier state is put back below; a null
    // array stands for "was not set". The checks in between are EXPECT, not ASSERT, so that a
    // failing one cannot skip the restore.
    const QByteArray saved = qgetenv("QUIRAVEL_CUDA_DEVICES");
    qunsetenv("QUIRAVEL_CUDA_DEVICES");
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    // Expecting 3 right after a call that gave 1 means the variable has to be read at each call
    // and not cached.
    qputenv("QUIRAVEL_CUDA_DEVICES", "3");
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    qputenv("QUIRAVEL_CUDA_DEVICES", "0");
    // A value no case above produces: the failing call must leave the output as it was.
    count = 7;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 7);
    if (saved.isNull())
        qunsetenv("QUIRAVEL_CUDA_DEVICES");
    else
        qputenv("QUIRAVEL_CUDA_DEVICES", saved);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
    EXPECT_GE(prop.multiProcessorCount, 1);
}

TEST(CudaRuntime, ErrorsAndLastError)
{
    // The last error outlives a test, so whatever an earlier one left behind is dropped first.
    cudaGetLastError();
    EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidConfiguration), "cudaErrorInvalidConfiguration");
    EXPECT_EQ(cudaFree(reinterpret_cast<void *>(0x1234)), cudaErrorInvalidValue);
    // Peeking leaves the error in place, while cudaGetLastError returns it and resets it. That is
    // why the first get still sees the failure and the second reports success.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(CudaRuntime, AllocationsAreCountedAndFreed)
{
    // The counters cover the whole process, so the checks compare with this snapshot and not with
    // zero.
    const quiravelCudaStatistics before = quiravelCudaGetStatistics();
    void *p = nullptr, *h = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&h, 3000), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
    quiravelCudaStatistics s = quiravelCudaGetStatistics();
    // Host and device blocks share one allocation count but have separate byte totals. The bytes
    // are those requested, 1000 and 3000, without any rounding for the 256-byte alignment.
    EXPECT_EQ(s.liveAllocations, before.liveAllocations + 2);
    EXPECT_EQ(s.liveDeviceBytes, before.liveDeviceBytes + 1000);
    EXPECT_EQ(s.liveHostBytes, before.liveHostBytes + 3000);
    EXPECT_EQ(cudaFreeHost(p), cudaErrorInvalidValue); // device memory is no host allocation
    // Succeeds only if the refused cudaFreeHost above left the block registered.
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    s = quiravelCudaGetStatistics();
    EXPECT_EQ(s.liveAllocations, before.liveAllocations);
    EXPECT_EQ(s.liveDeviceBytes, before.liveDeviceBytes);
    // Drops the error provoked on purpose above, so that it does not leak into the next test.
    cudaGetLastError();
}

TEST(CudaRuntime, FaultInjectionAndBudget)
{
    void *a = nullptr, *b = nullptr, *c = nullptr;
    // The count starts at this call: the first allocation passes, the second fails and the third
    // passes again.
    quiravelCudaFailAllocation(2);
    EXPECT_EQ(cudaMalloc(&a, 64), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(cudaMalloc(&c, 64), cudaSuccess); // only the n-th fails
    cudaFree(a);
    cudaFree(c);

    // The budget covers all device bytes, including those already live, so adding 1000 to the
    // current figure leaves exactly 1000 for this test.
    const long long live = quiravelCudaGetStatistics().liveDeviceBytes;
    quiravelCudaSetMemoryBudget(size_t(live) + 1000);
    EXPECT_EQ(cudaMalloc(&a, 600), cudaSuccess);
    // 600 + 600 = 1200 bytes is more than the 1000 available, though either request alone would
    // fit.
    EXPECT_EQ(cudaMalloc(&b, 600), cudaErrorMemoryAllocation);
    cudaArray_t array = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    // Arrays draw on the same budget: 10 * 10 * 10 floats take at least 4000 bytes and only 400
    // are left.
    EXPECT_EQ(cudaMalloc3DArray(&array, &desc, make_cudaExtent(10, 10, 10)), cudaErrorMemoryAllocation);
    size_t freeBytes = 0, total = 0;
    EXPECT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
    // With a budget set, the total reported is the budget itself, and the free part is 1000 - 600
    // = 400.
    EXPECT_EQ(total, size_t(live) + 1000);
    EXPECT_EQ(freeBytes, 400u);
    EXPECT_EQ(cudaMallocHost(&c, 100000), cudaSuccess); // host memory is not budgeted
    cudaFreeHost(c);
    cudaFree(a);
    // The hooks are global state, so they have to be reset before any later test allocates.
    quiravelCudaResetFaults();
    EXPECT_EQ(cudaMalloc(&b, 600), cudaSuccess);
    cudaFree(b);
    cudaGetLastError();
}

TEST(CudaRuntime, PitchIsLargerThanTheRow)
{
    // 256 and 1024 are already multiples of 256, where plain rounding up would give a pitch equal
    // to the row. The strict comparison asks for padding there too, so a 256-byte row needs a
    // pitch of at least 512. Code that mistakes width for pitch then shows up.
    for (size_t row : {size_t(4), size_t(68), size_t(256), size_t(1024), size_t(1000)}) {
        void *p = nullptr;
        size_t pitch = 0;
        ASSERT_EQ(cudaMallocPitch(&p, &pitch, row, 3), cudaSuccess);
        EXPECT_GT(pitch, row);
        EXPECT_EQ(pitch % 256, 0u);
        cudaFree(p);
        cudaPitchedPtr pp;
        ASSERT_EQ(cudaMalloc3D(&pp, make_cudaExtent(row, 3, 2)), cudaSuccess);
        EXPECT_GT(pp.pitch, row);
        // xsize keeps the requested row in bytes, apart from the padded pitch.
        EXPECT_EQ(pp.xsize, row);
        EXPECT_EQ(pp.ysize, 3u);
        cudaFree(pp.ptr);
    }
}

TEST(CudaRuntime, ThreeDimensionalCopiesThroughLinearAndArrayMemory)
{
    const size_t W = 7, H = 5, D = 3;
    const std::vector<float> host = ramp(W * H * D);
    cudaPitchedPtr linear;
    // Linear memory takes its width in bytes, 7 * 4 = 28, while the array below takes it in
    // elements, 7.
    ASSERT_EQ(cudaMalloc3D(&linear, make_cudaExtent(W * 4, H, D)), cudaSuccess);
    cudaArray_t array = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    ASSERT_EQ(cudaMalloc3DArray(&array, &desc, make_cudaExtent(W, H, D)), cudaSuccess);
    cudaChannelFormatDesc got{};
    ASSERT_EQ(cudaGetChannelDesc(&got, array), cudaSuccess);
    EXPECT_EQ(got.x, 32);
    EXPECT_EQ(got.f, cudaChannelFormatKindFloat);

    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    cudaMemcpy3DParms p = {};
    // The cast is needed because a pitched pointer holds a plain void *; as the source, the data
    // is only read. The host rows are packed, so the pitch equals the row, 28 bytes.
    p.srcPtr = make_cudaPitchedPtr(const_cast<float *>(host.data()), W * 4, W, H);
    p.dstPtr = linear;
    p.extent = make_cudaExtent(W * 4, H, D);
    p.kind = cudaMemcpyHostToDevice;
    ASSERT_EQ(cudaMemcpy3DAsync(&p, stream), cudaSuccess);
    // Cleared between copies because a 3D copy takes one source and one destination: a dstPtr left
    // over from the first copy would stand beside dstArray. Reusing p here also relies on the
    // queued copy having taken its parameters at the call.
    p = {};
    p.srcPtr = linear;
    p.dstArray = array;
    // Once an array takes part, the extent counts elements, so the width is W and not W * 4.
    p.extent = make_cudaExtent(W, H, D);
    p.kind = cudaMemcpyDeviceToDevice;
    ASSERT_EQ(cudaMemcpy3DAsync(&p, stream), cudaSuccess);
    // A sub-box back out of the array: x 2..5, y 1..3, z 1..2.
    std::vector<float> box(4 * 3 * 2, -1.0f);
    p = {};
    p.srcArray = array;
    // Positions in an array are in elements as well. The extent of 4 x 3 x 2 then ends at x = 5, y
    // = 3, z = 2, inside the 7 x 5 x 3 array.
    p.srcPos = make_cudaPos(2, 1, 1);
    p.dstPtr = make_cudaPitchedPtr(box.data(), 4 * 4, 4, 3);
    p.extent = make_cudaExtent(4, 3, 2);
    p.kind = cudaMemcpyDeviceToHost;
    ASSERT_EQ(cudaMemcpy3D(&p), cudaSuccess); // synchronous: behind the stream's copies
    // Shifts each box index by the sub-box origin. The first element matches host[(1 * 5 + 1) * 7
    // + 2] = host[44], the last host[(2 * 5 + 3) * 7 + 5] = host[96].
    for (size_t z = 0; z < 2; ++z)
        for (size_t y = 0; y < 3; ++y)
            for (size_t x = 0; x < 4; ++x)
                EXPECT_EQ(box[(z * 3 + y) * 4 + x], host[((z + 1) * H + (y + 1)) * W + (x + 2)]);

    // 2D copies into and out of a 2D array, with a byte offset.
    cudaArray_t plane = nullptr;
    ASSERT_EQ(cudaMallocArray(&plane, &desc, W, H), cudaSuccess);
    ASSERT_EQ(cudaMemcpy2DToArray(plane, 0, 0, host.data(), W * 4, W * 4, H, cudaMemcpyHostToDevice),
              cudaSuccess);
    std::vector<float> row(3);
    // The x offset is in bytes and the y offset in rows: 8 bytes skip two floats and row 4 is the
    // last one. The 12 bytes read are host[30] to host[32].
    ASSERT_EQ(cudaMemcpy2DFromArray(row.data(), 12, plane, 2 * 4, 4, 12, 1, cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(row[0], host[4 * W + 2]);
    EXPECT_EQ(row[2], host[4 * W + 4]);
    // Offset 24 plus 12 bytes ends at 36, beyond the 28-byte row. It must be refused, not wrapped
    // into the next row.
    EXPECT_EQ(cudaMemcpy2DFromArray(row.data(), 12, plane, 6 * 4, 0, 12, 1, cudaMemcpyDeviceToHost),
              cudaErrorInvalidValue); // past the array's width

    cudaStreamDestroy(stream);
    cudaFreeArray(plane);
    cudaFreeArray(array);
    cudaFree(linear.ptr);
    cudaGetLastError();
}

TEST(CudaRuntime, CopiesOutsideDeviceAllocationsFail)
{
    float *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 16 * sizeof(float)), cudaSuccess);
    std::vector<float> host(32, 1.0f);
    // 17 floats are 68 bytes for a 64-byte allocation, so the whole copy is refused.
    EXPECT_EQ(cudaMemcpy(d, host.data(), 17 * sizeof(float), cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    // A pointer into the middle of an allocation is accepted as long as the range fits: 32 + 32
    // bytes end exactly at 64.
    EXPECT_EQ(cudaMemcpy(d + 8, host.data(), 8 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    // Both pointers are host memory, so the destination does not fit the stated direction.
    EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 1, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(d, host.data(), 4, static_cast<cudaMemcpyKind>(9)), cudaErrorInvalidMemcpyDirection);
    // Rows of 12 bytes do not fit a destination pitch of 8; they would overlap.
    EXPECT_EQ(cudaMemcpy2D(d, 8, host.data(), 16, 12, 2, cudaMemcpyHostToDevice), cudaErrorInvalidPitchValue);
    // The size is in bytes and the buffer holds 64, so 65 is the smallest size that fails and 64
    // below the largest that passes.
    EXPECT_EQ(cudaMemset(d, 0, 65), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(d, 0, 64), cudaSuccess);
    cudaFree(d);
    cudaGetLastError();
}

TEST(CudaRuntime, ConstantSymbols)
{
    const float values[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    ASSERT_EQ(cudaMemcpyToSymbol(g_vfConstants, values, sizeof(values)), cudaSuccess);
    const float tail = 9.0f;
    // Byte offset 12 is element 3, so the 4.0 written above becomes 9.0 and the other three stay.
    ASSERT_EQ(cudaMemcpyToSymbol(g_vfConstants, &tail, 4, 12), cudaSuccess);
    // The size alone would fit, but 4 + 16 = 20 bytes runs past the 16-byte symbol, so the offset
    // must enter the check.
    EXPECT_EQ(cudaMemcpyToSymbol(g_vfConstants, values, sizeof(values), 4), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    float *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(float)), cudaSuccess);
    // Four threads, one for each element, double the constants to 2, 4, 6 and 18. The last value
    // shows that the kernel sees the partial write.
    ASSERT_EQ(quiravelCudaLaunch<&kernelReadConstants>(dim3(1), dim3(4), 0, 0, d), cudaSuccess);
    float out[4];
    ASSERT_EQ(cudaMemcpy(out, d, sizeof(out), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[2], 6.0f);
    EXPECT_EQ(out[3], 18.0f);
    float back[4];
    ASSERT_EQ(cudaMemcpyFromSymbol(back, g_vfConstants, sizeof(back)), cudaSuccess);
    EXPECT_EQ(back[3], 9.0f);
    void *address = nullptr;
    // The address counts as device memory, so an ordinary host-to-device copy accepts it as a
    // destination.
    ASSERT_EQ(cudaGetSymbolAddress(&address, g_vfConstants), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(address, values, 4, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(g_vfConstants[0], 1.0f);
    cudaFree(d);
    cudaGetLastError();
}

TEST(CudaRuntime, EveryThreadRunsOnceWithItsIndices)
{
    // The sizes make 12 blocks of 24 threads, 288 records in all.
    const dim3 grid(3, 2, 2), block(4, 3, 2);
    const size_t n = 3 * 2 * 2 * 4 * 3 * 2;
    uint4 *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(uint4)), cudaSuccess);
    // Fills the records with 0xffffffff, which no packed index here equals, so a slot that no
    // thread wrote is noticed.
    ASSERT_EQ(cudaMemset(d, 0xff, n * sizeof(uint4)), cudaSuccess);
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(quiravelCudaLaunch<&kernelIndices>(grid, block, 0, stream, d), cudaSuccess);
    std::vector<uint4> out(n);
    ASSERT_EQ(cudaMemcpyAsync(out.data(), d, n * sizeof(uint4), cudaMemcpyDeviceToHost, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    // i counts up in the kernel's slot order, blocks outside and threads inside with x fastest, so
    // out[i] is the record of exactly the indices in the loops.
    size_t i = 0;
    for (unsigned bz = 0; bz < 2; ++bz)
        for (unsigned by = 0; by < 2; ++by)
            for (unsigned bx = 0; bx < 3; ++bx)
                for (unsigned tz = 0; tz < 2; ++tz)
                    for (unsigned ty = 0; ty < 3; ++ty)
                        for (unsigned tx = 0; tx < 4; ++tx, ++i) {
                            EXPECT_EQ(out[i].x, tx | (ty << 10) | (tz << 20));
                            EXPECT_EQ(out[i].y, bx | (by << 10) | (bz << 20));
                            EXPECT_EQ(out[i].z, 4u | (3u << 10) | (2u << 20));
                            EXPECT_EQ(out[i].w, 3u | (2u << 10) | (2u << 20));
                        }
    cudaStreamDestroy(stream);
    cudaFree(d);
}

TEST(CudaRuntime, BadLaunchConfigurationLaunchesNothing)
{
    float *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 4096 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, 0, 4096 * sizeof(float)), cudaSuccess);
    // Each row breaks one rule: 1025 threads along x; 32 * 33 = 1056 threads in total, though each
    // side is allowed; a block depth above 64; a grid side above 65535; an empty grid; an empty
    // block; and shared memory one byte above 48 KiB.
    const struct {
        dim3 grid, block;
        size_t shared;
    } bad[] = {{dim3(1), dim3(1025), 0},     {dim3(1), dim3(32, 33), 0},  {dim3(1), dim3(1, 1, 65), 0},
               {dim3(1, 65536), dim3(1), 0}, {dim3(0), dim3(32), 0},      {dim3(1), dim3(0), 0},
               {dim3(1), dim3(32), 49153}};
    for (const auto &b : bad) {
        // The buffer starts at zero and the kernel would write 1, so any thread that ran in spite
        // of the error leaves a trace for the check below.
        EXPECT_EQ(quiravelCudaLaunch<&kernelFill>(b.grid, b.block, b.shared, 0, d, 4096u, 1.0f),
                  cudaErrorInvalidConfiguration);
    }
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    // Leaves a handle that was once valid. The launch after it has a legal shape, 16 * 256 = 4096
    // threads, so only the dead stream can be the reason for refusing it.
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(quiravelCudaLaunch<&kernelFill>(dim3(16), dim3(256), 0, stream, d, 4096u, 1.0f),
              cudaErrorInvalidResourceHandle);
    // Starts at -1 so that a copy that did nothing cannot pass for the expected zeros.
    std::vector<float> out(4096, -1.0f);
    ASSERT_EQ(cudaMemcpy(out.data(), d, out.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    // The same shape on the default stream goes through, so the refusals above left the runtime
    // usable.
    EXPECT_EQ(quiravelCudaLaunch<&kernelFill>(dim3(16), dim3(256), 0, 0, d, 4096u, 1.0f), cudaSuccess);
    cudaFree(d);
}

TEST(CudaRuntime, StreamsAreOrderedQueuesThatRunConcurrently)
{
    cudaStream_t held, other;
    ASSERT_EQ(cudaStreamCreate(&held), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
    cudaEvent_t before, after;
    ASSERT_EQ(cudaEventCreate(&before), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&after), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(before), cudaSuccess); // never recorded

    float *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 1024 * sizeof(float)), cudaSuccess);
    Latch latch;
    // The queue becomes: before, latch, fill, after. The first event lies ahead of the latch and
    // can complete while the rest is held, which gives one finished and one pending event in the
    // same stream.
    ASSERT_EQ(cudaEventRecord(before, held), cudaSuccess);
    ASSERT_EQ(cudaLaunchHostFunc(held, &Latch::wait, &latch), cudaSuccess);
    ASSERT_EQ(quiravelCudaLaunch<&kernelFill>(dim3(4), dim3(256), 0, held, d, 1024u, 2.0f), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(after, held), cudaSuccess);

    // The other stream is not held up.
    float *e = nullptr;
    ASSERT_EQ(cudaMalloc(&e, 1024 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(quiravelCudaLaunch<&kernelFill>(dim3(4), dim3(256), 0, other, e, 1024u, 3.0f), cudaSuccess);
    // Would never return if one worker served both streams, since held is blocked until the
    // release further down.
    ASSERT_EQ(cudaStreamSynchronize(other), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(other), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(held), cudaErrorNotReady);
    EXPECT_EQ(cudaEventSynchronize(before), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(after), cudaErrorNotReady);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess); // not ready is no error

    latch.release();
    // The event lies behind the fill and is the last item, so once it has completed the whole
    // stream is idle.
    ASSERT_EQ(cudaEventSynchronize(after), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(held), cudaSuccess);
    float ms = -1.0f;
    EXPECT_EQ(cudaEventElapsedTime(&ms, before, after), cudaSuccess);
    // Only the sign is checked, because the time between the two events depends on scheduling.
    EXPECT_GE(ms, 0.0f);
    float v = 0.0f;
    // Element 1023 belongs to the last thread of the last block, 3 * 256 + 255.
    ASSERT_EQ(cudaMemcpy(&v, d + 1023, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(v, 2.0f);

    cudaEventDestroy(before);
    cudaEventDestroy(after);
    cudaStreamDestroy(held);
    cudaStreamDestroy(other);
    cudaFree(d);
    cudaFree(e);
}

TEST(CudaRuntime, SynchronousCallsWaitForEarlierStreamWork)
{
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const size_t n = 1 << 16;
    float *pinned = nullptr, *d = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(float)), cudaSuccess);
    for (size_t i = 0; i < n; ++i)
        pinned[i] = float(i);
    // Both host functions read this variable when they run, so it has to stay alive and unchanged
    // until the last wait. The pause keeps the stream busy long enough for the query below to find
    // it so.
    int ms = 100;
    ASSERT_EQ(cudaLaunchHostFunc(stream, &sleepMs, &ms), cudaSuccess);
    // Pinned memory is read when the copy runs and not at the call, so the buffer must stay valid
    // until then.
    ASSERT_EQ(cudaMemcpyAsync(d, pinned, n * sizeof(float), cudaMemcpyHostToDevice, stream), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(stream), cudaErrorNotReady);
    // The free waits for the queued copy that reads the pinned buffer.
    ASSERT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
    std::vector<float> out(n);
    ASSERT_EQ(cudaLaunchHostFunc(stream, &sleepMs, &ms), cudaSuccess);
    ASSERT_EQ(quiravelCudaLaunch<&kernelFill>(dim3(n / 256), dim3(256), 0, stream, d, unsigned(n), 5.0f),
              cudaSuccess);
    // A synchronous copy reads after the queued kernel.
    ASSERT_EQ(cudaMemcpy(out.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    // A copy that did not wait would return the earlier ramp, 0 at the front and 65535 at the end,
    // and not 5.
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(out[n - 1], 5.0f);
    cudaStreamDestroy(stream);
    cudaFree(d);
}

TEST(CudaRuntime, PageableSourcesAreStagedAtTheCall)
{
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    float *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 256 * sizeof(float)), cudaSuccess);
    std::vector<float> pageable = ramp(256);
    Latch latch;
    // Holds the stream so that the copy queued next cannot run before the source is overwritten.
    // Without it the test could pass by luck of timing.
    ASSERT_EQ(cudaLaunchHostFunc(stream, &Latch::wait, &latch), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(d, pageable.data(), 256 * sizeof(float), cudaMemcpyHostToDevice, stream),
              cudaSuccess);
    std::fill(pageable.begin(), pageable.end(), -1.0f); // the caller may reuse its buffer at once
    // Has to come before the copy back: that copy waits for the stream, which would stay blocked
    // on the latch.
    latch.release();
    std::vector<float> out(256, 0.0f);
    // To pageable memory: finished when the call returns.
    ASSERT_EQ(cudaMemcpyAsync(out.data(), d, 256 * sizeof(float), cudaMemcpyDeviceToHost, stream),
              cudaSuccess);
    EXPECT_EQ(out[0], 0.0f);
    // 255 can come only from the staged ramp: the overwritten source holds -1 and the output
    // started at 0.
    EXPECT_EQ(out[255], 255.0f);
    cudaStreamDestroy(stream);
    cudaFree(d);
}

TEST(CudaRuntime, FailedStreamOperationsAreReported)
{
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    cudaEvent_t first, second, third;
    cudaEventCreate(&first);
    cudaEventCreate(&second);
    cudaEventCreate(&third);
    cudaEventRecord(first, stream);
    // Placed between the first two events, because an event reports what failed since the one
    // recorded before it. Here first is clean, second carries the failure and third is clean
    // again.
    ASSERT_EQ(quiravelCudaInjectStreamError(stream, cudaErrorLaunchFailure), cudaSuccess);
    cudaEventRecord(second, stream);
    cudaEventRecord(third, stream);
    ASSERT_EQ(cudaEventSynchronize(third), cudaSuccess); // nothing failed since `second`
    EXPECT_EQ(cudaEventQuery(first), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(second), cudaErrorLaunchFailure);
    // The stream keeps the failure separately from the events, so reading it through second does
    // not use it up. The query hands it out once and clears it.
    EXPECT_EQ(cudaStreamQuery(stream), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess); // reported once
    cudaEventDestroy(first);
    cudaEventDestroy(second);
    cudaEventDestroy(third);
    cudaStreamDestroy(stream);
    cudaGetLastError();
}

TEST(CudaRuntime, HostFunctionsRunInStreamOrder)
{
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    // Appended to from the stream's host functions without a lock, so it may be read only after
    // the synchronize below.
    std::vector<int> order;
    struct Step {
        std::vector<int> *order;
        int value;
        // Static, as the runtime takes a plain function pointer and one void *; the object travels
        // in that pointer.
        static void run(void *p)
        {
            auto *s = static_cast<Step *>(p);
            s->order->push_back(s->value);
        }
    };
    // A fixed array keeps the addresses handed to the stream stable. Each step is filled in before
    // it is queued, since it may run at once.
    Step steps[5];
    for (int i = 0; i < 5; ++i) {
        steps[i] = Step{&order, i};
        ASSERT_EQ(cudaLaunchHostFunc(stream, &Step::run, &steps[i]), cudaSuccess);
    }
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Taken while the stream still exists, so the count must be exactly one lower after the
    // destroy.
    const quiravelCudaStatistics s = quiravelCudaGetStatistics();
    cudaStreamDestroy(stream);
    EXPECT_EQ(quiravelCudaGetStatistics().liveStreams, s.liveStreams - 1);
}

// __fmaf_rn rounds a x b + c once, as CUDA's does, in both builds of a kernel (AVX2 and
// baseline x86-64), also where the exact double sum would first round to a float midpoint.
TEST(CudaRuntime, FusedMultiplyAddRoundsOnceInBothKernelBuilds)
{
    // 24929 x 673 = 2^24 + 1, so a x b = 1 + 2^-24 lies halfway between two floats; c tips it.
    std::vector<float4> operands = {make_float4(24929.0f, std::ldexp(673.0f, -24), std::ldexp(1.0f, -80), 0.0f)};
    // Spreads the other 255 triples over different magnitudes and signs by fixed arithmetic, so
    // that each run tests the same values.
    for (int i = 1; i < 256; ++i)
        operands.push_back(make_float4(std::ldexp(float(i * 7919 % 1021) + 0.37f, i % 9 - 4),
                                       std::ldexp(float(i * 104729 % 977) - 0.61f, -(i % 7)),
                                       float(i % 13) - 6.5f + std::ldexp(1.0f, -(i % 30)), 0.0f));
    const unsigned int n = unsigned(operands.size());
    float4 *d = nullptr;
    float *out = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(float4)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&out, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d, operands.data(), n * sizeof(float4), cudaMemcpyHostToDevice), cudaSuccess);
    for (int build = 0; build < 2; ++build) {
        // Switches the kernel build for the whole process: the first pass runs AVX2 and the second
        // the baseline.
        quiravelCudaUseBaselineKernels(build == 1);
        ASSERT_EQ(quiravelCudaLaunch<&kernelFusedMultiplyAdd>(dim3(1), dim3(n), 0, 0, d, out, n), cudaSuccess);
        std::vector<float> result(n);
        ASSERT_EQ(cudaMemcpy(result.data(), out, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        // The exact sum is 1 + 2^-24 + 2^-80. A double drops the 2^-80, and the remaining tie
        // rounds to the even 1.0. Rounding once keeps the tip and gives 1 + 2^-23, the next float
        // above 1.
        EXPECT_EQ(result[0], std::nextafter(1.0f, 2.0f)) << (build ? "baseline" : "AVX2") << " build";
        // Counted and checked once, so that a wrong build gives one message and not up to 256.
        size_t mismatches = 0;
        for (unsigned int i = 0; i < n; ++i)
            mismatches += result[i] != std::fmaf(operands[i].x, operands[i].y, operands[i].z);
        EXPECT_EQ(mismatches, 0u) << (build ? "baseline" : "AVX2") << " build";
    }
    // Back to the default, or later tests would go on with the baseline kernels.
    quiravelCudaUseBaselineKernels(false);
    cudaFree(d);
    cudaFree(out);
}
