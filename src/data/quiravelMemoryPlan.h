#pragma once

#include <QString>
#include <cstdint>

// Volume-sized memory of a load, all of it held against one budget (QUIRAVEL_PINNED_MB): the
// pinned buffers the volumes are read into, the GPU store's slots (the renderer's result slot
// and the thumbnails' among them) with its blend volume, and the copies of a blend the OpenGL
// view makes. Without a CUDA device all of these are host memory.
struct quiravelMemoryPlan
{
    int64_t budget = 0;
    int64_t volumeBytes = 0;
    // The GPU store's blend volume; its rows may be padded, so it is planned apart.
    int64_t blendBytes = 0;
    int pinnedBuffers = 0;
    int storeSlots = 0;
    int openGLCopies = 0;
    // Whether the fewest volumes the analysis and the views need fit the budget; the counts
    // above are those fewest when they do not.
    bool fits = false;

    // Bytes of everything planned.
    int64_t bytes() const;
};

// Fewest GPU slots: the renderer's result, the two frames of one run, one thumbnail.
constexpr int quiravelStoreMinimumSlots = 4;
constexpr int quiravelStoreMaximumSlots = 64;
// Copies of the blend the OpenGL view holds: its pixel buffer, the CUDA mapping of it and two
// 3D textures (a picture under way keeps drawing from one while the next blend arrives in the
// other).
constexpr int quiravelOpenGLVolumeCopies = 4;

// Most bytes a pitched W x H x D float volume of the GPU store can take (rows padded).
int64_t blendVolumeBytes(uint32_t iWidth, uint32_t iHeight, uint32_t iDepth);
// What the GPU store holds besides its slots: the blend volume and, made the first time the 3D
// view shows the spread, its second accumulator of the same size with the largest spreads of
// at most 65536 groups of rows (on the device and in pinned host memory).
int64_t storeAccumulatorBytes(uint32_t iWidth, uint32_t iHeight, uint32_t iDepth);

// Shares the budget out for volumes of iVolumeBytes: the fixed parts first (blend volume,
// OpenGL copies, the fewest slots and buffers), then pinned buffers up to 64, which bound how
// often the analysis reads a volume again, then of what is left a quarter to the GPU store (at
// most its 64 slots) and the rest to the pinned buffers (at most 512).
quiravelMemoryPlan planVolumeMemory(int64_t iVolumeBytes, int64_t iBlendBytes, int64_t iBudget);

// The line that refuses a run whose volumes do not fit (empty when the plan fits).
QString memoryRefusal(const QString &sRun, const QString &sSize, const quiravelMemoryPlan &plan);
