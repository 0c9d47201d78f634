#pragma once

#include <cuda_runtime.h>

// CUDA's vector types, for runtimes that do not bring them; define QUIRAVEL_HAVE_FLOAT4
// where <cuda_runtime.h> already does.
#ifndef QUIRAVEL_HAVE_FLOAT4
struct float3 { float x, y, z; };
struct float4 { float x, y, z, w; };
#endif
