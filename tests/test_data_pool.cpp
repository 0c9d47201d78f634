#include "data/quiravelDataPool.h"
#include "quiravelCudaTesting.h"
#include "support/quiravelCacheFixtures.h"

#include <QList>
#include <gtest/gtest.h>

namespace {

constexpr int64_t kMiB = 1024 * 1024;

class PoolTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        quiravelCudaResetFaults();
        qunsetenv("QUIRAVEL_PINNED_MB");
    }

    static QList<int> drain(quiravelDataPool &pool)
    {
        QList<int> listSlots;
        for (int iSlot; (iSlot = pool.acquire()) >= 0;)
            listSlots.append(iSlot);
        return listSlots;
    }
};

} // namespace

TEST_F(PoolTest, HandsOutInOrderAndReusesReleasedSlotsLast)
{
    quiravelDataPool pool;
    EXPECT_EQ(pool.acquire(), -1); // nothing before the first allocation
    EXPECT_EQ(pool.buffer(0), nullptr);

    ASSERT_EQ(pool.allocate(64), quiravelPinnedSlots);
    EXPECT_EQ(pool.acquire(), 0);
    EXPECT_EQ(pool.acquire(), 1);
    pool.release(0);
    for (int i = 2; i < quiravelPinnedSlots; ++i)
        ASSERT_EQ(pool.acquire(), i);
    EXPECT_EQ(pool.acquire(), 0);
    EXPECT_EQ(pool.acquire(), -1);

    for (int iSlot : {-1, quiravelPinnedSlots})
        EXPECT_EQ(pool.buffer(iSlot), nullptr) << iSlot;
    pool.release(quiravelPinnedSlots);
    pool.release(-1);
    EXPECT_EQ(pool.freeSlotCount(), 0);
}

TEST_F(PoolTest, ReleasingTwiceListsTheSlotOnce)
{
    quiravelDataPool pool;
    pool.allocate(64);
    drain(pool);
    pool.release(7);
    pool.release(7);
    pool.release(3);
    EXPECT_EQ(drain(pool), QList<int>({7, 3}));
}

TEST_F(PoolTest, SameSizeKeepsTheMemoryAndFreesEverySlot)
{
    quiravelDataPool pool;
    pool.allocate(4096);
    void *pFirst = pool.buffer(0);
    drain(pool);
    const long long iAttempts = quiravelCudaGetStatistics().allocationAttempts;

    ASSERT_EQ(pool.allocate(4096), quiravelPinnedSlots);
    EXPECT_EQ(quiravelCudaGetStatistics().allocationAttempts, iAttempts);
    EXPECT_EQ(pool.buffer(0), pFirst);
    EXPECT_EQ(pool.acquire(), 0);

    pool.allocate(8192);
    EXPECT_EQ(quiravelCudaGetStatistics().allocationAttempts, iAttempts + quiravelPinnedSlots);
    EXPECT_EQ(pool.bufferBytes(), 8192);

    const long long iHostBytes = quiravelCudaGetStatistics().liveHostBytes;
    pool.clear();
    EXPECT_EQ(pool.slotCount(), 0);
    EXPECT_EQ(quiravelCudaGetStatistics().liveHostBytes, iHostBytes - 8192 * quiravelPinnedSlots);
}

TEST_F(PoolTest, FailedAllocationsAreNeverHandedOutAndAreRetried)
{
    quiravelDataPool pool;
    quiravelCudaFailAllocation(3); // slot 2
    EXPECT_EQ(pool.allocate(256), quiravelPinnedSlots - 1);
    EXPECT_EQ(pool.usableSlotCount(), quiravelPinnedSlots - 1);
    EXPECT_EQ(pool.buffer(2), nullptr);
    const QList<int> listSlots = drain(pool);
    EXPECT_EQ(listSlots.size(), quiravelPinnedSlots - 1);
    EXPECT_FALSE(listSlots.contains(2));
    pool.release(2); // never held: ignored
    EXPECT_EQ(pool.acquire(), -1);

    // The next allocation of the same size tries the missing block again.
    EXPECT_EQ(pool.allocate(256), quiravelPinnedSlots);
    EXPECT_NE(pool.buffer(2), nullptr);
}

TEST_F(PoolTest, SlotCountFollowsTheMemoryBudget)
{
    // What fits the budget, and what is allocated: never fewer than the analysis and the views
    // need together.
    const struct {
        int64_t bytes;
        int64_t budget;
        int iSlots;
        int iAllocated;
    } cases[] = {
        {kMiB, 5 * kMiB, 5, 5},
        {kMiB, 5 * kMiB - 1, 4, 4},
        {kMiB, 3 * kMiB, 3, quiravelPinnedMinimumSlots},
        {kMiB, 3 * kMiB - 1, 2, quiravelPinnedMinimumSlots},
        {kMiB, int64_t(1) << 40, quiravelPinnedSlots, quiravelPinnedSlots},
        {int64_t(8) << 30, int64_t(40) << 30, 5, 5}, // sizes beyond 32 bits
        {kMiB, 0, 0, quiravelPinnedMinimumSlots},
        {0, kMiB, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pinnedSlotCount(c.bytes, c.budget), c.iSlots) << c.bytes << " " << c.budget;
        EXPECT_EQ(pinnedSlotsToAllocate(c.bytes, c.budget), c.iAllocated) << c.bytes << " " << c.budget;
    }

    qputenv("QUIRAVEL_PINNED_MB", "5");
    EXPECT_EQ(pinnedMemoryBudget(), 5 * kMiB);
    quiravelDataPool pool;
    EXPECT_EQ(pool.allocate(kMiB), 5);
    EXPECT_EQ(pool.slotCount(), 5);
    // One buffer's worth of budget: the minimum, with a warning.
    qputenv("QUIRAVEL_PINNED_MB", "1");
    {
        quiravelMessageCapture messages;
        EXPECT_EQ(pool.allocate(kMiB), quiravelPinnedMinimumSlots);
        EXPECT_TRUE(messages.contains("exceed"));
    }
    qunsetenv("QUIRAVEL_PINNED_MB");
    EXPECT_GT(pinnedMemoryBudget(), 0);
}

TEST_F(PoolTest, BuffersLargerThanTwoGiB)
{
    // Reserved lazily by the CPU-backed runtime, so nothing is touched.
    qputenv("QUIRAVEL_PINNED_MB", "4096");
    quiravelDataPool pool;
    const int64_t iBytes = int64_t(3) << 30;
    ASSERT_EQ(pool.allocate(iBytes), quiravelPinnedMinimumSlots);
    EXPECT_EQ(pool.bufferBytes(), iBytes);
    EXPECT_NE(pool.buffer(0), nullptr);
}

TEST_F(PoolTest, SlotsHandedOutBeforeComeFirstWhenAskedFor)
{
    quiravelDataPool pool;
    ASSERT_EQ(pool.allocate(64, 6), 6); // the count of a plan, whatever the budget says
    EXPECT_EQ(pool.acquireUsed(), -1);  // none was handed out yet
    EXPECT_EQ(pool.acquire(), 0);
    EXPECT_EQ(pool.acquire(), 1);
    pool.release(1);
    pool.release(0);
    // Handed out before: in free-list order, and never a slot still held.
    EXPECT_EQ(pool.acquireUsed(), 1);
    EXPECT_EQ(pool.acquireUsed(), 0);
    EXPECT_EQ(pool.acquireUsed(), -1);
    EXPECT_EQ(pool.acquire(), 2); // the plain order goes on with the fresh ones
    pool.release(0);
    // The same size keeps the blocks and what was written to them; another size does not.
    ASSERT_EQ(pool.allocate(64, 6), 6);
    EXPECT_EQ(pool.acquireUsed(), 0);
    ASSERT_EQ(pool.allocate(128, 6), 6);
    EXPECT_EQ(pool.acquireUsed(), -1);
    // A block taken away comes back fresh.
    EXPECT_EQ(pool.acquire(), 0);
    quiravelPinnedBlock block = pool.takeBlock(0);
    ASSERT_EQ(pool.allocate(128, 6), 6);
    EXPECT_EQ(pool.acquireUsed(), -1);
    // More slots than the pool ever has are capped.
    EXPECT_EQ(pool.allocate(64, quiravelPinnedSlots + 5), quiravelPinnedSlots);
}
