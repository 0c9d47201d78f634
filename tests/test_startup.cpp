/*
 * Runs start-up against small projects written to a temporary folder and checks the built plug-in
 * binary at the end. The fixture tests write a settings file or a whole ensemble, call
 * mainWindow() on a quiravelStartup, and reach the window, environment, views and command server
 * through its getters. They then drive these by tool-bar actions, signals or server command lines
 * and compare what the other side shows. Loads and mode switches finish through the event loop, so
 * spies and timed polls stand between a step and its check. Where a test cleans up by hand, the
 * window goes before its environment; the last test leaves both to tearDown().
 */
#include "app/quiravelLibrary.h"
#include "app/quiravelMainWindowPointer.h"
#include "app/quiravelSequencePlayer.h"
#include "app/quiravelClusterView.h"
#include "app/quiravelExportActions.h"
#include "app/quiravelFavoritesDialog.h"
#include "app/quiravelPreferencesDialog.h"
#include "app/quiravelProgressDisplay.h"
#include "app/quiravelSequenceView.h"
#include "app/quiravelServer.h"
#include "app/quiravelShell.h"
#include "app/quiravelShellCommand.h"
#include "app/quiravelSettingsWidget.h"
#include "app/quiravelStartup.h"
#include "app/quiravelTimelineWidget.h"
#include "app/quiravelTimelineWidgetSP.h"
#include "app/quiravelUserSettings.h"
#include "app/quiravelWaitWindow.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataTask.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelParameterHistogram.h"
#include "data/quiravelSimulationSettings.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelRenderViewControls.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelViewerWidget.h"
#include "quiravelCudaTesting.h"
#include "support/quiravelClusterTestSupport.h"
#include "support/quiravelCudaTestSupport.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelViewerTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QStatusBar>
#include <QGraphicsLinearLayout>
#include <QLayout>
#include <QLocalServer>
#include <QSignalSpy>
#include <QMovie>
#include <QSlider>
#include <QOpenGLContext>
#include <QMainWindow>
#include <QMessageBox>
#include <QPluginLoader>
#include <QProcess>
#include <QSettings>
#include <QStackedLayout>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <cctype>
#include <functional>
#include <cmath>

namespace {

// Keeps the tests apart: the project folder belongs to one test, while the command channel, the
// user settings and the environment variables are shared by the process and have to be reset
// around it.
class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A built window takes a port and a socket. On a channel still held by another window,
        // start-up would add a note to the status bar and leave the server without commands, as
        // the second-window test shows.
        useNextTestCommandChannel();
        // No mode remembered from an earlier test.
        quiravelUserSettings()->clear();
    }
    void TearDown() override
    {
        // Environment variables last as long as the process. GoogleTest calls TearDown() also
        // after a fatal failure in the test body, so a forced device or renderer setting does not
        // reach the next test.
        qunsetenv("QUIRAVEL_CUDA_DEVICES");
        qunsetenv("QUIRAVEL_GL_RENDERER");
    }

    // The sample count written to the settings and the folders made are independent, so a test can
    // ask for 3 runs and create just 0 and 2. Folders are named by run number, the frame count is
    // fixed at 10, and the path of the settings file comes back for mainWindow().
    QString makeProject(int iSamples, const QList<int> &folders, bool bImageView = false)
    {
        for (int i : folders)
            QDir(project.path()).mkpath(QString::number(i));
        return writeSettingsFile(project.path(), iSamples, 10, bImageView);
    }

    // Builds the project's window and shows it on the screen.
    void showWindow(quiravelStartup &startup, QMainWindow *&pWindow)
    {
        // The window goes out through a reference because the ASSERT macros need a function that
        // returns void. A fatal failure leaves just this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        pWindow = startup.mainWindow(project.filePath(QStringLiteral("project.xml")), project.path());
        ASSERT_NE(pWindow, nullptr);
        pWindow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pWindow));
    }

    // GoogleTest makes a new fixture object for each test, so the folder starts empty and is
    // deleted together with its runs when the test ends.
    QTemporaryDir project;
};

// Starts a load with start and waits until its analysis is over and the views have followed;
// false when the analysis did not end.
bool waitForLoad(quiravelEnvironment &environment, const std::function<void()> &start)
{
    // The spy is connected before start runs, so that no emission can slip by between the start of
    // the load and the wait.
    QSignalSpy finished(environment.classifier(), &quiravelDataClassifier::classificationFinished);
    start();
    // wait() counts signals that arrive after it is called, so start has to return before the
    // analysis ends. waitForAnalysis() is reached when the signal came within 60 seconds; after a
    // timeout the result is false without a second wait.
    const bool bFinished = finished.wait(60000) && waitForAnalysis(environment);
    // Handling one event can post another, for example when a view reacts to a signal by asking
    // for a new layout. Several passes let such chains run out before the caller looks at the
    // views.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    return bFinished;
}

QString pluginPath()
{
    // The path points at the shared library in the build's output folder under its Linux file
    // name, so the plug-in tests load the built binary and not code linked into the test.
    return QDir(quiravelBinDir()).filePath(QStringLiteral("libquiravel.so"));
}

} // namespace

TEST_F(StartupTest, BuildsTheWindowOnceWithViewsDisabled)
{
    // OpenGL drawn by a graphics card: the start is in "3D OpenGL".
    qputenv("QUIRAVEL_GL_RENDERER", "NVIDIA GeForce RTX 3060/PCIe/SSE2");
    // Two samples and the folders 0 and 1 agree, so the run-folder check passes. The folders hold
    // no data; building the window does not need any.
    const QString strSettings = makeProject(2, {0, 1});
    quiravelStartup startup;
    QMainWindow *pWindow = startup.mainWindow(strSettings, project.path());
    ASSERT_NE(pWindow, nullptr);
    // The title names the project.
    EXPECT_EQ(pWindow->windowTitle(),
              QStringLiteral("Quiravel - %1/project.xml").arg(QDir(project.path()).dirName()));
    EXPECT_EQ(pWindow->size(), QSize(1280, 768));
    EXPECT_FALSE(pWindow->styleSheet().isEmpty());

    quiravelEnvironment *pEnv = startup.environment();
    ASSERT_NE(pEnv, nullptr);
    EXPECT_EQ(pEnv->getNumberOfSamples(), 2);
    EXPECT_EQ(pEnv->getNumberOfFrames(), 10);
    EXPECT_EQ(pEnv->loadPath(), project.path());
    // Building the window reads the settings, so the counts above are known, but no data has been
    // loaded yet. The favourites already have one flag per sample, both unset.
    EXPECT_FALSE(pEnv->isReady());
    EXPECT_EQ(pEnv->favorites(), QList<bool>({false, false}));
    EXPECT_TRUE(pEnv->server()->tcpServer()->isListening());
    // No sampled values: the histograms read empty.
    EXPECT_TRUE(pEnv->parameterRunValues().isEmpty());
    EXPECT_TRUE(pEnv->parameterTitles().isEmpty());

    // The docks in their order, their views disabled; the command tool bar hidden.
    QStringList titles;
    // The titles are collected in the order findChildren() gives and compared as a list, so a
    // change in the order the docks are created fails the test as much as a changed title. The two
    // blanks on either side of each title are part of the text.
    for (QDockWidget *pDock : pWindow->findChildren<QDockWidget *>()) {
        titles.append(pDock->windowTitle());
        EXPECT_FALSE(pDock->widget()->isEnabled()) << pDock->windowTitle().toStdString();
    }
    EXPECT_EQ(titles,
              QStringList({"  Timeline  ", "  Sequences  ", "  Settings  ", "  Clusters  ", "  Parameter space  "}));
    QToolBar *pToolBar = pWindow->findChild<QToolBar *>();
    ASSERT_NE(pToolBar, nullptr);
    EXPECT_TRUE(pToolBar->isHidden());
    QStringList actions;
    // Separators and actions without a text are left out, so the list holds the named actions in
    // tool-bar order. This project has image view off, hence no "2D Images" among them.
    for (QAction *pAction : pToolBar->actions())
        if (!pAction->isSeparator() && !pAction->text().isEmpty())
            actions.append(pAction->text());
    EXPECT_EQ(actions,
              QStringList({"3D OpenGL", "3D Cuda", "Parameters", "Preferences", "Favorites", "Export results..."}));
    EXPECT_EQ(startup.stackedLayout()->count(), 1);

    // The render-mode machine enters the OpenGL state once the event loop runs.
    QAction *pOpenGL = pToolBar->actions().at(0);
    // Positions 0 and 1 rest on the mode actions standing first in the tool bar, with nothing
    // unnamed before them. An action inserted ahead of them would make the code below trigger the
    // wrong one.
    QAction *pCuda = pToolBar->actions().at(1);
    // The renderer's own start mode is CUDA; the machine switches it.
    quiravelRenderer *pRenderer = startup.renderer();
    ASSERT_NE(pRenderer, nullptr);
    EXPECT_EQ(startup.viewer()->rendererIndex(pRenderer), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pOpenGL->isChecked(); }, 2000));
    EXPECT_EQ(pRenderer->requestedRenderMode(), quiravelRenderer::RenderModeOpenGL);
    pCuda->trigger();
    // The checked states may follow trigger() through the event loop, so they are polled for up to
    // 2 seconds. Both are tested in one condition, because a moment with both actions checked is
    // not yet the finished switch.
    EXPECT_TRUE(QTest::qWaitFor([&] { return pCuda->isChecked() && !pOpenGL->isChecked(); }, 2000));
    EXPECT_EQ(pRenderer->requestedRenderMode(), quiravelRenderer::RenderModeCuda);
    pOpenGL->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pRenderer->requestedRenderMode() == quiravelRenderer::RenderModeOpenGL; }, 2000));

    // A second call builds nothing.
    EXPECT_EQ(startup.mainWindow(strSettings, QString()), pWindow);
    // The repeated call even passes an empty data directory. Getting the same window and
    // environment back shows that the arguments of a later call do not rebuild or reset anything.
    EXPECT_EQ(startup.environment(), pEnv);

    // The first finished analysis enables the views and shows the tool bar.
    pEnv->enableElementsAfterCalculation();
    // Both methods are called by hand in place of a finished analysis, which spares the test from
    // writing any run data.
    pEnv->showStatusBar();
    for (QDockWidget *pDock : pWindow->findChildren<QDockWidget *>())
        EXPECT_TRUE(pDock->widget()->isEnabled());
    // isHidden() reads the widget's own state. isVisible() would be false here whatever the tool
    // bar does, because the main window itself is not shown in this test.
    EXPECT_FALSE(pToolBar->isHidden());
    // The environment is not a child of the window, so each needs its own delete. The window goes
    // first because its views and signal connections work on the environment.
    delete pWindow;
    delete pEnv;
}

TEST_F(StartupTest, TheVolumeViewIsTheViewerAboveItsButtons)
{
    const QString strSettings = makeProject(2, {0, 1});
    // Opening for writing is enough to create an empty run.xml; the file closes when the object
    // leaves the loop body. The search for run 1 further down depends on setDirectory() finding
    // these folders.
    for (const char *pRun : {"0", "1"}) {
        QFile file(project.filePath(QStringLiteral("%1/run.xml").arg(QLatin1String(pRun))));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    quiravelCurrentDirectoryGuard guard;
    quiravelStartup startup;
    QMainWindow *pWindow = startup.mainWindow(strSettings, project.path());
    ASSERT_NE(pWindow, nullptr);
    quiravelEnvironment *pEnv = startup.environment();
    quiravelViewerWidget *pViewer = startup.viewer();
    quiravelRenderViewControls *pControls = startup.viewControls();
    ASSERT_NE(pViewer, nullptr);
    ASSERT_NE(pControls, nullptr);

    // Page 0: the viewer, then the button row, every button disabled until the first analysis.
    auto *pPage = qobject_cast<QVBoxLayout *>(startup.stackedLayout()->widget(0)->layout());
    ASSERT_NE(pPage, nullptr);
    ASSERT_EQ(pPage->count(), 2);
    // An item of a box layout holds either a widget or a nested layout. The viewer is therefore
    // asked for with widget(), and the button row with layout().
    EXPECT_EQ(pPage->itemAt(0)->widget(), pViewer);
    EXPECT_EQ(pPage->itemAt(1)->layout(), pControls->buttonRow());
    // The list is kept for the whole test: the same nine buttons are checked as disabled, later as
    // enabled, and one of them is clicked to zoom.
    const QList<QToolButton *> buttons = startup.stackedLayout()->widget(0)->findChildren<QToolButton *>();
    EXPECT_EQ(buttons.size(), 9);
    for (QToolButton *pButton : buttons)
        EXPECT_FALSE(pButton->isEnabled());
    EXPECT_EQ(pViewer->interactorIndex(startup.interactor()), 0);
    // Qt applies the default format to contexts created after it was set. It is looked at before
    // the window is shown, and the context that showing creates is compared at the end of the
    // test.
    EXPECT_EQ(QSurfaceFormat::defaultFormat().profile(), QSurfaceFormat::CompatibilityProfile);

    // No box that only says to wait: the status bar shows the analysis' progress. The first
    // analysis enables the buttons.
    EXPECT_TRUE(pViewer->waitWindow()->isHidden());
    ASSERT_NE(startup.progressDisplay(), nullptr);
    EXPECT_EQ(startup.progressDisplay()->parentWidget(), pWindow->statusBar());
    EXPECT_FALSE(startup.progressDisplay()->isShowingProgress());
    pEnv->enableElementsAfterCalculation();
    pEnv->showStatusBar();
    EXPECT_TRUE(pViewer->waitWindow()->isHidden());
    for (QToolButton *pButton : buttons)
        EXPECT_TRUE(pButton->isEnabled());

    // The camera buttons and Ctrl+H reach the interactor, and through the viewer the environment.
    const QMatrix4x4 home = pEnv->getModelViewMatrix();
    // The button is found by its tool tip, trailing blank included. If that text changes, nothing
    // is clicked, the matrix stays equal to the one saved as home, and the next check fails.
    for (QToolButton *pButton : buttons)
        if (pButton->toolTip() == QStringLiteral("Zoom In: PLUS Key "))
            pButton->click();
    EXPECT_NE(pEnv->getModelViewMatrix(), home);
    // The matrix has to return exactly to the value saved before the zoom, so the viewer's signal
    // must be connected all the way to the environment and not just move the camera locally.
    emit pViewer->changeViewPointFromButtonsSignal(1);
    EXPECT_EQ(pEnv->getModelViewMatrix(), home);

    // Ctrl+D toggles the shown run's favourite in the environment; its changes reach the bookmark.
    pEnv->setDirectory(project.path());
    // Runs whatever setDirectory() left in the event queue before the ensemble is searched.
    QCoreApplication::processEvents();
    // A position in the ensemble need not equal the run's number, so run 1 is looked up by number
    // and its position passed on. The value -1 stays when no run matches, and the assertion below
    // stops the test before it is used as an index.
    int iRunOne = -1;
    for (int i = 0; i < pEnv->dataModel()->ensemble().sequences.size(); ++i)
        if (pEnv->sequenceNumber(i) == 1)
            iRunOne = i;
    ASSERT_GE(iRunOne, 0);
    pEnv->setCurrentSequenceIndex(iRunOne);
    emit pViewer->favoritesButtonShortcutSignal();
    // The project has two samples, so the list has two flags and the second belongs to run 1,
    // which was made current just before.
    EXPECT_EQ(pEnv->favorites(), QList<bool>({false, true}));
    // QIcon has no comparison operator. Both states are drawn at the same size of 22 by 22 pixels
    // and compared as images.
    const auto icon = [&] { return pControls->bookmarkButton()->icon().pixmap(22, 22).toImage(); };
    const QImage on = icon();
    // The signal is emitted directly, so the connection to the bookmark is tested apart from the
    // toggle: 0 has to give a different picture from the one after the toggle, and 1 has to bring
    // that picture back.
    emit pEnv->favoritesButtonChangeSignalFromChange(0);
    EXPECT_NE(icon(), on);
    emit pEnv->favoritesButtonChangeSignalFromChange(1);
    EXPECT_EQ(icon(), on);

    // Shown, the viewer draws with a compatibility context.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        pWindow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pWindow));
        // The viewer has no context until Qt has set it up for drawing, which can come after the
        // window is exposed. The pointer is therefore tested first and polled for up to 5 seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return pViewer->context() && pViewer->context()->isValid(); }, 5000));
        EXPECT_EQ(pViewer->context()->format().profile(), QSurfaceFormat::CompatibilityProfile);
    }
    delete pWindow;
    delete pEnv;
}

TEST_F(StartupTest, ParameterHistogramsReachTheEnvironment)
{
    // The three numbers start with the run count and the frame count: 3 runs of 2 frames. The run
    // count reappears below as the number of sampled values.
    const quiravelEnsembleSpec spec = smallEnsemble(project.path(), 3, 2, 2);
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    quiravelStartup startup;
    QMainWindow *pWindow = startup.mainWindow(project.filePath("project.xml"), project.path());
    ASSERT_NE(pWindow, nullptr);
    const quiravelEnvironment *pEnv = startup.environment();
    EXPECT_EQ(pEnv->parameterRunValues().value("viscosity").size(), 3);
    EXPECT_EQ(pEnv->parameterBinCounts().value("buoyancy").size(), 10);
    EXPECT_EQ(pEnv->parameterTitles().value("viscosity"), QStringLiteral("Viscosity (viscosity)"));
    // The minimums are ordered by attribute index. Index 1 is "buoyancy", as the next line checks,
    // so 0.5 is its minimum and 0.0 that of "viscosity".
    EXPECT_EQ(pEnv->parameterMinimums(), QList<float>({0.0f, 0.5f}));
    EXPECT_EQ(pEnv->parameterAttributeIndex().value("buoyancy"), 1);
    // The addresses are compared, not the contents: the environment hands out the histogram's own
    // container. A change made by the histogram is visible through the environment at once,
    // without a copy to refresh.
    EXPECT_EQ(&pEnv->parameterRunValues(), &startup.parameterHistogram()->runValues());
    delete pWindow;
    delete pEnv;
}

TEST_F(StartupTest, EveryLoadReadsTheParametersAgain)
{
    // A run table without run 1's row: the log says so, the user adds the row and loads again.
    quiravelEnsembleSpec spec = smallEnsemble(project.path(), 3, 2, 8);
    spec.format = quiravelEnsembleFormat::Vdb;
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    QFile table(project.filePath("runs.csv"));
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    const QByteArray whole = table.readAll();
    table.close();
    QList<QByteArray> lines = whole.split('\n');
    ASSERT_TRUE(lines.at(2).startsWith("1,")) << whole.constData();
    lines.removeAt(2);
    // Truncate matters when the new text is shorter than the old one. Closing the file flushes it,
    // so the load that follows reads the complete table.
    const auto writeTable = [&](const QByteArray &text) {
        ASSERT_TRUE(table.open(QIODevice::WriteOnly | QIODevice::Truncate));
        table.write(text);
        table.close();
    };
    writeTable(lines.join('\n'));

    quiravelStartup startup;
    QMainWindow *pWindow = startup.mainWindow(project.filePath("project.xml"), project.path());
    ASSERT_NE(pWindow, nullptr);
    quiravelEnvironment *pEnv = startup.environment();
    // Ends at the classifier's finished signal, which is late enough for the parameter values read
    // below. The spy is local, so a signal from the first load cannot satisfy the wait of the
    // second.
    const auto load = [&] {
        QSignalSpy finished(pEnv->classifier(), &quiravelDataClassifier::classificationFinished);
        pEnv->setDirectory(project.path());
        ASSERT_TRUE(finished.wait(60000));
    };
    load();
    const QList<float> before = pEnv->parameterRunValues().value("viscosity");
    // The list keeps one place per run although a row is missing. Run 1 reads as not-a-number at
    // index 1, and run 2 stays at index 2 instead of moving up.
    ASSERT_EQ(before.size(), 3);
    EXPECT_TRUE(std::isnan(before.at(1)));

    writeTable(whole);
    load();
    const QList<float> after = pEnv->parameterRunValues().value("viscosity");
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after.at(1), float(whole.split('\n').at(2).split(',').at(1).toDouble()));
    // Run 2 had its row in both tables, so its value must be the same before and after the repair.
    EXPECT_EQ(after.at(2), before.at(2));
    delete pWindow;
    delete pEnv;
}

// A second window on the machine finds the first one's port and socket taken: it says so in its
// status bar and its log, with both names, and the first window keeps its channel.
TEST_F(StartupTest, ASecondWindowSaysThatTheCommandChannelIsTaken)
{
    const QString strSettings = makeProject(1, {0});
    quiravelStartup first;
    QMainWindow *pFirst = first.mainWindow(strSettings, project.path());
    ASSERT_NE(pFirst, nullptr);
    // Other notes may be there (the start mode on software OpenGL), not this one.
    const auto saysTaken = [](QMainWindow *pWindow) {
        if (QStatusBar *pStatus = pWindow->findChild<QStatusBar *>())
            for (QLabel *pLabel : pStatus->findChildren<QLabel *>())
                if (pLabel->text().contains(QStringLiteral("Command channel taken")))
                    return true;
        // Also reached when the window has no status bar or no labels, so a window that says
        // nothing at all counts as not reporting a taken channel.
        return false;
    };
    EXPECT_FALSE(saysTaken(pFirst)) << "nothing to say while the channel is free";

    // The capture begins after the first window is built, so a matching log entry below has to
    // come from the second one.
    quiravelLogCapture log;
    quiravelStartup second;
    QMainWindow *pSecond = second.mainWindow(strSettings, project.path());
    ASSERT_NE(pSecond, nullptr);
    // The text is taken from the server once, checked for its parts, and then searched for in the
    // log and among the labels. This way all three places must carry the same wording.
    const QString strText = second.environment()->server()->unavailableText();
    for (const QString &strPart : {QStringLiteral("Command channel taken"), QString::number(quiravelServerPort()),
                                   QStringLiteral("\"%1\"").arg(quiravelServerSocketName()),
                                   QStringLiteral("this window takes no commands")})
        EXPECT_TRUE(strText.contains(strPart)) << strText.toStdString() << " lacks " << strPart.toStdString();
    EXPECT_TRUE(log.contains(strText));
    QStatusBar *pStatus = pSecond->findChild<QStatusBar *>();
    ASSERT_NE(pStatus, nullptr);
    QStringList shown;
    for (QLabel *pLabel : pStatus->findChildren<QLabel *>())
        shown.append(pLabel->text());
    EXPECT_TRUE(shown.contains(strText)) << shown.join('|').toStdString();
    // Both ends of the first window's channel are checked, since the second start could have
    // disturbed the port or the socket independently.
    EXPECT_TRUE(first.environment()->server()->tcpServer()->isListening());
    EXPECT_TRUE(first.environment()->server()->localServer()->isListening());

    delete pSecond;
    delete second.environment();
    delete pFirst;
    delete first.environment();
}

TEST_F(StartupTest, NoDeviceShowsTheBoxAndNeverReadsTheSettings)
{
    // With this value start-up behaves as if no usable device were present, whatever hardware the
    // machine has.
    qputenv("QUIRAVEL_CUDA_DEVICES", "0");
    const QString strSettings = makeProject(1, {0});
    quiravelLogCapture log;
    // The message box is modal and holds up mainWindow() until it is closed. The answerer has to
    // exist before the call, or the test would hang there.
    quiravelModalAnswerer answerer;
    quiravelStartup startup;
    EXPECT_EQ(startup.mainWindow(strSettings, project.path()), nullptr);
    EXPECT_EQ(answerer.answered(), 1);
    ASSERT_EQ(answerer.texts().size(), 1);
    EXPECT_EQ(answerer.texts().at(0), QStringLiteral("The graphics driver could not find compatible graphics hardware!\n"
                                                     "Please check if CUDA is supported on your machine.\n\n"
                                                     "The application will be closed."));
    EXPECT_TRUE(log.contains("ERROR: The graphics driver could not find compatible graphics hardware. Please check if "
                             "CUDA is supported on your machine."));
    // The missing log line fixes the order: the device check comes before the settings are read.
    // The run-folder test further down expects this same line, because its start gets past that
    // point.
    EXPECT_FALSE(log.contains("SIMULATION SETTINGS"));
    EXPECT_EQ(startup.settings(), nullptr);
    // The environment and its server objects exist even after the failed start, but nothing
    // listens on the port.
    EXPECT_FALSE(startup.environment()->server()->tcpServer()->isListening());
    // A failed start-up stays failed.
    qunsetenv("QUIRAVEL_CUDA_DEVICES");
    // The variable that caused the failure has been removed by now and the result is still null,
    // so the outcome of the first call is kept and the device check is not tried again on this
    // object.
    EXPECT_EQ(startup.mainWindow(strSettings, project.path()), nullptr);
}

TEST_F(StartupTest, MissingSettingsFileFailsWithoutABox)
{
    quiravelLogCapture log;
    quiravelModalAnswerer answerer;
    quiravelStartup startup;
    EXPECT_EQ(startup.mainWindow(project.filePath("nothing.xml"), project.path()), nullptr);
    // This failure is reported by the log and the null result alone, unlike a missing device or a
    // missing run folder, which also open a box.
    EXPECT_EQ(answerer.answered(), 0);
    EXPECT_TRUE(log.contains("ERROR: The application cannot load the settings file."));
    EXPECT_FALSE(startup.environment()->server()->tcpServer()->isListening());
}

TEST_F(StartupTest, MissingRunFolderFailsAfterTheWindowIsBuilt)
{
    // The settings ask for 3 runs, numbered 0 to 2, and folders 0 and 2 exist. The message must
    // therefore count 1 of 3 as missing and name run 1.
    const QString strSettings = makeProject(3, {0, 2});
    quiravelLogCapture log;
    quiravelModalAnswerer answerer;
    quiravelStartup startup;
    EXPECT_EQ(startup.mainWindow(strSettings, project.path()), nullptr);
    EXPECT_EQ(answerer.answered(), 1);
    ASSERT_EQ(answerer.texts().size(), 1);
    EXPECT_TRUE(answerer.texts().at(0).startsWith("The application could not load all volume files!"));
    // How many are missing, and which.
    const QString strMissing = QStringLiteral("1 of 3 run folders is missing in %1: 1").arg(project.path());
    // The box puts the list of missing runs after an empty line and ends it with a full stop,
    // while the log entry carries the same list after "ERROR: ". One string serves for both
    // checks.
    EXPECT_TRUE(answerer.texts().at(0).endsWith(QStringLiteral("\n\n") + strMissing + '.')) << answerer.texts().at(0).toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR: ") + strMissing));
    EXPECT_TRUE(log.contains("ERROR: The number of volumes does not match with the 'number of samples' from the "
                             "configuration file."));
    EXPECT_TRUE(log.contains("SIMULATION SETTINGS")); // the settings were read first
    EXPECT_FALSE(startup.environment()->server()->tcpServer()->isListening());
}

TEST_F(StartupTest, AHugeSampleCountFailsAtTheRunFolderCheckWithoutSpinning)
{
    // Only the folders that exist are looked at, by the parameter histograms and by the check.
    const QString strSettings = makeProject(99999999, {0, 1, 2});
    quiravelLogCapture log;
    quiravelModalAnswerer answerer;
    quiravelStartup startup;
    // With this sample count, a loop over the declared runs that touched the disk or filled a list
    // each time would take very long. The call has to return in the time that three folders need.
    EXPECT_EQ(startup.mainWindow(strSettings, project.path()), nullptr);
    EXPECT_EQ(answerer.answered(), 1);
    EXPECT_TRUE(log.contains("ERROR: The number of volumes does not match with the 'number of samples' from the "
                             "configuration file."));
    ASSERT_EQ(answerer.texts().size(), 1);
    // Of 99999999 runs three have folders, which leaves 99999996 missing. The message names the
    // first five, 3 to 7, and counts the remaining 99999991.
    EXPECT_TRUE(answerer.texts().at(0).contains(": 3, 4, 5, 6, 7 and 99999991 more.")) << answerer.texts().at(0).toStdString();
}

// What the window gives out: "Export results...", the "export" and "picture" commands (local
// socket only), and the status bar saying where each file went.
TEST_F(StartupTest, TheWindowExportsResultsAndSavesPicturesAndSaysWhere)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "the 3D view's picture needs an X display";
    // Qt's own file dialog is an ordinary widget that the test can fill in and accept; a native
    // one could not be reached. The attribute belongs to the application and stays set for the
    // tests that follow.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 3, 5, 8), strError)) << strError.toStdString();
    quiravelCurrentDirectoryGuard guard;
    quiravelStartup startup;
    QMainWindow *pWindow = startup.mainWindow(project.filePath("project.xml"), project.path());
    ASSERT_NE(pWindow, nullptr);
    quiravelEnvironment *pEnv = startup.environment();
    pWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pWindow));
    quiravelServer *pServer = pEnv->server();

    // Nothing to export before a load; a relative path means nothing yet.
    EXPECT_EQ(pServer->executeLine("export /tmp"), QStringLiteral("[error] no project is loaded"));
    // A relative path is refused for having no data directory to start from, while the absolute
    // path above gets as far as the check for a loaded project.
    EXPECT_TRUE(pServer->executeLine("export out").contains("relative to the data directory"));
    // The "load" command answers "true" when the load has been started, not when it is finished,
    // so the signal is awaited separately before anything is exported.
    QSignalSpy finished(pEnv->classifier(), &quiravelDataClassifier::classificationFinished);
    EXPECT_EQ(pServer->executeLine("load"), QStringLiteral("true"));
    ASSERT_TRUE(finished.wait(60000));

    // A folder outside the project, so that files exported through the dialog cannot be confused
    // with those the relative paths put into the data folder.
    QTemporaryDir out;
    {
        // The dialog opens and closes inside trigger(), so the answerer has to stand ready before
        // it. The block ends its life right after, before the commands below, which must work
        // without any dialog.
        quiravelFileDialogAnswerer answer(out.path());
        startup.exportActions()->exportAction()->trigger();
        EXPECT_EQ(answer.answered(), 1);
    }
    EXPECT_TRUE(QFile::exists(QDir(out.path()).filePath("segments.csv")));
    EXPECT_TRUE(QFile::exists(QDir(out.path()).filePath("distances.npy")));
    EXPECT_EQ(pWindow->statusBar()->currentMessage(), QStringLiteral("Results exported to %1").arg(out.path()));

    // Relative paths are the data folder's.
    EXPECT_EQ(pServer->executeLine("export path=exports"), QStringLiteral("true"));
    EXPECT_TRUE(QFile::exists(project.filePath("exports/clusters.csv")));
    // The name has no suffix: "view" becomes view.png in the data folder, and the file is then
    // loaded explicitly as a PNG.
    EXPECT_EQ(pServer->executeLine("picture view"), QStringLiteral("true"));
    QImage picture;
    ASSERT_TRUE(picture.load(project.filePath("view.png"), "PNG"));
    EXPECT_EQ(picture.size(), startup.viewer()->grabFramebuffer().size());
    EXPECT_EQ(pWindow->statusBar()->currentMessage(), QStringLiteral("Picture saved to %1").arg(project.filePath("view.png")));
    EXPECT_TRUE(pServer->executeLine("picture /no/such/folder/x.png").startsWith("[error] /no/such/folder/x.png: "));
    // Nothing lands anywhere else than named: a folder for a picture, a path with a space.
    EXPECT_EQ(pServer->executeLine("picture exports"),
              QStringLiteral("[error] %1 is a folder: name the picture's file").arg(project.filePath("exports")));
    // "exports" is a folder by now. Adding the usual suffix would have written exports.png beside
    // it, a file the user did not name.
    EXPECT_FALSE(QFile::exists(project.filePath("exports.png")));
    EXPECT_TRUE(pServer->executeLine("export my results").startsWith("[error] \"my results\" names more than one path"));
    EXPECT_TRUE(pServer->executeLine("picture path=my view").startsWith("[error] "));
    // "my view" must be refused as a whole. Taking just the first word would have left a folder
    // "my" or a picture my.png in the data folder.
    EXPECT_FALSE(QFile::exists(project.filePath("my")));
    EXPECT_FALSE(QFile::exists(project.filePath("my.png")));

    // Over TCP, which every user of the machine reaches, neither writes anything.
    QTcpSocket tcp;
    // The client connects to the port the server really holds, since the number differs with the
    // channel chosen for the test.
    tcp.connectToHost(QHostAddress::LocalHost, pServer->tcpServer()->serverPort());
    ASSERT_TRUE(tcp.waitForConnected(5000));
    tcp.write("export /tmp/never\npicture /tmp/never.png\n");
    QByteArray reply;
    // Client and server live in the same thread, so the event loop has to run for the server to
    // answer. TCP may deliver the replies in pieces; they are gathered until two line ends show
    // that both have arrived.
    EXPECT_TRUE(QTest::qWaitFor([&] { reply += tcp.readAll(); return reply.count('\n') >= 2; }, 5000));
    EXPECT_EQ(reply, QByteArray("[error] local socket only\r\n[error] local socket only\r\n"));
    EXPECT_FALSE(QFile::exists("/tmp/never"));

    // Ctrl+G still names its own file, and the status bar says which.
    QSignalSpy saved(startup.viewer(), &quiravelViewerWidget::pictureSaved);
    startup.viewer()->saveScreenshot();
    // The signal arrives within saveScreenshot() itself, so no wait is needed. Its first argument
    // is the file's path, which the status bar has to repeat.
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(pWindow->statusBar()->currentMessage(),
              QStringLiteral("Picture saved to %1").arg(saved.at(0).at(0).toString()));
    // The environment outlives the window: its commands say that the window has gone.
    delete pWindow;
    // The server belongs to the environment and still accepts command lines after the window is
    // deleted. The picture command has to notice this and answer with an error instead of using
    // the deleted viewer.
    EXPECT_EQ(pServer->executeLine("picture /tmp/never.png"), QStringLiteral("[error] the window is closed"));
    delete pEnv;
}

TEST_F(StartupTest, ImageViewAddsTheImagesAction)
{
    // The last argument turns on image view in the settings. That alone adds the action; the
    // folder holds no images.
    const QString strSettings = makeProject(1, {0}, true);
    quiravelStartup startup;
    QMainWindow *pWindow = startup.mainWindow(strSettings, project.path());
    ASSERT_NE(pWindow, nullptr);
    QStringList actions;
    for (QAction *pAction : pWindow->findChild<QToolBar *>()->actions())
        actions.append(pAction->text());
    EXPECT_TRUE(actions.contains("2D Images"));
    delete pWindow;
    delete startup.environment();
}

// Each dock holds its view; the tool bar's dialogs belong to the settings view.
TEST_F(StartupTest, TheDocksHoldTheirViewsAndTheToolBarOpensTheDialogs)
{
    const QString strSettings = makeProject(2, {0, 1});
    quiravelStartup startup;
    QMainWindow *pWindow = startup.mainWindow(strSettings, project.path());
    ASSERT_NE(pWindow, nullptr);
    // The docks are looked up by title, so this test does not depend on their order, which the
    // first test checks.
    QHash<QString, QWidget *> views;
    for (QDockWidget *pDock : pWindow->findChildren<QDockWidget *>())
        views.insert(pDock->windowTitle(), pDock->widget());
    EXPECT_EQ(views.value("  Timeline  "), static_cast<QWidget *>(startup.timeline()));
    EXPECT_EQ(views.value("  Sequences  "), static_cast<QWidget *>(startup.runList()));
    EXPECT_EQ(views.value("  Settings  "), static_cast<QWidget *>(startup.settingsView()));
    EXPECT_EQ(views.value("  Clusters  "), static_cast<QWidget *>(startup.clusterView()));
    EXPECT_EQ(startup.player(), nullptr);
    EXPECT_EQ(startup.settingsView()->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

    QHash<QString, QAction *> actions;
    for (QAction *pAction : pWindow->findChild<QToolBar *>()->actions())
        actions.insert(pAction->text(), pAction);
    ASSERT_TRUE(actions.contains("Preferences") && actions.contains("Favorites"));
    // The environment's hint opens the cluster view's info box; the preferences close it.
    Q_EMIT startup.environment()->showTextInformationInClusterViewSignal();
    ASSERT_NE(startup.clusterView()->infoBox(), nullptr);
    EXPECT_FALSE(startup.clusterView()->infoBox()->isHidden());
    // trigger() returns while the dialog is still open, so it does not wait for an answer. Both
    // dialogs can be open together, and the test closes them itself.
    actions.value("Preferences")->trigger();
    EXPECT_TRUE(startup.settingsView()->preferencesDialog()->isVisible());
    EXPECT_TRUE(startup.clusterView()->infoBox()->isHidden());
    actions.value("Favorites")->trigger();
    EXPECT_TRUE(startup.settingsView()->favoritesDialog()->isVisible());
    startup.settingsView()->preferencesDialog()->close();
    startup.settingsView()->favoritesDialog()->close();

    // The environment's policy signal frees the settings view's size.
    Q_EMIT startup.environment()->changeSequenceViewPolicyDefault();
    EXPECT_EQ(startup.settingsView()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    delete pWindow;
    delete startup.environment();
}

// With pre-rendered sequences the player is page 1; "2D Images" switches the central area and
// the timeline to it, and the image timeline's buttons move the player's frame and come back.
TEST_F(StartupTest, AnImageProjectPutsThePlayerOnPageOneDrivenByTheImageTimeline)
{
    quiravelEnsembleSpec spec = smallEnsemble(project.path(), 2, 6, 4);
    // Pre-rendered images make start-up build a player and a second page. Without them player() is
    // null and the central area has one page, as the tests above show.
    spec.images = true;
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    quiravelStartup startup;
    QMainWindow *pWindow = startup.mainWindow(project.filePath(QStringLiteral("project.xml")), project.path());
    ASSERT_NE(pWindow, nullptr);
    quiravelSequencePlayer *pPlayer = startup.player();
    ASSERT_NE(pPlayer, nullptr);
    ASSERT_EQ(startup.stackedLayout()->count(), 2);
    EXPECT_EQ(startup.stackedLayout()->widget(1), pPlayer);
    EXPECT_EQ(startup.stackedLayout()->currentIndex(), 0);

    QAction *pImages = nullptr, *pOpenGL = nullptr;
    for (QAction *pAction : pWindow->findChild<QToolBar *>()->actions()) {
        if (pAction->text() == QLatin1String("2D Images"))
            pImages = pAction;
        if (pAction->text() == QLatin1String("3D OpenGL"))
            pOpenGL = pAction;
    }
    ASSERT_NE(pImages, nullptr);
    pImages->trigger();
    // The index 1 means the same page in three places: the environment's render index, the central
    // area and the timeline. They must change together, or the timeline shown would not drive the
    // view shown.
    EXPECT_EQ(startup.environment()->getRenderIndex(), 1);
    EXPECT_EQ(startup.stackedLayout()->currentIndex(), 1);
    EXPECT_EQ(startup.timeline()->viewsLayout()->currentIndex(), 1);

    quiravelTimelineWidgetSP *pImageTimeline = startup.timeline()->imageSequenceTimeline();
    // With 6 frames per run there is room for a step forward, so the expected frame is the old one
    // plus 1 and does not depend on what happens at the last frame.
    ASSERT_GT(pPlayer->frameCount(), 2);
    const int iBefore = pPlayer->currentFrame();
    pImageTimeline->nextAction()->trigger();
    EXPECT_EQ(pPlayer->currentFrame(), iBefore + 1);
    EXPECT_EQ(pImageTimeline->frameSlider()->value(), iBefore + 1);
    // The opposite direction: the button moved the player and the slider followed, now the slider
    // moves and the player has to follow back to the frame it started from.
    pImageTimeline->frameSlider()->setValue(iBefore);
    EXPECT_EQ(pPlayer->currentFrame(), iBefore);

    pOpenGL->trigger();
    EXPECT_EQ(startup.stackedLayout()->currentIndex(), 0);
    EXPECT_EQ(startup.timeline()->viewsLayout()->currentIndex(), 0);
    delete pWindow;
    delete startup.environment();
}

// The whole window through a working session: a load, every tool-bar action, a load of a folder
// without runs, and the first project again. Every view follows and nothing breaks.
TEST_F(StartupTest, TheWindowFollowsLoadsAndEveryAction)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs the xcb platform (Xvfb)";
    quiravelEnsembleSpec spec = smallEnsemble(project.path(), 6, 12, 8);
    // Images and a transfer function are written too, so that "2D Images" is in the tool bar and
    // the loop over the actions finds each one it looks for.
    spec.images = true;
    spec.transferFunction = true;
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    quiravelCurrentDirectoryGuard guard;
    quiravelStartup startup;
    QMainWindow *pWindow = nullptr;
    ASSERT_NO_FATAL_FAILURE(showWindow(startup, pWindow));
    quiravelEnvironment *pEnv = startup.environment();

    const auto load = [&](const QString &strDirectory) {
        // The helper waits beyond the classifier's signal, until the views have taken over the
        // result; the checks below count their entries.
        return waitForLoad(*pEnv, [&] { pEnv->setDirectory(strDirectory); });
    };
    ASSERT_TRUE(load(project.path()));
    EXPECT_TRUE(pEnv->isReady());
    EXPECT_TRUE(startup.clusterView()->isEnabled());
    EXPECT_TRUE(startup.runList()->isEnabled());
    EXPECT_EQ(startup.runList()->listLayout()->count(), 6);
    EXPECT_FALSE(startup.clusterView()->clusterItems().isEmpty());
    QToolBar *pToolBar = pWindow->findChild<QToolBar *>();
    EXPECT_FALSE(pToolBar->isHidden());

    // "3D OpenGL" comes twice: once after the switch to Cuda and once after the images, so the
    // session ends on page 0, which is checked after the loop.
    for (const char *pText : {"3D Cuda", "3D OpenGL", "2D Images", "3D OpenGL", "Parameters", "Preferences", "Favorites"}) {
        SCOPED_TRACE(pText);
        QAction *pAction = nullptr;
        for (QAction *pCandidate : pToolBar->actions())
            if (pCandidate->text() == QLatin1String(pText))
                pAction = pCandidate;
        ASSERT_NE(pAction, nullptr);
        pAction->trigger();
        // A short run of the event loop between two actions lets mode changes and repaints happen,
        // so that each action meets a window at work and not a queue of pending switches.
        QTest::qWait(20);
    }
    EXPECT_EQ(startup.stackedLayout()->currentIndex(), 0);
    // The actions leave dialogs open as windows of their own. They are closed before the next
    // load; topLevelWidgets() returns a list of its own, so closing widgets does not disturb the
    // loop.
    for (QWidget *pTopLevel : QApplication::topLevelWidgets())
        if (pTopLevel != pWindow)
            pTopLevel->close();

    // A folder without runs still has to end its load with the finished signal. The run list and
    // the clusters must become empty rather than keep the entries of the previous project.
    QTemporaryDir empty;
    ASSERT_TRUE(load(empty.path()));
    EXPECT_EQ(startup.runList()->listLayout()->count(), 0);
    EXPECT_TRUE(startup.clusterView()->clusterItems().isEmpty());

    ASSERT_TRUE(load(project.path()));
    EXPECT_EQ(startup.runList()->listLayout()->count(), 6);
    EXPECT_FALSE(startup.clusterView()->clusterItems().isEmpty());
    delete pWindow;
    delete pEnv;
}

// A load whose runs all have more frames than an index can address: the load fails with the
// reason, the window says it in a box that does not block it, and a good load afterwards works.
TEST_F(StartupTest, TheWindowTellsOfRunsALoadLeftOut)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs the xcb platform (Xvfb)";
    QString strError;
    // 2049 frames are one more than the 2048 an index can address. All 3 runs have that length, so
    // none is left to load.
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 3, 2049, 2), strError)) << strError.toStdString();
    quiravelCurrentDirectoryGuard guard;
    quiravelStartup startup;
    QMainWindow *pWindow = nullptr;
    ASSERT_NO_FATAL_FAILURE(showWindow(startup, pWindow));
    quiravelEnvironment *pEnv = startup.environment();
    const auto load = [&] {
        QString strResult;
        EXPECT_TRUE(waitForLoad(*pEnv, [&] {
            // The command object belongs to this lambda and is destroyed before the wait begins.
            // Its result is copied first; it is complete when executeShellCommand() returns, and
            // the running analysis needs no part of the command.
            std::unique_ptr<quiravelShellCommand> pCommand(pEnv->shell()->create(QStringLiteral("load")));
            pEnv->executeShellCommand(pCommand.get());
            strResult = pCommand->result().toString();
        }));
        return strResult;
    };
    EXPECT_TRUE(load().startsWith(QStringLiteral("no run was loaded: SEQUENCE REFUSED: ")));
    auto *pBox = pWindow->findChild<QMessageBox *>(QStringLiteral("quiravelRunsLeftOut"));
    ASSERT_NE(pBox, nullptr);
    EXPECT_TRUE(pBox->isVisible());
    // Nothing answers the box in this test. A modal one would stop the load from within and the
    // wait above would not end as expected.
    EXPECT_FALSE(pBox->isModal());
    EXPECT_EQ(pBox->windowTitle(), QStringLiteral("Quiravel: runs not loaded"));
    EXPECT_TRUE(pBox->text().startsWith(QStringLiteral("No run was loaded.\n\nSEQUENCE REFUSED: ")));
    EXPECT_TRUE(pBox->text().contains(QStringLiteral("has 2049 frames; at most 2048 can be indexed")));
    EXPECT_EQ(startup.runList()->listLayout()->count(), 0);

    // The same folder with runs an index can address.
    for (const QString &strRun : QDir(project.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        QDir(project.filePath(strRun)).removeRecursively();
    // The old run folders have been removed first, so no data of the long runs is left beside the
    // new ones with 6 frames each.
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 3, 6, 8), strError)) << strError.toStdString();
    // The same command answers with "true" or with the reason for the failure, so one helper
    // covers both loads.
    EXPECT_EQ(load(), QStringLiteral("true"));
    EXPECT_EQ(startup.runList()->listLayout()->count(), 3);
    delete pWindow;
    delete pEnv;
}

TEST(Plugin, LoadsThroughQtsLoader)
{
    QPluginLoader loader(pluginPath());
    // instance() loads the library and creates the plug-in's root object; it gives null when
    // either step fails, and errorString() then holds the reason.
    QObject *pInstance = loader.instance();
    ASSERT_NE(pInstance, nullptr) << loader.errorString().toStdString();
    // The cast goes through Qt's interface mechanism and gives null if the object does not declare
    // the interface. A host application that casts in the same way would get nothing to work with.
    EXPECT_NE(qobject_cast<quiravelLibrary *>(pInstance), nullptr);
    EXPECT_EQ(loader.metaData().value("IID").toString(), QStringLiteral(quiravelLibrary_iid));
    QPluginLoader again(pluginPath());
    EXPECT_EQ(again.instance(), pInstance); // one plug-in object per process

    QLibrary library(pluginPath());
    using Query = const char *(*)();
    // The function is fetched by its plain C name, because Qt's loader looks it up the same way.
    // The cast has to match its real signature, as resolve() returns an untyped function pointer.
    auto query = reinterpret_cast<Query>(library.resolve("qt_plugin_query_verification_data"));
    ASSERT_NE(query, nullptr);
    const QString strText = QString::fromLatin1(query());
    // QT_VERSION_STR comes from the headers this test is compiled with, so test and plug-in have
    // to be built against the same Qt version. The debug=false part expects a release build of the
    // plug-in.
    EXPECT_TRUE(strText.startsWith("pattern=QT_PLUGIN_VERIFICATION_DATA\nversion=" QT_VERSION_STR "\ndebug=false\n"
                                   "buildkey="));
}

TEST(Plugin, ExportsOnlyItsEntryPoints)
{
    QProcess nm;
    nm.setProcessEnvironment(quiravelSystemToolEnvironment());
    // The -D option lists the dynamic symbol table, which is what other modules can bind to, and
    // --defined-only leaves out the symbols the library merely imports.
    nm.start(QStringLiteral("nm"), {"-D", "--defined-only", pluginPath()});
    ASSERT_TRUE(nm.waitForFinished(30000));
    if (nm.exitStatus() != QProcess::NormalExit || nm.error() == QProcess::FailedToStart)
        GTEST_SKIP() << "nm is not available";
    QStringList symbols;
    for (const QByteArray &line : nm.readAllStandardOutput().split('\n')) {
        // A defined symbol has three fields: address, type and name. The empty piece after the
        // last line end gives a single field and is dropped by the size checks below.
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A local entry of the dynamic table (lower-case type; u, v and w are global) binds
        // nothing outside the module.
        const bool bLocal = fields.size() == 3 && fields.at(1).size() == 1 && std::islower(fields.at(1).at(0)) &&
                            !QByteArray("uvw").contains(fields.at(1).at(0));
        // For example, a line with type T is kept, one with type t is local and skipped, and one
        // with type w is kept although it is a lower-case letter.
        if (fields.size() == 3 && !bLocal)
            symbols.append(QString::fromLatin1(fields.at(2)));
    }
    // Sorting makes the comparison independent of the order nm prints. The expected names are
    // written in the same alphabetical order.
    symbols.sort();
    EXPECT_EQ(symbols, QStringList({"qt_plugin_instance", "qt_plugin_query_metadata_v2",
                                    "qt_plugin_query_verification_data"}));
}

// Teardown while the window draws and an analysis runs: the analysis stops, and everything that
// start-up built goes, with the GPU, GL and pinned memory it held.
TEST_F(StartupTest, TearDownStopsTheAnalysisAndFreesWhatEverythingHeld)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs the xcb platform (Xvfb)";
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 4, 12, 8), strError)) << strError.toStdString();
    // Waits until the device has finished the work submitted so far, so that the statistics taken
    // next are a steady starting point.
    cudaDeviceSynchronize();
    const quiravelCudaStatistics before = quiravelCudaGetStatistics();
    // Earlier tests in the same process may have left their mark on the counters, so the end of
    // the test is compared with these values and not with zero.
    const int iTasks = quiravelDataTask::liveTasks();
    quiravelCurrentDirectoryGuard guard;
    quiravelStartup startup;
    QMainWindow *pWindow = nullptr;
    ASSERT_NO_FATAL_FAILURE(showWindow(startup, pWindow));
    quiravelEnvironment *pEnv = startup.environment();
    QSignalSpy finished(pEnv->classifier(), &quiravelDataClassifier::classificationFinished);
    pEnv->setDirectory(project.path());
    ASSERT_TRUE(finished.wait(60000));
    // A second analysis is under way when everything goes.
    for (const QString &strName : QDir(project.path()).entryList({QStringLiteral("cluster.*")}, QDir::Files))
        QFile::remove(project.filePath(strName));
    // The cluster files of the first load have just been deleted, so the new analysis cannot take
    // its result from them and end before the teardown begins.
    QSignalSpy progress(pEnv->classifier(), &quiravelDataClassifier::progressChanged);
    pEnv->classifier()->classify();
    // A second progress report shows that the analysis is really running. Tearing down after
    // classify() alone might meet one that had not begun.
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress.count() > 1; }, 60000));
    // Makes the later comparison meaningful: the shown view must hold registered OpenGL resources
    // now, or finding none left over after the teardown would prove nothing.
    EXPECT_GT(quiravelCudaGetStatistics().glRegistrations, before.glRegistrations);

    // Takes the place of the two deletes in the other tests: it removes the window and the
    // environment itself, with the analysis still running and the window on screen. Neither
    // pointer held here may be used afterwards.
    startup.tearDown();
    EXPECT_EQ(startup.environment(), nullptr);
    EXPECT_EQ(startup.viewControls(), nullptr);
    EXPECT_EQ(startup.settings(), nullptr);
    // The window pointer shared by the whole program must be cleared too, or code that asks for it
    // later would get the address of a deleted window.
    EXPECT_EQ(quiravelMainWindowPointer(), nullptr);
    // Counts task objects, so an analysis that was told to stop but whose tasks still exist would
    // be noticed here.
    EXPECT_EQ(quiravelDataTask::liveTasks(), iTasks);
    cudaDeviceSynchronize();
    const quiravelCudaStatistics after = quiravelCudaGetStatistics();
    expectSameLiveCudaResources(before, after);
    // Textures set aside for later release are expected to be gone entirely, so this is compared
    // with zero and not with the count at the start.
    EXPECT_EQ(after.retiredTextures, 0);
    EXPECT_EQ(after.glRegistrations, before.glRegistrations);
    startup.tearDown(); // nothing left to do
}
