#pragma once

// The CPU path of kernelRenderBuffer (CPU-backed runtime only): one call renders a whole
// block of pixels, eight rays of a row at a time with AVX2, bit for bit as the per-thread
// kernel (quiravelCudaRendererDevice.h) renders them.

#include <cuda_runtime.h>

#if defined(QUIRAVEL_CPU_CUDA)

#include "render/quiravelCudaRendererDevice.h"

// Renders the pixels x0 .. x0 + uBlockWidth - 1, y0 .. y0 + uBlockHeight - 1 that lie in the
// image.
using quiravelCudaRendererBlockFunction = void (*)(const quiravelCudaRendererConstants &c,
                                                   cudaTextureObject_t texRegionVolume,
                                                   cudaTextureObject_t texTransferFunctionImage,
                                                   unsigned int *pImage, unsigned int uWidth,
                                                   unsigned int uHeight, unsigned int x0,
                                                   unsigned int y0, unsigned int uBlockWidth,
                                                   unsigned int uBlockHeight);

// The block path for these two textures, or null when the kernel's threads must render
// their own pixels: no AVX2, textures off the runtime's fast paths, or QUIRAVEL_RAYCAST_SIMD
// set to 0.
quiravelCudaRendererBlockFunction rendererBlockFunction(cudaTextureObject_t texRegionVolume,
                                                        cudaTextureObject_t texTransferFunctionImage);

// The same, and what every block of the coming frame of uPixels pixels shares (from the
// scale, the bias, the table and the volume) worked out for it: call in the stream's order
// before each launch, when no kernel of the ray caster runs and the volume's writes are done.
quiravelCudaRendererBlockFunction rendererPrepareBlocks(float fScale, float fBias, unsigned long long uPixels,
                                                        cudaTextureObject_t texRegionVolume,
                                                        cudaTextureObject_t texTransferFunctionImage);

// The greatest value clamp01(s x fScale) (NaN giving 0, as the march has it) that a linear
// read of texels from fLow to fHigh can give, every finite and non-finite product counted; 1
// where that cannot be bounded (fLow NaN: a texel that is not finite; or texels so far apart
// that a read of them overflows). A brick of such texels is transparent when this is at most
// the frame's transparent limit.
float rendererBrickUpperBound(float fLow, float fHigh, float fScale);

// Frames of at least this many pixels skip the volume reads in transparent bricks (finding
// them costs a pass over the volume, which a small image does not repay). A test seam:
// QUIRAVEL_RAYCAST_BRICK_PIXELS.
unsigned long long rendererBrickPixels();

#endif
