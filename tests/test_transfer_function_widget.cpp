/*
 * Tests a gradient editor made of two areas, each with its own point editor: colour stops on a
 * strip, and opacity points below it. A stop keeps its colour in the point's brush, while an
 * opacity point stores 1 minus its opacity as y, because y grows downwards. Most tests set points
 * or send mouse events to one area, then compare the points read back and the texts meant for an
 * info label. The drag tests connect a slot that reads the points on gradientChanged, and expect
 * the text of the dragged point to follow from that.
 */
#include "render/quiravelGradientWidget.h"
#include "render/quiravelHoverPoints.h"
#include "support/quiravelTransferFunctionTestSupport.h"

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using Stops = QList<QPair<qreal, QColor>>;

// Gradients land within a step or two of their end colours.
testing::AssertionResult colorNear(const QColor &actual, const QColor &expected)
{
    // Inclusive and per channel, alpha too: 253 passes for 255, 252 does not.
    const int iTolerance = 2;
    if (qAbs(actual.red() - expected.red()) <= iTolerance && qAbs(actual.green() - expected.green()) <= iTolerance
        && qAbs(actual.blue() - expected.blue()) <= iTolerance && qAbs(actual.alpha() - expected.alpha()) <= iTolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << testing::PrintToString(actual) << " is not near "
                                       << testing::PrintToString(expected);
}

// A shown editor of the hinted size: strip 512 by 20, alpha area 512 by 108 below it.
class GradientWidgetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The pixel sums in the tests rest on this size, so it is set and not left to the window
        // system's choice.
        m_widget.resize(m_widget.sizeHint());
        m_widget.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_widget));
    }

    // Stops sit on the strip's middle line, y 0.5, so a click has to aim there to hit one.
    QPoint onStrip(double dX) const { return hoverPixel(m_widget.colorStrip(), QPointF(dX, 0.5)); }
    QPoint onAlpha(double dX, double dOpacity) const
    {
        // Opacity 0.75 is y 0.25, which is pixel row 27 of 108.
        return hoverPixel(m_widget.alphaArea(), QPointF(dX, 1.0 - dOpacity));
    }
    void click(QWidget *pArea, Qt::MouseButton button, const QPoint &pixel)
    {
        QTest::mousePress(pArea, button, {}, pixel);
        QTest::mouseRelease(pArea, button, {}, pixel);
    }
    // Takes the first argument of each recorded signal. Reading does not empty the spy, so tests
    // that want a fresh start call clear().
    QStringList infoTexts(const QSignalSpy &spy) const
    {
        QStringList list;
        for (const QList<QVariant> &args : spy)
            list.append(args.at(0).toString());
        return list;
    }

    quiravelGradientWidget m_widget;
};

TEST_F(GradientWidgetTest, AreasSplitTheHintedSize)
{
    EXPECT_EQ(m_widget.sizeHint(), QSize(512, 128));
    EXPECT_EQ(m_widget.colorStrip()->geometry(), QRect(0, 0, 512, 20));
    EXPECT_EQ(m_widget.alphaArea()->geometry(), QRect(0, 20, 512, 108));
    EXPECT_EQ(m_widget.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
}

// The stops go in out of order, and each colour has to move with its position. Red's alpha of 40
// is not kept: the brushes hold 127, while the stops read back are opaque. Three stops give four
// signals, so a listener hears several for one call.
TEST_F(GradientWidgetTest, SetColorPointsSortsStopsAndReportsEachOne)
{
    QSignalSpy spyChanged(&m_widget, &quiravelGradientWidget::gradientChanged);
    m_widget.setColorPoints({{0.8, QColor(0, 0, 255, 255)}, {0.2, QColor(255, 0, 0, 40)}, {0.5, QColor(0, 128, 0)}});
    EXPECT_EQ(spyChanged.count(), 4);

    const Stops expected = {{0.2, QColor(255, 0, 0)}, {0.5, QColor(0, 128, 0)}, {0.8, QColor(0, 0, 255)}};
    EXPECT_EQ(m_widget.colorPoints(), expected);
    for (const quiravelHoverPoint &point : m_widget.colorEditor()->hoverPoints()) {
        EXPECT_EQ(point.y, 0.5);
        EXPECT_EQ(point.brush.color().alpha(), 127);
        EXPECT_EQ(point.shape, 2);
    }

    // What was read back goes in again unchanged.
    m_widget.setColorPoints(m_widget.colorPoints());
    EXPECT_EQ(m_widget.colorPoints(), expected);
    m_widget.setColorPoints({});
    EXPECT_TRUE(m_widget.colorPoints().isEmpty());
}

// Opacity and y mirror each other: (0.9, 0.25) is held as (0.9, 0.75). Setting the whole list
// gives one signal here, unlike the colour stops.
TEST_F(GradientWidgetTest, OpacityRisesTowardsTheTopOfTheAlphaArea)
{
    QSignalSpy spyChanged(&m_widget, &quiravelGradientWidget::gradientChanged);
    const QList<QPointF> listAlpha = {{0.1, 0.0}, {0.5, 1.0}, {0.9, 0.25}};
    m_widget.setAlphaPoints(listAlpha);
    EXPECT_EQ(spyChanged.count(), 1);
    EXPECT_EQ(m_widget.alphaEditor()->points(), QPolygonF({{0.1, 1.0}, {0.5, 0.0}, {0.9, 0.75}}));
    EXPECT_EQ(m_widget.alphaPoints(), listAlpha);

    // Dragged to the very top and past the bottom, a point reads as fully opaque and clear.
    QSignalSpy spyInfo(&m_widget, &quiravelGradientWidget::setInfoLabelText);
    // The slot drops the result; the read itself brings out the info text during the drag.
    QObject::connect(&m_widget, &quiravelGradientWidget::gradientChanged, &m_widget, [this] { m_widget.alphaPoints(); });
    QWidget *pArea = m_widget.alphaArea();
    QTest::mousePress(pArea, Qt::LeftButton, {}, onAlpha(0.9, 0.25));
    // 0.9 of 512 is 460.8, not a whole pixel, so the position is slightly off; the two decimals of
    // the text hide that. The index in the text counts from 1, so the last of three is 3.
    QTest::mouseMove(pArea, QPoint(onAlpha(0.9, 0).x(), 0));
    EXPECT_EQ(infoTexts(spyInfo).last(), QStringLiteral("Index: 3 | Position: 0.90 | Alpha: 1.00"));
    // Row 500 is far below the 108 rows of the area, so y is clamped to 1 and the opacity to 0.
    QTest::mouseMove(pArea, QPoint(onAlpha(0.9, 0).x(), 500));
    EXPECT_EQ(infoTexts(spyInfo).last(), QStringLiteral("Index: 3 | Position: 0.90 | Alpha: 0.00"));
    QTest::mouseRelease(pArea, Qt::LeftButton, {}, QPoint(onAlpha(0.9, 0).x(), 500));
    EXPECT_EQ(m_widget.alphaPoints().last().y(), 0.0);
}

TEST_F(GradientWidgetTest, InfoTextsDescribeThePointUnderWork)
{
    m_widget.setColorPoints({{0.2, QColor(255, 0, 0)}, {0.5, QColor(0, 128, 0)}});
    m_widget.setAlphaPoints({{0.25, 0.75}});
    QSignalSpy spyInfo(&m_widget, &quiravelGradientWidget::setInfoLabelText);

    // Six clicks give six texts. Bare ground and a removal send an empty one, which clears the
    // label; an added point is described like a picked one.
    click(m_widget.colorStrip(), Qt::LeftButton, onStrip(0.5));
    click(m_widget.colorStrip(), Qt::LeftButton, onStrip(0.9));
    click(m_widget.alphaArea(), Qt::LeftButton, onAlpha(0.25, 0.75));
    click(m_widget.alphaArea(), Qt::LeftButton, onAlpha(0.7, 0.75));
    click(m_widget.alphaArea(), Qt::RightButton, onAlpha(0.5, 0.5));
    click(m_widget.alphaArea(), Qt::RightButton, onAlpha(0.25, 0.75));
    EXPECT_EQ(infoTexts(spyInfo), QStringList({
                                      "Index: 2 | Position: 0.50 | RGB Color: R: 0 G: 128 B: 0",
                                      "",
                                      "Index: 1 | Position: 0.25 | Alpha: 0.75",
                                      "",
                                      "Index: 2 | Position: 0.50 | Alpha: 0.50",
                                      "",
                                  }));
    EXPECT_EQ(m_widget.alphaPoints(), QList<QPointF>({{0.5, 0.5}}));
}

// Red starts as the first stop and passes green on its way to 0.75, so the text names index 2
// while the colour stays red.
TEST_F(GradientWidgetTest, DraggingAStopReportsItLiveToAReader)
{
    m_widget.setColorPoints({{0.2, QColor(255, 0, 0)}, {0.5, QColor(0, 128, 0)}});
    QSignalSpy spyChanged(&m_widget, &quiravelGradientWidget::gradientChanged);
    QSignalSpy spyInfo(&m_widget, &quiravelGradientWidget::setInfoLabelText);
    QObject::connect(&m_widget, &quiravelGradientWidget::gradientChanged, &m_widget, [this] { m_widget.colorPoints(); });

    QWidget *pStrip = m_widget.colorStrip();
    QTest::mousePress(pStrip, Qt::LeftButton, {}, onStrip(0.2));
    // The press has sent a text of its own, which must not count for the move.
    spyInfo.clear();
    QTest::mouseMove(pStrip, onStrip(0.75));
    EXPECT_EQ(spyChanged.count(), 1);
    EXPECT_EQ(infoTexts(spyInfo), QStringList({"Index: 2 | Position: 0.75 | RGB Color: R: 255 G: 0 B: 0"}));
    QTest::mouseRelease(pStrip, Qt::LeftButton, {}, onStrip(0.75));

    // Reads after the drag are silent.
    spyInfo.clear();
    m_widget.colorPoints();
    EXPECT_TRUE(spyInfo.isEmpty());
    // 0.75 of 512 is pixel 384 exactly, so the stop can be compared without a tolerance.
    EXPECT_EQ(m_widget.colorPoints(), Stops({{0.5, QColor(0, 128, 0)}, {0.75, QColor(255, 0, 0)}}));
}

TEST_F(GradientWidgetTest, ColourDialogChangesAStopOnlyWhenAccepted)
{
    struct DialogCase {
        bool bAccept;
        QColor added;    // a stop added by a right click starts white
        QColor reopened; // a double click reopens the dialog on the stop's colour
    };
    const QColor red(255, 0, 0), green(0, 160, 0), white(255, 255, 255);
    const DialogCase cases[] = {{true, red, green}, {false, white, white}};
    for (const DialogCase &c : cases) {
        SCOPED_TRACE(c.bAccept ? "accept" : "cancel");
        // The widget is shared by both cases, so the stops of the one before have to go first.
        m_widget.setColorPoints({});
        QSignalSpy spyChanged(&m_widget, &quiravelGradientWidget::gradientChanged);
        QSignalSpy spyInfo(&m_widget, &quiravelGradientWidget::setInfoLabelText);
        {
            // The dialog is already answered when click returns, so the answering object has to
            // stand before the click, and its scope ends before the next one is made.
            quiravelColorDialogAnswer answer(red, c.bAccept);
            // Row 19 is the bottom of the strip: away from the middle line a right click still
            // adds a stop, at 256 / 512 = 0.5.
            click(m_widget.colorStrip(), Qt::RightButton, QPoint(onStrip(0.5).x(), 19));
            ASSERT_EQ(answer.answered(), 1);
            EXPECT_EQ(answer.startColors().at(0), white);
        }
        EXPECT_EQ(m_widget.colorPoints(), Stops({{0.5, c.added}}));
        EXPECT_EQ(m_widget.colorEditor()->hoverPoints().at(0).brush.color().alpha(), 127);
        // Adding the stop is one change and the accepted colour a second. Cancelling does not take
        // the stop back; it stays white.
        EXPECT_EQ(spyChanged.count(), c.bAccept ? 2 : 1);
        EXPECT_EQ(infoTexts(spyInfo).last(),
                  QStringLiteral("Index: 1 | Position: 0.50 | RGB Color: R: %1 G: %2 B: %3")
                      .arg(c.added.red())
                      .arg(c.added.green())
                      .arg(c.added.blue()));
        EXPECT_TRUE(m_widget.isVisible());

        {
            quiravelColorDialogAnswer answer(green, c.bAccept);
            QTest::mouseDClick(m_widget.colorStrip(), Qt::LeftButton, {}, onStrip(0.5));
            QTest::mouseRelease(m_widget.colorStrip(), Qt::LeftButton, {}, onStrip(0.5));
            ASSERT_EQ(answer.answered(), 1);
            // The dialog has to open with the stop's opaque colour and not with the half-clear one
            // of its brush, since QColor's comparison includes alpha.
            EXPECT_EQ(answer.startColors().at(0), c.added);
        }
        EXPECT_EQ(m_widget.colorPoints(), Stops({{0.5, c.reopened}}));
    }
}

TEST(GradientShade, RampFadesToClearDownTheAlphaArea)
{
    const QRect alphaRect(0, 20, 100, 40);
    const QImage shade = quiravelGradientWidget::shadeImage(QSize(100, 60), 100, alphaRect,
                                                            {{0.0, QColor(255, 0, 0)}, {1.0, QColor(0, 0, 255)}});
    EXPECT_TRUE(colorNear(shade.pixelColor(0, 10), QColor(255, 0, 0)));
    EXPECT_TRUE(colorNear(shade.pixelColor(99, 10), QColor(0, 0, 255)));
    // The alpha area covers rows 20 to 59, and the fade runs over those 40 rows: row 40 is
    // halfway, about 128, and row 59 is nearly clear. The strip above stays opaque.
    EXPECT_GE(shade.pixelColor(50, 20).alpha(), 250);
    EXPECT_NEAR(shade.pixelColor(50, 40).alpha(), 128, 8);
    EXPECT_LE(shade.pixelColor(50, 59).alpha(), 5);

    // Without stops the gradient's own black-to-white ramp shows.
    const QImage plain = quiravelGradientWidget::shadeImage(QSize(100, 60), 100, alphaRect, {});
    EXPECT_TRUE(colorNear(plain.pixelColor(0, 10), QColor(0, 0, 0)));
    EXPECT_TRUE(colorNear(plain.pixelColor(99, 10), QColor(255, 255, 255)));
}

TEST_F(GradientWidgetTest, RemovingTheLastStopLeavesTheDefaultRamp)
{
    m_widget.setColorPoints({{0.5, QColor(200, 0, 0)}});
    QImage picture = m_widget.grab().toImage();
    // The corner pixel is grey and not part of the gradient, so the colour is sampled a few pixels
    // further in. A single stop in the middle fills the strip to both ends.
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(146, 146, 146));
    EXPECT_EQ(picture.pixelColor(5, 3), QColor(200, 0, 0));
    EXPECT_EQ(picture.pixelColor(506, 3), QColor(200, 0, 0));

    // A removal must open no dialog; nothing here would answer one.
    click(m_widget.colorStrip(), Qt::RightButton, onStrip(0.5));
    ASSERT_TRUE(m_widget.colorPoints().isEmpty());
    picture = m_widget.grab().toImage();
    // The ramp is not quite at its ends here: 5 / 512 of 255 is about 2, and 506 / 512 about 252,
    // hence the limits.
    EXPECT_LE(picture.pixelColor(5, 3).lightness(), 10);
    EXPECT_GE(picture.pixelColor(506, 3).lightness(), 245);
}

} // namespace
