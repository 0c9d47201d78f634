#include "quiravelMemoryPlan.h"

#include "quiravelDataPool.h"

#include <algorithm>

namespace {

// Pinned buffers a plan fills before the store gets more than its fewest slots.
constexpr int kPinnedFirst = 64;

} // namespace

int64_t quiravelMemoryPlan::bytes() const
{
    return blendBytes + int64_t(pinnedBuffers + storeSlots + openGLCopies) * volumeBytes;
}

int64_t blendVolumeBytes(uint32_t iWidth, uint32_t iHeight, uint32_t iDepth)
{
    // A device pads each row to its pitch: 512 bytes more bound every alignment in use.
    return (int64_t(iWidth) * 4 + 512) * iHeight * iDepth;
}

int64_t storeAccumulatorBytes(uint32_t iWidth, uint32_t iHeight, uint32_t iDepth)
{
    const int64_t iGroups = std::min<int64_t>(int64_t(iHeight) * iDepth, 65536);
    return 2 * blendVolumeBytes(iWidth, iHeight, iDepth) + 2 * iGroups * int64_t(sizeof(float));
}

quiravelMemoryPlan planVolumeMemory(int64_t iVolumeBytes, int64_t iBlendBytes, int64_t iBudget)
{
    quiravelMemoryPlan plan;
    plan.budget = iBudget;
    plan.volumeBytes = iVolumeBytes;
    plan.blendBytes = iBlendBytes;
    plan.pinnedBuffers = quiravelPinnedMinimumSlots;
    plan.storeSlots = quiravelStoreMinimumSlots;
    plan.openGLCopies = quiravelOpenGLVolumeCopies;
    if (iVolumeBytes <= 0)
        return plan;
    const int64_t iVolumes = iBudget > iBlendBytes ? (iBudget - iBlendBytes) / iVolumeBytes : 0;
    const int64_t iLeft = iVolumes - plan.openGLCopies - plan.storeSlots - plan.pinnedBuffers;
    if (iLeft < 0)
        return plan;
    plan.fits = true;
    // Up to a few dozen pinned buffers come first: with fewer the analysis reads its volumes
    // again and again. Beyond them a quarter goes to the store, whose slots keep uploaded
    // volumes for the next blend and spare rounds of a large one.
    const int64_t iFirstPinned = std::min<int64_t>(iLeft, kPinnedFirst - plan.pinnedBuffers);
    const int64_t iRest = iLeft - iFirstPinned;
    const int64_t iStore = std::min<int64_t>(quiravelStoreMaximumSlots - plan.storeSlots, iRest / 4);
    const int64_t iPinned =
        std::min<int64_t>(quiravelPinnedSlots - plan.pinnedBuffers, iFirstPinned + iRest - iStore);
    // What the pinned buffers cannot take goes to the store, up to its slots.
    const int64_t iMoreStore = std::min<int64_t>(quiravelStoreMaximumSlots - plan.storeSlots - iStore,
                                                 iLeft - iStore - iPinned);
    plan.storeSlots += int(iStore + iMoreStore);
    plan.pinnedBuffers += int(iPinned);
    return plan;
}

QString memoryRefusal(const QString &sRun, const QString &sSize, const quiravelMemoryPlan &plan)
{
    if (plan.fits)
        return QString();
    const auto mebibytes = [](int64_t iBytes) { return QString::number(double(iBytes) / (1 << 20), 'f', 1); };
    return QStringLiteral("LOAD REFUSED: %1 has volumes of %2 voxels (%3 MiB each); the analysis and the views need "
                          "at least %4 of them at once (%5 MiB), more than the memory budget of %6 MiB "
                          "(QUIRAVEL_PINNED_MB)")
        .arg(sRun, sSize, mebibytes(plan.volumeBytes))
        .arg(plan.pinnedBuffers + plan.storeSlots + plan.openGLCopies + 1)
        .arg(mebibytes(plan.bytes()), mebibytes(plan.budget));
}
