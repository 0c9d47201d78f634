// The cluster view over a loaded, clustered ensemble: the scene it builds, picking, the time,
// the window length, variants, keyframes, the info box and the background band.

#include "app/quiravelClusterView.h"
#include "app/quiravelGraphicsClusterItem.h"
#include "app/quiravelGraphicsKeyframeItem.h"
#include "app/quiravelGraphicsVariantsItem.h"
#include "app/quiravelGraphicsDataItem.h"
#include "app/quiravelGraphicsItemPopup.h"
#include "app/QTabularLayout.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelClusterTestSupport.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelViewerTestSupport.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QAction>
#include <QToolBar>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Lets the tests draw the background alone.
class TestClusterView : public quiravelClusterView
{
public:
    using quiravelClusterView::quiravelClusterView;
    using quiravelClusterView::drawBackground;
    using quiravelClusterView::showVariants;
    using quiravelClusterView::variantSelected;
    using quiravelClusterView::saveScreenshot;
};

// Each test gets a fresh environment and a view bound to it, built over an empty temporary
// directory. Most tests then call load() or showLoaded() to get the generated ensemble: four runs
// of twelve frames, 250 apart, from time 250 to 3000. Expected positions follow from that: the
// window of frame f starts at 250 + 250 * f while the window length is one step.
class ClusterViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestCommandChannel();
        // Remembered choices (a hint closed for good) stay in this test's own file.
        m_settingsBefore = qgetenv("QUIRAVEL_SETTINGS");
        // The variable has to be set before the environment and the view exist, because the view
        // reads remembered choices while it is being constructed.
        qputenv("QUIRAVEL_SETTINGS", dir.filePath(QStringLiteral("user.ini")).toLocal8Bit());
        env = std::make_unique<quiravelEnvironment>();
        view = std::make_unique<TestClusterView>(env.get(), nullptr);
        // The size matters to the tests that click: an item can only be hit when its centre lies
        // inside the viewport, and the slider and button positions are checked against this width
        // and height.
        view->resize(800, 300);
    }
    void TearDown() override
    {
        // The view was built on a raw pointer to the environment, so it has to go first.
        view.reset();
        env.reset();
        qputenv("QUIRAVEL_SETTINGS", m_settingsBefore);
    }
    // Loads the generated runs, waits until they are clustered and lets the view lay them out. A
    // fatal assertion leaves only the function it stands in, so a failure in here marks the test
    // as failed without ending the test body by itself.
    void load()
    {
        ASSERT_TRUE(loadClusteredRuns(*env, dir.path()));
        // The view builds its scene from queued notifications, so cluster items can be counted
        // only after the event loop has run.
        settle();
        ASSERT_GT(env->classifier()->clusterCount(), 0);
        ASSERT_FALSE(view->clusterItems().isEmpty());
    }
    // The analysed runs in the view, on the screen.
    void showLoaded()
    {
        load();
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Runs the event loop several times rather than once, because the handler of one queued signal
    // may post further events. It waits for no timer or worker thread; tests that depend on those
    // use a signal spy or QTRY_COMPARE.
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    const quiravelDataEnsemble &ensemble() const { return env->dataModel()->ensemble(); }
    int step() const { return ensemble().timePerFrame; }
    // Scene items besides the cluster items, run paths and the ring's thumbnails.
    int otherSceneItems() const
    {
        return int(view->scene()->items().size()) - int(view->clusterItems().size()) - view->runPathCount() -
               int(view->variantsItem()->dataItems().size());
    }
    // Gives viewport coordinates, as QTest's mouse functions expect when the viewport is the
    // target. The result may lie outside the viewport if the item is scrolled out of sight.
    QPoint viewPointOf(QGraphicsItem *pItem) const
    {
        return view->mapFromScene(pItem->sceneBoundingRect().center());
    }
    // The cluster item of the earliest window, top row.
    quiravelGraphicsClusterItem *firstItem() const { return view->clusterItemsOfWindow(0).value(0); }
    // The band's colour where the background is drawn at scene point p.
    QColor backgroundAt(const QPointF &p)
    {
        QImage image(8, 8, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.translate(-p + QPointF(4, 4));
        view->drawBackground(&painter, QRectF(p - QPointF(4, 4), QSizeF(8, 8)));
        painter.end();
        return image.pixelColor(4, 4);
    }

    // Members are destroyed in reverse order, so the directory outlives the view and the
    // environment even if TearDown did not reset them.
    QTemporaryDir dir;
    QByteArray m_settingsBefore;
    std::unique_ptr<quiravelEnvironment> env;
    std::unique_ptr<TestClusterView> view;
};

TEST_F(ClusterViewTest, StartsWithOnlyTheRingAndTheAnimationPath)
{
    // The ring and the animation path exist from the start and stay through rebuilds;
    // otherSceneItems() relies on these two.
    EXPECT_EQ(view->scene()->items().size(), 2);
    EXPECT_FALSE(view->variantsItem()->isVisible());
    EXPECT_EQ(view->variantsItem()->opacity(), 0.0);
    EXPECT_EQ(view->variantsItem()->zValue(), 200.0);
    EXPECT_FALSE(view->animationPath()->isVisible());
    EXPECT_EQ(view->animationPath()->zValue(), 100.0);
    EXPECT_EQ(view->mode(), 0);
    EXPECT_EQ(view->unit(), 1);
    EXPECT_EQ(view->dragMode(), QGraphicsView::RubberBandDrag);
    EXPECT_EQ(view->cacheMode(), QGraphicsView::CacheBackground);
    EXPECT_EQ(view->minimumHeight(), 260);
    // QRect::right() is left + width - 1, so -1 means the slider's left side is at minus its own
    // width and no pixel column of it shows.
    EXPECT_EQ(view->unitSlider()->geometry().right(), -1); // beyond the left edge
    EXPECT_EQ(view->infoBox(), nullptr);
    view->closeInfoBox(); // nothing to close yet
}

// The expected layout comes from clusterPlacements() with the same clusters, range and step, so
// the test compares the scene with the placement rule instead of with fixed coordinates. It then
// checks the run paths and that a second clustering leaves no leftovers.
TEST_F(ClusterViewTest, AFinishedClusteringBuildsOneItemPerClusterAndWindow)
{
    load();
    const quiravelDataClassifier &classifier = *env->classifier();
    const int iStart = ensemble().startTime;
    const int iEnd = ensemble().endTime;
    ASSERT_EQ(step(), 250);
    int iRows = 0;
    const QList<quiravelClusterPlacement> placements =
        clusterPlacements(classifier.clusters(), iStart, iEnd, step(), 1, &iRows);
    ASSERT_EQ(view->clusterItems().size(), placements.size());
    for (const quiravelClusterPlacement &placement : placements) {
        const QList<quiravelGraphicsClusterItem *> column = view->clusterItemsOfWindow(placement.firstFrame);
        // Rows are one window high, here 250, so a placement at y = 250 is row 1. This also
        // requires clusterItemsOfWindow() to list its items from top to bottom.
        const int k = int(placement.pos.y()) / step();
        ASSERT_LT(k, column.size());
        quiravelGraphicsClusterItem *pItem = column.at(k);
        EXPECT_EQ(pItem->cluster(), placement.cluster);
        EXPECT_EQ(pItem->pos(), placement.pos);
        // With a window of one step an item covers a single frame, so its last frame equals its
        // first.
        EXPECT_EQ(pItem->lastFrame(), placement.firstFrame);
        EXPECT_EQ(pItem->color(), clusterColor(placement.cluster));
        // An item may stand only where its cluster really has data in that frame.
        EXPECT_TRUE(classifier.cluster(pItem->cluster()).frames().contains(pItem->firstFrame()));
        EXPECT_NE(pItem->graphicsEffect(), nullptr);
    }
    EXPECT_EQ(view->sceneRect(), QRectF(iStart, 0, iEnd, step() * iRows));
    EXPECT_EQ(view->unitSlider()->minimum(), step());
    // The longest window spans the whole time range: 3000 - 250 = 2750, which is 11 steps.
    EXPECT_EQ(view->unitSlider()->maximum(), iEnd - iStart);

    // One path per run, black at alpha 0.5 / sqrt(4) = 0.25, 2.5 % of a window wide; the
    // current run's is highlighted.
    ASSERT_EQ(view->runPathCount(), 4);
    const int iCurrent = env->getCurrentSequenceIndex();
    ASSERT_GE(iCurrent, 0);
    for (int s = 0; s < 4; ++s) {
        QGraphicsPathItem *pPath = view->runPath(s);
        ASSERT_NE(pPath, nullptr);
        EXPECT_FALSE(pPath->path().isEmpty());
        EXPECT_NEAR(pPath->pen().color().alphaF(), s == iCurrent ? 0.85 : 0.25, 0.01);
        // With a step of 250 the normal pen is 6.25 wide and the highlighted one 12.5, in scene
        // units, so the paths scale with the zoom.
        EXPECT_DOUBLE_EQ(pPath->pen().widthF(), (s == iCurrent ? 0.05 : 0.025) * step());
    }
    EXPECT_EQ(view->highlighted(), QSet<QGraphicsItem *>({view->runPath(iCurrent)}));
    EXPECT_EQ(otherSceneItems(), 2);

    // Another classification replaces the items rather than adding to them.
    const qsizetype iItems = view->clusterItems().size();
    // The spy is made before classify() so that it can't miss the signal, however soon the result
    // arrives.
    QSignalSpy finished(env->classifier(), &quiravelDataClassifier::classificationFinished);
    env->classifier()->classify();
    ASSERT_TRUE(finished.wait(60000));
    settle();
    EXPECT_EQ(view->clusterItems().size(), iItems);
    EXPECT_EQ(otherSceneItems(), 2);
}

// Covers both directions of the time link: the view's own setCurrentTime(), which notifies the
// image timeline only in the image view and only when the window changes, and the environment's
// time reaching the view.
TEST_F(ClusterViewTest, CurrentTimeMovesTheWindowAndTellsTheImageTimeline)
{
    load();
    QSignalSpy slider(view.get(), &quiravelClusterView::updateSliderFromClusterviewInTimelineImagesview);
    view->setCurrentTime(1300);
    // The time snaps down to the start of its window: (1300 - 250) / 250 is 4 whole windows, and
    // 250 + 4 * 250 = 1250. The band covers the full height of the scene.
    EXPECT_EQ(view->currentWindow(), QRectF(1250, 0, 250, view->sceneRect().height()));
    EXPECT_EQ(slider.count(), 0); // volume view

    env->setRenderIndex(1);
    settle();
    // Switching to the image view may emit on its own, so the count starts again at zero before
    // the call under test.
    slider.clear();
    view->setCurrentTime(1750);
    ASSERT_EQ(slider.count(), 1);
    // The first argument is compared with the environment's time, not with the 1750 handed to the
    // view.
    EXPECT_EQ(slider.at(0).at(0).toInt(), env->getCurrentTime());
    EXPECT_EQ(slider.at(0).at(1).toInt(), step());
    // 1900 falls into the window from 1750 to 2000 that is already current, so no second signal
    // may follow.
    view->setCurrentTime(1900); // same window
    EXPECT_EQ(slider.count(), 1);
    // 3001 is past the end of the runs. The window must stay at 1750 rather than become empty or
    // be clamped.
    view->setCurrentTime(ensemble().endTime + 1); // outside: nothing
    EXPECT_EQ(view->currentWindow().x(), 1750);
    EXPECT_EQ(slider.count(), 1);

    // The environment's time arrives queued.
    env->setRenderIndex(0);
    env->setCurrentTime(500);
    // Without running the event loop the view would still show the old window, as the time change
    // has not been delivered yet.
    settle();
    EXPECT_EQ(view->currentWindow().x(), 500);
}

// Walks through the states that decide whether the band is drawn: render index, playing flag and
// movie state. In the volume view playing hides it; in the image view only a running movie does.
TEST_F(ClusterViewTest, BandIsDrawnUnlessTheVolumesPlayOrTheMovieRuns)
{
    load();
    view->setCurrentTime(1000);
    // The current window runs from 1000 to 1250, so x = 1100 lies in the band and x = 1600 does
    // not.
    const QPointF inside(1100, 10);
    const QPointF outside(1600, 10);
    const QColor orange(255, 183, 53);
    EXPECT_EQ(backgroundAt(inside), orange);
    EXPECT_NE(backgroundAt(outside), orange);

    env->setPlaying(true);
    EXPECT_TRUE(view->isPlaying());
    // This asserts only that the band's colour is gone, since other background may still be drawn
    // here; the running movie below is the case that must leave the patch white.
    EXPECT_NE(backgroundAt(inside), orange);

    env->setRenderIndex(1);
    EXPECT_EQ(backgroundAt(inside), orange); // image view: playing or not
    env->setGlobalMovieStateEvent(QMovie::Running);
    EXPECT_EQ(backgroundAt(inside), QColor(Qt::white)); // nothing drawn
    env->setGlobalMovieStateEvent(QMovie::Paused);
    EXPECT_EQ(backgroundAt(inside), orange);

    // Back in the volume view the playing flag counts again, so it has to be cleared as well
    // before the band can return.
    env->setRenderIndex(0);
    env->setPlaying(false);
    EXPECT_FALSE(view->isPlaying());
    EXPECT_EQ(backgroundAt(inside), orange);
}

TEST_F(ClusterViewTest, DoubleClickMovesTimeToTheItemsWindow)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    quiravelGraphicsClusterItem *pItem = nullptr;
    // Looks for an item of window 4 whose centre is inside the viewport, since a click elsewhere
    // would not reach it. If several qualify, the last one is used.
    for (quiravelGraphicsClusterItem *pCandidate : view->clusterItems())
        if (pCandidate->firstFrame() == 4 && view->viewport()->rect().contains(viewPointOf(pCandidate)))
            pItem = pCandidate;
    ASSERT_NE(pItem, nullptr);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, viewPointOf(pItem));
    EXPECT_EQ(env->getCurrentTime(), 4 * step() + ensemble().startTime); // 1250
}

// Follows a selection through its effects: the blend of runs in the environment, the opacity of
// the items and the pens of the run paths. It then checks that the highlight moves with the
// current run and survives a rebuild.
TEST_F(ClusterViewTest, SelectingItemsPicksARunThroughAllOfThemAndFadesTheRest)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    quiravelGraphicsClusterItem *pItem = firstItem();
    ASSERT_NE(pItem, nullptr);
    // The triple is a cluster with its first and last frame, here window 0 alone. It is the query
    // the click should lead to, so its answer serves as the expected set of runs.
    const QList<int> runs = env->classifier()->selectSequences({{pItem->cluster(), 0, 0}});
    ASSERT_FALSE(runs.isEmpty());
    // Start from a run the selection does not pick.
    int other = 0;
    // Finds the lowest run index that is not picked. This counts on the generated runs splitting
    // into groups, so that at least one of the four stays outside.
    while (runs.contains(other))
        ++other;
    // If one of the picked runs were already current, the checks after the click could pass
    // without the selection having changed anything.
    env->setCurrentSequenceIndex(other);
    settle();

    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, viewPointOf(pItem));
    settle();
    EXPECT_TRUE(pItem->isSelected());
    EXPECT_EQ(env->getCurrentSequenceWeights(), equalWeights(runs)); // all of them, in equal parts
    const QSet<int> picked(runs.cbegin(), runs.cend());
    for (quiravelGraphicsClusterItem *pOther : view->clusterItems()) {
        // An item stays opaque if at least one picked run is in its cluster during the item's own
        // frames. Passing through that cluster at another time does not count.
        const QSet<int> passing =
            env->classifier()->cluster(pOther->cluster()).sequencesInFrames(pOther->firstFrame(), pOther->lastFrame());
        EXPECT_EQ(pOther->opacity(), passing.intersects(picked) ? 1.0 : 0.125);
    }
    // The picked run's path is highlighted: light grey, twice as wide, above the others.
    QGraphicsPathItem *pPath = view->runPath(runs.first());
    EXPECT_TRUE(view->highlighted().contains(pPath));
    EXPECT_EQ(pPath->pen().color(), QColor::fromRgbF(0.9f, 0.9f, 0.9f, 0.85f));
    EXPECT_DOUBLE_EQ(pPath->pen().widthF(), 0.05 * step());
    EXPECT_EQ(pPath->zValue(), 1.0);

    // Another run made current gives the first path its normal pen back.
    env->setCurrentSequenceIndex(other);
    settle();
    EXPECT_DOUBLE_EQ(pPath->pen().widthF(), 0.025 * step());
    EXPECT_EQ(pPath->zValue(), 0.0);
    EXPECT_TRUE(view->highlighted().contains(view->runPath(other)));

    // A rebuild (another window length) keeps the current run's new path highlighted.
    view->unitSlider()->setValue(2 * step());
    ASSERT_EQ(view->unit(), 2);
    EXPECT_EQ(view->highlighted(), QSet<QGraphicsItem *>({view->runPath(other)}));
    // Pen widths follow the window length: 0.05 * 2 * 250 = 25.
    EXPECT_DOUBLE_EQ(view->runPath(other)->pen().widthF(), 0.05 * 2 * step());
    view->unitSlider()->setValue(step());
    ASSERT_EQ(view->unit(), 1);
    // The two rebuilds replaced the cluster items, so the earlier pointer must not be used any
    // more.
    pItem = firstItem();
    pItem->setSelected(true);

    view->scene()->clearSelection();
    // An empty selection means no filter at all, which differs from a selection that no run
    // passes: that one fades the items.
    for (quiravelGraphicsClusterItem *pOther : view->clusterItems())
        EXPECT_EQ(pOther->opacity(), 1.0);
}

TEST_F(ClusterViewTest, SelectionThatNoRunPassesKeepsTheCurrentRun)
{
    load();
    // Two items of the same window in different clusters: no run is in both at one frame.
    QList<quiravelGraphicsClusterItem *> column;
    // Stops at the first window that holds two items, that is, where the runs are split between
    // two clusters.
    for (int f = 0; f < 12 && column.size() < 2; ++f)
        column = view->clusterItemsOfWindow(f);
    ASSERT_EQ(column.size(), 2) << "the generated runs should split into two groups";
    // Run 2 is set explicitly so that the check below can tell "kept" from a default choice.
    env->setCurrentSequenceIndex(2);
    settle();
    // Both at once, as a rubber band would.
    QPainterPath area;
    area.addRect(column.at(0)->sceneBoundingRect().united(column.at(1)->sceneBoundingRect()));
    // Selecting the items one after the other would pass through a state with a single item
    // selected, and that alone would already pick runs and change the current one. One area
    // selection avoids this step.
    view->scene()->setSelectionArea(area, Qt::ReplaceSelection, Qt::IntersectsItemShape, QTransform());
    settle();
    ASSERT_EQ(view->scene()->selectedItems().size(), 2);
    EXPECT_EQ(env->getCurrentSequenceIndex(), 2);
    // No run was picked, so no item shares a run with the selection, and even the selected items
    // fade.
    for (quiravelGraphicsClusterItem *pItem : view->clusterItems())
        EXPECT_EQ(pItem->opacity(), 0.125);
}

// The same press is made twice: before any clustering the hint has to stay open, and once a scene
// exists it has to close.
TEST_F(ClusterViewTest, PressesBeforeTheFirstClusteringAreIgnored)
{
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->showTextInformationInClusterViewSlot();
    ASSERT_TRUE(view->infoBox()->isVisible());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(200, 200));
    EXPECT_TRUE(view->infoBox()->isVisible());

    load();
    view->showTextInformationInClusterViewSlot();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(200, 200));
    EXPECT_FALSE(view->infoBox()->isVisible());
}

// Goes through the ways the hint closes (its button, closeInfoBox() and a later time) and through
// its replacement by a new box. It finishes by checking that repeated calls leave no second box
// behind.
TEST_F(ClusterViewTest, InfoBoxShowsAHintAndClosesOnItsButtonAndLaterTimes)
{
    load();
    view->show();
    view->showTextInformationInClusterViewSlot();
    QWidget *pFirst = view->infoBox();
    ASSERT_NE(pFirst, nullptr);
    EXPECT_TRUE(pFirst->isVisible());
    EXPECT_EQ(pFirst->pos(), QPoint(0, 10));
    EXPECT_EQ(pFirst->height(), 60);
    QStringList hints;
    for (int i = 0; i < 4; ++i)
        hints.append(clusterViewHint(i));
    // Accepts any of the four hints, so the test does not depend on which one the view chooses.
    EXPECT_TRUE(hints.contains(view->hintLabel()->text()));
    EXPECT_EQ(view->closeButton()->text(), QStringLiteral("X"));
    EXPECT_EQ(view->closeButton()->size(), QSize(20, 20));

    QTest::mouseClick(view->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(pFirst->isVisible());

    // Every call makes a new box in place of the last one; closing reaches the newest.
    QPointer<QWidget> first = pFirst;
    view->showTextInformationInClusterViewSlot();
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(view->infoBox()->isVisible());
    view->closeInfoBox();
    EXPECT_FALSE(view->infoBox()->isVisible());

    view->showTextInformationInClusterViewSlot();
    // The limit is one step, 250: at 250 the box stays, at 251 it closes. Both times lie in window
    // 0, so it is the time itself that counts and not a change of window.
    view->setCurrentTime(step()); // not above one step
    EXPECT_TRUE(view->infoBox()->isVisible());
    view->setCurrentTime(step() + 1);
    EXPECT_FALSE(view->infoBox()->isVisible());

    // The environment asks for it after a clustering.
    QObject::connect(env.get(), &quiravelEnvironment::showTextInformationInClusterViewSignal, view.get(),
            &quiravelClusterView::showTextInformationInClusterViewSlot);
    QPointer<QWidget> before = view->infoBox();
    env->enableElementsAfterCalculation();
    EXPECT_TRUE(before.isNull());
    ASSERT_NE(view->infoBox(), nullptr);
    EXPECT_TRUE(view->infoBox()->isVisible());
    int iBoxes = 0; // the hint label and close button live inside the one box
    // Each comparison adds 1 when the label has the current hint's text and sits directly in the
    // current box. A box left over from an earlier call would not count here, but its button would
    // be found below.
    for (QLabel *pLabel : view->findChildren<QLabel *>())
        iBoxes += pLabel->text() == view->hintLabel()->text() && pLabel->parentWidget() == view->infoBox();
    EXPECT_EQ(iBoxes, 1);
    int iCloseButtons = 0; // neither the tool bar's buttons nor Save picture
    for (QToolButton *pButton : view->findChildren<QToolButton *>())
        iCloseButtons += pButton->text() == QStringLiteral("X");
    EXPECT_EQ(iCloseButtons, 1);
}

// Changing the slider closes the hint and lays the scene out again with longer windows. Items,
// pens and the current window must all use the new length, and old items must not remain.
TEST_F(ClusterViewTest, WindowLengthRebuildsTheScene)
{
    load();
    view->showTextInformationInClusterViewSlot();
    view->unitSlider()->setValue(3 * step());
    EXPECT_EQ(view->unit(), 3);
    EXPECT_FALSE(view->infoBox()->isVisible());
    EXPECT_FALSE(view->hintLabel()->isVisible());
    for (quiravelGraphicsClusterItem *pItem : view->clusterItems()) {
        // Windows start at multiples of their length: 0, 3, 6 and 9 for three frames, and each
        // item covers its first frame and the two after it.
        EXPECT_EQ(pItem->firstFrame() % 3, 0);
        EXPECT_EQ(pItem->lastFrame(), pItem->firstFrame() + 2);
        EXPECT_EQ(pItem->boundingRect(), QRectF(0, 0, 3 * step(), 3 * step()));
    }
    // Takes a run that is not current, because the current run's path has the wider highlighted
    // pen.
    const int iOther = env->getCurrentSequenceIndex() == 0 ? 1 : 0;
    EXPECT_DOUBLE_EQ(view->runPath(iOther)->pen().widthF(), 0.025 * 3 * step());
    EXPECT_EQ(otherSceneItems(), 2);
    view->setCurrentTime(1300);
    // Windows are now 750 long: (1300 - 250) / 750 holds one whole window, so the current one
    // starts at 250 + 750 = 1000.
    EXPECT_EQ(view->currentWindow().x(), 1000);
    EXPECT_EQ(view->currentWindow().width(), 3 * step());

    // A value out of the range the build sets (2750 here) ends as one scene at the final length.
    view->unitSlider()->setMaximum(100000);
    // 5000 is let through by the raised maximum, but the rebuild sets the range back and the
    // slider clamps to 2750 while that change is still being handled. The unit must end at 2750 /
    // 250 = 11, and no items of an intermediate build may remain.
    view->unitSlider()->setValue(20 * step());
    EXPECT_EQ(view->unitSlider()->value(), ensemble().endTime - ensemble().startTime);
    EXPECT_EQ(view->unit(), 11);
    for (quiravelGraphicsClusterItem *pItem : view->clusterItems())
        EXPECT_EQ(pItem->lastFrame() - pItem->firstFrame() + 1, 11);
    EXPECT_EQ(otherSceneItems(), 2);
}

// The slider holds a time while the unit counts frames, so a load with another step has to derive
// the unit anew. The test also leaves the current time outside the new range to see the band go.
TEST_F(ClusterViewTest, ANewLoadWithAnotherStepAndRangeKeepsSliderAndBandInStep)
{
    load();
    view->unitSlider()->setValue(3 * step()); // 750
    ASSERT_EQ(view->unit(), 3);
    env->setCurrentTime(ensemble().endTime); // 3000
    settle();
    // With windows of 750 the time 3000 lies in the fourth: 250 + 3 * 750 = 2500.
    ASSERT_EQ(view->currentWindow().x(), 2500);

    // Runs at 100 per frame from 0 to 1100: the slider's 750 stays in range and now means 7 frames.
    QTemporaryDir other;
    // The tags come out as 0, 0.501, 0.002 and 0.503, two close pairs, so the new runs again
    // differ as two groups.
    for (int s = 0; s < 4; ++s)
        writeTestRun(other.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                    .startTime = 0, .timePerFrame = 100, .frames = 12,
                                    .tag = float(s % 2) * 0.5f + float(s) * 0.001f});
    ASSERT_TRUE(waitForAnalysis(*env));
    // Made after the first ensemble's analysis is done and before the directory changes, so that
    // it counts only the new load's clustering.
    QSignalSpy finished(env->classifier(), &quiravelDataClassifier::classificationFinished);
    env->setDirectory(other.path());
    ASSERT_TRUE(finished.wait(60000));
    settle();
    ASSERT_EQ(step(), 100);
    // 750 fits the new range of 1100, so the slider's value does not change and QSlider sends no
    // valueChanged. The build itself therefore has to turn 750 / 100 into 7 whole frames.
    ASSERT_EQ(view->unitSlider()->value(), 750);
    EXPECT_EQ(view->unit(), 7);
    for (quiravelGraphicsClusterItem *pItem : view->clusterItems())
        EXPECT_EQ(pItem->lastFrame() - pItem->firstFrame() + 1, 7);

    // The time stayed at 3000, past these runs: no window holds it, so no band is left.
    ASSERT_EQ(env->getCurrentTime(), 3000);
    EXPECT_TRUE(view->currentWindow().isEmpty());
    EXPECT_NE(backgroundAt(QPointF(2600, 10)), QColor(255, 183, 53));
    // A time inside the new runs brings the band back: windows are 700 long from 0 on, so 750
    // falls into the one that starts at 700.
    view->setCurrentTime(750);
    EXPECT_EQ(view->currentWindow(), QRectF(700, 0, 700, view->sceneRect().height()));
}

// Between clearing the old data and finishing the new clustering the view must already be empty,
// since its items refer to runs that no longer exist. A queued slot takes a picture of that
// moment.
TEST_F(ClusterViewTest, ANewLoadShowsNothingOfTheOldOne)
{
    load();
    env->setCurrentTime(ensemble().startTime);
    settle();
    // Fills the ring and, with the time set above, gives the view a current window, so that there
    // is something of each kind to clear.
    view->showVariants(firstItem());
    ASSERT_FALSE(view->variantsItem()->dataItems().isEmpty());
    ASSERT_FALSE(view->currentWindow().isEmpty());

    QTemporaryDir other;
    // Three runs instead of four, so that the path count at the end can only come from the new
    // load.
    for (int s = 0; s < 3; ++s)
        writeTestRun(other.path(), {.folder = QString::number(s), .baseName = QStringLiteral("next%1").arg(s),
                                    .frames = 6, .tag = float(s) * 0.25f});
    ASSERT_TRUE(waitForAnalysis(*env));
    // Queued behind the view's own handling of the clear: what the view shows before anything
    // else of the new load has run.
    struct Seen {
        qsizetype items = -1, paths = -1, variants = -1, others = -1;
        bool ringVisible = true, window = true;
    } seen;
    // Queued calls to objects of one thread arrive in the order they were posted, and the view
    // made its own connection earlier. The view as context object also drops the connection if it
    // is destroyed.
    QObject::connect(
        env->dataModel(), &quiravelDataModel::cleared, view.get(),
        [&] {
            seen = {view->clusterItems().size(), view->runPathCount(), view->variantsItem()->dataItems().size(),
                    otherSceneItems(), view->variantsItem()->isVisible(), !view->currentWindow().isEmpty()};
        },
        Qt::QueuedConnection);
    QSignalSpy finished(env->classifier(), &quiravelDataClassifier::classificationFinished);
    env->setDirectory(other.path());
    ASSERT_TRUE(finished.wait(60000));
    // The values are checked only here, after the wait, because the slot runs inside the event
    // loop that the spy spins.
    EXPECT_EQ(seen.items, 0);
    EXPECT_EQ(seen.paths, 0);
    EXPECT_EQ(seen.variants, 0);
    EXPECT_EQ(seen.others, 2); // the ring and the animation path
    EXPECT_FALSE(seen.ringVisible);
    EXPECT_FALSE(seen.window);

    // The new clustering then lays out the new runs.
    settle();
    EXPECT_FALSE(view->clusterItems().isEmpty());
    EXPECT_EQ(view->runPathCount(), 3);
}

// The slider rests outside the left side, slides in when the pointer comes near it and slides out
// when the pointer leaves the view.
TEST_F(ClusterViewTest, UnitSliderSlidesInNearTheLeftEdge)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    QSlider *pSlider = view->unitSlider();
    const int w = pSlider->sizeHint().width();
    // The resting place has its left side at -w, its top at 25, and leaves 60 pixels of the view's
    // height free: 240 of 300.
    EXPECT_EQ(pSlider->geometry(), QRect(-w, 25, w, view->height() - 60));

    // Moves are sent straight to the viewport: moving the display's pointer arrives late.
    const auto moveTo = [&](const QPoint &pos) {
        QMouseEvent move(QEvent::MouseMove, pos, view->viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(view->viewport(), &move);
    };
    // The pointer is far from the edge, so the target is the resting place. No animation may start
    // when the slider already has the geometry it is asked to take.
    moveTo(QPoint(view->width() / 2, 100));
    EXPECT_EQ(view->sliderAnimation()->state(), QAbstractAnimation::Stopped); // already there
    // The area that calls the slider in reaches at least 10 pixels beyond its width.
    moveTo(QPoint(w + 10, 100));
    EXPECT_EQ(view->sliderAnimation()->state(), QAbstractAnimation::Running);
    // The animation runs in the event loop, so the geometry is polled until it matches or the
    // macro's timeout passes.
    QTRY_COMPARE(pSlider->geometry(), QRect(10, 25, w, view->height() - 60));

    QEvent leave(QEvent::Leave);
    // The leave event goes to the view itself, unlike the moves, which go to its viewport.
    QCoreApplication::sendEvent(view.get(), &leave);
    QTRY_COMPARE(pSlider->geometry(), QRect(-w, 25, w, view->height() - 60));
}

// Each mouse move asks for the slide again. If that restarted a running animation, a pointer in
// steady motion would keep the slider from arriving, so the test moves the pointer all the way
// through the slide.
TEST_F(ClusterViewTest, TheSlideArrivesWhileThePointerKeepsMoving)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    QSlider *pSlider = view->unitSlider();
    const QRect target(10, 25, pSlider->sizeHint().width(), view->height() - 60);
    QPropertyAnimation *pSlide = view->sliderAnimation();
    const auto moveTo = [&](const QPoint &pos) {
        QMouseEvent move(QEvent::MouseMove, pos, view->viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(view->viewport(), &move);
    };

    moveTo(QPoint(5, 100));
    ASSERT_EQ(pSlide->state(), QAbstractAnimation::Running);
    // Every further move near the edge goes on with the running slide, never back to its start.
    int iRestarts = 0;
    // Gives up after 400 rounds of at least 5 ms, about two seconds, so that a slide that never
    // arrives fails the test instead of hanging it.
    for (int i = 0; i < 400 && pSlider->geometry() != target; ++i) {
        QTest::qWait(5);
        const int iBefore = pSlide->currentTime();
        // The x position cycles through 5, 6 and 7, so the pointer really moves yet stays near the
        // edge.
        moveTo(QPoint(5 + i % 3, 100));
        // The animation's time only grows during one slide; a smaller value after a move means it
        // began again.
        if (pSlide->currentTime() < iBefore)
            ++iRestarts;
    }
    EXPECT_EQ(iRestarts, 0);
    EXPECT_EQ(pSlider->geometry(), target);
}

// The context menu event is built by hand and sent to the viewport. The ring must centre on the
// item, show only frames of that item's cluster, nine at most, and fade in.
TEST_F(ClusterViewTest, RightClickShowsTheNearestVariantsOfTheCluster)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    quiravelGraphicsClusterItem *pItem = firstItem();
    ASSERT_NE(pItem, nullptr);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, viewPointOf(pItem), view->viewport()->mapToGlobal(viewPointOf(pItem)));
    QCoreApplication::sendEvent(view->viewport(), &menu);

    quiravelGraphicsVariantsItem *pRing = view->variantsItem();
    EXPECT_TRUE(pRing->isVisible());
    EXPECT_EQ(pRing->pos(), pItem->sceneBoundingRect().center());
    EXPECT_EQ(pRing->scale(), 1.0);
    EXPECT_LE(pRing->dataItems().size(), 9);
    const quiravelDataCluster &cluster = env->classifier()->cluster(pItem->cluster());
    for (quiravelGraphicsDataItem *pData : pRing->dataItems())
        EXPECT_TRUE(cluster.indices().contains(pData->index()));
    // Visibility and position are set at once, while the opacity is animated and has to be waited
    // for.
    QTRY_COMPARE(pRing->opacity(), 1.0);

    // A variant picked makes its run current.
    view->variantSelected(quiravelDataIndex(3, 0, 2));
    EXPECT_EQ(env->getCurrentSequenceIndex(), 3);

    // A window past the runs' end has no representative: the ring is cleared and stays so.
    quiravelGraphicsClusterItem late(env.get(), pItem->cluster(), 100, 100);
    view->showVariants(&late);
    EXPECT_TRUE(pRing->dataItems().isEmpty());
}

// The ring lies above the cluster items, so a press on a thumbnail also lies over whatever is
// beneath it. Only the variant may react: a selection of the item below would replace the chosen
// run by a blend and fade other items.
TEST_F(ClusterViewTest, APressOnAVariantOverAnotherItemPicksOnlyTheVariant)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    quiravelGraphicsClusterItem *pItem = firstItem();
    ASSERT_NE(pItem, nullptr);
    view->showVariants(pItem);
    quiravelGraphicsVariantsItem *pRing = view->variantsItem();
    QTRY_COMPARE(pRing->opacity(), 1.0);

    // A thumbnail whose centre lies over another cluster item.
    quiravelGraphicsDataItem *pThumb = nullptr;
    for (quiravelGraphicsDataItem *pData : pRing->dataItems()) {
        const QPointF centre = pData->sceneBoundingRect().center();
        // The item that opened the ring is left out, since the case needs a different item
        // underneath. The centre must also be inside the viewport, or the click could not reach
        // it.
        for (quiravelGraphicsClusterItem *pOther : view->clusterItems())
            if (pOther != pItem && pOther->sceneBoundingRect().contains(centre) &&
                view->viewport()->rect().contains(view->mapFromScene(centre)))
                pThumb = pData;
        if (pThumb)
            break;
    }
    ASSERT_NE(pThumb, nullptr);
    // Start from a run other than the variant's.
    const int iRun = pThumb->index().getSequence();
    // With four runs, (iRun + 1) % 4 is always another valid run, so the click has to bring about
    // the change.
    env->setCurrentSequenceIndex((iRun + 1) % 4);
    settle();

    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->mapFromScene(pThumb->sceneBoundingRect().center()));
    settle();
    EXPECT_EQ(env->getCurrentSequenceIndex(), iRun);
    // An empty selection and full opacity together show that the press was not passed on to the
    // item below.
    EXPECT_TRUE(view->scene()->selectedItems().isEmpty());
    for (quiravelGraphicsClusterItem *pOther : view->clusterItems())
        EXPECT_EQ(pOther->opacity(), 1.0);

    // With Ctrl the thumbnail stays unselected too.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      view->mapFromScene(pThumb->sceneBoundingRect().center()));
    settle();
    EXPECT_TRUE(view->scene()->selectedItems().isEmpty());
}

// Keyframes are stored by the time of the focused item, with the weights current at that moment.
// The test adds two, blends between them in animation mode, and then checks that they survive a
// rebuild and can be removed singly.
TEST_F(ClusterViewTest, KeyframesAndTheAnimationMode)
{
    load();
    QList<quiravelGraphicsClusterItem *> items = view->clusterItems();
    // A cluster item's x is the start time of its window, so sorting by x gives the earliest and
    // the latest window.
    std::sort(items.begin(), items.end(), [](auto *a, auto *b) { return a->x() < b->x(); });
    quiravelGraphicsClusterItem *pEarly = items.first();
    quiravelGraphicsClusterItem *pLate = items.last();
    // Keyframes are keyed by time, so two items of the same window would leave only one entry.
    ASSERT_LT(pEarly->x(), pLate->x());

    view->scene()->setFocusItem(pEarly);
    env->setCurrentSequenceIndex(0);
    view->addCurrentSequenceToKeyframes();
    view->scene()->setFocusItem(pLate);
    env->setCurrentSequenceIndex(1);
    view->addCurrentSequenceToKeyframes();
    const int t0 = int(pEarly->x());
    const int t1 = int(pLate->x());
    EXPECT_EQ(view->keyframes().keys(), QList<int>({t0, t1}));
    ASSERT_NE(view->keyframeItem(t0), nullptr);
    EXPECT_EQ(view->keyframeItem(t0)->pos(), pEarly->pos());
    EXPECT_EQ(view->keyframeItem(t0)->zValue(), -1.0);
    // The two elements are the move to the first keyframe and the line to the second.
    EXPECT_EQ(view->animationPath()->path().elementCount(), 2); // one segment

    view->switchToAnimationMode();
    EXPECT_TRUE(view->animationPath()->isVisible());
    const int tMid = (t0 + t1) / 2;
    view->setCurrentTime(tMid);
    // In animation mode setting the time also sets the run weights. Halfway between the keyframes
    // both runs take part, hence two entries.
    EXPECT_EQ(env->getCurrentSequenceWeights(), keyframeWeightsAt(view->keyframes(), tMid));
    EXPECT_EQ(env->getCurrentSequenceWeights().size(), 2);

    view->switchToExplorationMode();
    EXPECT_FALSE(view->animationPath()->isVisible());
    // Leaving the animation mode has to reduce the blend to a single run again.
    EXPECT_EQ(env->getCurrentSequenceWeights().size(), 1);

    // Keyframes outlive a rebuild; removing one deletes its marker.
    view->unitSlider()->setValue(2 * step());
    EXPECT_EQ(view->keyframes().size(), 2);
    QGraphicsItem *pMarker = view->keyframeItem(t1);
    ASSERT_NE(pMarker, nullptr);
    // After the rebuild windows start at 250, 750, 1250 and so on, so none needs to begin at t1.
    // An item placed there by hand supplies the focus at exactly that time; the scene owns it once
    // it is added.
    auto *pFocus = new quiravelGraphicsClusterItem(env.get(), 0, 0, 0);
    view->scene()->addItem(pFocus);
    pFocus->setPos(t1, 0);
    view->scene()->setFocusItem(pFocus);
    view->removeCurrentSequenceFromKeyframes();
    EXPECT_EQ(view->keyframes().keys(), QList<int>({t0}));
    EXPECT_EQ(view->keyframeItem(t1), nullptr);
    // A single keyframe has no segment to draw.
    EXPECT_TRUE(view->animationPath()->path().isEmpty());
}

// Needs neither a view nor data: both functions compute their result from the arguments alone, so
// tables of cases are enough.
TEST(ClusterViewControls, AxisStrideAndKeyframePlayback)
{
    struct Stride
    {
        qreal pixels;
        int stride;
    } const strides[] = {{50, 1}, {44, 1}, {30, 2}, {10, 5}, {4, 20}, {0.5, 100}, {0, 1}};
    for (const Stride &c : strides)
        EXPECT_EQ(clusterAxisStride(c.pixels, 44), c.stride) << c.pixels;

    QMap<int, quiravelWeights> keyframes;
    // Without keyframes the time comes back unchanged.
    EXPECT_EQ(keyframePlaybackTime(keyframes, 700, 250), 700);
    keyframes.insert(1000, quiravelWeights(0, 1.0));
    keyframes.insert(2000, quiravelWeights(1, 1.0));
    struct Step
    {
        int time, step, next;
    } const steps[] = {{1000, 250, 1250}, {1900, 250, 2000}, {2000, 250, 2000}, {2600, 250, 2000}, {1000, 0, 2000}};
    // Playback adds the step and stops at the last keyframe: 1900 + 250 = 2150 becomes 2000, and a
    // time already past the end returns to 2000. A step of 0 goes straight to the end, so playback
    // can't stand still for ever.
    for (const Step &c : steps)
        EXPECT_EQ(keyframePlaybackTime(keyframes, c.time, c.step), c.next) << c.time << " + " << c.step;
}

// Complements the selection test above, which looks at one picked run's path: here the highlighted
// set must equal the paths of the whole blend.
TEST_F(ClusterViewTest, SelectingItemsHighlightsEveryRunOfTheBlend)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    quiravelGraphicsClusterItem *pItem = firstItem();
    ASSERT_NE(pItem, nullptr);
    const QList<int> runs = env->classifier()->selectSequences({{pItem->cluster(), 0, 0}});
    ASSERT_GE(runs.size(), 2) << "a group of runs passes through each item";
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, viewPointOf(pItem));
    settle();
    EXPECT_EQ(env->getCurrentSequenceWeights(), equalWeights(runs));
    QSet<QGraphicsItem *> paths;
    for (int iRun : runs)
        paths.insert(view->runPath(iRun));
    EXPECT_EQ(view->highlighted(), paths);
    for (int iRun : runs)
        EXPECT_DOUBLE_EQ(view->runPath(iRun)->pen().widthF(), 0.05 * step());
}

// The action works on the item clicked last, even after the time and the run have moved elsewhere.
// It blends the runs in that window and moves the time only if it lies outside the window.
TEST_F(ClusterViewTest, ShowClusterBlendsTheRunsOfTheClickedItemsWindow)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    EXPECT_FALSE(view->showClusterAction()->isEnabled()); // nothing clicked yet
    EXPECT_EQ(view->showClusterAction()->shortcut(), QKeySequence(Qt::Key_Return));
    const QList<quiravelGraphicsClusterItem *> column = view->clusterItemsOfWindow(5);
    ASSERT_EQ(column.size(), 2);
    quiravelGraphicsClusterItem *pItem = column.at(1);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, viewPointOf(pItem));
    ASSERT_TRUE(view->showClusterAction()->isEnabled());
    // Time and run are both moved away after the click, so that the action has to restore both.
    env->setCurrentTime(ensemble().startTime); // outside the item's window
    env->setCurrentSequenceIndex(0);
    settle();

    view->showClusterAction()->trigger();
    settle();
    // Frames 5 to 5, because the window is one frame long.
    const QSet<int> passing = env->classifier()->cluster(pItem->cluster()).sequencesInFrames(5, 5);
    ASSERT_FALSE(passing.isEmpty());
    EXPECT_EQ(env->getCurrentSequenceWeights(), equalWeights(QList<int>(passing.cbegin(), passing.cend())));
    // The time goes to the start of the item's window: 250 + 5 * 250 = 1500.
    EXPECT_EQ(env->getCurrentTime(), ensemble().startTime + 5 * step());
    // Inside the window the time stays.
    env->setCurrentTime(ensemble().startTime + 5 * step() + step() / 2);
    view->showClusterAction()->trigger();
    EXPECT_EQ(env->getCurrentTime(), ensemble().startTime + 5 * step() + step() / 2);
}

// Drives the keyframe actions as a user would, by clicking items and triggering the actions.
// Besides the stored blends it checks when each action is enabled and how playback starts, ends by
// itself and is stopped.
TEST_F(ClusterViewTest, KeyframeControlsKeepBlendsAndPlayAlongThem)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    const auto clickOn = [&](QGraphicsItem *pItem) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, viewPointOf(pItem));
        settle();
    };
    EXPECT_FALSE(view->playKeyframesAction()->isEnabled());
    const QList<quiravelGraphicsClusterItem *> early = view->clusterItemsOfWindow(1);
    const QList<quiravelGraphicsClusterItem *> late = view->clusterItemsOfWindow(8);
    ASSERT_FALSE(early.isEmpty());
    ASSERT_FALSE(late.isEmpty());
    const quiravelWeights first = equalWeights({0, 2});
    quiravelWeights second;
    // Unequal weights over two other runs, so a keyframe that kept only its strongest run or
    // evened out the weights would be noticed.
    second.insert(1, 1.0);
    second.insert(3, 0.5);

    clickOn(early.first());
    // The weights are set after the click, because the click selects the item and puts the blend
    // of its own runs in place.
    env->setCurrentSequenceWeights(first);
    // The clicked item has no keyframe yet, so there is nothing to remove; adding one enables the
    // action below.
    EXPECT_FALSE(view->removeKeyframeAction()->isEnabled());
    view->addKeyframeAction()->trigger();
    clickOn(late.first());
    env->setCurrentSequenceWeights(second);
    view->addKeyframeAction()->trigger();
    const int t0 = int(early.first()->x()), t1 = int(late.first()->x());
    ASSERT_EQ(view->keyframes().keys(), QList<int>({t0, t1}));
    EXPECT_EQ(view->keyframes().value(t0), first); // the whole blend, not only its largest run
    EXPECT_EQ(view->keyframes().value(t1), second);
    EXPECT_TRUE(view->removeKeyframeAction()->isEnabled());
    ASSERT_TRUE(view->playKeyframesAction()->isEnabled());

    view->playKeyframesAction()->trigger();
    EXPECT_TRUE(view->isPlayingKeyframes());
    EXPECT_EQ(view->mode(), 1);
    EXPECT_TRUE(view->animateAction()->isChecked());
    // Playback starts at the first keyframe, wherever the time was before.
    EXPECT_EQ(env->getCurrentTime(), t0);
    // Playback advances on the event loop, so the test waits for it to end by itself, for ten
    // seconds at most.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isPlayingKeyframes(); }, 10000));
    settle();
    EXPECT_EQ(env->getCurrentTime(), t1);
    EXPECT_EQ(env->getCurrentSequenceWeights(), second);
    EXPECT_FALSE(view->playKeyframesAction()->isChecked());

    // Stopping the animation takes the mode back, and a played blend ends a playback early.
    view->playKeyframesAction()->trigger();
    ASSERT_TRUE(view->isPlayingKeyframes());
    // The action is still checked from the first playback, so triggering it switches the animation
    // mode off, and playback has to stop with it.
    view->animateAction()->trigger();
    EXPECT_EQ(view->mode(), 0);
    EXPECT_FALSE(view->isPlayingKeyframes());

    // The clicked item's keyframe goes with "- Keyframe".
    clickOn(late.first());
    view->removeKeyframeAction()->trigger();
    EXPECT_EQ(view->keyframes().keys(), QList<int>({t0}));
    // One keyframe is left, and playing needs at least two.
    EXPECT_FALSE(view->playKeyframesAction()->isEnabled());
}

// A label is a pair of a horizontal pixel position and a frame number. The numbers count from 1
// while frames inside the program count from 0, so label n belongs to the window that starts at
// frame n - 1.
TEST_F(ClusterViewTest, TheTimeAxisNumbersTheWindowsFirstFrames)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    quiravelClusterTimeAxis *pAxis = view->timeAxis();
    ASSERT_TRUE(pAxis->isVisible());
    // QRect::bottom() is the last row inside the rectangle, so the axis begins on the very next
    // row.
    EXPECT_EQ(pAxis->geometry().top(), view->viewport()->geometry().bottom() + 1); // under the columns
    QList<QPair<int, int>> labels = pAxis->labels();
    ASSERT_GE(labels.size(), 2);
    // Each label stands under the middle of its window.
    quiravelGraphicsClusterItem *pFirst = view->clusterItemsOfWindow(labels.at(0).second - 1).value(0);
    ASSERT_NE(pFirst, nullptr);
    // One pixel of tolerance for rounding between scene and pixel coordinates.
    EXPECT_NEAR(labels.at(0).first, viewPointOf(pFirst).x(), 1);
    const int iStride = labels.at(1).second - labels.at(0).second;
    EXPECT_GE(labels.at(1).first - labels.at(0).first, 44); // room for every label

    view->unitSlider()->setValue(3 * step());
    ASSERT_EQ(view->unit(), 3);
    labels = pAxis->labels();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.at(0).second, 1);
    // With three frames per window the possible numbers are 1, 4, 7 and 10.
    for (const auto &label : labels)
        EXPECT_EQ((label.second - 1) % 3, 0) << label.second; // windows of three frames
    EXPECT_GE(iStride, 1);
}

// Two choices are kept in the settings file: whether the legend shows, and that the hints were
// closed for good. The test also checks how tool bar, legend and hint share the space at different
// widths, then builds further views on the same file to see the choices come back.
TEST_F(ClusterViewTest, TheLegendAndTheClosedHintAreRemembered)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    EXPECT_FALSE(view->legend()->isVisible()); // until asked for
    EXPECT_EQ(view->legendAction()->shortcut(), QKeySequence(Qt::Key_L));
    EXPECT_EQ(quiravelClusterLegend::texts().size(), 7);
    view->legendAction()->trigger();
    EXPECT_TRUE(view->legend()->isVisible());
    EXPECT_GT(view->legend()->geometry().top(), view->toolBar()->geometry().bottom()); // below the buttons
    // The tool bar beside Save picture where there is room, else a column below it; never over
    // it, nor under the legend.
    const struct {
        int iWidth;
        bool bBeside;
    } widths[] = {{1400, true}, {520, false}};
    for (const auto &c : widths) {
        view->resize(c.iWidth, 300);
        const QRect rectBar = view->toolBar()->geometry();
        const QRect rectSave = view->savePictureButton()->geometry();
        EXPECT_FALSE(rectBar.intersects(rectSave)) << c.iWidth;
        // The bar counts as beside the button when it begins above the button's lower edge, and as
        // below it otherwise.
        EXPECT_EQ(rectBar.top() < rectSave.bottom(), c.bBeside) << c.iWidth;
        EXPECT_GE(rectBar.left(), 0) << c.iWidth;
        EXPECT_FALSE(view->legend()->geometry().intersects(rectBar)) << c.iWidth;
        EXPECT_GT(view->legend()->geometry().top(), rectSave.bottom()) << c.iWidth;
    }

    view->showTextInformationInClusterViewSlot();
    ASSERT_NE(view->infoBox(), nullptr);
    view->resize(900, 300); // the hint stays above the tool bar it may cover, also after a resize
    // Among sibling widgets the later child is drawn on top, so a higher index means that the hint
    // covers the tool bar.
    EXPECT_GT(view->children().indexOf(view->infoBox()), view->children().indexOf(view->toolBar()));
    QTest::mouseClick(view->hideHintsButton(), Qt::LeftButton);
    EXPECT_FALSE(view->infoBox()->isVisible());
    // This call normally makes a new box; after the hints were closed for good it must show
    // nothing.
    view->showTextInformationInClusterViewSlot(); // the next clustering
    EXPECT_FALSE(view->infoBox()->isVisible());

    // The next session remembers both.
    auto next = std::make_unique<TestClusterView>(env.get(), nullptr);
    EXPECT_TRUE(next->legendAction()->isChecked());
    next->showTextInformationInClusterViewSlot();
    // No box was ever made in this view, so the pointer is still null, whereas the first view
    // keeps its hidden one.
    EXPECT_EQ(next->infoBox(), nullptr);
    next->legendAction()->trigger();
    EXPECT_FALSE(next->legendAction()->isChecked());
    // Switching the legend off is remembered just like switching it on; a third, temporary view
    // reads it back.
    EXPECT_FALSE(TestClusterView(env.get(), nullptr).legendAction()->isChecked());
}

TEST_F(ClusterViewTest, ItsHiddenPopupWaitsLeftOfTheMainWindow)
{
    QWidget window;
    window.setGeometry(400, 100, 900, 700);
    // Made with a parent window, unlike the fixture's view, because the popup takes its position
    // and height from the window around the view.
    auto *pView = new quiravelClusterView(env.get(), &window);
    quiravelGraphicsItemPopup *pPopup = pView->itemPopup();
    ASSERT_NE(pPopup, nullptr);
    EXPECT_EQ(pPopup->parentWidget(), &window);
    EXPECT_EQ(pPopup->side(), 0);
    EXPECT_EQ(pPopup->anchorFlags(), 0x21);
    EXPECT_EQ(pPopup->clampFlags(), 0);
    EXPECT_EQ(pPopup->size(), QSize(300, 700));
    // The popup's frame ends on the pixel column just before the window's frame begins: no gap and
    // no overlap.
    EXPECT_EQ(pPopup->frameGeometry().right() + 1, window.frameGeometry().left());
    EXPECT_EQ(pPopup->frameGeometry().top(), window.frameGeometry().top());
    EXPECT_EQ(pPopup->layout(), pView->popupLayout());
    EXPECT_FALSE(pPopup->isVisible());

    // The popup is a child of the window, so deleting the view does not delete it through Qt's
    // parent ownership; the view has to see to it. The spy counts only signals that arrive during
    // wait(), so the popup has to go from the event loop, after the view.
    QSignalSpy gone(pPopup, &QObject::destroyed);
    delete pView;
    EXPECT_TRUE(gone.wait(1000)); // it goes with its view
}

// Here the time of a keyframe comes from the frame that represents the cluster in the item's
// window, and its weights from that frame's run alone, not from the current blend.
TEST_F(ClusterViewTest, SelectedItemsBecomeKeyframesAtTheirRepresentativesTime)
{
    load();
    quiravelGraphicsClusterItem *pItem = view->clusterItemsOfWindow(5).value(0);
    ASSERT_NE(pItem, nullptr);
    // The lookup falls back to a default index when frame 5 has no representative; the validity
    // check below rules that case out.
    const quiravelDataIndex rep =
        env->classifier()->cluster(pItem->cluster()).representativeByFrame().value(5, quiravelDataIndex());
    ASSERT_TRUE(env->dataModel()->isValid(rep));
    pItem->setSelected(true);
    // An item of a window without a representative is skipped.
    auto *pLate = new quiravelGraphicsClusterItem(env.get(), pItem->cluster(), 100, 100);
    view->scene()->addItem(pLate);
    pLate->setSelected(true);

    view->addSelectionToKeyframes();
    const quiravelCacheDescription &d = env->dataModel()->sequenceOf(rep);
    // Frame number times the run's step plus its start: frame 5 gives 5 * 250 + 250 = 1500.
    const int t = rep.getFrame() * int(d.timePerFrame) + d.startTime;
    EXPECT_EQ(view->keyframes().keys(), QList<int>({t}));
    EXPECT_EQ(view->keyframes().value(t), quiravelWeights(rep.getSequence(), 1.0));
    EXPECT_EQ(view->keyframeItem(t), nullptr); // no marker for these
}

// The screenshot goes to the current directory, so the test points that at an empty temporary
// directory for just this one call and restores it right after.
TEST_F(ClusterViewTest, ScreenshotIsAQuarterOfTheSceneInTheWorkingDirectory)
{
    load();
    QTemporaryDir shots;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(shots.path());
    view->saveScreenshot();
    QDir::setCurrent(previous);
    // Asks for the file name after the picture has been written. The function skips names already
    // taken, so its answer has to differ from the file found in the directory.
    const QString name = screenshotFileName(QDir(shots.path()), QCoreApplication::applicationName(),
                                            QDate::currentDate());
    const QStringList files = QDir(shots.path()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_NE(QDir(shots.path()).absoluteFilePath(files.first()), name); // the next name is free
    const QImage image(QDir(shots.path()).absoluteFilePath(files.first()));
    // The scene is 3000 wide, so the picture is 750 wide; fractions are cut off.
    EXPECT_EQ(image.size(), QSize(int(view->sceneRect().width() * 0.25), int(view->sceneRect().height() * 0.25)));
}

// The button asks for a file name through a dialog, unlike the screenshot, which chooses its own.
// Both report the path they wrote through pictureSaved.
TEST_F(ClusterViewTest, SavePictureButtonSavesTheWholeSceneWhereTheUserSays)
{
    ASSERT_NO_FATAL_FAILURE(showLoaded());
    QToolButton *pButton = view->savePictureButton();
    ASSERT_NE(pButton, nullptr);
    EXPECT_TRUE(pButton->isVisible());
    EXPECT_EQ(pButton->text(), QStringLiteral("Save picture..."));
    // Top right, inside the view.
    EXPECT_EQ(pButton->geometry().right(), view->width() - 11);
    EXPECT_EQ(pButton->y(), 10);

    QTemporaryDir shots;
    QSignalSpy saved(view.get(), &quiravelClusterView::pictureSaved);
    {
        // The answerer has to exist before the click, because the dialog is opened and answered
        // within click(). The inner scope ends it before the screenshot, which needs no dialog.
        quiravelFileDialogAnswerer answer(shots.filePath("clusters.png"));
        pButton->click();
        EXPECT_EQ(answer.answered(), 1);
    }
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.at(0).at(0).toString(), shots.filePath("clusters.png"));
    QImage image;
    // Naming the format makes the load fail if the file holds anything but a PNG, whatever its
    // suffix says.
    ASSERT_TRUE(image.load(shots.filePath("clusters.png"), "PNG"));
    // The whole scene, at the view's zoom, however much of it the view shows.
    EXPECT_EQ(image.size(), view->mapFromScene(view->sceneRect()).boundingRect().size());

    // The screenshot says where it went too.
    quiravelCurrentDirectoryGuard guard;
    QDir::setCurrent(shots.path());
    view->saveScreenshot();
    ASSERT_EQ(saved.count(), 2);
    EXPECT_TRUE(QFile::exists(saved.at(1).at(0).toString()));

    // Disabling a widget disables its children, so the button can't be used while the view is
    // switched off.
    view->setEnabled(false);
    EXPECT_FALSE(pButton->isEnabled());
}

} // namespace
