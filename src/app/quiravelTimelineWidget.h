#pragma once

#include <QObject>
#include <QWidget>

#include <functional>

class QAction;
class QBoxLayout;
class QLabel;
class QSlider;
class QStackedLayout;
class QTimer;
class quiravelEnvironment;
class quiravelTimelineWidgetSP;

// Time arithmetic of the volume timeline over plain values. Frames lie on a grid of the
// multiples of the page step counted from 0; every result is clamped into [iMin, iMax]. A page
// step of 0 or less (no usable time step) behaves like an infinite one: next goes to the end,
// previous to the start.
namespace quiravelTimeline {
// The grid point above iValue.
int nextFrameTime(int iValue, int iPageStep, int iMin, int iMax);
// The grid point below iValue.
int previousFrameTime(int iValue, int iPageStep, int iMin, int iMax);
// One playback step: from the end (or past it) back to the start, otherwise the next frame.
int playbackStepTime(int iValue, int iPageStep, int iMin, int iMax);
// The volume time that shows a 0-based image frame: (frame + 1) x step, or the start time when
// that is negative; the product is kept within the int range.
int imageFrameTime(int iFrame, int iTimeStep, int iStartTime);
// Texts of the labels that follow a dragged slider handle.
QString timeHoverText(int iTime);
QString frameHoverText(int iFrame);
// Shows pLabel above the handle of pSlider at iValue.
void showHoverLabel(QLabel *pLabel, QSlider *pSlider, int iValue, const QString &strText);
// The time of the frame nearest to iValue on the grid of frames from iStart in steps of iStep,
// within [iMin, iMax]; iValue itself (clamped) without a usable step.
int nearestFrameTime(int iValue, int iStart, int iStep, int iMin, int iMax);
// The slider value under a position along the groove, as the style places the handle's centre.
int sliderValueAt(const QSlider *pSlider, const QPoint &pos);
// "Frame 3 / 60" for a 0-based image frame of the frames 0 .. iLastFrame.
QString imageFrameText(int iFrame, int iLastFrame);
// Puts a new frame label at the left of a button row and a blank as wide at its right, so that
// the buttons keep their centre; returns the label.
QLabel *addFrameLabel(QBoxLayout *pButtonLayout, QWidget *pParent);
} // namespace quiravelTimeline

// Makes a left click on a slider's groove put the handle there at once, ready to be dragged on,
// where a slider would otherwise step a page towards the click. The value can be bent onto a
// grid first.
class quiravelSliderJump : public QObject
{
public:
    quiravelSliderJump(QSlider *pSlider, std::function<int(int)> snap = {});

protected:
    bool eventFilter(QObject *pWatched, QEvent *pEvent) override;

private:
    QSlider *m_pSlider;
    std::function<int(int)> m_snap;
};

// The transport bar under the volume view: a time slider bound to the environment's current
// time, six buttons and a playback timer. Its second page is the image-sequence timeline.
class quiravelTimelineWidget : public QWidget
{
    Q_OBJECT

public:
    quiravelTimelineWidget(quiravelEnvironment *pEnvironment, QWidget *pParent = nullptr);
    ~quiravelTimelineWidget() override;

    quiravelTimelineWidgetSP *imageSequenceTimeline() const { return m_pImageTimeline; }
    QSlider *timeSlider() const { return m_pSlider; }
    QStackedLayout *viewsLayout() const { return m_pViewsLayout; }
    QAction *firstAction() const { return m_pFirstAction; }
    QAction *previousAction() const { return m_pPreviousAction; }
    QAction *playAction() const { return m_pPlayAction; }
    QAction *stopAction() const { return m_pStopAction; }
    QAction *nextAction() const { return m_pNextAction; }
    QAction *lastAction() const { return m_pLastAction; }
    const QTimer *stepTimer() const { return m_pTimer; }
    QLabel *hoverLabel() const { return m_pHoverLabel; }
    // "Frame 12 / 60   Time 3000" beside the buttons.
    QLabel *frameLabel() const { return m_pFrameLabel; }
    bool isPlaying() const { return m_bPlaying; }

Q_SIGNALS:
    void timeRangeChanged(int iMin, int iMax);
    void currentTimeChanged(int iValue);

public Q_SLOTS:
    void setStartTime(int iStart);
    void setEndTime(int iEnd);
    void setTimeRange(int iStart, int iEnd);
    void setCurrentTime(int iValue);
    void setTimePerFrame(int iTime);
    void moveToStartTime();
    void moveToEndTime();
    void moveToNextFrame();
    void moveToPreviousFrame();
    void stepForward();
    void stepBackward();
    void play();
    void pause();
    void stop();
    void stopTimer();
    void changeToTimeLineView(int viewIndex);
    void setStopButtonTLVolumeEnabled(bool bEnabled);
    void sliderPressed();
    void sliderReleased();
    void sliderMoved(int iValue);
    void playActionToggled(bool bOn);
    void stopActionTriggered();
    void step();
    void addSequence(int iIndex);

private:
    QStackedLayout *m_pViewsLayout = nullptr;
    quiravelTimelineWidgetSP *m_pImageTimeline = nullptr;
    quiravelEnvironment *m_pEnvironment = nullptr;
    QSlider *m_pSlider = nullptr;
    QAction *m_pFirstAction = nullptr;
    QAction *m_pPreviousAction = nullptr;
    QAction *m_pPlayAction = nullptr;
    QAction *m_pStopAction = nullptr;
    QAction *m_pNextAction = nullptr;
    QAction *m_pLastAction = nullptr;
    QTimer *m_pTimer = nullptr;
    int m_iRestPosition = 0;
    bool m_bPlaying = false;
    QLabel *m_pHoverLabel = nullptr;
    QLabel *m_pFrameLabel = nullptr;

    void updateFrameLabel();
};
