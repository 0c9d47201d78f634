/*
 * Hands the results of an analysis out of the window through a folder dialog, two registered
 * commands and status bar messages. The dialog and the export command both end in exportTo, which
 * collects the data, adds what this object tracked about the analysis, and writes it. The tracking
 * runs on signals: a directory change resets it, the classifier's progress feeds the clock, and a
 * finished classification closes it. The command handlers report their outcome to the caller
 * through finish, with the error text as the result when they fail.
 */
#include "quiravelExportActions.h"

#include "app/quiravelClusterView.h"
#include "app/quiravelShellCommand.h"
#include "app/quiravelShellCommandOptions.h"
#include "data/quiravelAnalysisClock.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelResultsExport.h"
#include "render/quiravelViewerWidget.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QStatusBar>
#include <QToolBar>

namespace {

constexpr int kMessageMs = 15000;

// The result has to be set before the signal goes out, because directly connected receivers run
// inside the emit and would otherwise read an unset result.
void finish(quiravelShellCommand *pCommand, bool bSuccess, const QVariant &result)
{
    pCommand->setResult(result);
    Q_EMIT pCommand->finished(bSuccess);
}

} // namespace

// The window becomes the QObject parent, so this object is destroyed with it, and the clock goes
// along as a child of this object.
quiravelExportActions::quiravelExportActions(quiravelEnvironment *pEnvironment, std::function<QString()> settingsPath,
                                             QMainWindow *pWindow, quiravelViewerWidget *pViewer,
                                             quiravelClusterView *pClusterView, QToolBar *pToolBar)
    : QObject(pWindow)
    , m_pEnvironment(pEnvironment)
    , m_settingsPath(std::move(settingsPath))
    , m_pWindow(pWindow)
    , m_pViewer(pViewer)
    , m_pClock(new quiravelAnalysisClock(this))
{
    // The step times of the summary: each load's analysis, from its start to its clusters.
    quiravelDataClassifier *pClassifier = pEnvironment->classifier();
    connect(pEnvironment, &quiravelEnvironment::directoryChanged, this, [this, pClassifier] {
        m_pClock->clear();
        // Keeps the classifier's task count at the moment the directory changes, as the baseline
        // for the reuse check below.
        m_iTasksBefore = pClassifier->tasksStarted();
    });
    connect(pClassifier, &quiravelDataClassifier::progressChanged, m_pClock, &quiravelAnalysisClock::progress);
    connect(pClassifier, &quiravelDataClassifier::classificationFinished, this, [this, pClassifier] {
        m_pClock->finish();
        // Stored results count as reused when no task has started since the directory changed.
        // With a count of 4 at the change, 4 at the end gives true and 6 gives false.
        m_bReused = pClassifier->tasksStarted() == m_iTasksBefore;
    });

    // Without a tool bar there is no action and exportAction() stays null, but the commands
    // further down are registered all the same.
    if (pToolBar) {
        m_pExportAction = new QAction(tr("Export results..."), this);
        // A tool bar button drops the dots of the action's text: it opens a dialog all the same.
        m_pExportAction->setIconText(m_pExportAction->text());
        m_pExportAction->setToolTip(tr("Write the clusters, segments, runs and distances as CSV, NumPy and JSON files"));
        connect(m_pExportAction, &QAction::triggered, this, &quiravelExportActions::exportInteractively);
        pToolBar->addAction(m_pExportAction);
    }

    // Both views share these two handlers, so a picture is reported in the same words whichever
    // view saved it.
    const auto said = [this](const QString &strPath) { say(tr("Picture saved to %1").arg(strPath)); };
    const auto notSaid = [this](const QString &strPath, const QString &strWhy) {
        say(tr("Picture not saved to %1: %2").arg(strPath, strWhy));
    };
    if (pViewer) {
        connect(pViewer, &quiravelViewerWidget::pictureSaved, this, said);
        connect(pViewer, &quiravelViewerWidget::pictureNotSaved, this, notSaid);
    }
    if (pClusterView) {
        connect(pClusterView, &quiravelClusterView::pictureSaved, this, said);
        connect(pClusterView, &quiravelClusterView::pictureNotSaved, this, notSaid);
    }

    // They write files wherever they are told: only this user's local socket may ask.
    quiravelShellCommandOptions options;
    options.setOption(QStringLiteral("path"), QVariant());
    options.setLocalOnly(true);
    // The environment may outlive the window: a command after the window has gone says so.
    const QPointer<quiravelExportActions> pThis(this);
    // Turns a member function into a command handler. The handler captures the guarded pointer by
    // value instead of this, so it can tell when the object has gone and still finish the command.
    const auto carryOut = [pThis](void (quiravelExportActions::*execute)(quiravelShellCommand *)) {
        return [pThis, execute](quiravelShellCommand *pCommand) {
            if (pThis)
                (pThis.data()->*execute)(pCommand);
            else
                finish(pCommand, false, tr("the window is closed"));
        };
    };
    pEnvironment->registerCommand(QStringLiteral("export"), options, carryOut(&quiravelExportActions::executeExport));
    pEnvironment->registerCommand(QStringLiteral("picture"), options, carryOut(&quiravelExportActions::executePicture));
}

// Returns false with the reason in pError when collecting fails, and in that case the writer is
// not reached.
bool quiravelExportActions::exportTo(const QString &strDirectory, QString *pError)
{
    quiravelExportInput input;
    if (!collectResultsExport(*m_pEnvironment, input, pError))
        return false;
    // An empty std::function throws when it is called, so it is tested first; without one the
    // settings path stays empty.
    const QString strSettings = m_settingsPath ? QFileInfo(m_settingsPath()).absoluteFilePath() : QString();
    // The project is named after the folder that holds the settings file: /data/study/a.ini gives
    // "study".
    input.project = strSettings.isEmpty() ? QString() : QFileInfo(QFileInfo(strSettings).absolutePath()).fileName();
    input.settingsPath = strSettings;
    input.program = QStringLiteral("quiravel");
    input.version = QStringLiteral(QUIRAVEL_VERSION);
    input.storedResultsReused = m_bReused;
    input.stepTimes = m_pClock->steps();
    return writeResultsExport(strDirectory, input, pError);
}

void quiravelExportActions::exportInteractively()
{
    const QString strDirectory = QFileDialog::getExistingDirectory(m_pWindow, tr("Export results"),
                                                                   m_pEnvironment->getDirectory());
    // An empty string means that the dialog was cancelled, which is not an error and gets no
    // message.
    if (strDirectory.isEmpty())
        return;
    QString strError;
    if (exportTo(strDirectory, &strError))
        say(tr("Results exported to %1").arg(QDir::cleanPath(strDirectory)));
    else
        say(tr("Results not exported: %1").arg(strError));
}

// Every path through here calls finish exactly once, so the caller always gets an answer.
void quiravelExportActions::executeExport(quiravelShellCommand *pCommand)
{
    QString strError = commandPathProblem(pCommand);
    if (!strError.isEmpty()) {
        finish(pCommand, false, strError);
        return;
    }
    const QString strDirectory =
        resolveCommandPath(commandPathArgument(pCommand), m_pEnvironment->getDirectory(), &strError);
    // An empty directory means the path could not be resolved and strError says why. The short
    // circuit then keeps exportTo from running with an empty path.
    if (strDirectory.isEmpty() || !exportTo(strDirectory, &strError)) {
        finish(pCommand, false, strError);
        return;
    }
    say(tr("Results exported to %1").arg(strDirectory));
    finish(pCommand, true, true);
}

void quiravelExportActions::executePicture(quiravelShellCommand *pCommand)
{
    QString strError = commandPathProblem(pCommand);
    if (!strError.isEmpty()) {
        finish(pCommand, false, strError);
        return;
    }
    QString strPath = resolveCommandPath(commandPathArgument(pCommand), m_pEnvironment->getDirectory(), &strError);
    // A folder would become "folder.png" beside it, not a picture in it.
    if (!strPath.isEmpty() && QFileInfo(strPath).isDir()) {
        finish(pCommand, false, tr("%1 is a folder: name the picture's file").arg(strPath));
        return;
    }
    // Only a name without a suffix is completed: "shot" becomes "shot.png", while "shot.jpg" stays
    // as it is.
    if (!strPath.isEmpty() && QFileInfo(strPath).suffix().isEmpty())
        strPath += QStringLiteral(".png");
    // m_pViewer is a QPointer, so it is null both when no viewer was given and when the viewer has
    // been destroyed since.
    if (strPath.isEmpty() || !m_pViewer || !m_pViewer->savePicture(strPath, &strError)) {
        if (!m_pViewer)
            strError = tr("there is no 3D view");
        // An unresolved path is empty, so the message then stands alone instead of following a
        // bare colon.
        finish(pCommand, false, strPath.isEmpty() ? strError : QStringLiteral("%1: %2").arg(strPath, strError));
        return;
    }
    say(tr("Picture saved to %1").arg(strPath));
    finish(pCommand, true, true);
}

void quiravelExportActions::say(const QString &strText)
{
    // The window pointer is guarded as well, so a message that comes after the window has gone is
    // dropped.
    if (m_pWindow)
        m_pWindow->statusBar()->showMessage(strText, kMessageMs);
}
