#pragma once

// quiravel's CPU-backed stand-in for the CUDA runtime. The names and result codes are
// CUDA's so the same sources build against the real runtime with nvcc.

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
};
typedef enum cudaError cudaError_t;

// Reports one device (the CPU); QUIRAVEL_CUDA_DEVICES=N reports N instead.
cudaError_t cudaGetDeviceCount(int *count);
