#pragma once

// Test hooks of the CPU-backed CUDA runtime: allocation accounting and fault injection.
// They exist only in the default build (not with QUIRAVEL_CUDA=ON).

#include "cuda_runtime.h"

#include <cstddef>

struct quiravelCudaStatistics {
    long long liveAllocations;   // device, pinned host and array allocations not yet freed
    long long liveDeviceBytes;   // bytes of live device memory and arrays (what the budget limits)
    long long liveHostBytes;     // bytes of live pinned host memory
    long long liveArrays;
    long long liveTextures;      // texture objects created and not yet destroyed
    long long liveStreams;
    long long liveEvents;
    long long glRegistrations;   // GL buffer objects registered and not yet unregistered
    long long retiredTextures;   // destroyed texture objects whose memory waits for earlier work
    long long allocationAttempts;
    long long failedAllocations;
};

quiravelCudaStatistics quiravelCudaGetStatistics();

// The n-th allocation from now (1: the next one) fails with cudaErrorMemoryAllocation;
// 0 cancels. Counted are cudaMalloc*, cudaMallocHost, cudaHostAlloc and array allocations.
void quiravelCudaFailAllocation(long long n);
// The n-th cudaEventCreate / cudaEventCreateWithFlags from now (1: the next one) fails with
// cudaErrorMemoryAllocation and leaves the event untouched; 0 cancels.
void quiravelCudaFailEventCreation(long long n);
// Device memory (linear and arrays) that may be live at once; (size_t)-1 is no limit.
// An allocation that would exceed it fails with cudaErrorMemoryAllocation.
void quiravelCudaSetMemoryBudget(size_t bytes);
// Cancels the failures and the budget.
void quiravelCudaResetFaults();

// Queues an operation on the stream that fails with the error when it runs: events
// recorded after it report the error, and so does the stream's next query or sync.
cudaError_t quiravelCudaInjectStreamError(cudaStream_t stream, cudaError_t error);

// Threads that run kernel blocks (the compute pool's workers and the launching thread).
int quiravelCudaComputeThreads();

// Launches made from now on run the kernels' baseline x86-64 build (true) or, where the
// processor has AVX2 and FMA, their AVX2 build (false, the default); both give the same results.
void quiravelCudaUseBaselineKernels(bool baseline);
// Whether launches made now run the AVX2 build.
bool quiravelCudaAvx2Kernels();
