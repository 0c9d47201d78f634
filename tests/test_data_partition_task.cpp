// The partition task over a data model reading generated runs: the segments match the
// partition of the same values, every volume goes back to the model, and a frame that cannot
// be read does not keep the run from finishing.

#include "data/quiravelDataModel.h"
#include "data/quiravelDataPartitionTask.h"
#include "data/quiravelDataPool.h"
#include "support/quiravelModelTestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int kStart = 250;
constexpr int kStep = 250;
constexpr qsizetype kVoxels = 8; // 2 x 2 x 2

struct Outcome
{
    quiravelDataSegments segments;
    bool finished = false;
};

// Runs a partition task over run 0 of frames whose voxels are the frame numbers, reads at
// iFailTime failing.
Outcome partitionRun(int iFrames, int iFailTime = -1)
{
    QTemporaryDir dir;
    const quiravelCacheDescription d =
        writeTestRun(dir.path(), {.folder = "0", .baseName = "run0", .frames = iFrames});
    quiravelDataPool pinned;
    quiravelGatedModel model(nullptr, &pinned, nullptr);
    model.addSequence(d);
    if (iFailTime >= 0)
        model.failReadsAt(iFailTime);
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    std::unique_ptr<quiravelDataPartitionTask> task(new quiravelDataPartitionTask(
        &model, {quiravelDataRequest({0}, {0}, {{d.startTime, d.endTime}})}));
    QSignalSpy finished(task.get(), &quiravelDataPartitionTask::finished);
    pool.start(task.get());
    Outcome outcome;
    outcome.finished = pool.waitForDone(60000) && finished.count() == 1;
    outcome.segments = task->segments();
    for (const quiravelDataIndex index : model.loadedIndices()) {
        quiravelDataCacheEntry entry;
        EXPECT_TRUE(model.residentEntry(index, &entry));
        EXPECT_EQ(entry.refCount, 0) << "volume " << index.value() << " still held";
    }
    return outcome;
}

// The same partition from plain volumes; a missing frame is a null volume.
quiravelDataSegments expectedSegments(int iFrames, int iMissingFrame = -1)
{
    std::vector<std::vector<float>> data;
    for (int f = 0; f < iFrames; ++f)
        data.emplace_back(kVoxels, testVoxel(0.0f, 0, f));
    QList<quiravelDataIndex> frames;
    QVector<const float *> volumes;
    for (int f = 0; f < iFrames; ++f) {
        frames.append(quiravelDataIndex(0, 0, f));
        volumes.append(f == iMissingFrame ? nullptr : data[f].data());
    }
    return partitionFrames(frames, consecutiveDistances(volumes, kVoxels));
}

} // namespace

TEST(DataPartitionTask, SegmentsMatchThePartitionOfTheSameVolumes)
{
    const struct {
        int frames;
        int missingFrame;
    } cases[] = {{1, -1}, {3, -1}, {6, -1}, {30, -1}, {6, 2}, {6, 0}, {6, 5}, {30, 12}};
    for (const auto &c : cases) {
        const int iFailTime = c.missingFrame < 0 ? -1 : kStart + c.missingFrame * kStep;
        const Outcome outcome = partitionRun(c.frames, iFailTime);
        EXPECT_TRUE(outcome.finished) << c.frames << " frames, missing " << c.missingFrame;
        EXPECT_EQ(outcome.segments, expectedSegments(c.frames, c.missingFrame))
            << c.frames << " frames, missing " << c.missingFrame;
    }
}

TEST(DataPartitionTask, EveryFrameMissingStillFinishesWithoutSegments)
{
    // One frame that fails: no pair is launched, the run ends.
    const Outcome outcome = partitionRun(1, kStart);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.segments.isEmpty());
    EXPECT_EQ(outcome.segments, expectedSegments(1, 0));
}

TEST(DataPartitionTask, RunsPartitionedAtOnceGiveTheSegmentsOfEachAlone)
{
    // As the classifier starts them: as many at once as the pinned buffers allow, each holding
    // two volumes. With the fewest buffers one at a time, or the tasks would wait on each other.
    EXPECT_EQ(quiravelDataPartitionTask::concurrentRuns(16, 512), 8);
    EXPECT_EQ(quiravelDataPartitionTask::concurrentRuns(3, 512), 3);
    EXPECT_EQ(quiravelDataPartitionTask::concurrentRuns(16, 8), 3);
    EXPECT_EQ(quiravelDataPartitionTask::concurrentRuns(16, 4), 1);
    EXPECT_EQ(quiravelDataPartitionTask::concurrentRuns(16, 0), 1);

    QTemporaryDir dir;
    const int iRuns = 6, iFrames = 40;
    quiravelDataPool pinned;
    quiravelGatedModel model(nullptr, &pinned, nullptr);
    for (int s = 0; s < iRuns; ++s)
        model.addSequence(writeTestRun(dir.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                                    .frames = iFrames, .tag = float(s)}));
    // A few buffers in reach: the runs at once share them, evicting as they go.
    while (pinned.freeSlotCount() > 10)
        pinned.acquire();
    const int iAtOnce = quiravelDataPartitionTask::concurrentRuns(iRuns, pinned.freeSlotCount());
    ASSERT_GT(iAtOnce, 1);
    QThreadPool pool;
    pool.setMaxThreadCount(iAtOnce);
    std::vector<std::unique_ptr<quiravelDataPartitionTask>> tasks;
    for (int s = 0; s < iRuns; ++s) {
        const quiravelCacheDescription &d = model.ensemble().sequences.at(s);
        tasks.emplace_back(new quiravelDataPartitionTask(&model, {quiravelDataRequest({s}, {0}, {{d.startTime, d.endTime}})}));
        pool.start(tasks.back().get());
    }
    ASSERT_TRUE(pool.waitForDone(60000));
    for (int s = 0; s < iRuns; ++s) {
        std::vector<std::vector<float>> data;
        QList<quiravelDataIndex> frames;
        QVector<const float *> volumes;
        for (int f = 0; f < iFrames; ++f) {
            data.emplace_back(kVoxels, testVoxel(float(s), 0, f));
            frames.append(quiravelDataIndex(s, 0, f));
        }
        for (const std::vector<float> &volume : data)
            volumes.append(volume.data());
        EXPECT_EQ(tasks[size_t(s)]->segments(), partitionFrames(frames, consecutiveDistances(volumes, kVoxels))) << s;
    }
    for (const quiravelDataIndex index : model.loadedIndices()) {
        quiravelDataCacheEntry entry;
        ASSERT_TRUE(model.residentEntry(index, &entry));
        EXPECT_EQ(entry.refCount, 0);
    }
    EXPECT_EQ(model.reads(), iRuns * iFrames); // each frame read once
}
