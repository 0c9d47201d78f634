// One memory budget for every volume-sized allocation: what a plan gives the pinned buffers and
// the GPU store, when it refuses, and what the data model does with it.
#include "data/quiravelDataModel.h"
#include "data/quiravelMemoryPlan.h"
#include "render/quiravelCudaBuffer.h"
#include "quiravelCudaTesting.h"
#include "support/quiravelCacheFixtures.h"
#include "support/quiravelModelTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr int64_t kMiB = 1024 * 1024;

} // namespace

TEST(MemoryPlan, SharesTheBudgetAndRefusesBelowTheFewest)
{
    const int64_t v384 = int64_t(384) * 384 * 384 * 4, v512 = int64_t(512) * 512 * 512 * 4;
    const struct {
        const char *name;
        int64_t volume, blend, budget;
        bool fits;
        int pinned, store;
    } cases[] = {
        // The fewest: 4 buffers, 4 slots, 4 OpenGL copies and the blend volume.
        {"exactly the fewest", kMiB, kMiB, 13 * kMiB, true, 4, 4},
        {"one byte short", kMiB, kMiB, 13 * kMiB - 1, false, 4, 4},
        {"nothing", kMiB, kMiB, 0, false, 4, 4},
        // Pinned buffers first up to 64, then a quarter of the rest to the store.
        {"small", kMiB, kMiB, 32 * kMiB, true, 23, 4},
        {"medium", kMiB, kMiB, 100 * kMiB, true, 85, 10},
        // Both at their most, the rest of the budget unused.
        {"plenty", kMiB, kMiB, int64_t(1) << 40, true, 512, 64},
        // 384^3 and 512^3 at half of this machine's memory, and 512^3 at 2 GiB.
        {"384^3 at 11.7 GiB", v384, v384 + 384 * 384 * 512, int64_t(11980) * kMiB, true, 46, 4},
        {"512^3 at 11.7 GiB", v512, v512 + 512 * 512 * 512, int64_t(11980) * kMiB, true, 14, 4},
        {"512^3 at 2 GiB", v512, v512 + 512 * 512 * 512, 2048 * kMiB, false, 4, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const quiravelMemoryPlan plan = planVolumeMemory(c.volume, c.blend, c.budget);
        EXPECT_EQ(plan.fits, c.fits);
        EXPECT_EQ(plan.pinnedBuffers, c.pinned);
        EXPECT_EQ(plan.storeSlots, c.store);
        EXPECT_EQ(plan.openGLCopies, quiravelOpenGLVolumeCopies);
        if (c.fits)
            EXPECT_LE(plan.bytes(), c.budget);
        EXPECT_EQ(memoryRefusal("run.xml", "WxHxD", plan).isEmpty(), c.fits);
    }
    const QString sRefusal = memoryRefusal("run.xml", "512x512x512", planVolumeMemory(v512, v512, 2048 * kMiB));
    EXPECT_TRUE(sRefusal.startsWith("LOAD REFUSED: run.xml has volumes of 512x512x512 voxels (512.0 MiB each)"));
    EXPECT_TRUE(sRefusal.contains("2048.0 MiB (QUIRAVEL_PINNED_MB)"));
}

TEST(MemoryPlan, TheModelSizesPoolAndStoreByItAndRefusesALoadThatCannotFit)
{
    QTemporaryDir dir;
    quiravelDataPool pool;
    quiravelCudaBuffer store;
    const long long iDeviceStart = quiravelCudaGetStatistics().liveDeviceBytes;
    quiravelDataModel model(nullptr, &pool, &store);
    // 64^3 volumes of 1 MiB: 32 MiB hold the fewest and more, 11 MiB do not.
    const auto addRuns = [&] {
        for (int s = 0; s < 3; ++s)
            model.addSequence(writeTestRun(dir.path(), {.folder = QString::number(s), .baseName = QStringLiteral("r%1").arg(s),
                                                        .frames = 2, .width = 64, .height = 64, .depth = 64}));
    };
    qputenv("QUIRAVEL_PINNED_MB", "32");
    addRuns();
    const quiravelMemoryPlan plan = model.memoryPlan();
    EXPECT_TRUE(plan.fits);
    EXPECT_EQ(pool.slotCount(), plan.pinnedBuffers);
    EXPECT_EQ(int(store.slotCount()), plan.storeSlots);
    EXPECT_LE(plan.bytes(), 32 * kMiB);
    // The store as the 3D view's spread leaves it, its second accumulator made, stays within
    // what the plan holds for it.
    ASSERT_TRUE(store.prepareSpread());
    EXPECT_LE(quiravelCudaGetStatistics().liveDeviceBytes - iDeviceStart,
              plan.blendBytes + int64_t(plan.storeSlots) * plan.volumeBytes);
    EXPECT_EQ(model.ensemble().sequences.size(), 3);
    EXPECT_TRUE(model.refusedRuns().isEmpty());

    model.clear();
    qputenv("QUIRAVEL_PINNED_MB", "11");
    quiravelMessageCapture messages;
    addRuns();
    qunsetenv("QUIRAVEL_PINNED_MB");
    EXPECT_TRUE(model.ensemble().sequences.isEmpty());
    ASSERT_EQ(model.refusedRuns().size(), 3);
    EXPECT_TRUE(model.refusedRuns().first().startsWith("LOAD REFUSED: " + dir.filePath("0/r0.xml")));
    EXPECT_TRUE(messages.contains("LOAD REFUSED"));
    EXPECT_FALSE(model.memoryPlan().fits);
    model.clear();
    EXPECT_TRUE(model.refusedRuns().isEmpty());
}
