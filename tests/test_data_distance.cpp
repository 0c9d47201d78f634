/*
 * Checks the sum of squared voxel differences between float volumes, from single kernels up to
 * whole matrices and block plans. Seeded generators build the inputs, and a plain long double loop
 * supplies reference sums. Matrix tests then take volumeDistance as their own reference and
 * compare bit for bit, so a kernel fault shows first in the kernel tests. Plan tests check how
 * rows are split when not all volumes fit in memory, and one of them carries a plan out and
 * compares it with the matrix computed in one go.
 */
#include "data/quiravelDataDistance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

std::vector<float> randomVolume(qsizetype iCount, unsigned seed, float scale = 1.0f)
{
    // The engine is seeded by the caller, so a failing case can be repeated with the same values.
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> v(iCount);
    for (float &f : v)
        f = uniform(engine);
    return v;
}

// Small integers: every partial sum is exact, so any summation order gives the same result.
std::vector<float> integerVolume(qsizetype iCount, int seed)
{
    std::vector<float> v(iCount);
    // Values stay within -5 to 5. At i = 0, seed 1 gives 13 % 11 - 5 = -3 and seed 4 gives 52 % 11
    // - 5 = 3, so that voxel adds 36 to their distance.
    for (qsizetype i = 0; i < iCount; ++i)
        v[i] = float((i * 7 + seed * 13) % 11) - 5.0f;
    return v;
}

// Returns the squared distance with no root taken. The length comes from a, so b must be at least
// as long.
qreal exactDistance(const std::vector<float> &a, const std::vector<float> &b)
{
    long double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const long double d = (long double)a[i] - (long double)b[i];
        sum += d * d;
    }
    return qreal(sum);
}

struct Ensemble
{
    std::vector<std::vector<float>> data;
    // These point into the heap buffers owned by data. They survive a move of the Ensemble, but a
    // copy would still point into the source's buffers.
    QVector<const float *> volumes;
};

Ensemble randomEnsemble(int n, qsizetype iVoxels)
{
    Ensemble e;
    for (int i = 0; i < n; ++i)
        e.data.push_back(randomVolume(iVoxels, 100 + i));
    for (const auto &v : e.data)
        e.volumes.append(v.data());
    return e;
}

} // namespace

// Lengths around the vector widths and the summation chunk, where tails go wrong.
class DistanceKernelLength : public ::testing::TestWithParam<qsizetype>
{
};

TEST_P(DistanceKernelLength, EveryKernelSumsExactly)
{
    const qsizetype n = GetParam();
    const std::vector<float> a = integerVolume(n, 1), b = integerVolume(n, 4);
    const qreal expected = exactDistance(a, b);
    // Length 0 is among the parameters: the kernels must then return 0 without reading, since
    // data() of an empty vector may be null.
    EXPECT_EQ(volumeDistance(a.data(), b.data(), n), expected);
    EXPECT_EQ(quiravelDataDistanceDetail::volumeDistancePortable(a.data(), b.data(), n), expected);
#if defined(QUIRAVEL_DISTANCE_AVX2)
    // Being compiled in does not mean the processor has the instructions, so the call is guarded
    // at run time as well.
    if (quiravelDataDistanceDetail::avx2Available())
        EXPECT_EQ(quiravelDataDistanceDetail::volumeDistanceAvx2(a.data(), b.data(), n), expected);
#endif
}

INSTANTIATE_TEST_SUITE_P(Tails, DistanceKernelLength,
                         ::testing::Values(0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 2047, 2048, 2049, 4096 + 21));

TEST(DistanceKernel, RandomVolumesMatchAHighPrecisionSum)
{
    const qsizetype n = 64 * 64 * 64;
    const std::vector<float> a = randomVolume(n, 1, 1000.0f), b = randomVolume(n, 2, 1000.0f);
    const qreal expected = exactDistance(a, b);
    // The tolerance is relative because rounding error scales with the sum. Differences here have
    // a mean square near 667,000, so 262,144 voxels sum to about 1.7e11 and the allowed error is
    // about 0.17.
    EXPECT_NEAR(volumeDistance(a.data(), b.data(), n), expected, expected * 1e-12);
    EXPECT_NEAR(quiravelDataDistanceDetail::volumeDistancePortable(a.data(), b.data(), n), expected, expected * 1e-12);
}

TEST(DistanceKernel, SymmetricZeroForIdenticalAndNotANumberPropagates)
{
    const qsizetype n = 1000;
    std::vector<float> a = randomVolume(n, 5), b = randomVolume(n, 6);
    EXPECT_EQ(volumeDistance(a.data(), b.data(), n), volumeDistance(b.data(), a.data(), n));
    EXPECT_EQ(volumeDistance(a.data(), a.data(), n), 0.0);
    // A copy at another address must also give exactly zero, so the result comes from the values
    // and not from equal pointers.
    std::vector<float> c = a;
    EXPECT_EQ(volumeDistance(a.data(), c.data(), n), 0.0);
    c[517] = std::nanf("");
    EXPECT_TRUE(std::isnan(volumeDistance(a.data(), c.data(), n)));
}

TEST(DistanceKernel, DifferencesAreTakenInDouble)
{
    // 2^24 - 0.5 is no float: a float subtraction would give 2^24. Sixteen equal voxels keep
    // every partial sum a power-of-two multiple, so the expected sum is exact.
    std::vector<float> a(16, 16777216.0f), b(16, 0.5f);
    // The square of this value needs 50 significant bits and so fits a double exactly, which is
    // why equality can be demanded.
    const double d = 16777215.5;
    EXPECT_EQ(volumeDistance(a.data(), b.data(), 16), 16.0 * d * d);
    EXPECT_EQ(quiravelDataDistanceDetail::volumeDistancePortable(a.data(), b.data(), 16), 16.0 * d * d);
}

TEST(DistanceMatrix, EmptyAndSingleVolumeReportTheTotalAtOnce)
{
    const std::vector<float> v = randomVolume(10, 1);
    for (int n : {0, 1}) {
        QVector<const float *> volumes(n, v.data());
        std::vector<int> progress;
        // An empty list still gets one progress call, with the value 0.
        const QVector<qreal> matrix = distanceMatrix(volumes, 10, [&](int k) { progress.push_back(k); });
        EXPECT_EQ(matrix, QVector<qreal>(n * n, quiravelDistanceUnknown));
        // With braces this is a vector holding the single value n, not n zeros.
        EXPECT_EQ(progress, std::vector<int>{n});
    }
}

TEST(DistanceMatrix, TwoVolumesFillBothEntriesAndKeepTheDiagonal)
{
    const std::vector<float> a = integerVolume(100, 1), b = integerVolume(100, 2);
    std::vector<int> progress;
    const QVector<qreal> matrix =
        distanceMatrix({a.data(), b.data()}, 100, [&](int k) { progress.push_back(k); });
    const qreal d = exactDistance(a, b);
    EXPECT_EQ(matrix, (QVector<qreal>{quiravelDistanceUnknown, d, d, quiravelDistanceUnknown}));
    // Progress counts rows, not pairs: the second row adds no new pair but is still reported.
    EXPECT_EQ(progress, (std::vector<int>{1, 2}));
}

TEST(DistanceMatrix, ManyVolumesGiveTheKernelsDistancesInEveryEntry)
{
    // More volumes than one tile and a length that is not a multiple of the chunk.
    const int n = 37;
    const qsizetype iVoxels = 3000;
    const Ensemble e = randomEnsemble(n, iVoxels);
    std::vector<int> progress;
    // The callback appends to a plain vector without a lock, so its calls must not overlap even if
    // the distances are computed on several threads.
    const QVector<qreal> matrix = distanceMatrix(e.volumes, iVoxels, [&](int k) { progress.push_back(k); });
    ASSERT_EQ(matrix.size(), n * n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(matrix[i * n + i], quiravelDistanceUnknown);
        for (int j = i + 1; j < n; ++j) {
            // Random data makes rounding depend on the order of addition, so this equality holds
            // only if the matrix sums in the same order as the single kernel.
            ASSERT_EQ(matrix[i * n + j], volumeDistance(e.volumes[i], e.volumes[j], iVoxels)) << i << "," << j;
            ASSERT_EQ(matrix[j * n + i], matrix[i * n + j]);
        }
    }
    std::vector<int> expected;
    for (int k = 1; k <= n; ++k)
        expected.push_back(k);
    EXPECT_EQ(progress, expected);
}

TEST(DistanceMatrix, MissingVolumesLeaveTheirEntriesUnknownAndProgressComplete)
{
    const int n = 20;
    Ensemble e = randomEnsemble(n, 64);
    // One gap lies inside the list and one at its end. The 18 volumes left give 18 * 17 = 306
    // known entries out of 400.
    e.volumes[3] = nullptr;
    e.volumes[19] = nullptr;
    std::vector<int> progress;
    const QVector<qreal> matrix = distanceMatrix(e.volumes, 64, [&](int k) { progress.push_back(k); });
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const bool bKnown = i != j && e.volumes[i] && e.volumes[j];
            EXPECT_EQ(matrix[i * n + j] != quiravelDistanceUnknown, bKnown) << i << "," << j;
        }
    }
    ASSERT_EQ(progress.size(), size_t(n));
    EXPECT_EQ(progress.back(), n);
}

TEST(DistanceMatrix, RowsAgainstColumnsComputeOnlyThosePairs)
{
    const int n = 10;
    const Ensemble e = randomEnsemble(n, 50);
    QVector<qreal> matrix(n * n, quiravelDistanceUnknown);
    std::vector<int> progress;
    // Two rows and three columns make six combinations. 3 against 3 is the diagonal and is
    // skipped, so five pairs are written, each in both mirrored entries; the rest keeps what the
    // matrix was filled with.
    computeDistances(matrix, e.volumes, 50, {2, 3}, {3, 7, 8}, [&](int k) { progress.push_back(k); });
    const std::set<std::pair<int, int>> pairs{{2, 3}, {2, 7}, {2, 8}, {3, 7}, {3, 8}};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // The set stores the smaller index first, so both mirrored entries must be looked up
            // in that order.
            const bool bPair = pairs.count({std::min(i, j), std::max(i, j)}) > 0;
            EXPECT_EQ(matrix[i * n + j] != quiravelDistanceUnknown, bPair) << i << "," << j;
        }
    EXPECT_EQ(progress, (std::vector<int>{1, 2}));
}

struct PlanCase
{
    int n, budget, stream;
    QList<quiravelDataDistanceBlock> blocks;
};

class DistancePlan : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(DistancePlan, BlocksCoverEveryPairOnceWithinTheBudget)
{
    const PlanCase &c = GetParam();
    const QList<quiravelDataDistanceBlock> plan = planDistanceBlocks(c.n, c.budget, c.stream);
    EXPECT_EQ(plan, c.blocks);

    std::vector<int> covered(size_t(c.n) * c.n, 0);
    // One row and one stream slot are the least that can work. For budget 1 and stream 0 this
    // gives max(1, 1 + 1) = 2.
    const int iSlots = std::max(c.budget, std::max(1, c.stream) + 1);
    for (const quiravelDataDistanceBlock &block : plan) {
        const int end = block.first + block.count;
        // A block that reaches the last volume has nothing left to stream, so its rows may use all
        // the slots. With 512 slots and 16 for streaming, earlier blocks stop at 496.
        const bool bStreams = end < c.n;
        EXPECT_LE(block.count + (bStreams ? std::max(1, c.stream) : 0), iSlots);
        // A pair belongs to the block holding its smaller index, whether the larger one is
        // resident there or streamed past.
        for (int i = block.first; i < end; ++i)
            for (int j = i + 1; j < c.n; ++j)
                ++covered[size_t(i) * c.n + j];
    }
    // A count of 0 would be a pair left out, and 2 a pair computed twice.
    for (int i = 0; i < c.n; ++i)
        for (int j = i + 1; j < c.n; ++j)
            ASSERT_EQ(covered[size_t(i) * c.n + j], 1) << i << "," << j;
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, DistancePlan,
    ::testing::Values(PlanCase{0, 512, 16, {}}, PlanCase{1, 512, 16, {{0, 1}}}, PlanCase{512, 512, 16, {{0, 512}}},
                      PlanCase{513, 512, 16, {{0, 496}, {496, 17}}},
                      PlanCase{1600, 512, 16, {{0, 496}, {496, 496}, {992, 496}, {1488, 112}}},
                      PlanCase{10, 3, 1, {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}}},
                      // Budgets below one row and one stream slot are raised to that.
                      PlanCase{4, 1, 0, {{0, 1}, {1, 1}, {2, 2}}}));

TEST(DistancePlan, ReadCountsGrowWithTheBlocksThatStreamAVolume)
{
    const QList<quiravelDataDistanceBlock> plan = planDistanceBlocks(1600, 512, 16);
    const QVector<int> counts = distanceBlockReadCounts(plan, 1600);
    // A volume is read once as a row of its own block and once for each earlier block it streams
    // past. Volume 1599 lies in the fourth block, hence 3 + 1 = 4.
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[495], 1);
    EXPECT_EQ(counts[496], 2);
    EXPECT_EQ(counts[1487], 3);
    EXPECT_EQ(counts[1599], 4);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 496 + 2 * 496 + 3 * 496 + 4 * 112);
    // Everything fits: each volume is read exactly once.
    EXPECT_EQ(distanceBlockReadCounts(planDistanceBlocks(300, 512, 16), 300), QVector<int>(300, 1));
}

TEST(DistancePlan, CarriedOutBlockByBlockItGivesTheFullMatrix)
{
    // Rows resident, the rest streamed past in batches: the matrix a task builds this way is
    // the one computed with everything in memory.
    const int n = 23, iSlots = 8, iStream = 3;
    const qsizetype iVoxels = 257;
    const Ensemble e = randomEnsemble(n, iVoxels);
    QVector<qreal> matrix(n * n, quiravelDistanceUnknown);
    // While volumes remain to be streamed, a block can hold at most 8 - 3 = 5 rows.
    for (const quiravelDataDistanceBlock &block : planDistanceBlocks(n, iSlots, iStream)) {
        QVector<int> rows;
        for (int r = block.first; r < block.first + block.count; ++r)
            rows.append(r);
        // Rows against themselves fill the pairs inside the block; without this call they would
        // stay unknown, as the batches below start after its last row.
        computeDistances(matrix, e.volumes, iVoxels, rows, rows);
        for (int c = block.first + block.count; c < n; c += iStream) {
            QVector<int> batch;
            // The bound clips the last batch when fewer than three volumes are left.
            for (int k = c; k < std::min(n, c + iStream); ++k)
                batch.append(k);
            computeDistances(matrix, e.volumes, iVoxels, rows, batch);
        }
    }
    EXPECT_EQ(matrix, distanceMatrix(e.volumes, iVoxels));
}

TEST(DistanceMatrix, FewPairsOfLargeVolumesShareTheirVoxelsOutAndKeepEveryBit)
{
    // Too few pairs for the threads: their chunks are summed in groups on several threads and
    // added up in chunk order afterwards, giving exactly what one pass over each pair gives.
    for (const qsizetype iVoxels : {qsizetype(1), qsizetype(2049), qsizetype(64 * 2048), qsizetype(300001)}) {
        SCOPED_TRACE(iVoxels);
        const Ensemble e = randomEnsemble(4, iVoxels);
        // Floating-point addition is not associative, so adding group sums in the order threads
        // finish could change the last bits and break this equality.
        EXPECT_EQ(parallelVolumeDistance(e.volumes[0], e.volumes[1], iVoxels),
                  volumeDistance(e.volumes[0], e.volumes[1], iVoxels));
        const QVector<qreal> matrix = distanceMatrix(e.volumes, iVoxels);
        QVector<qreal> single(16, quiravelDistanceUnknown);
        computeDistancesOnThisThread(single, e.volumes, iVoxels, {0, 1, 2, 3}, {0, 1, 2, 3});
        EXPECT_EQ(single, matrix);
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j)
                ASSERT_EQ(matrix[i * 4 + j], volumeDistance(e.volumes[i], e.volumes[j], iVoxels)) << i << "," << j;
    }
}
