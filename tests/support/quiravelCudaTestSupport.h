#pragma once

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
