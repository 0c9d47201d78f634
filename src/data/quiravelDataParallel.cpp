#include "quiravelDataParallel.h"

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

void quiravelParallelFor(qsizetype iCount, const std::function<void(qsizetype)> &work)
{
    if (iCount <= 0)
        return;
    struct State
    {
        std::atomic<qsizetype> next{0};
        std::atomic<bool> failed{false};
        qsizetype count = 0;
        const std::function<void(qsizetype)> *work = nullptr;
        std::mutex mutex;
        std::condition_variable allDone;
        qsizetype done = 0; // items taken and ended, skipped ones included
        std::exception_ptr error;

        void drain()
        {
            qsizetype iDone = 0;
            for (qsizetype i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                if (!failed.load(std::memory_order_relaxed)) {
                    try {
                        (*work)(i);
                    } catch (...) {
                        std::lock_guard<std::mutex> lock(mutex);
                        if (!error)
                            error = std::current_exception();
                        failed = true;
                    }
                }
                ++iDone;
            }
            if (iDone > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                done += iDone;
                if (done == count)
                    allDone.notify_all();
            }
        }
    };
    auto state = std::make_shared<State>();
    state->count = iCount;
    state->work = &work;
    // A helper that starts after every item is taken finds nothing to do and never touches work,
    // which may be gone by then.
    QThreadPool *pPool = QThreadPool::globalInstance();
    const qsizetype iHelpers = std::min<qsizetype>(iCount, std::max(1, pPool->maxThreadCount())) - 1;
    for (qsizetype h = 0; h < iHelpers; ++h)
        pPool->start([state] { state->drain(); });
    state->drain();
    std::unique_lock<std::mutex> lock(state->mutex);
    state->allDone.wait(lock, [&] { return state->done == state->count; });
    if (state->error)
        std::rethrow_exception(state->error);
}

void quiravelParallelRanges(qsizetype iTotal, qsizetype iCount,
                            const std::function<void(qsizetype, qsizetype)> &work)
{
    if (iTotal <= 0)
        return;
    if (iCount <= 0)
        iCount = 4 * qsizetype(std::max(1, QThreadPool::globalInstance()->maxThreadCount()));
    iCount = std::min(iCount, iTotal);
    quiravelParallelFor(iCount, [&](qsizetype r) { work(iTotal * r / iCount, iTotal * (r + 1) / iCount); });
}
