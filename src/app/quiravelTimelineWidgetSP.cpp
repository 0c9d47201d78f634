/*
 * Builds the button row and frame slider of the image-sequence timeline and turns clicks into
 * signals. A click on one of the four step buttons emits its signal, enables the stop button and
 * ends in sp_pause, which sets the environment's time from its current image frame. The movie
 * state comes back through setState, which changes icons and button flags but emits no signal of
 * this class, so following a player sends it no command. The slider has its own path: its value
 * and range feed the frame label, and dragging it feeds the hover label.
 */
#include "app/quiravelTimelineWidgetSP.h"

#include "app/quiravelTimelineWidget.h"
#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"

#include <QAction>
#include <QBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QSlider>
#include <QToolBar>

namespace {

QPixmap scaledPixmap(const QString &strFile, int iSize)
{
    // The result is a square whatever the shape of the source: 40 x 20 pixels asked for at 26
    // become 26 x 26, stretched. A file that cannot be loaded gives a null pixmap and so an empty
    // icon.
    return QPixmap(strFile).scaled(iSize, iSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

const QString strPlayIcon = QStringLiteral(":/quiravelLibrary/play_1.png");
const QString strPauseIcon = QStringLiteral(":/quiravelLibrary/pause_1.png");

} // namespace

// pEnvironment is read during construction, so it must not be null. It is kept without ownership
// and has to outlive this widget.
quiravelTimelineWidgetSP::quiravelTimelineWidgetSP(quiravelEnvironment *pEnvironment)
    : QWidget(nullptr), m_pEnvironment(pEnvironment)
{
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);

    auto *pLayout = new QVBoxLayout;
    pLayout->setContentsMargins(8, 8, 8, 8);
    pLayout->setSpacing(10);
    pLayout->addSpacing(10);
    setLayout(pLayout);

    auto *pButtonLayout = new QHBoxLayout;
    pButtonLayout->setContentsMargins(0, 0, 0, 0);
    pButtonLayout->setSpacing(0);
    auto *pToolBar = new QToolBar(this);
    pToolBar->setIconSize(QSize(42, 42));
    pButtonLayout->addWidget(pToolBar, 1, Qt::AlignCenter);

    m_pFrameSlider = new QSlider(Qt::Horizontal, this);
    // 60 frames give 0 to 59. With no frames the maximum would be -1, and Qt then makes the
    // minimum, 0, the only legal value.
    m_pFrameSlider->setRange(0, m_pEnvironment->getNumberOfFrames() - 1);
    m_pFrameSlider->setTickInterval(1);
    m_pFrameSlider->setTickPosition(QSlider::TicksAbove);

    m_pFirstAction = new QAction(QString(), this);
    m_pFirstAction->setIcon(QIcon(scaledPixmap(QStringLiteral(":/quiravelLibrary/first_1.png"), 26)));
    m_pPreviousAction = new QAction(QString(), this);
    m_pPreviousAction->setIcon(QIcon(scaledPixmap(QStringLiteral(":/quiravelLibrary/previous_1.png"), 26)));
    m_pNextAction = new QAction(QString(), this);
    m_pNextAction->setIcon(QIcon(scaledPixmap(QStringLiteral(":/quiravelLibrary/next_1.png"), 26)));
    m_pLastAction = new QAction(QString(), this);
    m_pLastAction->setIcon(QIcon(scaledPixmap(QStringLiteral(":/quiravelLibrary/last_1.png"), 26)));
    m_pPlayAction = new QAction(QString(), this);
    m_pPlayAction->setIcon(QIcon(scaledPixmap(strPlayIcon, 42)));
    m_pStopAction = new QAction(QString(), this);
    m_pStopAction->setIcon(QIcon(scaledPixmap(QStringLiteral(":/quiravelLibrary/stop_1.png"), 36)));
    m_pStopAction->setEnabled(false);

    connect(m_pFirstAction, &QAction::triggered, this, &quiravelTimelineWidgetSP::sp_FirstClickEvent);
    connect(m_pPreviousAction, &QAction::triggered, this, &quiravelTimelineWidgetSP::sp_PreviousClickEvent);
    connect(m_pNextAction, &QAction::triggered, this, &quiravelTimelineWidgetSP::sp_NextClickEvent);
    connect(m_pLastAction, &QAction::triggered, this, &quiravelTimelineWidgetSP::sp_LastClickEvent);
    connect(m_pPlayAction, &QAction::triggered, this, &quiravelTimelineWidgetSP::sp_PlayActionToggled);
    connect(m_pStopAction, &QAction::triggered, this, &quiravelTimelineWidgetSP::sp_StopActionTriggered);

    pLayout->addWidget(m_pFrameSlider);
    pLayout->addLayout(pButtonLayout);

    // The order of this list is the order on screen. The tool bar does not take ownership; the
    // actions stay children of this widget.
    pToolBar->addActions({m_pFirstAction, m_pPreviousAction, m_pPlayAction, m_pStopAction, m_pNextAction, m_pLastAction});

    setState(QMovie::NotRunning);

    connect(m_pFrameSlider, &QSlider::sliderReleased, this, &quiravelTimelineWidgetSP::sliderReleased_Event);
    connect(m_pFrameSlider, &QSlider::sliderMoved, this, &quiravelTimelineWidgetSP::sliderMoved_Event);

    m_pHoverLabel = new QLabel(this);
    m_pHoverLabel->hide();

    m_pFrameSlider->setPageStep(1);
    m_pFrameSlider->setSingleStep(1);
    m_pFrameSlider->setTickInterval(1);

    m_pFrameLabel = quiravelTimeline::addFrameLabel(pButtonLayout, this);
    connect(m_pFrameSlider, &QSlider::valueChanged, this, &quiravelTimelineWidgetSP::updateFrameLabel);
    // The label shows the maximum too, and a new range can leave the value as it was, so
    // valueChanged alone would miss it.
    connect(m_pFrameSlider, &QSlider::rangeChanged, this, &quiravelTimelineWidgetSP::updateFrameLabel);
    // The range was set before these connections existed, so the first text has to be asked for.
    updateFrameLabel();
    // A click on the groove goes to the frame there.
    new quiravelSliderJump(m_pFrameSlider);
}

void quiravelTimelineWidgetSP::updateFrameLabel()
{
    m_pFrameLabel->setText(quiravelTimeline::imageFrameText(m_pFrameSlider->value(), m_pFrameSlider->maximum()));
}

quiravelTimelineWidgetSP::~quiravelTimelineWidgetSP() = default;

void quiravelTimelineWidgetSP::replaceHoverLabel(QWidget *pParent)
{
    // Deleting a child also removes it from its parent, so nothing is deleted twice. Pointers
    // taken from hoverLabel() before this call are invalid after it.
    delete m_pHoverLabel;
    m_pHoverLabel = new QLabel(pParent);
    m_pHoverLabel->hide();
}

// The icon gets a single pixmap, filed under the checked or the unchecked state. QIcon falls back
// to it when the other state is asked for, so it shows in both.
void quiravelTimelineWidgetSP::setPlayIcon(const QString &strFile, bool bForCheckedState)
{
    QIcon icon;
    icon.addPixmap(scaledPixmap(strFile, 42), QIcon::Normal, bForCheckedState ? QIcon::On : QIcon::Off);
    m_pPlayAction->setIcon(icon);
}

void quiravelTimelineWidgetSP::sp_FirstClickEvent()
{
    // The signal has to come first: directly connected slots have then finished before sp_pause
    // reads the current image frame. In the reverse order the time would be that of the frame just
    // left. The three handlers below keep the same order.
    Q_EMIT firstFrame();
    m_pStopAction->setEnabled(true);
    sp_pause();
}

void quiravelTimelineWidgetSP::sp_PreviousClickEvent()
{
    Q_EMIT previousFrame();
    m_pStopAction->setEnabled(true);
    sp_pause();
}

void quiravelTimelineWidgetSP::sp_NextClickEvent()
{
    Q_EMIT nextFrame();
    m_pStopAction->setEnabled(true);
    sp_pause();
}

void quiravelTimelineWidgetSP::sp_LastClickEvent()
{
    Q_EMIT lastFrame();
    m_pStopAction->setEnabled(true);
    sp_pause();
}

void quiravelTimelineWidgetSP::sp_play()
{
}

// Keeps the volume view at the moment the images show.
void quiravelTimelineWidgetSP::sp_pause()
{
    // Only the environment's time is set here; the movie and m_movieState are left alone. Frame 2
    // with a step of 50 and a start time of 0 gives (2 + 1) x 50 = 150.
    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    // The environment's own step: 0 while no run has frames, where the summary's step is INT_MAX.
    m_pEnvironment->setCurrentTime(quiravelTimeline::imageFrameTime(m_pEnvironment->getCurrentImageFrame(),
                                                                    ensembleTimeStep(ensemble), ensemble.startTime));
}

// Emits no stop(), unlike sp_StopActionTriggered, so it can be called in answer to a player that
// has stopped without sending it another command.
void quiravelTimelineWidgetSP::sp_stop()
{
    m_pStopAction->setEnabled(false);
    m_pPlayAction->setEnabled(true);
    sp_pause();
}

void quiravelTimelineWidgetSP::setState(QMovie::MovieState state)
{
    // A repeated state must change nothing: a second NotRunning would otherwise enable a stop
    // button that sp_stop has just disabled.
    if (state == m_movieState)
        return;
    m_movieState = state;
    switch (state) {
    case QMovie::NotRunning:
        setPlayIcon(strPlayIcon);
        m_pStopAction->setEnabled(true);
        m_pStopAction->setCheckable(false);
        break;
    case QMovie::Paused:
        // The pixmap goes to the checked state because the play action becomes checkable here.
        setPlayIcon(strPlayIcon, true);
        m_pPlayAction->setCheckable(true);
        m_pStopAction->setCheckable(false);
        break;
    case QMovie::Running:
        setPlayIcon(strPauseIcon);
        m_pStopAction->setCheckable(true);
        break;
    }
}

void quiravelTimelineWidgetSP::setSliderMax(int maxV)
{
    // Moves the handle and leaves the range alone. A position outside the range is held at its
    // end: with 0 to 59, 60 becomes 59.
    m_pFrameSlider->setSliderPosition(maxV);
}

void quiravelTimelineWidgetSP::framesliderMoved(int)
{
    m_pStopAction->setEnabled(true);
}

void quiravelTimelineWidgetSP::setStopButtonTLImagesEnabled(bool bEnabled)
{
    m_pStopAction->setEnabled(bEnabled);
}

void quiravelTimelineWidgetSP::sp_PlayActionToggled()
{
    // The branch depends on the state last given to setState, not on whether the action is
    // checked. It is chosen once, before the signals, so a setState call made while play() is
    // being handled does not switch branches. The icon changes here do not touch m_movieState.
    switch (m_movieState) {
    case QMovie::NotRunning:
    case QMovie::Paused:
        Q_EMIT play();
        // Through 0 first, so listeners hear a change also when the frame's time is already set.
        m_pEnvironment->setCurrentTime(0);
        sp_pause();
        setPlayIcon(strPauseIcon);
        break;
    case QMovie::Running:
        setPlayIcon(strPlayIcon);
        Q_EMIT setMoviePaused(true);
        // One frame forward and back makes the player show and report the frame it stopped at.
        sp_NextClickEvent();
        sp_PreviousClickEvent();
        sp_pause();
        break;
    }
    m_pStopAction->setEnabled(true);
}

void quiravelTimelineWidgetSP::sp_StopActionTriggered()
{
    setPlayIcon(strPlayIcon);
    Q_EMIT stop();
    // Disabled after the signal on purpose: a receiver that answers stop() with
    // setState(NotRunning) enables the button again, and this line has to win.
    m_pStopAction->setEnabled(false);
    sp_pause();
}

void quiravelTimelineWidgetSP::sliderReleased_Event()
{
    m_pHoverLabel->hide();
}

void quiravelTimelineWidgetSP::sliderMoved_Event(int iValue)
{
    // Qt sends sliderMoved only while the handle is held down, so key presses and setValue bring
    // up no hover label.
    quiravelTimeline::showHoverLabel(m_pHoverLabel, m_pFrameSlider, iValue, quiravelTimeline::frameHoverText(iValue));
}
