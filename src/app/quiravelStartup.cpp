#include "quiravelStartup.h"

#include "app/quiravelClusterView.h"
#include "app/quiravelDockWidget.h"
#include "app/quiravelExportActions.h"
#include "app/quiravelMainMenu.h"
#include "app/quiravelMainWindowPointer.h"
#include "app/quiravelParameterSpaceView.h"
#include "app/quiravelProgressDisplay.h"
#include "app/quiravelRenderModeChoice.h"
#include "app/quiravelResources.h"
#include "app/quiravelSequencePlayer.h"
#include "app/quiravelSequenceView.h"
#include "app/quiravelServer.h"
#include "app/quiravelSettingsWidget.h"
#include "app/quiravelShellCommand.h"
#include "app/quiravelTimelineWidget.h"
#include "app/quiravelTimelineWidgetSP.h"
#include "app/quiravelUserSettings.h"
#include "app/quiravelWaitWindow.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataModel.h"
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
#include <QCoreApplication>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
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
#include <QTimer>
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

// Runs a load left out, told in a box of the window (its style sheet is the window's). Not modal: the load's reply goes out at
// once and the window keeps answering; the next such load replaces the text.
void showRunsLeftOut(QMainWindow *pWindow, const QString &strMessage)
{
    auto *pBox = pWindow->findChild<QMessageBox *>(QStringLiteral("quiravelRunsLeftOut"));
    if (!pBox) {
        pBox = new QMessageBox(QMessageBox::Warning, QObject::tr("Quiravel: runs not loaded"), QString(),
                               QMessageBox::Ok, pWindow);
        pBox->setObjectName(QStringLiteral("quiravelRunsLeftOut"));
        pBox->setWindowModality(Qt::NonModal);
    }
    pBox->setText(strMessage);
    pBox->show();
    pBox->raise();
}

} // namespace

quiravelStartup::quiravelStartup() = default;

quiravelStartup::~quiravelStartup()
{
    // Widgets and the services' sockets need the application: without one (a static destroyed
    // after it) nothing can be torn down safely any more.
    if (QCoreApplication::instance())
        tearDown();
}

quiravelEnvironment *quiravelStartup::environment() const
{
    return m_pEnvironment.data();
}

quiravelRenderViewControls *quiravelStartup::viewControls() const
{
    return m_pViewControls.data();
}

void quiravelStartup::tearDown()
{
    QObject::disconnect(m_quitting);
    // The analysis reads the data model and uses the global thread pool: it stops first. Then
    // the views' loaders give up waiting for pinned slots, which only the GUI thread (busy
    // here) would hand back, so that their owners' pools can end.
    if (m_pEnvironment) {
        if (m_pEnvironment->classifier())
            m_pEnvironment->classifier()->shutdown();
        m_pEnvironment->dataModel()->clear();
    }
    // The renderers wait for their pools and give their GL buffers back with the viewer's
    // context, while the environment's GPU store and data model still exist.
    delete m_pMainWindow.data();
    delete m_pViewControls.data();
    delete m_pSettings;
    m_pSettings = nullptr;
    delete m_pEnvironment.data();
    // The environment held references into the histograms.
    m_pHistogram.reset();
    m_pFrame = nullptr;
    m_pStackedLayout = nullptr;
    m_pViewer = nullptr;
    m_pInteractor = nullptr;
    m_pRenderer = nullptr;
    m_pTimeline = nullptr;
    m_pPlayer = nullptr;
    m_pRunList = nullptr;
    m_pSettingsView = nullptr;
    m_pClusterView = nullptr;
    m_pProgressDisplay = nullptr;
    m_pParameterSpace = nullptr;
    m_pMainMenu = nullptr;
    m_pToolBar = nullptr;
    m_pRenderGroup = nullptr;
    m_pOpenGLAction = m_pCudaAction = m_pImagesAction = m_pModeSeparator = nullptr;
    m_imageViewConnections.clear();
}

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

    // 2. The environment and its services. Everything goes when the event loop ends, while
    // the application still exists (its global thread pool and display among it).
    m_pEnvironment = new quiravelEnvironment;
    if (QCoreApplication *pApplication = QCoreApplication::instance())
        m_quitting = QObject::connect(pApplication, &QCoreApplication::aboutToQuit, pApplication,
                                      [this] { tearDown(); });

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
    // The title names the project.
    m_strSettingsPath = QDir::cleanPath(QFileInfo(strSettingsPath).absoluteFilePath());
    m_strStyleSheet = strStyleSheet;
    pWindow->setWindowTitle(projectWindowTitle(m_strSettingsPath));
    // 11. The pre-rendered image sequences are page 1.
    if (m_pSettings->imageView()) {
        m_pPlayer = new quiravelSequencePlayer(m_pEnvironment, strSettingsPath, strStyleSheet);
        m_pStackedLayout->addWidget(m_pPlayer);
    }

    // 12. The settings' values for the environment.
    m_pEnvironment->setNumberOfSamples(m_pSettings->samples());
    m_pEnvironment->setNumberOfFrames(m_pSettings->numberOfFrames());
    m_pEnvironment->setCacheDescriptionPath(m_pSettings->cacheDescriptionPath());
    m_pEnvironment->setVdbSettings(m_pSettings->vdbSettings());
    m_pEnvironment->setReady(false);

    // 13. The camera and the renderer.
    m_pInteractor = new quiravelInteractor(m_pViewer);
    m_pViewer->addInteractor(m_pInteractor);
    m_pRenderer = new quiravelRenderer(m_pViewer);
    m_pViewer->addRenderer(m_pRenderer);

    // 14. Docks, tool bar, render modes, status label, connections, favourites.
    buildDocksAndToolBar(pWindow);
    // The analysis shows its steps in the status bar, with a cancel button, and the window stays
    // usable meanwhile: the viewer's box that only said to wait is not shown.
    m_pProgressDisplay = new quiravelProgressDisplay(m_pEnvironment->classifier());
    pWindow->statusBar()->addPermanentWidget(m_pProgressDisplay);
    m_pViewer->waitWindow()->closeWindowEvent();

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
    addRecentProject(m_strSettingsPath);
    m_pMainMenu->updateRecentMenu();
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
    // The runs' parameters beside their clusters.
    QDockWidget *pParametersDock = addDock(QObject::tr("  Parameter space  "));
    pWindow->splitDockWidget(pClustersDock, pParametersDock, Qt::Horizontal);
    pWindow->resizeDocks({pClustersDock, pParametersDock}, {880, 400}, Qt::Horizontal);

    m_pTimeline = new quiravelTimelineWidget(pEnv, pTimelineDock);
    pTimelineDock->setWidget(m_pTimeline);
    m_pRunList = new quiravelSequenceView(pEnv, pSequencesDock);
    pSequencesDock->setWidget(m_pRunList);
    m_pSettingsView = new quiravelSettingsWidget(pEnv, pSettingsDock);
    pSettingsDock->setWidget(m_pSettingsView);
    m_pClusterView = new quiravelClusterView(pEnv, pClustersDock);
    pClustersDock->setWidget(m_pClusterView);
    m_pParameterSpace = new quiravelParameterSpaceView(pEnv, pParametersDock);
    pParametersDock->setWidget(m_pParameterSpace);
    // Its colours are the clusters of the cluster view's time window.
    quiravelClusterView *pClusterView = m_pClusterView;
    m_pParameterSpace->setWindowLengthSource([pClusterView] { return pClusterView->unit(); });
    QObject::connect(m_pClusterView->unitSlider(), &QSlider::valueChanged, m_pParameterSpace,
                     &quiravelParameterSpaceView::updateClusters, Qt::QueuedConnection);

    // The command tool bar stays hidden until the first analysis has finished.
    auto *pToolBar = new QToolBar(QObject::tr("  Commands  "), pWindow);
    pWindow->addToolBar(Qt::BottomToolBarArea, pToolBar);
    pToolBar->setMovable(false);
    pToolBar->setVisible(false);
    m_pToolBar = pToolBar;
    m_pTimeline->setEnabled(false);
    m_pRunList->setEnabled(false);
    m_pClusterView->setEnabled(false);
    m_pParameterSpace->setEnabled(false);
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
    m_pRenderGroup = pGroup;
    m_pOpenGLAction = pOpenGL;
    m_pCudaAction = pCuda;
    pToolBar->addActions(pGroup->actions());
    m_pModeSeparator = pToolBar->addSeparator();
    if (bImageView)
        createImagesAction();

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
    // The mode the user picks is the one the next start begins in.
    QObject::connect(pOpenGL, &QAction::triggered, pOpenGL, [] { rememberRenderMode(QStringLiteral("opengl")); });
    QObject::connect(pCuda, &QAction::triggered, pCuda, [] { rememberRenderMode(QStringLiteral("cuda")); });
    const bool bSoftware = isSoftwareOpenGLRenderer(openGLRendererName());
    const QString strRemembered = rememberedRenderMode();
    const bool bCuda = startsInCudaMode(strRemembered, bSoftware);
    pMachine->setInitialState(bCuda ? pCudaState : pOpenGLState);
    pMachine->start();
    if (bSoftware && strRemembered.isEmpty()) {
        // Said once, beside whatever else the status bar shows, and gone after a while.
        auto *pNote = new QLabel(
            QObject::tr("OpenGL is drawn in software on this machine: starting in \"3D Cuda\", the interactive mode here."));
        pNote->setObjectName(QStringLiteral("renderModeNote"));
        pWindow->statusBar()->addWidget(pNote);
        QTimer::singleShot(30000, pNote, &QObject::deleteLater);
    }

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
    // "Export results...", the "export" and "picture" commands, and where pictures went.
    pToolBar->addSeparator();
    m_pExportActions = new quiravelExportActions(
        pEnv, [this] { return m_strSettingsPath; }, pWindow, m_pViewer, m_pClusterView, pToolBar);

    // Read now for the views built before the first load; every load reads them again and
    // then says what is wrong with the run table.
    m_pHistogram = std::make_unique<quiravelParameterHistogram>();
    readParameters(false);
    // Every load reads the runs' descriptions and the run table again, and so do the parameters:
    // before the views that follow the load look at them.
    QObject::connect(pEnv, &quiravelEnvironment::directoryChanged, pEnv, [this] { readParameters(true); });

    pEnv->addStatusBarLabel(pToolBar);
    pEnv->setRenderIndex(0);
    QObject::connect(pEnv, &quiravelEnvironment::showTextInformationInClusterViewSignal, m_pClusterView,
                     &quiravelClusterView::showTextInformationInClusterViewSlot);

    if (bImageView)
        connectImageView(m_pTimeline->imageSequenceTimeline());
    // The camera buttons and the viewer's shortcuts reach the interactor and the bookmark.
    QObject::connect(m_pViewControls->signalMapper(), &QSignalMapper::mappedInt, m_pInteractor,
                     &quiravelInteractor::changeViewPointFromButtons);
    QObject::connect(m_pViewer, &quiravelViewerWidget::changeViewPointFromButtonsSignal, m_pInteractor,
                     &quiravelInteractor::changeViewPointFromButtons);
    QObject::connect(m_pViewer, &quiravelViewerWidget::favoritesButtonShortcutSignal, m_pViewControls,
                     &quiravelRenderViewControls::favoritesButtonChangeSlot);
    // Mean or spread: the button asks, the renderer answers (it may fall back to the mean).
    QObject::connect(m_pViewControls, &quiravelRenderViewControls::spreadShownChanged, m_pRenderer,
                     &quiravelRenderer::setSpreadShown);
    QObject::connect(m_pRenderer, &quiravelRenderer::quantityChanged, m_pViewControls,
                     [this](quiravelRenderer::Quantity eQuantity) {
                         m_pViewControls->setSpreadShown(eQuantity == quiravelRenderer::QuantitySpread);
                     });
    QObject::connect(pEnv, &quiravelEnvironment::closeWaitWindowSignal, m_pViewer,
                     &quiravelViewerWidget::closeWindowEvent);
    QObject::connect(pEnv, &quiravelEnvironment::runsLeftOut, pWindow,
                     [pWindow](const QString &strMessage) {
                         showRunsLeftOut(pWindow, strMessage);
                     });
    QObject::connect(pEnv, &quiravelEnvironment::changeTimeLineEnabled, m_pTimeline, &QWidget::setEnabled);
    QObject::connect(pEnv, &quiravelEnvironment::changeClusterViewEnabled, m_pClusterView, &QWidget::setEnabled);
    QObject::connect(pEnv, &quiravelEnvironment::changeClusterViewEnabled, m_pParameterSpace, &QWidget::setEnabled);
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
    if (m_pPlayer)
        connectImageViewFavorites();
    QObject::connect(pEnv, &quiravelEnvironment::loadSettingsFromXMLFile_Signal, m_pSettingsView,
                     &quiravelSettingsWidget::loadSettingsFromXMLFile);

    m_pMainMenu = new quiravelMainMenu(this, pWindow);
}

void quiravelStartup::createImagesAction()
{
    m_pImagesAction = new QAction(QObject::tr("2D Images"), m_pMainWindow);
    m_pImagesAction->setCheckable(true);
    m_pRenderGroup->addAction(m_pImagesAction);
    m_pToolBar->insertAction(m_pModeSeparator, m_pImagesAction);
    QObject::connect(m_pImagesAction, &QAction::triggered, m_pEnvironment, &quiravelEnvironment::changeToImageView);
}

void quiravelStartup::connectImageViewFavorites()
{
    quiravelEnvironment *pEnv = m_pEnvironment;
    m_imageViewConnections << QObject::connect(m_pPlayer, &quiravelSequencePlayer::updateFavoritesListSignal, pEnv,
                                               &quiravelEnvironment::updateFavoritesListSlot)
                           << QObject::connect(m_pRunList, &quiravelSequenceView::favoritesButtonChangeSignalVolume,
                                               m_pPlayer, &quiravelSequencePlayer::favoritesButtonStateSlot)
                           << QObject::connect(pEnv, &quiravelEnvironment::favoritesButtonChangeSignalFromChange,
                                               m_pPlayer, &quiravelSequencePlayer::favoritesButtonStateSlot);
}

void quiravelStartup::dropImageView()
{
    for (const QMetaObject::Connection &connection : std::as_const(m_imageViewConnections))
        QObject::disconnect(connection);
    m_imageViewConnections.clear();
    delete m_pImagesAction;
    m_pImagesAction = nullptr;
    if (m_pPlayer) {
        m_pStackedLayout->removeWidget(m_pPlayer);
        delete m_pPlayer;
        m_pPlayer = nullptr;
    }
}

bool quiravelStartup::openProject(const QString &strSettingsPath, QString *pError)
{
    const auto fail = [pError](const QString &strReason) {
        if (pError)
            *pError = strReason;
        return false;
    };
    if (!m_pMainWindow || !m_pSettings)
        return fail(QObject::tr("The window has not started."));
    // A load clears the runs that the running analysis reads; "load" would answer busy.
    if (m_pEnvironment->classifier()->isBusy())
        return fail(QObject::tr("The analysis of the current project is still running. Open the other project once "
                                "it has finished."));
    const QString strPath = QDir::cleanPath(QFileInfo(strSettingsPath).absoluteFilePath());
    quiravelSimulationSettingsReader reader;
    std::unique_ptr<quiravelSimulationSettings> pSettings(reader.read(strPath));
    if (!pSettings)
        return fail(QObject::tr("The project settings file cannot be read:\n%1").arg(strPath));
    const QString strData = pSettings->dataPath();
    const QFileInfo data(strData);
    if (!data.isDir() || !data.isReadable())
        return fail(QObject::tr("The data folder of the project cannot be read:\n%1").arg(strData));
    if (!quiravelSequenceView::checkVolumeFolders(m_pMainWindow, pSettings->projectPath(), pSettings->samples()))
        return fail(QString());

    quiravelEnvironment *pEnv = m_pEnvironment;
    // Back to the volume view in the 3D mode in use; the image view may be gone after this.
    if (pEnv->getRenderIndex() == 1)
        (m_pRenderer->requestedRenderMode() == quiravelRenderer::RenderModeCuda ? m_pCudaAction : m_pOpenGLAction)
            ->trigger();
    pEnv->setPlaying(false);

    std::unique_ptr<quiravelSimulationSettings> pOld(m_pSettings);
    m_pSettings = pSettings.release();
    m_strSettingsPath = strPath;
    pEnv->setNumberOfSamples(m_pSettings->samples());
    pEnv->setNumberOfFrames(m_pSettings->numberOfFrames());
    pEnv->setCacheDescriptionPath(m_pSettings->cacheDescriptionPath());
    pEnv->setVdbSettings(m_pSettings->vdbSettings());
    pEnv->setLoadPath(strData);

    // The other project's parameters come with its load below.
    pEnv->loadFavorites(m_pSettings->samples(), m_pSettings->projectPath());
    Q_EMIT pEnv->updateFavoritesView();

    // The other project's image sequences, or none. The frame slider takes the new frame count
    // while nothing follows it.
    dropImageView();
    m_pTimeline->imageSequenceTimeline()->frameSlider()->setRange(0, m_pSettings->numberOfFrames() - 1);
    if (m_pSettings->imageView()) {
        m_pPlayer = new quiravelSequencePlayer(pEnv, m_strSettingsPath, m_strStyleSheet);
        m_pStackedLayout->addWidget(m_pPlayer);
        createImagesAction();
        connectImageView(m_pTimeline->imageSequenceTimeline());
        connectImageViewFavorites();
    }
    pEnv->setCurrentImageFrame(0);
    pEnv->setGlobalCurrentSeqNumberEvent(-1);

    // Its first run becomes the shown one, with its time, channel and transfer function, as on
    // a first load; run numbers of the other project mean nothing here.
    pEnv->setCurrentSequenceWeights(quiravelWeights());
    pEnv->setCurrentChannelIndex(-1);
    m_pMainWindow->setWindowTitle(projectWindowTitle(m_strSettingsPath));

    quiravelShellCommand load;
    load.setName(QStringLiteral("load"));
    pEnv->executeShellCommand(&load);
    if (!load.result().toBool())
        return fail(QObject::tr("The data folder could not be loaded:\n%1").arg(strData));
    return true;
}

void quiravelStartup::readParameters(bool bSayProblems)
{
    if (!m_pHistogram || !m_pSettings || !m_pEnvironment)
        return;
    // Replaced in place: the environment and open plot windows hold references into it.
    QStringList unsaid;
    *m_pHistogram = quiravelParameterHistogram(m_pSettings->projectPath(), m_pSettings->samples(),
                                               m_pSettings->sampledValuesNameRange(), bSayProblems ? nullptr : &unsaid);
    m_pEnvironment->setParameterRunValues(&m_pHistogram->runValues());
    if (!m_pSettings->sampledValuesNameRange().isEmpty())
        m_pEnvironment->setParameterBins(&m_pHistogram->binCounts(), &m_pHistogram->binLabels(),
                                         &m_pHistogram->minimums(), &m_pHistogram->maximums(),
                                         &m_pHistogram->attributeIndex(), &m_pHistogram->titles());
    else
        m_pEnvironment->setParameterBins(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void quiravelStartup::connectImageView(quiravelTimelineWidgetSP *pImageTimeline)
{
    // The image-sequence timeline drives the player and its movie; their state flows back.
    quiravelEnvironment *pEnv = m_pEnvironment;
    quiravelSequencePlayer *pPlayer = m_pPlayer;
    QMovie *pMovie = pPlayer->movie();
    // Every connection is kept, so that another project's image view can take their place.
    QList<QMetaObject::Connection> &c = m_imageViewConnections;
    c << QObject::connect(pEnv, &quiravelEnvironment::stopRenderingVolume, m_pTimeline, &quiravelTimelineWidget::stop);
    c << QObject::connect(pEnv, &quiravelEnvironment::startRenderingVolume, m_pTimeline, &quiravelTimelineWidget::play);
    c << QObject::connect(pEnv, &quiravelEnvironment::changeTimeLineView, m_pTimeline,
                          &quiravelTimelineWidget::changeToTimeLineView);
    c << QObject::connect(pEnv, &quiravelEnvironment::changeRenderWindowModeVolumesImages, m_pStackedLayout,
                          &QStackedLayout::setCurrentIndex);
    c << QObject::connect(pEnv, &quiravelEnvironment::updateSliderPositionImageViewer, pPlayer,
                          &quiravelSequencePlayer::changeTimeLinePositionAfterChange);
    c << QObject::connect(pEnv, &quiravelEnvironment::setStopButtonTLImagesEnabledSignal, pImageTimeline,
                          &quiravelTimelineWidgetSP::setStopButtonTLImagesEnabled);
    c << QObject::connect(pEnv, &quiravelEnvironment::setStopButtonTLVolumeEnabledSignal, m_pTimeline,
                          &quiravelTimelineWidget::setStopButtonTLVolumeEnabled);
    c << QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::nextFrame, pPlayer,
                          &quiravelSequencePlayer::nextFrameClicked);
    c << QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::previousFrame, pPlayer,
                          &quiravelSequencePlayer::previousFrameClicked);
    c << QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::firstFrame, pPlayer,
                          &quiravelSequencePlayer::toBeginClicked);
    c << QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::lastFrame, pPlayer,
                          &quiravelSequencePlayer::toEndClicked);
    c << QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::play, pMovie, &QMovie::start);
    c << QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::setMoviePaused, pMovie, &QMovie::setPaused);
    c << QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::stop, pMovie, &QMovie::stop);
    c << QObject::connect(pImageTimeline, &quiravelTimelineWidgetSP::stop, pPlayer, &quiravelSequencePlayer::stopClicked);
    c << QObject::connect(pImageTimeline->frameSlider(), &QSlider::valueChanged, pPlayer,
                          &quiravelSequencePlayer::goToFrame_from_slider);
    c << QObject::connect(pImageTimeline->frameSlider(), &QSlider::valueChanged, m_pClusterView,
                          &quiravelClusterView::setCurrentTime);
    c << QObject::connect(pPlayer, &quiravelSequencePlayer::updateSliderMaxPosition, pImageTimeline,
                          &quiravelTimelineWidgetSP::setSliderMax);
    c << QObject::connect(pMovie, &QMovie::stateChanged, pImageTimeline, &quiravelTimelineWidgetSP::setState);
    c << QObject::connect(pMovie, &QMovie::stateChanged, pPlayer, &quiravelSequencePlayer::setMovieState);
    c << QObject::connect(pPlayer, &quiravelSequencePlayer::setGlobalSeqIndex, pEnv,
                          &quiravelEnvironment::setGlobalCurrentSeqNumberEvent);
    c << QObject::connect(pMovie, &QMovie::stateChanged, pEnv, &quiravelEnvironment::setGlobalMovieStateEvent);
    c << QObject::connect(pEnv, &quiravelEnvironment::stopPlayingVideo, pPlayer,
                          &quiravelSequencePlayer::stopPlayingVideoEvent);
    c << QObject::connect(pEnv, &quiravelEnvironment::startPlayingVideo, pPlayer,
                          &quiravelSequencePlayer::startPlayingVideoEvent);
    c << QObject::connect(pEnv, &quiravelEnvironment::changeSequenceNumber, pPlayer,
                          &quiravelSequencePlayer::changeSequenceNumberEvent);
    c << QObject::connect(m_pClusterView, &quiravelClusterView::updateSliderFromClusterviewInTimelineImagesview, pPlayer,
                          &quiravelSequencePlayer::updateSliderFromClusterviewInTimelineImagesview_Event);
    c << QObject::connect(m_pRunList, &quiravelSequenceView::changeSequenceFromSeqView, pPlayer,
                          &quiravelSequencePlayer::changeSequenceNumberEvent);
}
