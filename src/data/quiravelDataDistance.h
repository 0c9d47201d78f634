#pragma once

#include <QList>
#include <QVector>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <limits>

// Distances between volumes: the sum of squared voxel differences accumulated in double, no
// square root. Every function here gives bit-identical results for the same two volumes, so a
// distance does not depend on which of them computed it or on the threads involved.

// Stands for a distance that was never computed.
constexpr qreal quiravelDistanceUnknown = std::numeric_limits<qreal>::max();

// Distance of two volumes of iCount 32-bit float voxels each.
qreal volumeDistance(const float *pA, const float *pB, qsizetype iCount);
// The same, its voxels shared out over the global thread pool with the calling thread taking
// part: for one pair whose volumes are large. quiravelDistanceUnknown once *pCancel is set.
qreal parallelVolumeDistance(const float *pA, const float *pB, qsizetype iCount,
                             const std::atomic_bool *pCancel = nullptr);

// Every pair (r, c) with r taken from rows, c from columns and r < c, written to both
// matrix[r * n + c] and matrix[c * n + r]; n = volumes.size() and the matrix holds n x n
// entries (a smaller one is left alone). Pairs with a null volume are skipped. Runs on the
// global thread pool with the calling thread taking part; with few pairs their voxels are
// shared out too, so a short batch keeps every thread busy. progress, when set, is called with
// 1, 2, ... as the rows that have pairs here get all their pairs done (in no particular row
// order), one call at a time from any of the threads. Once *pCancel is set, the pairs not yet
// done are left as they were and the call returns within about one chunk per thread.
void computeDistances(QVector<qreal> &matrix, const QVector<const float *> &volumes, qsizetype iVoxelCount,
                      const QVector<int> &rows, const QVector<int> &columns,
                      const std::function<void(int)> &progress = {}, const std::atomic_bool *pCancel = nullptr);

// The same on the calling thread alone, for callers that run several such computations at
// once (each its own rows against its own columns: distinct entries).
void computeDistancesOnThisThread(QVector<qreal> &matrix, const QVector<const float *> &volumes,
                                  qsizetype iVoxelCount, const QVector<int> &rows, const QVector<int> &columns,
                                  const std::atomic_bool *pCancel = nullptr);

// The full n x n matrix of n volumes: every entry starts as quiravelDistanceUnknown and
// keeps it on the diagonal and for pairs with a null volume. progress is called with
// 1, ..., n - 1 as lines complete, then with n once the matrix is done (at once for n <= 1).
QVector<qreal> distanceMatrix(const QVector<const float *> &volumes, qsizetype iVoxelCount,
                              const std::function<void(int)> &progress = {});

// One step of a distance plan over the n sorted representatives: the rows
// first .. first + count - 1 are kept resident while every later position is streamed past
// them, streamSlots volumes at a time. A block without a stream holds every remaining position.
struct quiravelDataDistanceBlock
{
    int first = 0;
    int count = 0;
    bool operator==(const quiravelDataDistanceBlock &other) const
    {
        return first == other.first && count == other.count;
    }
};

// Plans the blocks for n volumes when at most iSlots of them may be resident at once. When all
// fit, one block reads each volume once; otherwise each block keeps iSlots - iStreamSlots rows
// and streams the rest, so a volume is read once per block that streams it plus once as a row,
// about n * n / (2 * rows) reads in all instead of one per pair. Empty for n <= 0; needs
// iStreamSlots >= 1 and iSlots > iStreamSlots (smaller budgets are raised to that minimum).
QList<quiravelDataDistanceBlock> planDistanceBlocks(int n, int iSlots, int iStreamSlots);

// How often each of the n positions is read when the plan is carried out: once per block
// that holds it as a row or streams it.
QVector<int> distanceBlockReadCounts(const QList<quiravelDataDistanceBlock> &plan, int n);

namespace quiravelDataDistanceDetail {
// The kernels behind volumeDistance, exposed so that tests can hold them against each other.
qreal volumeDistancePortable(const float *pA, const float *pB, qsizetype iCount);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUIRAVEL_DISTANCE_AVX2 1
bool avx2Available();
qreal volumeDistanceAvx2(const float *pA, const float *pB, qsizetype iCount);
#endif
} // namespace quiravelDataDistanceDetail
