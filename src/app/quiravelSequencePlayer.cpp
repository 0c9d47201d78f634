/*
 * Plays the pre-rendered GIF of one run and camera and keeps slider, bookmark and environment in
 * step with it. The constructor reads the settings, builds the widgets and looks up once which
 * files exist; later camera, view and rotation buttons only change the selection and meet in
 * switchCamera. From there changeSequenceNumberEvent finds the path and loadMovie restarts the
 * shared QMovie. Frame changes, whether played or requested, pass through goToFrame, which
 * publishes them. The playing state is not read from the movie but from m_movieState, which has to
 * be reported through setMovieState.
 */
#include "app/quiravelSequencePlayer.h"

#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelSimulationSettingsReader.h"

#include <QFile>
#include <QGridLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <memory>

namespace {

// The normal and the selected style use the same border width, so selecting a button changes its
// colour and not its layout.
const char *const kCameraNormalStyle =
    "QPushButton { border: 3px solid darkgrey; border-radius: 5px;} QPushButton:hover { border: 3px solid "
    "rgb(255,160,47); border-radius: 5px; }";
const char *const kCameraSelectedStyle = "QPushButton { border: 3px solid rgb(255,160,47); border-radius: 5px; }";
const char *const kViewNormalStyle =
    "QPushButton { border: 3px solid darkgrey; border-radius: 5px; font-size: 14px;} QPushButton:hover { border: "
    "3px solid rgb(255,160,47); border-radius: 5px; }";
const char *const kViewSelectedStyle = "QPushButton { border: 3px solid rgb(255,160,47); border-radius: 5px; color: "
                                       "rgb(255,160,47); font-size: 14px; font-weight: bold;}";
const char *const kMovieLabelStyle = "background-color: rgb(70, 70, 70); font: bold 14px;";
const char *const kFileMissing = "[ File does not exist! ]";
const char *const kCenteredBoldStyle = "QLabel {font-size: 14px; qproperty-alignment: AlignCenter; font-weight: bold;}";
const char *const kRotationLabelStyle =
    "QLabel { font-size: 14px; qproperty-alignment: AlignCenter; font-weight: bold;}";
const char *const kFavoriteOnIcon = ":/quiravelLibrary/favorites_on.png";
const char *const kFavoriteOffIcon = ":/quiravelLibrary/favorites_off.png";

// An index outside the list gives an empty string, which the player treats like a file that was
// missing.
QString entry(const QStringList &list, int i) { return i >= 0 && i < list.size() ? list.at(i) : QString(); }

} // namespace

QString quiravelSequenceImagePaths::pathFor(int iCamera, int iRun) const
{
    switch (iCamera) {
    case quiravelCameraPerspective:
        return entry(perspectivePaths, iRun);
    case quiravelCameraViewCubeFront:
        return entry(viewCubeFrontPaths, iRun);
    case quiravelCameraViewCubeSide:
        return entry(viewCubeSidePaths, iRun);
    case quiravelCameraViewCubeTop:
        return entry(viewCubeTopPaths, iRun);
    case quiravelCameraCustom:
        return entry(customPaths, iRun);
    case quiravelCameraRotation:
        // Two indices are checked here: the rotation step against the list of lists, then the run
        // inside entry. Without rotation lists the first check already fails and the path is
        // empty.
        return m_iRotationStep >= 0 && m_iRotationStep < rotationPaths.size()
                   ? entry(rotationPaths.at(m_iRotationStep), iRun)
                   : QString();
    // quiravelCameraViewCube (1) ends here too, so it has to be turned into front, side or top
    // before a path is asked for.
    default:
        return QString();
    }
}

QString rotationFolderName(int iStep) { return QStringLiteral("rotation_") + QString::number(iStep); }

QString sequenceImagePath(const QString &strProjectPath, int iRun, const QString &strCameraFolder)
{
    QString strPath = strProjectPath;
    if (!strPath.endsWith(QLatin1Char('/')))
        strPath += QLatin1Char('/');
    // For project "/data/p", run 3 and folder "vc_side" this gives
    // "/data/p/3/images/vc_side/animation.gif".
    return strPath + QString::number(iRun) + QStringLiteral("/images/") + strCameraFolder +
           QStringLiteral("/animation.gif");
}

QStringList listSequenceImages(const QString &strProjectPath, int iSamples, const QString &strCameraFolder)
{
    // Only runs with a folder can have images: the cost follows the folders that exist, not the
    // declared samples. The list ends with the last of them; a lookup past it gives none.
    QStringList list;
    for (int r : runFolderNumbers(strProjectPath, iSamples)) {
        // Runs without a folder get empty entries so that the list index stays the run number.
        // With folders 0 and 3 the list becomes run 0, two empty entries, run 3. This holds only
        // while the numbers arrive in ascending order without repeats.
        while (list.size() < r)
            list.append(QString());
        const QString strPath = sequenceImagePath(strProjectPath, r, strCameraFolder);
        // The file is checked once, when the table is built; loadMovie checks again because it may
        // have gone since.
        list.append(QFile::exists(strPath) ? strPath : QString());
    }
    return list;
}

bool hasCustomCamera(const QString &strCustomCamera)
{
    return !strCustomCamera.isEmpty() && strCustomCamera != QLatin1String("None");
}

// Both ends belong to the range: 11 and 189 give folders, 10 and 190 do not.
bool hasRotationFolders(int iAngle) { return iAngle >= 11 && iAngle <= 189; }

// The settings are not const because the rotation steps are computed in them. Cameras that are not
// configured keep their empty lists, for which pathFor gives an empty path.
void buildSequenceImagePaths(quiravelSequenceImagePaths &paths, quiravelSimulationSettings &settings)
{
    const QString &strProject = settings.projectPath();
    const int iSamples = settings.samples();
    if (settings.perspectiveCamera())
        paths.perspectivePaths = listSequenceImages(strProject, iSamples, paths.perspectiveFolder);
    if (settings.viewCubeCamera()) {
        paths.viewCubeFrontPaths = listSequenceImages(strProject, iSamples, paths.viewCubeFrontFolder);
        paths.viewCubeSidePaths = listSequenceImages(strProject, iSamples, paths.viewCubeSideFolder);
        paths.viewCubeTopPaths = listSequenceImages(strProject, iSamples, paths.viewCubeTopFolder);
    }
    if (hasCustomCamera(settings.customCamera()))
        paths.customPaths = listSequenceImages(strProject, iSamples, paths.customFolder);
    // This has to come before the loop below, which reads rotationSteps(). It runs for every
    // angle, since the rotate buttons later wrap at the same number.
    settings.computeRotationSteps();
    if (hasRotationFolders(settings.rotationCamera())) {
        // The last step is included, so 11 steps give the 12 lists rotation_0 to rotation_11. The
        // lists are appended, not replaced as the others are, so paths must come in with
        // rotationPaths empty.
        for (int s = 0; s <= settings.rotationSteps(); ++s)
            paths.rotationPaths.append(listSequenceImages(strProject, iSamples, rotationFolderName(s)));
    }
}

int initialSequenceCamera(const quiravelSimulationSettings &settings)
{
    if (settings.perspectiveCamera())
        return quiravelCameraPerspective;
    if (settings.viewCubeCamera())
        return quiravelCameraViewCubeFront;
    if (hasCustomCamera(settings.customCamera()))
        return quiravelCameraCustom;
    if (settings.rotationCamera() != 0)
        return quiravelCameraRotation;
    return quiravelCameraNone;
}

// iSteps is itself a valid step. With iSteps = 3, the step after 3 is 0 and the step before 0 is
// 3; with iSteps = 0 both functions stay at 0.
int nextRotationStep(int iStep, int iSteps) { return iStep + 1 > iSteps ? 0 : iStep + 1; }

int previousRotationStep(int iStep, int iSteps) { return iStep - 1 < 0 ? iSteps : iStep - 1; }

int sequenceTimeForFrame(int iFrame, int iStep, int iStartTime)
{
    // The product is formed in 64 bits, where neither the + 1 nor the multiplication can overflow,
    // and is then clamped to int. Frame 4 with step 10 gives 50.
    const qint64 iProduct = (qint64(iFrame) + 1) * qint64(iStep);
    const int iTime = int(std::clamp<qint64>(iProduct, INT_MIN, INT_MAX));
    // Zero is not negative and is kept: frame -1 gives time 0, while frame -2 with step 10 gives
    // -10 and so the start time.
    return iTime < 0 ? iStartTime : iTime;
}

quiravelSequencePlayer::quiravelSequencePlayer(quiravelEnvironment *pEnvironment, const QString &strSettingsPath,
                                               const QString &strStyleSheet, QWidget *pParent)
    : QWidget(pParent)
    , m_pEnvironment(pEnvironment)
    , m_strStyleSheet(strStyleSheet)
{
    // The window reads the same file before it builds the player; should it fail now, the player
    // shows no camera and no sequence.
    std::unique_ptr<quiravelSimulationSettings> pSettings(quiravelSimulationSettingsReader().read(strSettingsPath));
    if (pSettings)
        m_settings = *pSettings;
    else
        qWarning() << "Cannot read the project settings for the image sequences:" << strSettingsPath;

    // The grid belongs to the widget at once; the three columns have no parent until
    // createCameraPanel adds them to the grid.
    m_pGrid = new QGridLayout(this);
    m_pCameraColumn = new QVBoxLayout;
    m_pRotationColumn = new QVBoxLayout;
    m_pViewColumn = new QVBoxLayout;

    // The widgets must exist before connectButtons, updateCameraButtons and selectInitialCamera
    // use their pointers.
    createCameraPanel();
    connectButtons();

    // This needs the settings read above and writes the rotation steps into m_settings, where the
    // rotate buttons read them.
    buildSequenceImagePaths(m_paths, m_settings);

    m_pMovie = new QMovie(this);
    // GIF frames are decoded in order, so the cache is what lets jumpToFrame return to an earlier
    // frame.
    m_pMovie->setCacheMode(QMovie::CacheAll);

    updateCameraButtons();
    selectInitialCamera();

    // Side 0 is the front, matching the view button that createCameraPanel marks as selected.
    m_iViewCubeSide = 0;
    // selectInitialCamera has to run first, since it sets m_iCamera. With no camera the path is
    // empty and the movie stays without a file.
    const QString strFirst = m_paths.pathFor(m_iCamera, 0);
    if (!strFirst.isEmpty())
        m_pMovie->setFileName(strFirst);
    m_pMovieLabel->setMovie(m_pMovie);
    m_pMovieLabel->setStyleSheet(QString::fromLatin1(kMovieLabelStyle));

    // Frames reached by playing and frames reached by a jump both arrive through this connection,
    // so goToFrame is called from within its own jump.
    connect(m_pMovie, &QMovie::frameChanged, this, &quiravelSequencePlayer::goToFrame);
    connect(m_pBookmark, &QToolButton::clicked, this, &quiravelSequencePlayer::favoritesButtonChangeSlot);
    auto *pShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_D), this);
    // The keys work only while the focus is on this page or one of its children.
    pShortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(pShortcut, &QShortcut::activated, this, &quiravelSequencePlayer::shortCutFavoritesImageMode);
    // Qt sends this signal instead of activated when several shortcuts match the same keys;
    // without the connection the keys would then do nothing here.
    connect(pShortcut, &QShortcut::activatedAmbiguously, this, &quiravelSequencePlayer::shortCutFavoritesImageMode);

    m_movieState = QMovie::NotRunning;
    m_iRotationStep = 0;
    m_iCurrentFrame = 0;
    m_iCurrentRun = 0;
    // The count comes from the movie and so is only useful after setFileName; without a readable
    // file it is 0.
    m_iFrameCount = movieFrameCount();
}

quiravelSequencePlayer::~quiravelSequencePlayer() = default;

void quiravelSequencePlayer::createCameraPanel()
{
    m_pGrid->setSpacing(10);
    m_pViewColumn->setSpacing(10);
    m_pRotationColumn->setSpacing(10);

    const char *const cameraIcons[4] = {":/quiravelLibrary/img_perspective.png", ":/quiravelLibrary/img_cube.png",
                                        ":/quiravelLibrary/img_custom.png", ":/quiravelLibrary/img_rotation.png"};
    for (int i = 0; i < 4; ++i) {
        m_cameraButtons[i] = new QPushButton(QString(), this);
        m_cameraButtons[i]->setIcon(QIcon(QString::fromLatin1(cameraIcons[i])));
        m_cameraButtons[i]->setIconSize(QSize(64, 64));
        m_pCameraColumn->addWidget(m_cameraButtons[i]);
    }

    m_pMovieLabel = new QLabel(tr("No animation loaded!"), this);
    m_pMovieLabel->setAlignment(Qt::AlignCenter);
    // With the size hint ignored, a large picture cannot force the window to grow.
    m_pMovieLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_pMovieLabel->setBackgroundRole(QPalette::Highlight);
    m_pMovieLabel->setAutoFillBackground(true);
    m_pMovieLabel->setStyleSheet(QString::fromLatin1(kMovieLabelStyle));

    m_pInfoLabel = new QLabel(QStringLiteral("CURRENT"), this);
    m_pInfoLabel->setStyleSheet(QString::fromLatin1(kCenteredBoldStyle));

    const char *const rotateIcons[2] = {":/quiravelLibrary/rotate_left.png", ":/quiravelLibrary/rotate_right.png"};
    // Pointers to the two members let one loop build both buttons and store each in its own field.
    QPushButton **rotateButtons[2] = {&m_pRotateLeft, &m_pRotateRight};
    for (int i = 0; i < 2; ++i) {
        QPushButton *pButton = new QPushButton(QString(), this);
        pButton->setMinimumHeight(45);
        pButton->setMinimumWidth(70);
        pButton->setMaximumWidth(70);
        pButton->setStyleSheet(QStringLiteral("QPushButton:hover { border: 1px solid rgb(255,160,47);}"));
        pButton->setIcon(QIcon(QString::fromLatin1(rotateIcons[i])));
        pButton->setIconSize(QSize(40, 40));
        *rotateButtons[i] = pButton;
    }
    m_pRotationLabel = new QLabel(this);
    setRotationLabel(QString());
    m_pRotationColumn->addWidget(m_pRotateLeft);
    m_pRotationColumn->addWidget(m_pRotationLabel);
    m_pRotationColumn->addWidget(m_pRotateRight);

    const char *const viewTexts[3] = {"FRONT", "SIDE", "TOP"};
    for (int i = 0; i < 3; ++i) {
        m_viewButtons[i] = new QPushButton(QString::fromLatin1(viewTexts[i]), this);
        m_pViewColumn->addWidget(m_viewButtons[i]);
    }

    m_pBookmark = new QToolButton(this);
    setFavoriteIcon(true);
    m_pBookmark->setToolTip(tr("Add / Remove Bookmark: CRTL + D "));

    m_pGrid->addLayout(m_pCameraColumn, 0, 0, 10, 1, Qt::AlignVCenter);
    m_pGrid->addWidget(m_pMovieLabel, 0, 2, 10, 1);
    m_pGrid->addWidget(m_pInfoLabel, 11, 2, 1, 1, Qt::AlignLeft);
    // The bookmark shares its cell with the info text; left and centre alignment keep them apart.
    m_pGrid->addWidget(m_pBookmark, 11, 2, 1, 1, Qt::AlignCenter);
    m_pGrid->addLayout(m_pViewColumn, 0, 1, 10, 1, Qt::AlignVCenter);
    // The rotation column lies in the same cell as the view column. The camera buttons therefore
    // hide one group whenever they show the other.
    m_pGrid->addLayout(m_pRotationColumn, 0, 1, 10, 1, Qt::AlignVCenter);

    // Both groups start hidden; selectInitialCamera shows the one that its camera needs.
    m_pRotateLeft->hide();
    m_pRotateRight->hide();
    m_pRotationLabel->hide();
    for (QPushButton *pButton : m_viewButtons)
        pButton->hide();

    for (QPushButton *pButton : m_viewButtons)
        pButton->setFixedSize(70, 70);
    for (QPushButton *pButton : m_cameraButtons)
        pButton->setFixedSize(70, 70);

    for (QPushButton *pButton : m_cameraButtons)
        pButton->setStyleSheet(QString::fromLatin1(kCameraNormalStyle));
    for (QPushButton *pButton : m_viewButtons)
        pButton->setStyleSheet(QString::fromLatin1(kViewNormalStyle));
    m_viewButtons[0]->setStyleSheet(QString::fromLatin1(kViewSelectedStyle));
}

// The array positions tie each button to its slot: cameras are perspective, view cube, custom,
// rotating, and views are front, side, top. The icons and texts in createCameraPanel follow the
// same order, so a change has to be made in both places.
void quiravelSequencePlayer::connectButtons()
{
    connect(m_cameraButtons[0], &QPushButton::clicked, this, &quiravelSequencePlayer::button_camPerspective_pressed);
    connect(m_cameraButtons[1], &QPushButton::clicked, this, &quiravelSequencePlayer::button_camViewCube_pressed);
    connect(m_cameraButtons[2], &QPushButton::clicked, this, &quiravelSequencePlayer::button_camCustom_pressed);
    connect(m_cameraButtons[3], &QPushButton::clicked, this, &quiravelSequencePlayer::button_camRotation_pressed);
    connect(m_pRotateLeft, &QPushButton::clicked, this, &quiravelSequencePlayer::button_rotateLeft_pressed);
    connect(m_pRotateRight, &QPushButton::clicked, this, &quiravelSequencePlayer::button_rotateRight_pressed);
    connect(m_viewButtons[0], &QPushButton::clicked, this, &quiravelSequencePlayer::button_front_pressed);
    connect(m_viewButtons[1], &QPushButton::clicked, this, &quiravelSequencePlayer::button_side_pressed);
    connect(m_viewButtons[2], &QPushButton::clicked, this, &quiravelSequencePlayer::button_top_pressed);
}

// The conditions are those of initialSequenceCamera, so the camera chosen at the start has a
// visible button.
void quiravelSequencePlayer::updateCameraButtons()
{
    m_cameraButtons[0]->setVisible(m_settings.perspectiveCamera());
    m_cameraButtons[1]->setVisible(m_settings.viewCubeCamera());
    m_cameraButtons[2]->setVisible(hasCustomCamera(m_settings.customCamera()));
    m_cameraButtons[3]->setVisible(m_settings.rotationCamera() != 0);
}

// Only the selection, its highlight and its controls are set here; the constructor gives the movie
// its file afterwards. With no camera the info text stays "CURRENT".
void quiravelSequencePlayer::selectInitialCamera()
{
    m_iCamera = initialSequenceCamera(m_settings);
    switch (m_iCamera) {
    case quiravelCameraPerspective:
        m_cameraButtons[0]->setStyleSheet(QString::fromLatin1(kCameraSelectedStyle));
        setInfoText(tr("Perspective Camera"));
        break;
    case quiravelCameraViewCubeFront:
        m_cameraButtons[1]->setStyleSheet(QString::fromLatin1(kCameraSelectedStyle));
        setInfoText(tr("ViewCube Camera - Front"));
        for (QPushButton *pButton : m_viewButtons)
            pButton->show();
        break;
    case quiravelCameraCustom:
        m_cameraButtons[2]->setStyleSheet(QString::fromLatin1(kCameraSelectedStyle));
        setInfoText(tr("Custom Camera: ") + m_settings.customCamera());
        break;
    case quiravelCameraRotation:
        m_cameraButtons[3]->setStyleSheet(QString::fromLatin1(kCameraSelectedStyle));
        setInfoText(tr("Rotating Camera"));
        m_pRotateLeft->show();
        m_pRotateRight->show();
        m_pRotationLabel->show();
        break;
    default:
        break;
    }
}

// Setting a text takes the movie off the label, which is why loadMovie attaches it again each
// time.
void quiravelSequencePlayer::showFileMissing() { m_pMovieLabel->setText(QString::fromLatin1(kFileMissing)); }

// Replaces the file of the one shared movie and brings it back to the state the player was in. A
// running player goes on playing from the first frame, a stopped one shows the first frame, and a
// paused one returns to its frame.
void quiravelSequencePlayer::loadMovie(const QString &strPath)
{
    if (strPath.isEmpty() || !QFile::exists(strPath)) {
        showFileMissing();
        m_pMovieLabel->setStyleSheet(QStringLiteral("font: bold 14px;"));
        return;
    }
    // The state is copied first because stop and start below change the movie's state, and
    // m_movieState may be updated through setMovieState meanwhile.
    const QMovie::MovieState state = m_movieState;
    // start() reports frame 0 through frameChanged, which overwrites m_iCurrentFrame, so a paused
    // position has to be saved before it.
    if (state == QMovie::Paused)
        m_iRememberedFrame = m_iCurrentFrame;
    // Without the stop, start() would merely resume a paused movie and do nothing on a running
    // one.
    m_pMovie->stop();
    m_pMovieLabel->setMovie(m_pMovie);
    m_pMovie->setFileName(strPath);
    m_pMovie->start();
    // Starting and pausing at once makes the first frame appear without playing on.
    if (state == QMovie::NotRunning || state == QMovie::Paused)
        m_pMovie->setPaused(true);
    m_iFrameCount = movieFrameCount();
    // If the new sequence is shorter, goToFrame refuses the frame: with 40 remembered and 30
    // frames in the file, the movie stays at the first one.
    if (state == QMovie::Paused)
        goToFrame(m_iRememberedFrame);
}

int quiravelSequencePlayer::movieFrameCount() const
{
    // The reader gives -1 for a file it cannot read.
    return std::max(0, m_pMovie->frameCount());
}

// Takes a frame over: stores it and tells the slider and the environment. Frames outside the movie
// are ignored, and with no readable file that is every frame.
void quiravelSequencePlayer::goToFrame(int frame)
{
    if (frame < 0 || frame >= movieFrameCount())
        return;
    if (m_pMovie->currentFrameNumber() != frame) {
        // The jump comes back here through frameChanged(frame), which takes the frame over.
        m_bFrameTaken = false;
        // With the movie at 3 and frame 7 asked for, the jump emits frameChanged(7); the nested
        // call finds the movie already at 7, publishes it and sets the flag, so the outer call
        // returns. If no such call came back, the outer one publishes the frame itself.
        m_pMovie->jumpToFrame(frame);
        if (m_bFrameTaken && m_iCurrentFrame == frame)
            return;
    }
    m_iCurrentFrame = frame;
    m_bFrameTaken = true;
    Q_EMIT updateSliderMaxPosition(frame);
    if (m_pEnvironment)
        m_pEnvironment->setCurrentImageFrame(frame);
}

void quiravelSequencePlayer::goToFrame_from_slider(int frame)
{
    // While the movie runs the slider follows it.
    if (m_movieState == QMovie::Running)
        return;
    goToFrame(frame);
    if (!m_pEnvironment)
        return;
    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    // The frame is read back from the environment instead of the argument, because goToFrame may
    // have refused it. Only this slot moves the volume time; goToFrame sets just the image frame.
    m_pEnvironment->setCurrentTime(
        sequenceTimeForFrame(m_pEnvironment->getCurrentImageFrame(), ensembleTimeStep(ensemble), ensemble.startTime));
}

void quiravelSequencePlayer::nextFrameClicked()
{
    // The last frame is a stop, not a wrap: with 30 frames nothing happens at frame 29.
    if (m_iCurrentFrame + 1 <= m_iFrameCount - 1)
        goToFrame(m_iCurrentFrame + 1);
}

void quiravelSequencePlayer::previousFrameClicked()
{
    if (m_iCurrentFrame - 1 >= 0)
        goToFrame(m_iCurrentFrame - 1);
}

void quiravelSequencePlayer::toBeginClicked() { goToFrame(0); }

// With no frames this asks for -1, which goToFrame ignores.
void quiravelSequencePlayer::toEndClicked() { goToFrame(m_iFrameCount - 1); }

void quiravelSequencePlayer::stopClicked()
{
    goToFrame(0);
    Q_EMIT setGlobalMovieState(false);
}

void quiravelSequencePlayer::updateSliderFromClusterviewInTimelineImagesview_Event(int time, int step)
{
    // A time that maps to a frame outside the movie leaves the current frame as it is.
    goToFrame(sequenceFrameForTime(time, step));
}

// Without an environment, or for a run outside its list, the answer is no, so callers need not
// check the number first.
bool quiravelSequencePlayer::isFavorite(int iRun) const
{
    if (!m_pEnvironment)
        return false;
    const QList<bool> &listFavorites = m_pEnvironment->favorites();
    return iRun >= 0 && iRun < listFavorites.size() && listFavorites.at(iRun);
}

void quiravelSequencePlayer::changeSequenceNumberEvent(int newSequenceNumber)
{
    setFavoriteIcon(isFavorite(newSequenceNumber));
    // The run is stored even when it has no file, so that switching to another camera looks for
    // this run and not for the previous one.
    m_iCurrentRun = newSequenceNumber;
    const QString strPath = m_paths.pathFor(m_iCamera, newSequenceNumber);
    if (strPath.isEmpty()) {
        showFileMissing();
        return;
    }
    loadMovie(strPath);
    // The signal is sent only when the table holds a path for the run; a run without one changes
    // the label and the bookmark alone.
    Q_EMIT setGlobalSeqIndex(newSequenceNumber);
}

void quiravelSequencePlayer::changeTimeLinePositionAfterChange(int number) { goToFrame(number); }

// This records the state without touching the movie. loadMovie uses it to decide how to resume,
// and goToFrame_from_slider to ignore the slider during playback.
void quiravelSequencePlayer::setMovieState(QMovie::MovieState state) { m_movieState = state; }

void quiravelSequencePlayer::stopPlayingVideoEvent()
{
    m_pMovie->stop();
    Q_EMIT setGlobalMovieState(false);
}

void quiravelSequencePlayer::startPlayingVideoEvent()
{
    // A paused movie goes on from its frame, a stopped one begins at the first.
    m_pMovie->start();
    Q_EMIT setGlobalMovieState(true);
}

void quiravelSequencePlayer::switchCamera(int iKind)
{
    // Saved before loading, since loadMovie starts the new file at frame 0 and that overwrites
    // m_iCurrentFrame.
    m_iRememberedFrame = m_iCurrentFrame;
    switch (iKind) {
    case quiravelCameraPerspective:
        setInfoText(tr("Perspective Camera"));
        m_iCamera = quiravelCameraPerspective;
        break;
    case quiravelCameraViewCube:
        // The view cube stands for three cameras; the side chosen last picks the list, with front
        // for every value other than 1 and 2.
        if (m_iViewCubeSide == 1) {
            setInfoText(tr("ViewCube Camera - SIDE"));
            m_iCamera = quiravelCameraViewCubeSide;
        } else if (m_iViewCubeSide == 2) {
            setInfoText(tr("ViewCube Camera - TOP"));
            m_iCamera = quiravelCameraViewCubeTop;
        } else {
            setInfoText(tr("ViewCube Camera - FRONT"));
            m_iCamera = quiravelCameraViewCubeFront;
        }
        break;
    case quiravelCameraCustom:
        setInfoText(tr("Custom Camera: ") + m_settings.customCamera());
        m_iCamera = quiravelCameraCustom;
        break;
    case quiravelCameraRotation:
        // The angle is taken from the label's text, so the rotate buttons update the label before
        // they come here.
        setInfoText(QStringLiteral("Rotating Camera - ") + m_pRotationLabel->text());
        m_iCamera = quiravelCameraRotation;
        break;
    // Front, side and top numbers also end here: as a kind, the view cube is passed only as
    // quiravelCameraViewCube.
    default:
        return;
    }
    // Besides loading the file this refreshes the bookmark and announces the run, although its
    // number has not changed.
    changeSequenceNumberEvent(m_iCurrentRun);
    const QString strPath = m_paths.pathFor(m_iCamera, m_iCurrentRun);
    if (strPath.isEmpty()) {
        showFileMissing();
        return;
    }
    // Loaded a second time: the first load left the movie paused, so a player that stood stopped
    // comes back at the first frame, while a paused or running one keeps its frame.
    loadMovie(strPath);
    // A running movie has just restarted at frame 0, so this jump brings it back, for example to
    // frame 12. For a paused one loadMovie has already done so.
    goToFrame(m_iRememberedFrame);
}

void quiravelSequencePlayer::selectCameraButton(QPushButton *pButton)
{
    // All buttons are reset first, so exactly one is highlighted whichever was selected before.
    for (QPushButton *pCamera : m_cameraButtons)
        pCamera->setStyleSheet(QString::fromLatin1(kCameraNormalStyle));
    pButton->setStyleSheet(QString::fromLatin1(kCameraSelectedStyle));
}

void quiravelSequencePlayer::selectViewButton(QPushButton *pButton)
{
    for (QPushButton *pView : m_viewButtons)
        pView->setStyleSheet(QString::fromLatin1(kViewNormalStyle));
    pButton->setStyleSheet(QString::fromLatin1(kViewSelectedStyle));
}

void quiravelSequencePlayer::button_camPerspective_pressed()
{
    for (QPushButton *pButton : m_viewButtons)
        pButton->hide();
    m_pRotateLeft->hide();
    m_pRotateRight->hide();
    m_pRotationLabel->hide();
    selectCameraButton(m_cameraButtons[0]);
    switchCamera(quiravelCameraPerspective);
}

void quiravelSequencePlayer::button_camViewCube_pressed()
{
    for (QPushButton *pButton : m_viewButtons)
        pButton->show();
    m_pRotateLeft->hide();
    m_pRotateRight->hide();
    m_pRotationLabel->hide();
    selectCameraButton(m_cameraButtons[1]);
    // m_iViewCubeSide and the highlighted view button are kept while other cameras are shown, so
    // the cube comes back with the side used last.
    switchCamera(quiravelCameraViewCube);
}

void quiravelSequencePlayer::button_camCustom_pressed()
{
    for (QPushButton *pButton : m_viewButtons)
        pButton->hide();
    m_pRotateLeft->hide();
    m_pRotateRight->hide();
    m_pRotationLabel->hide();
    selectCameraButton(m_cameraButtons[2]);
    switchCamera(quiravelCameraCustom);
}

void quiravelSequencePlayer::button_camRotation_pressed()
{
    for (QPushButton *pButton : m_viewButtons)
        pButton->hide();
    m_pRotateLeft->show();
    m_pRotateRight->show();
    m_pRotationLabel->show();
    selectCameraButton(m_cameraButtons[3]);
    // The rotation step is likewise kept, so the sequence and the label continue at the last
    // angle.
    switchCamera(quiravelCameraRotation);
}

void quiravelSequencePlayer::button_front_pressed()
{
    selectViewButton(m_viewButtons[0]);
    // The side has to be set before switchCamera, which reads it to choose the list.
    m_iViewCubeSide = 0;
    switchCamera(quiravelCameraViewCube);
}

void quiravelSequencePlayer::button_side_pressed()
{
    selectViewButton(m_viewButtons[1]);
    m_iViewCubeSide = 1;
    switchCamera(quiravelCameraViewCube);
}

void quiravelSequencePlayer::button_top_pressed()
{
    selectViewButton(m_viewButtons[2]);
    m_iViewCubeSide = 2;
    switchCamera(quiravelCameraViewCube);
}

void quiravelSequencePlayer::button_rotateRight_pressed()
{
    m_iRotationStep = nextRotationStep(m_iRotationStep, m_settings.rotationSteps());
    // pathFor reads the step kept in m_paths, not m_iRotationStep. Without this copy the label
    // would show the new angle above the old sequence.
    m_paths.setRotationStep(m_iRotationStep);
    setRotationLabel(QString::number(m_settings.rotationCamera() * m_iRotationStep));
    switchCamera(quiravelCameraRotation);
}

void quiravelSequencePlayer::button_rotateLeft_pressed()
{
    // From step 0 this goes to the last step: with an angle of 30 and 11 steps the label then
    // reads "330 deg.".
    m_iRotationStep = previousRotationStep(m_iRotationStep, m_settings.rotationSteps());
    m_paths.setRotationStep(m_iRotationStep);
    setRotationLabel(QString::number(m_settings.rotationCamera() * m_iRotationStep));
    switchCamera(quiravelCameraRotation);
}

void quiravelSequencePlayer::setRotationLabel(const QString &strAngle)
{
    m_pRotationLabel->setText(strAngle + QStringLiteral(" deg."));
    m_pRotationLabel->setStyleSheet(QString::fromLatin1(kRotationLabelStyle));
}

void quiravelSequencePlayer::setFavoriteIcon(bool bFlag)
{
    m_pBookmark->setStyleSheet(m_strStyleSheet);
    m_pBookmark->setIconSize(QSize(22, 22));
    m_pBookmark->setIcon(QIcon(QString::fromLatin1(bFlag ? kFavoriteOnIcon : kFavoriteOffIcon)));
    m_pBookmark->setMinimumSize(38, 38);
}

void quiravelSequencePlayer::setInfoText(const QString &strText) { m_pInfoLabel->setText(strText); }

// Only redraws the bookmark for run n; neither the current run nor the movie changes.
void quiravelSequencePlayer::favoritesButtonStateSlot(int n) { setFavoriteIcon(isFavorite(n)); }

void quiravelSequencePlayer::favoritesButtonChangeSlot()
{
    if (!m_pEnvironment)
        return;
    // The run toggled is the one with the dominant weight in the environment, not m_iCurrentRun.
    const int n = m_pEnvironment->sequenceNumber(m_pEnvironment->getCurrentSequenceWeights().dominantIndex());
    // The environment keeps flags for the project's runs only; a run beyond them has none to toggle.
    if (n < 0 || n >= m_pEnvironment->favorites().size())
        return;
    const bool bFavorite = !isFavorite(n);
    setFavoriteIcon(bFavorite);
    // The flag is not written here. The signal carries the new value, and the next toggle reads
    // the environment's list again.
    Q_EMIT updateFavoritesListSignal(n, bFavorite);
}

void quiravelSequencePlayer::shortCutFavoritesImageMode() { favoritesButtonChangeSlot(); }
