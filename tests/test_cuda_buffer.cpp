// GPU volume slots and blending kernels on the CPU-backed runtime.

#include "render/quiravelCudaBuffer.h"
#include "quiravelCudaTesting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<float> makeVolume(unsigned int w, unsigned int h, unsigned int d, float seed)
{
    std::vector<float> v(size_t(w) * h * d);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = seed + float(i % 9973) * 0.37f - float(i % 31);
    return v;
}

size_t accumulationBytes(const quiravelCudaBufferContext *c)
{
    return c->ptrBuffer.pitch * c->ptrBuffer.ysize * c->uDepth;
}

// The accumulation volume, all of its bytes (padding included).
std::vector<unsigned char> readAccumulation(const quiravelCudaBufferContext *c)
{
    std::vector<unsigned char> bytes(accumulationBytes(c));
    EXPECT_EQ(cudaMemcpy(bytes.data(), c->ptrBuffer.ptr, bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    return bytes;
}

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
    const dim3 small = bufferBlendGrid(17 * 13 * 11);
    EXPECT_EQ(small.x, 10u);
    EXPECT_EQ(small.y, 1u);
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
    buffer.releaseSlot(2);
    EXPECT_EQ(buffer.acquireSlot(quiravelDataIndex(1, 0, 0)), 2);
    EXPECT_EQ(buffer.context()->uCursor, 3u);
    EXPECT_EQ(buffer.context()->pSlots[2].iKey, quiravelDataIndex(1, 0, 0).value());
    EXPECT_EQ(buffer.context()->pSlots[2].iUseCount, -1);
}

TEST(CudaBuffer, FindFinishWriteReleaseStates)
{
    quiravelCudaBuffer buffer;
    ASSERT_TRUE(buffer.allocate(3, 3, 3));
    const quiravelDataIndex index(2, 1, 7);
    const int slot = buffer.acquireSlot(index);
    ASSERT_EQ(slot, 0);
    const quiravelCudaBufferSlot &s = buffer.context()->pSlots[slot];
    EXPECT_EQ(s.iUseCount, -1);
    EXPECT_EQ(buffer.findSlot(index), -1); // still being uploaded: not found
    buffer.finishWrite(slot);
    EXPECT_EQ(s.iUseCount, 1); // a freshly written slot has one reader
    buffer.finishWrite(slot);
    EXPECT_EQ(s.iUseCount, 2);
    buffer.releaseSlot(slot);
    buffer.releaseSlot(slot);
    EXPECT_EQ(s.iUseCount, 0);
    buffer.releaseSlot(slot);
    EXPECT_EQ(s.iUseCount, 0); // an idle slot stays at 0
    EXPECT_EQ(s.iKey, index.value()); // and keeps its key: a cached copy
    EXPECT_EQ(buffer.findSlot(index), slot);
    EXPECT_EQ(s.iUseCount, 1);
    EXPECT_EQ(buffer.findSlot(quiravelDataIndex(2, 1, 8)), -1);
    EXPECT_NE(buffer.array(slot), nullptr);
    EXPECT_NE(buffer.texture(slot), 0u);
    EXPECT_EQ(buffer.width(), 3u);
}

TEST(CudaBuffer, ReallocationLeaksNothing)
{
    const quiravelCudaStatistics before = quiravelCudaGetStatistics();
    {
        quiravelCudaBuffer buffer;
        ASSERT_TRUE(buffer.allocate(8, 8, 8));
        const quiravelCudaStatistics first = quiravelCudaGetStatistics();
        EXPECT_EQ(first.liveArrays, before.liveArrays + 64);
        EXPECT_EQ(first.liveTextures, before.liveTextures + 64);
        EXPECT_EQ(first.liveAllocations, before.liveAllocations + 65);
        ASSERT_TRUE(buffer.allocate(8, 8, 8));
        const quiravelCudaStatistics second = quiravelCudaGetStatistics();
        EXPECT_EQ(second.liveAllocations, first.liveAllocations);
        EXPECT_EQ(second.liveDeviceBytes, first.liveDeviceBytes);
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
    const long long live = quiravelCudaGetStatistics().liveDeviceBytes;
    // 17 x 13 x 11: accumulation 256-byte pitch x 13 x 11, arrays 17 x 13 x 11 x 4 bytes.
    const size_t accumulation = 256 * 13 * 11, array = 17 * 13 * 11 * 4;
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
    EXPECT_EQ(bufferAcquireSlot(c, 4), -1);

    // No array at all: count and sizes 0, the accumulation volume released too.
    quiravelCudaSetMemoryBudget(size_t(live) + accumulation + array / 2);
    EXPECT_FALSE(bufferAllocate(c, 17, 13, 11, 64));
    EXPECT_EQ(c->uSlotCount, 0u);
    EXPECT_EQ(c->uWidth, 0u);
    EXPECT_EQ(bufferAcquireSlot(c, 1), -1);
    EXPECT_EQ(quiravelCudaGetStatistics().liveDeviceBytes, live);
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
    EXPECT_FALSE(bufferAllocate(c, 8192, 4096, 1, 1)); // a slice of 2^25 voxels
    EXPECT_FALSE(bufferAllocate(c, 2048, 2048, 1025, 1)); // more than 2^32 voxels
    EXPECT_EQ(quiravelCudaGetStatistics().liveAllocations, live);

    // 1024^3 floats are 4 GiB: the sizes must not wrap to 0. The memory is never touched.
    const long long device = quiravelCudaGetStatistics().liveDeviceBytes;
    quiravelCudaSetMemoryBudget(size_t(device) + (size_t(10) << 30));
    ASSERT_TRUE(bufferAllocate(c, 1024, 1024, 1024, 2));
    EXPECT_EQ(c->uSlotCount, 1u); // the second array would pass the budget
    EXPECT_GE(accumulationBytes(c), size_t(4) << 30);
    EXPECT_GE(quiravelCudaGetStatistics().liveDeviceBytes - device, (8ll << 30));
    bufferFree(c);
    quiravelCudaResetFaults();
    bufferDestroy(c);
}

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
            for (size_t b = rowBytes; b < c->ptrBuffer.pitch; ++b)
                damagedPadding += row[b] != 0xab;
        }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(damagedPadding, 0u) << "written past the pitched rows";
    EXPECT_GT(c->ptrBuffer.pitch, rowBytes);

    // Every voxel exactly once per launch: adding weight 1 onto zeros gives the volume.
    ASSERT_EQ(cudaMemset(c->ptrBuffer.ptr, 0, accumulationBytes(c)), cudaSuccess);
    ASSERT_EQ(bufferMultiplyAdd(c, slot, 1.0f, stream), cudaSuccess);
    // The result into another slot, and out to tightly packed linear memory.
    const int copy = bufferAcquireSlot(c, 43);
    ASSERT_EQ(bufferCopyToSlot(c, copy, stream), cudaSuccess);
    ASSERT_EQ(bufferMultiplyReplace(c, copy, 2.0f, stream), cudaSuccess);
    float *linear = nullptr;
    ASSERT_EQ(cudaMalloc(&linear, volume.size() * sizeof(float)), cudaSuccess);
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
    const float fWeightA = 0.3f, fWeightB = 0.7f;
    const int slotA = bufferAcquireSlot(c, 1), slotB = bufferAcquireSlot(c, 2);
    ASSERT_EQ(bufferUpload(c, slotA, a.data(), stream), cudaSuccess);
    ASSERT_EQ(bufferUpload(c, slotB, b.data(), stream), cudaSuccess);

    std::vector<unsigned char> results[4];
    for (int run = 0; run < 4; ++run) {
        const int build = run % 2;
        const char *pPath = run < 2 ? "whole blocks" : "per thread";
        quiravelCudaUseBaselineKernels(build == 1);
        if (run >= 2)
            qputenv("QUIRAVEL_BLEND_BLOCKS", "0");
        ASSERT_EQ(cudaMemset(c->ptrBuffer.ptr, 0xab, accumulationBytes(c)), cudaSuccess);
        ASSERT_EQ(bufferMultiplyReplace(c, slotA, fWeightA, stream), cudaSuccess);
        ASSERT_EQ(bufferMultiplyAdd(c, slotB, fWeightB, stream), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        qunsetenv("QUIRAVEL_BLEND_BLOCKS");
        results[run] = readAccumulation(c);
        size_t mismatches = 0, damagedPadding = 0;
        for (size_t z = 0; z < d; ++z)
            for (size_t y = 0; y < h; ++y) {
                for (size_t x = 0; x < w; ++x) {
                    const size_t i = (z * h + y) * w + x;
                    mismatches += voxel(results[run], c, x, y, z) != std::fmaf(fWeightB, b[i], fWeightA * a[i]);
                }
                const unsigned char *row = results[run].data() + (z * h + y) * c->ptrBuffer.pitch;
                for (size_t p = size_t(w) * 4; p < c->ptrBuffer.pitch; ++p)
                    damagedPadding += row[p] != 0xab;
            }
        EXPECT_EQ(mismatches, 0u) << (build ? "baseline" : "AVX2") << " build, " << pPath;
        EXPECT_EQ(damagedPadding, 0u) << (build ? "baseline" : "AVX2") << " build, " << pPath;
    }
    quiravelCudaUseBaselineKernels(false);
    for (int run = 1; run < 4; ++run)
        EXPECT_TRUE(results[0] == results[run]) << "run " << run;

    cudaStreamDestroy(stream);
    bufferDestroy(c);
}

INSTANTIATE_TEST_SUITE_P(RowsAndBlocks, CudaBufferBlendBuilds,
                         ::testing::Values(std::make_tuple(17u, 13u, 11u), std::make_tuple(128u, 3u, 5u),
                                           std::make_tuple(129u, 7u, 3u), std::make_tuple(200u, 5u, 3u),
                                           std::make_tuple(255u, 2u, 4u), std::make_tuple(300u, 1u, 6u),
                                           std::make_tuple(600u, 3u, 2u), std::make_tuple(1u, 300u, 2u)));
