// The parameter-space view: runs as points over two sampled parameters, coloured by their
// cluster in the current time window, picked by click and lasso.
#include "app/quiravelClusterView.h"
#include "app/quiravelParameterSpaceView.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelClusterTestSupport.h"
#include "support/quiravelParameterTestSupport.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelViewerTestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

namespace {

QPointF nanPoint()
{
    return QPointF(std::nan(""), std::nan(""));
}

} // namespace

TEST(ParameterSpace, ARunsValueComesFromTheContainersElseFromItsExtraEntries)
{
    const QHash<QString, QList<float>> runValues = {{"viscosity", {0.1f, 0.2f, 0.3f}}};
    const QHash<QString, double> extras = {{"viscosityScale", 7.0}, {"viscosity", 5.0}, {"buoyancy", 2.0}};
    const struct {
        const char *key;
        int runNumber;
        QHash<QString, double> extras;
        float expected; // NaN: none
    } cases[] = {
        {"viscosity", 1, extras, 0.2f},
        {"viscosity", 3, extras, 5.0f},   // beyond the list: the description's own entry
        {"viscosity", -1, extras, 5.0f},  // a folder without a number
        {"buoyancy", 0, extras, 2.0f},    // no container for the key
        {"Scale", 0, extras, 7.0f},       // a part of one name
        {"temperature", 0, extras, NAN},
        {"viscosity", 5, {}, NAN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.runNumber));
        const float f = runParameterValue(runValues, QString::fromLatin1(c.key), c.runNumber, c.extras);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(f)) << f;
        else
            EXPECT_FLOAT_EQ(f, c.expected);
    }
}

TEST(ParameterSpace, ARunsColourIsTheClusterOfMostOfItsFramesInTheWindow)
{
    // Run 0: cluster 1 at frames 0 and 1, cluster 0 at frame 2. Run 1: one frame in each.
    QList<quiravelDataCluster> clusters = {quiravelDataCluster(0), quiravelDataCluster(1)};
    clusters[1].add(quiravelDataIndex(0, 0, 0));
    clusters[1].add(quiravelDataIndex(0, 0, 1));
    clusters[0].add(quiravelDataIndex(0, 0, 2));
    clusters[0].add(quiravelDataIndex(1, 0, 0));
    clusters[1].add(quiravelDataIndex(1, 0, 1));
    const struct {
        int run, first, last, expected;
    } cases[] = {
        {0, 0, 2, 1}, {0, 2, 2, 0}, {0, 0, 0, 1}, {1, 0, 1, 0}, // a tie: the lower position
        {1, 1, 3, 1}, {2, 0, 2, -1}, {0, 3, 5, -1}, {0, 2, 1, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(runClusterInFrames(clusters, c.run, c.first, c.last), c.expected)
            << c.run << " " << c.first << ".." << c.last;
}

TEST(ParameterSpace, PickingAndSelectionRules)
{
    const QList<QPointF> points = {{10, 10}, {50, 50}, nanPoint(), {90, 10}, {52, 49}};
    const QPolygonF square({{0, 0}, {60, 0}, {60, 60}, {0, 60}});
    EXPECT_EQ(pointsInPolygon(points, square), QList<int>({0, 1, 4}));
    EXPECT_TRUE(pointsInPolygon(points, QPolygonF({{0, 0}, {60, 60}})).isEmpty());
    EXPECT_EQ(nearestPoint(points, {51.5, 49.5}, 7.0), 4);
    EXPECT_EQ(nearestPoint(points, {88, 12}, 7.0), 3);
    EXPECT_EQ(nearestPoint(points, {30, 30}, 7.0), -1);

    EXPECT_TRUE(equalWeights({}).isEmpty());
    const quiravelWeights weights = equalWeights({3, 1, 3});
    EXPECT_EQ(weights.size(), 2);
    EXPECT_DOUBLE_EQ(weights.value(1), 1.0);
    EXPECT_DOUBLE_EQ(weights.value(3), 1.0);

    EXPECT_EQ(clickedSelection({1, 2}, 4, false), QList<int>({4}));
    EXPECT_EQ(clickedSelection({1, 2}, 4, true), QList<int>({1, 2, 4}));
    EXPECT_EQ(clickedSelection({1, 2}, 2, true), QList<int>({1}));

    using Range = QPair<double, double>;
    EXPECT_EQ(parameterAxisRange(0.0, 1.0, {0.5f, 0.7f}), Range(0.0, 1.0));
    EXPECT_EQ(parameterAxisRange(0.0, 1.0, {-0.5f, 1.5f, NAN}), Range(-0.5, 1.5));
    EXPECT_EQ(parameterAxisRange(NAN, NAN, {2.0f, 4.0f}), Range(2.0, 4.0));
    EXPECT_EQ(parameterAxisRange(1.0, 1.0, {2.0f}), Range(1.0, 3.0)); // flat: padded around it
    EXPECT_EQ(parameterAxisRange(NAN, NAN, {}), Range(0.0, 1.0));
}

namespace {

// Four clustered runs (even ones apart from odd ones) with three sampled parameters.
class ParameterSpaceViewTest : public ::testing::Test, protected quiravelParameterTables
{
protected:
    void SetUp() override
    {
        useTestCommandChannel();
        env = std::make_unique<quiravelEnvironment>();
        env->setNumberOfSamples(4);
        // Inserted out of order: the view follows the project's order, not the hash's.
        attributeIndex = {{"temperature", 2}, {"viscosity", 0}, {"buoyancy", 1}};
        titles = {{"viscosity", "Viscosity (viscosity)"}, {"buoyancy", "Buoyancy (buoyancy)"},
                  {"temperature", "Temperature (temperature)"}};
        runValues = {{"viscosity", {0.1f, 0.9f, 0.2f, 0.8f}},
                     {"buoyancy", {1.0f, 1.5f, 1.2f, 1.9f}},
                     {"temperature", {300.0f, 310.0f, 320.0f, 330.0f}}};
        minimums = {0.0f, 0.5f, 290.0f};
        maximums = {1.0f, 2.0f, 340.0f};
        giveTo(*env);
        view = std::make_unique<quiravelParameterSpaceView>(env.get());
        view->resize(520, 460);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        ASSERT_TRUE(loadClusteredRuns(*env, dir.path()));
        settle();
    }
    void TearDown() override
    {
        view.reset();
        env.reset();
    }
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    // The view's position of the run with that index.
    QPoint pointOf(int iRun) const
    {
        const auto &runs = view->runs();
        for (int i = 0; i < runs.size(); ++i)
            if (runs.at(i).index == iRun)
                return view->scatter()->runPositions().at(i).toPoint();
        return QPoint(-100, -100);
    }
    int indexOfNumber(int iNumber) const
    {
        for (const auto &run : view->runs())
            if (run.number == iNumber)
                return run.index;
        return -1;
    }
    void drag(const QList<QPoint> &path, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget *pScatter = view->scatter();
        QTest::mousePress(pScatter, Qt::LeftButton, modifiers, path.first());
        for (const QPoint &p : path) {
            QMouseEvent move(QEvent::MouseMove, p, pScatter->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, modifiers);
            QApplication::sendEvent(pScatter, &move);
        }
        QTest::mouseRelease(pScatter, Qt::LeftButton, modifiers, path.last());
    }

    QTemporaryDir dir;
    quiravelCurrentDirectoryGuard guard;
    std::unique_ptr<quiravelEnvironment> env;
    std::unique_ptr<quiravelParameterSpaceView> view;
};

} // namespace

TEST_F(ParameterSpaceViewTest, EveryRunIsAPointOverTheTwoChosenParameters)
{
    EXPECT_EQ(view->parameterKeys(), QStringList({"viscosity", "buoyancy", "temperature"}));
    QStringList xTexts;
    for (int i = 0; i < view->xCombo()->count(); ++i)
        xTexts.append(view->xCombo()->itemText(i));
    EXPECT_EQ(xTexts, QStringList({"Viscosity (viscosity)", "Buoyancy (buoyancy)", "Temperature (temperature)",
                                   "Run number"}));
    EXPECT_EQ(view->xParameter(), 0);
    EXPECT_EQ(view->yParameter(), 1);
    EXPECT_EQ(view->stripParameters(), QList<int>({2}));
    EXPECT_TRUE(view->strip()->isVisible());

    // Each run at its values: run number 1 (viscosity 0.9, buoyancy 1.5) right of run number 0.
    ASSERT_EQ(view->runs().size(), 4);
    const QRectF plot = view->scatter()->plotRect();
    for (const auto &run : view->runs()) {
        const QPointF p = pointOf(run.index);
        const float fViscosity = runValues.value("viscosity").at(run.number);
        const float fBuoyancy = runValues.value("buoyancy").at(run.number);
        EXPECT_NEAR(p.x(), plot.left() + fViscosity * plot.width(), 1.0) << run.number;
        EXPECT_NEAR(p.y(), plot.bottom() - (fBuoyancy - 0.5) / 1.5 * plot.height(), 1.0) << run.number;
    }

    // Another axis moves the points and the strip takes the parameter left over.
    view->yCombo()->setCurrentIndex(2);
    EXPECT_EQ(view->stripParameters(), QList<int>({1}));
    const int iRun = indexOfNumber(3);
    EXPECT_NEAR(pointOf(iRun).y(), plot.bottom() - (330.0 - 290.0) / 50.0 * plot.height(), 1.0);
    view->xCombo()->setCurrentIndex(3);
    EXPECT_EQ(view->stripParameters(), QList<int>({0, 1}));

    // A reload keeps the choice of axes.
    view->rebuild();
    EXPECT_EQ(view->xCombo()->currentIndex(), 3);
    EXPECT_EQ(view->yCombo()->currentIndex(), 2);
}

TEST_F(ParameterSpaceViewTest, ColoursAreTheClustersOfTheCurrentWindowAndFollowTheTime)
{
    const QList<quiravelDataCluster> &clusters = env->classifier()->clusters();
    ASSERT_GE(clusters.size(), 2);
    const quiravelDataEnsemble &ensemble = env->dataModel()->ensemble();
    const int iStep = ensemble.timePerFrame;
    for (int iFrame : {0, 5, 11}) {
        SCOPED_TRACE(iFrame);
        env->setCurrentTime(ensemble.startTime + iFrame * iStep);
        EXPECT_EQ(view->windowFirstFrame(), iFrame);
        EXPECT_EQ(view->windowLastFrame(), iFrame);
        for (const auto &run : view->runs())
            EXPECT_EQ(run.cluster, runClusterInFrames(clusters, run.index, iFrame, iFrame));
    }
    // Even and odd runs behave apart: two colours.
    const auto &runs = view->runs();
    EXPECT_GE(runs.at(0).cluster, 0);
    EXPECT_NE(view->runs().at(indexOfNumber(0)).cluster, view->runs().at(indexOfNumber(1)).cluster);
    EXPECT_EQ(view->runs().at(indexOfNumber(0)).cluster, view->runs().at(indexOfNumber(2)).cluster);

    // The points are drawn in their cluster's colour.
    const QImage image = view->scatter()->grab().toImage();
    for (const auto &run : runs) {
        const QPoint p = pointOf(run.index);
        EXPECT_EQ(image.pixelColor(p).rgb(), clusterColor(run.cluster).rgb()) << run.number;
    }

    // The window is the cluster view's: three frames when it shows three per column.
    view->setWindowLengthSource([] { return 3; });
    env->setCurrentTime(ensemble.startTime + 7 * iStep);
    EXPECT_EQ(view->windowFirstFrame(), 6);
    EXPECT_EQ(view->windowLastFrame(), 8);
    for (const auto &run : view->runs())
        EXPECT_EQ(run.cluster, runClusterInFrames(clusters, run.index, 6, 8));
    EXPECT_TRUE(view->captionLabel()->text().contains("frames 7-9")); // counted from 1, as the 3D view counts
}

TEST_F(ParameterSpaceViewTest, ClickAndLassoBlendTheRunsWithEqualWeights)
{
    const int iA = indexOfNumber(0);
    const int iB = indexOfNumber(3);
    QTest::mouseClick(view->scatter(), Qt::LeftButton, Qt::NoModifier, pointOf(iA));
    EXPECT_EQ(env->getCurrentSequenceWeights(), quiravelWeights(iA, 1.0));
    EXPECT_EQ(view->selectedRuns(), QList<int>({iA}));

    QTest::mouseClick(view->scatter(), Qt::LeftButton, Qt::ControlModifier, pointOf(iB));
    EXPECT_EQ(env->getCurrentSequenceWeights(), equalWeights({iA, iB}));
    EXPECT_TRUE(view->captionLabel()->text().contains("2 runs blended"));
    QTest::mouseClick(view->scatter(), Qt::LeftButton, Qt::ShiftModifier, pointOf(iA));
    EXPECT_EQ(env->getCurrentSequenceWeights(), quiravelWeights(iB, 1.0));

    // A click beside every point changes nothing.
    QTest::mouseClick(view->scatter(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(env->getCurrentSequenceWeights(), quiravelWeights(iB, 1.0));

    // A lasso around the whole plot takes all four; one around nothing changes nothing.
    const QRect all = view->scatter()->plotRect().adjusted(-6, -6, 6, 6).toRect();
    drag({all.topLeft(), all.topRight(), all.bottomRight(), all.bottomLeft()});
    EXPECT_EQ(env->getCurrentSequenceWeights(), equalWeights({0, 1, 2, 3}));
    EXPECT_TRUE(view->scatter()->lasso().isEmpty());
    drag({QPoint(1, 1), QPoint(8, 1), QPoint(8, 6)});
    EXPECT_EQ(env->getCurrentSequenceWeights(), equalWeights({0, 1, 2, 3}));

    // A lasso around the low-viscosity runs (left half); with Ctrl it adds to the blend.
    QTest::mouseClick(view->scatter(), Qt::LeftButton, Qt::NoModifier, pointOf(iB));
    const QRectF plot = view->scatter()->plotRect();
    const QRect left = QRectF(plot.left() - 6, plot.top() - 6, plot.width() * 0.5, plot.height() + 12).toRect();
    drag({left.topLeft(), left.topRight(), left.bottomRight(), left.bottomLeft()}, Qt::ControlModifier);
    EXPECT_EQ(env->getCurrentSequenceWeights(), equalWeights({iA, indexOfNumber(2), iB}));

    // Nothing is picked before the analysis has made the window ready.
    env->setReady(false);
    QTest::mouseClick(view->scatter(), Qt::LeftButton, Qt::NoModifier, pointOf(iA));
    EXPECT_EQ(env->getCurrentSequenceWeights(), equalWeights({iA, indexOfNumber(2), iB}));
    env->setReady(true);

    // Selections made elsewhere show here.
    env->setCurrentSequenceIndex(iB);
    EXPECT_EQ(view->selectedRuns(), QList<int>({iB}));

    // One blend with the run list: the weights set there stay when a run is added or taken
    // out here; a new lasso starts again from equal parts.
    const int iC = indexOfNumber(2);
    quiravelWeights weighted(iA, 0.3);
    weighted.insert(iB, 0.8);
    env->setCurrentSequenceWeights(weighted);
    QTest::mouseClick(view->scatter(), Qt::LeftButton, Qt::ControlModifier, pointOf(iC));
    quiravelWeights expected = weighted;
    expected.insert(iC, 1.0);
    EXPECT_EQ(env->getCurrentSequenceWeights(), expected);
    QTest::mouseClick(view->scatter(), Qt::LeftButton, Qt::ControlModifier, pointOf(iB));
    expected.remove(iB);
    EXPECT_EQ(env->getCurrentSequenceWeights(), expected);
    env->setCurrentSequenceWeights(quiravelWeights(iB, 0.4));
    drag({left.topLeft(), left.topRight(), left.bottomRight(), left.bottomLeft()}, Qt::ControlModifier);
    expected = equalWeights({iA, iC});
    expected.insert(iB, 0.4);
    EXPECT_EQ(env->getCurrentSequenceWeights(), expected);
    drag({all.topLeft(), all.topRight(), all.bottomRight(), all.bottomLeft()});
    EXPECT_EQ(env->getCurrentSequenceWeights(), equalWeights({0, 1, 2, 3}));
}

TEST_F(ParameterSpaceViewTest, AProjectWithoutParametersPlacesTheRunsByNumber)
{
    const QHash<QString, QList<float>> none;
    env->setParameterRunValues(&none);
    env->setParameterBins(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    view->rebuild();
    EXPECT_TRUE(view->parameterKeys().isEmpty());
    EXPECT_EQ(view->xCombo()->count(), 1);
    EXPECT_EQ(view->xParameter(), -1);
    EXPECT_TRUE(view->captionLabel()->text().contains("samples no parameters"));
    EXPECT_TRUE(view->strip()->isHidden());
    // Still pickable, by run number.
    const int iRun = indexOfNumber(2);
    QTest::mouseClick(view->scatter(), Qt::LeftButton, Qt::NoModifier, pointOf(iRun));
    EXPECT_EQ(env->getCurrentSequenceWeights(), quiravelWeights(iRun, 1.0));

    // Parameters that come later (the window builds the view before its project's histograms)
    // take the axes: run number was no choice.
    giveTo(*env);
    view->rebuild();
    EXPECT_EQ(view->xParameter(), 0);
    EXPECT_EQ(view->yParameter(), 1);
}
