// A new load of another volume size while the renderer and the previewer still hold volumes of
// the last one (handed out, their queued hand-overs not yet taken): nothing they hold is freed
// under them, and every buffer of the last load comes back.

#include "app/quiravelResources.h"
#include "data/quiravelDataModel.h"
#include "render/quiravelDataPreviewer.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelViewerWidget.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelSliceTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

namespace {

quiravelTestRunSpec run(const QString &sName, int iSize, int iDepth, float fTag)
{
    quiravelTestRunSpec spec;
    spec.folder = spec.baseName = sName;
    spec.startTime = 0;
    spec.timePerFrame = 100;
    spec.frames = 4;
    spec.width = spec.height = iSize;
    spec.depth = iDepth;
    spec.tag = fTag;
    return spec;
}

int heldVolumes(quiravelDataModel *pModel, const QList<quiravelDataIndex> &indices)
{
    int iHeld = 0;
    quiravelDataCacheEntry entry;
    for (const quiravelDataIndex &index : indices)
        iHeld += pModel->residentEntry(index, &entry) && entry.refCount > 0;
    return iHeld;
}

} // namespace

TEST(DataReload, AnotherSizeWhileTheRendererAndThePreviewerHoldVolumes)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    quiravelInitResources();
    useTestCommandChannel();
    QTemporaryDir dir;
    quiravelEnvironment environment;
    quiravelDataModel *pModel = environment.dataModel();
    std::unique_ptr<quiravelViewerWidget> pViewer(new quiravelViewerWidget(&environment, nullptr));
    pViewer->resize(160, 120);
    auto *pRenderer = new quiravelRenderer;
    pViewer->addRenderer(pRenderer);

    // Over 1 MiB a volume, so that a block freed under its holder is unmapped.
    pModel->addSequence(writeTestRun(dir.path(), run("a", 64, 65, 1)));
    pModel->addSequence(writeTestRun(dir.path(), run("b", 64, 65, 2)));
    QCoreApplication::processEvents();
    const QVector<float> table = quiravelRampLookupTable();
    environment.setLookupTable(0, QVector<float4>(reinterpret_cast<const float4 *>(table.constData()),
                                                  reinterpret_cast<const float4 *>(table.constData()) +
                                                      table.size() / 4));
    pViewer->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pViewer.get()));

    // A render pass over both runs and previews of two frames.
    quiravelWeights weights(0, 0.5);
    weights.insert(1, 0.5);
    environment.setCurrentSequenceWeights(weights);
    environment.setCurrentTime(150);
    const QList<quiravelDataIndex> previews = {quiravelDataIndex(0, 0, 3), quiravelDataIndex(1, 0, 3)};
    for (const quiravelDataIndex &index : previews)
        environment.dataPreviewer()->preview(index);
    QList<quiravelDataIndex> passes; // whichever frames the passes so far asked for
    for (int s = 0; s < 2; ++s)
        for (int f = 0; f < 3; ++f)
            passes.append(quiravelDataIndex(s, 0, f));
    // Until the tasks have started, then without taking their hand-overs: wait for the
    // workers to have handed volumes to both holders and to have no read under way.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return pRenderer->isBuffering() && environment.dataPreviewer()->tasksStarted() > 0; }, 10000));
    const auto handedOut = [&] {
        quiravelDataCacheEntry entry;
        for (const quiravelDataIndex &index : passes + previews)
            if (pModel->residentEntry(index, &entry) && entry.refCount < 0)
                return false;
        return heldVolumes(pModel, previews) == previews.size() && heldVolumes(pModel, passes) > 0;
    };
    QElapsedTimer timer;
    timer.start();
    while (!handedOut() && timer.elapsed() < 10000)
        QThread::msleep(5);
    ASSERT_TRUE(handedOut()) << heldVolumes(pModel, previews) << " previews and " << heldVolumes(pModel, passes)
                             << " volumes of a pass held";

    // The next load: other runs, of another size.
    pModel->clear();
    ASSERT_EQ(pModel->addSequence(writeTestRun(dir.path(), run("c", 8, 8, 3))), 0);
    EXPECT_EQ(pModel->volumeVoxels(), 512u);

    // The late hand-overs are given back unused, and every block of the last load goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return pModel->retiredBuffers() == 0 && !pRenderer->isBuffering(); }, 10000))
        << pModel->retiredBuffers() << " buffers of the last load still held";

    // The new load's volumes are shown and previewed.
    QSignalSpy updated(environment.dataPreviewer(), &quiravelDataPreviewer::previewUpdated);
    environment.setCurrentSequenceWeights(quiravelWeights(0, 1.0));
    environment.setCurrentTime(200);
    environment.dataPreviewer()->preview(quiravelDataIndex(0, 0, 2));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return updated.count() > 0 && !pRenderer->isBuffering() &&
                   pRenderer->resultMap().value(quiravelDataIndex(0, 0, 2)) > 0.99;
        },
        10000));
    quiravelDataCacheEntry entry;
    for (const quiravelDataIndex &index : pModel->loadedIndices()) {
        ASSERT_TRUE(pModel->residentEntry(index, &entry));
        EXPECT_EQ(entry.refCount, 0) << index.value();
    }
}
