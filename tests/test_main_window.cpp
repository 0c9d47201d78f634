// The main window's own controls: opening a project, the recent projects, the start mode and
// the help box.
#include "app/quiravelHelpDialog.h"
#include "app/quiravelMainMenu.h"
#include "app/quiravelParameterSpaceView.h"
#include "app/quiravelRenderModeChoice.h"
#include "app/quiravelSequencePlayer.h"
#include "app/quiravelServer.h"
#include "app/quiravelSettingsWidget.h"
#include "app/quiravelShellCommand.h"
#include "app/quiravelStartup.h"
#include "app/quiravelTimelineWidget.h"
#include "app/quiravelUserSettings.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelSimulationSettings.h"
#include "render/quiravelRenderViewControls.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelViewerWidget.h"
#include "support/quiravelClusterTestSupport.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelSliceTestSupport.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelViewerTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QShortcut>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useNextTestCommandChannel();
        quiravelUserSettings()->clear();
    }
    void TearDown() override
    {
        qunsetenv("QUIRAVEL_GL_RENDERER");
        delete m_pWindow;
        if (m_startup)
            delete m_startup->environment();
    }

    // Starts the window on a project; the one start-up of this test.
    QMainWindow *start(const QString &strSettings, const QString &strLoad)
    {
        m_startup = std::make_unique<quiravelStartup>();
        m_pWindow = m_startup->mainWindow(strSettings, strLoad);
        return m_pWindow;
    }

    QStringList toolBarTexts() const
    {
        QStringList texts;
        for (QAction *pAction : m_pWindow->findChild<QToolBar *>()->actions())
            if (!pAction->isSeparator() && !pAction->text().isEmpty())
                texts.append(pAction->text());
        return texts;
    }

    std::unique_ptr<quiravelStartup> m_startup;
    QMainWindow *m_pWindow = nullptr;
};

QString writeProject(const QString &strDir, int iRuns, int iSize, bool bImages)
{
    quiravelEnsembleSpec spec = smallEnsemble(strDir, iRuns, 6, iSize);
    spec.images = bImages;
    QString strError;
    EXPECT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    return QDir(strDir).filePath(QStringLiteral("project.xml"));
}

bool waitForClustering(quiravelEnvironment *pEnv)
{
    const bool bDone = QTest::qWaitFor([&] { return pEnv->classifier()->isBusy(); }, 5000) && waitForAnalysis(*pEnv);
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    return bDone;
}

// Answers every file dialog that opens while it lives with the file.
class FileDialogAnswerer
{
public:
    explicit FileDialogAnswerer(const QString &strFile)
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this, strFile] {
            for (QWidget *pWidget : QApplication::topLevelWidgets()) {
                auto *pDialog = qobject_cast<QFileDialog *>(pWidget);
                if (!pDialog || !pDialog->isVisible())
                    continue;
                // As a user types the path and clicks "Open". selectFile leaves a focused file
                // name field alone, so the text goes into the field itself.
                if (auto *pEdit = pDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                    pEdit->setText(strFile);
                if (pDialog->selectedFiles().value(0) != strFile)
                    continue;
                static_cast<QDialog *>(pDialog)->done(QDialog::Accepted);
                ++m_iAnswered;
            }
        });
        m_timer.start();
    }
    int answered() const { return m_iAnswered; }

private:
    QTimer m_timer;
    int m_iAnswered = 0;
};

} // namespace

TEST(RecentProjects, TheNewestComesFirstOnceAndTheListIsCut)
{
    const struct {
        QStringList list;
        QString path;
        int max;
        QStringList expected;
    } cases[] = {
        {{}, "/a/project.xml", 8, {"/a/project.xml"}},
        {{"/b/p.xml", "/a/p.xml"}, "/c/p.xml", 8, {"/c/p.xml", "/b/p.xml", "/a/p.xml"}},
        {{"/b/p.xml", "/a/p.xml", "/c/p.xml"}, "/a/p.xml", 8, {"/a/p.xml", "/b/p.xml", "/c/p.xml"}},
        {{"/b/p.xml", "/a/p.xml", "/c/p.xml"}, "/d/p.xml", 3, {"/d/p.xml", "/b/p.xml", "/a/p.xml"}},
        {{"/a/p.xml", "/a/p.xml"}, "/a/p.xml", 8, {"/a/p.xml"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(withRecentProject(c.list, c.path, c.max), c.expected);
    }

    quiravelUserSettings()->clear();
    for (int i = 0; i < quiravelRecentProjectCount + 2; ++i)
        addRecentProject(QStringLiteral("/p%1/project.xml").arg(i));
    QStringList recent = recentProjects();
    ASSERT_EQ(recent.size(), quiravelRecentProjectCount);
    EXPECT_EQ(recent.first(), QStringLiteral("/p%1/project.xml").arg(quiravelRecentProjectCount + 1));
    removeRecentProject(recent.first());
    EXPECT_EQ(recentProjects().size(), quiravelRecentProjectCount - 1);
    clearRecentProjects();
    EXPECT_TRUE(recentProjects().isEmpty());
}

TEST(RenderModeChoice, SoftwareOpenGLStartsInCudaUnlessTheUserChoseAMode)
{
    const struct {
        const char *renderer;
        bool software;
    } renderers[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa X11 swrast", true},
        {"GDI Generic", true},
        {"Microsoft Basic Render Driver", true},
        {"Google SwiftShader", true},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.6)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"", false},
    };
    for (const auto &r : renderers)
        EXPECT_EQ(isSoftwareOpenGLRenderer(QString::fromLatin1(r.renderer)), r.software) << r.renderer;

    EXPECT_TRUE(startsInCudaMode(QString(), true));
    EXPECT_FALSE(startsInCudaMode(QString(), false));
    EXPECT_FALSE(startsInCudaMode(QStringLiteral("opengl"), true));
    EXPECT_TRUE(startsInCudaMode(QStringLiteral("cuda"), false));

    // This machine's own OpenGL, as the window asks it.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        const QString strRenderer = openGLRendererName();
        EXPECT_FALSE(strRenderer.isEmpty());
        EXPECT_TRUE(isSoftwareOpenGLRenderer(strRenderer)) << strRenderer.toStdString() << " (Xvfb has no GPU)";
    }
}

// The start mode through the window: software OpenGL starts in "3D Cuda" and says so once in
// the status bar; a mode the user picks is the next start's, without the message.
TEST_F(MainWindowTest, TheStartModeFollowsTheRendererAndTheLastChoice)
{
    QTemporaryDir project;
    const QString strSettings = writeSettingsFile(project.path(), 0);
    const struct {
        const char *renderer;
        const char *remembered;
        bool cuda;
        bool message;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "", true, true},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", "", false, false},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "opengl", false, false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", "cuda", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.renderer) + " / " + c.remembered);
        qputenv("QUIRAVEL_GL_RENDERER", c.renderer);
        quiravelUserSettings()->clear();
        if (*c.remembered)
            rememberRenderMode(QString::fromLatin1(c.remembered));
        quiravelStartup startup;
        QMainWindow *pWindow = startup.mainWindow(strSettings, project.path());
        ASSERT_NE(pWindow, nullptr);
        QAction *pExpected = c.cuda ? startup.cudaAction() : startup.openGLAction();
        EXPECT_TRUE(QTest::qWaitFor([&] { return pExpected->isChecked(); }, 2000));
        EXPECT_EQ(startup.renderer()->requestedRenderMode(),
                  c.cuda ? quiravelRenderer::RenderModeCuda : quiravelRenderer::RenderModeOpenGL);
        auto *pNote = pWindow->statusBar()->findChild<QLabel *>(QStringLiteral("renderModeNote"));
        EXPECT_EQ(pNote != nullptr, c.message);
        if (pNote)
            EXPECT_TRUE(pNote->text().contains("3D Cuda")) << pNote->text().toStdString();
        // What the user picks is remembered for the next start.
        (c.cuda ? startup.openGLAction() : startup.cudaAction())->trigger();
        EXPECT_EQ(rememberedRenderMode(), QString::fromLatin1(c.cuda ? "opengl" : "cuda"));
        delete pWindow;
        delete startup.environment();
    }
}

// Ctrl+O picks a project.xml and loads it as "load" does: the window then shows that project
// as if the host had been started on it; the recent list opens the first one again.
TEST_F(MainWindowTest, OpenProjectReplacesTheProjectAndTheRecentListBringsItBack)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs the xcb platform (Xvfb)";
    quiravelCurrentDirectoryGuard guard;
    QTemporaryDir first, second;
    const QString strFirst = writeProject(first.path(), 4, 8, false);
    const QString strSecond = writeProject(second.path(), 3, 6, true);
    {
        QFile favorites(second.filePath(QStringLiteral("quiravel.favorites")));
        ASSERT_TRUE(favorites.open(QIODevice::WriteOnly));
        favorites.write("favorites=0;1;0");
    }
    ASSERT_NE(start(strFirst, first.path()), nullptr);
    quiravelEnvironment *pEnv = m_startup->environment();
    m_pWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_pWindow));
    pEnv->setDirectory(first.path());
    ASSERT_TRUE(waitForClustering(pEnv));
    pEnv->updateFavoritesListSlot(3, true);
    EXPECT_EQ(pEnv->sequenceNameByNumber().size(), 4);
    // An edit of the transfer function that is not saved: opening goes the way of "load", so
    // the edit is kept for this project as any load of another project keeps it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(first.filePath(quiravelSettingsFileName)); }, 5000));
    m_startup->settingsView()->defaultsButton()->click();
    ASSERT_TRUE(m_startup->settingsView()->hasUnsavedEdits());
    EXPECT_EQ(recentProjects(), QStringList({QDir::cleanPath(strFirst)}));

    // Through the File menu's action (Ctrl+O anywhere in the window) and the file dialog. The
    // action is triggered, not keyed: test windows on one shared display take each other's focus.
    QAction *pOpen = m_startup->mainMenu()->openAction();
    EXPECT_EQ(pOpen->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    EXPECT_EQ(pOpen->shortcutContext(), Qt::ApplicationShortcut);
    EXPECT_TRUE(m_pWindow->menuBar()->actions().at(0)->menu()->actions().contains(pOpen));
    {
        FileDialogAnswerer answerer(strSecond);
        pOpen->trigger();
        EXPECT_EQ(answerer.answered(), 1);
    }
    ASSERT_TRUE(waitForClustering(pEnv));

    EXPECT_EQ(m_pWindow->windowTitle(), QStringLiteral("Quiravel - %1/project.xml").arg(QDir(second.path()).dirName()));
    EXPECT_EQ(m_startup->settingsPath(), QDir::cleanPath(strSecond));
    EXPECT_EQ(pEnv->getNumberOfSamples(), 3);
    EXPECT_EQ(pEnv->loadPath(), QDir(second.path()).absolutePath());
    EXPECT_EQ(pEnv->getDirectory(), QDir(second.path()).absolutePath());
    EXPECT_EQ(pEnv->dataModel()->ensemble().sequences.size(), 3);
    EXPECT_TRUE(QFile::exists(first.filePath(quiravelSettingsRecoveryFileName)));
    // Its own favourites, its own histograms and run names, nothing of the first project.
    EXPECT_EQ(pEnv->favorites(), QList<bool>({false, true, false}));
    EXPECT_EQ(pEnv->parameterRunValues().value("viscosity").size(), 3);
    EXPECT_EQ(pEnv->sequenceNameByNumber().size(), 3);
    EXPECT_FALSE(pEnv->sequenceNameByNumber().contains(3));
    // Its first run is shown.
    EXPECT_GE(pEnv->getCurrentSequenceIndex(), 0);
    EXPECT_LT(pEnv->getCurrentSequenceIndex(), 3);
    EXPECT_EQ(pEnv->getCurrentChannelIndex(), 0);
    // Its image sequences.
    ASSERT_NE(m_startup->player(), nullptr);
    EXPECT_EQ(m_startup->stackedLayout()->count(), 2);
    EXPECT_EQ(toolBarTexts(), QStringList({"3D OpenGL", "3D Cuda", "2D Images", "Parameters", "Preferences", "Favorites",
                                           "Export results..."}));
    m_startup->imagesAction()->trigger();
    EXPECT_EQ(m_startup->stackedLayout()->currentIndex(), 1);
    EXPECT_EQ(m_startup->parameterSpaceView()->runs().size(), 3);
    EXPECT_EQ(recentProjects(), QStringList({QDir::cleanPath(strSecond), QDir::cleanPath(strFirst)}));

    // "load" over the command channel now loads this project.
    quiravelShellCommand load;
    load.setName(QStringLiteral("load"));
    pEnv->executeShellCommand(&load);
    EXPECT_EQ(load.result(), QVariant(true));
    EXPECT_EQ(pEnv->getDirectory(), QDir(second.path()).absolutePath());
    ASSERT_TRUE(waitForClustering(pEnv));

    // The recent list brings the first project back, from the image view.
    m_startup->mainMenu()->updateRecentMenu();
    QAction *pFirstEntry = nullptr;
    for (QAction *pAction : m_startup->mainMenu()->recentMenu()->actions())
        if (pAction->data().toString() == QDir::cleanPath(strFirst))
            pFirstEntry = pAction;
    ASSERT_NE(pFirstEntry, nullptr);
    pFirstEntry->trigger();
    ASSERT_TRUE(waitForClustering(pEnv));
    EXPECT_EQ(pEnv->getNumberOfSamples(), 4);
    EXPECT_EQ(pEnv->dataModel()->ensemble().sequences.size(), 4);
    EXPECT_EQ(pEnv->favorites(), QList<bool>({false, false, false, true}));
    EXPECT_EQ(m_startup->player(), nullptr);
    EXPECT_EQ(m_startup->imagesAction(), nullptr);
    EXPECT_EQ(m_startup->stackedLayout()->count(), 1);
    EXPECT_EQ(m_startup->stackedLayout()->currentIndex(), 0);
    EXPECT_EQ(pEnv->getRenderIndex(), 0);
    EXPECT_EQ(toolBarTexts(),
              QStringList({"3D OpenGL", "3D Cuda", "Parameters", "Preferences", "Favorites", "Export results..."}));
    // Nothing of the image view's wiring stays: the volume timeline no longer follows it.
    QAction *pStop = m_startup->timeline()->stopAction();
    pStop->setEnabled(true);
    Q_EMIT pEnv->setStopButtonTLVolumeEnabledSignal(false);
    EXPECT_TRUE(pStop->isEnabled());
    EXPECT_EQ(m_startup->parameterSpaceView()->runs().size(), 4);
    EXPECT_EQ(recentProjects().first(), QDir::cleanPath(strFirst));
}

// What cannot be opened is said in a box and changes nothing; a gone project leaves the list.
TEST_F(MainWindowTest, AProjectThatCannotBeOpenedChangesNothing)
{
    quiravelCurrentDirectoryGuard guard;
    QTemporaryDir first, broken;
    const QString strFirst = writeProject(first.path(), 2, 4, false);
    // Three samples declared, the folder of run 1 missing.
    QDir(broken.path()).mkpath(QStringLiteral("0"));
    QDir(broken.path()).mkpath(QStringLiteral("2"));
    const QString strMissingRuns = writeSettingsFile(broken.path(), 3);
    QTemporaryDir noData;
    const QString strNoData =
        writeSettingsFile(noData.path(), 0, 10, false, QStringLiteral("<DataFolder>../no-such-folder</DataFolder>"));
    const QString strGone = first.filePath(QStringLiteral("gone/project.xml"));
    addRecentProject(strGone);
    addRecentProject(strMissingRuns);

    ASSERT_NE(start(strFirst, first.path()), nullptr);
    quiravelEnvironment *pEnv = m_startup->environment();
    const QString strTitle = m_pWindow->windowTitle();
    const struct {
        QString path;
        QString box;
    } cases[] = {
        {strGone, "The project settings file cannot be read"},
        {strMissingRuns, "The application could not load all volume files!"},
        {strNoData, "The data folder of the project cannot be read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        quiravelModalAnswerer answerer;
        EXPECT_FALSE(m_startup->mainMenu()->openProject(c.path));
        ASSERT_EQ(answerer.texts().size(), 1);
        EXPECT_TRUE(answerer.texts().first().startsWith(c.box)) << answerer.texts().first().toStdString();
        EXPECT_EQ(m_pWindow->windowTitle(), strTitle);
        EXPECT_EQ(pEnv->getNumberOfSamples(), 2);
        EXPECT_EQ(m_startup->settingsPath(), QDir::cleanPath(strFirst));
    }
    EXPECT_FALSE(recentProjects().contains(strGone));
    EXPECT_TRUE(recentProjects().contains(strMissingRuns));

    // While the analysis runs, a load would be refused: so is the project.
    pEnv->setDirectory(first.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return pEnv->classifier()->isBusy(); }, 5000));
    quiravelModalAnswerer answerer;
    EXPECT_FALSE(m_startup->mainMenu()->openProject(strMissingRuns));
    ASSERT_EQ(answerer.texts().size(), 1);
    EXPECT_TRUE(answerer.texts().first().contains("still running"));
    EXPECT_TRUE(waitForAnalysis(*pEnv));
}

// "DataFolder" names where the runs lie when not beside project.xml.
TEST_F(MainWindowTest, AProjectMayKeepItsRunsInAnotherFolder)
{
    quiravelCurrentDirectoryGuard guard;
    QTemporaryDir start_, root;
    const QString strStart = writeSettingsFile(start_.path(), 0);
    const QString strData = root.filePath(QStringLiteral("data"));
    writeProject(strData, 2, 4, false);
    const QString strSettings = writeSettingsFile(root.filePath(QStringLiteral("settings")), 0, 6, false,
                                                  QStringLiteral("<DataFolder>../data</DataFolder>"));
    ASSERT_NE(start(strStart, start_.path()), nullptr);
    ASSERT_TRUE(m_startup->mainMenu()->openProject(strSettings));
    quiravelEnvironment *pEnv = m_startup->environment();
    EXPECT_EQ(pEnv->loadPath(), QDir(strData).absolutePath());
    EXPECT_EQ(pEnv->getDirectory(), QDir(strData).absolutePath());
    EXPECT_EQ(pEnv->dataModel()->ensemble().sequences.size(), 2);
    EXPECT_TRUE(waitForClustering(pEnv));
}

// Another project's entries for runs of OpenVDB frames are the ones its load uses.
TEST_F(MainWindowTest, AnOpenedProjectBringsItsOpenVdbEntries)
{
    QTemporaryDir start_, vdb;
    ASSERT_NE(start(writeSettingsFile(start_.path(), 0), start_.path()), nullptr);
    quiravelEnsembleSpec spec = smallEnsemble(vdb.path(), 2, 4, 12);
    spec.format = quiravelEnsembleFormat::Vdb;
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    ASSERT_TRUE(m_startup->mainMenu()->openProject(vdb.filePath(QStringLiteral("project.xml"))));
    quiravelEnvironment *pEnv = m_startup->environment();
    EXPECT_EQ(pEnv->vdbSettings().box, (quiravelVdbBox{{{0, 0, 0}}, {{11, 11, 11}}}));
    // The volumes span the entry's box, not only the frames' active voxels.
    ASSERT_EQ(pEnv->dataModel()->ensemble().sequences.size(), 2);
    EXPECT_EQ(pEnv->dataModel()->ensemble().sequences.first().resolutionW, 12u);
    EXPECT_TRUE(waitForClustering(pEnv));
}

// F1 and the Help menu open one box with the version and every shortcut the window has.
TEST_F(MainWindowTest, TheHelpBoxHasTheVersionAndEveryShortcut)
{
    QTemporaryDir project;
    ASSERT_NE(start(writeSettingsFile(project.path(), 0), project.path()), nullptr);
    m_pWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_pWindow));
    QAction *pHelpAction = m_startup->mainMenu()->helpAction();
    EXPECT_EQ(pHelpAction->shortcut(), QKeySequence(Qt::Key_F1));
    EXPECT_EQ(pHelpAction->shortcutContext(), Qt::ApplicationShortcut);
    pHelpAction->trigger();
    auto *pHelp = m_pWindow->findChild<quiravelHelpDialog *>();
    ASSERT_NE(pHelp, nullptr);
    EXPECT_TRUE(pHelp->isVisible());
    const QString strText = pHelp->browser()->toPlainText();
    EXPECT_FALSE(quiravelVersion().isEmpty());
    EXPECT_NE(quiravelVersion(), QStringLiteral("unknown"));
    EXPECT_TRUE(strText.contains(QStringLiteral("Quiravel ") + quiravelVersion()));
    EXPECT_TRUE(strText.contains(QStringLiteral("Using the window")));

    // Every key of an action or shortcut anywhere in the window is explained.
    QStringList keys;
    for (QAction *pAction : m_pWindow->findChildren<QAction *>())
        for (const QKeySequence &key : pAction->shortcuts())
            keys.append(key.toString(QKeySequence::PortableText));
    for (QShortcut *pShortcut : m_pWindow->findChildren<QShortcut *>())
        keys.append(pShortcut->key().toString(QKeySequence::PortableText));
    EXPECT_TRUE(keys.contains(QStringLiteral("Ctrl+O")));
    EXPECT_TRUE(keys.contains(QStringLiteral("Ctrl+G")));
    // A key counts as explained when a help line names it on its own ("Home, Ctrl+H", "+ / -"),
    // so that a key of one letter is not found inside some word.
    QStringList explained;
    for (const quiravelHelpSection &section : quiravelHelpSections())
        for (const quiravelHelpEntry &entry : section.entries)
            for (const QString &strToken : entry.keys.split(QRegularExpression(QStringLiteral("\\s*(,|/| or )\\s*"))))
                explained.append(strToken.section(QLatin1Char(' '), 0, 0));
    for (const QString &strKey : keys) {
        EXPECT_TRUE(explained.contains(strKey)) << strKey.toStdString() << " is not in the help";
        EXPECT_TRUE(strText.contains(strKey));
    }

    pHelp->close();
    m_startup->mainMenu()->aboutAction()->trigger();
    EXPECT_TRUE(pHelp->isVisible());
    EXPECT_EQ(m_pWindow->findChildren<quiravelHelpDialog *>().size(), 1);
    pHelp->close();
}

// The View menu brings a closed dock back, the parameter space among them.
TEST_F(MainWindowTest, TheViewMenuTogglesEveryDock)
{
    QTemporaryDir project;
    ASSERT_NE(start(writeSettingsFile(project.path(), 0), project.path()), nullptr);
    QStringList texts;
    for (QAction *pAction : m_startup->mainMenu()->viewMenu()->actions())
        texts.append(pAction->text());
    EXPECT_EQ(texts, QStringList({"Timeline", "Sequences", "Settings", "Clusters", "Parameter space"}));
    QDockWidget *pDock = qobject_cast<QDockWidget *>(m_startup->parameterSpaceView()->parentWidget());
    ASSERT_NE(pDock, nullptr);
    m_pWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_pWindow));
    EXPECT_TRUE(pDock->isVisible());
    pDock->close();
    m_startup->mainMenu()->viewMenu()->actions().last()->trigger();
    EXPECT_TRUE(pDock->isVisible());
}

// The view controls' spread button: the 3D view shows where the blended runs disagree, in the
// CUDA and the OpenGL mode, and the button follows what is shown.
TEST_F(MainWindowTest, TheSpreadButtonShowsWhereTheRunsDisagreeInBothModes)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs the xcb platform (Xvfb)";
    quiravelCurrentDirectoryGuard guard;
    QTemporaryDir project;
    const QString strSettings = writeProject(project.path(), 3, 16, false);
    ASSERT_NE(start(strSettings, project.path()), nullptr);
    quiravelEnvironment *pEnv = m_startup->environment();
    m_pWindow->resize(900, 700);
    m_pWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_pWindow));
    pEnv->setDirectory(project.path());
    ASSERT_TRUE(waitForClustering(pEnv));
    quiravelRenderer *pRenderer = m_startup->renderer();
    m_startup->cudaAction()->trigger();
    quiravelWeights weights;
    weights.insert(0, 1.0);
    weights.insert(2, 1.0);
    pEnv->setCurrentSequenceWeights(weights);
    pEnv->setCurrentTime(875); // between frames 2 and 3
    const QVector<float> table = quiravelRampLookupTable();
    pEnv->setLookupTable(0, QVector<float4>(reinterpret_cast<const float4 *>(table.constData()),
                                            reinterpret_cast<const float4 *>(table.constData()) + table.size() / 4));
    const auto picture = [&](quiravelRenderer::Quantity eQuantity, quiravelRenderer::RenderMode eMode) {
        const bool bShown = QTest::qWaitFor(
            [&] {
                return pRenderer->shownRange().quantity == eQuantity && pRenderer->activeRenderMode() == eMode &&
                       pRenderer->resultMap().size() == 4 && !pRenderer->isBuffering() &&
                       !pRenderer->isRendering() && !pRenderer->isRenderRequested();
            },
            20000);
        EXPECT_TRUE(bShown);
        return m_startup->viewer()->grabFramebuffer();
    };
    const QImage mean = picture(quiravelRenderer::QuantityMean, quiravelRenderer::RenderModeCuda);
    QToolButton *pSpread = m_startup->viewControls()->spreadButton();
    ASSERT_TRUE(pSpread->isEnabled());
    // The help box explains the button by the name of its tooltip.
    const QString strName = pSpread->toolTip().section(QLatin1Char(':'), 0, 0);
    EXPECT_EQ(strName, QStringLiteral("Mean / Spread"));
    EXPECT_TRUE(quiravelHelpHtml().contains(strName + QStringLiteral(" button")));
    pSpread->click();
    EXPECT_EQ(pRenderer->quantity(), quiravelRenderer::QuantitySpread);
    const QImage spread = picture(quiravelRenderer::QuantitySpread, quiravelRenderer::RenderModeCuda);
    EXPECT_NE(spread, mean);
    EXPECT_GT(pRenderer->shownRange().dMaximum, 0.0);
    // The colour bar names the spread and spans its values, 0 to the largest.
    quiravelViewerWidget *pViewer = m_startup->viewer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pViewer->overlay().strValueTitle.startsWith("spread of "); }, 3000))
        << pViewer->overlay().strValueTitle.toStdString();
    EXPECT_EQ(pViewer->overlay().strValueLow, QStringLiteral("0"));
    EXPECT_EQ(pViewer->overlay().strValueHigh, overlayValueText(pRenderer->shownRange().dMaximum));

    m_startup->openGLAction()->trigger();
    const QImage slices = picture(quiravelRenderer::QuantitySpread, quiravelRenderer::RenderModeOpenGL);
    EXPECT_TRUE(pSpread->isChecked());
    pSpread->click();
    const QImage slicesMean = picture(quiravelRenderer::QuantityMean, quiravelRenderer::RenderModeOpenGL);
    EXPECT_NE(slices, slicesMean);
    EXPECT_FALSE(pSpread->isChecked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pViewer->overlay().strValueTitle.startsWith("spread of "); }, 3000));
    // The renderer's word stands: asked from elsewhere, the button follows.
    pRenderer->setQuantity(quiravelRenderer::QuantitySpread);
    EXPECT_TRUE(pSpread->isChecked());
    const QString strWrite = qEnvironmentVariable("QUIRAVEL_WRITE_REFERENCE");
    if (!strWrite.isEmpty()) {
        mean.save(strWrite + QStringLiteral(".mean-cuda.png"));
        spread.save(strWrite + QStringLiteral(".spread-cuda.png"));
        slices.save(strWrite + QStringLiteral(".spread-opengl.png"));
        slicesMean.save(strWrite + QStringLiteral(".mean-opengl.png"));
        m_pWindow->grab().save(strWrite + QStringLiteral(".window.png"));
    }
}
