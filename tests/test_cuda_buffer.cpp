// GPU volume slots and blending kernels on the CPU-backed runtime.

#include "render/quiravelCudaBuffer.h"
#include "quiravelCudaTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Fills a volume with repeatable values, x running fastest, then y, then z. Voxel 100 with seed
// 1.5 is 1.5 + 37 - 7 = 31.5. Neighbours differ, so a shifted or swapped voxel shows up in the
// comparisons. Two seeds give the same pattern moved by a constant.
std::vector<float> makeVolume(unsigned int w, unsigned int h, unsigned int d, float seed)
{
    // Widening the first factor makes the whole product 64-bit.
    std::vector<float> v(size_t(w) * h * d);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = seed + float(i % 9973) * 0.37f - float(i % 31);
    return v;
}

// Pitch times rows times slices, so the padding at the end of each row counts too: 17 x 13 x 11
// voxels at a pitch of 256 take 36608 bytes, not 9724.
size_t accumulationBytes(const quiravelCudaBufferContext *c)
{
    return c->ptrBuffer.pitch * c->ptrBuffer.ysize * c->uDepth;
}

// The accumulation volume, all of its bytes (padding included).
std::vector<unsigned char> readAccumulation(const quiravelCudaBufferContext *c)
{
    std::vector<unsigned char> bytes(accumulationBytes(c));
    // An EXPECT, because ASSERT needs a function that returns nothing. After a failed copy the
    // caller gets the zeros the vector was made with.
    EXPECT_EQ(cudaMemcpy(bytes.data(), c->ptrBuffer.ptr, bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    return bytes;
}

// Reads one float out of the bytes from readAccumulation. With a height of 13 and a pitch of 256,
// voxel (2, 1, 1) lies at (1 x 13 + 1) x 256 + 2 x 4 = 3592.
float voxel(const std::vector<unsigned char> &bytes, const quiravelCudaBufferContext *c, size_t x,
            size_t y, size_t z)
{
    float v;
    std::memcpy(&v, bytes.data() + (z * c->uHeight + y) * c->ptrBuffer.pitch + x * 4, 4);
    return v;
}

} // namespace

TEST(CudaBuffer, BlendGrid)
{
    // The blend runs in blocks of 256 voxels, the last one possibly partial: 2431 voxels fill 9
    // blocks and leave 127, so 10 blocks.
    const dim3 small = bufferBlendGrid(17 * 13 * 11);
    EXPECT_EQ(small.x, 10u);
    EXPECT_EQ(small.y, 1u);
    // 65535 blocks still fit in one row of the grid. One block more, as in the next case, is split
    // into two rows of 32768.
    const dim3 edge = bufferBlendGrid(65535ull * 256);
    EXPECT_EQ(edge.x, 65535u);
    EXPECT_EQ(edge.y, 1u);
    const dim3 big = bufferBlendGrid(256ull * 256 * 256);
    EXPECT_EQ(big.x, 32768u);
    EXPECT_EQ(big.y, 2u);
}

TEST(CudaBuffer, RoundRobinAcquisitionWithWrap)
{
    quiravelCudaBuffer buffer;
    ASSERT_TRUE(buffer.allocate(4, 4, 4));
    ASSERT_EQ(buffer.slotCount(), 64u);
    // The slots are never finished here, so they stay busy and the cursor has to move on to a
    // fresh one at each call.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(buffer.acquireSlot(quiravelDataIndex(0, 0, i)), i);
    EXPECT_EQ(buffer.context()->uCursor, 6u); // after slot 5, slot 6 is tried first
    for (int i = 6; i < 64; ++i)
        EXPECT_EQ(buffer.acquireSlot(quiravelDataIndex(0, 0, i)), i);
    EXPECT_EQ(buffer.context()->uCursor, 0u); // after the last slot, slot 0

    // All busy: -1, the cursor unchanged.
    EXPECT_EQ(buffer.acquireSlot(quiravelDataIndex(1, 0, 0)), -1);
    EXPECT_EQ(buffer.context()->uCursor, 0u);

    // Slot 2 becomes idle: it is found by the round from the cursor, keyed anew.
    buffer.finishWrite(2);
    // Both calls are needed: finishWrite turns the slot from being written into having one reader,
    // and releaseSlot takes that reader away. A slot can be taken again once its count is 0.
    buffer.releaseSlot(2);
    // The round starts at cursor 0, passes the busy slots 0 and 1 and takes 2, which leaves the
    // cursor at 3.
    EXPECT_EQ(buffer.acquireSlot(quiravelDataIndex(1, 0, 0)), 2);
    EXPECT_EQ(buffer.context()->uCursor, 3u);
    EXPECT_EQ(buffer.context()->pSlots[2].iKey, quiravelDataIndex(1, 0, 0).value());
    EXPECT_EQ(buffer.context()->pSlots[2].iUseCount, -1);
}

// Follows the use count of one slot: -1 while it is written, 0 when idle, otherwise the number of
// readers. The calls below take it through -1, 1, 2, 1, 0, 0 and back to 1.
TEST(CudaBuffer, FindFinishWriteReleaseStates)
{
    quiravelCudaBuffer buffer;
    ASSERT_TRUE(buffer.allocate(3, 3, 3));
    const quiravelDataIndex index(2, 1, 7);
    const int slot = buffer.acquireSlot(index);
    ASSERT_EQ(slot, 0);
    // A reference into the slot table, so it shows the changes made by the calls that follow. It
    // must not be used after another allocate.
    const quiravelCudaBufferSlot &s = buffer.context()->pSlots[slot];
    EXPECT_EQ(s.iUseCount, -1);
    EXPECT_EQ(buffer.findSlot(index), -1); // still being uploaded: not found
    buffer.finishWrite(slot);
    EXPECT_EQ(s.iUseCount, 1); // a freshly written slot has one reader
    // On a slot that is already readable, finishWrite adds a reader, so two releases are needed to
    // make it idle.
    buffer.finishWrite(slot);
    EXPECT_EQ(s.iUseCount, 2);
    buffer.releaseSlot(slot);
    buffer.releaseSlot(slot);
    EXPECT_EQ(s.iUseCount, 0);
    buffer.releaseSlot(slot);
    EXPECT_EQ(s.iUseCount, 0); // an idle slot stays at 0
    EXPECT_EQ(s.iKey, index.value()); // and keeps its key: a cached copy
    // A successful find also takes a reader, as the count of 1 below shows, so the caller has to
    // release the slot afterwards. The failed find after it differs in the last index alone.
    EXPECT_EQ(buffer.findSlot(index), slot);
    EXPECT_EQ(s.iUseCount, 1);
    EXPECT_EQ(buffer.findSlot(quiravelDataIndex(2, 1, 8)), -1);
    EXPECT_NE(buffer.array(slot), nullptr);
    EXPECT_NE(buffer.texture(slot), 0u);
    EXPECT_EQ(buffer.width(), 3u);
}

TEST(CudaBuffer, ReallocationLeaksNothing)
{
    // The counters belong to the whole runtime, not to one buffer, so the test compares
    // differences from this starting point.
    const quiravelCudaStatistics before = quiravelCudaGetStatistics();
    {
        // The inner scope ends the buffer's life before the final counters are read, so its
        // destructor has to give everything back.
        quiravelCudaBuffer buffer;
        ASSERT_TRUE(buffer.allocate(8, 8, 8));
        const quiravelCudaStatistics first = quiravelCudaGetStatistics();
        EXPECT_EQ(first.liveArrays, before.liveArrays + 64);
        EXPECT_EQ(first.liveTextures, before.liveTextures + 64);
        // 64 slot arrays and the accumulation volume make 65 allocations.
        EXPECT_EQ(first.liveAllocations, before.liveAllocations + 65);
        // Allocating the same size again must leave the totals as they were. A store that kept its
        // old arrays would show twice as many.
        ASSERT_TRUE(buffer.allocate(8, 8, 8));
        const quiravelCudaStatistics second = quiravelCudaGetStatistics();
        EXPECT_EQ(second.liveAllocations, first.liveAllocations);
        EXPECT_EQ(second.liveDeviceBytes, first.liveDeviceBytes);
        // Leaves slot 0 busy and the cursor at 1, so the checks after the next allocate can tell a
        // real reset from an untouched state.
        EXPECT_EQ(buffer.acquireSlot(quiravelDataIndex(0, 0, 0)), 0);
        ASSERT_TRUE(buffer.allocate(5, 6, 7)); // a new load starts afresh
        EXPECT_EQ(buffer.context()->pSlots[0].iUseCount, 0);
        EXPECT_EQ(buffer.context()->uCursor, 0u);
        EXPECT_EQ(buffer.depth(), 7u);
    }
    const quiravelCudaStatistics after = quiravelCudaGetStatistics();
    EXPECT_EQ(after.liveAllocations, before.liveAllocations);
    EXPECT_EQ(after.liveDeviceBytes, before.liveDeviceBytes);
    EXPECT_EQ(after.liveArrays, before.liveArrays);
    EXPECT_EQ(after.liveTextures, before.liveTextures);
}

TEST(CudaBuffer, BudgetFailureShrinksTheSlotCount)
{
    // The budget covers all device memory in use, so what is live already is added to the limits
    // below.
    const long long live = quiravelCudaGetStatistics().liveDeviceBytes;
    // 17 x 13 x 11: accumulation 256-byte pitch x 13 x 11, arrays 17 x 13 x 11 x 4 bytes.
    const size_t accumulation = 256 * 13 * 11, array = 17 * 13 * 11 * 4;
    // 36608 bytes of accumulation and three arrays of 9724 fit, with 100 bytes to spare, so the
    // fourth array fails. The store keeps the three it got and reports success.
    quiravelCudaSetMemoryBudget(size_t(live) + accumulation + 3 * array + 100);
    quiravelCudaBufferContext *c = bufferCreate();
    EXPECT_TRUE(bufferAllocate(c, 17, 13, 11, 64));
    EXPECT_EQ(c->uSlotCount, 3u);
    EXPECT_EQ(c->uWidth, 17u);
    for (unsigned int i = 0; i < 3; ++i)
        EXPECT_NE(c->pSlots[i].array, nullptr);
    for (unsigned int i = 3; i < 64; ++i)
        EXPECT_EQ(c->pSlots[i].array, nullptr);
    EXPECT_EQ(bufferAcquireSlot(c, 1), 0);
    EXPECT_EQ(bufferAcquireSlot(c, 2), 1);
    EXPECT_EQ(bufferAcquireSlot(c, 3), 2);
    // Slots without an array must not be handed out: the round ends after the three real ones
    // although 64 were asked for.
    EXPECT_EQ(bufferAcquireSlot(c, 4), -1);

    // No array at all: count and sizes 0, the accumulation volume released too.
    quiravelCudaSetMemoryBudget(size_t(live) + accumulation + array / 2);
    EXPECT_FALSE(bufferAllocate(c, 17, 13, 11, 64));
    EXPECT_EQ(c->uSlotCount, 0u);
    EXPECT_EQ(c->uWidth, 0u);
    EXPECT_EQ(bufferAcquireSlot(c, 1), -1);
    EXPECT_EQ(quiravelCudaGetStatistics().liveDeviceBytes, live);
    // The budget is set for the whole runtime, not on this context, so it is reset before later
    // tests allocate.
    quiravelCudaResetFaults();
    bufferDestroy(c);
}

TEST(CudaBuffer, FailedAccumulationFailsTheWholeStore)
{
    const quiravelCudaStatistics before = quiravelCudaGetStatistics();
    quiravelCudaBufferContext *c = bufferCreate();
    quiravelCudaFailAllocation(1); // the accumulation volume is the first allocation
    EXPECT_FALSE(bufferAllocate(c, 16, 16, 16, 64));
    EXPECT_EQ(c->uSlotCount, 0u);
    EXPECT_EQ(c->uWidth, 0u);
    EXPECT_EQ(c->ptrBuffer.ptr, nullptr);
    // After a failure the counters must be back at their start: a half-made store keeps nothing.
    EXPECT_EQ(quiravelCudaGetStatistics().liveAllocations, before.liveAllocations);
    // Nothing to blend into: nothing is launched, an error comes back.
    EXPECT_EQ(bufferMultiplyReplace(c, 0, 1.0f, 0), cudaErrorInvalidValue);
    EXPECT_EQ(bufferMultiplyAdd(c, 0, 1.0f, 0), cudaErrorInvalidValue);
    EXPECT_EQ(bufferCopyToSlot(c, 0, 0), cudaErrorInvalidValue);
    EXPECT_EQ(bufferAcquireSlot(c, 5), -1);
    quiravelCudaResetFaults();
    bufferDestroy(c);
}

TEST(CudaBuffer, SizesAreSixtyFourBit)
{
    quiravelCudaBufferContext *c = bufferCreate();
    const long long live = quiravelCudaGetStatistics().liveAllocations;
    // Both sizes are refused, for different reasons. The first holds 2^25 voxels in all, far below
    // 2^32, but has them in a single slice. The second has slices of only 2^22 voxels, but 1025 of
    // them pass 2^32.
    EXPECT_FALSE(bufferAllocate(c, 8192, 4096, 1, 1)); // a slice of 2^25 voxels
    EXPECT_FALSE(bufferAllocate(c, 2048, 2048, 1025, 1)); // more than 2^32 voxels
    EXPECT_EQ(quiravelCudaGetStatistics().liveAllocations, live);

    // 1024^3 floats are 4 GiB: the sizes must not wrap to 0. The memory is never touched.
    const long long device = quiravelCudaGetStatistics().liveDeviceBytes;
    // 10 GiB above the present use hold the accumulation volume and one array at 4 GiB apiece. A
    // second array would need 12 GiB. The cast matters, as 10 << 30 overflows an int.
    quiravelCudaSetMemoryBudget(size_t(device) + (size_t(10) << 30));
    ASSERT_TRUE(bufferAllocate(c, 1024, 1024, 1024, 2));
    EXPECT_EQ(c->uSlotCount, 1u); // the second array would pass the budget
    EXPECT_GE(accumulationBytes(c), size_t(4) << 30);
    // The slot's array has to be counted at its full size as well. A size computed in 32 bits
    // would add 0 here.
    EXPECT_GE(quiravelCudaGetStatistics().liveDeviceBytes - device, (8ll << 30));
    bufferFree(c);
    quiravelCudaResetFaults();
    bufferDestroy(c);
}

// Carries width, height and depth as its parameter and has no state of its own. The fixtures
// derived from it further down reuse the parameter type with their own lists of sizes.
class CudaBufferBlend : public ::testing::TestWithParam<std::tuple<unsigned, unsigned, unsigned>>
{
};

TEST_P(CudaBufferBlend, ReplaceThenAddGivesTheVolumeBack)
{
    const auto [w, h, d] = GetParam();
    quiravelCudaBufferContext *c = bufferCreate();
    ASSERT_TRUE(bufferAllocate(c, w, h, d, 3));
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const std::vector<float> volume = makeVolume(w, h, d, 1.5f);
    float *pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, volume.size() * sizeof(float)), cudaSuccess);
    std::memcpy(pinned, volume.data(), volume.size() * sizeof(float));

    // Canary bytes everywhere, padding included.
    ASSERT_EQ(cudaMemset(c->ptrBuffer.ptr, 0xab, accumulationBytes(c)), cudaSuccess);
    const int slot = bufferAcquireSlot(c, 42);
    // Upload and blends are queued on the same stream and so run in this order. The pinned memory
    // has to live until the stream is synchronised.
    ASSERT_EQ(bufferUpload(c, slot, pinned, stream), cudaSuccess);
    ASSERT_EQ(bufferMultiplyReplace(c, slot, 0.25f, stream), cudaSuccess);
    ASSERT_EQ(bufferMultiplyAdd(c, slot, 0.75f, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);

    const std::vector<unsigned char> bytes = readAccumulation(c);
    const size_t rowBytes = size_t(w) * 4;
    size_t mismatches = 0, damagedPadding = 0;
    for (size_t z = 0; z < d; ++z)
        for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x)
                mismatches += voxel(bytes, c, x, y, z) != volume[(z * h + y) * w + x];
            const unsigned char *row = bytes.data() + (z * h + y) * c->ptrBuffer.pitch;
            // Walks over the padding of one row: for a width of 17 these are bytes 68 up to the
            // pitch. A canary byte that changed means a kernel wrote past its row.
            for (size_t b = rowBytes; b < c->ptrBuffer.pitch; ++b)
                damagedPadding += row[b] != 0xab;
        }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(damagedPadding, 0u) << "written past the pitched rows";
    // Without padding the loop above would check nothing and pass, so the pitch must exceed the
    // row, even for the rows of 1024 bytes at width 256.
    EXPECT_GT(c->ptrBuffer.pitch, rowBytes);

    // Every voxel exactly once per launch: adding weight 1 onto zeros gives the volume.
    ASSERT_EQ(cudaMemset(c->ptrBuffer.ptr, 0, accumulationBytes(c)), cudaSuccess);
    ASSERT_EQ(bufferMultiplyAdd(c, slot, 1.0f, stream), cudaSuccess);
    // The result into another slot, and out to tightly packed linear memory.
    const int copy = bufferAcquireSlot(c, 43);
    ASSERT_EQ(bufferCopyToSlot(c, copy, stream), cudaSuccess);
    // Doubling makes the result differ from what the accumulation volume held before, so 2v can
    // come only from a copy that really reached the second slot.
    ASSERT_EQ(bufferMultiplyReplace(c, copy, 2.0f, stream), cudaSuccess);
    float *linear = nullptr;
    ASSERT_EQ(cudaMalloc(&linear, volume.size() * sizeof(float)), cudaSuccess);
    // The linear copy has no padding, so the result can be compared with the source by plain
    // index.
    ASSERT_EQ(bufferCopyToLinear(c, linear, stream), cudaSuccess);
    std::vector<float> out(volume.size());
    ASSERT_EQ(cudaMemcpyAsync(out.data(), linear, out.size() * sizeof(float), cudaMemcpyDeviceToHost, stream),
              cudaSuccess);
    mismatches = 0;
    for (size_t i = 0; i < out.size(); ++i)
        mismatches += out[i] != 2.0f * volume[i];
    EXPECT_EQ(mismatches, 0u);

    cudaFree(linear);
    cudaFreeHost(pinned);
    cudaStreamDestroy(stream);
    bufferDestroy(c);
}

// 17 x 13 x 11 ends in a partial block of 127 voxels, 1 x 1 x 1 is almost all empty block, and 256
// x 256 x 256 needs 65536 blocks and so the second grid row.
INSTANTIATE_TEST_SUITE_P(OddAndLarge, CudaBufferBlend,
                         ::testing::Values(std::make_tuple(17u, 13u, 11u), std::make_tuple(1u, 1u, 1u),
                                           std::make_tuple(256u, 256u, 256u)));

// A weighted blend of two volumes, in each build of the kernels (AVX2 and baseline x86-64),
// with the threads of a block each blending their voxel and with the first blending the
// whole block (QUIRAVEL_BLEND_BLOCKS), against the host's w1 x a + b fused with w2 exactly:
// over rows shorter than a block, as long as half of one, longer than one and not a multiple
// of the vector width, slices of one row and volumes whose last block is partial. Nothing is
// written past the rows.
class CudaBufferBlendBuilds : public CudaBufferBlend
{
};

TEST_P(CudaBufferBlendBuilds, BothKernelBuildsGiveTheExactBlend)
{
    const auto [w, h, d] = GetParam();
    quiravelCudaBufferContext *c = bufferCreate();
    ASSERT_TRUE(bufferAllocate(c, w, h, d, 2));
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const std::vector<float> a = makeVolume(w, h, d, 1.5f), b = makeVolume(w, h, d, -0.3f);
    // Neither weight is exact in binary, so the order of roundings shows in the last bit, which
    // the weights 0.25 and 0.75 above would not reveal.
    const float fWeightA = 0.3f, fWeightB = 0.7f;
    const int slotA = bufferAcquireSlot(c, 1), slotB = bufferAcquireSlot(c, 2);
    ASSERT_EQ(bufferUpload(c, slotA, a.data(), stream), cudaSuccess);
    ASSERT_EQ(bufferUpload(c, slotB, b.data(), stream), cudaSuccess);

    std::vector<unsigned char> results[4];
    // Runs 0 and 1 blend whole blocks, runs 2 and 3 per thread; the even runs use the AVX2 build
    // and the odd ones the baseline.
    for (int run = 0; run < 4; ++run) {
        const int build = run % 2;
        const char *pPath = run < 2 ? "whole blocks" : "per thread";
        quiravelCudaUseBaselineKernels(build == 1);
        if (run >= 2)
            qputenv("QUIRAVEL_BLEND_BLOCKS", "0");
        // Refilled for each run, so that the result of the previous run cannot pass for this
        // one's.
        ASSERT_EQ(cudaMemset(c->ptrBuffer.ptr, 0xab, accumulationBytes(c)), cudaSuccess);
        ASSERT_EQ(bufferMultiplyReplace(c, slotA, fWeightA, stream), cudaSuccess);
        ASSERT_EQ(bufferMultiplyAdd(c, slotB, fWeightB, stream), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        // Removed only after the stream is synchronised, so the setting covers both launches of
        // this run and does not reach the next one.
        qunsetenv("QUIRAVEL_BLEND_BLOCKS");
        results[run] = readAccumulation(c);
        size_t mismatches = 0, damagedPadding = 0;
        for (size_t z = 0; z < d; ++z)
            for (size_t y = 0; y < h; ++y) {
                for (size_t x = 0; x < w; ++x) {
                    const size_t i = (z * h + y) * w + x;
                    // The first product is rounded on its own, as the replace stores it. The
                    // second is fused with the sum and rounded once. A kernel that rounded the
                    // second product separately would miss the last bit in some voxels.
                    mismatches += voxel(results[run], c, x, y, z) != std::fmaf(fWeightB, b[i], fWeightA * a[i]);
                }
                const unsigned char *row = results[run].data() + (z * h + y) * c->ptrBuffer.pitch;
                for (size_t p = size_t(w) * 4; p < c->ptrBuffer.pitch; ++p)
                    damagedPadding += row[p] != 0xab;
            }
        EXPECT_EQ(mismatches, 0u) << (build ? "baseline" : "AVX2") << " build, " << pPath;
        EXPECT_EQ(damagedPadding, 0u) << (build ? "baseline" : "AVX2") << " build, " << pPath;
    }
    // The choice of build is global, so the tests that follow must find the AVX2 kernels again.
    quiravelCudaUseBaselineKernels(false);
    // Compares all bytes, padding included. That works because every run starts from the same
    // canary.
    for (int run = 1; run < 4; ++run)
        EXPECT_TRUE(results[0] == results[run]) << "run " << run;

    cudaStreamDestroy(stream);
    bufferDestroy(c);
}

// Blocks count voxels straight through the rows, so one block can hold two rows of 128, a row of
// 600 spans several blocks, and with 1 x 300 x 2 the second block crosses from one slice into the
// next.
INSTANTIATE_TEST_SUITE_P(RowsAndBlocks, CudaBufferBlendBuilds,
                         ::testing::Values(std::make_tuple(17u, 13u, 11u), std::make_tuple(128u, 3u, 5u),
                                           std::make_tuple(129u, 7u, 3u), std::make_tuple(200u, 5u, 3u),
                                           std::make_tuple(255u, 2u, 4u), std::make_tuple(300u, 1u, 6u),
                                           std::make_tuple(600u, 3u, 2u), std::make_tuple(1u, 300u, 2u)));

// ---------------------------------------------------------------------------------------
// The spread: the weighted standard deviation over runs, each run the time blend of its two
// frames.

namespace {

// One run of a spread: its frames (volumes of the test's size) and their weights.
struct SpreadRun
{
    // Voxels in the order of makeVolume, x fastest.
    std::vector<float> first;
    std::vector<float> second; // empty: a run of one frame
    // The weights need not add up to 1. Their sum is the weight of the run, and their ratio sets
    // the blend of its two frames.
    double firstWeight;
    // Must be 0 when there is no second frame: referenceSpread would still count it in the run's
    // weight, while blendSpread passes 0 in its place.
    double secondWeight;
};

// The weighted standard deviation of the runs' time blends, voxel by voxel, in double
// precision from the float voxels; runs without weight count for nothing.
std::vector<double> referenceSpread(const std::vector<SpreadRun> &runs, size_t voxels)
{
    // Voxels stay at 0 when no run has weight, which matches a finish with an inverse weight of 0.
    std::vector<double> spread(voxels, 0.0);
    for (size_t i = 0; i < voxels; ++i) {
        double dTotal = 0.0, dMean = 0.0;
        std::vector<std::pair<double, double>> values; // (weight, run value)
        for (const SpreadRun &run : runs) {
            const double w = run.firstWeight + run.secondWeight;
            if (w <= 0.0)
                continue;
            // The value of the run is the weighted mean of its frames, so only the ratio of the
            // two weights matters here, while their sum w weighs the run against the others.
            const double x = (run.firstWeight * run.first[i] +
                              (run.second.empty() ? 0.0 : run.secondWeight * run.second[i])) / w;
            values.emplace_back(w, x);
            dTotal += w;
            dMean += w * x;
        }
        if (dTotal <= 0.0)
            continue;
        // The mean is finished before the squares are summed. Summing deviations rather than
        // squares of the values avoids losing a small spread under a large mean.
        dMean /= dTotal;
        double dSquares = 0.0;
        for (const auto &value : values)
            dSquares += value.first * (value.second - dMean) * (value.second - dMean);
        // Divides by the total weight, with no correction for the number of runs. Values 1 and 3
        // with weights 0.25 and 0.75 have the mean 2.5, squares of 0.5625 + 0.1875 = 0.75 and a
        // spread of about 0.866.
        spread[i] = std::sqrt(dSquares / dTotal);
    }
    return spread;
}

// Uploads the runs' frames and blends their spread as the renderer does, one step per run in
// order; returns the accumulation volume's voxels (tightly packed).
std::vector<float> blendSpread(quiravelCudaBufferContext *c, cudaStream_t stream, const std::vector<SpreadRun> &runs)
{
    // Slots are numbered in order of the frames without acquiring them, so the context needs at
    // least as many slots as the runs have frames. Runs without weight use up slots too.
    int iSlot = 0;
    double dTotal = 0.0;
    bool bFirst = true;
    for (const SpreadRun &run : runs) {
        const int iFirst = iSlot++;
        const int iSecond = run.second.empty() ? -1 : iSlot++;
        EXPECT_EQ(bufferUpload(c, iFirst, run.first.data(), stream), cudaSuccess);
        if (iSecond >= 0)
            EXPECT_EQ(bufferUpload(c, iSecond, run.second.data(), stream), cudaSuccess);
        // The step holds all that depends on the weights; the kernels get plain floats. The
        // running total stays in double precision on the host.
        const quiravelSpreadStep step =
            quiravelSpreadStepFor(bFirst, dTotal, run.firstWeight, run.second.empty() ? 0.0 : run.secondWeight);
        // Replace starts both accumulators anew and Add folds a run into them. A Skip launches
        // nothing, so its frames are never read.
        if (step.kind == quiravelSpreadStep::Replace)
            EXPECT_EQ(bufferSpreadReplace(c, iFirst, iSecond, step.fFirst, step.fSecond, stream), cudaSuccess);
        else if (step.kind == quiravelSpreadStep::Add)
            EXPECT_EQ(bufferSpreadAdd(c, iFirst, iSecond, step.fFirst, step.fSecond, step.fShare, step.fSquareShare,
                                      stream),
                      cudaSuccess);
        // Carries the weight so far to the next step. It stays 0 after runs without weight, and
        // the first run that has some then replaces instead of adding to an empty sum.
        dTotal = step.dAfter;
        bFirst = false;
    }
    // Until this launch the accumulation volume holds the running mean; the finish overwrites it
    // with the spread taken from the sums of squares.
    EXPECT_EQ(bufferSpreadFinish(c, quiravelSpreadInverseWeight(dTotal), stream), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    const std::vector<unsigned char> bytes = readAccumulation(c);
    std::vector<float> out;
    for (size_t z = 0; z < c->uDepth; ++z)
        for (size_t y = 0; y < c->uHeight; ++y)
            for (size_t x = 0; x < c->uWidth; ++x)
                out.push_back(voxel(bytes, c, x, y, z));
    return out;
}

std::vector<float> constantVolume(size_t voxels, float value)
{
    return std::vector<float>(voxels, value);
}

} // namespace

TEST(CudaBufferSpread, StepsOfTheRuns)
{
    // With W the weight before and w that of the run, the share is w / (W + w) and the square
    // share W x w / (W + w). In the second case W is 0.4 and w is 0.45 + 0.15 = 0.6, which gives
    // 0.6 and 0.24.
    const struct {
        const char *name;
        bool first;
        double before, a, b;
        quiravelSpreadStep::Kind kind;
        float fFirst, fSecond, fShare, fSquareShare;
        double after;
    } cases[] = {
        {"first run", true, 0.0, 0.3, 0.1, quiravelSpreadStep::Replace, 0.75f, 0.25f, 0.0f, 0.0f, 0.4},
        {"after runs of weight", false, 0.4, 0.45, 0.15, quiravelSpreadStep::Add, 0.75f, 0.25f, 0.6f, 0.24f, 1.0},
        {"one frame", false, 0.5, 0.5, 0.0, quiravelSpreadStep::Add, 1.0f, 0.0f, 0.5f, 0.25f, 1.0},
        {"no weight after runs", false, 0.4, 0.0, 0.0, quiravelSpreadStep::Skip, 1.0f, 0.0f, 0.0f, 0.0f, 0.4},
        {"first run without weight", true, 0.0, 0.0, 0.0, quiravelSpreadStep::Replace, 1.0f, 0.0f, 0.0f, 0.0f, 0.0},
        {"first weight after runs without", false, 0.0, 0.2, 0.2, quiravelSpreadStep::Replace, 0.5f, 0.5f, 0.0f,
         0.0f, 0.4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A run without weight gets the frame weights 1 and 0, so nothing is divided by zero. If
        // it is the first run it still replaces, which gives the accumulators defined contents.
        const quiravelSpreadStep step = quiravelSpreadStepFor(c.first, c.before, c.a, c.b);
        EXPECT_EQ(step.kind, c.kind);
        EXPECT_FLOAT_EQ(step.fFirst, c.fFirst);
        EXPECT_FLOAT_EQ(step.fSecond, c.fSecond);
        // The shares are compared for Add alone, the one kind of step whose kernel takes them.
        if (step.kind == quiravelSpreadStep::Add) {
            EXPECT_FLOAT_EQ(step.fShare, c.fShare);
            EXPECT_FLOAT_EQ(step.fSquareShare, c.fSquareShare);
        }
        EXPECT_DOUBLE_EQ(step.dAfter, c.after);
    }
    EXPECT_FLOAT_EQ(quiravelSpreadInverseWeight(0.5), 2.0f);
    // Without weight the inverse is 0 rather than infinite, so the finish yields a spread of 0.
    EXPECT_EQ(quiravelSpreadInverseWeight(0.0), 0.0f);
    EXPECT_EQ(quiravelSpreadInverseWeight(-1.0), 0.0f);
}

// Against the weighted standard deviation in double precision, over an odd-sized volume (a
// partial last block), with the largest spread handed to the host.
TEST(CudaBufferSpread, IsTheWeightedStandardDeviationOfTheRuns)
{
    const unsigned int w = 17, h = 13, d = 11;
    const size_t n = size_t(w) * h * d;
    const std::vector<float> a = makeVolume(w, h, d, 1.5f), b = makeVolume(w, h, d, -0.3f);
    // Volume c follows a sine rather than the pattern shared by a and b, which differ only by a
    // constant. The spread therefore varies from voxel to voxel.
    std::vector<float> c(n), large(n), largeOther(n), withInfinity = a;
    for (size_t i = 0; i < n; ++i) {
        c[i] = std::sin(float(i)) * 4.0f;
        // A mean of 4096 and deviations below 1: a sum of squares in float would lose them all
        // (4096^2 has a unit in the last place of 2).
        large[i] = 4096.0f + 0.5f * float(i % 5);
        largeOther[i] = 4096.0f - 0.75f * float(i % 3);
    }
    // Used in one case only, as a frame of weight 0. If that run were blended all the same, 0 x
    // infinity would give NaN in this voxel.
    withInfinity[7] = INFINITY;
    struct Case
    {
        const char *name;
        std::vector<SpreadRun> runs;
        // Measured against the largest spread of the volume, because the relative error of a voxel
        // whose own spread is near 0 would say nothing.
        double tolerance; // relative, of the largest reference spread
        bool exactZero;
    };
    // The zero cases must be exact. A single run only replaces, which leaves the squares at 0. The
    // identical runs have weights in the same ratio, 0.75 to 0.25, so their deviation vanishes.
    // Around 4096 a float has steps of up to 2^-11, hence the wider tolerance for the large mean.
    const Case cases[] = {
        {"one run", {{a, b, 0.5, 0.5}}, 0.0, true},
        {"identical runs of other weights", {{a, b, 0.3, 0.1}, {a, b, 0.45, 0.15}}, 0.0, true},
        {"three runs between frames", {{a, b, 0.2, 0.1}, {b, c, 0.1, 0.05}, {c, a, 0.35, 0.2}}, 1e-5, false},
        {"runs of one frame", {{a, {}, 0.25, 0.0}, {c, {}, 0.75, 0.0}}, 1e-5, false},
        {"large mean, small spread", {{large, largeOther, 0.3, 0.2}, {largeOther, large, 0.25, 0.25}}, 5e-3, false},
        // Skipped: its infinite voxel spoils nothing.
        {"a run without weight", {{a, b, 0.5, 0.0}, {withInfinity, b, 0.0, 0.0}, {c, b, 0.5, 0.0}}, 1e-5, false},
        {"weights not normalised", {{a, b, 3.0, 1.0}, {c, a, 2.0, 2.0}}, 1e-5, false},
    };
    quiravelCudaBufferContext *store = bufferCreate();
    // Six slots for the largest case, three runs of two frames.
    ASSERT_TRUE(bufferAllocate(store, w, h, d, 6));
    ASSERT_TRUE(bufferPrepareSpread(store));
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The store serves all cases in turn. Nothing carries over, as the first step of each is a
        // Replace.
        const std::vector<float> spread = blendSpread(store, stream, test.runs);
        const std::vector<double> reference = referenceSpread(test.runs, n);
        double dLargest = 0.0;
        float fLargest = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            dLargest = std::max(dLargest, reference[i]);
            fLargest = std::max(fLargest, spread[i]);
        }
        size_t mismatches = 0;
        // The tolerance test is written as the negation of <=, so a NaN counts as a mismatch; a
        // plain > would let it through.
        for (size_t i = 0; i < n; ++i)
            mismatches += test.exactZero ? spread[i] != 0.0f
                                         : !(std::abs(spread[i] - reference[i]) <= test.tolerance * dLargest);
        EXPECT_EQ(mismatches, 0u) << "largest spread " << dLargest;
        // The maximum must equal the host's own to the bit, since both are taken over the same
        // stored floats.
        EXPECT_EQ(bufferSpreadMaximum(store), fLargest);
        // Makes sure the case has a spread at all, as two volumes of zeros would agree without
        // testing anything.
        if (!test.exactZero)
            EXPECT_GT(dLargest, 0.0);
    }
    cudaStreamDestroy(stream);
    bufferDestroy(store);
}

// The finish on its own, in each build of the kernels (eight voxels at a time and one by one):
// negative variances give 0, NaN stays, non-finite spreads are no maximum, a total weight of 0
// gives 0.
TEST(CudaBufferSpread, FinishClampsAndRangesOverFiniteSpreads)
{
    quiravelCudaBufferContext *c = bufferCreate();
    // Twelve voxels in one row give the AVX2 build one full group of eight and four left over.
    ASSERT_TRUE(bufferAllocate(c, 12, 1, 1, 1));
    ASSERT_TRUE(bufferPrepareSpread(c));
    for (const bool bBaseline : {false, true}) {
        SCOPED_TRACE(bBaseline ? "baseline" : "AVX2");
        quiravelCudaUseBaselineKernels(bBaseline);
        // The special values inside the first eight voxels and in the rest.
        const float squares[12] = {-1.0f, 16.0f, NAN, INFINITY, 4.0f, -0.0f, 1.0f, 0.0f, 36.0f, NAN, -4.0f, 9.0f};
        const float expected[12] = {0.0f, 2.0f, NAN, INFINITY, 1.0f, -0.0f, 0.5f, 0.0f, 3.0f, NAN, 0.0f, 1.5f};
        // The sums of squares are written directly, bypassing the blend steps. With a single row
        // the pitch plays no part.
        ASSERT_EQ(cudaMemcpy(c->ptrSquares.ptr, squares, sizeof(squares), cudaMemcpyHostToDevice), cudaSuccess);
        // 0.25 is the inverse of a total weight of 4, so 16 becomes the square root of 4, that is
        // 2, and 36 becomes 3. The -1 is clamped to 0.
        ASSERT_EQ(bufferSpreadFinish(c, 0.25f, 0), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<unsigned char> bytes = readAccumulation(c);
        for (size_t x = 0; x < 12; ++x) {
            const float fSpread = voxel(bytes, c, x, 0, 0);
            // NaN is unequal even to itself, so it needs a check of its own.
            if (std::isnan(expected[x]))
                EXPECT_TRUE(std::isnan(fSpread)) << x;
            else
                EXPECT_EQ(fSpread, expected[x]) << x;
        }
        // The largest finite spread is the 3 from the leftover voxels; the infinity in voxel 3 and
        // the NaNs must not win.
        EXPECT_EQ(bufferSpreadMaximum(c), 3.0f);
        const float finite[12] = {1.0f, 4.0f, 9.0f, 16.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
        ASSERT_EQ(cudaMemcpy(c->ptrSquares.ptr, finite, sizeof(finite), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(bufferSpreadFinish(c, 0.0f, 0), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        bytes = readAccumulation(c);
        for (size_t x = 0; x < 12; ++x)
            EXPECT_EQ(voxel(bytes, c, x, 0, 0), 0.0f) << x;
        // The maximum has to fall back from 3 to 0, which shows that it belongs to the latest
        // finish and is not kept from an earlier one.
        EXPECT_EQ(bufferSpreadMaximum(c), 0.0f);
    }
    quiravelCudaUseBaselineKernels(false);
    bufferDestroy(c);
}

// The second accumulator is made once, goes with the slots, and a store that cannot make it
// still blends; without it the spread refuses to run.
TEST(CudaBufferSpread, SecondAccumulatorLifecycle)
{
    const quiravelCudaStatistics before = quiravelCudaGetStatistics();
    quiravelCudaBufferContext *c = bufferCreate();
    EXPECT_FALSE(bufferPrepareSpread(c)); // no store yet
    ASSERT_TRUE(bufferAllocate(c, 8, 8, 8, 2));
    // Until bufferPrepareSpread has succeeded, the spread calls return an error and the maximum is
    // 0.
    EXPECT_EQ(bufferSpreadReplace(c, 0, 1, 0.5f, 0.5f, 0), cudaErrorInvalidValue);
    EXPECT_EQ(bufferSpreadFinish(c, 1.0f, 0), cudaErrorInvalidValue);
    EXPECT_EQ(bufferSpreadMaximum(c), 0.0f);
    const quiravelCudaStatistics allocated = quiravelCudaGetStatistics();
    ASSERT_TRUE(bufferPrepareSpread(c));
    const quiravelCudaStatistics prepared = quiravelCudaGetStatistics();
    EXPECT_EQ(prepared.liveAllocations, allocated.liveAllocations + 3); // volume, maxima, their host copy
    EXPECT_GE(prepared.liveDeviceBytes - allocated.liveDeviceBytes, 8 * 8 * 8 * 4);
    // Preparing twice must change nothing, so callers may ask before each use.
    ASSERT_TRUE(bufferPrepareSpread(c));
    EXPECT_EQ(quiravelCudaGetStatistics().liveAllocations, prepared.liveAllocations);
    EXPECT_EQ(bufferSpreadReplace(c, 0, 5, 0.5f, 0.5f, 0), cudaErrorInvalidValue); // no such slot
    // -1 as the second slot means a run of one frame and is accepted, unlike slot 5 above, which
    // lies outside the two slots.
    EXPECT_EQ(bufferSpreadReplace(c, 0, -1, 1.0f, 0.0f, 0), cudaSuccess);
    ASSERT_TRUE(bufferAllocate(c, 8, 8, 8, 2)); // a new load: made again on first use
    EXPECT_EQ(c->ptrSquares.ptr, nullptr);
    EXPECT_EQ(quiravelCudaGetStatistics().liveAllocations, allocated.liveAllocations);
    // Makes each of the three allocations fail in turn. When the second or third fails, the ones
    // before it must be released, or the count below would be too high.
    for (long long iFailing = 1; iFailing <= 3; ++iFailing) {
        SCOPED_TRACE(iFailing);
        quiravelCudaFailAllocation(iFailing);
        EXPECT_FALSE(bufferPrepareSpread(c));
        quiravelCudaResetFaults();
        EXPECT_EQ(quiravelCudaGetStatistics().liveAllocations, allocated.liveAllocations);
        // The plain blend needs only the accumulation volume, which the failed attempts must leave
        // in place.
        EXPECT_EQ(bufferMultiplyReplace(c, 0, 1.0f, 0), cudaSuccess);
    }
    // The failures must not be remembered: once memory is there, preparing succeeds, and
    // bufferDestroy then has to release these allocations too.
    ASSERT_TRUE(bufferPrepareSpread(c));
    bufferDestroy(c);
    EXPECT_EQ(quiravelCudaGetStatistics().liveAllocations, before.liveAllocations);
    EXPECT_EQ(quiravelCudaGetStatistics().liveDeviceBytes, before.liveDeviceBytes);
}

// Each build of the kernels and both of their paths (whole blocks and per thread) give the
// host's own float operations to the bit, over the shapes of the blend tests; nothing is
// written past the rows of either accumulator.
class CudaBufferSpreadBuilds : public CudaBufferBlend
{
};

// Blends two runs of two frames and checks both accumulators, the stored squares and the final
// spread, against the same float operations done on the host.
TEST_P(CudaBufferSpreadBuilds, BothKernelBuildsGiveTheExactSpread)
{
    const auto [w, h, d] = GetParam();
    quiravelCudaBufferContext *c = bufferCreate();
    ASSERT_TRUE(bufferAllocate(c, w, h, d, 4));
    ASSERT_TRUE(bufferPrepareSpread(c));
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const std::vector<float> v[4] = {makeVolume(w, h, d, 1.5f), makeVolume(w, h, d, -0.3f),
                                     makeVolume(w, h, d, 7.0f), makeVolume(w, h, d, 2.25f)};
    for (int i = 0; i < 4; ++i) {
        // On a new store the round hands out 0 to 3 in order, so the fixed slot numbers used below
        // are the right ones.
        ASSERT_EQ(bufferAcquireSlot(c, i), i);
        ASSERT_EQ(bufferUpload(c, i, v[i].data(), stream), cudaSuccess);
    }
    const quiravelSpreadStep first = quiravelSpreadStepFor(true, 0.0, 0.3, 0.2);
    // The first run has the weight 0.5 and the frame weights 0.6 and 0.4. The second also weighs
    // 0.5, with 0.7 and 0.3, so its share is 0.5 and its square share 0.5 x 0.5 / 1 = 0.25.
    const quiravelSpreadStep second = quiravelSpreadStepFor(false, first.dAfter, 0.35, 0.15);
    const size_t squaresBytes = c->ptrSquares.pitch * c->ptrSquares.ysize * d;
    std::vector<unsigned char> results[4];
    for (int run = 0; run < 4; ++run) {
        const int build = run % 2;
        const char *pPath = run < 2 ? "whole blocks" : "per thread";
        quiravelCudaUseBaselineKernels(build == 1);
        if (run >= 2)
            qputenv("QUIRAVEL_BLEND_BLOCKS", "0");
        ASSERT_EQ(cudaMemset(c->ptrBuffer.ptr, 0xab, accumulationBytes(c)), cudaSuccess);
        // The canary also covers the squares, so a replace that failed to set them to 0 would
        // spoil the sums checked below.
        ASSERT_EQ(cudaMemset(c->ptrSquares.ptr, 0xab, squaresBytes), cudaSuccess);
        ASSERT_EQ(bufferSpreadReplace(c, 0, 1, first.fFirst, first.fSecond, stream), cudaSuccess);
        ASSERT_EQ(bufferSpreadAdd(c, 2, 3, second.fFirst, second.fSecond, second.fShare, second.fSquareShare, stream),
                  cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        // The squares are copied out before the finish runs, so that the sums are checked as the
        // blend steps left them.
        std::vector<unsigned char> squares(squaresBytes);
        ASSERT_EQ(cudaMemcpy(squares.data(), c->ptrSquares.ptr, squaresBytes, cudaMemcpyDeviceToHost), cudaSuccess);
        ASSERT_EQ(bufferSpreadFinish(c, quiravelSpreadInverseWeight(second.dAfter), stream), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        qunsetenv("QUIRAVEL_BLEND_BLOCKS");
        results[run] = readAccumulation(c);
        size_t mismatches = 0, damagedPadding = 0;
        float fLargest = 0.0f;
        for (size_t z = 0; z < d; ++z)
            for (size_t y = 0; y < h; ++y) {
                for (size_t x = 0; x < w; ++x) {
                    fLargest = std::max(fLargest, voxel(results[run], c, x, y, z));
                    const size_t i = (z * h + y) * w + x;
                    // The second product is rounded first and the other fused onto it. The order
                    // has to match that of the kernels for the comparison to hold to the bit.
                    const float x0 = std::fmaf(first.fFirst, v[0][i], first.fSecond * v[1][i]);
                    const float x1 = std::fmaf(second.fFirst, v[2][i], second.fSecond * v[3][i]);
                    const float fDeviation = x1 - x0;
                    // After one run the mean is x0 and the sum of squares 0, hence the fused add
                    // onto 0. For x0 = 1 and x1 = 3 the deviation is 2, the sum 0.25 x 4 = 1 and
                    // the spread 1.
                    const float fSquares = std::fmaf(second.fSquareShare * fDeviation, fDeviation, 0.0f);
                    const float fVariance = fSquares * quiravelSpreadInverseWeight(second.dAfter);
                    float fStored;
                    std::memcpy(&fStored, squares.data() + (z * h + y) * c->ptrSquares.pitch + x * 4, 4);
                    mismatches += fStored != fSquares;
                    // The host needs no clamp here, as a positive share of a square cannot be
                    // negative.
                    mismatches += voxel(results[run], c, x, y, z) != std::sqrt(fVariance);
                }
                for (const auto *pBytes : {&results[run], &squares}) {
                    // The two accumulators are separate allocations, so each is walked with its
                    // own pitch.
                    const size_t pitch = pBytes == &squares ? c->ptrSquares.pitch : c->ptrBuffer.pitch;
                    const unsigned char *row = pBytes->data() + (z * h + y) * pitch;
                    for (size_t p = size_t(w) * 4; p < pitch; ++p)
                        damagedPadding += row[p] != 0xab;
                }
            }
        EXPECT_EQ(mismatches, 0u) << (build ? "baseline" : "AVX2") << " build, " << pPath;
        EXPECT_EQ(damagedPadding, 0u) << (build ? "baseline" : "AVX2") << " build, " << pPath;
        // Checked in each run, because the maximum is gathered by the finish kernel itself and
        // each build and path has its own way through it.
        EXPECT_EQ(bufferSpreadMaximum(c), fLargest) << (build ? "baseline" : "AVX2") << " build, " << pPath;
    }
    quiravelCudaUseBaselineKernels(false);
    for (int run = 1; run < 4; ++run)
        EXPECT_TRUE(results[0] == results[run]) << "run " << run;
    cudaStreamDestroy(stream);
    bufferDestroy(c);
}

// 300 x 1 x 6 fills 7 blocks and leaves 8 voxels, while 1 x 300 x 2 has rows of a single voxel, so
// that nearly all of each row is padding.
INSTANTIATE_TEST_SUITE_P(RowsAndBlocks, CudaBufferSpreadBuilds,
                         ::testing::Values(std::make_tuple(17u, 13u, 11u), std::make_tuple(128u, 3u, 5u),
                                           std::make_tuple(129u, 7u, 3u), std::make_tuple(300u, 1u, 6u),
                                           std::make_tuple(1u, 300u, 2u)));
