/*
 * Builds the menu bar of the main window and routes its entries. The file dialog and the recent
 * entries both end in openProject, which hands the path to the start-up object and then updates
 * the stored list of recent projects. The recent submenu is filled from that stored list: directly
 * when it is about to show, and through a queued call after an action has changed the list. The
 * window is held by a guarded pointer, and the slots that put a dialog on it check it first.
 */
#include "app/quiravelMainMenu.h"

#include "app/quiravelHelpDialog.h"
#include "app/quiravelStartup.h"
#include "app/quiravelUserSettings.h"

#include <QAction>
#include <QDir>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

QString projectWindowTitle(const QString &strSettingsPath)
{
    const QFileInfo info(strSettingsPath);
    const QString strFolder = info.absoluteDir().dirName();
    // A path of /data/run7/project.xml gives "run7/project.xml". A file directly in the root has
    // an empty folder name, so its name stands alone.
    const QString strName = strFolder.isEmpty() ? info.fileName() : strFolder + QLatin1Char('/') + info.fileName();
    return QObject::tr("Quiravel - %1").arg(strName);
}

quiravelMainMenu::quiravelMainMenu(quiravelStartup *pStartup, QMainWindow *pWindow)
    : QObject(pWindow)
    , m_pStartup(pStartup)
    , m_pWindow(pWindow)
{
    QMenuBar *pBar = pWindow->menuBar();

    QMenu *pFile = pBar->addMenu(tr("&File"));
    m_pOpenAction = pFile->addAction(tr("&Open Project..."));
    m_pOpenAction->setShortcut(QKeySequence::Open);
    m_pOpenAction->setShortcutContext(Qt::ApplicationShortcut);
    m_pOpenAction->setToolTip(tr("Open a project: its project.xml (Ctrl+O)"));
    connect(m_pOpenAction, &QAction::triggered, this, &quiravelMainMenu::chooseProject);
    m_pRecentMenu = pFile->addMenu(tr("Recent &Projects"));
    connect(m_pRecentMenu, &QMenu::aboutToShow, this, &quiravelMainMenu::updateRecentMenu);

    m_pViewMenu = pBar->addMenu(tr("&View"));
    // Takes only the docks that are direct children of the window at this moment, so they must be
    // added before the menu is constructed. Each toggle action belongs to its dock and follows the
    // dock's visibility.
    for (QDockWidget *pDock : pWindow->findChildren<QDockWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        QAction *pToggle = pDock->toggleViewAction();
        pToggle->setText(pDock->windowTitle().trimmed());
        m_pViewMenu->addAction(pToggle);
    }

    QMenu *pHelp = pBar->addMenu(tr("&Help"));
    m_pHelpAction = pHelp->addAction(tr("Help and &Shortcuts"));
    m_pHelpAction->setShortcut(QKeySequence::HelpContents);
    m_pHelpAction->setShortcutContext(Qt::ApplicationShortcut);
    connect(m_pHelpAction, &QAction::triggered, this, &quiravelMainMenu::showHelp);
    m_pAboutAction = pHelp->addAction(tr("&About Quiravel"));
    connect(m_pAboutAction, &QAction::triggered, this, &quiravelMainMenu::showHelp);

    // Fills the submenu once now, so that recentMenu() has entries even before aboutToShow has
    // fired.
    updateRecentMenu();
}

void quiravelMainMenu::chooseProject()
{
    if (!m_pWindow)
        return;
    const QStringList recent = recentProjects();
    const QString strStart = recent.isEmpty() ? QDir::homePath() : QFileInfo(recent.first()).absolutePath();
    const QString strPath = QFileDialog::getOpenFileName(m_pWindow, tr("Open Project"), strStart,
                                                         tr("Project settings (*.xml);;All files (*)"), nullptr,
                                                         QFileDialog::DontUseNativeDialog);
    if (!strPath.isEmpty())
        openProject(strPath);
}

bool quiravelMainMenu::openProject(const QString &strSettingsPath)
{
    // One absolute, cleaned spelling per file: "a/../p/project.xml" and "p/project.xml" become the
    // same entry, and the existence test below does not depend on how the path was typed.
    const QString strPath = QDir::cleanPath(QFileInfo(strSettingsPath).absoluteFilePath());
    QString strError;
    if (m_pStartup->openProject(strPath, &strError)) {
        addRecentProject(strPath);
        refreshRecentMenuLater();
        return true;
    }
    // A project that is gone leaves the list; one that is only busy or broken stays.
    if (!QFileInfo::exists(strPath)) {
        removeRecentProject(strPath);
        refreshRecentMenuLater();
    }
    if (!strError.isEmpty() && m_pWindow)
        QMessageBox::warning(m_pWindow, tr("Open Project"), strError);
    return false;
}

void quiravelMainMenu::updateRecentMenu()
{
    m_pRecentMenu->clear();
    const QStringList recent = recentProjects();
    for (int i = 0; i < recent.size(); ++i) {
        const QString strPath = recent.at(i);
        // The first entry reads "&1 <path>", which makes the digit its key. The path is inserted
        // last, so a "%1" inside it is not taken for a place marker.
        QAction *pAction = m_pRecentMenu->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(strPath));
        pAction->setData(strPath);
        // The path is captured by value because the local list is gone by the time the entry is
        // triggered.
        connect(pAction, &QAction::triggered, this, [this, strPath] { openProject(strPath); });
    }
    if (recent.isEmpty())
        m_pRecentMenu->addAction(tr("(none)"))->setEnabled(false);
    m_pRecentMenu->addSeparator();
    QAction *pClear = m_pRecentMenu->addAction(tr("&Clear List"));
    pClear->setEnabled(!recent.isEmpty());
    connect(pClear, &QAction::triggered, this, [this] {
        clearRecentProjects();
        refreshRecentMenuLater();
    });
}

void quiravelMainMenu::refreshRecentMenuLater()
{
    // The action that asked may be one of the entries about to be replaced.
    QMetaObject::invokeMethod(this, &quiravelMainMenu::updateRecentMenu, Qt::QueuedConnection);
}

void quiravelMainMenu::showHelp()
{
    if (m_pWindow)
        quiravelHelpDialog::showHelp(m_pWindow);
}
