#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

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
    quiravelExportActions(quiravelEnvironment *pEnvironment, const QString &strSettingsPath, QMainWindow *pWindow,
                          quiravelViewerWidget *pViewer, quiravelClusterView *pClusterView, QToolBar *pToolBar);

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
    QString m_strSettingsPath;
    QPointer<QMainWindow> m_pWindow;
    QPointer<quiravelViewerWidget> m_pViewer;
    quiravelAnalysisClock *m_pClock;
    QAction *m_pExportAction = nullptr;
    int m_iTasksBefore = 0;
    bool m_bReused = false;
};
