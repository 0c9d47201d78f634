// quiravel-bench-gpu: the GPU layer on the CPU-backed CUDA runtime.
//
// - StreamingRead: the machine's streaming read bandwidth (all cores summing a 1 GiB buffer
//   with plain threads), the yardstick of the blends.
// - Blend/<size>/<K>: a weighted blend of K volumes of size^3 (replace, then K-1 adds) on a
//   stream, to completion. Bytes counted per voxel: replace reads 4 and writes 4, each add
//   reads 8 and writes 4. Counters: GB/s and the share of the streaming read bandwidth
//   (target >= 60 %).
// - BlendSpread/<size>/<K>: the same K volumes as K / 2 runs of two frames, blended as the 3D
//   view does when it shows the spread: the weighted mean and the second accumulator in one
//   pass (a run's two frames in one launch), then the finish into the spread with its largest
//   value copied to the host. Goal: at most 1.3 x Blend/<size>/<K>'s ms.
// - SpreadOverBlend/<size>/<K>: the two side by side on the same K volumes, a plain blend and
//   a blend with the spread in turns, each timed on its own; counters: the median ms of each
//   and the median of their ratios (goal <= 1.3), which a loaded machine disturbs less.
// - LaunchEmpty/512: launch of an empty kernel over a 512 x 512 grid of 8 x 8 blocks, to
//   completion (target < 0.2 ms); LaunchEmpty/1: the same with one block, the fixed cost.
// - Upload: a 256^3 volume from pinned memory into a slot's array.
// - RayMarchLinear: tex3D linear samples along rays, the ray caster's inner loop.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "render/quiravelCudaBufferContext.h"
#include "quiravelBenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Best of seven read passes, in bytes per second. The result stays in a static, so the first
// caller pays for the buffer, the fill and the passes, and later calls return at once.
double streamingReadBandwidth()
{
    static double s_dBest = 0.0;
    if (s_dBest > 0.0)
        return s_dBest;
    const size_t words = (size_t(1) << 30) / sizeof(uint64_t);
    std::vector<uint64_t> data(words);
    // hardware_concurrency() may return 0 when the count is unknown; one thread then does the
    // work.
    const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    // One timed pass over the buffer, writing it or summing it, with one new thread per range. The
    // clock covers starting and joining the threads, and the rate counts the whole buffer.
    auto pass = [&](bool fill) {
        std::vector<std::thread> team;
        // Eight words per thread put the sums 64 bytes apart, so no two threads write to the same
        // 64-byte cache line.
        std::vector<uint64_t> sums(size_t(threads) * 8);
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&, t] {
                // Multiplying before dividing makes neighbouring ranges meet without gap or
                // overlap. With 6 threads, thread 1 takes words 22369621 up to 44739242, where
                // thread 2 starts, and the last range ends at words.
                const size_t begin = words * t / threads, end = words * (t + 1) / threads;
                if (fill) {
                    for (size_t i = begin; i < end; ++i)
                        data[i] = i;
                    return;
                }
                // Four separate sums, so that an addition need not wait for the one just before it
                // and the loop is held up by memory rather than by arithmetic.
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (size_t i = begin; i + 4 <= end; i += 4) {
                    s0 += data[i];
                    s1 += data[i + 1];
                    s2 += data[i + 2];
                    s3 += data[i + 3];
                }
                sums[size_t(t) * 8] = s0 + s1 + s2 + s3;
            });
        for (auto &thread : team)
            thread.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uint64_t total = 0;
        for (uint64_t s : sums)
            total += s;
        // The sums have no other use; without this the compiler could drop the reads that are
        // being timed.
        benchmark::DoNotOptimize(total);
        return double(words * sizeof(uint64_t)) / seconds;
    };
    // The fill gives the buffer its contents, and its rate is discarded.
    pass(true);
    for (int i = 0; i < 7; ++i)
        s_dBest = std::max(s_dBest, pass(false));
    return s_dBest;
}

// The benchmark's own time covers the fill and all the passes; the bandwidth is in the counter.
void BM_StreamingRead(benchmark::State &state)
{
    double dBandwidth = 0.0;
    for (auto _ : state)
        dBandwidth = streamingReadBandwidth();
    state.counters["GB/s"] = dBandwidth / 1e9;
}

// Google Benchmark may call this several times while it looks for an iteration count, so each call
// builds and frees its own context, stream and pinned buffer.
void BM_Blend(benchmark::State &state)
{
    const unsigned int n = unsigned(state.range(0));
    const int K = int(state.range(1));
    // Taken before the loop, so a first measurement of the bandwidth never falls into the blend's
    // time.
    const double dReference = streamingReadBandwidth();
    quiravelCudaBufferContext *c = bufferCreate();
    if (!bufferAllocate(c, n, n, n, unsigned(K))) {
        state.SkipWithError("allocation failed");
        return;
    }
    cudaStream_t stream;
    cudaStreamCreate(&stream);
    const size_t voxels = size_t(n) * n * n;
    float *pinned = nullptr;
    cudaMallocHost(&pinned, voxels * sizeof(float));
    for (int k = 0; k < K; ++k) {
        for (size_t i = 0; i < voxels; ++i)
            pinned[i] = float((i * (k + 3)) % 1021) * 0.001f;
        bufferAcquireSlot(c, k);
        bufferUpload(c, k, pinned, stream);
        // All slots are filled through the same pinned buffer, so an upload has to finish before
        // the next k overwrites it.
        cudaStreamSynchronize(stream);
    }
    // Replace moves 8 bytes per voxel and each add 12. For K = 4 that is 4 * (2 + 3 * 3) = 44
    // bytes per voxel, or 92274688 bytes for 128^3.
    const double dBytes = double(voxels) * 4.0 * (2.0 + 3.0 * (K - 1));
    double dSeconds = 0.0;
    size_t iterations = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The replace has to come first: it starts the sum afresh, so nothing of the previous
        // iteration stays in it. The K weights of 1 / K add up to 1.
        bufferMultiplyReplace(c, 0, 1.0f / K, stream);
        for (int k = 1; k < K; ++k)
            bufferMultiplyAdd(c, k, 1.0f / K, stream);
        // The clock may stop only after this wait; otherwise it could measure just the queuing of
        // the launches.
        cudaStreamSynchronize(stream);
        dSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++iterations;
    }
    const double dRate = dBytes * double(iterations) / dSeconds;
    state.counters["GB/s"] = dRate / 1e9;
    // The blend's rate counts reads and writes, while the reference counts reads alone.
    state.counters["read_bw_%"] = 100.0 * dRate / dReference;
    state.counters["ms"] = 1000.0 * dSeconds / double(iterations);
    cudaFreeHost(pinned);
    cudaStreamDestroy(stream);
    bufferDestroy(c);
}

// Slots 2r and 2r + 1 form run r. The slots are filled as in BM_Blend, so the two times can be
// compared.
void BM_BlendSpread(benchmark::State &state)
{
    const unsigned int n = unsigned(state.range(0));
    const int K = int(state.range(1));
    quiravelCudaBufferContext *c = bufferCreate();
    // K must be even and at least 2 to split into pairs. The tests run from left to right, so the
    // spread is prepared only once the volumes are allocated.
    if (K < 2 || K % 2 || !bufferAllocate(c, n, n, n, unsigned(K)) || !bufferPrepareSpread(c)) {
        state.SkipWithError("allocation failed");
        bufferDestroy(c);
        return;
    }
    cudaStream_t stream;
    cudaStreamCreate(&stream);
    const size_t voxels = size_t(n) * n * n;
    float *pinned = nullptr;
    cudaMallocHost(&pinned, voxels * sizeof(float));
    for (int k = 0; k < K; ++k) {
        for (size_t i = 0; i < voxels; ++i)
            pinned[i] = float((i * (k + 3)) % 1021) * 0.001f;
        bufferAcquireSlot(c, k);
        bufferUpload(c, k, pinned, stream);
        cudaStreamSynchronize(stream);
    }
    // Each run 1 / (K / 2), split 3 : 1 between its frames, as between two frames in time.
    const double dRun = 2.0 / K;
    double dSeconds = 0.0;
    size_t iterations = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Carries each step's dAfter into the next step and finally into the inverse weight, so
        // the runs must be handled in order and the total must start at 0 in every iteration.
        double dTotal = 0.0;
        for (int r = 0; r < K / 2; ++r) {
            // For K = 4 dRun is 0.5, so the frames of each run weigh 0.375 and 0.125. Only r = 0
            // is passed as the first step.
            const quiravelSpreadStep step = quiravelSpreadStepFor(r == 0, dTotal, 0.75 * dRun, 0.25 * dRun);
            if (step.kind == quiravelSpreadStep::Replace)
                bufferSpreadReplace(c, 2 * r, 2 * r + 1, step.fFirst, step.fSecond, stream);
            else
                bufferSpreadAdd(c, 2 * r, 2 * r + 1, step.fFirst, step.fSecond, step.fShare, step.fSquareShare,
                                stream);
            dTotal = step.dAfter;
        }
        bufferSpreadFinish(c, quiravelSpreadInverseWeight(dTotal), stream);
        cudaStreamSynchronize(stream);
        // Read only after the wait, since the finish that yields the maximum runs on the stream.
        // Reading it is part of the measured time.
        benchmark::DoNotOptimize(bufferSpreadMaximum(c));
        dSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++iterations;
    }
    state.counters["ms"] = 1000.0 * dSeconds / double(iterations);
    cudaFreeHost(pinned);
    cudaStreamDestroy(stream);
    bufferDestroy(c);
}

// An iteration runs both blends, so the time the library reports is their sum; the separate times
// are in the counters.
void BM_SpreadOverBlend(benchmark::State &state)
{
    const unsigned int n = unsigned(state.range(0));
    const int K = int(state.range(1));
    quiravelCudaBufferContext *c = bufferCreate();
    if (K < 2 || K % 2 || !bufferAllocate(c, n, n, n, unsigned(K)) || !bufferPrepareSpread(c)) {
        state.SkipWithError("allocation failed");
        bufferDestroy(c);
        return;
    }
    cudaStream_t stream;
    cudaStreamCreate(&stream);
    const size_t voxels = size_t(n) * n * n;
    float *pinned = nullptr;
    cudaMallocHost(&pinned, voxels * sizeof(float));
    for (int k = 0; k < K; ++k) {
        for (size_t i = 0; i < voxels; ++i)
            pinned[i] = float((i * (k + 3)) % 1021) * 0.001f;
        bufferAcquireSlot(c, k);
        bufferUpload(c, k, pinned, stream);
        cudaStreamSynchronize(stream);
    }
    const double dRun = 2.0 / K;
    std::vector<double> plain, spread, ratios;
    const auto seconds = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < K; ++k) {
            // The same weights as the spread blend below: even slots get three quarters of a run
            // and odd ones a quarter. For K = 8 that is 0.1875 and 0.0625.
            const float fWeight = float((k % 2 ? 0.25 : 0.75) * dRun);
            if (k == 0)
                bufferMultiplyReplace(c, 0, fWeight, stream);
            else
                bufferMultiplyAdd(c, k, fWeight, stream);
        }
        // Ends the plain blend before the second clock starts, so none of its work is charged to
        // the spread.
        cudaStreamSynchronize(stream);
        plain.push_back(seconds(start));
        start = std::chrono::steady_clock::now();
        double dTotal = 0.0;
        for (int r = 0; r < K / 2; ++r) {
            const quiravelSpreadStep step = quiravelSpreadStepFor(r == 0, dTotal, 0.75 * dRun, 0.25 * dRun);
            if (step.kind == quiravelSpreadStep::Replace)
                bufferSpreadReplace(c, 2 * r, 2 * r + 1, step.fFirst, step.fSecond, stream);
            else
                bufferSpreadAdd(c, 2 * r, 2 * r + 1, step.fFirst, step.fSecond, step.fShare, step.fSquareShare,
                                stream);
            dTotal = step.dAfter;
        }
        bufferSpreadFinish(c, quiravelSpreadInverseWeight(dTotal), stream);
        cudaStreamSynchronize(stream);
        benchmark::DoNotOptimize(bufferSpreadMaximum(c));
        spread.push_back(seconds(start));
        // Pairs two times taken right after each other, so a slowdown that lasts through both
        // largely cancels out.
        ratios.push_back(spread.back() / plain.back());
    }
    // Sorts a copy, so the caller's vector keeps its order. An even count gives the upper of the
    // two middle values, as index 2 of 4, and an empty vector gives 0.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["plain_ms"] = 1000.0 * median(plain);
    state.counters["spread_ms"] = 1000.0 * median(spread);
    state.counters["ratio"] = median(ratios);
    cudaFreeHost(pinned);
    cudaStreamDestroy(stream);
    bufferDestroy(c);
}

__global__ void kernelEmpty() {}

void BM_LaunchEmpty(benchmark::State &state)
{
    cudaStream_t stream;
    cudaStreamCreate(&stream);
    const unsigned int uGrid = unsigned(state.range(0));
    for (auto _ : state) {
        // An argument of 512 means 262144 blocks of 64 threads each, and 1 means a single block.
        quiravelCudaLaunch<&kernelEmpty>(dim3(uGrid, uGrid), dim3(8, 8), 0, stream);
        cudaStreamSynchronize(stream);
    }
    cudaStreamDestroy(stream);
}

void BM_Upload(benchmark::State &state)
{
    const unsigned int n = unsigned(state.range(0));
    quiravelCudaBufferContext *c = bufferCreate();
    bufferAllocate(c, n, n, n, 1);
    cudaStream_t stream;
    cudaStreamCreate(&stream);
    const size_t bytes = size_t(n) * n * n * sizeof(float);
    float *pinned = nullptr;
    cudaMallocHost(&pinned, bytes);
    // Sets each byte to 1, which does not make the floats 1.0. It writes the whole buffer before
    // the timing starts.
    std::memset(pinned, 1, bytes);
    // Acquired once; every iteration then uploads into the same slot.
    bufferAcquireSlot(c, 0);
    for (auto _ : state) {
        bufferUpload(c, 0, pinned, stream);
        cudaStreamSynchronize(stream);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    cudaFreeHost(pinned);
    cudaStreamDestroy(stream);
    bufferDestroy(c);
}

// One ray per pixel along z through the volume, 0.75-voxel steps, linear samples.
__global__ void kernelMarch(cudaTextureObject_t texture, float *pOut, unsigned int uWidth, unsigned int uHeight,
                            float fDepth)
{
    const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int y = blockIdx.y * blockDim.y + threadIdx.y;
    // Drops threads beyond the image when its size is no multiple of the block. Here 256 / 8 = 32
    // blocks fit exactly.
    if (x >= uWidth || y >= uHeight)
        return;
    float fSum = 0.0f;
    // Voxel centres lie at half coordinates, so t starts at the centre of the first slice. The
    // offsets 0.3 and 0.6 keep x and y off the centres, so the filter has to blend neighbours.
    for (float t = 0.5f; t < fDepth; t += 0.75f)
        fSum += tex3D<float>(texture, x + 0.3f, y + 0.6f, t);
    pOut[y * uWidth + x] = fSum;
}

void BM_RayMarchLinear(benchmark::State &state)
{
    // Fixed at 256, a multiple of the block size 8, as the grid of n / 8 blocks needs.
    const unsigned int n = 256;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    cudaArray_t array = nullptr;
    cudaMalloc3DArray(&array, &desc, make_cudaExtent(n, n, n));
    std::vector<float> host(size_t(n) * n * n, 0.5f);
    cudaMemcpy3DParms p = {};
    p.srcPtr = make_cudaPitchedPtr(host.data(), n * 4, n, n);
    p.dstArray = array;
    // Counted in elements rather than bytes, because the copy involves a CUDA array; the pitch
    // above is in bytes.
    p.extent = make_cudaExtent(n, n, n);
    p.kind = cudaMemcpyHostToDevice;
    cudaMemcpy3D(&p);
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    // The zeroed fields leave coordinates unnormalized, so the kernel addresses the texture in
    // voxels, and values are read as stored, which for floats allows linear filtering.
    cudaTextureDesc tex = {};
    tex.addressMode[0] = tex.addressMode[1] = tex.addressMode[2] = cudaAddressModeClamp;
    tex.filterMode = cudaFilterModeLinear;
    cudaTextureObject_t texture = 0;
    cudaCreateTextureObject(&texture, &res, &tex, nullptr);
    float *pOut = nullptr;
    cudaMalloc(&pOut, size_t(n) * n * sizeof(float));
    cudaStream_t stream;
    cudaStreamCreate(&stream);
    for (auto _ : state) {
        quiravelCudaLaunch<&kernelMarch>(dim3(n / 8, n / 8), dim3(8, 8), 0, stream, texture, pOut, n, n, float(n));
        cudaStreamSynchronize(stream);
    }
    // Samples per ray taken as depth over step: 255.5 / 0.75 is about 340.7, where the loop takes
    // 341.
    const double dSamples = double(n) * n * ((n - 0.5) / 0.75);
    state.counters["Msamples/s"] = benchmark::Counter(dSamples * double(state.iterations()) / 1e6,
                                                      benchmark::Counter::kIsRate);
    cudaStreamDestroy(stream);
    cudaFree(pOut);
    // The texture object refers to the array, so it goes first.
    cudaDestroyTextureObject(texture);
    cudaFreeArray(array);
}

} // namespace

// One iteration, because a second would only return the stored bandwidth. Registered first, it
// normally does the measuring; if a filter leaves it out, the first BM_Blend does it.
BENCHMARK(BM_StreamingRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The arguments are the edge length in voxels and the number of volumes K.
BENCHMARK(BM_Blend)->Args({128, 4})->Args({128, 8})->Args({256, 4})->Args({256, 8})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendSpread)->Args({128, 4})->Args({128, 8})->Args({256, 4})->Args({256, 8})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// At least two seconds per case, to collect more pairs for the medians.
BENCHMARK(BM_SpreadOverBlend)->Args({128, 4})->Args({128, 8})->Args({256, 4})->Args({256, 8})
    ->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaunchEmpty)->Arg(512)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Upload)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RayMarchLinear)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    quiravelBenchmarkInitialize(&argc, argv,
                                QStringLiteral("The GPU layer on the CPU-backed CUDA runtime: bandwidth, blends, "
                                               "launches, uploads and the ray march."));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
