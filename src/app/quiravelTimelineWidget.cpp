/*
 * Turns a slider and a row of buttons into the playback control for a simulation's time, beside a
 * second page that holds the image timeline. The slider holds the current time: buttons, timer
 * ticks, groove clicks and the environment all set its value, and its valueChanged signal carries
 * the new time on to the environment and the frame label. The free functions at the top do the
 * arithmetic between times, frames and pixels without keeping any state. Range and frame length
 * come from the data model's ensemble and are read again whenever a sequence is added. Play, pause
 * and stop also call each other through the play action's toggled signal, so the order of the
 * statements inside them matters.
 */
#include "app/quiravelTimelineWidget.h"

#include "app/quiravelTimelineWidgetSP.h"
#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelViewerOverlay.h"

#include <QAction>
#include <QBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QSlider>
#include <QStackedLayout>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <climits>

namespace quiravelTimeline {

namespace {

// Takes 64-bit input so that a sum or product beyond int is bounded before it is narrowed.
int clampToRange(qint64 iValue, int iMin, int iMax)
{
    // std::clamp needs its low bound not above its high one, so with iMax below iMin the range
    // shrinks to iMin and that is the result.
    return int(std::clamp<qint64>(iValue, iMin, std::max(iMin, iMax)));
}

// Floor and ceiling of a division by a positive step, also for negative values, so that the
// grid steps go the same way on both sides of 0.
qint64 floorDiv(qint64 iValue, qint64 iStep)
{
    // C++ division cuts towards 0, so only a negative value with a remainder needs correcting: -30
    // / 250 gives 0 and becomes -1, while -250 / 250 is exact and stays -1.
    const qint64 iQuotient = iValue / iStep;
    return (iValue % iStep != 0 && iValue < 0) ? iQuotient - 1 : iQuotient;
}

// Mirror of floorDiv: here a positive value with a remainder is the one moved up. 30 / 250 gives 0
// and becomes 1; -30 / 250 gives 0, which is already the ceiling.
qint64 ceilDiv(qint64 iValue, qint64 iStep)
{
    const qint64 iQuotient = iValue / iStep;
    return (iValue % iStep != 0 && iValue > 0) ? iQuotient + 1 : iQuotient;
}

} // namespace

// The next multiple of the page step strictly after iValue, counted from 0 and not from iMin. With
// a step of 250, both 250 and 260 lead to 500. The last move may be shorter, as the result is
// bounded by iMax.
int nextFrameTime(int iValue, int iPageStep, int iMin, int iMax)
{
    // Without a usable step there is no grid, and dividing by 0 must be avoided, so the move goes
    // straight to the end.
    if (iPageStep <= 0)
        return clampToRange(iMax, iMin, iMax);
    const qint64 iNext = (floorDiv(iValue, iPageStep) + 1) * qint64(iPageStep);
    return clampToRange(iNext, iMin, iMax);
}

// The last multiple of the page step strictly before iValue. With a step of 250, 260 gives a
// ceiling of 2 and so 250, and 500 also gives 250. From 0 the result would be -250, which iMin
// bounds.
int previousFrameTime(int iValue, int iPageStep, int iMin, int iMax)
{
    if (iPageStep <= 0)
        return clampToRange(iMin, iMin, iMax);
    const qint64 iPrevious = (ceilDiv(iValue, iPageStep) - 1) * qint64(iPageStep);
    return clampToRange(iPrevious, iMin, iMax);
}

// One tick of looping playback. With a range of 0 to 12500 and a step of 250, 12250 goes to 12500
// and the tick after that returns to 0, so the end itself is shown once before the wrap.
int playbackStepTime(int iValue, int iPageStep, int iMin, int iMax)
{
    if (iValue >= iMax)
        return clampToRange(iMin, iMin, iMax);
    return nextFrameTime(iValue, iPageStep, iMin, iMax);
}

// Frames count from 0 but frame 0 already stands for one full time step: with a step of 250, frame
// 0 is time 250 and frame 3 is time 1000.
int imageFrameTime(int iFrame, int iTimeStep, int iStartTime)
{
    // Both factors are widened first, so the product of any two ints fits; the next line then
    // holds it within int instead of letting it wrap.
    const qint64 iProduct = (qint64(iFrame) + 1) * qint64(iTimeStep);
    const int iTime = int(std::clamp<qint64>(iProduct, INT_MIN, INT_MAX));
    // Only a negative product falls back to the start time. Frame -1 gives 0 and is returned as 0.
    return iTime < 0 ? iStartTime : iTime;
}

QString timeHoverText(int iTime)
{
    return QStringLiteral("<b>Time: ") + QString::number(iTime) + QStringLiteral("</b>");
}

// Shown counting from 1. The widening keeps the addition from overflowing for the largest int.
QString frameHoverText(int iFrame)
{
    return QStringLiteral("<b>Frame: ") + QString::number(qint64(iFrame) + 1) + QStringLiteral("</b>");
}

// Places the label over the spot where the handle stands for iValue, which need not be the
// slider's current value. A null label or slider makes it do nothing.
void showHoverLabel(QLabel *pLabel, QSlider *pSlider, int iValue, const QString &strText)
{
    if (!pLabel || !pSlider)
        return;
    // QSlider's own initStyleOption is protected, so the option is filled by hand from the public
    // getters.
    QStyleOptionSlider option;
    option.initFrom(pSlider);
    option.subControls = QStyle::SC_None;
    option.activeSubControls = QStyle::SC_None;
    option.orientation = pSlider->orientation();
    option.minimum = pSlider->minimum();
    option.maximum = pSlider->maximum();
    option.tickPosition = pSlider->tickPosition();
    option.tickInterval = pSlider->tickInterval();
    // Left to right and not inverted, to match the false passed to sliderPositionFromValue below,
    // which counts pixels from the left.
    option.upsideDown = false;
    option.direction = Qt::LeftToRight;
    option.sliderPosition = pSlider->sliderPosition();
    option.sliderValue = pSlider->value();
    option.singleStep = pSlider->singleStep();
    option.pageStep = pSlider->pageStep();
    if (pSlider->orientation() == Qt::Horizontal)
        option.state |= QStyle::State_Horizontal;

    QStyle *pStyle = pSlider->style();
    const QRect rectGroove = pStyle->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, pSlider);
    const QRect rectHandle = pStyle->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, pSlider);
    // The handle's left edge can travel the groove's width less its own. With a span of 500 pixels
    // and a range of 0 to 12500, the value 6250 lies at pixel 250.
    const int iSpan = rectGroove.width() - rectHandle.width();
    const int iPos = QStyle::sliderPositionFromValue(pSlider->minimum(), pSlider->maximum(), iValue, iSpan, false);

    pLabel->setText(strText);
    pLabel->setAlignment(Qt::AlignLeft);
    pLabel->setStyleSheet(QStringLiteral("QLabel { background-color: transparent }"));
    // 47 lines the label up with the handle above the tool bar's left edge.
    pLabel->move(pSlider->x() + iPos + rectHandle.width() / 2 - pLabel->width() / 2 + 47, pSlider->y());
    pLabel->show();
    pLabel->raise();
}

// Snaps a time to the frame grid that begins at iStart. With a start of 100 and a step of 250, 220
// goes back to 100, while 230 goes on to 350.
int nearestFrameTime(int iValue, int iStart, int iStep, int iMin, int iMax)
{
    // With no grid to snap to, the value is just kept within the range.
    if (iStep <= 0)
        return clampToRange(iValue, iMin, iMax);
    const qint64 iOffset = qint64(iValue) - iStart;
    // Half a step rounds away from the start, as a click half-way means the later frame.
    const qint64 iFrame = floorDiv(iOffset + iStep / 2, iStep);
    // The bounds come last, so the result can lie off the grid: with a start of 0, a step of 250
    // and a maximum of 12400, 12390 snaps to 12500 and ends as 12400.
    return clampToRange(iStart + iFrame * qint64(iStep), iMin, iMax);
}

// The way back from a point in the slider's coordinates to a value, for either orientation and for
// an inverted slider.
int sliderValueAt(const QSlider *pSlider, const QPoint &pos)
{
    QStyleOptionSlider option;
    option.initFrom(pSlider);
    option.orientation = pSlider->orientation();
    option.minimum = pSlider->minimum();
    option.maximum = pSlider->maximum();
    option.sliderPosition = pSlider->sliderPosition();
    option.sliderValue = pSlider->value();
    option.tickPosition = pSlider->tickPosition();
    option.tickInterval = pSlider->tickInterval();
    option.upsideDown = pSlider->invertedAppearance();
    if (pSlider->orientation() == Qt::Horizontal)
        option.state |= QStyle::State_Horizontal;
    QStyle *pStyle = pSlider->style();
    const QRect rectGroove = pStyle->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, pSlider);
    const QRect rectHandle = pStyle->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, pSlider);
    const bool bHorizontal = pSlider->orientation() == Qt::Horizontal;
    const int iHandle = bHorizontal ? rectHandle.width() : rectHandle.height();
    const int iStart = bHorizontal ? rectGroove.left() : rectGroove.top();
    const int iSpan = (bHorizontal ? rectGroove.width() : rectGroove.height()) - iHandle;
    // Half a handle is taken off so that the handle's centre, not its edge, comes to the point.
    // With a groove from 0 to 520 and a handle of 20, a click at 260 gives 250 of a span of 500,
    // the middle of the range.
    const int iPos = (bHorizontal ? pos.x() : pos.y()) - iStart - iHandle / 2;
    // The span is kept at 1 or more for a slider so small that the handle fills its groove. Points
    // outside the span give the nearer end of the range.
    return QStyle::sliderValueFromPosition(pSlider->minimum(), pSlider->maximum(), iPos, std::max(iSpan, 1),
                                           option.upsideDown);
}

// Both numbers count from 1, so frame 0 of a last frame 9 reads "Frame 1 / 10". A negative last
// frame is treated as 0 and shows a total of 1.
QString imageFrameText(int iFrame, int iLastFrame)
{
    return QObject::tr("Frame %1 / %2").arg(qint64(iFrame) + 1).arg(qint64(std::max(iLastFrame, 0)) + 1);
}

// Call it when the buttons are already in the layout: the label goes in front of whatever is there
// and the spacer behind it.
QLabel *addFrameLabel(QBoxLayout *pButtonLayout, QWidget *pParent)
{
    auto *pLabel = new QLabel(pParent);
    pLabel->setMinimumWidth(170);
    pButtonLayout->insertWidget(0, pLabel, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // An empty widget as wide as the label's minimum, so that both sides weigh the same and the
    // buttons between them stay centred.
    auto *pBalance = new QWidget(pParent);
    pBalance->setFixedWidth(170);
    pButtonLayout->addWidget(pBalance, 0);
    return pLabel;
}

} // namespace quiravelTimeline

// Moves the handle to where the groove is clicked, by watching the slider's events. The slider is
// its parent, so it is deleted with it and the caller need not keep a pointer. The snap function
// may be empty.
quiravelSliderJump::quiravelSliderJump(QSlider *pSlider, std::function<int(int)> snap)
    : QObject(pSlider)
    , m_pSlider(pSlider)
    , m_snap(std::move(snap))
{
    pSlider->installEventFilter(this);
}

// Returns false on every path, so the slider still handles each event itself; the filter only
// changes the value beforehand.
bool quiravelSliderJump::eventFilter(QObject *pWatched, QEvent *pEvent)
{
    // A disabled widget's events still pass through its filters, so the enabled state has to be
    // tested here to keep a click from moving it.
    if (pWatched != m_pSlider || pEvent->type() != QEvent::MouseButtonPress || !m_pSlider->isEnabled())
        return false;
    auto *pMouse = static_cast<QMouseEvent *>(pEvent);
    if (pMouse->button() != Qt::LeftButton)
        return false;
    QStyleOptionSlider option;
    option.initFrom(m_pSlider);
    option.orientation = m_pSlider->orientation();
    option.minimum = m_pSlider->minimum();
    option.maximum = m_pSlider->maximum();
    option.sliderPosition = m_pSlider->sliderPosition();
    option.sliderValue = m_pSlider->value();
    option.tickPosition = m_pSlider->tickPosition();
    option.tickInterval = m_pSlider->tickInterval();
    option.upsideDown = m_pSlider->invertedAppearance();
    if (m_pSlider->orientation() == Qt::Horizontal)
        option.state |= QStyle::State_Horizontal;
    const QRect rectHandle =
        m_pSlider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, m_pSlider);
    const QPoint pos = pMouse->position().toPoint();
    if (rectHandle.contains(pos))
        return false; // a drag of the handle as ever
    // The raw value under the pointer comes first; the snap function, if there is one, then turns
    // it into the value to be set.
    int iValue = quiravelTimeline::sliderValueAt(m_pSlider, pos);
    if (m_snap)
        iValue = m_snap(iValue);
    // With the handle under the pointer now, the press goes on as the start of a drag.
    m_pSlider->setValue(iValue);
    return false;
}

namespace {

QIcon scaledIcon(const QString &strFile, int iSize)
{
    return QIcon(QPixmap(strFile).scaled(iSize, iSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// Hidden explicitly, so that showing the parent does not bring up an empty label with it;
// showHoverLabel is what makes it visible.
QLabel *newHoverLabel(QWidget *pParent)
{
    auto *pLabel = new QLabel(pParent);
    pLabel->hide();
    return pLabel;
}

} // namespace

quiravelTimelineWidget::quiravelTimelineWidget(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QWidget(pParent), m_pEnvironment(pEnvironment)
{
    // Made without a parent; setLayout below hands both pages over to this widget, which then owns
    // them.
    m_pImageTimeline = new quiravelTimelineWidgetSP(pEnvironment);
    m_pViewsLayout = new QStackedLayout;
    auto *pVolumePage = new QWidget;
    m_pViewsLayout->addWidget(pVolumePage);
    m_pViewsLayout->addWidget(m_pImageTimeline);
    setLayout(m_pViewsLayout);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);

    auto *pVolumeLayout = new QVBoxLayout;
    pVolumeLayout->setContentsMargins(8, 8, 8, 8);
    pVolumeLayout->setSpacing(10);
    pVolumeLayout->addSpacing(10);

    m_pSlider = new QSlider(Qt::Horizontal, this);
    // Starting values only. They stand until addSequence finds a valid range in the ensemble, and
    // they are set before the signals are connected, so nobody is told of them.
    m_pSlider->setRange(0, 12500);
    m_pSlider->setPageStep(250);
    m_pSlider->setSingleStep(25);
    m_pSlider->setTickInterval(250);
    m_pSlider->setValue(0);
    m_pSlider->setTickPosition(QSlider::TicksBelow);
    // The position stop() goes back to, taken here as 0. If a later range excludes it, the slider
    // itself bounds the value that stop() sets.
    m_iRestPosition = m_pSlider->minimum();
    m_bPlaying = false;
    connect(m_pSlider, &QSlider::valueChanged, this, &quiravelTimelineWidget::currentTimeChanged);
    connect(m_pSlider, &QSlider::rangeChanged, this, &quiravelTimelineWidget::timeRangeChanged);
    connect(m_pSlider, &QSlider::sliderPressed, this, &quiravelTimelineWidget::sliderPressed);
    connect(m_pSlider, &QSlider::sliderReleased, this, &quiravelTimelineWidget::sliderReleased);
    connect(m_pSlider, &QSlider::sliderMoved, this, &quiravelTimelineWidget::sliderMoved);
    pVolumeLayout->addWidget(m_pSlider, 0);

    auto *pButtonLayout = new QHBoxLayout;
    pButtonLayout->setContentsMargins(0, 0, 0, 0);
    pButtonLayout->setSpacing(0);
    pVolumeLayout->addLayout(pButtonLayout);

    auto *pToolBar = new QToolBar(this);
    pToolBar->setIconSize(QSize(42, 42));
    pButtonLayout->addWidget(pToolBar, 1, Qt::AlignHCenter);

    m_pFirstAction = new QAction(QString(), this);
    m_pFirstAction->setIcon(scaledIcon(QStringLiteral(":/quiravelLibrary/first_1.png"), 26));
    m_pPreviousAction = new QAction(QString(), this);
    m_pPreviousAction->setIcon(scaledIcon(QStringLiteral(":/quiravelLibrary/previous_1.png"), 26));
    m_pNextAction = new QAction(QString(), this);
    m_pNextAction->setIcon(scaledIcon(QStringLiteral(":/quiravelLibrary/next_1.png"), 26));
    m_pLastAction = new QAction(QString(), this);
    m_pLastAction->setIcon(scaledIcon(QStringLiteral(":/quiravelLibrary/last_1.png"), 26));

    m_pPlayAction = new QAction(QString(), this);
    m_pPlayAction->setCheckable(true);
    // The two pixmaps belong to the unchecked and checked states, so the button changes between
    // play and pause without any code touching the icon.
    QIcon iconPlay;
    iconPlay.addPixmap(QPixmap(QStringLiteral(":/quiravelLibrary/play_1.png"))
                           .scaled(36, 36, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                       QIcon::Normal, QIcon::Off);
    iconPlay.addPixmap(QPixmap(QStringLiteral(":/quiravelLibrary/pause_1.png"))
                           .scaled(36, 36, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                       QIcon::Normal, QIcon::On);
    m_pPlayAction->setIcon(iconPlay);

    m_pStopAction = new QAction(QString(), this);
    m_pStopAction->setIcon(scaledIcon(QStringLiteral(":/quiravelLibrary/stop_1.png"), 36));
    m_pStopAction->setEnabled(false);

    connect(m_pFirstAction, &QAction::triggered, this, &quiravelTimelineWidget::moveToStartTime);
    connect(m_pPreviousAction, &QAction::triggered, this, &quiravelTimelineWidget::moveToPreviousFrame);
    connect(m_pNextAction, &QAction::triggered, this, &quiravelTimelineWidget::moveToNextFrame);
    connect(m_pLastAction, &QAction::triggered, this, &quiravelTimelineWidget::moveToEndTime);
    // Connected to toggled and not triggered, so it also fires when play(), pause() or stop()
    // changes the checked state from code.
    connect(m_pPlayAction, &QAction::toggled, this, &quiravelTimelineWidget::playActionToggled);
    connect(m_pStopAction, &QAction::triggered, this, &quiravelTimelineWidget::stopActionTriggered);

    pToolBar->addActions({m_pFirstAction, m_pPreviousAction, m_pPlayAction, m_pStopAction, m_pNextAction, m_pLastAction});

    // The frame and time at the left, where they do not push the buttons off their centre.
    m_pFrameLabel = quiravelTimeline::addFrameLabel(pButtonLayout, this);
    connect(m_pSlider, &QSlider::valueChanged, this, &quiravelTimelineWidget::updateFrameLabel);
    connect(m_pSlider, &QSlider::rangeChanged, this, &quiravelTimelineWidget::updateFrameLabel);
    // A click on the groove goes to the nearest frame there.
    new quiravelSliderJump(m_pSlider, [this](int iValue) {
        // The ensemble is read at each click and not captured, so the snapping follows data loaded
        // later.
        const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
        return quiravelTimeline::nearestFrameTime(iValue, ensemble.startTime, ensembleTimeStep(ensemble),
                                                  m_pSlider->minimum(), m_pSlider->maximum());
    });

    m_pHoverLabel = newHoverLabel(this);
    m_pTimer = new QTimer(this);
    connect(m_pTimer, &QTimer::timeout, this, &quiravelTimelineWidget::step);

    // This and the next connection form a loop between slider and environment. It ends because
    // setCurrentTime ignores a value the slider already has, and a slider set to its own value
    // emits nothing.
    connect(this, &quiravelTimelineWidget::currentTimeChanged, m_pEnvironment, &quiravelEnvironment::setCurrentTime);
    connect(m_pEnvironment, &quiravelEnvironment::currentTimeChanged, this, &quiravelTimelineWidget::setCurrentTime);
    connect(m_pEnvironment->dataModel(), &quiravelDataModel::sequenceAdded, this, &quiravelTimelineWidget::addSequence);
    // Takes over what the model already holds; the argument is not used. The frame label must
    // exist by now, as addSequence writes to it.
    addSequence(-1);

    // This makes the page the parent of the slider, tool bar and frame label, which were created
    // as children of the widget. The hover label is in no layout and stays a direct child, so it
    // can lie over the page.
    pVolumePage->setLayout(pVolumeLayout);
    m_pViewsLayout->setCurrentIndex(0);
    setStyleSheet(QStringLiteral(
        "QToolBar { background:none; border:none; padding: 0px;} QToolButton { border: none;} "
        "QToolButton:checked {border:none;} QToolButton:!checked {border:none;} "
        "QToolButton:hover {border:1px solid #FFA02F; padding: 0px;}"));

    m_pEnvironment->setPlaying(false);
}

quiravelTimelineWidget::~quiravelTimelineWidget() = default;

// QSlider keeps its range in order: a start beyond the current end moves the end along with it.
// setEndTime works the same way in the other direction.
void quiravelTimelineWidget::setStartTime(int iStart)
{
    m_pSlider->setMinimum(iStart);
}

void quiravelTimelineWidget::setEndTime(int iEnd)
{
    m_pSlider->setMaximum(iEnd);
}

void quiravelTimelineWidget::setTimeRange(int iStart, int iEnd)
{
    // A reversed range is ignored and the present one stays.
    if (iStart <= iEnd)
        m_pSlider->setRange(iStart, iEnd);
}

void quiravelTimelineWidget::setCurrentTime(int iValue)
{
    if (iValue != m_pSlider->value())
        m_pSlider->setValue(iValue);
}

// The page step is the frame length that the next, previous and playback moves work with; the tick
// marks are kept equal to it.
void quiravelTimelineWidget::setTimePerFrame(int iTime)
{
    m_pSlider->setTickInterval(iTime);
    m_pSlider->setPageStep(iTime);
}

void quiravelTimelineWidget::moveToStartTime()
{
    m_pSlider->setValue(m_pSlider->minimum());
    // Enabled even when nothing is playing, since stop() also serves to return to the rest
    // position after a manual move.
    m_pStopAction->setEnabled(true);
}

void quiravelTimelineWidget::moveToEndTime()
{
    m_pSlider->setValue(m_pSlider->maximum());
    m_pStopAction->setEnabled(true);
}

void quiravelTimelineWidget::moveToNextFrame()
{
    m_pSlider->setValue(quiravelTimeline::nextFrameTime(m_pSlider->value(), m_pSlider->pageStep(),
                                                        m_pSlider->minimum(), m_pSlider->maximum()));
    m_pStopAction->setEnabled(true);
}

void quiravelTimelineWidget::moveToPreviousFrame()
{
    m_pSlider->setValue(quiravelTimeline::previousFrameTime(m_pSlider->value(), m_pSlider->pageStep(),
                                                            m_pSlider->minimum(), m_pSlider->maximum()));
    m_pStopAction->setEnabled(true);
}

// Moves by the slider's single step, 25 from the constructor, which is finer than a frame: ten
// such steps make up a frame of 250.
void quiravelTimelineWidget::stepForward()
{
    m_pSlider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
}

void quiravelTimelineWidget::stepBackward()
{
    m_pSlider->triggerAction(QAbstractSlider::SliderSingleStepSub);
}

// play, pause and stop set the play action's checked state, whose toggling calls play or pause
// once more; each of them is safe to re-enter.
void quiravelTimelineWidget::play()
{
    // If the action was unchecked, this runs play() once in full through playActionToggled before
    // going on. The nested call finds it checked already, so the recursion ends there.
    m_pPlayAction->setChecked(true);
    m_pStopAction->setEnabled(true);
    // A tick every 40 ms is at most 25 frames a second, each tick moving one page step. Starting a
    // timer that is already running just restarts its interval.
    m_pTimer->start(40);
    m_bPlaying = true;
    m_pEnvironment->setPlaying(true);
}

void quiravelTimelineWidget::pause()
{
    // Nothing to pause before the first play() or after a stop().
    if (!m_bPlaying)
        return;
    m_pPlayAction->setChecked(false);
    m_pStopAction->setEnabled(true);
    m_pTimer->stop();
    m_pEnvironment->setPlaying(false);
}

void quiravelTimelineWidget::stop()
{
    // This has to come before the stop action is disabled: unchecking a checked play action runs
    // pause(), which enables the stop action again.
    m_pPlayAction->setChecked(false);
    m_pStopAction->setEnabled(false);
    m_pTimer->stop();
    if (m_pSlider->value() != m_iRestPosition)
        m_pSlider->setValue(m_iRestPosition);
    m_bPlaying = false;
    m_pEnvironment->setPlaying(false);
    update();
}

void quiravelTimelineWidget::stopTimer()
{
    m_pEnvironment->setPlaying(false);
}

// 0 shows the volume page and 1 the image timeline; any other index changes nothing.
void quiravelTimelineWidget::changeToTimeLineView(int viewIndex)
{
    if (viewIndex == 0) {
        m_pViewsLayout->setCurrentIndex(0);
        // A new label replaces the old one, so a text left from a drag is gone, and the newest
        // child lies on top of its siblings.
        delete m_pHoverLabel;
        m_pHoverLabel = newHoverLabel(this);
    } else if (viewIndex == 1) {
        m_pViewsLayout->setCurrentIndex(1);
        m_pImageTimeline->replaceHoverLabel(this);
    }
}

void quiravelTimelineWidget::setStopButtonTLVolumeEnabled(bool bEnabled)
{
    m_pStopAction->setEnabled(bEnabled);
}

void quiravelTimelineWidget::sliderPressed()
{
}

void quiravelTimelineWidget::sliderReleased()
{
    m_pHoverLabel->hide();
}

// Runs while the user drags the handle, not when the value is set from code, so playback shows no
// hover text.
void quiravelTimelineWidget::sliderMoved(int iValue)
{
    // The old label is deleted and the pointer refilled at once, so labels do not pile up and
    // sliderReleased has a live one to hide.
    delete m_pHoverLabel;
    m_pHoverLabel = newHoverLabel(this);
    quiravelTimeline::showHoverLabel(m_pHoverLabel, m_pSlider, iValue, quiravelTimeline::timeHoverText(iValue));
}

void quiravelTimelineWidget::playActionToggled(bool bOn)
{
    if (bOn)
        play();
    else
        pause();
}

void quiravelTimelineWidget::stopActionTriggered()
{
    stop();
}

// The timer's tick. Setting the slider is enough, as its signals pass the time to the environment
// and the frame label.
void quiravelTimelineWidget::step()
{
    m_pSlider->setValue(quiravelTimeline::playbackStepTime(m_pSlider->value(), m_pSlider->pageStep(),
                                                           m_pSlider->minimum(), m_pSlider->maximum()));
    m_pStopAction->setEnabled(true);
}

// Takes no arguments so that it can serve both valueChanged and rangeChanged, and reads the
// ensemble and slider afresh.
void quiravelTimelineWidget::updateFrameLabel()
{
    m_pFrameLabel->setText(frameAndTimeText(m_pEnvironment->dataModel()->ensemble(), m_pSlider->value()));
}

void quiravelTimelineWidget::addSequence(int)
{
    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    // A start after the end gives no usable range, so the slider keeps its own. The range is set
    // before the value below, because the slider bounds each value by the range it has at that
    // moment.
    if (ensemble.startTime <= ensemble.endTime)
        m_pSlider->setRange(ensemble.startTime, ensemble.endTime);
    m_pSlider->setTickInterval(ensemble.timePerFrame);
    m_pSlider->setPageStep(ensemble.timePerFrame);
    // The environment's time wins over the slider's. Setting a new range may already have moved
    // the slider, and the environment has then been told of it through valueChanged.
    if (m_pEnvironment->getCurrentTime() != m_pSlider->value())
        m_pSlider->setValue(m_pEnvironment->getCurrentTime());
    // Called directly because a new frame length alone changes neither value nor range, and then
    // no signal would refresh the text.
    updateFrameLabel();
}
