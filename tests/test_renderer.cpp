// The renderer's buffering pass and its CUDA path: time weights, blends into the GPU slots,
// the result slot, and the picture in a viewer under Xvfb.

#include "app/quiravelResources.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelCudaBuffer.h"
#include "render/quiravelCudaRenderer.h"
#include "render/quiravelCudaStream.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelRendererGL.h"
#include "render/quiravelViewerWidget.h"
#include "data/quiravelDataClassifier.h"
#include "support/quiravelCudaTestSupport.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelSliceTestSupport.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelViewerTestSupport.h"
#include "ensemble/quiravelEnsembleWriter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions_2_0>
#include <QOpenGLVersionFunctionsFactory>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

using WeightMap = QMap<quiravelDataIndex, double>;

bool isXcb()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Runs of 2 x 2 x 2 voxels at times 0, 100, 200, 300 (frame f holds testVoxel(tag, 0, f)).
quiravelTestRunSpec stepRun(const QString &sName, float fTag, quint32 uStep = 100)
{
    quiravelTestRunSpec spec;
    spec.folder = sName;
    spec.baseName = sName;
    spec.startTime = 0;
    spec.timePerFrame = uStep;
    spec.frames = 4;
    spec.tag = fTag;
    return spec;
}

quiravelWeights weightsOf(std::initializer_list<std::pair<int, double>> list)
{
    quiravelWeights weights;
    for (const auto &entry : list)
        weights.insert(entry.first, entry.second);
    return weights;
}

TEST(TimeWeights, SplitEachRunsWeightBetweenTheFramesAroundTheTime)
{
    QTemporaryDir dir;
    quiravelDataModel model(nullptr, nullptr, nullptr);
    ASSERT_EQ(model.addSequence(writeTestRun(dir.path(), stepRun("a", 0))), 0);
    ASSERT_EQ(model.addSequence(writeTestRun(dir.path(), stepRun("b", 1))), 1);
    const auto index = [](int iRun, int iFrame) { return quiravelDataIndex(iRun, 0, iFrame); };

    struct Case
    {
        const char *name;
        quiravelWeights weights;
        int channel;
        int time;
        WeightMap expected;
    };
    const Case cases[] = {
        {"between frames", weightsOf({{0, 1.0}}), 0, 250, {{index(0, 2), 0.5}, {index(0, 3), 0.5}}},
        // The frame after is still fetched and blended, with weight 0.
        {"on a frame", weightsOf({{0, 1.0}}), 0, 200, {{index(0, 2), 1.0}, {index(0, 3), 0.0}}},
        {"normalised first", weightsOf({{0, 3.0}, {1, 1.0}}), 0, 225,
         {{index(0, 2), 0.5625}, {index(0, 3), 0.1875}, {index(1, 2), 0.1875}, {index(1, 3), 0.0625}}},
        // No frame after the last one: only the last is left.
        {"last frame", weightsOf({{0, 1.0}}), 0, 300, {{index(0, 3), 1.0}}},
        // Truncating division: the frame at 0 comes after -100 and gets nothing.
        {"before the first frame", weightsOf({{0, 1.0}}), 0, -100, {{index(0, 0), 0.0}}},
        {"unknown run", weightsOf({{5, 1.0}}), 0, 250, {}},
        {"no channel", weightsOf({{0, 1.0}}), -1, 250, {}},
        {"channel out of range", weightsOf({{0, 1.0}}), 1, 250, {}},
        {"no weights", quiravelWeights(), 0, 250, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const WeightMap actual = quiravelTimeWeights(model, c.weights, c.channel, c.time);
        ASSERT_EQ(actual.keys(), c.expected.keys());
        for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it)
            EXPECT_NEAR(actual.value(it.key()), it.value(), 1e-12);
    }
}

// Frames at 50, 150, 250, 350: a frame's own time shows that frame alone.
TEST(TimeWeights, ARunOffTheStepGridBlendsItsOwnFrames)
{
    QTemporaryDir dir;
    quiravelDataModel model(nullptr, nullptr, nullptr);
    quiravelTestRunSpec spec = stepRun("a", 0);
    spec.startTime = 50;
    ASSERT_EQ(model.addSequence(writeTestRun(dir.path(), spec)), 0);
    const auto index = [](int iFrame) { return quiravelDataIndex(0, 0, iFrame); };
    const struct {
        int time;
        WeightMap expected;
    } cases[] = {
        {150, {{index(1), 1.0}, {index(2), 0.0}}},
        {200, {{index(1), 0.5}, {index(2), 0.5}}},
        {50, {{index(0), 1.0}, {index(1), 0.0}}},
        {350, {{index(3), 1.0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        const WeightMap actual = quiravelTimeWeights(model, weightsOf({{0, 1.0}}), 0, c.time);
        ASSERT_EQ(actual.keys(), c.expected.keys());
        for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it)
            EXPECT_NEAR(actual.value(it.key()), it.value(), 1e-12);
    }
}

TEST(TimeWeights, ARunWithoutATimeStepIsLeftOut)
{
    QTemporaryDir dir;
    quiravelDataModel model(nullptr, nullptr, nullptr);
    quiravelCacheDescription still = writeTestRun(dir.path(), stepRun("still", 0));
    still.timePerFrame = 0;
    model.addSequence(still);
    ASSERT_EQ(model.addSequence(writeTestRun(dir.path(), stepRun("b", 1))), 1);
    const WeightMap actual = quiravelTimeWeights(model, weightsOf({{0, 1.0}, {1, 1.0}}), 0, 250);
    EXPECT_EQ(actual.keys(), (QList<quiravelDataIndex>{quiravelDataIndex(1, 0, 2), quiravelDataIndex(1, 0, 3)}));
    EXPECT_NEAR(actual.value(quiravelDataIndex(1, 0, 2)), 0.25, 1e-12); // still normalised with the other run
}

// The image of a cast while the camera moves, for a cost known from earlier casts.
TEST(MovingImageSize, TheLargestStepThatFitsTheBudget)
{
    const QSize hd(1920, 1080);
    const double dPixels = 1920.0 * 1080.0;
    const struct {
        const char *name;
        QSize viewport;
        double ns; // per pixel
        double budget;
        QSize expected;
    } cases[] = {
        // 360 ms for the whole view, 20 ms allowed: 2^(-9/4) of each side, the largest step
        // below sqrt(20 / 360).
        {"full HD in software", hd, 360e6 / dPixels, 20.0, QSize(404, 227)},
        {"fits the budget", hd, 10e6 / dPixels, 20.0, hd},
        {"exactly the budget", hd, 20e6 / dPixels, 20.0, hd},
        {"a quarter of the time: half of each side", hd, 80e6 / dPixels, 20.0, QSize(960, 540)},
        {"cost not known yet", hd, 0.0, 20.0, hd},
        {"far too slow: the shorter side keeps 64 pixels", hd, 1e6, 20.0, QSize(114, 64)},
        {"a view smaller than the floor", QSize(40, 30), 1e6, 20.0, QSize(40, 30)},
        {"no budget", QSize(400, 300), 1.0, 0.0, QSize(85, 64)},
        {"empty view", QSize(0, 0), 100.0, 20.0, QSize(0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QSize size = quiravelMovingImageSize(c.viewport, c.ns, c.budget);
        EXPECT_EQ(size, c.expected);
        if (size != c.viewport && size.height() > 64)
            EXPECT_LE(double(size.width()) * size.height() * c.ns, c.budget * 1e6 * 1.01);
    }
    // Nearby estimates keep the size.
    EXPECT_EQ(quiravelMovingImageSize(hd, 350e6 / dPixels, 20.0), quiravelMovingImageSize(hd, 370e6 / dPixels, 20.0));
}

// The cost model: large casts teach the cost per pixel, small ones the kernel's fixed part,
// every one what a cast costs besides its kernel; the image while moving leaves room for both.
TEST(CastCost, LearnsThePerPixelAndTheFixedPartsApart)
{
    const QSize hd(1920, 1080);
    const double dFull = 1920.0 * 1080.0, dSmall = 114.0 * 64.0;
    quiravelCastCost cost;
    EXPECT_EQ(cost.movingImage(hd, 33.0), hd); // nothing known yet
    cost.add(dFull, 60.0, 70.0);
    EXPECT_DOUBLE_EQ(cost.dNanosecondsPerPixel, 60e6 / dFull);
    EXPECT_EQ(cost.dFixedMs, 0.0);
    EXPECT_DOUBLE_EQ(cost.dOverheadMs, 10.0);
    const double dPerPixel = cost.dNanosecondsPerPixel;
    cost.add(dSmall, 5.0, 20.0);
    EXPECT_EQ(cost.dNanosecondsPerPixel, dPerPixel);
    EXPECT_DOUBLE_EQ(cost.dFixedMs, 0.5 * (5.0 - dPerPixel * dSmall * 1e-6));
    EXPECT_DOUBLE_EQ(cost.dOverheadMs, 12.5);
    const double dFixed = cost.dFixedMs;
    cost.add(dFull, 60.0 + dFixed, 60.0 + dFixed + 12.5);
    EXPECT_DOUBLE_EQ(cost.dNanosecondsPerPixel, dPerPixel);
    EXPECT_EQ(cost.dFixedMs, dFixed);
    cost.add(dFull, 10.0, 5.0); // not a cast: ignored
    EXPECT_DOUBLE_EQ(cost.dNanosecondsPerPixel, dPerPixel);
    // 0.9 x 33.3 ms less 12.5 besides and the fixed part: about half of each side.
    EXPECT_EQ(cost.movingImage(hd, 1000.0 / 30.0), QSize(960, 540));
    // However long the rest takes, the pixels keep a quarter of the frame.
    cost.dOverheadMs = 100.0;
    EXPECT_EQ(cost.movingImage(hd, 1000.0 / 30.0),
              quiravelMovingImageSize(hd, dPerPixel, 0.25 * 1000.0 / 30.0 - dFixed));
}

// A viewer with the renderer, over an environment with runs written for the test. The viewer
// is shown only by the tests that need OpenGL.
class RendererHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quiravelInitResources(); // the slice shaders
        useTestCommandChannel();
        m_pViewer.reset(new quiravelViewerWidget(&m_environment, nullptr));
        m_pViewer->resize(160, 120);
        m_pRenderer = new quiravelRenderer;
        m_pViewer->addRenderer(m_pRenderer);
    }

    void addRun(const quiravelTestRunSpec &spec)
    {
        m_environment.dataModel()->addSequence(writeTestRun(m_dir.path(), spec));
        // The environment's own reaction to a first run (time, weights, table) arrives now.
        QCoreApplication::processEvents();
    }

    void show(const QVector<float> &table)
    {
        m_environment.setLookupTable(
            0, QVector<float4>(reinterpret_cast<const float4 *>(table.constData()),
                               reinterpret_cast<const float4 *>(table.constData()) + table.size() / 4));
        m_pViewer->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_pViewer.get()));
    }

    void select(const quiravelWeights &weights, int iTime)
    {
        m_environment.setCurrentSequenceWeights(weights);
        m_environment.setCurrentTime(iTime);
    }

    // Until the pass for these volumes has ended.
    bool waitForResult(const QList<quiravelDataIndex> &keys)
    {
        return QTest::qWaitFor(
            [&] { return !m_pRenderer->isBuffering() && m_pRenderer->resultMap().keys() == keys; }, 10000);
    }

    // Voxel 0 of the accumulation volume.
    float accumulated()
    {
        float fValue = NAN;
        cudaMemcpy(&fValue, m_environment.cudaBuffer()->context()->ptrBuffer.ptr, sizeof(float),
                   cudaMemcpyDeviceToHost);
        return fValue;
    }

    // Voxel 0 of the result slot.
    float resultVoxel()
    {
        float fValue = NAN;
        cudaMemcpy3DParms parms = {};
        parms.srcArray = m_environment.cudaBuffer()->array(m_pRenderer->resultSlot());
        parms.dstPtr = make_cudaPitchedPtr(&fValue, sizeof(float), 1, 1);
        parms.extent = make_cudaExtent(1, 1, 1);
        parms.kind = cudaMemcpyDeviceToHost;
        cudaMemcpy3D(&parms);
        return fValue;
    }

    // No pass, render or request is left.
    bool settled() const
    {
        return !m_pRenderer->isBuffering() && !m_pRenderer->isRendering() && !m_pRenderer->isRenderRequested();
    }

    // One run in the shown viewer, seen obliquely from iDistance, its first picture on screen.
    void showFirstPicture(int iDistance)
    {
        addRun(stepRun("a", 0));
        show(quiravelRampLookupTable());
        m_pViewer->setProjectionMatrix(quiravelPerspective(160, 120));
        m_pViewer->setModelViewMatrix(quiravelObliqueModelView(iDistance));
        select(weightsOf({{0, 1.0}}), 250);
        ASSERT_TRUE(waitForResult({quiravelDataIndex(0, 0, 2), quiravelDataIndex(0, 0, 3)}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && m_pRenderer->displayedTexture() != 0; }, 10000));
    }

    // The picture the renderer shows, read back from its texture (BGRA pixels, rows bottom up).
    std::vector<unsigned int> shownPixels()
    {
        m_pViewer->makeCurrent();
        auto *pGL = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_0>(QOpenGLContext::currentContext());
        GLint iWidth = 0, iHeight = 0;
        pGL->glBindTexture(GL_TEXTURE_2D, m_pRenderer->displayedTexture());
        pGL->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &iWidth);
        pGL->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &iHeight);
        std::vector<unsigned int> pixels(size_t(iWidth) * iHeight, 0u);
        if (!pixels.empty())
            pGL->glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
        pGL->glBindTexture(GL_TEXTURE_2D, 0);
        m_pViewer->doneCurrent();
        return pixels;
    }

    // Lets every pending 0 ms timer run once.
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    QTemporaryDir m_dir;
    quiravelEnvironment m_environment;
    std::unique_ptr<quiravelViewerWidget> m_pViewer;
    quiravelRenderer *m_pRenderer = nullptr;
};

const QList<quiravelDataIndex> frames23 = {quiravelDataIndex(0, 0, 2), quiravelDataIndex(0, 0, 3)};

TEST_F(RendererHost, FirstBlendReplacesTheAccumulationLaterOnesAdd)
{
    addRun(stepRun("a", 0));
    select(weightsOf({{0, 1.0}}), 250);
    ASSERT_TRUE(waitForResult(frames23));
    const float v2 = testVoxel(0, 0, 2), v3 = testVoxel(0, 0, 3);
    EXPECT_FLOAT_EQ(accumulated(), 0.5f * v2 + 0.5f * v3);
    EXPECT_FLOAT_EQ(resultVoxel(), 0.5f * v2 + 0.5f * v3);
    EXPECT_GE(m_pRenderer->resultSlot(), 0);

    // The volumes are on the GPU now: found, not uploaded again, and nothing of the last
    // blend is left in the accumulation.
    m_environment.setCurrentTime(200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_pRenderer->isBuffering() && resultVoxel() == v2; }, 10000));
    EXPECT_FLOAT_EQ(accumulated(), v2);
    EXPECT_NEAR(m_pRenderer->resultMap().value(frames23[1]), 0.0, 1e-12);
    // Every host volume went back to the data model.
    quiravelDataCacheEntry entry;
    for (const quiravelDataIndex &index : frames23) {
        ASSERT_TRUE(m_environment.dataModel()->residentEntry(index, &entry));
        EXPECT_EQ(entry.refCount, 0);
    }
}

// The spread of the runs at the current time: each run enters as the time blend of its two
// frames, so one run has no spread between its frames; the mean afterwards is the blend as
// before. Every slot the passes used is idle again.
TEST_F(RendererHost, TheSpreadTakesEachRunAsTheTimeBlendOfItsFrames)
{
    addRun(stepRun("a", 0));
    addRun(stepRun("b", 1));
    addRun(stepRun("c", 1, 200)); // frames 200 apart: at 250 a quarter of the way from 1 to 2
    const auto index = [](int iRun, int iFrame) { return quiravelDataIndex(iRun, 0, iFrame); };
    const auto slotsIdle = [&] {
        const quiravelCudaBufferContext *pSlots = m_environment.cudaBuffer()->context();
        for (unsigned int i = 0; i < pSlots->uSlotCount; ++i)
            if (int(i) != m_pRenderer->resultSlot() && pSlots->pSlots[i].iUseCount != 0)
                return false;
        return true;
    };
    QSignalSpy quantities(m_pRenderer, &quiravelRenderer::quantityChanged);
    m_pRenderer->setQuantity(quiravelRenderer::QuantitySpread);
    m_pRenderer->setQuantity(quiravelRenderer::QuantitySpread);
    EXPECT_EQ(quantities.count(), 1);
    // Runs of 1000 apart: weights 3 : 1 spread them by 1000 x sqrt(3/16).
    const double dApart = 1000.0 * std::sqrt(0.75 * 0.25);
    const struct {
        const char *name;
        quiravelWeights weights;
        int time;
        QList<quiravelDataIndex> keys;
        double expected;
    } cases[] = {
        {"one run between frames", weightsOf({{0, 1.0}}), 250, frames23, 0.0},
        {"two runs between frames", weightsOf({{0, 3.0}, {1, 1.0}}), 250,
         {index(0, 2), index(0, 3), index(1, 2), index(1, 3)}, dApart},
        {"two runs on a frame", weightsOf({{0, 3.0}, {1, 1.0}}), 100,
         {index(0, 1), index(0, 2), index(1, 1), index(1, 2)}, dApart},
        {"two runs of one frame each", weightsOf({{0, 1.0}, {1, 3.0}}), 300, {index(0, 3), index(1, 3)}, dApart},
        // Each run at its own share between its frames: 2.5 and 1001.25, whichever frame comes first.
        {"runs at other shares of their frames", weightsOf({{0, 1.0}, {2, 1.0}}), 250,
         {index(0, 2), index(0, 3), index(2, 1), index(2, 2)}, 0.5 * (1001.25 - 2.5)},
        {"equal weights", weightsOf({{0, 1.0}, {1, 1.0}}), 150, {index(0, 1), index(0, 2), index(1, 1), index(1, 2)},
         500.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        select(c.weights, c.time);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return !m_pRenderer->isBuffering() && m_pRenderer->resultMap().keys() == c.keys &&
                       m_pRenderer->resultQuantity() == quiravelRenderer::QuantitySpread;
            },
            10000));
        EXPECT_NEAR(resultVoxel(), c.expected, 1e-5 * c.expected);
        if (c.expected == 0.0)
            EXPECT_EQ(resultVoxel(), 0.0f);
        EXPECT_EQ(m_pRenderer->resultMaximum(), double(resultVoxel())); // every voxel alike
        EXPECT_TRUE(slotsIdle());
    }

    m_pRenderer->setQuantity(quiravelRenderer::QuantityMean);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !m_pRenderer->isBuffering() && m_pRenderer->resultQuantity() == quiravelRenderer::QuantityMean; },
        10000));
    // Runs at 1.5 and 1001.5, equal weights.
    EXPECT_FLOAT_EQ(resultVoxel(), 0.25f * (testVoxel(0, 0, 1) + testVoxel(0, 0, 2) + testVoxel(1, 0, 1) +
                                            testVoxel(1, 0, 2)));
    EXPECT_EQ(m_pRenderer->resultMaximum(), 0.0);
    EXPECT_EQ(quantities.count(), 2);
    EXPECT_TRUE(slotsIdle());
}

// A run whose other frame cannot be read enters with the frame it has, and its slot is not
// held back.
TEST_F(RendererHost, ASpreadRunMissingAFrameEntersWithTheOneItHas)
{
    quiravelTestRunSpec spec = stepRun("a", 0);
    spec.cacheType = QStringLiteral("OneFilePerFrame");
    addRun(spec);
    addRun(stepRun("b", 1));
    ASSERT_TRUE(QFile::remove(QDir(m_dir.filePath("a")).filePath(perFrameCacheName("a", 4)))); // time 300
    m_pRenderer->setQuantity(quiravelRenderer::QuantitySpread);
    select(weightsOf({{0, 1.0}, {1, 1.0}}), 250);
    const QList<quiravelDataIndex> keys = {quiravelDataIndex(0, 0, 2), quiravelDataIndex(0, 0, 3),
                                           quiravelDataIndex(1, 0, 2), quiravelDataIndex(1, 0, 3)};
    ASSERT_TRUE(waitForResult(keys));
    // Run a: frame 200 alone (2) with weight 0.25; run b: 1002.5 with weight 0.5.
    EXPECT_NEAR(resultVoxel(), 1000.5 * std::sqrt(1.0 / 3.0 * 2.0 / 3.0), 1e-3);
    const quiravelCudaBufferContext *pSlots = m_environment.cudaBuffer()->context();
    for (unsigned int i = 0; i < pSlots->uSlotCount; ++i)
        if (int(i) != m_pRenderer->resultSlot())
            EXPECT_EQ(pSlots->pSlots[i].iUseCount, 0) << "slot " << i;
}

TEST_F(RendererHost, ATimeChangeDuringAPassGetsAPassOfItsOwn)
{
    addRun(stepRun("a", 0));
    select(weightsOf({{0, 1.0}}), 250);
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_pRenderer->isBuffering(); }, 10000));

    m_pRenderer->setCurrentTime(100);
    m_pRenderer->updateBuffer();
    ASSERT_TRUE(m_pRenderer->isBuffering());
    m_pRenderer->setCurrentTime(0); // arrives while the pass for 100 is under way
    ASSERT_TRUE(waitForResult({quiravelDataIndex(0, 0, 0), quiravelDataIndex(0, 0, 1)}));
    EXPECT_NEAR(m_pRenderer->resultMap().value(quiravelDataIndex(0, 0, 0)), 1.0, 1e-12);
    EXPECT_FLOAT_EQ(resultVoxel(), testVoxel(0, 0, 0));
}

TEST_F(RendererHost, AFrameThatCannotBeReadIsLeftOutWithoutRetrying)
{
    quiravelTestRunSpec spec = stepRun("a", 0);
    spec.cacheType = QStringLiteral("OneFilePerFrame");
    addRun(spec);
    ASSERT_TRUE(QFile::remove(QDir(m_dir.filePath("a")).filePath(perFrameCacheName("a", 4)))); // time 300
    select(weightsOf({{0, 1.0}}), 250);
    ASSERT_TRUE(waitForResult(frames23));
    EXPECT_FLOAT_EQ(resultVoxel(), 0.5f * testVoxel(0, 0, 2));

    const int iPasses = m_pRenderer->passCount();
    settle();
    EXPECT_FALSE(m_pRenderer->isBuffering());
    EXPECT_EQ(m_pRenderer->passCount(), iPasses);

    // A change of the inputs tries again.
    m_environment.setCurrentTime(200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_pRenderer->isBuffering() && resultVoxel() == testVoxel(0, 0, 2); },
                                10000));
    EXPECT_EQ(m_pRenderer->passCount(), iPasses + 1);
}

TEST_F(RendererHost, WithEverySlotTakenAPassIsTriedAgainOnceSlotsAreFree)
{
    // Every slot is taken before the renderer's first pass: neither the volumes nor the
    // result find one.
    m_environment.dataModel()->addSequence(writeTestRun(m_dir.path(), stepRun("a", 0)));
    quiravelCudaBuffer *pStore = m_environment.cudaBuffer();
    std::vector<int> taken;
    for (int iSlot; (iSlot = pStore->acquireSlot(quiravelDataIndex(100, 0, int(taken.size())))) >= 0;)
        taken.push_back(iSlot);
    ASSERT_EQ(taken.size(), size_t(pStore->slotCount()));

    select(weightsOf({{0, 1.0}}), 100);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_pRenderer->passCount() >= 1 && !m_pRenderer->isBuffering(); }, 10000));
    // The next attempt waits for a slot to come free instead of reading the volumes again and
    // again meanwhile.
    QTest::qWait(200);
    EXPECT_EQ(m_pRenderer->passCount(), 1);
    EXPECT_TRUE(m_pRenderer->resultMap().isEmpty());
    EXPECT_EQ(m_pRenderer->resultSlot(), -1);
    for (int iSlot : taken) {
        pStore->finishWrite(iSlot);
        pStore->releaseSlot(iSlot);
    }
    ASSERT_TRUE(waitForResult({quiravelDataIndex(0, 0, 1), quiravelDataIndex(0, 0, 2)}));
    EXPECT_GE(m_pRenderer->resultSlot(), 0);
    EXPECT_FLOAT_EQ(resultVoxel(), testVoxel(0, 0, 1));
}

TEST_F(RendererHost, ABlendOfMoreVolumesThanFreeSlotsGoesInRoundsAndMissesNone)
{
    // Three runs between two frames: six volumes, and besides the result only two free slots
    // (a store sized for a small memory budget, or thumbnails holding the rest).
    const QStringList names = {"a", "b", "c"};
    for (int r = 0; r < names.size(); ++r)
        addRun(stepRun(names[r], float(r)));
    // The first run's own pass reserves the result slot.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_pRenderer->resultSlot() >= 0 && !m_pRenderer->isBuffering(); }, 10000));
    quiravelCudaBuffer *pStore = m_environment.cudaBuffer();
    std::vector<int> taken;
    for (int iSlot; int(pStore->idleSlotCount()) > 2 &&
                    (iSlot = pStore->acquireSlot(quiravelDataIndex(100, 0, int(taken.size())))) >= 0;)
        taken.push_back(iSlot);

    select(weightsOf({{0, 1.0}, {1, 1.0}, {2, 1.0}}), 250);
    QList<quiravelDataIndex> keys;
    for (int r = 0; r < names.size(); ++r)
        keys += {quiravelDataIndex(r, 0, 2), quiravelDataIndex(r, 0, 3)};
    ASSERT_TRUE(waitForResult(keys));
    float fExpected = 0.0f;
    for (int r = 0; r < names.size(); ++r)
        fExpected += float(1.0 / 3.0 * 0.5) * testVoxel(float(r), 0, 2) + float(1.0 / 3.0 * 0.5) * testVoxel(float(r), 0, 3);
    EXPECT_NEAR(resultVoxel(), fExpected, 1e-5f * std::abs(fExpected));
    // Every host volume went back, and every slot of the blend is idle again.
    quiravelDataCacheEntry entry;
    for (const quiravelDataIndex &index : keys) {
        ASSERT_TRUE(m_environment.dataModel()->residentEntry(index, &entry));
        EXPECT_EQ(entry.refCount, 0);
    }
    EXPECT_EQ(pStore->idleSlotCount(), 2u);
    for (int iSlot : taken) {
        pStore->finishWrite(iSlot);
        pStore->releaseSlot(iSlot);
    }
}

// The spread of three runs in rounds: with two free slots each run's frames blend together;
// with one, a run's first frame cannot wait for its second (nothing else would give a slot
// back), so the frames enter one by one and the pass still ends. Every slot is idle after it.
TEST_F(RendererHost, ASpreadInRoundsEndsWhateverTheFreeSlots)
{
    const QStringList names = {"a", "b", "c"};
    for (int r = 0; r < names.size(); ++r)
        addRun(stepRun(names[r], float(r)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_pRenderer->resultSlot() >= 0 && !m_pRenderer->isBuffering(); }, 10000));
    m_pRenderer->setQuantity(quiravelRenderer::QuantitySpread);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_pRenderer->isBuffering(); }, 10000));
    quiravelCudaBuffer *pStore = m_environment.cudaBuffer();
    // Frames not blended before, so that each must be uploaded into a free slot.
    const struct {
        unsigned int free;
        int time, frame;
    } cases[] = {{2u, 250, 2}, {1u, 50, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.free);
        std::vector<int> taken;
        for (int iSlot; pStore->idleSlotCount() > c.free &&
                        (iSlot = pStore->acquireSlot(quiravelDataIndex(100, 0, int(taken.size())))) >= 0;)
            taken.push_back(iSlot);
        QList<quiravelDataIndex> keys;
        for (int r = 0; r < names.size(); ++r)
            keys += {quiravelDataIndex(r, 0, c.frame), quiravelDataIndex(r, 0, c.frame + 1)};
        // Runs 1000 apart with equal weights: 1000 x sqrt(2/3); the frames' own spread of 0.5
        // (when they enter apart) is below float's resolution here.
        select(weightsOf({{0, 1.0}, {1, 1.0}, {2, 1.0}}), c.time);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return !m_pRenderer->isBuffering() && m_pRenderer->resultMap().keys() == keys &&
                       m_pRenderer->resultQuantity() == quiravelRenderer::QuantitySpread;
            },
            10000));
        EXPECT_NEAR(resultVoxel(), 1000.0 * std::sqrt(2.0 / 3.0), 1e-3);
        EXPECT_EQ(pStore->idleSlotCount(), c.free);
        for (int iSlot : taken) {
            pStore->finishWrite(iSlot);
            pStore->releaseSlot(iSlot);
        }
    }
}

TEST_F(RendererHost, TheNextResultWaitsForTheRenderThatReadsTheLastOne)
{
    addRun(stepRun("a", 0));
    select(weightsOf({{0, 1.0}}), 250);
    ASSERT_TRUE(waitForResult(frames23));

    // A ray cast of the result still under way on another stream, as far as the GPU knows.
    quiravelCudaStream renderStream;
    QSemaphore gate;
    struct Opener
    {
        QSemaphore &gate;
        ~Opener() { gate.release(); }
    } opener{gate};
    ASSERT_EQ(cudaLaunchHostFunc(
                  renderStream.stream(), [](void *p) { static_cast<QSemaphore *>(p)->acquire(); }, &gate),
              cudaSuccess);
    ASSERT_EQ(cudaEventRecord(m_pRenderer->renderDoneEvent(), renderStream.stream()), cudaSuccess);

    m_environment.setCurrentTime(200);
    // The blends are done; the copy into the result slot is held back.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return m_pRenderer->isBuffering() && m_pRenderer->bufferingStream()->pendingCount() == 1; }, 10000));
    settle(); // (a synchronous read of the slot would wait for the gate too)
    EXPECT_TRUE(m_pRenderer->isBuffering());
    EXPECT_EQ(m_pRenderer->bufferingStream()->pendingCount(), 1);
    EXPECT_NEAR(m_pRenderer->resultMap().value(frames23[0]), 0.5, 1e-12);

    gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_pRenderer->isBuffering(); }, 10000));
    EXPECT_FLOAT_EQ(resultVoxel(), testVoxel(0, 0, 2));
    EXPECT_NEAR(m_pRenderer->resultMap().value(frames23[0]), 1.0, 1e-12);
}

// Holds a stream's work until released, and releases it when the test ends. A synchronous
// CUDA call in the GUI thread would wait for it for ever: after 3 s it lets go by itself.
struct HeldStream
{
    explicit HeldStream(cudaStream_t stream)
    {
        cudaLaunchHostFunc(stream, &quiravelStreamLatch::wait, &latch);
        safety = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!cv.wait_for(lock, std::chrono::seconds(3), [this] { return bDone; }))
                latch.release();
        });
    }
    ~HeldStream()
    {
        latch.release();
        {
            std::lock_guard<std::mutex> lock(mutex);
            bDone = true;
        }
        cv.notify_all();
        safety.join();
    }
    quiravelStreamLatch latch;
    std::mutex mutex;
    std::condition_variable cv;
    bool bDone = false;
    std::thread safety;
};

TEST_F(RendererHost, NoRayCastReadsTheResultSlotWhileABlendIsCopiedIntoIt)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    ASSERT_NO_FATAL_FAILURE(showFirstPicture(2));

    // The next pass queues its blends and the copy into the result slot; they wait here.
    HeldStream held(m_pRenderer->bufferingStream()->stream());
    m_environment.setCurrentTime(200);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return m_pRenderer->isBuffering() && m_pRenderer->bufferingStream()->isPolling(); }, 10000));
    // A camera move meanwhile: its cast would read the slot while the copy writes it.
    const int iRenders = m_pRenderer->renderCount();
    m_pViewer->setModelViewMatrix(quiravelObliqueModelView(3));
    QTest::qWait(50);
    EXPECT_EQ(m_pRenderer->renderCount(), iRenders);
    EXPECT_TRUE(m_pRenderer->isRenderRequested()); // served once the copy has ended

    held.latch.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && m_pRenderer->renderCount() > iRenders; }, 10000));
    EXPECT_FLOAT_EQ(resultVoxel(), testVoxel(0, 0, 2));
}

// OpenGL passes leave the result slot as it was: the first ray cast after a switch back must
// wait for a pass that fills it, not show the blend the slot held from before.
TEST_F(RendererHost, TheFirstRayCastAfterASwitchFromOpenGLShowsTheCurrentBlend)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    ASSERT_NO_FATAL_FAILURE(showFirstPicture(2));
    const std::vector<unsigned int> at250 = shownPixels();

    m_pRenderer->setRenderModeToOpenGL();
    m_environment.setCurrentTime(0);
    const QList<quiravelDataIndex> frames01 = {quiravelDataIndex(0, 0, 0), quiravelDataIndex(0, 0, 1)};
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return m_pRenderer->activeRenderMode() == quiravelRenderer::RenderModeOpenGL && settled() &&
                   m_pRenderer->resultMap().keys() == frames01 && m_pRenderer->openGL()->lastSliceCount() > 0;
        },
        10000));
    EXPECT_FLOAT_EQ(resultVoxel(), 0.5f * testVoxel(0, 0, 2) + 0.5f * testVoxel(0, 0, 3)); // still the old blend

    // The CUDA pass's copy is held; every ray cast's picture is kept as it ends.
    std::vector<std::vector<unsigned int>> casts;
    QObject::connect(m_pRenderer->renderingStream(), &quiravelCudaStream::finished, m_pRenderer,
                     [&] { casts.push_back(shownPixels()); });
    {
        HeldStream held(m_pRenderer->bufferingStream()->stream());
        m_pRenderer->setRenderModeToCuda();
        QTest::qWait(50);
        EXPECT_TRUE(casts.empty());
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return settled() && !casts.empty() && m_pRenderer->resultMap().keys() == frames01; }, 10000));
    EXPECT_FLOAT_EQ(resultVoxel(), testVoxel(0, 0, 0));
    const std::vector<unsigned int> last = shownPixels();
    EXPECT_NE(last, at250);
    EXPECT_EQ(casts.front(), last);
}

// A pass under way when a new load clears the model ends after it: what it blended from the
// old runs is dropped, and a pass for the new runs follows with the same weights and time.
TEST_F(RendererHost, APassOfTheOldRunsThatEndsAfterALoadIsDropped)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    ASSERT_NO_FATAL_FAILURE(showFirstPicture(3));

    HeldStream held(m_pRenderer->bufferingStream()->stream());
    m_environment.setCurrentTime(200);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return m_pRenderer->isBuffering() && m_pRenderer->bufferingStream()->isPolling(); }, 10000));
    // The load: the slots are allocated again, which waits for the held work.
    quiravelDataModel *pModel = m_environment.dataModel();
    QObject::connect(pModel, &quiravelDataModel::cleared, m_pRenderer, [&] { held.latch.release(); });
    QTemporaryDir other;
    quiravelTestRunSpec spec = stepRun("b", 7);
    spec.width = spec.height = spec.depth = 3;
    pModel->clear();
    ASSERT_EQ(pModel->addSequence(writeTestRun(other.path(), spec)), 0);
    EXPECT_TRUE(m_pRenderer->resultMap().isEmpty());
    EXPECT_EQ(m_pRenderer->displayedTexture(), 0u); // the old picture goes at once

    const int iPasses = m_pRenderer->passCount();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return settled() && m_pRenderer->passCount() > iPasses && m_pRenderer->displayedTexture() != 0; },
        10000));
    EXPECT_EQ(m_pRenderer->resultMap().keys(), frames23);
    EXPECT_FLOAT_EQ(resultVoxel(), testVoxel(7, 0, 2)); // time 200 of the new run
    const quiravelCudaBufferSlot &slot = m_environment.cudaBuffer()->context()->pSlots[m_pRenderer->resultSlot()];
    EXPECT_EQ(slot.iUseCount, -1);
    EXPECT_EQ(slot.iKey, -1);
}

TEST_F(RendererHost, AModeSwitchTakesEffectWithTheNextPass)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    addRun(stepRun("a", 0));
    show(quiravelRampLookupTable());
    m_pViewer->setProjectionMatrix(quiravelPerspective(160, 120));
    m_pViewer->setModelViewMatrix(quiravelObliqueModelView(2));
    select(weightsOf({{0, 1.0}}), 250);
    ASSERT_TRUE(waitForResult(frames23));

    m_pRenderer->setCurrentTime(100);
    m_pRenderer->updateBuffer();
    ASSERT_TRUE(m_pRenderer->isBuffering());
    m_pRenderer->setRenderModeToOpenGL();
    EXPECT_EQ(m_pRenderer->activeRenderMode(), quiravelRenderer::RenderModeCuda); // the pass under way keeps it
    EXPECT_EQ(m_pRenderer->requestedRenderMode(), quiravelRenderer::RenderModeOpenGL);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return m_pRenderer->activeRenderMode() == quiravelRenderer::RenderModeOpenGL &&
                   !m_pRenderer->isBuffering() && m_pRenderer->openGL()->lastSliceCount() > 0;
        },
        10000));

    // The slices are drawn from the blend, handed over through the pixel buffer.
    m_pViewer->makeCurrent();
    auto *pGL = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_0>(QOpenGLContext::currentContext());
    ASSERT_TRUE(pGL);
    float voxels[8] = {};
    pGL->glBindTexture(GL_TEXTURE_3D, m_pRenderer->openGL()->volumeTexture());
    pGL->glGetTexImage(GL_TEXTURE_3D, 0, GL_RED, GL_FLOAT, voxels);
    pGL->glBindTexture(GL_TEXTURE_3D, 0);
    m_pViewer->doneCurrent();
    for (float fVoxel : voxels)
        EXPECT_FLOAT_EQ(fVoxel, testVoxel(0, 0, 1));
}

// Slices drawn one per turn of the event loop, as a large view in software gets them.
class RendererSlicesInPieces : public RendererHost
{
protected:
    RendererSlicesInPieces() { qputenv("QUIRAVEL_SLICE_PIECE_MS", "0"); }
    ~RendererSlicesInPieces() override { qunsetenv("QUIRAVEL_SLICE_PIECE_MS"); }
};

// A playback whose frames are blended faster than their slices are drawn: pictures are
// finished and shown all the same, of frames the playback went through; some frames are
// dropped, never all of them.
TEST_F(RendererSlicesInPieces, APlaybackFasterThanTheSlicesStillShowsPictures)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    addRun(stepRun("a", 0));
    show(quiravelRampLookupTable());
    m_pViewer->setProjectionMatrix(quiravelPerspective(160, 120));
    m_pViewer->setModelViewMatrix(quiravelObliqueModelView(2));
    m_pRenderer->setRenderModeToOpenGL();
    select(weightsOf({{0, 1.0}}), 250);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && m_pRenderer->shownCount() > 0; }, 10000));
    ASSERT_GT(m_pRenderer->openGL()->lastSliceCount(), 8); // several turns per picture

    // Whenever no blend is under way, the next frame.
    const int iShownBefore = m_pRenderer->shownCount(), iPassesBefore = m_pRenderer->passCount();
    int iTime = 250, iBlendsDuringSlices = 0;
    bool bWasBuffering = false;
    QElapsedTimer timer;
    timer.start();
    while (m_pRenderer->shownCount() < iShownBefore + 3 && timer.elapsed() < 10000) {
        QCoreApplication::processEvents();
        const bool bBuffering = m_pRenderer->isBuffering();
        if (bWasBuffering && !bBuffering && m_pRenderer->openGL()->isRenderUnderWay())
            ++iBlendsDuringSlices;
        bWasBuffering = bBuffering;
        if (!bBuffering) {
            iTime = iTime >= 290 ? 10 : iTime + 10;
            m_environment.setCurrentTime(iTime);
        }
    }
    EXPECT_GE(m_pRenderer->shownCount(), iShownBefore + 3);
    EXPECT_GT(iBlendsDuringSlices, 3); // new volumes came while pictures were drawn
    EXPECT_GT(m_pRenderer->passCount() - iPassesBefore, m_pRenderer->shownCount() - iShownBefore);
}

TEST_F(RendererHost, APictureFollowsTheViewportSize)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    addRun(stepRun("a", 0));
    show(quiravelRampLookupTable());
    select(weightsOf({{0, 1.0}}), 250);
    ASSERT_TRUE(waitForResult(frames23));
    const auto pictureSize = [&] {
        m_pViewer->makeCurrent();
        auto *pGL = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_0>(QOpenGLContext::currentContext());
        GLint iWidth = 0, iHeight = 0;
        pGL->glBindTexture(GL_TEXTURE_2D, m_pRenderer->displayedTexture());
        pGL->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &iWidth);
        pGL->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &iHeight);
        pGL->glBindTexture(GL_TEXTURE_2D, 0);
        m_pViewer->doneCurrent();
        return QSize(iWidth, iHeight);
    };
    const auto devicePixels = [&](int iWidth, int iHeight) {
        const qreal dRatio = m_pViewer->devicePixelRatioF();
        return QSize(qRound(iWidth * dRatio), qRound(iHeight * dRatio));
    };
    for (const QSize &size : {QSize(200, 100), QSize(100, 200)}) {
        m_pViewer->resize(size);
        const QSize expected = devicePixels(size.width(), size.height());
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return m_pRenderer->displayedTexture() != 0 && !m_pRenderer->isRendering() &&
                       !m_pRenderer->isRenderRequested() && pictureSize() == expected;
            },
            10000))
            << size.width() << " x " << size.height();
    }
}

// The picture of the blend of two generated runs, as the ray caster alone draws the blend
// computed here.
TEST_F(RendererHost, ShowsTheBlendOfTwoRunsAsTheRayCasterDrawsIt)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    quiravelEnsembleSpec spec = smallEnsemble(m_dir.filePath("ensemble"), 2, 3, 24);
    QString sError;
    ASSERT_TRUE(writeEnsemble(spec, sError)) << sError.toStdString();
    QList<quiravelCacheDescription> runs;
    for (int iRun = 0; iRun < 2; ++iRun) {
        quiravelCacheDescription run;
        const QString sRunDir = QDir(spec.outDir).filePath(QString::number(iRun));
        ASSERT_TRUE(quiravelCacheDescription::read(QDir(sRunDir).filePath(runBaseName(iRun) + ".xml"), run));
        m_environment.dataModel()->addSequence(run);
        runs.append(run);
    }
    QCoreApplication::processEvents();
    const QVector<float> table = quiravelRampLookupTable();
    show(table);
    m_pViewer->setProjectionMatrix(quiravelPerspective(160, 120));
    m_pViewer->setModelViewMatrix(quiravelObliqueModelView(24));
    const int iTime = spec.startTime + spec.timePerFrame / 2;
    select(weightsOf({{0, 3.0}, {1, 1.0}}), iTime);
    const QList<quiravelDataIndex> keys = {quiravelDataIndex(0, 0, 0), quiravelDataIndex(0, 0, 1),
                                           quiravelDataIndex(1, 0, 0), quiravelDataIndex(1, 0, 1)};
    ASSERT_TRUE(waitForResult(keys));
    // The picture of that result is on the screen once no render is under way or asked for.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return m_pRenderer->displayedTexture() != 0 && !m_pRenderer->isRendering() &&
                   !m_pRenderer->isRenderRequested() && !m_pRenderer->isBuffering();
        },
        10000));

    // The reference: the same weights applied here to the volumes read straight from the files.
    const size_t uVoxels = 24 * 24 * 24;
    std::vector<float> blend(uVoxels, 0.0f);
    const float weights[4] = {0.375f, 0.375f, 0.125f, 0.125f};
    quiravelDataModel *pModel = m_environment.dataModel();
    QList<quiravelDataRequest> requests = pModel->requests(keys);
    quiravelRecordingTask task(pModel, requests);
    task.setAutoDelete(false);
    task.run();
    ASSERT_EQ(task.indices().size(), 4);
    bool bFirst = true;
    for (int i = 0; i < 4; ++i) {
        const float *pVolume = static_cast<const float *>(task.buffers().at(i));
        const float fWeight = weights[keys.indexOf(task.indices().at(i))];
        for (size_t v = 0; v < uVoxels; ++v)
            blend[v] = bFirst ? pVolume[v] * fWeight : blend[v] + pVolume[v] * fWeight;
        bFirst = false;
        pModel->release(task.indices().at(i));
    }
    quiravelCudaBuffer store;
    ASSERT_TRUE(store.allocate(24, 24, 24));
    const int iSlot = store.acquireSlot(quiravelDataIndex(0, 0, 0));
    store.upload(iSlot, blend.data(), nullptr);
    store.finishWrite(iSlot);
    quiravelCudaRenderer caster;
    caster.setMatrix(quiravelPerspective(160, 120) * quiravelObliqueModelView(24));
    caster.setBoundingBox(QVector3D(0, 0, 0), QVector3D(24, 24, 24));
    caster.setScaleBias(runs[0].densityScale, runs[0].opacityInputBias);
    caster.setTransferFunction(reinterpret_cast<const float4 *>(table.constData()), table.size() / 4);
    std::vector<unsigned int> expected(160 * 120, 0u);
    unsigned int *pPixels = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void **>(&pPixels), expected.size() * 4), cudaSuccess);
    ASSERT_EQ(caster.render(&store, iSlot, pPixels, 160, 120, nullptr), cudaSuccess);
    cudaMemcpy(expected.data(), pPixels, expected.size() * 4, cudaMemcpyDeviceToHost);
    cudaFree(pPixels);

    // The picture the renderer shows, read back from its texture.
    m_pViewer->makeCurrent();
    auto *pGL = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_0>(QOpenGLContext::currentContext());
    ASSERT_TRUE(pGL);
    std::vector<unsigned int> shown(160 * 120, 0u);
    pGL->glBindTexture(GL_TEXTURE_2D, m_pRenderer->displayedTexture());
    pGL->glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, shown.data());
    pGL->glBindTexture(GL_TEXTURE_2D, 0);
    m_pViewer->doneCurrent();
    int iLargest = 0, iLit = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
        for (int iShift = 0; iShift < 32; iShift += 8)
            iLargest = std::max(iLargest, std::abs(int((shown[i] >> iShift) & 0xff) -
                                                   int((expected[i] >> iShift) & 0xff)));
        iLit += (expected[i] >> 24) > 16;
    }
    EXPECT_LE(iLargest, 1);
    EXPECT_GT(iLit, 160 * 120 / 50); // the blend is visible, not an empty picture

    // Where the volume leaves the picture empty, the outline of the dominant run's box shows.
    const QImage picture = m_pViewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(picture.size(), QSize(160, 120));
    int iOutline = 0;
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 160; ++x) {
            const QRgb rgb = picture.pixel(x, 119 - y); // the texture's rows run bottom up
            iOutline += (expected[y * 160 + x] >> 24) == 0 && qRed(rgb) + qGreen(rgb) + qBlue(rgb) > 300;
        }
    }
    EXPECT_GT(iOutline, 400);
}

// A camera drag, with a frame time so short that every cast while moving is as small as it
// may be: the pictures during the drag are small, the one after the release has the view's
// size, and a preset's change is drawn at full size at once.
class RendererWhileMoving : public RendererHost
{
protected:
    RendererWhileMoving() { qputenv("QUIRAVEL_MOVING_FRAME_MS", "0.001"); }
    ~RendererWhileMoving() override { qunsetenv("QUIRAVEL_MOVING_FRAME_MS"); }
};

TEST_F(RendererWhileMoving, TheCameraMovesOnSmallImagesAndStopsOnTheFullPicture)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    ASSERT_NO_FATAL_FAILURE(showFirstPicture(2));
    auto *pInteractor = new quiravelInteractor;
    m_pViewer->addInteractor(pInteractor);
    m_environment.setReady(true);
    const QSize full = m_pViewer->size() * m_pViewer->devicePixelRatio();
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && m_pRenderer->displayedImageSize() == full; }, 10000));
    EXPECT_FALSE(m_pRenderer->isDisplayedCoarse());
    EXPECT_GT(m_pRenderer->castCost().dNanosecondsPerPixel, 0.0);
    const QSize small = quiravelMovingImageSize(full, m_pRenderer->castCost().dNanosecondsPerPixel, 0.0);
    ASSERT_LT(small.width(), full.width());

    // Whatever each cast shows, as it ends.
    QList<QSize> sizes;
    QObject::connect(m_pRenderer->renderingStream(), &quiravelCudaStream::finished, m_pRenderer,
                     [&] { sizes.append(m_pRenderer->displayedImageSize()); });
    sendMouse(m_pViewer.get(), QEvent::MouseButtonPress, Qt::LeftButton, {80, 60});
    EXPECT_TRUE(m_pRenderer->isMoving());
    for (int iStep = 1; iStep <= 3; ++iStep) {
        const int iShown = m_pRenderer->shownCount();
        sendMouse(m_pViewer.get(), QEvent::MouseMove, Qt::NoButton, {80 + 10 * iStep, 60});
        ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && m_pRenderer->shownCount() > iShown; }, 10000));
        EXPECT_TRUE(m_pRenderer->isDisplayedCoarse()) << iStep;
        EXPECT_EQ(m_pRenderer->displayedImageSize(), small) << iStep;
    }
    // The small picture covers the whole view.
    const QImage during = m_pViewer->grabFramebuffer();
    sendMouse(m_pViewer.get(), QEvent::MouseButtonRelease, Qt::LeftButton, {110, 60});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_pRenderer->isMoving() && settled() && !m_pRenderer->isDisplayedCoarse(); },
                                10000));
    EXPECT_EQ(m_pRenderer->displayedImageSize(), full);
    EXPECT_EQ(sizes.last(), full);
    EXPECT_EQ(sizes.count(full), 1) << "only the picture after the release is full";
    const QImage after = m_pViewer->grabFramebuffer();
    int iLitDuring = 0, iLitAfter = 0;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x) {
            iLitDuring += qRed(during.pixel(x, y)) > 0 && qRed(during.pixel(x, y)) < 200;
            iLitAfter += qRed(after.pixel(x, y)) > 0 && qRed(after.pixel(x, y)) < 200;
        }
    EXPECT_GT(iLitDuring, iLitAfter / 2);

    // A preset turns the camera in one step: no small picture.
    sizes.clear();
    pInteractor->changeViewPointFromButtons(4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && !sizes.isEmpty(); }, 10000));
    EXPECT_EQ(sizes, QList<QSize>({full}));
}

// The spread of two generated runs in both paths: the ray caster's picture is the picture of
// the spread computed here, over its own range, and the slices get the same volume; the
// shown range says what is on screen.
TEST_F(RendererHost, BothPathsShowTheSpreadOverItsOwnRange)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    quiravelEnsembleSpec spec = smallEnsemble(m_dir.filePath("ensemble"), 2, 3, 24);
    QString sError;
    ASSERT_TRUE(writeEnsemble(spec, sError)) << sError.toStdString();
    QList<quiravelCacheDescription> runs;
    for (int iRun = 0; iRun < 2; ++iRun) {
        quiravelCacheDescription run;
        const QString sRunDir = QDir(spec.outDir).filePath(QString::number(iRun));
        ASSERT_TRUE(quiravelCacheDescription::read(QDir(sRunDir).filePath(runBaseName(iRun) + ".xml"), run));
        m_environment.dataModel()->addSequence(run);
        runs.append(run);
    }
    QCoreApplication::processEvents();
    const QVector<float> table = quiravelRampLookupTable();
    show(table);
    m_pViewer->setProjectionMatrix(quiravelPerspective(160, 120));
    m_pViewer->setModelViewMatrix(quiravelObliqueModelView(24));
    QSignalSpy ranges(m_pRenderer, &quiravelRenderer::shownRangeChanged);
    m_pRenderer->setQuantity(quiravelRenderer::QuantitySpread);
    const int iTime = spec.startTime + spec.timePerFrame / 4;
    select(weightsOf({{0, 3.0}, {1, 1.0}}), iTime);
    const QList<quiravelDataIndex> keys = {quiravelDataIndex(0, 0, 0), quiravelDataIndex(0, 0, 1),
                                           quiravelDataIndex(1, 0, 0), quiravelDataIndex(1, 0, 1)};
    const auto shown = [&](quiravelRenderer::RenderMode eMode) {
        return QTest::qWaitFor(
            [&] {
                return m_pRenderer->resultMap().keys() == keys && settled() && m_pRenderer->displayedTexture() != 0 &&
                       m_pRenderer->activeRenderMode() == eMode &&
                       m_pRenderer->shownRange().quantity == quiravelRenderer::QuantitySpread;
            },
            10000);
    };
    ASSERT_TRUE(shown(quiravelRenderer::RenderModeCuda));

    // The reference: the runs' time blends and their spread (run weights 3 : 1).
    const size_t uVoxels = 24 * 24 * 24;
    quiravelDataModel *pModel = m_environment.dataModel();
    quiravelRecordingTask task(pModel, pModel->requests(keys));
    task.setAutoDelete(false);
    task.run();
    ASSERT_EQ(task.indices().size(), 4);
    std::vector<double> x[2] = {std::vector<double>(uVoxels, 0.0), std::vector<double>(uVoxels, 0.0)};
    for (int i = 0; i < 4; ++i) {
        const quiravelDataIndex index = task.indices().at(i);
        const double dTime = m_pRenderer->resultMap().value(index) / (index.getSequence() == 0 ? 0.75 : 0.25);
        const float *pVolume = static_cast<const float *>(task.buffers().at(i));
        for (size_t v = 0; v < uVoxels; ++v)
            x[index.getSequence()][v] += dTime * pVolume[v];
        pModel->release(index);
    }
    std::vector<float> spread(uVoxels);
    float fLargest = 0.0f;
    for (size_t v = 0; v < uVoxels; ++v) {
        spread[v] = float(std::sqrt(0.75 * 0.25) * std::abs(x[0][v] - x[1][v]));
        fLargest = std::max(fLargest, spread[v]);
    }
    ASSERT_GT(fLargest, 0.0f);
    const quiravelRenderer::ShownRange range = m_pRenderer->shownRange();
    EXPECT_NEAR(range.dMaximum, fLargest, 1e-5 * fLargest);
    EXPECT_DOUBLE_EQ(range.dScale, 1.0 / range.dMaximum);
    EXPECT_DOUBLE_EQ(range.dBias, runs[0].opacityInputBias);
    // The first picture may be of the mean, from before the weights were set.
    ASSERT_GE(ranges.count(), 1);
    const int iRanges = ranges.count();
    EXPECT_TRUE(ranges.last().at(0).value<quiravelRenderer::ShownRange>() == range);

    quiravelCudaBuffer store;
    ASSERT_TRUE(store.allocate(24, 24, 24));
    const int iSlot = store.acquireSlot(quiravelDataIndex(0, 0, 0));
    store.upload(iSlot, spread.data(), nullptr);
    store.finishWrite(iSlot);
    quiravelCudaRenderer caster;
    caster.setMatrix(quiravelPerspective(160, 120) * quiravelObliqueModelView(24));
    caster.setBoundingBox(QVector3D(0, 0, 0), QVector3D(24, 24, 24));
    caster.setScaleBias(1.0 / fLargest, runs[0].opacityInputBias);
    caster.setTransferFunction(reinterpret_cast<const float4 *>(table.constData()), table.size() / 4);
    std::vector<unsigned int> expected(160 * 120, 0u);
    unsigned int *pPixels = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void **>(&pPixels), expected.size() * 4), cudaSuccess);
    ASSERT_EQ(caster.render(&store, iSlot, pPixels, 160, 120, nullptr), cudaSuccess);
    cudaMemcpy(expected.data(), pPixels, expected.size() * 4, cudaMemcpyDeviceToHost);
    cudaFree(pPixels);
    const std::vector<unsigned int> cast = shownPixels();
    ASSERT_EQ(cast.size(), expected.size());
    int iLargest = 0, iLit = 0;
    for (size_t i = 0; i < cast.size(); ++i) {
        for (int iShift = 0; iShift < 32; iShift += 8)
            iLargest = std::max(iLargest, std::abs(int((cast[i] >> iShift) & 0xff) - int((expected[i] >> iShift) & 0xff)));
        iLit += (expected[i] >> 24) > 16;
    }
    EXPECT_LE(iLargest, 1);
    EXPECT_GT(iLit, 160 * 120 / 50);

    // The slices draw the same volume.
    m_pRenderer->setRenderModeToOpenGL();
    ASSERT_TRUE(shown(quiravelRenderer::RenderModeOpenGL));
    m_pViewer->makeCurrent();
    auto *pGL = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_0>(QOpenGLContext::currentContext());
    ASSERT_TRUE(pGL);
    std::vector<float> voxels(uVoxels, -1.0f);
    pGL->glBindTexture(GL_TEXTURE_3D, m_pRenderer->openGL()->volumeTexture());
    pGL->glGetTexImage(GL_TEXTURE_3D, 0, GL_RED, GL_FLOAT, voxels.data());
    pGL->glBindTexture(GL_TEXTURE_3D, 0);
    m_pViewer->doneCurrent();
    size_t mismatches = 0;
    for (size_t v = 0; v < uVoxels; ++v)
        mismatches += !(std::abs(voxels[v] - spread[v]) <= 1e-5f * fLargest);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_TRUE(m_pRenderer->shownRange() == range);
    EXPECT_EQ(ranges.count(), iRanges);

    // Back to the mean: the run's own scale.
    m_pRenderer->setQuantity(quiravelRenderer::QuantityMean);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return settled() && m_pRenderer->shownRange().quantity == quiravelRenderer::QuantityMean; }, 10000));
    EXPECT_DOUBLE_EQ(m_pRenderer->shownRange().dScale, runs[0].densityScale);
    EXPECT_EQ(ranges.count(), iRanges + 1);
}

// Loads in a row in one viewer, each picture beside a fresh start on the same project: the
// same project again, then runs of another volume size, in both render modes.
TEST(RendererReload, EveryLoadShowsItsOwnVolumeInBothModes)
{
    if (!isXcb())
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    quiravelInitResources();
    useTestCommandChannel();
    QTemporaryDir dir;
    const QString sSmall = dir.filePath(QStringLiteral("small")), sLarge = dir.filePath(QStringLiteral("large"));
    QString sError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(sSmall, 2, 3, 16), sError)) << sError.toStdString();
    ASSERT_TRUE(writeEnsemble(smallEnsemble(sLarge, 2, 3, 24), sError)) << sError.toStdString();
    const QString sCurrent = QDir::currentPath(); // a load makes the project the current folder

    // The pictures after each load, read from the viewer.
    const auto pictures = [&](quiravelRenderer::RenderMode eMode, const QStringList &loads) {
        QList<QImage> result;
        quiravelEnvironment environment;
        quiravelViewerWidget viewer(&environment, nullptr);
        viewer.resize(160, 120);
        auto *pRenderer = new quiravelRenderer;
        viewer.addRenderer(pRenderer);
        viewer.setProjectionMatrix(quiravelPerspective(160, 120));
        viewer.setModelViewMatrix(quiravelObliqueModelView(20));
        pRenderer->setRenderMode(eMode);
        viewer.show();
        if (!QTest::qWaitForWindowExposed(&viewer))
            return result;
        const auto idle = [&] { return !environment.classifier()->isBusy(); };
        for (const QString &sLoad : loads) {
            if (!QTest::qWaitFor(idle, 30000)) // a load waits for the analysis, as the command does
                return result;
            const int iRenders = pRenderer->renderCount();
            environment.setDirectory(sLoad);
            const bool bShown = QTest::qWaitFor(
                [&] {
                    return !pRenderer->isBuffering() && !pRenderer->isRendering() && !pRenderer->isRenderRequested() &&
                           pRenderer->renderCount() > iRenders && pRenderer->displayedTexture() != 0;
                },
                10000);
            EXPECT_TRUE(bShown) << qPrintable(sLoad);
            if (eMode == quiravelRenderer::RenderModeCuda) {
                // Reserved again in the slots of this load.
                const quiravelCudaBufferContext *pSlots = environment.cudaBuffer()->context();
                EXPECT_GE(pRenderer->resultSlot(), 0);
                if (pRenderer->resultSlot() >= 0) {
                    EXPECT_EQ(pSlots->pSlots[pRenderer->resultSlot()].iUseCount, -1);
                    EXPECT_EQ(pSlots->pSlots[pRenderer->resultSlot()].iKey, -1);
                }
            }
            result.append(viewer.grabFramebuffer().convertToFormat(QImage::Format_RGB32));
        }
        QTest::qWaitFor(idle, 30000);
        return result;
    };
    const auto largestDifference = [](const QImage &a, const QImage &b) {
        if (a.size() != b.size())
            return 256;
        int iLargest = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                for (int iShift : {0, 8, 16})
                    iLargest = std::max(iLargest, std::abs(int((a.pixel(x, y) >> iShift) & 0xff) -
                                                           int((b.pixel(x, y) >> iShift) & 0xff)));
        return iLargest;
    };
    for (const quiravelRenderer::RenderMode eMode :
         {quiravelRenderer::RenderModeCuda, quiravelRenderer::RenderModeOpenGL}) {
        SCOPED_TRACE(eMode == quiravelRenderer::RenderModeCuda ? "CUDA" : "OpenGL");
        const QList<QImage> freshSmall = pictures(eMode, {sSmall});
        const QList<QImage> freshLarge = pictures(eMode, {sLarge});
        const QList<QImage> reloaded = pictures(eMode, {sSmall, sSmall, sLarge});
        ASSERT_EQ(freshSmall.size(), 1);
        ASSERT_EQ(freshLarge.size(), 1);
        ASSERT_EQ(reloaded.size(), 3);
        EXPECT_GT(largestDifference(freshSmall[0], freshLarge[0]), 32); // the two projects look apart
        EXPECT_LE(largestDifference(reloaded[0], freshSmall[0]), 1);
        EXPECT_LE(largestDifference(reloaded[1], freshSmall[0]), 1) << "the same project again";
        EXPECT_LE(largestDifference(reloaded[2], freshLarge[0]), 1) << "runs of another size";
        const QString sWrite = qEnvironmentVariable("QUIRAVEL_WRITE_REFERENCE");
        if (!sWrite.isEmpty())
            for (int i = 0; i < reloaded.size(); ++i)
                reloaded[i].save(QStringLiteral("%1.reload-%2-%3.png").arg(sWrite).arg(int(eMode)).arg(i));
    }
    QDir::setCurrent(sCurrent);
}

} // namespace
