#pragma once

// CUDA's vector types (float3, float4), from our runtime or the real one.
#include <cuda_runtime.h>
