// The two transport bars: the volume timeline bound to the current time, with its playback
// timer, and the image-sequence timeline that drives the player's movie.

#include "app/quiravelResources.h"
#include "app/quiravelTimelineWidget.h"
#include "app/quiravelTimelineWidgetSP.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelTestSupport.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QStackedLayout>
#include <QTimer>
#include <gtest/gtest.h>

#include <climits>
#include <memory>

using namespace quiravelTimeline;

namespace {

// ---------------------------------------------------------------------------------------------
// Time arithmetic

struct StepCase
{
    // Printed through SCOPED_TRACE when a check fails, so a failing row can be told from its
    // neighbours.
    const char *name;
    // The inputs, in the argument order shared by nextFrameTime, previousFrameTime and
    // playbackStepTime.
    int value, pageStep, min, max;
    int next, previous, playback;
};

// The three functions work on multiples of the page step, counted from 0 rather than from the
// minimum. Next is the first multiple strictly above the value and previous the last one strictly
// below it, both clamped to min..max. Playback equals next until the value has reached the
// maximum, where it returns to the minimum. From 600 with step 250 that gives 750, 500 and 750.
TEST(TimelineTimes, FrameStepsAndPlaybackOnThePageStepGrid)
{
    // Negative values need rounding towards minus infinity: -600 / 250 truncates to -2, and one
    // step up from there would give -250 instead of -500. The last two rows have a neighbouring
    // multiple outside int: 2147483637 has 2147483600 below it, which is INT_MAX - 47, but
    // 2147483700 above it, which must end as INT_MAX.
    const StepCase cases[] = {
        {"between grid points", 600, 250, 250, 2500, 750, 500, 750},
        {"on a grid point", 500, 250, 250, 2500, 750, 250, 750},
        {"at the start", 250, 250, 250, 2500, 500, 250, 500},
        {"near the end", 2400, 250, 250, 2500, 2500, 2250, 2500},
        {"at the end: playback wraps", 2500, 250, 250, 2500, 2500, 2250, 250},
        {"past the end: playback wraps", 2600, 250, 250, 2500, 2500, 2500, 250},
        {"grid from 0, not from the start", 300, 250, 100, 2000, 500, 250, 500},
        {"no run: infinite step", 5000, INT_MAX, 0, 12500, 12500, 0, 12500},
        {"no run: at 0", 0, INT_MAX, 0, 12500, 12500, 0, 12500},
        {"no run: playback wraps", 12500, INT_MAX, 0, 12500, 12500, 0, 0},
        {"negative between grid points", -600, 250, -1000, 2500, -500, -750, -500},
        {"negative on a grid point", -500, 250, -1000, 2500, -250, -750, -250},
        {"step of 0 jumps to the ends", 600, 0, 250, 2500, 2500, 250, 2500},
        {"no overflow near INT_MAX", INT_MAX - 10, 100, INT_MIN, INT_MAX, INT_MAX, INT_MAX - 47, INT_MAX},
        {"no overflow near INT_MIN", INT_MIN + 10, 100, INT_MIN, INT_MAX, INT_MIN + 48, INT_MIN, INT_MIN + 48},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nextFrameTime(c.value, c.pageStep, c.min, c.max), c.next);
        EXPECT_EQ(previousFrameTime(c.value, c.pageStep, c.min, c.max), c.previous);
        EXPECT_EQ(playbackStepTime(c.value, c.pageStep, c.min, c.max), c.playback);
    }
}

// The time is (frame + 1) x step, so frame 9 at step 250 gives 2500. The start time is no offset,
// just the replacement for a negative product: frame -5 gives -1000 and therefore 250. For frame
// INT_MAX even the + 1 leaves the int range, so the arithmetic has to be wider than int before the
// result is clamped.
TEST(TimelineTimes, ImageFrameToVolumeTime)
{
    struct Case
    {
        int frame, step, start, time;
    } const cases[] = {
        {0, 250, 250, 250},
        {9, 250, 250, 2500},
        {-1, 250, 250, 0},           // before the first frame: time 0 is not negative
        {-5, 250, 250, 250},         // a negative product gives the start time
        {3, 0, INT_MAX, 0},          // no run with frames
        {INT_MAX, 250, 0, INT_MAX},  // kept within the int range
        {INT_MIN, 250, -70, -70},
    };
    for (const Case &c : cases)
        EXPECT_EQ(imageFrameTime(c.frame, c.step, c.start), c.time) << c.frame << " x " << c.step;
}

// Times are shown unchanged, sign included, while frame numbers are raised by one for display.
TEST(TimelineTimes, HoverTexts)
{
    EXPECT_EQ(timeHoverText(1250), QStringLiteral("<b>Time: 1250</b>"));
    EXPECT_EQ(timeHoverText(-25), QStringLiteral("<b>Time: -25</b>"));
    EXPECT_EQ(frameHoverText(9), QStringLiteral("<b>Frame: 10</b>")); // shown 1-based
    EXPECT_EQ(frameHoverText(0), QStringLiteral("<b>Frame: 1</b>"));
}

// Unlike the step functions, this grid begins at the start time: the distance from the start is
// rounded to whole steps, added back and then clamped. For 1375 the distance 1125 is 4.5 steps,
// which rounds to 5 and gives 250 + 1250 = 1500; for 1370 it is 4.48 steps, giving 1250.
TEST(TimelineTimes, NearestFrameOfAClick)
{
    struct Case
    {
        const char *name;
        int value, start, step, min, max, time;
    } const cases[] = {
        {"rounds down below half a step", 1370, 250, 250, 250, 2500, 1250},
        {"rounds up from half a step", 1375, 250, 250, 250, 2500, 1500},
        {"on the grid from the start, not from 0", 400, 100, 250, 100, 2000, 350},
        {"stays in the range", 2700, 250, 250, 250, 2500, 2500},
        {"before the start", 0, 250, 250, 250, 2500, 250},
        {"no usable step keeps the value", 777, 0, 0, 0, 12500, 777},
        {"near INT_MAX without overflow", INT_MAX - 1, 0, 1000, 0, INT_MAX, INT_MAX},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nearestFrameTime(c.value, c.start, c.step, c.min, c.max), c.time) << c.name;
    // The second argument is the highest frame index, not the count, so 19 reads as 20 frames.
    EXPECT_EQ(imageFrameText(0, 19), QStringLiteral("Frame 1 / 20"));
    EXPECT_EQ(imageFrameText(19, 19), QStringLiteral("Frame 20 / 20"));
}

// ---------------------------------------------------------------------------------------------
// Widgets

bool showsIcon(const QAction *pAction, const QString &strFile, int iSize, QIcon::State state = QIcon::Off)
{
    // Renders the icon for one state; a checkable action can carry different pictures for Off and
    // On.
    const QImage image = pAction->icon().pixmap(iSize, iSize, QIcon::Normal, state).toImage();
    // Scaled to the requested size in the same way as a rendered icon, so that the two images can
    // be compared pixel by pixel.
    const QImage expected =
        QPixmap(strFile).scaled(iSize, iSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).toImage();
    // Two null images compare equal, so without the isNull() check an absent picture would pass as
    // a match. Both sides go to one format first because QImage equality also takes the pixel
    // format into account.
    return !image.isNull() && image.convertToFormat(QImage::Format_ARGB32) == expected.convertToFormat(QImage::Format_ARGB32);
}

// The picture names the action a press will take: play while stopped or paused, pause while
// running. The volume bar keeps the pair as the Off and On pictures of one checkable action,
// whereas the image bar changes its picture with the movie state.
const QString strPlay = QStringLiteral(":/quiravelLibrary/play_1.png");
const QString strPause = QStringLiteral(":/quiravelLibrary/pause_1.png");

// Builds a ready environment with 20 image frames and a timeline widget on top of it, with no run
// loaded. Tests act on one side, through slider, actions or environment setters, and check the
// other. m_slider and m_images are borrowed from the widget and must not be used once m_timeline
// is reset.
class TimelineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The button pictures are read from ":/" resource paths, so the resources are registered
        // before the widget is built.
        quiravelInitResources();
        useTestCommandChannel();
        m_environment = std::make_unique<quiravelEnvironment>();
        m_environment->setNumberOfFrames(20);
        // Playback reaches the environment only while this flag is set;
        // PlaybackIsGatedOnTheEnvironmentsReadyFlag clears it again to show the difference.
        m_environment->setReady(true);
        m_timeline = std::make_unique<quiravelTimelineWidget>(m_environment.get());
        m_timeline->resize(600, 120);
        m_slider = m_timeline->timeSlider();
        m_images = m_timeline->imageSequenceTimeline();
    }
    void TearDown() override
    {
        // The widget was given a raw pointer to the environment, so it has to go first.
        m_timeline.reset();
        m_environment.reset();
    }

    // Adds a run to the data model as a load does, and lets the environment follow it.
    void addRun(const QString &strName, int iStart, int iEnd, quint32 iTimePerFrame)
    {
        quiravelCacheDescription description;
        description.xmlPath = QStringLiteral("/nowhere/0/") + strName + QStringLiteral(".xml");
        description.baseName = strName;
        description.startTime = iStart;
        description.endTime = iEnd;
        description.timePerFrame = iTimePerFrame;
        description.resolutionW = description.resolutionH = description.resolutionD = 2;
        // A failed ASSERT leaves just this helper, not the calling test, which then goes on
        // without the run and reports further failures.
        ASSERT_GE(m_environment->dataModel()->addSequence(description), 0);
        // Delivers what the change has left in the event queue, so that callers can check slider
        // and environment right after addRun() returns.
        QCoreApplication::processEvents();
    }
    // Ten frames at 250, 500, ... 2500. As the start equals the step, the zero-based frame n lies
    // at (n + 1) x 250, which is the value imageFrameTime gives for it.
    void addDefaultRun() { addRun(QStringLiteral("run"), 250, 2500, 250); }

    std::unique_ptr<quiravelEnvironment> m_environment;
    std::unique_ptr<quiravelTimelineWidget> m_timeline;
    QSlider *m_slider = nullptr;
    quiravelTimelineWidgetSP *m_images = nullptr;
};

TEST_F(TimelineTest, StartsOnTheVolumePageStoppedWithoutARun)
{
    EXPECT_EQ(m_timeline->viewsLayout()->currentIndex(), 0);
    EXPECT_EQ(m_timeline->viewsLayout()->widget(1), m_images);
    // The second page is a child of the timeline widget, which is what destroys it together with
    // its parent; DeletesTheImageTimelineWithItself relies on this.
    EXPECT_EQ(m_images->parentWidget(), m_timeline.get());
    EXPECT_EQ(m_slider->minimum(), 0);
    EXPECT_EQ(m_slider->maximum(), 12500);
    EXPECT_EQ(m_slider->value(), 0);
    // With no run the step is infinite, so next and previous go straight to the ends of 0..12500,
    // as in the "no run" rows of the step table.
    EXPECT_EQ(m_slider->pageStep(), INT_MAX);
    EXPECT_EQ(m_slider->singleStep(), 25);
    EXPECT_TRUE(m_timeline->playAction()->isCheckable());
    EXPECT_FALSE(m_timeline->playAction()->isChecked());
    EXPECT_FALSE(m_timeline->stopAction()->isEnabled());
    EXPECT_FALSE(m_timeline->stepTimer()->isActive());
    // The widget and the environment each keep a playing state of their own. They differ while
    // paused, so both are checked here and below.
    EXPECT_FALSE(m_timeline->isPlaying());
    EXPECT_FALSE(m_environment->isPlaying());
    EXPECT_TRUE(m_timeline->hoverLabel()->isHidden());
    EXPECT_TRUE(showsIcon(m_timeline->playAction(), strPlay, 36, QIcon::Off));
    EXPECT_TRUE(showsIcon(m_timeline->playAction(), strPause, 36, QIcon::On));
    EXPECT_TRUE(showsIcon(m_timeline->firstAction(), QStringLiteral(":/quiravelLibrary/first_1.png"), 26));

    // The image-sequence timeline's frames come from the project's frame count.
    EXPECT_EQ(m_images->frameSlider()->minimum(), 0);
    // Twenty frames, numbered from 0.
    EXPECT_EQ(m_images->frameSlider()->maximum(), 19);
    EXPECT_FALSE(m_images->stopAction()->isEnabled());
    EXPECT_FALSE(m_images->playAction()->isCheckable());
}

TEST_F(TimelineTest, FollowsTheRunsOfTheDataModel)
{
    QSignalSpy ranges(m_timeline.get(), &quiravelTimelineWidget::timeRangeChanged);
    addDefaultRun();
    EXPECT_EQ(m_slider->minimum(), 250);
    EXPECT_EQ(m_slider->maximum(), 2500);
    EXPECT_EQ(m_slider->pageStep(), 250);
    EXPECT_EQ(m_slider->tickInterval(), 250);
    // The slider stood at 0, below the new minimum; it is raised to 250 and the environment's
    // current time follows.
    EXPECT_EQ(m_slider->value(), 250);
    EXPECT_EQ(m_environment->getCurrentTime(), 250);
    // Both ends of the range changed, yet they are announced together in a single signal.
    ASSERT_EQ(ranges.size(), 1);
    EXPECT_EQ(ranges.at(0), QVariantList({250, 2500}));

    // A later run widens the range and a finer step wins.
    addRun(QStringLiteral("second"), 0, 5000, 100);
    // The range becomes the union of 250..2500 and 0..5000, and the step the smaller of 250 and
    // 100. The current time 250 is still inside, so it is kept although it is no multiple of 100.
    EXPECT_EQ(m_slider->minimum(), 0);
    EXPECT_EQ(m_slider->maximum(), 5000);
    EXPECT_EQ(m_slider->pageStep(), 100);
    EXPECT_EQ(m_slider->value(), 250);
}

TEST_F(TimelineTest, BoundToTheCurrentTimeBothWays)
{
    addDefaultRun();
    QSignalSpy forwarded(m_timeline.get(), &quiravelTimelineWidget::currentTimeChanged);

    m_environment->setCurrentTime(1000);
    EXPECT_EQ(m_slider->value(), 1000);

    m_slider->setValue(1250);
    EXPECT_EQ(m_environment->getCurrentTime(), 1250);

    // A time beyond the range is clamped and the clamped time becomes current.
    m_environment->setCurrentTime(99999);
    EXPECT_EQ(m_slider->value(), 2500);
    EXPECT_EQ(m_environment->getCurrentTime(), 2500);

    QList<int> listValues;
    for (const QVariantList &args : forwarded)
        listValues.append(args.at(0).toInt());
    // One signal per change: the value coming back from the other side of the binding is not
    // announced again, and the out-of-range 99999 never appears, just the 2500 it was clamped to.
    EXPECT_EQ(listValues, QList<int>({1000, 1250, 2500}));
}

TEST_F(TimelineTest, TransportButtonsMoveOnTheFrameGrid)
{
    addDefaultRun();
    struct Case
    {
        const char *name;
        QAction *action;
        int from, to;
    } const cases[] = {
        {"next", m_timeline->nextAction(), 600, 750},
        {"previous", m_timeline->previousAction(), 600, 500},
        {"previous from a grid point", m_timeline->previousAction(), 500, 250},
        {"next at the end", m_timeline->nextAction(), 2500, 2500},
        {"first", m_timeline->firstAction(), 1000, 250},
        {"last", m_timeline->lastAction(), 1000, 2500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Disabled before each case, so that the check at the end proves this very trigger enabled
        // it. That holds for "next at the end" too, where the time does not move.
        m_timeline->setStopButtonTLVolumeEnabled(false);
        // Reaches the environment as well through the binding, so both sides start from the same
        // time.
        m_slider->setValue(c.from);
        c.action->trigger();
        EXPECT_EQ(m_slider->value(), c.to);
        EXPECT_EQ(m_environment->getCurrentTime(), c.to);
        EXPECT_TRUE(m_timeline->stopAction()->isEnabled());
    }
}

TEST_F(TimelineTest, RangeAndStepSlots)
{
    m_timeline->setTimeRange(100, 200);
    EXPECT_EQ(m_slider->minimum(), 100);
    EXPECT_EQ(m_slider->maximum(), 200);
    m_timeline->setTimeRange(300, 200); // ignored
    EXPECT_EQ(m_slider->minimum(), 100);
    EXPECT_EQ(m_slider->maximum(), 200);
    // The new start is set while the old end of 200 still applies, so the range is valid at each
    // of the two steps.
    m_timeline->setStartTime(0);
    m_timeline->setEndTime(1000);
    EXPECT_EQ(m_slider->minimum(), 0);
    EXPECT_EQ(m_slider->maximum(), 1000);
    m_timeline->setTimePerFrame(50);
    EXPECT_EQ(m_slider->pageStep(), 50);
    EXPECT_EQ(m_slider->tickInterval(), 50);

    m_timeline->setCurrentTime(500);
    // Moves by the single step of 25, not by the page step of 50 set above: 500 to 525, then twice
    // back to 475.
    m_timeline->stepForward();
    EXPECT_EQ(m_slider->value(), 525);
    m_timeline->stepBackward();
    m_timeline->stepBackward();
    EXPECT_EQ(m_slider->value(), 475);
    EXPECT_EQ(m_environment->getCurrentTime(), 475);
}

// Follows one playback through play, pause, resume and stop. Pausing halts the timer and tells the
// environment but leaves the widget playing with its stop button enabled; stopping clears all of
// that and goes back to the start time.
TEST_F(TimelineTest, PlayPauseAndStop)
{
    addDefaultRun();
    QSignalSpy started(m_environment.get(), &quiravelEnvironment::playbackStarted);
    QSignalSpy stopped(m_environment.get(), &quiravelEnvironment::playbackStopped);

    m_slider->setValue(1000);
    m_timeline->play();
    EXPECT_TRUE(m_timeline->playAction()->isChecked());
    EXPECT_TRUE(m_timeline->stopAction()->isEnabled());
    EXPECT_TRUE(m_timeline->stepTimer()->isActive());
    // In milliseconds, so playback aims at 25 steps a second whatever the run's time per frame is.
    EXPECT_EQ(m_timeline->stepTimer()->interval(), 40);
    EXPECT_TRUE(m_timeline->isPlaying());
    EXPECT_TRUE(m_environment->isPlaying());
    EXPECT_EQ(started.size(), 1);

    // The timer advances the time one frame at a time.
    QSignalSpy times(m_timeline.get(), &quiravelTimelineWidget::currentTimeChanged);
    // wait() runs the event loop and returns at the first signal; the ten seconds are an upper
    // limit for slow machines, not a delay.
    ASSERT_TRUE(times.wait(10000));
    EXPECT_EQ(times.at(0).at(0).toInt(), 1250);

    m_timeline->pause();
    EXPECT_FALSE(m_timeline->playAction()->isChecked());
    EXPECT_TRUE(m_timeline->stopAction()->isEnabled());
    EXPECT_FALSE(m_timeline->stepTimer()->isActive());
    EXPECT_TRUE(m_timeline->isPlaying()); // paused, not stopped
    EXPECT_FALSE(m_environment->isPlaying());
    EXPECT_EQ(stopped.size(), 1);

    // The play button resumes and pauses through its checked state.
    m_timeline->playAction()->trigger();
    EXPECT_TRUE(m_timeline->stepTimer()->isActive());
    EXPECT_TRUE(m_environment->isPlaying());
    m_timeline->playAction()->trigger();
    EXPECT_FALSE(m_timeline->stepTimer()->isActive());
    EXPECT_FALSE(m_environment->isPlaying());
    EXPECT_EQ(started.size(), 2);
    EXPECT_EQ(stopped.size(), 2);

    // Stopping returns to the start time.
    m_timeline->play();
    m_slider->setValue(1000);
    // Drops the signal of the move to 1000. No event loop runs between here and the stop, so no
    // timer tick can slip in, and the single signal expected below is the jump to the start.
    times.clear();
    m_timeline->stopAction()->trigger();
    EXPECT_EQ(m_slider->value(), 250);
    ASSERT_EQ(times.size(), 1);
    EXPECT_EQ(times.at(0).at(0).toInt(), 250);
    EXPECT_FALSE(m_timeline->playAction()->isChecked());
    EXPECT_FALSE(m_timeline->stopAction()->isEnabled());
    EXPECT_FALSE(m_timeline->stepTimer()->isActive());
    EXPECT_FALSE(m_timeline->isPlaying());
    EXPECT_FALSE(m_environment->isPlaying());

    // A pause after stopping changes nothing.
    m_timeline->pause();
    EXPECT_FALSE(m_timeline->stopAction()->isEnabled());
    EXPECT_FALSE(m_timeline->isPlaying());
}

TEST_F(TimelineTest, PlaybackWrapsAtTheEnd)
{
    addDefaultRun();
    m_timeline->play();
    m_slider->setValue(2500);
    // Called directly instead of waiting for the timer, which keeps the test independent of
    // timing. At the maximum the step wraps to 250, the next one reaches 500, and playback carries
    // on throughout.
    m_timeline->step();
    EXPECT_EQ(m_slider->value(), 250);
    EXPECT_EQ(m_environment->getCurrentTime(), 250);
    m_timeline->step();
    EXPECT_EQ(m_slider->value(), 500);
    EXPECT_TRUE(m_timeline->stepTimer()->isActive());
    EXPECT_TRUE(m_timeline->isPlaying());
}

// The time stays at 1000 and the environment hears nothing, so pause() depends on an earlier
// play() and not merely on the button states.
TEST_F(TimelineTest, PauseWithoutPlayChangesNothing)
{
    addDefaultRun();
    m_slider->setValue(1000);
    QSignalSpy times(m_timeline.get(), &quiravelTimelineWidget::currentTimeChanged);
    QSignalSpy stopped(m_environment.get(), &quiravelEnvironment::playbackStopped);
    m_timeline->pause();
    EXPECT_EQ(m_slider->value(), 1000);
    EXPECT_FALSE(m_timeline->stopAction()->isEnabled());
    EXPECT_FALSE(m_timeline->isPlaying());
    EXPECT_TRUE(times.isEmpty());
    EXPECT_TRUE(stopped.isEmpty());
}

// After stopTimer() the step timer still runs and the play button stays checked; the environment
// alone leaves its playing state. Use pause() or the stop action to halt the timer.
TEST_F(TimelineTest, StopTimerOnlyTellsTheEnvironment)
{
    addDefaultRun();
    m_timeline->play();
    m_timeline->stopTimer();
    EXPECT_FALSE(m_environment->isPlaying());
    EXPECT_TRUE(m_timeline->stepTimer()->isActive());
    EXPECT_TRUE(m_timeline->playAction()->isChecked());
}

// Without the ready flag the widget still starts its own timer, but the environment neither enters
// the playing state nor emits playbackStarted.
TEST_F(TimelineTest, PlaybackIsGatedOnTheEnvironmentsReadyFlag)
{
    m_environment->setReady(false);
    QSignalSpy started(m_environment.get(), &quiravelEnvironment::playbackStarted);
    m_timeline->play();
    EXPECT_TRUE(m_timeline->stepTimer()->isActive());
    EXPECT_FALSE(m_environment->isPlaying());
    EXPECT_TRUE(started.isEmpty());
}

TEST_F(TimelineTest, HoverLabelsFollowTheDraggedHandle)
{
    addDefaultRun();
    m_timeline->show();

    // QAbstractSlider emits sliderMoved only while the slider is marked as down, so this stands in
    // for holding the handle with the mouse.
    m_slider->setSliderDown(true);
    m_slider->setSliderPosition(300);
    // Remembered near the left end of 250..2500; the label must lie further right once the handle
    // is at 1250.
    const int iLeft = m_timeline->hoverLabel()->x();
    m_slider->setSliderPosition(1250);
    QLabel *pLabel = m_timeline->hoverLabel();
    EXPECT_FALSE(pLabel->isHidden());
    EXPECT_EQ(pLabel->parentWidget(), m_timeline.get());
    EXPECT_EQ(pLabel->text(), QStringLiteral("<b>Time: 1250</b>"));
    EXPECT_GT(pLabel->x(), iLeft);
    m_slider->setSliderDown(false);
    EXPECT_TRUE(m_timeline->hoverLabel()->isHidden());

    m_timeline->changeToTimeLineView(1);
    QSlider *pFrames = m_images->frameSlider();
    pFrames->setSliderDown(true);
    pFrames->setSliderPosition(9);
    EXPECT_FALSE(m_images->hoverLabel()->isHidden());
    EXPECT_EQ(m_images->hoverLabel()->text(), QStringLiteral("<b>Frame: 10</b>"));
    pFrames->setSliderDown(false);
    EXPECT_TRUE(m_images->hoverLabel()->isHidden());
}

TEST_F(TimelineTest, SwitchingPagesLeavesNoHoverLabelShowing)
{
    m_timeline->show();
    m_slider->setSliderDown(true);
    // The handle is deliberately not released: the page changes in the middle of a drag, so no
    // release can hide the label.
    m_slider->setSliderPosition(5000); // a label shows while dragging

    m_timeline->changeToTimeLineView(1);
    EXPECT_EQ(m_timeline->viewsLayout()->currentIndex(), 1);
    // The label belongs to the outer widget, not to the page it serves. Hiding a page therefore
    // does not hide its label, and the page switch has to do it.
    EXPECT_EQ(m_images->hoverLabel()->parentWidget(), m_timeline.get());
    EXPECT_TRUE(m_images->hoverLabel()->isHidden());

    m_timeline->changeToTimeLineView(0);
    EXPECT_EQ(m_timeline->viewsLayout()->currentIndex(), 0);
    // findChildren() searches recursively, so the labels of both pages are covered, whichever
    // widget they hang on.
    for (QLabel *pLabel : m_timeline->findChildren<QLabel *>())
        if (pLabel != m_timeline->frameLabel() && pLabel != m_images->frameLabel()) // these always show
            EXPECT_FALSE(pLabel->isVisible()) << pLabel->text().toStdString();

    m_timeline->changeToTimeLineView(2); // no such page
    EXPECT_EQ(m_timeline->viewsLayout()->currentIndex(), 0);
}

// Each button just emits its command; the player is expected to do the moving. With none connected
// here the environment stays at image frame 3, so each button brings the volume time back to that
// frame's 1000.
TEST_F(TimelineTest, ImageButtonsCommandThePlayerAndKeepTheVolumeTime)
{
    addDefaultRun();
    m_environment->setCurrentImageFrame(3);
    struct Case
    {
        const char *name;
        QAction *action;
        void (quiravelTimelineWidgetSP::*signal)();
    } const cases[] = {
        {"first", m_images->firstAction(), &quiravelTimelineWidgetSP::firstFrame},
        {"previous", m_images->previousAction(), &quiravelTimelineWidgetSP::previousFrame},
        {"next", m_images->nextAction(), &quiravelTimelineWidgetSP::nextFrame},
        {"last", m_images->lastAction(), &quiravelTimelineWidgetSP::lastFrame},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_images->setStopButtonTLImagesEnabled(false);
        // Moves the time away from 1000 first, so that finding 1000 afterwards shows the button
        // has set it.
        m_environment->setCurrentTime(2500);
        QSignalSpy spy(m_images, c.signal);
        c.action->trigger();
        EXPECT_EQ(spy.size(), 1);
        EXPECT_TRUE(m_images->stopAction()->isEnabled());
        EXPECT_EQ(m_environment->getCurrentTime(), 1000); // (3 + 1) x 250
        EXPECT_EQ(m_slider->value(), 1000);
    }
}

TEST_F(TimelineTest, ImagePlayButtonFollowsTheMovieState)
{
    addDefaultRun();
    m_environment->setCurrentImageFrame(5);
    // One log for the signals of both objects, since the order between player commands and time
    // changes is what matters here.
    QStringList listEvents;
    QObject::connect(m_images, &quiravelTimelineWidgetSP::play, [&] { listEvents << "play"; });
    QObject::connect(m_images, &quiravelTimelineWidgetSP::setMoviePaused,
            [&](bool b) { listEvents << (b ? "paused" : "unpaused"); });
    QObject::connect(m_images, &quiravelTimelineWidgetSP::nextFrame, [&] { listEvents << "next"; });
    QObject::connect(m_images, &quiravelTimelineWidgetSP::previousFrame, [&] { listEvents << "previous"; });
    QObject::connect(m_environment.get(), &quiravelEnvironment::currentTimeChanged,
            [&](int t) { listEvents << QString::number(t); });

    // Stopped: starts the movie and passes the time through 0 to the frame's time.
    m_environment->setCurrentTime(1500);
    listEvents.clear();
    m_images->playAction()->trigger();
    ASSERT_FALSE(listEvents.isEmpty());
    EXPECT_EQ(listEvents.first(), QStringLiteral("play"));
    EXPECT_TRUE(listEvents.contains(QStringLiteral("0")));
    EXPECT_EQ(listEvents.last(), QStringLiteral("1500"));
    EXPECT_EQ(m_environment->getCurrentTime(), 1500);
    EXPECT_TRUE(showsIcon(m_images->playAction(), strPause, 42));
    EXPECT_TRUE(m_images->stopAction()->isEnabled());

    // Running: pauses, steps forward and back, and keeps the frame's time.
    m_images->setState(QMovie::Running);
    EXPECT_TRUE(m_images->stopAction()->isCheckable());
    m_environment->setCurrentTime(250);
    listEvents.clear();
    m_images->playAction()->trigger();
    // An exact list this time: the time goes from 250 straight to 1500, between the step forward
    // and the step back that leaves the movie on the same frame.
    EXPECT_EQ(listEvents, QStringList({"paused", "next", "1500", "previous"}));
    EXPECT_TRUE(showsIcon(m_images->playAction(), strPlay, 42));
    EXPECT_EQ(m_environment->getCurrentTime(), 1500);

    // Paused: plays again.
    m_images->setState(QMovie::Paused);
    EXPECT_TRUE(m_images->playAction()->isCheckable());
    EXPECT_FALSE(m_images->stopAction()->isCheckable());
    listEvents.clear();
    m_images->sp_PlayActionToggled();
    // value(0) yields an empty string on an empty list, so a failure is reported instead of
    // reading out of bounds.
    EXPECT_EQ(listEvents.value(0), QStringLiteral("play"));
}

TEST_F(TimelineTest, ImageTimelineTakesTheMovieState)
{
    struct Case
    {
        QMovie::MovieState state;
        QString icon;
        // The icon state in which the picture is looked up; after a pause it is the On picture
        // that shows play.
        QIcon::State iconState;
        bool stopCheckable;
    } const cases[] = {
        {QMovie::Running, strPause, QIcon::Off, true},
        {QMovie::Paused, strPlay, QIcon::On, false},
        {QMovie::NotRunning, strPlay, QIcon::Off, false},
    };
    // The rows run in sequence on one widget. NotRunning comes last so that it is a real change
    // from Paused, which the checks after the loop build on.
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.state));
        m_images->setState(c.state);
        EXPECT_EQ(m_images->movieState(), c.state);
        EXPECT_TRUE(showsIcon(m_images->playAction(), c.icon, 42, c.iconState));
        EXPECT_EQ(m_images->stopAction()->isCheckable(), c.stopCheckable);
    }
    // The movie's stop enables the stop button; a repeated state changes nothing.
    EXPECT_TRUE(m_images->stopAction()->isEnabled());
    m_images->setStopButtonTLImagesEnabled(false);
    m_images->setState(QMovie::NotRunning);
    EXPECT_FALSE(m_images->stopAction()->isEnabled());
}

TEST_F(TimelineTest, ImageStopStopsTheMovie)
{
    addDefaultRun();
    m_environment->setCurrentImageFrame(1);
    // Puts the pause picture on the button first, so the play picture checked below must come from
    // the stop.
    m_images->setState(QMovie::Running);
    m_images->setStopButtonTLImagesEnabled(true);
    QSignalSpy stops(m_images, &quiravelTimelineWidgetSP::stop);
    m_images->stopAction()->trigger();
    EXPECT_EQ(stops.size(), 1);
    EXPECT_FALSE(m_images->stopAction()->isEnabled());
    EXPECT_TRUE(showsIcon(m_images->playAction(), strPlay, 42));
    // The time of image frame 1, (1 + 1) x 250, and not the run's start time, to which the volume
    // bar's stop returns.
    EXPECT_EQ(m_environment->getCurrentTime(), 500);

    m_images->setStopButtonTLImagesEnabled(true);
    m_images->playAction()->setEnabled(false);
    // The slot called directly also makes a disabled play button usable again.
    m_images->sp_stop();
    EXPECT_FALSE(m_images->stopAction()->isEnabled());
    EXPECT_TRUE(m_images->playAction()->isEnabled());
}

TEST_F(TimelineTest, PlayerFrameMovesTheFrameSlider)
{
    QSlider *pFrames = m_images->frameSlider();
    QSignalSpy values(pFrames, &QSlider::valueChanged);
    // Moves the handle to the given frame and leaves the range at 0..19. The repeated call below
    // is silent because a QSlider emits valueChanged only when its value differs.
    m_images->setSliderMax(12);
    EXPECT_EQ(pFrames->value(), 12);
    EXPECT_EQ(pFrames->minimum(), 0);
    EXPECT_EQ(pFrames->maximum(), 19);
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values.at(0).at(0).toInt(), 12);
    m_images->setSliderMax(12);
    EXPECT_EQ(values.size(), 1);
}

TEST_F(TimelineTest, ImageFrameTimeWithoutRunsIsZero)
{
    // The summary's step is INT_MAX while nothing is loaded; the frame must not overflow it.
    m_environment->setCurrentImageFrame(4);
    // The product (4 + 1) x INT_MAX would not fit an int. With no run the step counts as 0, as in
    // the "no run with frames" row of ImageFrameToVolumeTime, and the time is 0.
    m_images->sp_pause();
    EXPECT_EQ(m_environment->getCurrentTime(), 0);
}

// The point of the groove that stands for a value, as the slider's style lays it out.
QPoint groovePoint(QSlider *pSlider, int iValue)
{
    // Scans from the left for the first pixel whose value reaches iValue, which expects values to
    // grow with x. A pixel can stand for several units, so the point may lie slightly past iValue;
    // callers choose values well away from a rounding border.
    for (int x = 0; x < pSlider->width(); ++x)
        if (sliderValueAt(pSlider, QPoint(x, pSlider->height() / 2)) >= iValue)
            return QPoint(x, pSlider->height() / 2);
    // No pixel reaches the value, so the right edge is the closest point.
    return QPoint(pSlider->width() - 1, pSlider->height() / 2);
}

TEST_F(TimelineTest, AClickOnTheGrooveJumpsToTheNearestFrameAndTheLabelsShowIt)
{
    addDefaultRun();
    m_timeline->show();
    // groovePoint() reads the slider's width and height, which are final only after the shown
    // window has been laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_timeline.get()));
    // The number is (250 - 250) / 250 + 1 and the total (2500 - 250) / 250 + 1.
    EXPECT_EQ(m_timeline->frameLabel()->text(), QStringLiteral("Frame 1 / 10   Time 250"));
    EXPECT_TRUE(m_timeline->frameLabel()->isVisible());

    // A page step would go from 250 to 500; the click goes all the way, onto a frame.
    QTest::mouseClick(m_slider, Qt::LeftButton, {}, groovePoint(m_slider, 1900));
    EXPECT_EQ(m_environment->getCurrentTime(), 2000);
    EXPECT_EQ(m_slider->value(), 2000);
    EXPECT_EQ(m_timeline->frameLabel()->text(), QStringLiteral("Frame 8 / 10   Time 2000"));
    // A time set elsewhere shows too, also between frames.
    m_environment->setCurrentTime(1300);
    // 1300 is 4.2 steps after the start, so the label names the fifth frame while still showing
    // the exact time.
    EXPECT_EQ(m_timeline->frameLabel()->text(), QStringLiteral("Frame 5 / 10   Time 1300"));

    // A press on the handle drags it as before; other buttons do not jump.
    QTest::mouseClick(m_slider, Qt::RightButton, {}, groovePoint(m_slider, 600));
    EXPECT_EQ(m_slider->value(), 1300);

    // The image frames likewise, without a grid to bend to.
    QSlider *pFrames = m_images->frameSlider();
    m_timeline->changeToTimeLineView(1);
    // The page has just been made current; its slider must be visible and laid out before a point
    // on it is computed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pFrames->isVisible(); }, 2000));
    EXPECT_EQ(m_images->frameLabel()->text(), QStringLiteral("Frame 1 / 20"));
    QTest::mouseClick(pFrames, Qt::LeftButton, {}, groovePoint(pFrames, 14));
    EXPECT_EQ(pFrames->value(), 14);
    EXPECT_EQ(m_images->frameLabel()->text(), QStringLiteral("Frame 15 / 20"));
}

TEST_F(TimelineTest, DeletesTheImageTimelineWithItself)
{
    // A QPointer turns null when its object is destroyed, whereas m_images would be left dangling.
    // TearDown() resetting the already empty m_timeline again does nothing.
    QPointer<quiravelTimelineWidgetSP> pImages(m_images);
    m_timeline.reset();
    EXPECT_TRUE(pImages.isNull());
}

} // namespace
