#pragma once

// Kernel launches written once for both builds:
//
//     quiravelCudaLaunch<&kernel>(grid, block, sharedBytes, stream, arguments...)
//
// With nvcc this is kernel<<<grid, block, sharedBytes, stream>>>(arguments...); with the
// CPU-backed runtime it queues the launch on the stream, and the stream runs the grid's
// blocks on the dedicated compute thread pool. The result is this launch's status: the
// last error is cleared before the launch and read (so consumed) after it, as
// cudaGetLastError() reports it. A bad configuration (no threads, more than 1024 threads
// per block, a block or grid dimension out of range, more than 48 KiB of shared memory)
// or a bad stream launches nothing.
//
// Include it as "platform/cuda/quiravelCudaLaunch.h" from kernel sources (*.cu) only.

#include <cuda_runtime.h>

#include <cstddef>
#include <utility>

#if defined(__CUDACC__)

template <auto Kernel, class... Args>
inline cudaError_t quiravelCudaLaunch(dim3 grid, dim3 block, size_t sharedBytes,
                                      cudaStream_t stream, Args &&...args)
{
    cudaGetLastError(); // earlier calls reported their own errors
    Kernel<<<grid, block, sharedBytes, stream>>>(std::forward<Args>(args)...);
    return cudaGetLastError();
}

#elif defined(QUIRAVEL_CPU_CUDA)

#include <tuple>
#include <type_traits>

namespace quiravelCuda {
namespace detail {

// A queued launch; the runtime calls run() for ranges of linear block indices, from
// several pool threads at once, then destroy() once.
struct LaunchRecord {
    dim3 grid;
    dim3 block;
    void (*run)(LaunchRecord *record, size_t firstBlock, size_t endBlock);
    void (*destroy)(LaunchRecord *record);
};

// Validates a configuration; on failure sets the last error and returns it.
cudaError_t checkLaunch(dim3 grid, dim3 block, size_t sharedBytes);
// Queues the launch on the stream (the null stream runs it before returning) and takes
// ownership of the record; on failure sets the last error and returns it.
cudaError_t submitLaunch(cudaStream_t stream, LaunchRecord *record);

// Whether launches run the kernels' AVX2 build (AVX2, FMA, BMI1/2 present, and not turned
// off by QUIRAVEL_CUDA_BASELINE=1 or the test hook) or their baseline x86-64 build.
bool useAvx2Kernels();

template <class F> struct KernelParameters;
template <class... P> struct KernelParameters<void (*)(P...)> {
    using Tuple = std::tuple<std::decay_t<P>...>;
};

// Each pool task runs whole blocks: the threads of a block are a plain loop (x fastest)
// on one OS thread, and the kernel, known at compile time, is inlined into that loop
// together with what it calls (flatten), so a thread costs about what its body costs.
// Every kernel is built twice, for baseline x86-64 and for AVX2 with FMA and BMI2, chosen per
// launch; the second does a fused multiply-add in one instruction. Floating-point contraction
// is off in both (-ffp-contract=off), so the two round alike.
template <auto Kernel, class Tuple> struct KernelLaunch : LaunchRecord {
    Tuple arguments;

    template <class... Args>
    KernelLaunch(dim3 g, dim3 b, Args &&...args) : arguments(std::forward<Args>(args)...)
    {
        grid = g;
        block = b;
        run = useAvx2Kernels() ? &KernelLaunch::runBlocksAvx2 : &KernelLaunch::runBlocks;
        destroy = &KernelLaunch::destroyRecord;
    }

    template <size_t... I>
    __attribute__((always_inline)) void runRange(size_t first, size_t end, std::index_sequence<I...>)
    {
        const unsigned int bx = block.x, by = block.y, bz = block.z;
        const unsigned int gx = grid.x, gy = grid.y;
        blockDim = uint3{bx, by, bz};
        gridDim = uint3{grid.x, grid.y, grid.z};
        // A private copy: the kernel's stores cannot alias it, so its values stay in registers.
        const Tuple args = arguments;
        // The first block's coordinates by division, the following ones by counting.
        const size_t gxy = size_t(gx) * gy;
        unsigned int cx = unsigned(first % gx), cy = unsigned((first % gxy) / gx),
                     cz = unsigned(first / gxy);
        for (size_t b = first; b < end; ++b) {
            blockIdx = uint3{cx, cy, cz};
            // One store per index and loop level, and loops that run at least once (a valid
            // configuration has no zero dimension): for a kernel that does not read the
            // indices the compiler drops the loops altogether.
            unsigned int z = 0;
            do {
                threadIdx.z = z;
                unsigned int y = 0;
                do {
                    threadIdx.y = y;
                    unsigned int x = 0;
                    do {
                        threadIdx.x = x;
                        Kernel(std::get<I>(args)...);
                    } while (++x != bx);
                } while (++y != by);
            } while (++z != bz);
            if (++cx == gx) {
                cx = 0;
                if (++cy == gy) {
                    cy = 0;
                    ++cz;
                }
            }
        }
    }
    __attribute__((flatten)) static void runBlocks(LaunchRecord *record, size_t first, size_t end)
    {
        static_cast<KernelLaunch *>(record)->runRange(
            first, end, std::make_index_sequence<std::tuple_size<Tuple>::value>());
    }
    __attribute__((flatten, target("avx2,fma,bmi,bmi2"))) static void
    runBlocksAvx2(LaunchRecord *record, size_t first, size_t end)
    {
        static_cast<KernelLaunch *>(record)->runRange(
            first, end, std::make_index_sequence<std::tuple_size<Tuple>::value>());
    }
    static void destroyRecord(LaunchRecord *record) { delete static_cast<KernelLaunch *>(record); }
};

} // namespace detail
} // namespace quiravelCuda

template <auto Kernel, class... Args>
inline cudaError_t quiravelCudaLaunch(dim3 grid, dim3 block, size_t sharedBytes,
                                      cudaStream_t stream, Args &&...args)
{
    using Tuple = typename quiravelCuda::detail::KernelParameters<decltype(Kernel)>::Tuple;
    static_assert(sizeof...(Args) == std::tuple_size<Tuple>::value,
                  "quiravelCudaLaunch: wrong number of kernel arguments");
    cudaGetLastError(); // earlier calls reported their own errors
    if (quiravelCuda::detail::checkLaunch(grid, block, sharedBytes) == cudaSuccess) {
        // Arguments are converted to the kernel's parameter types and copied now, as CUDA does.
        auto *record = new quiravelCuda::detail::KernelLaunch<Kernel, Tuple>(
            grid, block, std::forward<Args>(args)...);
        quiravelCuda::detail::submitLaunch(stream, record);
    }
    return cudaGetLastError();
}

#else
#error "quiravelCudaLaunch.h: compile kernel sources with nvcc or against quiravel's CPU runtime"
#endif
