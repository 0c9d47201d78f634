#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QAction;
class QMainWindow;
class QMenu;
class quiravelStartup;

// "Quiravel - <project folder>/<settings file>": the window title that names the project.
QString projectWindowTitle(const QString &strSettingsPath);

// The main window's menu bar: File (open a project, recent projects), View (the docks) and Help
// (the About/Help box).
class quiravelMainMenu : public QObject
{
    Q_OBJECT

public:
    quiravelMainMenu(quiravelStartup *pStartup, QMainWindow *pWindow);

    QAction *openAction() const { return m_pOpenAction; }
    QMenu *recentMenu() const { return m_pRecentMenu; }
    QMenu *viewMenu() const { return m_pViewMenu; }
    QAction *helpAction() const { return m_pHelpAction; }
    QAction *aboutAction() const { return m_pAboutAction; }

public Q_SLOTS:
    // Asks for a project.xml and opens it.
    void chooseProject();
    // Opens the project as the command channel's load would load it; says why when it cannot.
    bool openProject(const QString &strSettingsPath);
    // The recent projects as entries of the File menu.
    void updateRecentMenu();
    void showHelp();

private:
    void refreshRecentMenuLater();

    quiravelStartup *m_pStartup;
    QPointer<QMainWindow> m_pWindow;
    QAction *m_pOpenAction = nullptr;
    QMenu *m_pRecentMenu = nullptr;
    QMenu *m_pViewMenu = nullptr;
    QAction *m_pHelpAction = nullptr;
    QAction *m_pAboutAction = nullptr;
};
