#include "quiravelStartup.h"

#include "app/quiravelClusterView.h"
#include "app/quiravelDockWidget.h"
#include "app/quiravelMainWindowPointer.h"
#include "app/quiravelResources.h"
#include "app/quiravelSequencePlayer.h"
#include "app/quiravelSequenceView.h"
#include "app/quiravelServer.h"
#include "app/quiravelSettingsWidget.h"
#include "app/quiravelTimelineWidget.h"
#include "app/quiravelTimelineWidgetSP.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelParameterHistogram.h"
#include "data/quiravelSimulationSettings.h"
#include "data/quiravelSimulationSettingsReader.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelRenderViewControls.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelViewerWidget.h"

#include <cuda_runtime.h>

#include <QAction>
#include <QActionGroup>
#include <QDockWidget>
#include <QFile>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QMovie>
#include <QPushButton>
#include <QSignalMapper>
#include <QSlider>
#include <QStackedLayout>
#include <QState>
#include <QStateMachine>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

const char *const kIconPath = ":/quiravelLibrary/icon_quiravel_black.png";

QString readStyleSheet()
{
    QFile file(QStringLiteral(":/quiravelLibrary/stylesheet.qss"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readAll());
}

QDockWidget *addDock(const QString &strTitle)
{
    return new quiravelDockWidget(strTitle, Qt::WindowFlags());
}

} // namespace

quiravelStartup::quiravelStartup() = default;
quiravelStartup::~quiravelStartup() = default;

quiravelStartup &quiravelProcessStartup()
{
    static quiravelStartup startup;
    return startup;
}

void quiravelStartup::failWithoutDevice(const QString &strStyleSheet)
{
    qCritical("ERROR: The graphics driver could not find compatible graphics hardware. Please check if CUDA is supported on your machine.");
    QMessageBox box;
    box.setWindowIcon(QIcon(QString::fromLatin1(kIconPath)));
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setStyleSheet(strStyleSheet);
    if (QAbstractButton *pOk = box.button(QMessageBox::Ok))
        pOk->setStyleSheet(QStringLiteral("QPushButton{ width: 70px; }"));
    box.setFont(QFont(QStringLiteral("MS Shell"), 11));
    box.setText(QObject::tr("The graphics driver could not find compatible graphics hardware!\nPlease check if CUDA is supported on your machine.\n\nThe application will be closed."));
    box.exec();
}

QMainWindow *quiravelStartup::mainWindow(const QString &strSettingsPath, const QString &strLoadPath)
{
    // 1. One window per process; a failed start-up is not retried.
    if (m_pMainWindow || m_bFailed)
        return m_bFailed ? nullptr : m_pMainWindow.data();

    quiravelInitResources();
    quiravelInstallFontSubstitutions();

    // 2. The environment and its services.
    m_pEnvironment = new quiravelEnvironment;

    // 3. The main window.
    auto *pWindow = new QMainWindow(nullptr, Qt::WindowFlags());
    m_pMainWindow = pWindow;
    setQuiravelMainWindowPointer(pWindow);
    pWindow->resize(1280, 768);
    pWindow->setWindowTitle(QStringLiteral("Quiravel"));
    pWindow->setWindowIcon(QIcon(QString::fromLatin1(kIconPath)));

    // 4. The host's paths.
    m_pEnvironment->setLoadPath(strLoadPath);

    // 5. Style sheet, 6. message-box font.
    const QString strStyleSheet = readStyleSheet();
    pWindow->setStyleSheet(strStyleSheet);

    // 7. Every OpenGL widget gets alpha and double buffering; the renderers draw with
    // fixed-function matrices, clip planes and immediate mode, so no core profile.
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setAlphaBufferSize(8);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setVersion(2, 1);
    QSurfaceFormat::setDefaultFormat(format);

    // 8. A CUDA device is required.
    int iDevices = 0;
    if (cudaGetDeviceCount(&iDevices) != cudaSuccess || iDevices < 1) {
        failWithoutDevice(strStyleSheet);
        m_bFailed = true;
        return nullptr;
    }

    // 9. Central frame with the stacked layout; page 0 holds the viewer above its buttons.
    auto *pFrame = new QFrame(pWindow);
    pFrame->setMinimumSize(450, 370);
    pFrame->setFrameStyle(0x36);
    pFrame->setStyleSheet(QStringLiteral("QWidget{border-width: 1px; border-style: solid; border-color: grey;} QLabel{border-width: 1px; border-style: none;}"));
    pWindow->setCentralWidget(pFrame);
    m_pFrame = pFrame;
    m_pViewer = new quiravelViewerWidget(m_pEnvironment, pFrame);
    m_pViewControls = new quiravelRenderViewControls(m_pEnvironment, m_pViewer, strStyleSheet);
    m_pStackedLayout = new QStackedLayout(pFrame);
    auto *pContainer = new QWidget;
    auto *pContainerLayout = new QVBoxLayout(pContainer);
    pContainerLayout->addWidget(m_pViewer, 0);
    pContainerLayout->addLayout(m_pViewControls->buttonRow(), 0);
    m_pStackedLayout->addWidget(pContainer);

    // 10. Project settings.
    quiravelSimulationSettingsReader reader;
    m_pSettings = reader.read(strSettingsPath);
    if (!m_pSettings) {
        qCritical("ERROR: The application cannot load the settings file.");
        m_bFailed = true;
        return nullptr;
    }
    // 11. The pre-rendered image sequences are page 1.
    if (m_pSettings->imageView()) {
        m_pPlayer = new quiravelSequencePlayer(m_pEnvironment, strSettingsPath, strStyleSheet);
        m_pStackedLayout->addWidget(m_pPlayer);
    }

    // 12. The settings' values for the environment.
    m_pEnvironment->setNumberOfSamples(m_pSettings->samples());
    m_pEnvironment->setNumberOfFrames(m_pSettings->numberOfFrames());
    m_pEnvironment->setCacheDescriptionPath(m_pSettings->cacheDescriptionPath());
    m_pEnvironment->setReady(false);

    // 13. The camera and the renderer.
    m_pInteractor = new quiravelInteractor(m_pViewer);
    m_pViewer->addInteractor(m_pInteractor);
    m_pRenderer = new quiravelRenderer(m_pViewer);
    m_pViewer->addRenderer(m_pRenderer);

    // 14. Docks, tool bar, render modes, status label, connections, favourites.
    buildDocksAndToolBar(pWindow);

    // 15. Window centre; the volume view first.
    const QRect rect = pWindow->geometry();
    m_pEnvironment->setMainWindowCenter(rect.x() + rect.width() / 2, rect.y() + rect.height() / 2);
    m_pStackedLayout->setCurrentIndex(0);

    // 16. Every run folder of the project must exist.
    if (!quiravelSequenceView::checkVolumeFolders(pWindow, m_pSettings->projectPath(), m_pSettings->samples())) {
        qCritical("ERROR: The number of volumes does not match with the 'number of samples' from the configuration file.");
        m_bFailed = true;
        return nullptr;
    }

    // 17. Only a started application takes commands. A channel held by another window is
    // said where the user looks, not only in the log.
    m_pEnvironment->server()->listen();
    if (!m_pEnvironment->server()->unavailableText().isEmpty())
        pWindow->statusBar()->addWidget(new QLabel(m_pEnvironment->server()->unavailableText()));
    m_bStarted = true;
    return pWindow;
}

void quiravelStartup::buildDocksAndToolBar(QMainWindow *pWindow)
{
    quiravelEnvironment *pEnv = m_pEnvironment;
    const bool bImageView = m_pSettings->imageView();

    QDockWidget *pTimelineDock = addDock(QObject::tr("  Timeline  "));
    QDockWidget *pSequencesDock = addDock(QObject::tr("  Sequences  "));
    QDockWidget *pSettingsDock = addDock(QObject::tr("  Settings  "));
    QDockWidget *pClustersDock = addDock(QObject::tr("  Clusters  "));
    pWindow->addDockWidget(Qt::RightDockWidgetArea, pSequencesDock);
    pWindow->addDockWidget(Qt::RightDockWidgetArea, pSettingsDock);
    pWindow->addDockWidget(Qt::RightDockWidgetArea, pTimelineDock);
    pWindow->splitDockWidget(pSequencesDock, pSettingsDock, Qt::Vertical);
    pWindow->splitDockWidget(pSettingsDock, pTimelineDock, Qt::Vertical);
    pWindow->tabifyDockWidget(pSettingsDock, pSequencesDock);
    pWindow->addDockWidget(Qt::BottomDockWidgetArea, pClustersDock);
    pWindow->tabifyDockWidget(pSettingsDock, pSequencesDock);

    m_pTimeline = new quiravelTimelineWidget(pEnv, pTimelineDock);
    pTimelineDock->setWidget(m_pTimeline);
    m_pRunList = new quiravelSequenceView(pEnv, pSequencesDock);
    pSequencesDock->setWidget(m_pRunList);
    m_pSettingsView = new quiravelSettingsWidget(pEnv, pSettingsDock);
    pSettingsDock->setWidget(m_pSettingsView);
    m_pClusterView = new quiravelClusterView(pEnv, pClustersDock);
    pClustersDock->setWidget(m_pClusterView);

    // The command tool bar stays hidden until the first analysis has finished.
    auto *pToolBar = new QToolBar(QObject::tr("  Commands  "), pWindow);
    pWindow->addToolBar(Qt::BottomToolBarArea, pToolBar);
    pToolBar->setMovable(false);
    pToolBar->setVisible(false);
    m_pTimeline->setEnabled(false);
    m_pRunList->setEnabled(false);
    m_pClusterView->setEnabled(false);
    m_pSettingsView->setEnabled(false);
    m_pSettingsView->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_pViewControls->setButtonsEnabled(false);

    auto *pGroup = new QActionGroup(pWindow);
    auto *pOpenGL = new QAction(QObject::tr("3D OpenGL"), pWindow);
    auto *pCuda = new QAction(QObject::tr("3D Cuda"), pWindow);
    pOpenGL->setCheckable(true);
    pCuda->setCheckable(true);
    pGroup->addAction(pOpenGL);
    pGroup->addAction(pCuda);
    QAction *pImages = nullptr;
    if (bImageView) {
        pImages = new QAction(QObject::tr("2D Images"), pWindow);
        pImages->setCheckable(true);
        pGroup->addAction(pImages);
    }
    pToolBar->addActions(pGroup->actions());
    pToolBar->addSeparator();

    auto *pMachine = new QStateMachine(pWindow);
    auto *pOpenGLState = new QState(pMachine);
    auto *pCudaState = new QState(pMachine);
    pOpenGLState->assignProperty(pCuda, "checked", false);
    pOpenGLState->assignProperty(pOpenGL, "checked", true);
    pCudaState->assignProperty(pCuda, "checked", true);
    pCudaState->assignProperty(pOpenGL, "checked", false);
    QObject::connect(pOpenGLState, &QState::propertiesAssigned, m_pRenderer, &quiravelRenderer::setRenderModeToOpenGL);
    QObject::connect(pCudaState, &QState::propertiesAssigned, m_pRenderer, &quiravelRenderer::setRenderModeToCuda);
    pOpenGLState->addTransition(pCuda, &QAction::triggered, pCudaState);
    pCudaState->addTransition(pOpenGL, &QAction::triggered, pOpenGLState);
    QObject::connect(pOpenGL, &QAction::triggered, pEnv, &quiravelEnvironment::changeToVolumeView);
    QObject::connect(pCuda, &QAction::triggered, pEnv, &quiravelEnvironment::changeToVolumeView);
    if (pImages)
        QObject::connect(pImages, &QAction::triggered, pEnv, &quiravelEnvironment::changeToImageView);
    pMachine->setInitialState(pOpenGLState);
    pMachine->start();

    auto *pParameters = new QAction(QObject::tr("Parameters"), pWindow);
    QObject::connect(pParameters, &QAction::triggered, m_pSettingsView,
                     &quiravelSettingsWidget::initCustomPlotViewAttributes);
    pToolBar->addAction(pParameters);
    pToolBar->addSeparator();
    auto *pPreferences = new QAction(QObject::tr("Preferences"), pWindow);
    pToolBar->addAction(pPreferences);
    QObject::connect(pPreferences, &QAction::triggered, m_pSettingsView, &quiravelSettingsWidget::editPreferences);
    pToolBar->addSeparator();
    QObject::connect(pPreferences, &QAction::triggered, m_pClusterView, &quiravelClusterView::closeInfoBox);
    QObject::connect(pEnv, &quiravelEnvironment::closeInfoBoxSignal, m_pClusterView, &quiravelClusterView::closeInfoBox);
    auto *pFavorites = new QAction(QObject::tr("Favorites"), pWindow);
    pToolBar->addAction(pFavorites);
    QObject::connect(pFavorites, &QAction::triggered, m_pSettingsView, &quiravelSettingsWidget::editFavorites);

    m_pHistogram = std::make_unique<quiravelParameterHistogram>(m_pSettings->projectPath(), m_pSettings->samples(),
                                                                m_pSettings->sampledValuesNameRange());
    pEnv->setParameterRunValues(&m_pHistogram->runValues());
    if (!m_pSettings->sampledValuesNameRange().isEmpty())
        pEnv->setParameterBins(&m_pHistogram->binCounts(), &m_pHistogram->binLabels(), &m_pHistogram->minimums(),
                               &m_pHistogram->maximums(), &m_pHistogram->attributeIndex(), &m_pHistogram->titles());

    pEnv->addStatusBarLabel(pToolBar);
    pEnv->setRenderIndex(0);
    QObject::connect(pEnv, &quiravelEnvironment::showTextInformationInClusterViewSignal, m_pClusterView,
                     &quiravelClusterView::showTextInformationInClusterViewSlot);

    if (bImageView) {
        quiravelTimelineWidgetSP *pImageTimeline = m_pTimeline->imageSequenceTimeline();
        QObject::connect(pEnv, &quiravelEnvironment::stopRenderingVolume, m_pTimeline, &quiravelTimelineWidget::stop);
        QObject::connect(pEnv, &quiravelEnvironment::startRenderingVolume, m_pTimeline, &quiravelTimelineWidget::play);
        QObject::connect(pEnv, &quiravelEnvironment::changeTimeLineView, m_pTimeline,
                         &quiravelTimelineWidget::changeToTimeLineView);
        QObject::connect(pEnv, &quiravelEnvironment::changeRenderWindowModeVolumesImages, m_pStackedLayout,
                         &QStackedLayout::setCurrentIndex);
        connectImageView(pImageTimeline);
    }
    // The camera buttons and the viewer's shortcuts reach the interactor and the bookmark.
    QObject::connect(m_pViewControls->signalMapper(), &QSignalMapper::mappedInt, m_pInteractor,
                     &quiravelInteractor::changeViewPointFromButtons);
    QObject::connect(m_pViewer, &quiravelViewerWidget::changeViewPointFromButtonsSignal, m_pInteractor,
                     &quiravelInteractor::changeViewPointFromButtons);
    QObject::connect(m_pViewer, &quiravelViewerWidget::favoritesButtonShortcutSignal, m_pViewControls,
                     &quiravelRenderViewControls::favoritesButtonChangeSlot);
    QObject::connect(pEnv, &quiravelEnvironment::closeWaitWindowSignal, m_pViewer,
                     &quiravelViewerWidget::closeWindowEvent);
    QObject::connect(pEnv, &quiravelEnvironment::changeTimeLineEnabled, m_pTimeline, &QWidget::setEnabled);
    QObject::connect(pEnv, &quiravelEnvironment::changeClusterViewEnabled, m_pClusterView, &QWidget::setEnabled);
    QObject::connect(pEnv, &quiravelEnvironment::changeSequenceViewEnabled, m_pRunList, &QWidget::setEnabled);
    QObject::connect(pEnv, &quiravelEnvironment::changeSequenceViewPolicyDefault, m_pSettingsView,
                     &quiravelSettingsWidget::setViewPolicyDefault);
    QObject::connect(pEnv, &quiravelEnvironment::changeSettingsViewEnabled, m_pSettingsView, &QWidget::setEnabled);
    QObject::connect(pEnv, &quiravelEnvironment::change_pFrameEnabled, m_pFrame, &QWidget::setEnabled);
    QObject::connect(pEnv, &quiravelEnvironment::changeViewerToolButtonEnabled, m_pViewControls,
                     &quiravelRenderViewControls::setButtonsEnabled);
    pEnv->loadFavorites(m_pSettings->samples(), m_pSettings->projectPath());
    QObject::connect(m_pViewControls, &quiravelRenderViewControls::updateFavoritesListSignal, pEnv,
                     &quiravelEnvironment::updateFavoritesListSlot);
    QObject::connect(m_pRunList, &quiravelSequenceView::favoritesButtonChangeSignalVolume, m_pViewControls,
                     &quiravelRenderViewControls::favoritesButtonStateSlot);
    QObject::connect(pEnv, &quiravelEnvironment::favoritesButtonChangeSignalFromChange, m_pViewControls,
                     &quiravelRenderViewControls::favoritesButtonStateSlot);
    if (m_pPlayer) {
        QObject::connect(m_pPlayer, &quiravelSequencePlayer::updateFavoritesListSignal, pEnv,
                         &quiravelEnvironment::updateFavoritesListSlot);
        QObject::connect(m_pRunList, &quiravelSequenceView::favoritesButtonChangeSignalVolume, m_pPlayer,
                         &quiravelSequencePlayer::favoritesButtonStateSlot);
        QObject::connect(pEnv, &quiravelEnvironment::favoritesButtonChangeSignalFromChange, m_pPlayer,
                         &quiravelSequencePlayer::favoritesButtonStateSlot);
    }
    QObject::connect(pEnv, &quiravelEnvironment::loadSettingsFromXMLFile_Signal, m_pSettingsView,
                     &quiravelSettingsWidget::loadSettingsFromXMLFile);
}

void quiravelStartup::connectImageView(quiravelTimelineWidgetSP *pImageTimeline)
{
    // The image-sequence timeline drives the player and its movie; their state flows back.
    quiravelEnvironment *pEnv = m_pEnvironment;
    quiravelSequencePlayer *pPlayer = m_pPlayer;
    QMovie *pMovie = pPlayer->movie();
    QObject::connect(pEnv, &quiravelEnvironment::updateSliderPositionImageViewer, pPlayer,
                     &quiravelSequencePlayer::changeTimeLinePositionAfterChange);
    QObject::connect(pEnv, &quiravelEnvironment::setStopButtonTLImagesEnabledSignal, pImageTimeline,
                     &quiravelTimelineWidgetSP::setStopButtonTLImagesEnabled);
    QObject::connect(pEnv, &quiravelEnvironment::setStopButtonTLVolumeEnabledSignal, m_pTimeline,
                     &quiravelTimelineWidget::setStopButtonTLVolumeEnabled);
    QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::nextFrame, pPlayer,
                     &quiravelSequencePlayer::nextFrameClicked);
    QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::previousFrame, pPlayer,
                     &quiravelSequencePlayer::previousFrameClicked);
    QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::firstFrame, pPlayer,
                     &quiravelSequencePlayer::toBeginClicked);
    QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::lastFrame, pPlayer,
                     &quiravelSequencePlayer::toEndClicked);
    QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::play, pMovie, &QMovie::start);
    QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::setMoviePaused, pMovie, &QMovie::setPaused);
    QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::stop, pMovie, &QMovie::stop);
    QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::stop, pPlayer, &quiravelSequencePlayer::stopClicked);
    QObject::connect(pImageTimeline->frameSlider(), &QSlider::valueChanged, pPlayer,
                     &quiravelSequencePlayer::goToFrame_from_slider);
    QObject::connect(pImageTimeline->frameSlider(), &QSlider::valueChanged, m_pClusterView,
                     &quiravelClusterView::setCurrentTime);
    QObject::connect(pPlayer, &quiravelSequencePlayer::updateSliderMaxPosition, pImageTimeline,
                     &quiravelTimelineWidgetSP::setSliderMax);
    QObject::connect(pMovie, &QMovie::stateChanged, pImageTimeline, &quiravelTimelineWidgetSP::setState);
    QObject::connect(pMovie, &QMovie::stateChanged, pPlayer, &quiravelSequencePlayer::setMovieState);
    QObject::connect(pPlayer, &quiravelSequencePlayer::setGlobalSeqIndex, pEnv,
                     &quiravelEnvironment::setGlobalCurrentSeqNumberEvent);
    QObject::connect(pMovie, &QMovie::stateChanged, pEnv, &quiravelEnvironment::setGlobalMovieStateEvent);
    QObject::connect(pEnv, &quiravelEnvironment::stopPlayingVideo, pPlayer,
                     &quiravelSequencePlayer::stopPlayingVideoEvent);
    QObject::connect(pEnv, &quiravelEnvironment::startPlayingVideo, pPlayer,
                     &quiravelSequencePlayer::startPlayingVideoEvent);
    QObject::connect(pEnv, &quiravelEnvironment::changeSequenceNumber, pPlayer,
                     &quiravelSequencePlayer::changeSequenceNumberEvent);
    QObject::connect(m_pClusterView, &quiravelClusterView::updateSliderFromClusterviewInTimelineImagesview, pPlayer,
                     &quiravelSequencePlayer::updateSliderFromClusterviewInTimelineImagesview_Event);
    QObject::connect(m_pRunList, &quiravelSequenceView::changeSequenceFromSeqView, pPlayer,
                     &quiravelSequencePlayer::changeSequenceNumberEvent);
}
