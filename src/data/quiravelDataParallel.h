#pragma once

#include <QtGlobal>

#include <functional>

// Runs work(i) for every i in [0, iCount) on the global thread pool, the calling thread taking
// part, and returns when all are done. Items are handed out one at a time, so the call finishes
// even when the pool is busy or when the caller is itself a pool thread, and no pool thread ever
// waits for another. The first exception that an item throws (an allocation failure) is thrown
// again in the calling thread once every item that started has ended; items not started by then
// are skipped.
void quiravelParallelFor(qsizetype iCount, const std::function<void(qsizetype)> &work);

// Splits [0, iTotal) into at most iCount ranges of about equal size and runs work(begin, end) for
// each through quiravelParallelFor; for iCount <= 0 as many ranges as the pool has threads, four
// times over so that a slow range does not hold up the rest.
void quiravelParallelRanges(qsizetype iTotal, qsizetype iCount,
                            const std::function<void(qsizetype, qsizetype)> &work);
