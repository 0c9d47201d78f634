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

// Pairs of volumes computed together: their chunks are used by every pair of the tile while
// they are in the processor's cache.
struct Tile
{
    struct Pair
    {
        int row, column; // matrix position; -1 for a pair of a plain list
        const float *a, *b;
    };
    QVector<Pair> pairs;
    // Chunk ranges the tile is split into when there are too few tiles to keep every thread busy.
    int groups = 1;
    // Per pair and chunk, the chunk sums of a split tile, added up in chunk order afterwards.
    std::vector<qreal> chunkSums;
};

// Fewest chunks of a pair that a chunk group of a split tile takes.
constexpr qsizetype kMinGroupChunks = 32;

// Bytes of chunk sums a split may hold at once; beyond it tiles are not split.
constexpr size_t kMaxChunkSumBytes = size_t(64) << 20;

// Computes every pair of the tiles, each with the sum volumeDistance gives; done(t, sums) is
// called once per tile, with the pair sums in the tile's order, from any thread. With
// bShareOut false everything runs on the calling thread.
void runTiles(QVector<Tile> &tiles, qsizetype iVoxelCount, const std::function<void(int, const qreal *)> &done,
              const std::atomic_bool *pCancel = nullptr, bool bShareOut = true)
{
    const auto cancelled = [pCancel] { return pCancel && pCancel->load(std::memory_order_relaxed); };
    const qsizetype iChunks = (iVoxelCount + kChunk - 1) / kChunk;
    const int iThreads = QThreadPool::globalInstance()->maxThreadCount() + 1;
    // Few tiles (a short list of pairs, or few rows against few columns): each is split into
    // chunk ranges so that all threads take part.
    size_t iSumBytes = 0;
    if (bShareOut && tiles.size() < 2 * iThreads && iChunks > 1) {
        // Each group is worth waking a thread for: at least kMinGroupChunks chunks of every pair.
        const qsizetype iGroups = std::min<qsizetype>(
            std::max<qsizetype>(1, iChunks / kMinGroupChunks),
            (2 * iThreads + tiles.size() - 1) / std::max<qsizetype>(1, tiles.size()));
        for (Tile &tile : tiles) {
            iSumBytes += size_t(tile.pairs.size()) * size_t(iChunks) * sizeof(qreal);
            if (iGroups > 1 && iSumBytes <= kMaxChunkSumBytes) {
                tile.groups = int(iGroups);
                tile.chunkSums.assign(size_t(tile.pairs.size()) * size_t(iChunks), 0.0);
            }
        }
    }
    QVector<QPair<int, int>> items; // (tile, chunk group)
    for (int t = 0; t < tiles.size(); ++t)
        for (int g = 0; g < tiles[t].groups; ++g)
            items.append({t, g});
    std::unique_ptr<std::atomic<int>[]> groupsLeft(new std::atomic<int>[tiles.size()]);
    for (int t = 0; t < tiles.size(); ++t)
        groupsLeft[t].store(tiles[t].groups, std::memory_order_relaxed);

    const ChunkKernel kernel = g_chunkKernel;
    const auto work = [&](int i) {
        if (cancelled())
            return;
        const int t = items[i].first;
        Tile &tile = tiles[t];
        const int iPairs = tile.pairs.size();
        const qsizetype iFirstChunk = iChunks * items[i].second / tile.groups;
        const qsizetype iEndChunk = iChunks * (items[i].second + 1) / tile.groups;
        if (tile.groups == 1) {
            qreal sums[kTile * kTile];
            std::fill(sums, sums + iPairs, 0.0);
            for (qsizetype k = iFirstChunk; k < iEndChunk; ++k) {
                // A tile of large volumes takes seconds: a cancel leaves it unwritten.
                if (cancelled())
                    return;
                const qsizetype o = k * kChunk;
                const qsizetype len = std::min(kChunk, iVoxelCount - o);
                for (int p = 0; p < iPairs; ++p)
                    sums[p] += kernel(tile.pairs[p].a + o, tile.pairs[p].b + o, len);
            }
            done(t, sums);
            return;
        }
        for (qsizetype k = iFirstChunk; k < iEndChunk; ++k) {
            // A cancelled group never counts as done, so its tile is never added up half.
            if (cancelled())
                return;
            const qsizetype o = k * kChunk;
            const qsizetype len = std::min(kChunk, iVoxelCount - o);
            for (int p = 0; p < iPairs; ++p)
                tile.chunkSums[size_t(p) * iChunks + k] = kernel(tile.pairs[p].a + o, tile.pairs[p].b + o, len);
        }
        if (groupsLeft[t].fetch_sub(1, std::memory_order_acq_rel) != 1 || cancelled())
            return;
        // The last group of the tile adds the chunk sums up in chunk order, as a single pass would.
        qreal sums[kTile * kTile];
        for (int p = 0; p < iPairs; ++p) {
            qreal sum = 0.0;
            for (qsizetype k = 0; k < iChunks; ++k)
                sum += tile.chunkSums[size_t(p) * iChunks + k];
            sums[p] = sum;
        }
        done(t, sums);
    };
    if (bShareOut) {
        runParallel(items.size(), work);
    } else {
        for (int i = 0; i < items.size(); ++i)
            work(i);
    }
}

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

qreal parallelVolumeDistance(const float *pA, const float *pB, qsizetype iCount, const std::atomic_bool *pCancel)
{
    QVector<Tile> tiles(1);
    tiles[0].pairs.append({-1, -1, pA, pB});
    qreal result = quiravelDistanceUnknown;
    runTiles(tiles, iCount, [&](int, const qreal *pSums) { result = pSums[0]; }, pCancel);
    return result;
}

namespace {

void computeMatrixPairs(QVector<qreal> &matrix, const QVector<const float *> &volumes, qsizetype iVoxelCount,
                        const QVector<int> &rows, const QVector<int> &columns, const std::function<void(int)> &progress,
                        const std::atomic_bool *pCancel, bool bShareOut)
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
    // Per tile the rows that have pairs in it, and per row the tiles that still have to finish.
    QVector<QVector<int>> tileRows;
    std::unique_ptr<std::atomic<int>[]> tilesLeft(new std::atomic<int>[rows.size()]);
    for (int r = 0; r < rows.size(); ++r)
        tilesLeft[r].store(0, std::memory_order_relaxed);
    for (int rb = 0; rb < rows.size(); rb += kTile) {
        const int re = std::min<int>(rows.size(), rb + kTile);
        for (int cb = 0; cb < columns.size(); cb += kTile) {
            const int ce = std::min<int>(columns.size(), cb + kTile);
            if (!hasPair(rb, re, cb, ce))
                continue;
            Tile tile;
            QVector<int> listRows;
            for (int r = rb; r < re; ++r) {
                if (hasPair(r, r + 1, cb, ce)) {
                    tilesLeft[r].fetch_add(1, std::memory_order_relaxed);
                    listRows.append(r);
                }
                for (int c = cb; c < ce; ++c) {
                    const int i = rows[r], j = columns[c];
                    if (i < j && i >= 0 && j < n && volumes[i] && volumes[j])
                        tile.pairs.append({i, j, volumes[i], volumes[j]});
                }
            }
            tiles.append(tile);
            tileRows.append(listRows);
        }
    }
    std::mutex progressMutex;
    int iRowsDone = 0;
    qreal *pMatrix = matrix.data();
    runTiles(tiles, iVoxelCount, [&](int t, const qreal *pSums) {
        const Tile &tile = tiles[t];
        // Distinct pairs write distinct entries: no lock needed.
        for (int p = 0; p < tile.pairs.size(); ++p) {
            pMatrix[qsizetype(tile.pairs[p].row) * n + tile.pairs[p].column] = pSums[p];
            pMatrix[qsizetype(tile.pairs[p].column) * n + tile.pairs[p].row] = pSums[p];
        }
        if (!progress)
            return;
        for (const int r : tileRows[t]) {
            if (tilesLeft[r].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(progressMutex);
                progress(++iRowsDone);
            }
        }
    }, pCancel, bShareOut);
}

} // namespace

void computeDistances(QVector<qreal> &matrix, const QVector<const float *> &volumes, qsizetype iVoxelCount,
                      const QVector<int> &rows, const QVector<int> &columns, const std::function<void(int)> &progress,
                      const std::atomic_bool *pCancel)
{
    computeMatrixPairs(matrix, volumes, iVoxelCount, rows, columns, progress, pCancel, true);
}

void computeDistancesOnThisThread(QVector<qreal> &matrix, const QVector<const float *> &volumes,
                                  qsizetype iVoxelCount, const QVector<int> &rows, const QVector<int> &columns,
                                  const std::atomic_bool *pCancel)
{
    computeMatrixPairs(matrix, volumes, iVoxelCount, rows, columns, {}, pCancel, false);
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
