#pragma once

#include "quiravelCudaTesting.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

// Holds a stream until released: cudaLaunchHostFunc(stream, quiravelStreamLatch::wait, &latch).
struct quiravelStreamLatch {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    static void wait(void *p)
    {
        auto *latch = static_cast<quiravelStreamLatch *>(p);
        std::unique_lock<std::mutex> lock(latch->mutex);
        latch->cv.wait(lock, [latch] { return latch->open; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// Expects after to hold every live allocation, array, texture, stream and event that before
// held, and no more.
inline void expectSameLiveCudaResources(const quiravelCudaStatistics &before, const quiravelCudaStatistics &after)
{
    EXPECT_EQ(after.liveAllocations, before.liveAllocations);
    EXPECT_EQ(after.liveHostBytes, before.liveHostBytes);
    EXPECT_EQ(after.liveDeviceBytes, before.liveDeviceBytes);
    EXPECT_EQ(after.liveArrays, before.liveArrays);
    EXPECT_EQ(after.liveTextures, before.liveTextures);
    EXPECT_EQ(after.liveStreams, before.liveStreams);
    EXPECT_EQ(after.liveEvents, before.liveEvents);
}
