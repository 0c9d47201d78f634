#include "quiravelDataParallel.h"

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace {

// Items handed out one at a time to the caller and its helpers.
struct ParallelState
{
    std::atomic<qsizetype> next{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> skipped{false};
    qsizetype count = 0;
    const std::atomic_bool *cancel = nullptr;
    const std::function<void(qsizetype)> *work = nullptr;
    std::mutex mutex;
    std::condition_variable allDone;
    qsizetype done = 0; // items taken and ended, skipped ones included
    std::exception_ptr error;

    void drain()
    {
        qsizetype iDone = 0;
        for (qsizetype i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            ++iDone;
            // One look at the flag per item: the items are the chunks of the work.
            if (failed.load(std::memory_order_relaxed) || (cancel && cancel->load(std::memory_order_relaxed))) {
                skipped = true;
                // The rest is skipped at once rather than taken one by one.
                const qsizetype iTaken = next.exchange(count);
                if (iTaken < count)
                    iDone += count - iTaken;
                break;
            }
            try {
                (*work)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error)
                    error = std::current_exception();
                failed = true;
            }
        }
        if (iDone > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            done += iDone;
            if (done == count)
                allDone.notify_all();
        }
    }
};

// Starts helpers through startHelper(task) until it returns false or iHelpers are started, takes
// part itself and waits for every item. A helper that starts after every item is taken finds
// nothing to do and never touches work, which may be gone by then. Returns whether every item
// ran (false once *pCancel was seen).
bool runParallel(qsizetype iCount, qsizetype iHelpers, const std::function<void(qsizetype)> &work,
                 const std::function<bool(std::function<void()>)> &startHelper, const std::atomic_bool *pCancel)
{
    if (iCount <= 0)
        return true;
    if (pCancel && pCancel->load())
        return false;
    auto state = std::make_shared<ParallelState>();
    state->count = iCount;
    state->work = &work;
    state->cancel = pCancel;
    iHelpers = std::min(iHelpers, iCount - 1);
    for (qsizetype h = 0; h < iHelpers; ++h) {
        if (!startHelper([state] { state->drain(); }))
            break;
    }
    state->drain();
    std::unique_lock<std::mutex> lock(state->mutex);
    state->allDone.wait(lock, [&] { return state->done == state->count; });
    if (state->error)
        std::rethrow_exception(state->error);
    return !state->skipped;
}

} // namespace

bool quiravelParallelFor(qsizetype iCount, const std::function<void(qsizetype)> &work,
                         const std::atomic_bool *pCancel)
{
    QThreadPool *pPool = QThreadPool::globalInstance();
    // The calling thread is one of the pool's worth of workers.
    return runParallel(
        iCount, std::max(1, pPool->maxThreadCount()) - 1, work,
        [pPool](std::function<void()> task) {
            pPool->start(std::move(task));
            return true;
        },
        pCancel);
}

void quiravelParallelForIdle(QThreadPool *pPool, qsizetype iCount, int iMaxHelpers,
                             const std::function<void(qsizetype)> &work)
{
    const qsizetype iHelpers = pPool ? std::min(iMaxHelpers, pPool->maxThreadCount()) : 0;
    runParallel(
        iCount, iHelpers, work, [pPool](std::function<void()> task) { return pPool->tryStart(std::move(task)); },
        nullptr);
}

bool quiravelParallelRanges(qsizetype iTotal, qsizetype iCount,
                            const std::function<void(qsizetype, qsizetype)> &work, const std::atomic_bool *pCancel)
{
    if (iTotal <= 0)
        return true;
    if (iCount <= 0)
        iCount = 4 * qsizetype(std::max(1, QThreadPool::globalInstance()->maxThreadCount()));
    iCount = std::min(iCount, iTotal);
    return quiravelParallelFor(
        iCount, [&](qsizetype r) { work(iTotal * r / iCount, iTotal * (r + 1) / iCount); }, pCancel);
}
