#pragma once

#include "data/quiravelDataEnsemble.h"
#include "data/quiravelSimulationSettings.h"

#include <QList>
#include <QMovie>
#include <QString>
#include <QStringList>
#include <QWidget>

class QGridLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class quiravelEnvironment;

// Camera numbers of the image sequences. 1 names no list: to switchCamera it means the view
// cube with its selected side.
enum quiravelSequenceCamera {
    quiravelCameraNone = -1,
    quiravelCameraPerspective = 0,
    quiravelCameraViewCube = 1,
    quiravelCameraViewCubeFront = 2,
    quiravelCameraViewCubeSide = 3,
    quiravelCameraViewCubeTop = 4,
    quiravelCameraCustom = 5,
    quiravelCameraRotation = 6,
};

// Where the pre-rendered sequences of a project lie, and which of them exist: one entry per run
// and camera, the file's full path or empty when it was missing when the table was built.
struct quiravelSequenceImagePaths
{
    QString imagesFolder = QStringLiteral("images");
    QString perspectiveFolder = QStringLiteral("perspective");
    QString viewCubeFrontFolder = QStringLiteral("vc_front");
    QString viewCubeSideFolder = QStringLiteral("vc_side");
    QString viewCubeTopFolder = QStringLiteral("vc_top");
    QString customFolder = QStringLiteral("custom");

    QStringList perspectivePaths;
    QStringList viewCubeFrontPaths;
    QStringList viewCubeSidePaths;
    QStringList viewCubeTopPaths;
    QStringList customPaths;
    // One list per rotation step.
    QList<QStringList> rotationPaths;

    int rotationStep() const { return m_iRotationStep; }
    void setRotationStep(int i) { m_iRotationStep = i; }

    // The entry of a run for a camera number; camera 6 reads the current rotation step's list.
    // Empty for unknown cameras, lists that were not built and indices outside them.
    QString pathFor(int iCamera, int iRun) const;

private:
    int m_iRotationStep = 0;
};

// "rotation_" and the step number.
QString rotationFolderName(int iStep);
// <project>/<run>/images/<camera>/animation.gif; the project path gets a "/" only when it lacks one.
QString sequenceImagePath(const QString &strProjectPath, int iRun, const QString &strCameraFolder);
// The path of every run 0 .. samples - 1 for one camera folder, empty where no file exists; the
// list ends with the last run that has a folder.
QStringList listSequenceImages(const QString &strProjectPath, int iSamples, const QString &strCameraFolder);
// Fills the lists of the configured cameras; computes the record's rotation steps on the way.
void buildSequenceImagePaths(quiravelSequenceImagePaths &paths, quiravelSimulationSettings &settings);

// A custom camera counts unless its text is empty or "None".
bool hasCustomCamera(const QString &strCustomCamera);
// Angles that give rotation folders.
bool hasRotationFolders(int iAngle);
// The camera shown first: perspective, view-cube front, custom, rotating, or none.
int initialSequenceCamera(const quiravelSimulationSettings &settings);
// The next and the previous rotation step, wrapping over 0 .. iSteps.
int nextRotationStep(int iStep, int iSteps);
int previousRotationStep(int iStep, int iSteps);

// Volume time of a frame: (frame + 1) * step, the start time when that is negative.
int sequenceTimeForFrame(int iFrame, int iStep, int iStartTime);

// The "2D Images" page: plays the pre-rendered sequence of the current run and camera.
class quiravelSequencePlayer : public QWidget
{
    Q_OBJECT

public:
    quiravelSequencePlayer(quiravelEnvironment *pEnvironment, const QString &strSettingsPath,
                           const QString &strStyleSheet, QWidget *pParent = nullptr);
    ~quiravelSequencePlayer() override;

    QMovie *movie() const { return m_pMovie; }
    quiravelEnvironment *environment() const { return m_pEnvironment; }
    const quiravelSimulationSettings &settings() const { return m_settings; }
    const quiravelSequenceImagePaths &imagePaths() const { return m_paths; }

    int camera() const { return m_iCamera; }
    void setCamera(int i) { m_iCamera = i; }
    int viewCubeSide() const { return m_iViewCubeSide; }
    void setViewCubeSide(int i) { m_iViewCubeSide = i; }
    int currentRun() const { return m_iCurrentRun; }
    void setCurrentRun(int i) { m_iCurrentRun = i; }
    int currentFrame() const { return m_iCurrentFrame; }
    void setCurrentFrame(int i) { m_iCurrentFrame = i; }
    int frameCount() const { return m_iFrameCount; }
    void setFrameCount(int i) { m_iFrameCount = i; }
    int lastFrame() const { return m_iFrameCount - 1; }
    int rotationStep() const { return m_iRotationStep; }
    QMovie::MovieState movieState() const { return m_movieState; }

    QLabel *movieLabel() const { return m_pMovieLabel; }
    QLabel *infoLabel() const { return m_pInfoLabel; }
    QLabel *rotationLabel() const { return m_pRotationLabel; }
    QToolButton *bookmarkButton() const { return m_pBookmark; }
    // Perspective, view cube, custom, rotating.
    QPushButton *cameraButton(int i) const { return m_cameraButtons[i]; }
    // Front, side, top.
    QPushButton *viewButton(int i) const { return m_viewButtons[i]; }
    QPushButton *rotateLeftButton() const { return m_pRotateLeft; }
    QPushButton *rotateRightButton() const { return m_pRotateRight; }

Q_SIGNALS:
    void updateSliderMaxPosition(int);
    void setGlobalSeqIndex(int);
    void setGlobalMovieState(bool);
    void updateFavoritesListSignal(int, bool);

public Q_SLOTS:
    void button_camPerspective_pressed();
    void button_camViewCube_pressed();
    void button_camCustom_pressed();
    void button_camRotation_pressed();
    void button_rotateLeft_pressed();
    void button_rotateRight_pressed();
    void button_front_pressed();
    void button_side_pressed();
    void button_top_pressed();

    void goToFrame(int frame);
    void goToFrame_from_slider(int frame);
    void nextFrameClicked();
    void previousFrameClicked();
    void toBeginClicked();
    void toEndClicked();
    void stopClicked();

    void changeSequenceNumberEvent(int newSequenceNumber);
    void changeTimeLinePositionAfterChange(int number);
    void setMovieState(QMovie::MovieState state);
    void stopPlayingVideoEvent();
    void startPlayingVideoEvent();

    void favoritesButtonStateSlot(int n);
    void favoritesButtonChangeSlot();
    void shortCutFavoritesImageMode();

    void updateSliderFromClusterviewInTimelineImagesview_Event(int time, int step);

private:
    void createCameraPanel();
    void connectButtons();
    void updateCameraButtons();
    void selectInitialCamera();
    void loadMovie(const QString &strPath);
    void switchCamera(int iKind);
    void setRotationLabel(const QString &strAngle);
    void setFavoriteIcon(bool bFlag);
    void setInfoText(const QString &strText);
    void selectCameraButton(QPushButton *pButton);
    void selectViewButton(QPushButton *pButton);
    void showFileMissing();
    bool isFavorite(int iRun) const;
    int movieFrameCount() const;

    quiravelEnvironment *m_pEnvironment;
    QString m_strStyleSheet;
    quiravelSimulationSettings m_settings;
    quiravelSequenceImagePaths m_paths;

    QGridLayout *m_pGrid = nullptr;
    QVBoxLayout *m_pCameraColumn = nullptr;
    QVBoxLayout *m_pRotationColumn = nullptr;
    QVBoxLayout *m_pViewColumn = nullptr;
    QMovie *m_pMovie = nullptr;
    QLabel *m_pMovieLabel = nullptr;
    QLabel *m_pInfoLabel = nullptr;
    QPushButton *m_cameraButtons[4] = {};
    QPushButton *m_viewButtons[3] = {};
    QPushButton *m_pRotateLeft = nullptr;
    QPushButton *m_pRotateRight = nullptr;
    QLabel *m_pRotationLabel = nullptr;
    QToolButton *m_pBookmark = nullptr;

    int m_iCamera = quiravelCameraNone;
    int m_iViewCubeSide = 0;
    int m_iCurrentRun = 0;
    int m_iRotationStep = 0;
    int m_iCurrentFrame = 0;
    int m_iRememberedFrame = 0;
    int m_iFrameCount = 0;
    QMovie::MovieState m_movieState = QMovie::NotRunning;
    // Set once a frame has been taken over, so a jump that comes back through frameChanged
    // is announced only once.
    bool m_bFrameTaken = false;
};
