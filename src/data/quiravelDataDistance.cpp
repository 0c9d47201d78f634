#include "quiravelDataDistance.h"

#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#if defined(QUIRAVEL_DISTANCE_AVX2)
#include <immintrin.h>
#endif

namespace {

// Voxels per chunk. Every distance is summed chunk by chunk in this grain, so the tiled matrix
// (which interleaves chunks of many pairs to keep them in L1/L2) adds exactly what a single
// pass would: the results stay bit-identical whoever computes them.
constexpr qsizetype kChunk = 2048;

// Row and column volumes per tile: 2 x 16 chunks of 8 KiB stay in L2 while each chunk is used
// 16 times, which cuts memory traffic per pair by 16 against streaming both volumes.
constexpr int kTile = 16;

using ChunkKernel = qreal (*)(const float *, const float *, qsizetype);

qreal chunkPortable(const float *pA, const float *pB, qsizetype iCount)
{
    // Eight independent sums break the add latency chain and let the compiler pair them into
    // vector registers.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    auto square = [&](qsizetype k) {
        const double d = double(pA[k]) - double(pB[k]);
        return d * d;
    };
    qsizetype i = 0;
    for (; i + 8 <= iCount; i += 8) {
        s0 += square(i);
        s1 += square(i + 1);
        s2 += square(i + 2);
        s3 += square(i + 3);
        s4 += square(i + 4);
        s5 += square(i + 5);
        s6 += square(i + 6);
        s7 += square(i + 7);
    }
    double tail = 0.0;
    for (; i < iCount; ++i) {
        const double d = double(pA[i]) - double(pB[i]);
        tail += d * d;
    }
    return (((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7))) + tail;
}

#if defined(QUIRAVEL_DISTANCE_AVX2)
__attribute__((target("avx2,fma"))) inline __m256d widened(const float *p)
{
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

__attribute__((target("avx2,fma"))) qreal chunkAvx2(const float *pA, const float *pB, qsizetype iCount)
{
    // Widen to double before subtracting: the difference of two floats is then exact in far
    // more cases than a float subtraction would be.
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    qsizetype i = 0;
    for (; i + 16 <= iCount; i += 16) {
        const __m256d d0 = _mm256_sub_pd(widened(pA + i), widened(pB + i));
        const __m256d d1 = _mm256_sub_pd(widened(pA + i + 4), widened(pB + i + 4));
        const __m256d d2 = _mm256_sub_pd(widened(pA + i + 8), widened(pB + i + 8));
        const __m256d d3 = _mm256_sub_pd(widened(pA + i + 12), widened(pB + i + 12));
        s0 = _mm256_fmadd_pd(d0, d0, s0);
        s1 = _mm256_fmadd_pd(d1, d1, s1);
        s2 = _mm256_fmadd_pd(d2, d2, s2);
        s3 = _mm256_fmadd_pd(d3, d3, s3);
    }
    const __m256d s = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    double tail = 0.0;
    for (; i < iCount; ++i) {
        const double d = double(pA[i]) - double(pB[i]);
        tail = std::fma(d, d, tail);
    }
    return (_mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h))) + tail;
}
#endif

ChunkKernel selectKernel()
{
#if defined(QUIRAVEL_DISTANCE_AVX2)
    if (quiravelDataDistanceDetail::avx2Available())
        return chunkAvx2;
#endif
    return chunkPortable;
}

const ChunkKernel g_chunkKernel = selectKernel();

qreal chunkedDistance(ChunkKernel kernel, const float *pA, const float *pB, qsizetype iCount)
{
    qreal sum = 0.0;
    for (qsizetype o = 0; o < iCount; o += kChunk)
        sum += kernel(pA + o, pB + o, std::min(kChunk, iCount - o));
    return sum;
}

// Runs work(i) for every i in [0, iCount) on the global pool; the calling thread works too, so
// the call finishes even when the pool is busy or when it is itself a pool thread.
void runParallel(int iCount, const std::function<void(int)> &work)
{
    if (iCount <= 0)
        return;
    struct State
    {
        std::atomic<int> next{0};
        int count = 0;
        const std::function<void(int)> *work = nullptr;
        std::mutex mutex;
        std::condition_variable allDone;
        int done = 0;

        void drain()
        {
            int iDone = 0;
            for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                (*work)(i);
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
    // A helper that starts after all items are taken finds nothing to do and never touches
    // work, which may be gone by then.
    const int iHelpers = std::min(iCount, QThreadPool::globalInstance()->maxThreadCount()) - 1;
    for (int h = 0; h < iHelpers; ++h)
        QThreadPool::globalInstance()->start([state] { state->drain(); });
    state->drain();
    std::unique_lock<std::mutex> lock(state->mutex);
    state->allDone.wait(lock, [&] { return state->done == state->count; });
}

struct Tile
{
    int rowBegin, rowEnd;       // into the rows list
    int columnBegin, columnEnd; // into the columns list
};

} // namespace

namespace quiravelDataDistanceDetail {

qreal volumeDistancePortable(const float *pA, const float *pB, qsizetype iCount)
{
    return chunkedDistance(chunkPortable, pA, pB, iCount);
}

#if defined(QUIRAVEL_DISTANCE_AVX2)
bool avx2Available()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

qreal volumeDistanceAvx2(const float *pA, const float *pB, qsizetype iCount)
{
    return chunkedDistance(chunkAvx2, pA, pB, iCount);
}
#endif

} // namespace quiravelDataDistanceDetail

qreal volumeDistance(const float *pA, const float *pB, qsizetype iCount)
{
    return chunkedDistance(g_chunkKernel, pA, pB, iCount);
}

void computeDistances(QVector<qreal> &matrix, const QVector<const float *> &volumes, qsizetype iVoxelCount,
                      const QVector<int> &rows, const QVector<int> &columns,
                      const std::function<void(int)> &progress, const std::atomic_bool *pCancel)
{
    const auto cancelled = [pCancel] { return pCancel && pCancel->load(std::memory_order_relaxed); };
    const qsizetype n = volumes.size();
    if (matrix.size() < n * n)
        return;

    // Tiles that hold at least one pair r < c; whether a pair is skipped for a missing volume
    // does not change the tiling, so progress counts the same rows either way.
    auto hasPair = [&](int rb, int re, int cb, int ce) {
        for (int r = rb; r < re; ++r)
            for (int c = cb; c < ce; ++c)
                if (rows[r] < columns[c])
                    return true;
        return false;
    };
    QVector<Tile> tiles;
    for (int rb = 0; rb < rows.size(); rb += kTile) {
        const int re = std::min<int>(rows.size(), rb + kTile);
        for (int cb = 0; cb < columns.size(); cb += kTile) {
            const int ce = std::min<int>(columns.size(), cb + kTile);
            if (hasPair(rb, re, cb, ce))
                tiles.append({rb, re, cb, ce});
        }
    }

    // Per row, the tiles that still have to finish for it.
    std::unique_ptr<std::atomic<int>[]> tilesLeft(new std::atomic<int>[rows.size()]);
    for (int r = 0; r < rows.size(); ++r)
        tilesLeft[r].store(0, std::memory_order_relaxed);
    for (const Tile &tile : tiles)
        for (int r = tile.rowBegin; r < tile.rowEnd; ++r)
            if (hasPair(r, r + 1, tile.columnBegin, tile.columnEnd))
                tilesLeft[r].fetch_add(1, std::memory_order_relaxed);
    std::mutex progressMutex;
    int iRowsDone = 0;

    const ChunkKernel kernel = g_chunkKernel;
    qreal *pMatrix = matrix.data();
    runParallel(tiles.size(), [&](int t) {
        if (cancelled())
            return;
        const Tile &tile = tiles[t];
        struct Pair
        {
            int row, column;
            const float *a, *b;
            qreal sum;
        };
        Pair pairs[kTile * kTile];
        int iPairs = 0;
        for (int r = tile.rowBegin; r < tile.rowEnd; ++r) {
            for (int c = tile.columnBegin; c < tile.columnEnd; ++c) {
                const int i = rows[r], j = columns[c];
                if (i < j && i >= 0 && j < n && volumes[i] && volumes[j])
                    pairs[iPairs++] = {i, j, volumes[i], volumes[j], 0.0};
            }
        }
        for (qsizetype o = 0; o < iVoxelCount; o += kChunk) {
            // A tile of large volumes takes seconds: a cancel leaves it unwritten.
            if (cancelled())
                return;
            const qsizetype len = std::min(kChunk, iVoxelCount - o);
            for (int p = 0; p < iPairs; ++p)
                pairs[p].sum += kernel(pairs[p].a + o, pairs[p].b + o, len);
        }
        // Distinct pairs write distinct entries: no lock needed.
        for (int p = 0; p < iPairs; ++p) {
            pMatrix[qsizetype(pairs[p].row) * n + pairs[p].column] = pairs[p].sum;
            pMatrix[qsizetype(pairs[p].column) * n + pairs[p].row] = pairs[p].sum;
        }
        if (!progress)
            return;
        for (int r = tile.rowBegin; r < tile.rowEnd; ++r) {
            if (!hasPair(r, r + 1, tile.columnBegin, tile.columnEnd))
                continue;
            if (tilesLeft[r].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(progressMutex);
                progress(++iRowsDone);
            }
        }
    });
}

QVector<qreal> distanceMatrix(const QVector<const float *> &volumes, qsizetype iVoxelCount,
                              const std::function<void(int)> &progress)
{
    const int n = volumes.size();
    QVector<qreal> matrix(qsizetype(n) * n, quiravelDistanceUnknown);
    QVector<int> all(n);
    for (int i = 0; i < n; ++i)
        all[i] = i;
    computeDistances(matrix, volumes, iVoxelCount, all, all, progress);
    if (progress)
        progress(n);
    return matrix;
}

QList<quiravelDataDistanceBlock> planDistanceBlocks(int n, int iSlots, int iStreamSlots)
{
    QList<quiravelDataDistanceBlock> plan;
    iStreamSlots = std::max(1, iStreamSlots);
    iSlots = std::max(iSlots, iStreamSlots + 1);
    const int iRows = iSlots - iStreamSlots;
    int first = 0;
    while (first < n) {
        const int iRemaining = n - first;
        // What fits whole is read once more and finished without a stream.
        const int iCount = iRemaining <= iSlots ? iRemaining : iRows;
        plan.append({first, iCount});
        first += iCount;
    }
    return plan;
}

QVector<int> distanceBlockReadCounts(const QList<quiravelDataDistanceBlock> &plan, int n)
{
    QVector<int> counts(std::max(0, n), 0);
    for (const quiravelDataDistanceBlock &block : plan)
        for (int i = std::max(0, block.first); i < n; ++i)
            ++counts[i];
    return counts;
}
