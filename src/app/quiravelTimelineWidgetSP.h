#pragma once

#include <QMovie>
#include <QWidget>

class QAction;
class QLabel;
class QSlider;
class quiravelEnvironment;

// The transport bar under the image-sequence player. It keeps no frame logic: its buttons send
// commands to the player and its movie, and it follows the movie state it is told about.
class quiravelTimelineWidgetSP : public QWidget
{
    Q_OBJECT

public:
    explicit quiravelTimelineWidgetSP(quiravelEnvironment *pEnvironment);
    ~quiravelTimelineWidgetSP() override;

    QSlider *frameSlider() const { return m_pFrameSlider; }
    QAction *playAction() const { return m_pPlayAction; }
    QAction *firstAction() const { return m_pFirstAction; }
    QAction *previousAction() const { return m_pPreviousAction; }
    QAction *nextAction() const { return m_pNextAction; }
    QAction *lastAction() const { return m_pLastAction; }
    QAction *stopAction() const { return m_pStopAction; }
    QMovie::MovieState movieState() const { return m_movieState; }
    QLabel *hoverLabel() const { return m_pHoverLabel; }
    // "Frame 3 / 60" beside the buttons.
    QLabel *frameLabel() const { return m_pFrameLabel; }
    // Deletes the hover label and puts a new hidden one under pParent.
    void replaceHoverLabel(QWidget *pParent);

Q_SIGNALS:
    void nextFrame();
    void previousFrame();
    void firstFrame();
    void lastFrame();
    void stop();
    void play();
    void setMoviePaused(bool bPaused);
    void changeSequenceNumber(int iNumber);

public Q_SLOTS:
    void sp_FirstClickEvent();
    void sp_PreviousClickEvent();
    void sp_NextClickEvent();
    void sp_LastClickEvent();
    void sp_play();
    void sp_pause();
    void sp_stop();
    void setState(QMovie::MovieState state);
    void setSliderMax(int maxV);
    void framesliderMoved(int iValue);
    void setStopButtonTLImagesEnabled(bool bEnabled);
    void sp_PlayActionToggled();
    void sp_StopActionTriggered();
    void sliderReleased_Event();
    void sliderMoved_Event(int iValue);

private:
    void setPlayIcon(const QString &strFile, bool bForCheckedState = false);

    QLabel *m_pHoverLabel = nullptr;
    quiravelEnvironment *m_pEnvironment = nullptr;
    // The constructor's first state is then taken as unchanged, so its stop button starts
    // disabled like the volume timeline's.
    QMovie::MovieState m_movieState = QMovie::NotRunning;
    QAction *m_pPlayAction = nullptr;
    QAction *m_pFirstAction = nullptr;
    QAction *m_pPreviousAction = nullptr;
    QAction *m_pNextAction = nullptr;
    QAction *m_pLastAction = nullptr;
    QAction *m_pStopAction = nullptr;
    QSlider *m_pFrameSlider = nullptr;
    QLabel *m_pFrameLabel = nullptr;

    void updateFrameLabel();
};
