// Thumbnails of single volumes: requests, the cache, retries and the pictures.

#include "data/quiravelDataModel.h"
#include "render/quiravelDataPreviewer.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelCudaBuffer.h"
#include "render/quiravelCudaStream.h"
#include "quiravelCudaTesting.h"
#include "support/quiravelCudaTestSupport.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelSliceTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A run named strName of four frames of iSize^3, at 0, 100, 200 and 300.
quiravelTestRunSpec fourFrames(const QString &strName, int iSize, float fTag = 0.0f)
{
    quiravelTestRunSpec spec;
    spec.folder = spec.baseName = strName;
    spec.startTime = 0;
    spec.timePerFrame = 100;
    spec.frames = 4;
    spec.width = spec.height = spec.depth = iSize;
    spec.tag = fTag;
    return spec;
}

// One run of four 8^3 frames written into the folder, a ramp as lookup table 0, and the box
// seen from 30 voxels away.
void prepareEnvironment(quiravelEnvironment &environment, const QString &strFolder)
{
    environment.dataModel()->addSequence(writeTestRun(strFolder, fourFrames(QStringLiteral("a"), 8)));
    QCoreApplication::processEvents(); // the environment's own reaction to a first run
    const QVector<float> table = quiravelRampLookupTable();
    environment.setLookupTable(
        0, QVector<float4>(reinterpret_cast<const float4 *>(table.constData()),
                           reinterpret_cast<const float4 *>(table.constData()) + table.size() / 4));
    QMatrix4x4 view;
    view.translate(-4.0f, -4.0f, -30.0f);
    environment.setModelViewMatrix(view);
}

class PreviewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestCommandChannel();
        prepareEnvironment(m_environment, m_dir.path());
    }

    quiravelDataPreviewer *previewer() { return m_environment.dataPreviewer(); }

    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    static int opaquePixels(const QPixmap &picture)
    {
        const QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
        int iCount = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                iCount += qAlpha(image.pixel(x, y)) > 0;
        return iCount;
    }

    QTemporaryDir m_dir;
    quiravelEnvironment m_environment;
    const quiravelDataIndex m_index{0, 0, 1};
};

TEST_F(PreviewerTest, TwoRequestsMakeOneTaskAndOnePicture)
{
    QSignalSpy updated(previewer(), &quiravelDataPreviewer::previewUpdated);
    EXPECT_TRUE(previewer()->preview(m_index).isNull());
    EXPECT_TRUE(previewer()->preview(m_index).isNull());
    EXPECT_EQ(previewer()->pendingCount(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() == 1; }, 10000));
    settle();
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(previewer()->tasksStarted(), 1);
    EXPECT_EQ(updated.at(0).at(0).value<quiravelDataIndex>(), m_index);

    const QPixmap picture = previewer()->preview(m_index);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), QSize(32, 32));
    EXPECT_GT(opaquePixels(picture), 0);
    // The host volume went back, and the slot is free for others.
    quiravelDataCacheEntry entry;
    ASSERT_TRUE(m_environment.dataModel()->residentEntry(m_index, &entry));
    EXPECT_EQ(entry.refCount, 0);
}

TEST_F(PreviewerTest, ThumbnailsReuseTheirStagingMemory)
{
    QSignalSpy updated(previewer(), &quiravelDataPreviewer::previewUpdated);
    for (int iFrame = 0; iFrame < 4; ++iFrame) {
        previewer()->preview(quiravelDataIndex(0, 0, iFrame));
        ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() == iFrame + 1; }, 10000));
    }
    EXPECT_EQ(previewer()->stagingCount(), 1);
    EXPECT_EQ(previewer()->cachedCount(), 4);
}

TEST_F(PreviewerTest, TheCacheKeepsThe1024MostRecentlyUsed)
{
    const QPixmap picture(32, 32);
    for (int i = 0; i < quiravelDataPreviewer::CacheSize; ++i)
        previewer()->insert(quiravelDataIndex(1, 0, i), picture);
    EXPECT_EQ(previewer()->cachedCount(), 1024);
    // A new picture for the oldest makes it the most recent: index 1 is now the least recent.
    const quiravelDataIndex first(1, 0, 0);
    previewer()->insert(first, picture);
    previewer()->insert(quiravelDataIndex(2, 0, 0), picture);
    EXPECT_EQ(previewer()->cachedCount(), 1024);
    EXPECT_TRUE(previewer()->isCached(first));
    EXPECT_FALSE(previewer()->isCached(quiravelDataIndex(1, 0, 1)));
    EXPECT_TRUE(previewer()->isCached(quiravelDataIndex(2, 0, 0)));
}

TEST_F(PreviewerTest, AFinishedInteractionClearsTheCache)
{
    QSignalSpy updated(previewer(), &quiravelDataPreviewer::previewUpdated);
    previewer()->preview(m_index);
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() == 1; }, 10000));
    ASSERT_FALSE(previewer()->preview(m_index).isNull());

    // Seen from elsewhere now: the box is behind the eye.
    m_environment.setModelViewMatrix(QMatrix4x4());
    emit m_environment.interactionFinished();
    EXPECT_TRUE(previewer()->preview(m_index).isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() == 2; }, 10000));
    const QPixmap picture = previewer()->preview(m_index);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(opaquePixels(picture), 0); // a missed volume gives a fully transparent picture
}

TEST_F(PreviewerTest, WithEverySlotBusyARequestIsRetriedUntilOneIsFree)
{
    quiravelCudaBuffer *pStore = m_environment.cudaBuffer();
    std::vector<int> taken;
    for (int iSlot; (iSlot = pStore->acquireSlot(quiravelDataIndex(100, 0, int(taken.size())))) >= 0;)
        taken.push_back(iSlot);
    ASSERT_FALSE(taken.empty());
    QSignalSpy updated(previewer(), &quiravelDataPreviewer::previewUpdated);
    previewer()->preview(m_index);
    // It waits for a slot instead of reading the volume again and again meanwhile.
    QTest::qWait(200);
    EXPECT_EQ(previewer()->tasksStarted(), 0);
    EXPECT_EQ(updated.count(), 0);
    for (int iSlot : taken) {
        pStore->finishWrite(iSlot);
        pStore->releaseSlot(iSlot);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() == 1; }, 10000));
    EXPECT_TRUE(previewer()->isCached(m_index));
}

// A new load empties the cache and drops the thumbnails of the old runs still under way; the
// next request draws the new runs, with the new run's box.
TEST_F(PreviewerTest, ALoadDropsTheOldThumbnailsAndThoseStillUnderWay)
{
    QSignalSpy updated(previewer(), &quiravelDataPreviewer::previewUpdated);
    previewer()->preview(m_index);
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() == 1; }, 10000));
    const int iOldOpaque = opaquePixels(previewer()->preview(m_index));
    ASSERT_GT(iOldOpaque, 0);

    // Another thumbnail queued on the GPU, from a volume the model handed out; its events are
    // polled only after the load.
    quiravelDataModel *pModel = m_environment.dataModel();
    const quiravelDataIndex late(0, 0, 2);
    quiravelRecordingTask task(pModel, pModel->requests({late}));
    task.setAutoDelete(false);
    task.run();
    ASSERT_EQ(task.indices().size(), 1);
    previewer()->generatePreview(late, task.buffers().at(0));
    ASSERT_EQ(previewer()->stream()->pendingCount(), 3); // upload, render, copy

    QTemporaryDir other;
    pModel->clear();
    ASSERT_EQ(pModel->addSequence(writeTestRun(other.path(), fourFrames(QStringLiteral("b"), 12, 5.0f))), 0);
    EXPECT_EQ(previewer()->cachedCount(), 0);
    EXPECT_EQ(previewer()->pendingCount(), 0);
    QTest::qWait(100);
    EXPECT_EQ(updated.count(), 1); // the late one is never shown
    EXPECT_FALSE(previewer()->isCached(late));

    EXPECT_TRUE(previewer()->preview(m_index).isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() == 2; }, 10000));
    EXPECT_GT(opaquePixels(previewer()->preview(m_index)), iOldOpaque); // the larger box
    // Every slot the old thumbnails held is back: the new runs' volumes find room.
    quiravelCudaBuffer *pStore = m_environment.cudaBuffer();
    int iBusy = 0;
    for (unsigned int i = 0; i < pStore->slotCount(); ++i)
        iBusy += pStore->context()->pSlots[i].iUseCount != 0;
    EXPECT_EQ(iBusy, 0);
    // The late volume's host buffer, held across the load, is handed back too.
    EXPECT_EQ(pModel->retiredBuffers(), 0);
}

TEST_F(PreviewerTest, AnIndexTheModelRejectsIsNeitherQueuedNorCached)
{
    EXPECT_TRUE(previewer()->preview(quiravelDataIndex(7, 0, 0)).isNull());
    EXPECT_EQ(previewer()->pendingCount(), 0);
}

// The environment goes (a quit) with thumbnails still on the GPU, whose events are never
// polled: their staging memory goes with the previewer all the same.
TEST(PreviewerTeardown, ThumbnailsUnderWayLeaveNoMemoryBehind)
{
    useTestCommandChannel();
    QTemporaryDir dir;
    cudaDeviceSynchronize();
    const quiravelCudaStatistics before = quiravelCudaGetStatistics();
    auto pEnvironment = std::make_unique<quiravelEnvironment>();
    prepareEnvironment(*pEnvironment, dir.path());
    quiravelDataModel *pModel = pEnvironment->dataModel();
    quiravelDataPreviewer *pPreviewer = pEnvironment->dataPreviewer();
    const QList<quiravelDataIndex> indices = {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}};
    quiravelRecordingTask task(pModel, pModel->requests(indices));
    task.setAutoDelete(false);
    task.run();
    ASSERT_EQ(task.indices().size(), 3);
    for (int i = 0; i < 3; ++i)
        pPreviewer->generatePreview(task.indices().at(i), task.buffers().at(i));
    ASSERT_EQ(pPreviewer->stream()->pendingCount(), 9); // upload, render and copy of each
    ASSERT_EQ(pPreviewer->stagingCount(), 3);
    pEnvironment.reset();

    cudaDeviceSynchronize();
    const quiravelCudaStatistics after = quiravelCudaGetStatistics();
    expectSameLiveCudaResources(before, after);
}

} // namespace
