#include "data/quiravelDataFile.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "render/quiravelCudaBuffer.h"
#include "support/quiravelCacheFixtures.h"
#include "support/quiravelModelTestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <algorithm>
#include <climits>

namespace {

using Index = quiravelDataIndex;
using Range = QPair<int32_t, int32_t>;

// A description as the model sees it, without files.
quiravelCacheDescription run(const QString &sBase, int32_t iStart, uint32_t iStep, int iFrames, int iChannels = 1)
{
    quiravelCacheDescription d;
    d.baseName = sBase;
    d.startTime = iStart;
    d.timePerFrame = iStep;
    d.endTime = iStart + (iFrames - 1) * int32_t(iStep);
    d.resolutionW = d.resolutionH = d.resolutionD = 2;
    for (int c = 0; c < iChannels; ++c) {
        quiravelCacheChannel channel;
        channel.ChannelName = QStringLiteral("%1_channel%2").arg(sBase).arg(c);
        d.channels.append(channel);
    }
    return d;
}

// Three runs: 10 frames and 2 channels, 20 frames, and one without frames.
class ModelQueries : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model.addSequence(run("a", 250, 250, 10, 2));
        model.addSequence(run("b", 250, 250, 20));
        model.addSequence(run("c", 0, 0, 1));
    }
    QList<Index> expand(quiravelDataRequest &request)
    {
        QList<Index> list;
        model.expand(request, list);
        return list;
    }
    quiravelDataModel model{nullptr, nullptr, nullptr};
};

// Writes run folders and keeps a model over a real pool and GPU store.
template <typename Model>
class ModelWithFiles : public ::testing::Test
{
protected:
    quiravelCacheDescription add(quiravelTestRunSpec spec)
    {
        if (spec.folder.isEmpty())
            spec.folder = QString::number(model.ensemble().sequences.size());
        if (spec.baseName.isEmpty())
            spec.baseName = QStringLiteral("run") + spec.folder;
        const quiravelCacheDescription d = writeTestRun(dir.path(), spec);
        model.addSequence(d);
        return d;
    }
    // Takes all but iFree slots of the pool away from the model.
    void leaveFreeSlots(int iFree)
    {
        while (pool.freeSlotCount() > iFree)
            pool.acquire();
    }
    static quiravelDataRequest frames(int iRun, int iChannel, std::initializer_list<int> times)
    {
        quiravelDataRequest r;
        r.sequences.insert(iRun);
        r.channels.insert(iChannel);
        for (int t : times)
            r.timeRanges.insert({t, t});
        return r;
    }
    int retrieve(quiravelRecordingTask &task, const quiravelDataRequest &request)
    {
        return model.retrieve(&task, request);
    }
    int refCount(Index index)
    {
        quiravelDataCacheEntry entry;
        return model.residentEntry(index, &entry) ? entry.refCount : INT_MIN;
    }

    QTemporaryDir dir;
    quiravelDataPool pool;
    quiravelCudaBuffer store;
    Model model{nullptr, &pool, &store};
};
using ModelCache = ModelWithFiles<quiravelGatedModel>;

} // namespace

TEST_F(ModelQueries, FrameOfTimes)
{
    const struct {
        int32_t start;
        uint32_t step;
        int32_t time;
        int32_t frame;
    } cases[] = {
        {250, 250, 250, 0}, {250, 250, 499, 0}, {250, 250, 500, 1}, {0, 10, -5, 0},
        {0, 10, -15, -1},   {250, 0, 1000, 0},  {0, 0, -7, 0},
    };
    for (const auto &c : cases) {
        quiravelCacheDescription d;
        d.startTime = c.start;
        d.timePerFrame = c.step;
        EXPECT_EQ(model.frameOf(c.time, d), c.frame) << c.start << " " << c.step << " " << c.time;
    }
}

TEST_F(ModelQueries, ValidIndices)
{
    const struct {
        Index index;
        bool valid;
    } cases[] = {
        {Index(0, 0, 0), true},   {Index(0, 1, 9), true},
        {Index(0, 0, 10), false}, // beyond run a's end, though run b is longer
        {Index(1, 0, 19), true},  {Index(0, 2, 0), false}, {Index(0, -1, 0), false},
        {Index(0, 0, -1), false}, {Index(3, 0, 0), false}, {Index(-1, 0, 0), false},
        {Index(2, 0, 0), false}, // a run without frames has no valid index
        {Index(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(model.isValid(c.index), c.valid) << c.index.value();
    EXPECT_EQ(model.timeOf(Index(1, 0, 19)), 250 + 19 * 250);
}

TEST_F(ModelQueries, IndexLookups)
{
    const quiravelCacheDescription a = model.ensemble().sequences.at(0);
    EXPECT_EQ(model.sequenceIndexOf(run("b", 0, 1, 1)), 1);
    EXPECT_EQ(model.sequenceIndexOf(run("x", 0, 1, 1)), -1);
    EXPECT_EQ(model.channelIndexOf(a, "a_channel1"), 1);
    EXPECT_EQ(model.indexOf(a, "a_channel1", 760), Index(0, 1, 2));
    // A missing channel sets all four channel bits: never valid.
    const Index missing = model.indexOf(a, "nothing", 500);
    EXPECT_EQ(missing.getChannel(), -1);
    EXPECT_FALSE(model.isValid(missing));
    EXPECT_EQ(model.sequenceOf(Index(1, 0, 0)).baseName, QStringLiteral("b"));
    EXPECT_EQ(model.channelOf(Index(0, 1, 0)).ChannelName, QStringLiteral("a_channel1"));
}

TEST_F(ModelQueries, ExpandProducesValidIndicesAndNormalises)
{
    const struct {
        const char *name;
        quiravelDataRequest request;
        QList<Index> indices; // compared as sets
        quiravelDataRequest normalised;
    } cases[] = {
        {"no ranges", {{0}, {0}, {}}, {}, {}},
        {"between frame times", {{0}, {1}, {Range(600, 600)}}, {Index(0, 1, 1)}, {{0}, {1}, {Range(600, 600)}}},
        {"reversed range", {{0}, {0}, {Range(500, 250)}}, {}, {}},
        {"positions outside skipped",
         {{0, 7, -1}, {1, 5}, {Range(250, 500)}},
         {Index(0, 1, 0), Index(0, 1, 1)},
         {{0}, {1}, {Range(250, 500)}}},
        {"ranges that produce nothing are dropped",
         {{1}, {}, {Range(250, 250), Range(99999, 99999), Range(-9000, -5000)}},
         {Index(1, 0, 0)},
         {{1}, {0}, {Range(250, 250)}}},
        {"run without frames", {{2}, {}, {Range(INT_MIN, INT_MAX)}}, {}, {}},
    };
    for (const auto &c : cases) {
        quiravelDataRequest request = c.request;
        const QList<Index> list = expand(request);
        EXPECT_EQ(QSet<Index>(list.cbegin(), list.cend()), QSet<Index>(c.indices.cbegin(), c.indices.cend())) << c.name;
        EXPECT_EQ(list.size(), c.indices.size()) << c.name;
        EXPECT_EQ(request, c.normalised) << c.name;
    }
}

TEST_F(ModelQueries, ExpandCoversWholeRunsOnceAndCheaply)
{
    // Every run and channel over the first run's range: 10 frames per channel of a, 10 of b.
    quiravelDataRequest request({}, {}, {Range(250, 250 + 9 * 250)});
    QList<Index> list = expand(request);
    EXPECT_EQ(list.size(), 3 * 10);
    EXPECT_EQ(request.sequences, QSet<int32_t>({0, 1}));
    EXPECT_EQ(request.channels, QSet<int32_t>({0, 1}));

    // A range over all times costs no more than the run's frames; overlapping ranges give each
    // index once.
    quiravelDataRequest all({1}, {0}, {Range(INT_MIN, INT_MAX), Range(0, 1000)});
    list = expand(all);
    EXPECT_EQ(list.size(), 20);
    EXPECT_EQ(model.indices(quiravelDataRequest({1}, {0}, {Range(INT_MIN, INT_MAX)})), list);
}

TEST_F(ModelQueries, RequestsGroupValidIndicesByRun)
{
    const QList<quiravelDataRequest> requests =
        model.requests({Index(1, 0, 1), Index(0, 1, 0), Index(0, 0, 0), Index(0, 0, 10), Index(2, 0, 0)});
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0], quiravelDataRequest({0}, {0, 1}, {Range(250, 250)}));
    EXPECT_EQ(requests[1], quiravelDataRequest({1}, {0}, {Range(500, 500)}));
}

TEST(ModelFiles, CacheFileNames)
{
    quiravelCacheDescription d;
    d.xmlPath = QStringLiteral("/data/3/smoke.xml");
    d.baseName = QStringLiteral("smoke");
    EXPECT_EQ(oneFileCachePath(d), QStringLiteral("/data/3/smoke.mc"));
    EXPECT_EQ(perFrameCachePath(d, 3), QStringLiteral("/data/3/smokeFrame3.mc"));
    EXPECT_EQ(perFrameFileNumbers({4, 0, 2, 2, -1}), QList<int>({1, 3, 5}));
}

// Both layouts deliver every requested volume in the cache files' order, with the right data.
class ModelRetrieval : public ModelWithFiles<quiravelGatedModel>, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(ModelRetrieval, DeliversTheRequestedVolumesInFileOrder)
{
    add({.cacheType = GetParam(), .frames = 4, .channels = 2, .tag = 1});
    add({.cacheType = GetParam(), .frames = 3, .channels = 1, .tag = 2});

    quiravelRecordingTask task(&model, {});
    EXPECT_EQ(retrieve(task, quiravelDataRequest({0}, {1, 0}, {Range(250, 1000)})), 8);
    QList<Index> expected;
    QList<float> values;
    for (int f = 0; f < 4; ++f) {
        for (int c = 0; c < 2; ++c) {
            expected.append(Index(0, c, f));
            values.append(testVoxel(1, c, f));
        }
    }
    EXPECT_EQ(task.indices(), expected);
    EXPECT_EQ(task.values(), values);

    // A range between frame times reads the frame that contains it.
    quiravelRecordingTask between(&model, {});
    EXPECT_EQ(retrieve(between, quiravelDataRequest({1}, {0}, {Range(600, 600)})), 1);
    EXPECT_EQ(between.indices(), QList<Index>({Index(1, 0, 1)}));
    EXPECT_EQ(between.values(), QList<float>({testVoxel(2, 0, 1)}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ModelRetrieval, ::testing::Values("OneFile", "OneFilePerFrame"));

TEST_F(ModelCache, PerFrameFilesAreNumberedFromOne)
{
    const quiravelCacheDescription d = add({.cacheType = "OneFilePerFrame", .frames = 4, .tag = 3});
    for (int n : {1, 2, 4})
        ASSERT_TRUE(QFile::remove(perFrameCachePath(d, n)));
    quiravelRecordingTask task(&model, {});
    EXPECT_EQ(retrieve(task, frames(0, 0, {500, 750})), 1);
    EXPECT_EQ(task.values(), QList<float>({testVoxel(3, 0, 2)}));
}

TEST_F(ModelCache, SizesPoolAndVolumeSlotsByTheFirstRunWithAResolution)
{
    // A foreign XML file in a run folder joins without sizing anything, and without frames.
    add({.timePerFrame = 0, .width = 0, .height = 0, .depth = 0});
    EXPECT_EQ(pool.slotCount(), 0);
    EXPECT_EQ(model.volumeVoxels(), 0u);
    add({.width = 3, .height = 4, .depth = 5});
    EXPECT_EQ(model.volumeVoxels(), 60u);
    EXPECT_EQ(pool.bufferBytes(), 60 * 4);
    EXPECT_EQ(pool.slotCount(), quiravelPinnedSlots);
    EXPECT_EQ(store.width(), 3u);
    EXPECT_EQ(store.depth(), 5u);
    EXPECT_EQ(ensembleTimeStep(model.ensemble()), 250); // the frameless run is not the step

    quiravelRecordingTask task(&model, {});
    EXPECT_EQ(retrieve(task, quiravelDataRequest({}, {}, {Range(INT_MIN, INT_MAX)})), 4);
}

TEST_F(ModelCache, RefusesChunksThatAreNotOneVolumeOfFloats)
{
    add({.frames = 2}); // sizes the pool: 2 x 2 x 2
    const quiravelCacheDescription d = add({.frames = 1});
    // Run 1's file replaced by one whose only chunk holds 64-bit values of the right count.
    const QByteArray doubles(8 * 8, '\0');
    writeFixture(dir.filePath("1"), "run1.mc", cacheBytes([&](quiravelChunkWriter &w) {
                     writeCacheHeader(w, "0.1", 250, 250);
                     w.beginGroup("MYCH");
                     w.chunkInt32("TIME", 250);
                     w.chunkText("CHNM", d.channels.at(0).ChannelName.toUtf8());
                     w.chunkInt32("SIZE", 8);
                     w.chunk("DBCA", doubles);
                     w.endGroup();
                 }));
    leaveFreeSlots(1);
    quiravelRecordingTask held(&model, {});
    ASSERT_EQ(retrieve(held, frames(0, 0, {250})), 1); // uses the last free slot, unreleased

    quiravelMessageCapture messages;
    quiravelRecordingTask task(&model, {});
    // Refused before a slot is sought: neither blocks on the exhausted pool nor evicts.
    EXPECT_EQ(retrieve(task, quiravelDataRequest({1}, {}, {Range(250, 500)})), 0);
    EXPECT_TRUE(messages.contains("DATA CHUNK REFUSED"));
    EXPECT_EQ(refCount(Index(0, 0, 0)), 1);
    EXPECT_FALSE(model.residentEntry(Index(1, 0, 0)));
}

TEST_F(ModelCache, FailedReadHandsOutNothingAndGivesTheSlotBack)
{
    add({.frames = 3, .tag = 4});
    model.failReadsAt(500);
    const int iFree = pool.freeSlotCount();
    quiravelMessageCapture messages;
    quiravelRecordingTask task(&model, {});
    EXPECT_EQ(retrieve(task, frames(0, 0, {250, 500, 750})), 2);
    EXPECT_EQ(task.indices(), QList<Index>({Index(0, 0, 0), Index(0, 0, 2)}));
    EXPECT_TRUE(messages.contains("LOAD ERROR"));
    EXPECT_EQ(model.reads(), 3); // no retry
    EXPECT_FALSE(model.residentEntry(Index(0, 0, 1)));
    EXPECT_EQ(pool.freeSlotCount(), iFree - 2);

    model.failReadsAt(INT_MIN);
    quiravelRecordingTask again(&model, {});
    EXPECT_EQ(retrieve(again, frames(0, 0, {500})), 1);
    EXPECT_EQ(again.values(), QList<float>({testVoxel(4, 0, 1)}));
}

TEST_F(ModelCache, ResidentVolumeIsHandedOutAgainWithoutReading)
{
    add({.frames = 2});
    quiravelRecordingTask first(&model, {});
    quiravelRecordingTask second(&model, {});
    ASSERT_EQ(retrieve(first, frames(0, 0, {500})), 1);
    ASSERT_EQ(retrieve(second, frames(0, 0, {500})), 1);
    EXPECT_EQ(model.reads(), 1);
    EXPECT_EQ(second.buffers(), first.buffers());
    EXPECT_EQ(refCount(Index(0, 0, 1)), 2);
}

TEST_F(ModelCache, ReleaseCountsDownAndIgnoresOthers)
{
    add({.frames = 2});
    quiravelRecordingTask task(&model, {});
    ASSERT_EQ(retrieve(task, frames(0, 0, {250})), 1);
    model.release(Index(0, 0, 1)); // never loaded
    model.release(Index(5, 0, 0)); // no such run
    EXPECT_FALSE(model.residentEntry(Index(0, 0, 1)));
    EXPECT_EQ(refCount(Index(0, 0, 0)), 1);
    model.release(Index(0, 0, 0));
    model.release(Index(0, 0, 0)); // already 0: stays 0, still evictable
    EXPECT_EQ(refCount(Index(0, 0, 0)), 0);
    EXPECT_EQ(model.loadedIndices(), QList<Index>({Index(0, 0, 0)}));
}

TEST_F(ModelCache, EvictsTheOldestReadUnreferencedVolumeFirst)
{
    add({.frames = 6});
    leaveFreeSlots(3);
    quiravelRecordingTask task(&model, {});
    ASSERT_EQ(retrieve(task, frames(0, 0, {250, 500, 750})), 3);
    // Released newest first, but frame 0 is still held.
    model.release(Index(0, 0, 2));
    model.release(Index(0, 0, 1));

    ASSERT_EQ(retrieve(task, frames(0, 0, {1000})), 1);
    EXPECT_FALSE(model.residentEntry(Index(0, 0, 1)));
    EXPECT_TRUE(model.residentEntry(Index(0, 0, 2)));
    ASSERT_EQ(retrieve(task, frames(0, 0, {1250})), 1);
    EXPECT_FALSE(model.residentEntry(Index(0, 0, 2)));
    EXPECT_EQ(refCount(Index(0, 0, 0)), 1);
    EXPECT_EQ(model.loadedIndices(), QList<Index>({Index(0, 0, 0), Index(0, 0, 3), Index(0, 0, 4)}));
}

TEST_F(ModelCache, ExhaustedPoolBlocksUntilARelease)
{
    add({.frames = 3});
    leaveFreeSlots(2);
    quiravelRecordingTask held(&model, {});
    ASSERT_EQ(retrieve(held, frames(0, 0, {250, 500})), 2);

    quiravelRecordingTask waiting(&model, {});
    int iCount = -1;
    quiravelTestThreads threads(model);
    threads.start([&] { iCount = retrieve(waiting, frames(0, 0, {750})); });
    ASSERT_TRUE(model.waitForWaiter(false));
    EXPECT_TRUE(waiting.indices().isEmpty());
    model.release(Index(0, 0, 1));
    threads.join();
    EXPECT_EQ(iCount, 1);
    EXPECT_EQ(waiting.values(), QList<float>({testVoxel(0, 0, 2)}));
    EXPECT_EQ(waiting.buffers(), QList<const void *>({held.buffers().at(1)})); // the released volume's slot
    EXPECT_FALSE(model.residentEntry(Index(0, 0, 1)));
}

TEST_F(ModelCache, TwoLoadersOfOneIndexReadItOnce)
{
    add({.frames = 2, .tag = 5});
    model.holdReadsAt(500);
    quiravelRecordingTask first(&model, {});
    quiravelRecordingTask second(&model, {});
    quiravelTestThreads threads(model);
    threads.start([&] { retrieve(first, frames(0, 0, {500})); });
    ASSERT_TRUE(model.waitForHeldRead());
    threads.start([&] { retrieve(second, frames(0, 0, {500})); });
    ASSERT_TRUE(model.waitForWaiter(true));
    model.openGate();
    threads.join();
    EXPECT_EQ(model.reads(), 1);
    ASSERT_EQ(second.buffers().size(), 1);
    EXPECT_EQ(second.buffers(), first.buffers());
    EXPECT_EQ(second.values(), QList<float>({testVoxel(5, 0, 1)}));
    EXPECT_EQ(refCount(Index(0, 0, 1)), 2);
}

TEST_F(ModelCache, TheMutexIsFreeWhileAFileIsRead)
{
    add({.frames = 4, .tag = 6});
    quiravelRecordingTask resident(&model, {});
    ASSERT_EQ(retrieve(resident, frames(0, 0, {250})), 1);

    model.holdReadsAt(500);
    quiravelRecordingTask reader(&model, {});
    quiravelRecordingTask other(&model, {});
    quiravelRecordingTask again(&model, {});
    QSemaphore done;
    quiravelTestThreads threads(model);
    threads.start([&] { retrieve(reader, frames(0, 0, {500})); });
    ASSERT_TRUE(model.waitForHeldRead());

    // While that read stands inside the file, everything else goes on, other reads included.
    threads.start([&] {
        retrieve(other, frames(0, 0, {750, 1000}));
        retrieve(again, frames(0, 0, {250}));
        model.release(Index(0, 0, 0));
        model.residentEntry(Index(0, 0, 1));
        done.release();
    });
    ASSERT_TRUE(done.tryAcquire(1, 30000)) << "the model stayed locked during a read";
    EXPECT_TRUE(model.isValid(Index(0, 0, 3)));
    EXPECT_EQ(refCount(Index(0, 0, 1)), -1); // still being read
    model.openGate();
    threads.join();
    EXPECT_EQ(other.values(), QList<float>({testVoxel(6, 0, 2), testVoxel(6, 0, 3)}));
    EXPECT_EQ(again.buffers(), resident.buffers());
    EXPECT_EQ(reader.values(), QList<float>({testVoxel(6, 0, 1)}));
}

TEST_F(ModelCache, ClearForgetsEverything)
{
    add({.frames = 2});
    quiravelRecordingTask task(&model, {});
    ASSERT_EQ(retrieve(task, frames(0, 0, {250, 500})), 2);
    model.clear();
    for (const Index &index : {Index(0, 0, 0), Index(0, 0, 1)}) {
        EXPECT_FALSE(model.isValid(index));
        EXPECT_FALSE(model.residentEntry(index));
    }
    EXPECT_TRUE(model.loadedIndices().isEmpty());
    EXPECT_EQ(model.ensemble().startTime, INT32_MAX);
    EXPECT_EQ(pool.slotCount(), quiravelPinnedSlots); // keeps its size until the next run
    model.release(Index(0, 0, 0));                    // a holder from before the clear: ignored

    EXPECT_EQ(model.addSequence(writeTestRun(dir.path(), {.folder = "again", .baseName = "again"})), 0);
}

TEST_F(ModelCache, ClearDuringAReadDropsTheVolume)
{
    add({.frames = 2});
    model.holdReadsAt(500);
    quiravelRecordingTask task(&model, {});
    int iCount = -1;
    quiravelTestThreads threads(model);
    threads.start([&] { iCount = retrieve(task, frames(0, 0, {500})); });
    ASSERT_TRUE(model.waitForHeldRead());
    model.clear();
    model.openGate();
    threads.join();
    EXPECT_EQ(iCount, 0);
    EXPECT_TRUE(task.indices().isEmpty());
    EXPECT_FALSE(model.residentEntry(Index(0, 0, 1)));
    EXPECT_TRUE(model.loadedIndices().isEmpty());
}

TEST_F(ModelCache, ALoadDuringAReadDoesNotHandOutItsSlot)
{
    add({.frames = 2, .tag = 7});
    model.holdReadsAt(500);
    quiravelRecordingTask stale(&model, {});
    quiravelRecordingTask fresh(&model, {});
    quiravelTestThreads threads(model);
    threads.start([&] { retrieve(stale, frames(0, 0, {500})); });
    ASSERT_TRUE(model.waitForHeldRead());

    // A new load of other data under the same index: re-sizing the pool waits for the read.
    model.clear();
    const quiravelCacheDescription next = writeTestRun(dir.path(), {.folder = "next", .baseName = "next", .frames = 2, .tag = 8});
    threads.start([&] {
        model.addSequence(next);
        model.holdReadsAt(INT_MIN);
        retrieve(fresh, frames(0, 0, {500}));
    });
    ASSERT_TRUE(model.waitForWaiter(true));
    model.openGate();
    threads.join();
    EXPECT_TRUE(stale.indices().isEmpty());
    ASSERT_EQ(fresh.buffers().size(), 1);
    // The stale read did not write into the fresh volume after it was handed out.
    const auto *pVoxels = static_cast<const float *>(fresh.buffers().at(0));
    EXPECT_TRUE(std::all_of(pVoxels, pVoxels + 8, [](float v) { return v == testVoxel(8, 0, 1); }));
    EXPECT_EQ(refCount(Index(0, 0, 1)), 1);
}

TEST_F(ModelCache, RefusesRunsWhoseResolutionIsNotTheEnsembles)
{
    // The first run's claim decides: an unusable one sizes nothing and the next run decides.
    quiravelCacheDescription absurdFirst = writeTestRun(dir.path(), {.folder = "x", .baseName = "x"});
    absurdFirst.resolutionW = 2000000000;
    {
        quiravelMessageCapture messages;
        EXPECT_EQ(model.addSequence(absurdFirst), -1);
        EXPECT_TRUE(messages.contains("SEQUENCE REFUSED"));
    }
    EXPECT_EQ(pool.slotCount(), 0);
    EXPECT_EQ(model.volumeVoxels(), 0u);

    const quiravelCacheDescription good = add({.frames = 2, .tag = 1}); // 2 x 2 x 2
    const struct {
        const char *name;
        uint32_t w, h, d;
    } cases[] = {
        {"larger", 3, 2, 2}, {"smaller", 2, 2, 1}, {"absurd", 2000000000, 2, 2}, {"zero", 0, 2, 2},
        {"overflowing", 65536, 65536, 2},
    };
    for (const auto &c : cases) {
        quiravelCacheDescription d = writeTestRun(dir.path(), {.folder = c.name, .baseName = c.name});
        d.resolutionW = c.w;
        d.resolutionH = c.h;
        d.resolutionD = c.d;
        quiravelMessageCapture messages;
        EXPECT_EQ(model.addSequence(d), -1) << c.name;
        ASSERT_EQ(messages.lines().size(), 1) << c.name;
        const QString sLine = messages.lines().first();
        EXPECT_TRUE(sLine.contains("SEQUENCE REFUSED") && sLine.contains(d.xmlPath) &&
                    sLine.contains(QStringLiteral("%1x%2x%3").arg(c.w).arg(c.h).arg(c.d)) && sLine.contains("2x2x2"))
            << qPrintable(sLine);
    }
    // A foreign file without frames or resolution still joins, as before.
    EXPECT_EQ(model.addSequence(writeTestRun(dir.path(), {.folder = "f", .baseName = "f", .timePerFrame = 0,
                                                          .width = 0, .height = 0, .depth = 0})),
              1);
    EXPECT_EQ(model.ensemble().sequences.size(), 2);
    EXPECT_EQ(model.volumeVoxels(), 8u);
    EXPECT_EQ(model.addSequence(writeTestRun(dir.path(), {.folder = "g", .baseName = "g", .frames = 1, .tag = 2})),
              2);
    quiravelRecordingTask task(&model, {});
    EXPECT_EQ(retrieve(task, quiravelDataRequest({}, {}, {Range(INT_MIN, INT_MAX)})), 3);
    QList<float> values = task.values(); // runs come in set order
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, QList<float>({testVoxel(1, 0, 0), testVoxel(1, 0, 1), testVoxel(2, 0, 0)}));
    Q_UNUSED(good);
}

TEST_F(ModelCache, AReloadOfAnotherSizeKeepsTheBuffersStillHeld)
{
    // Over 1 MiB, so that a freed block is unmapped: reading it would crash.
    add({.frames = 2, .width = 64, .height = 64, .depth = 65, .tag = 1});
    quiravelRecordingTask holder(&model, {});
    ASSERT_EQ(retrieve(holder, frames(0, 0, {250})), 1);
    const auto *pHeld = static_cast<const float *>(holder.buffers().at(0));

    model.clear();
    EXPECT_EQ(model.retiredBuffers(), 1);
    add({.folder = "next", .baseName = "next", .frames = 2, .width = 3, .height = 3, .depth = 3, .tag = 2});
    EXPECT_TRUE(std::all_of(pHeld, pHeld + 64 * 64 * 65, [](float v) { return v == testVoxel(1, 0, 0); }));

    quiravelRecordingTask fresh(&model, {});
    ASSERT_EQ(retrieve(fresh, frames(0, 0, {250})), 1);
    EXPECT_EQ(fresh.values(), QList<float>({testVoxel(2, 0, 0)}));
    EXPECT_FALSE(model.isCurrentBuffer(Index(0, 0, 0), pHeld));
    EXPECT_TRUE(model.isCurrentBuffer(Index(0, 0, 0), fresh.buffers().at(0)));
    model.release(Index(0, 0, 0), pHeld);
    EXPECT_EQ(model.retiredBuffers(), 0);
    EXPECT_EQ(refCount(Index(0, 0, 0)), 1);
}

TEST_F(ModelCache, AReleaseFromBeforeAClearLeavesTheNewLoadAlone)
{
    add({.frames = 2, .tag = 1});
    quiravelRecordingTask stale(&model, {});
    ASSERT_EQ(retrieve(stale, frames(0, 0, {250})), 1);
    const auto *pStale = static_cast<const float *>(stale.buffers().at(0));

    // The same size again: the pool keeps its blocks, but not the one still held.
    model.clear();
    add({.folder = "next", .baseName = "next", .frames = 2, .tag = 2});
    quiravelRecordingTask fresh(&model, {});
    ASSERT_EQ(retrieve(fresh, frames(0, 0, {250})), 1);
    EXPECT_NE(fresh.buffers().at(0), pStale);
    EXPECT_EQ(*pStale, testVoxel(1, 0, 0)); // not overwritten by the new read

    model.release(Index(0, 0, 0), pStale);
    EXPECT_EQ(refCount(Index(0, 0, 0)), 1); // the new holder's reference stands
    model.release(Index(0, 0, 0), pStale); // once more: nothing left to drop
    EXPECT_EQ(refCount(Index(0, 0, 0)), 1);
    model.release(Index(0, 0, 0), fresh.buffers().at(0));
    EXPECT_EQ(refCount(Index(0, 0, 0)), 0);
}

TEST_F(ModelCache, ASlotGivenBackWakesAWaitingLoader)
{
    add({.frames = 3, .tag = 3});
    leaveFreeSlots(1);
    model.holdReadsAt(250);
    model.failReadsAt(250);
    quiravelRecordingTask failing(&model, {});
    quiravelRecordingTask waiting(&model, {});
    QSemaphore done;
    quiravelTestThreads threads(model);
    threads.start([&] { retrieve(failing, frames(0, 0, {250})); });
    ASSERT_TRUE(model.waitForHeldRead()); // holds the last slot
    threads.start([&] {
        retrieve(waiting, frames(0, 0, {500}));
        done.release();
    });
    ASSERT_TRUE(model.waitForWaiter(false));
    model.openGate(); // the read fails and its slot goes back to the pool
    const bool bWoken = done.tryAcquire(1, 10000);
    if (!bWoken)
        model.clear(); // lets the sleeper go
    threads.join();
    EXPECT_TRUE(bWoken) << "the loader slept on after a slot came back";
    EXPECT_EQ(waiting.values(), QList<float>({testVoxel(3, 0, 1)}));
}

TEST_F(ModelCache, VolumesMetByAWalkAreReadAgainStraightFromTheirChunks)
{
    const quiravelCacheDescription d = add({.frames = 4, .tag = 2});
    leaveFreeSlots(2); // the walk's volumes are evicted as it goes
    quiravelRecordingTask walk(&model, {}, true);
    ASSERT_EQ(retrieve(walk, quiravelDataRequest({0}, {}, {Range(INT_MIN, INT_MAX)})), 4);
    EXPECT_EQ(model.locatedVolumes(), 4);
    ASSERT_FALSE(model.residentEntry(Index(0, 0, 1)));

    // Every frame group's framing damaged: a walk from the start finds nothing any more.
    QFile file(oneFileCachePath(d));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    for (qsizetype at = bytes.indexOf("FOR4", 4); at >= 0; at = bytes.indexOf("FOR4", at + 4))
        bytes.replace(at, 4, "BAD4");
    file.seek(0);
    file.write(bytes);
    file.close();

    const int iReads = model.reads();
    quiravelRecordingTask again(&model, {}, true);
    EXPECT_EQ(retrieve(again, frames(0, 0, {750, 500})), 2);
    EXPECT_EQ(again.values(), QList<float>({testVoxel(2, 0, 1), testVoxel(2, 0, 2)}));
    EXPECT_EQ(model.reads(), iReads + 2);

    // A new load walks its files again.
    model.clear();
    EXPECT_EQ(model.locatedVolumes(), 0);
    model.addSequence(d);
    quiravelRecordingTask fresh(&model, {}, true);
    EXPECT_EQ(retrieve(fresh, frames(0, 0, {500})), 0);
}

TEST_F(ModelCache, AFileChangedSinceItsWalkIsWalkedAgain)
{
    add({.frames = 4, .tag = 2});
    leaveFreeSlots(2);
    quiravelRecordingTask walk(&model, {}, true);
    ASSERT_EQ(retrieve(walk, quiravelDataRequest({0}, {}, {Range(INT_MIN, INT_MAX)})), 4);
    // Rewritten with a second channel: every chunk of channel 0 after the first lies elsewhere.
    writeTestRun(dir.path(), {.folder = "0", .baseName = "run0", .frames = 4, .channels = 2, .tag = 7});
    ASSERT_FALSE(model.residentEntry(Index(0, 0, 0)));
    ASSERT_FALSE(model.residentEntry(Index(0, 0, 1)));
    quiravelRecordingTask again(&model, {}, true);
    EXPECT_EQ(retrieve(again, frames(0, 0, {250, 500})), 2);
    EXPECT_EQ(again.values(), QList<float>({testVoxel(7, 0, 0), testVoxel(7, 0, 1)}));
}

// A cache file cut short loses its frames from the cut on: they are named once per file and
// load in the log and count as read faults each time they are asked for (so that an MPI job
// stops); the frames before the cut and the other runs read as before.
TEST_F(ModelCache, ACacheFileCutShortNamesItsLostFramesAndCountsThemAsReadFaults)
{
    const struct {
        const char *layout;
        const char *where;
        int frame; // frame whose group is cut (-1: the file's own header)
        int headerBytes; // into its group header; -1: into its data chunk
        int delivered; // of the run's four frames
        const char *lost;
        int faults; // per retrieval of the whole run
    } cases[] = {
        {"OneFile", "inside a frame's header", 2, 6, 2, "frames 2 to 3 (times 750 to 1000)", 2},
        {"OneFile", "inside a frame's data", 1, -1, 1, "frames 1 to 3 (times 500 to 1000)", 3},
        {"OneFile", "inside the file's header", -1, 10, 0, "frames 0 to 3 (times 250 to 1000)", 1},
        {"OneFilePerFrame", "inside a frame's header", 2, 6, 3, "frame 2 (time 750)", 1},
        {"OneFilePerFrame", "inside a frame's data", 2, -1, 3, "frame 2 (time 750)", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " cut " + c.where);
        model.clear();
        const quiravelCacheDescription d =
            add({.folder = "0", .baseName = "run0", .cacheType = c.layout, .frames = 4, .tag = 3});
        add({.folder = "1", .baseName = "run1", .cacheType = c.layout, .frames = 4, .tag = 4});
        const bool bOneFile = QLatin1String(c.layout) == QLatin1String("OneFile");
        const QString sFile = bOneFile ? oneFileCachePath(d) : perFrameCachePath(d, c.frame + 1);
        QFile file(sFile);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const QByteArray bytes = file.readAll();
        qsizetype iType = -1;
        for (int k = 0; k <= (bOneFile ? c.frame : 0) && c.frame >= 0; ++k)
            iType = bytes.indexOf("MYCH", iType + 1);
        const qsizetype iGroup = c.frame >= 0 ? iType - 8 : 0;
        ASSERT_GE(iGroup, 0);
        const qsizetype iCut =
            c.headerBytes >= 0 ? iGroup + c.headerBytes : bytes.indexOf("FBCA", iGroup) + 8 + 4;
        ASSERT_TRUE(file.resize(iCut));
        file.close();

        quiravelMessageCapture messages;
        const qint64 iFaults = model.readFaults();
        quiravelRecordingTask task(&model, {});
        EXPECT_EQ(retrieve(task, quiravelDataRequest({0}, {}, {Range(INT_MIN, INT_MAX)})), c.delivered);
        EXPECT_EQ(model.readFaults() - iFaults, c.faults);
        EXPECT_EQ(model.lastReadFault(), sFile);
        const QStringList lines = messages.lines().filter("CACHE FILE DAMAGED");
        ASSERT_EQ(lines.size(), 1) << messages.lines().join('\n').toStdString();
        EXPECT_TRUE(lines.first().contains(sFile + ": cut short at byte " + QString::number(iCut)))
            << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String(c.lost))) << lines.first().toStdString();

        // Asked again: counted again, named no more; the other run is whole.
        messages.clear();
        quiravelRecordingTask again(&model, {});
        EXPECT_EQ(retrieve(again, quiravelDataRequest({0, 1}, {}, {Range(INT_MIN, INT_MAX)})), c.delivered + 4);
        EXPECT_EQ(model.readFaults() - iFaults, 2 * c.faults);
        EXPECT_TRUE(messages.lines().filter("CACHE FILE DAMAGED").isEmpty());
        // The first frame, before the cut, is not lost; cut short since its walk met it, it is.
        quiravelRecordingTask before(&model, {});
        EXPECT_EQ(retrieve(before, frames(0, 0, {250})), c.delivered > 0 ? 1 : 0);
        if (c.delivered == 0)
            continue;
        const QString sFirst = bOneFile ? sFile : perFrameCachePath(d, 1);
        ASSERT_TRUE(QFile::resize(sFirst, 10));
        quiravelRecordingTask after(&model, {});
        const qint64 iFaultsBefore = model.readFaults();
        EXPECT_EQ(retrieve(after, frames(0, 0, {250})), 0);
        EXPECT_EQ(model.readFaults() - iFaultsBefore, 1);
        EXPECT_TRUE(messages.contains(sFirst + ": cut short at byte 10")) << messages.lines().join('\n').toStdString();
    }
}

TEST_F(ModelCache, VolumesReadOnceTakeMemoryInUseBeforeFreshMemory)
{
    // Plenty of free slots. A task whose volumes are read once (the analysis) makes room by
    // evicting the oldest unreferenced volume; one that keeps them resident (the views) takes
    // free slots and so keeps more volumes at hand.
    for (const bool bKeeps : {false, true}) {
        SCOPED_TRACE(bKeeps);
        model.clear();
        add({.folder = "0", .baseName = "run0", .frames = 4});
        quiravelRecordingTask first(&model, {}, true);
        ASSERT_EQ(retrieve(first, frames(0, 0, {250})), 1);
        quiravelRecordingTask task(&model, {}, true);
        task.setKeepsVolumesResident(bKeeps);
        ASSERT_EQ(retrieve(task, frames(0, 0, {500, 750, 1000})), 3);
        const QList<const void *> buffers = task.buffers();
        const QSet<const void *> distinct(buffers.begin(), buffers.end());
        EXPECT_EQ(distinct.size(), bKeeps ? 3 : 1);
        EXPECT_EQ(distinct.contains(first.buffers().first()), !bKeeps);
        EXPECT_EQ(model.loadedIndices().size(), bKeeps ? 4 : 1);
    }
}

namespace {

// Checks every voxel of each volume as it is handed over, before it goes back.
class WholeVolumeTask : public quiravelRecordingTask
{
public:
    WholeVolumeTask(quiravelDataModel *pModel, uint64_t iVoxels, const QList<float> &tags)
        : quiravelRecordingTask(pModel, {}, true), m_iVoxels(iVoxels), m_tags(tags)
    {
    }
    void acquired(quiravelDataIndex index, const void *pData) override
    {
        const auto *p = static_cast<const float *>(pData);
        const float fExpected = testVoxel(m_tags.at(index.getSequence()), index.getChannel(), index.getFrame());
        if (!std::all_of(p, p + m_iVoxels, [&](float v) { return v == fExpected; }))
            m_iWrong.fetchAndAddRelaxed(1);
        quiravelRecordingTask::acquired(index, pData);
    }
    int wrong() const { return m_iWrong.loadRelaxed(); }

private:
    uint64_t m_iVoxels;
    QList<float> m_tags;
    QAtomicInt m_iWrong = 0;
};

} // namespace

TEST_F(ModelCache, LargeVolumesArriveWholeByWalkAndFromTheirChunks)
{
    // Volumes of 2 MiB and more, which the views read in pieces that idle helpers share and the
    // analysis reads in place: a run in one file and one in a file per frame with a frame
    // missing, read by a walk and then straight from their chunks, both ways.
    const int kEdge = 82;
    const QByteArray sHelpers = qgetenv("QUIRAVEL_READ_HELPERS");
    qputenv("QUIRAVEL_READ_HELPERS", "3");
    add({.folder = "0", .baseName = "run0", .frames = 3, .width = kEdge, .height = kEdge, .depth = kEdge, .tag = 1});
    const quiravelCacheDescription perFrame = add({.folder = "1", .baseName = "run1", .cacheType = "OneFilePerFrame",
                                                   .frames = 3, .width = kEdge, .height = kEdge, .depth = kEdge, .tag = 2});
    ASSERT_TRUE(QFile::remove(perFrameCachePath(perFrame, 2)));
    leaveFreeSlots(2); // every pass reads every volume again
    const QList<Index> expected = {Index(0, 0, 0), Index(0, 0, 1), Index(0, 0, 2), Index(1, 0, 0), Index(1, 0, 2)};
    const struct {
        const char *name;
        bool keeps;
    } passes[] = {{"walk", true}, {"located, read once", false}, {"located", true}};
    for (const auto &pass : passes) {
        SCOPED_TRACE(pass.name);
        const int iReads = model.reads();
        WholeVolumeTask task(&model, uint64_t(kEdge) * kEdge * kEdge, {1.0f, 2.0f});
        task.setKeepsVolumesResident(pass.keeps);
        EXPECT_EQ(retrieve(task, quiravelDataRequest({0, 1}, {}, {Range(INT_MIN, INT_MAX)})), 5);
        QList<Index> indices = task.indices(); // runs come in set order
        std::sort(indices.begin(), indices.end(), [](const Index &a, const Index &b) {
            return qMakePair(a.getSequence(), a.getFrame()) < qMakePair(b.getSequence(), b.getFrame());
        });
        EXPECT_EQ(indices, expected);
        EXPECT_EQ(task.wrong(), 0);
        EXPECT_EQ(model.reads(), iReads + 5);
        EXPECT_EQ(model.locatedVolumes(), 5);
    }
    if (sHelpers.isNull())
        qunsetenv("QUIRAVEL_READ_HELPERS");
    else
        qputenv("QUIRAVEL_READ_HELPERS", sHelpers);
}
