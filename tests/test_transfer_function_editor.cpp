/*
 * Tests a mouse-driven point editor that works on top of a widget, first its free functions and
 * then the editor itself. Positions run from 0 to 1 across and down, and a mapping rectangle turns
 * them into pixels and back. The fixture's tests send mouse events to a shown widget, then compare
 * the editor's points, its current index and the ordered texts of its signals. Reading the
 * recorder empties it, so a bare take() parts the signals of the setup from those under test.
 */
#include "render/quiravelHoverPoints.h"
#include "support/quiravelTransferFunctionTestSupport.h"

#include <QImage>
#include <QPainterPath>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

namespace {

using HP = quiravelHoverPoint;

struct PositionCase {
    QPointF in;
    unsigned int uiFlags;
    QPointF expected;
};

// Clamping comes first, then the locks; on each axis the centre beats right or bottom, which beats
// left or top. For (2.0, -3.0) with the vertical centre lock, x clamps to 1.0 and y becomes 0.5.
TEST(HoverPointPosition, ClampsThenAppliesLocksLaterFlagsWinning)
{
    const PositionCase cases[] = {
        {{-0.5, 1.5}, 0, {0.0, 1.0}},
        {{0.3, 0.7}, 0, {0.3, 0.7}},
        {{0.3, 0.7}, HP::LockToLeft, {0.0, 0.7}},
        {{0.3, 0.7}, HP::LockToRight, {1.0, 0.7}},
        {{0.3, 0.7}, HP::LockToLeft | HP::LockToRight, {1.0, 0.7}},
        {{0.3, 0.7}, HP::LockToLeft | HP::LockToRight | HP::LockToHorizontalCenter, {0.5, 0.7}},
        {{0.3, 0.7}, HP::LockToTop, {0.3, 0.0}},
        {{0.3, 0.7}, HP::LockToTop | HP::LockToBottom, {0.3, 1.0}},
        {{0.3, 0.7}, HP::LockToTop | HP::LockToBottom | HP::LockToVerticalCenter, {0.3, 0.5}},
        {{2.0, -3.0}, HP::LockToVerticalCenter, {1.0, 0.5}},
        {{0.3, 0.7}, HP::LockToRight | HP::LockToTop, {1.0, 0.0}},
    };
    for (const PositionCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.x() << "," << c.in.y() << " flags " << c.uiFlags);
        EXPECT_EQ(constrainedHoverPosition(c.in, c.uiFlags), c.expected);
        // A record made with a position, and a record moved later, follow the same rule.
        const HP made(c.in.x(), c.in.y(), c.uiFlags);
        EXPECT_EQ(made.position(), c.expected);
        HP moved(0.5, 0.5, c.uiFlags);
        moved.setPosition(c.in);
        EXPECT_EQ(moved.position(), c.expected);
    }
}

// One point in the middle of a 100 by 100 mapping: inner box 44.5..55.5, with margin 42.5..57.5.
HP middlePoint(int iShape)
{
    // In a 100-pixel mapping 0.5 is pixel 50; half of 11 plus the margin of 2 gives a reach of 7.5
    // to each side. The hit test below takes shapes 0, 1 and 2 as circle, rectangle and triangle.
    HP point(0.5, 0.5);
    point.size = QSizeF(11, 11);
    point.margin = 2;
    point.shape = iShape;
    return point;
}

TEST(HoverPointHit, ShapeGrownByMarginDecides)
{
    const QRectF mapping(0, 0, 100, 100);
    struct HitCase {
        QPointF pixel;
        bool bCircle, bRect, bTriangle;
    };
    // With a reach of 7.5, (50, 43) is 7 from the centre and hits every shape. (43, 43) is 7 off
    // on both axes, about 9.9 in a straight line, so the circle misses it.
    const HitCase cases[] = {
        {{50, 50}, true, true, true},
        {{50, 43}, true, true, true},   // in the margin only
        {{43, 43}, false, true, true},  // top corner: outside the circle, inside the triangle
        {{43, 56}, false, true, false}, // bottom corner: only the rectangle reaches it
        {{50, 59}, false, false, false},
    };
    for (const HitCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pixel.x() << "," << c.pixel.y());
        EXPECT_EQ(hoverPointAt({middlePoint(0)}, mapping, c.pixel) == 0, c.bCircle);
        EXPECT_EQ(hoverPointAt({middlePoint(1)}, mapping, c.pixel) == 0, c.bRect);
        EXPECT_EQ(hoverPointAt({middlePoint(2)}, mapping, c.pixel) == 0, c.bTriangle);
    }
    // (50, 43) lies 1.5 above the bare box, whose top is 44.5, so it needs the margin. A negative
    // margin must not widen the box, yet the centre still has to hit.
    HP without = middlePoint(1);
    without.margin = -5;
    EXPECT_EQ(hoverPointAt({without}, mapping, QPointF(50, 50)), 0);
    EXPECT_EQ(hoverPointAt({without}, mapping, QPointF(50, 43)), -1);
}

// The points cover 40.5..55.5 and 44.5..59.5. Pixel 50 is in both, and swapping them shows that
// the list order decides; pixel 57 is in the right one alone.
TEST(HoverPointHit, OverlapPicksTheEarlierPoint)
{
    const QRectF mapping(0, 0, 100, 100);
    HP left = middlePoint(0);
    HP right = middlePoint(0);
    left.setPosition(QPointF(0.48, 0.5));
    right.setPosition(QPointF(0.52, 0.5));
    EXPECT_EQ(hoverPointAt({left, right}, mapping, QPointF(50, 50)), 0);
    EXPECT_EQ(hoverPointAt({right, left}, mapping, QPointF(50, 50)), 0);
    EXPECT_EQ(hoverPointAt({left, right}, mapping, QPointF(57, 50)), 1);
}

// A cubic segment adds three elements to the starting move, hence four. Both control points take
// the middle x, (10 + 50) / 2 = 30, and the y of their own end, which makes the tangents
// horizontal.
TEST(HoverPointConnection, CurvesLeaveAndEnterHorizontally)
{
    const QRectF mapping(0, 0, 100, 100);
    const QList<HP> list = {HP(0.1, 0.2), HP(0.5, 0.8)};
    const QPainterPath curve = hoverConnectionPath(list, mapping, quiravelHoverPoints::CurveConnection);
    ASSERT_EQ(curve.elementCount(), 4);
    EXPECT_EQ(QPointF(curve.elementAt(0)), QPointF(10, 20));
    EXPECT_EQ(QPointF(curve.elementAt(1)), QPointF(30, 20));
    EXPECT_EQ(QPointF(curve.elementAt(2)), QPointF(30, 80));
    EXPECT_EQ(QPointF(curve.elementAt(3)), QPointF(50, 80));

    const QPainterPath line = hoverConnectionPath(list, mapping, quiravelHoverPoints::LineConnection);
    ASSERT_EQ(line.elementCount(), 2);
    EXPECT_TRUE(line.elementAt(1).isLineTo());
    EXPECT_TRUE(hoverConnectionPath(list, mapping, quiravelHoverPoints::NoConnection).isEmpty());
}

// The mapping is wider than it is high, so that mixed-up axes would show.
TEST(HoverPointMapping, PixelsAndPositionsRoundTrip)
{
    const QRectF mapping(0, 0, 200, 100);
    EXPECT_EQ(hoverPointToPixel(QPointF(0.25, 0.5), mapping), QPointF(50, 50));
    EXPECT_EQ(hoverPointFromPixel(QPointF(50, 50), mapping), QPointF(0.25, 0.5));
    // A collapsed widget gives a usable position, not NaN.
    EXPECT_EQ(hoverPointFromPixel(QPointF(5, 5), QRectF(0, 0, 0, 0)), QPointF(0, 0));
}

// A shown 200 by 100 widget with an editor on it.
class HoverPointsEditorTest : public ::testing::Test
{
protected:
    // If the widget is not exposed in time, the fatal ASSERT ends SetUp and GoogleTest skips the
    // test body, so no test meets a null m_pEditor.
    void SetUp() override
    {
        m_widget.resize(200, 100);
        m_widget.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_widget));
        m_pEditor = std::make_unique<quiravelHoverPoints>(&m_widget);
        m_pSignals = std::make_unique<quiravelHoverPointsSignals>(m_pEditor.get());
    }

    // On this 200 by 100 widget, multiples of 0.005 across and 0.01 down fall on whole pixels:
    // (0.45, 0.5) is (90, 50). The tests keep to such positions, so points can be compared with
    // the decimals asked for.
    QPoint at(double dX, double dY) const { return hoverPixel(&m_widget, QPointF(dX, dY)); }
    void press(Qt::MouseButton button, const QPoint &pixel) { QTest::mousePress(&m_widget, button, {}, pixel); }
    void release(const QPoint &pixel) { QTest::mouseRelease(&m_widget, Qt::LeftButton, {}, pixel); }
    void move(const QPoint &pixel) { QTest::mouseMove(&m_widget, pixel); }
    QStringList take() { return m_pSignals->take(); }

    // Members are destroyed in reverse order: the recorder goes before the editor, and the editor
    // before the widget it was built on. Keep the declarations in this order.
    QWidget m_widget;
    std::unique_ptr<quiravelHoverPoints> m_pEditor;
    std::unique_ptr<quiravelHoverPointsSignals> m_pSignals;
};

// The signals carry the index in the sorted list, 1, and not the end of the list. The look comes
// from the default template, and the click leaves no current point behind.
TEST_F(HoverPointsEditorTest, RightClickAddsATemplatePointInSortedPlace)
{
    m_pEditor->setPoints(QPolygonF({{0.2, 0.2}, {0.8, 0.8}}));
    take();

    press(Qt::RightButton, at(0.5, 0.25));
    QTest::mouseRelease(&m_widget, Qt::RightButton, {}, at(0.5, 0.25));
    EXPECT_EQ(take(), QStringList({"pointAdded(1)", "pointsChanged", "pointAlphaAdded(1)"}));
    ASSERT_EQ(m_pEditor->hoverPoints().size(), 3);
    const HP &added = m_pEditor->hoverPoints().at(1);
    EXPECT_EQ(added.position(), QPointF(0.5, 0.25));
    EXPECT_EQ(added.size, QSizeF(11, 11));
    EXPECT_EQ(added.brush, QBrush(QColor(191, 191, 191, 127)));
    EXPECT_EQ(added.margin, 2.0);
    EXPECT_FALSE(added.selected);
    EXPECT_EQ(m_pEditor->currentIndex(), -1);
}

// The press alone removes the point, without a release, and also reports -1 as the picked point.
// The list may shrink to nothing.
TEST_F(HoverPointsEditorTest, RightClickOnAPointRemovesItDownToNone)
{
    m_pEditor->setPoints(QPolygonF({{0.2, 0.5}, {0.7, 0.5}}));
    take();
    press(Qt::RightButton, at(0.7, 0.5));
    EXPECT_EQ(take(), QStringList({"pointRemoved(1)", "pointsChanged", "pointSingleClick(-1)", "pointAlphaRemoved"}));
    press(Qt::RightButton, at(0.2, 0.5));
    EXPECT_EQ(take(), QStringList({"pointRemoved(0)", "pointsChanged", "pointSingleClick(-1)", "pointAlphaRemoved"}));
    EXPECT_TRUE(m_pEditor->hoverPoints().isEmpty());
}

// A point is current and selected while the button is down, and the release undoes both. A press
// on bare ground still signals, with -1.
TEST_F(HoverPointsEditorTest, LeftPressReportsThePointOrNone)
{
    m_pEditor->setPoints(QPolygonF({{0.2, 0.5}, {0.7, 0.5}}));
    take();
    press(Qt::LeftButton, at(0.7, 0.5));
    EXPECT_EQ(take(), QStringList({"pointSingleClick(1)", "alphaSingleClick(1)"}));
    EXPECT_EQ(m_pEditor->currentIndex(), 1);
    EXPECT_TRUE(m_pEditor->hoverPoints().at(1).selected);
    release(at(0.7, 0.5));
    EXPECT_EQ(m_pEditor->currentIndex(), -1);
    EXPECT_FALSE(m_pEditor->hoverPoints().at(1).selected);

    press(Qt::LeftButton, at(0.45, 0.5));
    release(at(0.45, 0.5));
    EXPECT_EQ(take(), QStringList({"pointSingleClick(-1)", "alphaSingleClick(-1)"}));

    // Three double clicks give one signal: bare ground and the right button report nothing. The
    // two points left at the end show that the right one removed none.
    QTest::mouseDClick(&m_widget, Qt::LeftButton, {}, at(0.2, 0.5));
    QTest::mouseDClick(&m_widget, Qt::LeftButton, {}, at(0.45, 0.5));
    QTest::mouseDClick(&m_widget, Qt::RightButton, {}, at(0.2, 0.5));
    EXPECT_EQ(take(), QStringList({"pointDoubleClicked(0)"}));
    QTest::mouseRelease(&m_widget, Qt::RightButton, {}, at(0.2, 0.5));
    release(at(0.2, 0.5));
    EXPECT_EQ(m_pEditor->hoverPoints().size(), 2);
}

// The list stays sorted by x, so the dragged point's index goes from 0 to 1 past 0.5 and to 2 past
// 0.8. currentIndex has to follow, or the next move would take hold of the neighbour.
TEST_F(HoverPointsEditorTest, DragPastANeighbourKeepsDraggingTheSamePoint)
{
    m_pEditor->setPoints(QPolygonF({{0.2, 0.5}, {0.5, 0.5}, {0.8, 0.5}}));
    press(Qt::LeftButton, at(0.2, 0.5));
    take();
    move(at(0.6, 0.3));
    EXPECT_EQ(m_pEditor->currentIndex(), 1);
    EXPECT_EQ(m_pEditor->points(), QPolygonF({{0.5, 0.5}, {0.6, 0.3}, {0.8, 0.5}}));
    move(at(0.9, 0.4));
    EXPECT_EQ(m_pEditor->currentIndex(), 2);
    EXPECT_EQ(m_pEditor->points(), QPolygonF({{0.5, 0.5}, {0.8, 0.5}, {0.9, 0.4}}));
    // Beyond the widget's edge the point stops at the border.
    move(QPoint(260, -40));
    EXPECT_EQ(m_pEditor->points().last(), QPointF(1.0, 0.0));
    release(QPoint(260, -40));
    // One signal for each of the three moves; the changes of index and the release add none.
    EXPECT_EQ(take(), QStringList({"pointsChanged", "pointsChanged", "pointsChanged"}));

    move(at(0.1, 0.1));
    EXPECT_EQ(m_pEditor->points().last(), QPointF(1.0, 0.0));
    EXPECT_TRUE(take().isEmpty());
}

// A right click makes its point from the template, lock included: clicked at (0.3, 0.9), it lands
// at (0.3, 0.5), so the drag has to press there. The drag then changes x alone.
TEST_F(HoverPointsEditorTest, LockedPointsStayOnTheirLine)
{
    HP pointTemplate = m_pEditor->pointTemplate();
    pointTemplate.lockFlags = HP::LockToVerticalCenter;
    m_pEditor->setPointTemplate(pointTemplate);
    press(Qt::RightButton, at(0.3, 0.9));
    ASSERT_EQ(m_pEditor->points(), QPolygonF({{0.3, 0.5}}));
    press(Qt::LeftButton, at(0.3, 0.5));
    move(at(0.6, 0.05));
    release(at(0.6, 0.05));
    EXPECT_EQ(m_pEditor->points(), QPolygonF({{0.6, 0.5}}));
}

// y grows downwards, so the topmost point comes first. Moving point 0 to y 1.0 would send it to
// the end under YSort; with NoSort it stays first.
TEST_F(HoverPointsEditorTest, YSortOrdersByHeight)
{
    m_pEditor->setSortOrder(quiravelHoverPoints::YSort);
    m_pEditor->setPoints(QPolygonF({{0.1, 0.9}, {0.5, 0.1}, {0.9, 0.5}}));
    EXPECT_EQ(m_pEditor->points(), QPolygonF({{0.5, 0.1}, {0.9, 0.5}, {0.1, 0.9}}));
    m_pEditor->setSortOrder(quiravelHoverPoints::NoSort);
    m_pEditor->movePoint(0, QPointF(0.5, 1.0));
    EXPECT_EQ(m_pEditor->points().first(), QPointF(0.5, 1.0));
}

// Looks go with the index, not the position: red and green stay on points 0 and 1 although both
// moved. Blue is dropped with the third point and does not come back when the list grows; the
// added points take the template's brush.
TEST_F(HoverPointsEditorTest, SetPointsKeepsTheLookOfPointsThatStay)
{
    m_pEditor->setPoints(QPolygonF({{0.1, 0.5}, {0.5, 0.5}, {0.9, 0.5}}));
    m_pEditor->setPointBrush(0, QBrush(Qt::red));
    m_pEditor->setPointBrush(1, QBrush(Qt::green));
    m_pEditor->setPointBrush(2, QBrush(Qt::blue));
    take();

    m_pEditor->setPoints(QPolygonF({{0.3, 0.2}, {0.6, 0.4}}));
    EXPECT_EQ(take(), QStringList({"pointsChanged"}));
    ASSERT_EQ(m_pEditor->hoverPoints().size(), 2);
    EXPECT_EQ(m_pEditor->hoverPoints().at(0).brush.color(), QColor(Qt::red));
    EXPECT_EQ(m_pEditor->hoverPoints().at(1).brush.color(), QColor(Qt::green));

    m_pEditor->setPoints(QPolygonF({{0.3, 0.2}, {0.6, 0.4}, {0.7, 0.4}, {0.8, 0.4}}));
    ASSERT_EQ(m_pEditor->hoverPoints().size(), 4);
    EXPECT_EQ(m_pEditor->hoverPoints().at(1).brush.color(), QColor(Qt::green));
    EXPECT_EQ(m_pEditor->hoverPoints().at(2).brush, m_pEditor->pointTemplate().brush);
    EXPECT_EQ(m_pEditor->hoverPoints().at(3).brush, m_pEditor->pointTemplate().brush);
}

// Removing index 0 shifts the dragged point from 2 to 1. The current index must drop with it, or
// the next move would find no point at 2.
TEST_F(HoverPointsEditorTest, RemovingAnotherPointDuringADragKeepsTheDraggedOne)
{
    m_pEditor->setPoints(QPolygonF({{0.1, 0.5}, {0.4, 0.5}, {0.8, 0.5}}));
    press(Qt::LeftButton, at(0.8, 0.5));
    press(Qt::RightButton, at(0.1, 0.5));
    ASSERT_EQ(m_pEditor->hoverPoints().size(), 2);
    EXPECT_EQ(m_pEditor->currentIndex(), 1);
    move(at(0.9, 0.2));
    EXPECT_EQ(m_pEditor->points(), QPolygonF({{0.4, 0.5}, {0.9, 0.2}}));
    QTest::mouseRelease(&m_widget, Qt::RightButton, {}, at(0.9, 0.2));
    release(at(0.9, 0.2));

    // A current index that names no point moves nothing.
    m_pEditor->setCurrentIndex(7);
    press(Qt::LeftButton, at(0.6, 0.9));
    // Set again so that the move meets index 7 with two points in the list, whatever the press
    // made of it.
    m_pEditor->setCurrentIndex(7);
    move(at(0.5, 0.5));
    release(at(0.5, 0.5));
    EXPECT_EQ(m_pEditor->points(), QPolygonF({{0.4, 0.5}, {0.9, 0.2}}));
}

TEST_F(HoverPointsEditorTest, DisabledWidgetIgnoresTheMouseAndIsPaintedOver)
{
    m_widget.setAutoFillBackground(true);
    QPalette pal = m_widget.palette();
    // Without a colour group, setColor covers the disabled state too, so the background itself
    // does not change when the widget is disabled.
    pal.setColor(QPalette::Window, QColor(0, 0, 128));
    m_widget.setPalette(pal);
    m_pEditor->setPoints(QPolygonF({{0.25, 0.5}, {0.75, 0.5}}));

    const QImage enabled = m_widget.grab().toImage();
    // The widget's own background stays under the points, which are drawn over it.
    EXPECT_EQ(enabled.pixelColor(5, 5), QColor(0, 0, 128));
    EXPECT_NE(enabled.pixelColor(at(0.25, 0.5)), QColor(0, 0, 128));
    // The curve between the points is drawn with the light connection pen.
    EXPECT_GT(enabled.pixelColor(at(0.5, 0.5)).red(), 100);

    m_widget.setEnabled(false);
    const QImage disabled = m_widget.grab().toImage();
    // Half-opaque white over (0, 0, 128): red becomes 255 / 2, about 128, and blue (128 + 255) /
    // 2, about 192.
    const QColor veiled = disabled.pixelColor(5, 5);
    EXPECT_NEAR(veiled.red(), 128, 1);
    EXPECT_NEAR(veiled.blue(), 192, 1);

    take();
    // On an enabled widget the first click would add a point and the second would remove one.
    press(Qt::RightButton, at(0.5, 0.2));
    QTest::mouseRelease(&m_widget, Qt::RightButton, {}, at(0.5, 0.2));
    press(Qt::RightButton, at(0.25, 0.5));
    QTest::mouseRelease(&m_widget, Qt::RightButton, {}, at(0.25, 0.5));
    EXPECT_TRUE(take().isEmpty());
    EXPECT_EQ(m_pEditor->hoverPoints().size(), 2);
    m_widget.setEnabled(true);
}

} // namespace
