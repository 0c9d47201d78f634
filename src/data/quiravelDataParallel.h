#pragma once

#include <QtGlobal>

#include <atomic>
#include <functional>

class QThreadPool;

// Runs work(i) for every i in [0, iCount) on the global thread pool, the calling thread taking
// part, and returns when all are done. Items are handed out one at a time, so the call finishes
// even when the pool is busy or when the caller is itself a pool thread, and no pool thread ever
// waits for another. The first exception that an item throws (an allocation failure) is thrown
// again in the calling thread once every item that started has ended; items not started by then
// are skipped. Once *pCancel is set no further item starts: the call returns as soon as the
// items under way have ended, false, and what the items were to fill is incomplete. Returns
// whether every item ran.
bool quiravelParallelFor(qsizetype iCount, const std::function<void(qsizetype)> &work,
                         const std::atomic_bool *pCancel = nullptr);

// The same with at most iMaxHelpers threads of pPool, and only those idle at the call (its
// tryStart): the calling thread does whatever no helper takes, so the call never waits for a
// busy pool. For work worth sharing only while cores are idle, such as the reading of one large
// volume. Without a pool the calling thread does it all.
void quiravelParallelForIdle(QThreadPool *pPool, qsizetype iCount, int iMaxHelpers,
                             const std::function<void(qsizetype)> &work);

// Splits [0, iTotal) into at most iCount ranges of about equal size and runs work(begin, end) for
// each through quiravelParallelFor; for iCount <= 0 as many ranges as the pool has threads, four
// times over so that a slow range does not hold up the rest. A cancel is seen between ranges.
bool quiravelParallelRanges(qsizetype iTotal, qsizetype iCount,
                            const std::function<void(qsizetype, qsizetype)> &work,
                            const std::atomic_bool *pCancel = nullptr);
