#pragma once

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <memory>

class QAction;
class QActionGroup;
class QFrame;
class QToolBar;
class quiravelMainMenu;
class quiravelParameterSpaceView;
class QMainWindow;
class QStackedLayout;
class quiravelEnvironment;
class quiravelInteractor;
class quiravelRenderViewControls;
class quiravelRenderer;
class quiravelViewerWidget;
class quiravelParameterHistogram;
class quiravelSimulationSettings;
class quiravelTimelineWidget;
class quiravelTimelineWidgetSP;
class quiravelSequencePlayer;
class quiravelSequenceView;
class quiravelSettingsWidget;
class quiravelClusterView;
class quiravelExportActions;
class quiravelProgressDisplay;

// Builds the whole application in one pass and returns its main window, or null on failure.
// It owns what it built and tears it down, while the application still exists, when the event
// loop ends or when it goes itself.
class quiravelStartup
{
public:
    quiravelStartup();
    ~quiravelStartup();

    QMainWindow *mainWindow(const QString &strSettingsPath, const QString &strLoadPath);
    // Tears everything down in order: the analysis is stopped and waited for, then the window
    // goes with its views and renderers (their GL and GPU resources), then what has no parent,
    // then the environment with its services. Anything already deleted by someone else is
    // skipped; a second call does nothing. Needs the application object to exist.
    void tearDown();

    // Opens another project as if the host had been started on it: its settings, histograms,
    // favourites and image sequences replace the current ones, and its data folder is loaded as
    // the command channel's "load" loads it. False, with nothing changed, when it cannot be
    // opened; *pError then says why (empty when a message box has already said it).
    bool openProject(const QString &strSettingsPath, QString *pError = nullptr);
    // The settings file of the project shown.
    const QString &settingsPath() const { return m_strSettingsPath; }

    quiravelEnvironment *environment() const;
    // True once mainWindow() has returned a window.
    bool isStarted() const { return m_bStarted && m_pMainWindow; }
    quiravelSimulationSettings *settings() const { return m_pSettings; }
    QStackedLayout *stackedLayout() const { return m_pStackedLayout; }
    quiravelViewerWidget *viewer() const { return m_pViewer; }
    quiravelRenderViewControls *viewControls() const;
    quiravelInteractor *interactor() const { return m_pInteractor; }
    quiravelParameterHistogram *parameterHistogram() const { return m_pHistogram.get(); }
    quiravelRenderer *renderer() const { return m_pRenderer; }
    quiravelTimelineWidget *timeline() const { return m_pTimeline; }
    quiravelSequenceView *runList() const { return m_pRunList; }
    quiravelSettingsWidget *settingsView() const { return m_pSettingsView; }
    quiravelClusterView *clusterView() const { return m_pClusterView; }
    quiravelExportActions *exportActions() const { return m_pExportActions; }
    // The analysis' progress in the status bar.
    quiravelProgressDisplay *progressDisplay() const { return m_pProgressDisplay; }
    quiravelParameterSpaceView *parameterSpaceView() const { return m_pParameterSpace; }
    quiravelMainMenu *mainMenu() const { return m_pMainMenu; }
    QAction *openGLAction() const { return m_pOpenGLAction; }
    QAction *cudaAction() const { return m_pCudaAction; }
    // Only in projects with the image view.
    quiravelSequencePlayer *player() const { return m_pPlayer; }
    QAction *imagesAction() const { return m_pImagesAction; }

private:
    void failWithoutDevice(const QString &strStyleSheet);
    void buildDocksAndToolBar(QMainWindow *pWindow);
    // The project's parameters as its run folders give them now, for the plots and the views;
    // what is wrong with the run table goes to the log when bSayProblems.
    void readParameters(bool bSayProblems);
    void connectImageView(quiravelTimelineWidgetSP *pImageTimeline);
    void connectImageViewFavorites();
    void createImagesAction();
    void dropImageView();
    void chooseStartMode(QMainWindow *pWindow);

    QPointer<QMainWindow> m_pMainWindow;
    bool m_bFailed = false;
    bool m_bStarted = false;
    QPointer<quiravelEnvironment> m_pEnvironment;
    quiravelSimulationSettings *m_pSettings = nullptr;
    QStackedLayout *m_pStackedLayout = nullptr;
    QFrame *m_pFrame = nullptr;
    quiravelViewerWidget *m_pViewer = nullptr;
    QPointer<quiravelRenderViewControls> m_pViewControls;
    quiravelInteractor *m_pInteractor = nullptr;
    // Lives as long as the library: the environment holds references into it.
    std::unique_ptr<quiravelParameterHistogram> m_pHistogram;
    QMetaObject::Connection m_quitting;
    quiravelRenderer *m_pRenderer = nullptr;
    quiravelTimelineWidget *m_pTimeline = nullptr;
    quiravelSequencePlayer *m_pPlayer = nullptr;
    quiravelSequenceView *m_pRunList = nullptr;
    quiravelSettingsWidget *m_pSettingsView = nullptr;
    quiravelClusterView *m_pClusterView = nullptr;
    quiravelExportActions *m_pExportActions = nullptr;
    quiravelProgressDisplay *m_pProgressDisplay = nullptr;
    quiravelParameterSpaceView *m_pParameterSpace = nullptr;
    quiravelMainMenu *m_pMainMenu = nullptr;
    QString m_strSettingsPath;
    QString m_strStyleSheet;
    QToolBar *m_pToolBar = nullptr;
    QActionGroup *m_pRenderGroup = nullptr;
    QAction *m_pOpenGLAction = nullptr;
    QAction *m_pCudaAction = nullptr;
    QAction *m_pImagesAction = nullptr;
    QAction *m_pModeSeparator = nullptr;
    // The image view's wiring that outlives a player: taken down when another project comes.
    QList<QMetaObject::Connection> m_imageViewConnections;
};

// The process-wide start-up that the plug-in's operation runs.
quiravelStartup &quiravelProcessStartup();
