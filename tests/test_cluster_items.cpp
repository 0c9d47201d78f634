// The cluster view's graphics items: their squares, what they paint, and the variants ring.

#include "app/quiravelGraphicsClusterItem.h"
#include "app/quiravelGraphicsDataItem.h"
#include "app/quiravelGraphicsKeyframeItem.h"
#include "app/quiravelGraphicsVariantsItem.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataModel.h"
#include "render/quiravelDataPreviewer.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelClusterTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QStyleOptionGraphicsItem>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

TEST(ClusterItemGeometry, SquaresAndInsets)
{
    struct Case
    {
        qreal step;
        int first, last;
        QRectF rect, inner;
    };
    // The side is (last - first + 1) * step, so frames 0 to 2 at 250 give 750. The inner square is
    // inset by a tenth of the side: 75 on each edge leaves 600. A window starting at frame 4 still
    // begins at 0, because the rectangle is in item coordinates.
    const Case cases[] = {
        {250.0, 0, 2, QRectF(0, 0, 750, 750), QRectF(75, 75, 600, 600)},
        {250.0, 4, 4, QRectF(0, 0, 250, 250), QRectF(25, 25, 200, 200)},
        {10.0, 9, 11, QRectF(0, 0, 30, 30), QRectF(3, 3, 24, 24)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(clusterItemRect(c.step, c.first, c.last), c.rect);
        EXPECT_EQ(itemInnerRect(c.rect), c.inner);
    }
    // A square centred sqrt(2) steps from the middle reaches half a diagonal further, sqrt(2) / 2
    // steps. Together that is 1.5 * sqrt(2) steps, enough for a square at any angle.
    EXPECT_DOUBLE_EQ(variantsRingRadius(100.0), std::sqrt(2.0) * 150.0);

    quiravelDataEnsemble ensemble;
    EXPECT_EQ(clusterViewStep(ensemble), 0.0); // no run yet
    ensemble.timePerFrame = 250;
    EXPECT_EQ(clusterViewStep(ensemble), 250.0);
}

TEST(ClusterItemGeometry, RingStartsOnTopAndGoesClockwise)
{
    const qreal step = 100.0;
    const qreal rho = std::sqrt(2.0) * step;
    const QList<QPointF> positions = variantsRingPositions(4, step);
    ASSERT_EQ(positions.size(), 4);
    // Scene y grows downwards, so -rho is the top and the order runs top, right, bottom, left.
    const QPointF centres[] = {{0, -rho}, {rho, 0}, {0, rho}, {-rho, 0}};
    for (int i = 0; i < 4; ++i) {
        // The positions are top-left corners; half a step in each direction gives the centre. The
        // first square of side 100 thus sits at about (-50, -191.4).
        const QPointF centre = positions.at(i) + QPointF(step / 2, step / 2);
        EXPECT_NEAR(centre.x(), centres[i].x(), 1e-9) << i;
        EXPECT_NEAR(centre.y(), centres[i].y(), 1e-9) << i;
    }
    EXPECT_TRUE(variantsRingPositions(0, step).isEmpty());
}

// Items over a loaded and clustered ensemble; loading once serves every test.
class ClusterItemsTest : public ::testing::Test
{
protected:
    // The load result is only stored here and is asserted in SetUp(), so a failed load fails each
    // test of the suite instead of letting it run on an empty model.
    static void SetUpTestSuite()
    {
        useTestCommandChannel();
        s_dir = new QTemporaryDir;
        s_env = new quiravelEnvironment;
        s_bLoaded = loadClusteredRuns(*s_env, s_dir->path());
    }
    static void TearDownTestSuite()
    {
        // The environment goes first, since deleting the temporary directory removes the folder
        // its runs were loaded from.
        delete s_env;
        delete s_dir;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_bLoaded);
        // A fatal failure in SetUp() keeps the test body from running, so the tests may use
        // cluster 0 without checking for it.
        ASSERT_GT(classifier().clusterCount(), 0);
    }

    static quiravelDataClassifier &classifier() { return *s_env->classifier(); }
    static qreal step() { return clusterViewStep(s_env->dataModel()->ensemble()); }
    // A frame of cluster 0 that has a representative.
    static int representedFrame()
    {
        const QHash<int, quiravelDataIndex> byFrame = classifier().cluster(0).representativeByFrame();
        QList<int> frames = byFrame.keys();
        // QHash returns its keys in no fixed order; sorting makes the lowest frame the choice in
        // every run. With no frames the result is -1, which the caller has to check.
        std::sort(frames.begin(), frames.end());
        return frames.isEmpty() ? -1 : frames.first();
    }
    // The item painted alone into a white image of its bounding rectangle's size.
    static QImage paintItem(QGraphicsItem &item, bool bSelected = false)
    {
        const QRectF rect = item.boundingRect();
        QImage image(int(rect.width()), int(rect.height()), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        // Moves the top-left corner of the item to pixel (0, 0), so for items whose rectangle
        // starts there, item coordinates can be used as pixel coordinates.
        painter.translate(-rect.topLeft());
        QStyleOptionGraphicsItem option;
        // Selection reaches paint() through the style option alone, so the item needs neither a
        // scene nor setSelected().
        if (bSelected)
            option.state |= QStyle::State_Selected;
        item.paint(&painter, &option, nullptr);
        return image;
    }
    static QPixmap solid(const QColor &color)
    {
        QPixmap pixmap(quiravelDataPreviewer::Width, quiravelDataPreviewer::Height);
        pixmap.fill(color);
        return pixmap;
    }
    // The colour c drawn at opacity 2/3 over the base.
    static QColor over(const QColor &c, const QColor &base)
    {
        // Two thirds of the colour plus one third of the base, per channel: black over white gives
        // 0 + 255 / 3 = 85.
        auto mix = [](int v, int b) { return int(std::lround(v * 2.0 / 3.0 + b / 3.0)); };
        return QColor(mix(c.red(), base.red()), mix(c.green(), base.green()), mix(c.blue(), base.blue()));
    }
    static QColor overWhite(const QColor &c) { return over(c, Qt::white); }
    static void expectNear(const QColor &actual, const QColor &expected, const char *pWhat)
    {
        // Three levels of tolerance per channel absorb rounding in the blending, which adds up
        // where the pen lies over the fill.
        EXPECT_NEAR(actual.red(), expected.red(), 3) << pWhat << " " << qPrintable(actual.name()) << " " << qPrintable(expected.name());
        EXPECT_NEAR(actual.green(), expected.green(), 3) << pWhat;
        EXPECT_NEAR(actual.blue(), expected.blue(), 3) << pWhat;
    }

    static QTemporaryDir *s_dir;
    static quiravelEnvironment *s_env;
    static bool s_bLoaded;
};
QTemporaryDir *ClusterItemsTest::s_dir = nullptr;
quiravelEnvironment *ClusterItemsTest::s_env = nullptr;
bool ClusterItemsTest::s_bLoaded = false;

TEST_F(ClusterItemsTest, TypesFlagsAndRectangles)
{
    quiravelGraphicsClusterItem cluster(s_env, 0, 3, 5);
    quiravelGraphicsDataItem data(s_env, quiravelDataIndex(0, 0, 1), nullptr);
    quiravelGraphicsVariantsItem variants(s_env);
    quiravelGraphicsKeyframeItem keyframe(s_env);
    EXPECT_EQ(cluster.type(), QGraphicsItem::UserType + 1);
    EXPECT_EQ(data.type(), QGraphicsItem::UserType + 3);
    EXPECT_EQ(variants.type(), QGraphicsItem::UserType + 4);
    EXPECT_EQ(keyframe.type(), QGraphicsItem::UserType + 5);
    EXPECT_EQ(cluster.flags(), QGraphicsItem::ItemIsFocusable | QGraphicsItem::ItemIsSelectable);
    EXPECT_EQ(data.flags(), QGraphicsItem::ItemIsFocusable | QGraphicsItem::ItemIsSelectable);
    EXPECT_EQ(variants.flags(), QGraphicsItem::ItemIsFocusable);
    // A keyframe can be neither focused nor selected, while the ring can take focus, which its
    // fading out relies on.
    EXPECT_EQ(keyframe.flags(), QGraphicsItem::GraphicsItemFlags());

    const qreal s = step();
    EXPECT_EQ(cluster.boundingRect(), QRectF(0, 0, 3 * s, 3 * s));
    EXPECT_EQ(data.boundingRect(), QRectF(0, 0, s, s));
    EXPECT_EQ(keyframe.boundingRect(), QRectF(0, 0, s, s));
    // The same radius as variantsRingRadius(step). The ring's origin is its middle, so its
    // rectangle starts at negative coordinates.
    const qreal r = std::sqrt(2.0) * 1.5 * s;
    EXPECT_EQ(variants.boundingRect(), QRectF(-r, -r, 2 * r, 2 * r));
    // Until setColor() is called the colour is an invalid QColor, not black.
    EXPECT_FALSE(cluster.color().isValid());
}

TEST_F(ClusterItemsTest, ClusterSquareUnselectedAndSelected)
{
    // A window after the runs' end has no representative: the square without a thumbnail.
    quiravelGraphicsClusterItem item(s_env, 0, 100, 102);
    item.setColor(QColor(0x29, 0xd3, 0xc7));
    EXPECT_EQ(item.representative(), quiravelDataIndex());
    const QRectF rect = item.boundingRect();
    // The inner square is inset by a tenth of the width, which is d / 2. For a width of 750, d is
    // 150 and the edge lies at 75, so onEdge has x = 78 and outside has x = 63. A pen 0.2 d wide
    // covers 15 to each side of the edge, from 60 to 90, and so reaches both.
    const qreal d = rect.width() / 5.0;
    const QPointF centre = rect.center();
    // Just inside the inner square's left edge, and outside it by 0.15 d: within the selected
    // pen (0.2 d wide) only.
    const QPoint onEdge(int(d / 2 + d * 0.02), int(centre.y()));
    const QPoint outside(int(d / 2 - d * 0.08), int(centre.y()));
    // Inside the inner square's corner but beyond its rounding (radius 15 % of half the side).
    const QPoint corner(int(d / 2 + d * 0.04), int(d / 2 + d * 0.04));

    const QImage plain = paintItem(item);
    expectNear(plain.pixelColor(centre.toPoint()), overWhite(item.color()), "fill");
    // The pen lies over the fill.
    expectNear(plain.pixelColor(onEdge), over(item.color().darker(200), overWhite(item.color())), "pen");
    EXPECT_EQ(plain.pixelColor(outside), QColor(Qt::white));
    EXPECT_EQ(plain.pixelColor(corner), QColor(Qt::white));

    const QImage selected = paintItem(item, true);
    // darker(200) halves the brightness: the green channel goes from 211 to about 105, which over
    // white gives about 155 instead of 226.
    expectNear(selected.pixelColor(centre.toPoint()), overWhite(item.color().darker(200)), "selected fill");
    expectNear(selected.pixelColor(onEdge), over(item.color().lighter(150), overWhite(item.color().darker(200))),
               "selected pen");
    // Outside the inner square there is no fill below the pen, so it blends with white alone.
    expectNear(selected.pixelColor(outside), overWhite(item.color().lighter(150)), "selected wide pen");
}

TEST_F(ClusterItemsTest, ClusterShowsTheThumbnailOfItsRepresentative)
{
    const int f = representedFrame();
    ASSERT_GE(f, 0);
    // A window of one frame leaves the representative of f as the only candidate.
    quiravelGraphicsClusterItem item(s_env, 0, f, f);
    item.setColor(Qt::blue);
    const quiravelDataIndex rep = item.representative();
    ASSERT_TRUE(s_env->dataModel()->isValid(rep));
    EXPECT_EQ(rep, classifier().cluster(0).representativeByFrame().value(f));
    s_env->dataPreviewer()->insert(rep, solid(Qt::red));
    const QImage image = paintItem(item);
    // The comparison is exact because the thumbnail must cover the translucent fill completely;
    // without it the centre would be the blue blend (85, 85, 255).
    EXPECT_EQ(image.pixelColor(item.boundingRect().center().toPoint()), QColor(Qt::red));
}

TEST_F(ClusterItemsTest, ItemsOfNoClusterPaintNothing)
{
    // These are the numbers just below and just above the valid range 0 to clusterCount() - 1. A
    // colour is set all the same, so a white result comes from the cluster number and not from a
    // missing colour.
    for (int c : {-1, classifier().clusterCount()}) {
        quiravelGraphicsClusterItem item(s_env, c, 0, 0);
        item.setColor(Qt::blue);
        const QImage image = paintItem(item);
        EXPECT_EQ(image.pixelColor(image.rect().center()), QColor(Qt::white)) << c;
        EXPECT_EQ(item.representative(), quiravelDataIndex());
    }
}

TEST_F(ClusterItemsTest, DataItemShowsOnlyItsThumbnail)
{
    const quiravelDataIndex index(1, 0, 2);
    s_env->dataPreviewer()->insert(index, solid(Qt::green));
    quiravelGraphicsDataItem item(s_env, index);
    const QImage image = paintItem(item);
    EXPECT_EQ(image.pixelColor(image.rect().center()), QColor(Qt::green));
    EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::white)); // outside the inner square

    quiravelGraphicsDataItem invalid(s_env, quiravelDataIndex(99, 0, 0));
    // Both items are one step wide, so the centre of the first image is also the centre of this
    // one.
    EXPECT_EQ(paintItem(invalid).pixelColor(image.rect().center()), QColor(Qt::white));
}

TEST_F(ClusterItemsTest, KeyframeIsADarkRoundedSquare)
{
    quiravelGraphicsKeyframeItem item(s_env);
    const QImage image = paintItem(item);
    expectNear(image.pixelColor(image.rect().center()), overWhite(Qt::black), "fill");
    // The selected state must make no difference to a keyframe, hence the exact comparison with
    // the unselected image.
    EXPECT_EQ(paintItem(item, true).pixelColor(image.rect().center()), image.pixelColor(image.rect().center()));
}

TEST_F(ClusterItemsTest, VariantsAddEachIndexOnceAndLayOutTheRing)
{
    quiravelGraphicsVariantsItem ring(s_env);
    // The fourth entry repeats the first, so five calls must give four items.
    const quiravelDataIndex indices[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 0, 1}, {3, 0, 1}};
    for (const quiravelDataIndex &index : indices)
        ring.add(index);
    ASSERT_EQ(ring.dataItems().size(), 4);
    // All four are compared with the layout for four, although the first ones were added to a
    // smaller ring; add() therefore has to move the items already there.
    const QList<QPointF> positions = variantsRingPositions(4, step());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ring.dataItems().at(i)->parentItem(), &ring);
        EXPECT_EQ(ring.dataItems().at(i)->pos(), positions.at(i));
    }
    // The repeated index takes up no slot, so the last one added comes fourth.
    EXPECT_EQ(ring.dataItems().at(3)->index(), quiravelDataIndex(3, 0, 1));

    ring.clear();
    EXPECT_TRUE(ring.dataItems().isEmpty());
    EXPECT_TRUE(ring.childItems().isEmpty());
    ring.add(quiravelDataIndex(0, 0, 1)); // gone from the index table too
    EXPECT_EQ(ring.dataItems().size(), 1);
}

TEST_F(ClusterItemsTest, APressOnAThumbnailReportsItsIndexAndSelectsNothing)
{
    QGraphicsScene scene;
    QGraphicsView view(&scene);
    view.resize(400, 400);
    // The scene takes ownership in addItem() and deletes the ring, so the test must not. The rings
    // on the stack in other tests never enter a scene.
    auto *pRing = new quiravelGraphicsVariantsItem(s_env);
    scene.addItem(pRing);
    for (int s = 0; s < 4; ++s)
        pRing->add(quiravelDataIndex(s, 0, 0));
    view.fitInView(pRing->boundingRect());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QSignalSpy selected(pRing, &quiravelGraphicsVariantsItem::selected);

    // With four items, slot 1 is the one on the right, as the ring starts on top and goes
    // clockwise.
    quiravelGraphicsDataItem *pRight = pRing->dataItems().at(1);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.mapFromScene(pRight->sceneBoundingRect().center()));
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).value<quiravelDataIndex>(), quiravelDataIndex(1, 0, 0));
    // The item has the selectable flag, so a press left to the default handling would select it.
    EXPECT_FALSE(pRight->isSelected());

    // The ring's clear middle is no thumbnail.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.mapFromScene(QPointF(0, 0)));
    // The nearest thumbnail edge is sqrt(2) - 0.5, about 0.91 steps, from the middle, so the click
    // at the origin hits none and the count stays at one.
    EXPECT_EQ(selected.count(), 1);
}

TEST_F(ClusterItemsTest, RingFadesInAndOutWhenItLosesFocus)
{
    QGraphicsScene scene;
    QGraphicsView view(&scene);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.activateWindow();
    // Item focus needs an active scene; on a shared display another window may hold the focus.
    if (!scene.isActive()) {
        QEvent activate(QEvent::WindowActivate);
        // sendEvent() delivers at once, so the scene's state can be checked right after it.
        QCoreApplication::sendEvent(&scene, &activate);
    }
    ASSERT_TRUE(scene.isActive());
    auto *pRing = new quiravelGraphicsVariantsItem(s_env);
    pRing->setOpacity(0.0);
    scene.addItem(pRing);
    EXPECT_EQ(pRing->fadeAnimation()->duration(), 250);

    pRing->fadeIn();
    // The waiting macro runs the event loop, without which the animation would not advance.
    QTRY_COMPARE(pRing->opacity(), 1.0);
    // The ring must really hold the focus first: clearFocus() on an item without it would lose
    // nothing, and no fade would start.
    pRing->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(pRing->hasFocus());
    pRing->clearFocus();
    // Nothing here calls fadeOut(); the loss of focus alone has to bring the opacity down.
    QTRY_COMPARE(pRing->opacity(), 0.0);
    EXPECT_TRUE(pRing->isVisible()); // only its opacity goes
}

TEST_F(ClusterItemsTest, AFadeTurnedHalfwayGoesOnInsteadOfStartingOver)
{
    quiravelGraphicsVariantsItem ring(s_env);
    QPropertyAnimation *pFade = ring.fadeAnimation();
    // A busy machine may let the fade end before it is turned; then it is tried again.
    for (int iAttempt = 0; iAttempt < 5; ++iAttempt) {
        // Each attempt starts from a stopped animation and a transparent ring, whatever the one
        // before left behind.
        pFade->stop();
        ring.setOpacity(0.0);
        ring.fadeIn();
        QTRY_VERIFY(pFade->currentTime() > 0);
        if (pFade->state() != QAbstractAnimation::Running)
            continue;
        const int iBefore = pFade->currentTime();
        ring.fadeOut();
        // No event loop runs between the two readings. Turned at 100 of 250 ms, the fade must
        // still stand at 100 or later; one restarted from the beginning would read 0.
        EXPECT_GE(pFade->currentTime(), iBefore);
        QTRY_COMPARE(ring.opacity(), 0.0);
        return;
    }
    // Reached only if all five attempts took the continue above; an attempt that turned the fade
    // in time has already returned.
    GTEST_SKIP() << "every fade ended before it could be turned";
}

} // namespace
