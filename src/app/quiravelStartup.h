#pragma once

#include <QPointer>
#include <QString>
#include <memory>

class QFrame;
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

// Builds the whole application in one pass and returns its main window, or null on failure.
class quiravelStartup
{
public:
    quiravelStartup();
    ~quiravelStartup();

    QMainWindow *mainWindow(const QString &strSettingsPath, const QString &strLoadPath);

    quiravelEnvironment *environment() const { return m_pEnvironment; }
    // True once mainWindow() has returned a window.
    bool isStarted() const { return m_bStarted && m_pMainWindow; }
    quiravelSimulationSettings *settings() const { return m_pSettings; }
    QStackedLayout *stackedLayout() const { return m_pStackedLayout; }
    quiravelViewerWidget *viewer() const { return m_pViewer; }
    quiravelRenderViewControls *viewControls() const { return m_pViewControls; }
    quiravelInteractor *interactor() const { return m_pInteractor; }
    quiravelParameterHistogram *parameterHistogram() const { return m_pHistogram.get(); }
    quiravelRenderer *renderer() const { return m_pRenderer; }
    quiravelTimelineWidget *timeline() const { return m_pTimeline; }
    quiravelSequenceView *runList() const { return m_pRunList; }
    quiravelSettingsWidget *settingsView() const { return m_pSettingsView; }
    quiravelClusterView *clusterView() const { return m_pClusterView; }
    // Only in projects with the image view.
    quiravelSequencePlayer *player() const { return m_pPlayer; }

private:
    void failWithoutDevice(const QString &strStyleSheet);
    void buildDocksAndToolBar(QMainWindow *pWindow);
    void connectImageView(quiravelTimelineWidgetSP *pImageTimeline);

    QPointer<QMainWindow> m_pMainWindow;
    bool m_bFailed = false;
    bool m_bStarted = false;
    quiravelEnvironment *m_pEnvironment = nullptr;
    quiravelSimulationSettings *m_pSettings = nullptr;
    QStackedLayout *m_pStackedLayout = nullptr;
    QFrame *m_pFrame = nullptr;
    quiravelViewerWidget *m_pViewer = nullptr;
    quiravelRenderViewControls *m_pViewControls = nullptr;
    quiravelInteractor *m_pInteractor = nullptr;
    // Lives as long as the library: the environment holds references into it.
    std::unique_ptr<quiravelParameterHistogram> m_pHistogram;
    quiravelRenderer *m_pRenderer = nullptr;
    quiravelTimelineWidget *m_pTimeline = nullptr;
    quiravelSequencePlayer *m_pPlayer = nullptr;
    quiravelSequenceView *m_pRunList = nullptr;
    quiravelSettingsWidget *m_pSettingsView = nullptr;
    quiravelClusterView *m_pClusterView = nullptr;
};

// The process-wide start-up that the plug-in's operation runs.
quiravelStartup &quiravelProcessStartup();
