/*
 * Checks the parallel loops by counting how often each index runs and collecting the ids of the
 * threads that ran them. The recorder hands out a closure that writes back into it from several
 * threads, and its results are read after the loop has ended. The test with throwing items keeps a
 * bare counter instead, since most of its indices are skipped.
 */
#include "data/quiravelDataParallel.h"

#include <QSemaphore>
#include <QThreadPool>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Runs every item of a parallel call once and notes the threads that ran them.
struct Items
{
    explicit Items(int iCount) : runs(iCount) {}
    std::function<void(qsizetype)> work()
    {
        // The closure holds a pointer to this object, so copies of it share one record, and the
        // object must stay in place until the last call ends. The counters are atomic, but the set
        // needs the mutex.
        return [this](qsizetype i) {
            runs[i].fetch_add(1);
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        };
    }
    bool eachOnce() const
    {
        for (const auto &n : runs) {
            if (n.load() != 1)
                return false;
        }
        return true;
    }
    std::vector<std::atomic<int>> runs;
    std::mutex mutex;
    std::set<std::thread::id> threads;
};

} // namespace

TEST(ParallelForIdle, TakesOnlyIdleHelpersAndNeverWaitsForABusyPool)
{
    const struct {
        const char *name;
        bool pool;
        int maxHelpers;
        int busy; // pool threads kept busy during the call
        size_t mostThreads;
    } cases[] = {
        {"no pool", false, 3, 0, 1},
        {"no helpers wanted", true, 0, 0, 1},
        {"idle helpers", true, 2, 0, 3},
        {"more wanted than the pool has", true, 8, 0, 3},
        {"every pool thread busy", true, 2, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QThreadPool pool;
        pool.setMaxThreadCount(2);
        QSemaphore blocker;
        for (int b = 0; b < c.busy; ++b)
            pool.start([&blocker] { blocker.acquire(); });
        Items items(200);
        auto work = items.work();
        // Run on a thread of its own, so that a call stuck behind the blocked pool shows up as a
        // timeout.
        auto call = std::async(std::launch::async, [&] {
            quiravelParallelForIdle(c.pool ? &pool : nullptr, 200, c.maxHelpers, [&](qsizetype i) {
                work(i);
                // Slow enough items that idle helpers get some of them.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            });
        });
        const bool bDone = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Must come after bDone is taken and before the unbounded wait: the permits free the
        // blocked pool threads, so even a call that did wait for them can end.
        blocker.release(c.busy);
        call.wait();
        pool.waitForDone();
        EXPECT_TRUE(bDone) << "the call waited for the busy pool";
        EXPECT_TRUE(items.eachOnce());
        // The bound is the caller plus the idle helpers: 8 wanted from a pool of 2 gives 3. It is
        // no exact count, as a helper may start too late to get an item.
        EXPECT_LE(items.threads.size(), c.mostThreads);
    }
}

TEST(ParallelForIdle, AThrowingItemIsThrownAgainInTheCaller)
{
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    std::atomic<int> iRan{0};
    // Every item throws: each of the three threads ends at most the one it had begun, and the
    // rest are skipped.
    EXPECT_THROW(quiravelParallelForIdle(&pool, 1000, 2,
                                         [&](qsizetype) {
                                             ++iRan;
                                             throw std::runtime_error("item");
                                         }),
                 std::runtime_error);
    pool.waitForDone();
    EXPECT_GE(iRan.load(), 1);
    // The caller and two helpers.
    EXPECT_LE(iRan.load(), 3);
}

TEST(ParallelFor, RunsEveryItemOnceAlsoFromAPoolThread)
{
    for (const bool bFromPool : {false, true}) {
        SCOPED_TRACE(bFromPool);
        Items items(500);
        auto work = items.work();
        if (bFromPool) {
            QSemaphore done;
            QThreadPool::globalInstance()->start([&] {
                quiravelParallelFor(500, work);
                done.release();
            });
            ASSERT_TRUE(done.tryAcquire(1, 30000));
        } else {
            quiravelParallelFor(500, work);
        }
        EXPECT_TRUE(items.eachOnce());
    }
}
