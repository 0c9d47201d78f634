#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QAction;
class QMainWindow;
class QToolBar;
class quiravelAnalysisClock;
class quiravelClusterView;
class quiravelEnvironment;
class quiravelShellCommand;
class quiravelViewerWidget;

// What the window gives out of the analysis: "Export results..." in the command tool bar, the
// commands "export DIR" and "picture PATH" (local socket only: they write files), and the status
// bar's word on where every picture and export went.
class quiravelExportActions : public QObject
{
    Q_OBJECT

public:
    // settingsPath gives the settings file of the project the window shows now.
    quiravelExportActions(quiravelEnvironment *pEnvironment, std::function<QString()> settingsPath,
                          QMainWindow *pWindow, quiravelViewerWidget *pViewer, quiravelClusterView *pClusterView,
                          QToolBar *pToolBar);

    QAction *exportAction() const { return m_pExportAction; }
    quiravelAnalysisClock *clock() const { return m_pClock; }

    // Writes the exports of the loaded project's last analysis into strDirectory.
    bool exportTo(const QString &strDirectory, QString *pError);

public Q_SLOTS:
    // Asks for a folder, then exports there.
    void exportInteractively();

private:
    void executeExport(quiravelShellCommand *pCommand);
    void executePicture(quiravelShellCommand *pCommand);
    void say(const QString &strText);

    quiravelEnvironment *m_pEnvironment;
    std::function<QString()> m_settingsPath;
    QPointer<QMainWindow> m_pWindow;
    QPointer<quiravelViewerWidget> m_pViewer;
    quiravelAnalysisClock *m_pClock;
    QAction *m_pExportAction = nullptr;
    int m_iTasksBefore = 0;
    bool m_bReused = false;
};
