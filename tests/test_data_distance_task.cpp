// The distance task over a data model reading generated runs: the matrix is that of the same
// volumes, the progress counts the rows, the volumes go back to the model, and with more
// representatives than pinned slots each volume is read about once per block, not per pair.

#include "data/quiravelAnalysisSplit.h"
#include "data/quiravelDataDistance.h"
#include "data/quiravelDataDistanceTask.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "support/quiravelModelTestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <QSet>

#include <memory>
#include <numeric>
#include <vector>

namespace {

constexpr int kSize = 32; // 128 KiB a volume: a pinned budget of 1 MiB holds 8
constexpr int kStart = 250;
constexpr int kStep = 250;

class DistanceTask : public ::testing::Test
{
protected:
    // iRuns runs of iFrames frames whose voxels tell run and frame.
    void writeRuns(int iRuns, int iFrames)
    {
        for (int s = 0; s < iRuns; ++s) {
            const quiravelCacheDescription d = writeTestRun(
                dir.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                             .frames = iFrames, .width = kSize, .height = kSize, .depth = kSize, .tag = float(s)});
            model.addSequence(d);
            frames = iFrames;
        }
        runs = iRuns;
    }
    std::unique_ptr<quiravelDataDistanceTask> runTask(QList<int> *pProgress = nullptr,
                                                      const QList<quiravelDistanceTile> &tiles = {})
    {
        QList<quiravelDataRequest> requests;
        for (int s = 0; s < runs; ++s)
            requests.append(quiravelDataRequest({s}, {0}, {{kStart, kStart + (frames - 1) * kStep}}));
        std::unique_ptr<quiravelDataDistanceTask> task(new quiravelDataDistanceTask(&model, requests, -1, -1));
        task->setTiles(tiles);
        QSignalSpy progress(task.get(), &quiravelDataDistanceTask::progress);
        QSignalSpy finished(task.get(), &quiravelDataDistanceTask::finished);
        // Its owner deletes the task once finished() arrives: the task says nothing after it.
        QString strSignals;
        QObject::connect(task.get(), &quiravelDataDistanceTask::progress, task.get(), [&] { strSignals += 'p'; },
                         Qt::DirectConnection);
        QObject::connect(task.get(), &quiravelDataDistanceTask::finished, task.get(), [&] { strSignals += 'f'; },
                         Qt::DirectConnection);
        pool.start(task.get());
        EXPECT_TRUE(pool.waitForDone(60000));
        EXPECT_EQ(finished.count(), 1);
        EXPECT_TRUE(strSignals.endsWith('f')) << strSignals.toStdString();
        if (pProgress) {
            for (const QList<QVariant> &arguments : progress)
                pProgress->append(arguments.at(0).toInt());
        }
        for (const quiravelDataIndex index : model.loadedIndices()) {
            quiravelDataCacheEntry entry;
            EXPECT_TRUE(model.residentEntry(index, &entry));
            EXPECT_EQ(entry.refCount, 0) << "volume " << index.value() << " still held";
        }
        return task;
    }
    // The matrix of the same volumes in index order; frames at iMissingTime are null.
    QVector<qreal> expectedMatrix(int iMissingTime = -1) const
    {
        std::vector<std::vector<float>> data;
        QVector<const float *> volumes;
        for (int s = 0; s < runs; ++s) {
            for (int f = 0; f < frames; ++f)
                data.emplace_back(size_t(kSize) * kSize * kSize, testVoxel(float(s), 0, f));
        }
        for (int s = 0; s < runs; ++s) {
            for (int f = 0; f < frames; ++f)
                volumes.append(kStart + f * kStep == iMissingTime ? nullptr : data[size_t(s * frames + f)].data());
        }
        return distanceMatrix(volumes, qsizetype(kSize) * kSize * kSize);
    }

    QTemporaryDir dir;
    quiravelDataPool pinned;
    quiravelGatedModel model{nullptr, &pinned, nullptr};
    QThreadPool pool;
    int runs = 0;
    int frames = 0;
};

} // namespace

TEST_F(DistanceTask, MatrixAndProgressMatchTheVolumes)
{
    pool.setMaxThreadCount(1);
    const struct {
        int runs;
        int frames;
    } cases[] = {{0, 0}, {1, 1}, {1, 2}, {2, 3}};
    for (const auto &c : cases) {
        model.clear();
        writeRuns(c.runs, c.frames);
        QList<int> progress;
        const int iReadsBefore = model.reads();
        const auto task = runTask(&progress);
        const int n = c.runs * c.frames;
        if (n <= 1) // no pair: nothing is read
            EXPECT_EQ(model.reads(), iReadsBefore);
        EXPECT_EQ(task->indices().size(), n);
        EXPECT_EQ(task->distances(), expectedMatrix()) << n << " representatives";
        QList<int> lines(std::max(0, n - 1));
        std::iota(lines.begin(), lines.end(), 1);
        EXPECT_EQ(progress, lines + QList<int>{n}) << n << " representatives";
    }
}

TEST_F(DistanceTask, UnreadableFrameLeavesItsDistancesUnknown)
{
    pool.setMaxThreadCount(1);
    writeRuns(2, 4);
    model.failReadsAt(kStart + 2 * kStep);
    const auto task = runTask();
    EXPECT_EQ(task->distances(), expectedMatrix(kStart + 2 * kStep));
}

TEST_F(DistanceTask, MoreRepresentativesThanSlotsReadEachVolumeOncePerBlock)
{
    qputenv("QUIRAVEL_PINNED_MB", "1");
    pool.setMaxThreadCount(1);
    writeRuns(2, 12);
    qunsetenv("QUIRAVEL_PINNED_MB");
    const int n = runs * frames;
    const int iSlots = pinned.usableSlotCount();
    ASSERT_LT(iSlots, n);
    const auto task = runTask();
    EXPECT_EQ(task->distances(), expectedMatrix());
    // Far fewer reads than the n (n - 1) / 2 pairs a line-by-line scheme re-reads.
    EXPECT_LT(model.reads(), n * (n - 1) / 4);
}

TEST_F(DistanceTask, ABudgetBelowOneVolumeStillGivesTheWholeMatrix)
{
    // The pool keeps the few buffers the analysis and the views need, whatever the budget.
    qputenv("QUIRAVEL_PINNED_MB", "0");
    pool.setMaxThreadCount(1);
    writeRuns(2, 5);
    qunsetenv("QUIRAVEL_PINNED_MB");
    ASSERT_EQ(pinned.usableSlotCount(), quiravelPinnedMinimumSlots);
    const auto task = runTask();
    EXPECT_EQ(task->distances(), expectedMatrix());
}

TEST_F(DistanceTask, TilesComputeTheirPairsAndReadTheirVolumesOnlyWhetherTheyFitThePoolOrStream)
{
    pool.setMaxThreadCount(1);
    const int n = 24;
    const QList<quiravelDistanceTile> split = distanceTiles(n, 3);
    // The tiles of three ranks; one tile of every pair; and a diagonal and an off-diagonal tile
    // each larger than what 1 MiB holds (8 volumes of 128 KiB), so that they stream.
    const QList<QList<quiravelDistanceTile>> cases = {
        tilesOfRank(split, 0), tilesOfRank(split, 1), tilesOfRank(split, 2), {{0, n, 0, n, 0}},
        {{0, 10, 0, 10, 0}, {0, 10, 10, 14, 0}, {10, 14, 10, 14, 0}}, {{2, 5, 9, 15, 0}}};
    for (const char *pBudget : {"1", "64"}) {
        for (const QList<quiravelDistanceTile> &tiles : cases) {
            qputenv("QUIRAVEL_PINNED_MB", pBudget);
            model.clear();
            writeRuns(2, 12);
            qunsetenv("QUIRAVEL_PINNED_MB");
            ASSERT_EQ(runs * frames, n);
            const auto task = runTask(nullptr, tiles);
            QVector<qreal> expected(n * n, quiravelDistanceUnknown);
            const QVector<qreal> values = tileValues(expectedMatrix(), n, tiles);
            ASSERT_TRUE(placeTileValues(expected, n, tiles, values.constData(), values.size()));
            EXPECT_EQ(task->distances(), expected) << pBudget << " MiB, " << tiles.size() << " tiles from row "
                                                   << tiles.first().rowFirst;
            EXPECT_EQ(task->pairsDone(), tilePairs(tiles));
            EXPECT_TRUE(task->unreadPositions().isEmpty());
            QSet<int> needed;
            for (const int i : tileVolumes(tiles))
                needed.insert(task->indices().at(i).value());
            for (const quiravelDataIndex index : model.loadedIndices())
                EXPECT_TRUE(needed.contains(index.value())) << "read " << index.value() << ", which no tile needs";
        }
    }
    // A volume that does not come is named, not only left unknown.
    model.clear();
    writeRuns(2, 12);
    model.failReadsAt(kStart + 3 * kStep);
    const auto task = runTask(nullptr, {{0, n, 0, n, 0}});
    EXPECT_EQ(task->unreadPositions(), (QList<int>{3, 15}));
}

TEST(DistanceTaskThreads, TheWorkersAreTheThreadsTheAnalysisMayTake)
{
    // --threads caps the global pool; the task reads and streams with no more.
    const int iBefore = QThreadPool::globalInstance()->maxThreadCount();
    QThreadPool::globalInstance()->setMaxThreadCount(2);
    const quiravelDataDistanceTask task(nullptr, {}, -1, -1);
    QThreadPool::globalInstance()->setMaxThreadCount(iBefore);
    EXPECT_EQ(task.workerThreads(), 2);
}

TEST(DistanceTaskShape, RowsAndStreamingWorkersShareTheSlots)
{
    // Every slot is a row or a worker's group; at least one row and one worker; small budgets
    // stream single volumes so that enough workers keep the cores busy.
    const struct {
        int held, threads;
        int rows, group, workers;
    } cases[] = {
        {2, 15, 1, 1, 1},      {3, 15, 2, 1, 1},     {20, 15, 10, 1, 10}, {40, 15, 25, 1, 15},
        {100, 15, 52, 4, 12},  {510, 15, 390, 8, 15}, {510, 1, 502, 8, 1},
    };
    for (const auto &c : cases) {
        const quiravelDataDistanceTask::Shape shape = quiravelDataDistanceTask::planShape(c.held, c.threads);
        EXPECT_EQ(shape.rows, c.rows) << c.held << " " << c.threads;
        EXPECT_EQ(shape.group, c.group) << c.held << " " << c.threads;
        EXPECT_EQ(shape.workers, c.workers) << c.held << " " << c.threads;
        EXPECT_EQ(shape.rows + shape.streamed(), c.held);
    }
}
