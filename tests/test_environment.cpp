/*
 * Drives quiravelEnvironment through its setters, its view switching, its static file helpers and
 * its folder loads, and checks the result by getters, recorded signals and files read back from
 * temporary folders. A load runs in two stages: setDirectory() fills the data model before it
 * returns, while the first run becomes current only when the event loop next runs, so tests call
 * processEvents() between the two. Loading also starts an analysis that reads the runs, so tests
 * wait for it before they load again or let the environment go. Signal order matters as much as
 * signal content here, hence the recorder shared by several tests. The last tests cover the
 * message helpers for refused runs and the readers of numeric environment variables, which need a
 * variable's old state put back afterwards.
 */
#include "app/quiravelShell.h"
#include "app/quiravelShellCommand.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierItem.h"
#include "data/quiravelDataFile.h"
#include "app/quiravelServer.h"
#include "platform/quiravelEnvironmentNumber.h"
#include "render/quiravelCudaRendererBlock.h"
#include "render/quiravelRenderer.h"
#include <cuda_runtime.h>
#include "data/quiravelLookupTable.h"
#include "render/quiravelCudaBuffer.h"
#include "support/quiravelClusterTestSupport.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolBar>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>
#include <climits>
#include <functional>
#include <optional>
#include <sys/syscall.h>
#include <sys/time.h>
#include <linux/capability.h>
#include <unistd.h>

namespace {

// Records the names of selected environment signals in emission order.
class SignalOrder
{
public:
    // The lambdas keep this object's address, so the recorder must stay where it was built and be
    // alive while signals arrive. The connections are direct calls in the emitting thread, which
    // is why the list shows the true emission order, across different signals too.
    explicit SignalOrder(quiravelEnvironment &env)
    {
        auto add = [this](const char *name) { return [this, name] { names.append(QString::fromLatin1(name)); }; };
        // The argument becomes part of the recorded text, so a single string comparison checks
        // both: currentTimeChanged with 0 is recorded as "time(0)".
        auto addInt = [this](const char *name) {
            return [this, name](int v) { names.append(QStringLiteral("%1(%2)").arg(QLatin1String(name)).arg(v)); };
        };
        // A bool is written as a number, so true gives "stopVolume(1)" and false gives
        // "stopVolume(0)" in the expected lists.
        auto addBool = [this](const char *name) {
            return [this, name](bool v) { names.append(QStringLiteral("%1(%2)").arg(QLatin1String(name)).arg(v)); };
        };
        using E = quiravelEnvironment;
        QObject::connect(&env, &E::stopPlayingVideo, add("stopPlayingVideo"));
        QObject::connect(&env, &E::startPlayingVideo, add("startPlayingVideo"));
        QObject::connect(&env, &E::stopRenderingVolume, add("stopRenderingVolume"));
        QObject::connect(&env, &E::startRenderingVolume, add("startRenderingVolume"));
        QObject::connect(&env, &E::closeWaitWindowSignal, add("closeWaitWindow"));
        QObject::connect(&env, &E::changeTimeLineView, addInt("changeTimeLineView"));
        QObject::connect(&env, &E::changeRenderWindowModeVolumesImages, addInt("changeMode"));
        QObject::connect(&env, &E::currentTimeChanged, addInt("time"));
        QObject::connect(&env, &E::changeSequenceNumber, addInt("changeSequenceNumber"));
        QObject::connect(&env, &E::updateSliderPositionImageViewer, addInt("slider"));
        QObject::connect(&env, &E::setStopButtonTLVolumeEnabledSignal, addBool("stopVolume"));
        QObject::connect(&env, &E::setStopButtonTLImagesEnabledSignal, addBool("stopImages"));
        QObject::connect(&env, &E::currentSequenceIndexChanged, addInt("index"));
        // Only the fact of the emission is recorded; tests that care about the weights themselves
        // read them through the getter.
        QObject::connect(&env, &E::currentSequenceWeightsChanged, [this](quiravelWeights) { names.append("weights"); });
        QObject::connect(&env, &E::favoritesButtonChangeSignalFromChange, addInt("favoritesButton"));
        QObject::connect(&env, &E::showTextInformationInClusterViewSignal, add("showText"));
        QObject::connect(&env, &E::changeTimeLineEnabled, addBool("timeLineEnabled"));
        QObject::connect(&env, &E::changeSequenceViewEnabled, addBool("sequenceEnabled"));
        QObject::connect(&env, &E::changeClusterViewEnabled, addBool("clusterEnabled"));
        QObject::connect(&env, &E::changeSettingsViewEnabled, addBool("settingsEnabled"));
        QObject::connect(&env, &E::changeViewerWidgetEnabled, addBool("viewerEnabled"));
        QObject::connect(&env, &E::changeViewerToolButtonEnabled, addBool("toolButtonEnabled"));
        QObject::connect(&env, &E::change_pFrameEnabled, addBool("frameEnabled"));
        QObject::connect(&env, &E::changeSequenceViewPolicyDefault, add("policyDefault"));
    }
    // Hands over what was recorded since the last call and starts afresh, so each expectation
    // covers only the steps just before it. Calling it and dropping the result discards the
    // signals of a setup step.
    QStringList take()
    {
        QStringList copy = names;
        names.clear();
        return copy;
    }
    QStringList names;
};

// Adds nothing to its base; it gives these tests a suite name of their own.
class EnvironmentTest : public quiravelLoadingTest
{
};

// ReadWrite creates a missing file and leaves the content of an existing one alone. A failed
// ASSERT leaves only this helper, not the calling test, which would carry on with the failure
// recorded.
void touch(const QString &strPath, const QDateTime &time)
{
    QFile file(strPath);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// The marker for a file that cannot be opened keeps that case apart from an empty file, which
// gives an empty string.
QString readAll(const QString &strPath)
{
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromLatin1(file.readAll());
}

} // namespace

TEST_F(EnvironmentTest, InitialState)
{
    quiravelEnvironment env;
    // The smallest int stands for "no time yet", so that a first setCurrentTime(0) counts as a
    // change.
    EXPECT_EQ(env.getCurrentTime(), INT_MIN);
    EXPECT_EQ(env.getCurrentChannelIndex(), -1);
    EXPECT_EQ(env.getCurrentSequenceIndex(), -1);
    EXPECT_TRUE(env.getCurrentSequenceWeights().isEmpty());
    EXPECT_TRUE(env.getModelViewMatrix().isIdentity());
    EXPECT_FALSE(env.isPlaying());
    EXPECT_FALSE(env.isReady());
    EXPECT_EQ(env.getRenderIndex(), 0);
    // Reads the index by its name through the Qt property system, which depends on the property
    // declaration and not just on the getter.
    EXPECT_EQ(env.property("currentSequenceIndex").toInt(), -1);
    ASSERT_NE(env.shell(), nullptr);
    ASSERT_NE(env.server(), nullptr);
    ASSERT_NE(env.client(), nullptr);
}

TEST_F(EnvironmentTest, SettersEmitOnlyOnChange)
{
    quiravelEnvironment env;
    QSignalSpy time(&env, &quiravelEnvironment::currentTimeChanged);
    env.setCurrentTime(0); // differs from the initial smallest int
    env.setCurrentTime(0);
    // Going back to the initial value is a change like any other: INT_MIN to 0 emits, 0 to 0 is
    // silent, 0 to INT_MIN emits, which makes two.
    env.setCurrentTime(INT_MIN);
    EXPECT_EQ(time.count(), 2);

    QSignalSpy channel(&env, &quiravelEnvironment::currentChannelIndexChanged);
    // -1 is already the channel of a new environment, so only the first call with 2 emits.
    env.setCurrentChannelIndex(-1);
    env.setCurrentChannelIndex(2);
    env.setCurrentChannelIndex(2);
    EXPECT_EQ(channel.count(), 1);

    QSignalSpy matrix(&env, &quiravelEnvironment::modelViewMatrixChanged);
    QMatrix4x4 m;
    // A default QMatrix4x4 is the identity, which equals the initial matrix, so nothing is emitted
    // until the translated one is set.
    env.setModelViewMatrix(m);
    m.translate(1, 2, 3);
    env.setModelViewMatrix(m);
    env.setModelViewMatrix(m);
    ASSERT_EQ(matrix.count(), 1);
    EXPECT_EQ(matrix.at(0).at(0).value<QMatrix4x4>(), m);

    // Writing by property name has to end in the same state as calling the setter.
    env.setProperty("currentTime", 77);
    EXPECT_EQ(env.getCurrentTime(), 77);
}

TEST_F(EnvironmentTest, WeightsEmitIndexThenWeights)
{
    quiravelEnvironment env;
    SignalOrder order(env);
    // Setting an index also replaces the weights, so one call gives two signals, index first. The
    // repeated call gives none.
    env.setCurrentSequenceIndex(3);
    env.setCurrentSequenceIndex(3);
    EXPECT_EQ(order.take(), QStringList({"index(3)", "weights"}));

    // Run 3 carries the larger weight and is already the current index, so only the weights
    // change. The two sum to 1.0, and the getter must return exactly this object.
    quiravelWeights w;
    w.insert(3, 0.9);
    w.insert(4, 0.1);
    env.setCurrentSequenceWeights(w);
    EXPECT_EQ(order.take(), QStringList({"weights"})); // dominant run unchanged
    env.setCurrentSequenceWeights(w);
    EXPECT_TRUE(order.take().isEmpty());
    EXPECT_EQ(env.getCurrentSequenceWeights(), w); // kept as given, not normalised

    // Empty weights have no dominant run, so the index falls back to -1 and is announced before
    // the weights.
    env.setCurrentSequenceWeights(quiravelWeights());
    EXPECT_EQ(order.take(), QStringList({"index(-1)", "weights"}));
}

TEST_F(EnvironmentTest, PlayingNeedsReadyFlag)
{
    quiravelEnvironment env;
    QSignalSpy started(&env, &quiravelEnvironment::playbackStarted);
    QSignalSpy stopped(&env, &quiravelEnvironment::playbackStopped);
    // Before the environment is ready the request is dropped, not kept for later: the started
    // count below includes this call and still ends at 1.
    env.setPlaying(true);
    EXPECT_FALSE(env.isPlaying());
    // Showing the status bar is the step that makes a windowed environment ready.
    env.showStatusBar();
    EXPECT_TRUE(env.isReady());
    env.setPlaying(true);
    // Playing already, so this must not start playback a second time.
    env.setPlaying(true);
    env.setPlaying(false);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(stopped.count(), 1);
}

TEST_F(EnvironmentTest, RenderIndexSwitching)
{
    quiravelEnvironment env;
    SignalOrder order(env);
    // Moves the time away from its initial smallest int first and throws the signal away, so the
    // lists below hold only what the view switches emit.
    env.setCurrentTime(0);
    order.take();

    env.setRenderIndex(0); // already there
    env.setRenderIndex(2); // not a view
    EXPECT_TRUE(order.take().isEmpty());

    env.setRenderIndex(1);
    // The whole list is compared, so a missing, extra or swapped signal fails. The -1 is the
    // sequence number of an environment without runs.
    EXPECT_EQ(order.take(), QStringList({"closeWaitWindow", "changeSequenceNumber(-1)", "changeTimeLineView(1)",
                                         "changeMode(1)", "slider(0)", "stopImages(0)"}));
    env.setRenderIndex(1);
    EXPECT_TRUE(order.take().isEmpty());

    env.setCurrentImageFrame(4);
    // time(0) is expected although the time was set to 0 at the start and no other time was
    // signalled since: the switch back to the volume view announces the time even when its value
    // stays the same.
    env.setRenderIndex(0);
    // Without loaded runs the step is 0, so the time is 0 and the stop button stays enabled.
    EXPECT_EQ(order.take(), QStringList({"stopPlayingVideo", "changeTimeLineView(0)", "changeMode(0)", "time(0)",
                                         "stopVolume(1)"}));
    EXPECT_EQ(env.getCurrentTime(), 0);

    // While playing, the image view takes over playback and hands it back.
    env.showStatusBar();
    // Works only because the line before made the environment ready; otherwise the request would
    // be ignored and no playback would be there to take over.
    env.setPlaying(true);
    env.setRenderIndex(1);
    QStringList names = order.take();
    EXPECT_TRUE(names.contains("stopRenderingVolume"));
    // indexOf() gives -1 for a name that is not in the list, and -1 would pass this comparison.
    // The contains() check before it rules that out.
    EXPECT_LT(names.indexOf("stopRenderingVolume"), names.indexOf("changeTimeLineView(1)"));
    // The position is counted from the end: the start of the video is the last signal but one,
    // after the switch itself.
    EXPECT_EQ(names.at(names.size() - 2), QStringLiteral("startPlayingVideo"));

    // Reports a running movie state directly, so no real movie has to be played for the way back
    // to find playback in progress.
    env.setGlobalMovieStateEvent(QMovie::Running);
    env.changeToVolumeView();
    names = order.take();
    EXPECT_TRUE(names.contains("startRenderingVolume"));
    // No run was ever selected, so the button is refreshed for index -1, and this comes after
    // rendering has started again.
    EXPECT_EQ(names.last(), QStringLiteral("favoritesButton(-1)"));
    EXPECT_EQ(env.getRenderIndex(), 0);
}

TEST_F(EnvironmentTest, EnableAfterCalculationOrder)
{
    quiravelEnvironment env;
    SignalOrder order(env);
    // Nothing was disabled beforehand, yet the full list is expected: the method emits its signals
    // without asking whether the elements are already enabled.
    env.enableElementsAfterCalculation();
    EXPECT_EQ(order.take(), QStringList({"closeWaitWindow", "showText", "timeLineEnabled(1)", "sequenceEnabled(1)",
                                         "clusterEnabled(1)", "settingsEnabled(1)", "viewerEnabled(1)",
                                         "toolButtonEnabled(1)", "frameEnabled(1)", "policyDefault"}));
}

TEST_F(EnvironmentTest, StatusLabel)
{
    quiravelEnvironment env;
    QToolBar toolBar;
    env.addStatusBarLabel(&toolBar);
    ASSERT_NE(env.statusLabel(), nullptr);
    EXPECT_EQ(env.statusLabel()->text(), QStringLiteral("Sequence Path: -"));
    EXPECT_EQ(toolBar.actions().size(), 2); // spacer, then the label at the right end
    env.updateStatusBarCurrentSeqText(QStringLiteral("/data/7"));
    // The text set by an update ends in a blank, unlike the initial text, so the comparison
    // includes it.
    EXPECT_EQ(env.statusLabel()->text(), QStringLiteral("Sequence Path: /data/7 "));
    toolBar.setVisible(false);
    env.showStatusBar();
    // isHidden() tells whether the widget itself is hidden, so the check does not depend on the
    // bar being seen on a screen.
    EXPECT_FALSE(toolBar.isHidden());
}

// The cases fix how lenient the reader is. An empty field counts as false, so "1;;0;1" gives four
// flags. Of two matching lines the later one wins. A bare "favorites=" gives one false flag, not
// an empty list. Text before the key is accepted, so "xfavorites=1;0" is read as well.
TEST_F(EnvironmentTest, FavoritesFileFormat)
{
    QTemporaryDir dir;
    const struct {
        const char *text;
        QList<bool> flags;
    } cases[] = {
        {"favorites=1;;0;1", {true, false, false, true}},
        {"favorites=0;1\nfavorites=1;1;1", {true, true, true}},
        {"other\nfavorites=", {false}},
        {"nothing here", {}},
        {"xfavorites=1;0", {true, false}},
    };
    const QString strFile = dir.filePath("f");
    for (const auto &c : cases) {
        QFile file(strFile);
        // All the cases share one file, so it is emptied each time; the tail of a longer text
        // would otherwise be parsed along with a shorter one.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.text);
        // Closing writes out the buffered bytes; the parser opens the file on its own and would
        // not see them before.
        file.close();
        EXPECT_EQ(quiravelEnvironment::parseFavoritesFile(strFile), c.flags) << c.text;
    }
    // A missing file gives the same empty list as a file without a favorites line, so callers
    // cannot tell the two apart.
    EXPECT_TRUE(quiravelEnvironment::parseFavoritesFile(dir.filePath("missing")).isEmpty());

    quiravelEnvironment::saveFavorites(strFile, {false, true, false, false});
    EXPECT_EQ(readAll(strFile), QStringLiteral("favorites=0;1;0;0"));
    // An empty list still writes the key. Saving truncates: the longer text of the previous save
    // leaves nothing behind.
    quiravelEnvironment::saveFavorites(strFile, {});
    EXPECT_EQ(readAll(strFile), QStringLiteral("favorites="));
    quiravelEnvironment::saveCurrentSelection(strFile, QStringLiteral("12"));
    EXPECT_EQ(readAll(strFile), QStringLiteral("currentselection=12"));
    // An unopenable file is skipped; the failed write is logged.
    quiravelLogCapture log;
    // The parent folders do not exist, so opening for writing fails even for root, whom
    // permissions alone would not stop.
    quiravelEnvironment::saveFavorites(dir.filePath("no/such/dir/f"), {true});
    EXPECT_TRUE(log.contains(QStringLiteral("FILE NOT WRITTEN:"))) << log.lines().join('\n').toStdString();
}

namespace {

// Makes this thread (only) respect file permissions, also when it runs as root.
class WithoutPermissionOverride
{
public:
    // Uses the raw system calls, which act on the calling thread alone (process id 0 in the
    // header). Version 3 of the interface spreads the capability bits over two 32-bit words, hence
    // arrays of two. Code under test that writes from another thread would not be affected.
    WithoutPermissionOverride()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capget, &header, m_saved) != 0)
            return;
        // Works on a copy, because the destructor needs the original sets. Only the effective bits
        // are cleared; the permitted ones stay, and they are what allows the destructor to raise
        // the effective ones again.
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        // A capability number is split into word and bit: CAP_FOWNER is 3, so word 3 / 32 = 0 and
        // bit 3 % 32 = 3, which clears the value 8 in the first word.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        // Dropping effective capabilities needs no privilege, so this also succeeds for an
        // ordinary user, for whom nothing changes.
        m_bChanged = syscall(SYS_capset, &header, reduced) == 0;
    }
    // Restores only after a successful change. If reading the sets had failed, m_saved would still
    // be all zero, and writing it would take away every capability of the thread.
    ~WithoutPermissionOverride()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (m_bChanged)
            syscall(SYS_capset, &header, m_saved);
    }

private:
    __user_cap_data_struct m_saved[2] = {};
    bool m_bChanged = false;
};

} // namespace

// Checks that an existing file is rewritten in place. Writing a new file beside it and renaming
// that over the old one would need a new directory entry, which a folder without write permission
// refuses.
TEST_F(EnvironmentTest, FavoritesAndSelectionAreRewrittenInAFolderThatTakesNoNewFiles)
{
    QTemporaryDir dir;
    const QString strFavorites = dir.filePath("quiravel.favorites");
    const QString strSelection = dir.filePath("quiravel.currentselection");
    // Both files have to exist before the folder is locked, since they could not be made
    // afterwards.
    quiravelEnvironment::saveFavorites(strFavorites, {false, false});
    quiravelEnvironment::saveCurrentSelection(strSelection, QStringLiteral("0"));

    // Read and execute without write: entries can be found and opened, but none can be added or
    // removed.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    QStringList lines;
    bool bLocked = false;
    {
        // The inner scope ends the restriction, and the log capture inside it, before permissions
        // are given back and results are checked.
        WithoutPermissionOverride restrict;
        QFile probe(dir.filePath("probe"));
        // Asks the system instead of assuming: if this file can still be created, the lock has no
        // effect for this process and the test would prove nothing.
        bLocked = !probe.open(QIODevice::WriteOnly);
        if (bLocked) {
            quiravelLogCapture log;
            quiravelEnvironment::saveFavorites(strFavorites, {true, false});
            quiravelEnvironment::saveCurrentSelection(strSelection, QStringLiteral("7"));
            // A file that is not there yet cannot be made: that is logged.
            quiravelEnvironment::saveCurrentSelection(dir.filePath("new.currentselection"), QStringLiteral("7"));
            // The lines are copied out because the capture lives only in this block.
            lines = log.lines();
        }
    }
    // Comes before the skip and the expectations, since the temporary folder can only delete its
    // content when it is writable, whichever way the test ends.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!bLocked)
        GTEST_SKIP() << "this process writes into any directory";

    EXPECT_EQ(readAll(strFavorites), QStringLiteral("favorites=1;0"));
    EXPECT_EQ(readAll(strSelection), QStringLiteral("currentselection=7"));
    // Exactly one failure may be logged: the two rewrites must be silent, and the one line must
    // name the new file.
    EXPECT_EQ(lines.filter(QStringLiteral("FILE NOT WRITTEN:")).size(), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("new.currentselection")).size(), 1);
}

TEST_F(EnvironmentTest, FavoritesLiveInTheProjectFolder)
{
    QTemporaryDir project, elsewhere;
    QFile file(project.filePath("quiravel.favorites"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Six flags for a load of four runs: the surplus ones are cut off, and the first save below
    // writes only four back.
    file.write("favorites=0;1;0;1;1;1");
    file.close();
    // Moves the working directory away from the project, so a file written by a relative path
    // would land in the other folder, where the test looks for it.
    QDir::setCurrent(elsewhere.path());

    quiravelEnvironment env;
    QSignalSpy view(&env, &quiravelEnvironment::updateFavoritesView);
    env.loadFavorites(4, project.path());
    EXPECT_EQ(env.favorites(), QList<bool>({false, true, false, true}));

    // -1 is the index without a current run; the call is ignored and the view is not told.
    env.updateFavoritesListSlot(-1, true);
    EXPECT_EQ(view.count(), 0);
    // The flags go from 0;1;0;1 to 0;1;1;1 and then to 0;0;1;1. Each call saves and announces at
    // once, so the file already holds the final state when it is read below.
    env.updateFavoritesListSlot(2, true);
    env.updateFavoritesListSlot(1, false);
    EXPECT_EQ(view.count(), 2);
    EXPECT_EQ(readAll(project.filePath("quiravel.favorites")), QStringLiteral("favorites=0;0;1;1"));
    EXPECT_FALSE(QFile::exists(elsewhere.filePath("quiravel.favorites")));

    env.updateFavoritesListSlot(9, true); // out of range: no flag, still written and announced
    EXPECT_EQ(view.count(), 3);
    EXPECT_EQ(env.favorites(), QList<bool>({false, false, true, true}));

    // A second start reads back what the first one wrote.
    quiravelEnvironment again;
    again.loadFavorites(4, project.path());
    EXPECT_EQ(again.favorites(), QList<bool>({false, false, true, true}));
}

TEST_F(EnvironmentTest, LoadWalksRunFoldersNewestFirst)
{
    QTemporaryDir data;
    // A day in the past, so the times given to the folders differ clearly from the time they were
    // created.
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    const QStringList runs = {"0", "1", "2", "notanumber"};
    // Builds the cases the walk must tell apart: an XML file in a run folder counts, one a level
    // deeper or in the root does not, nor does a text file. A folder name that is no number still
    // makes a run.
    for (int i = 0; i < runs.size(); ++i) {
        QDir(data.path()).mkpath(runs[i] + "/deeper");
        touch(data.filePath(runs[i] + "/run" + runs[i] + ".xml"), base);
        touch(data.filePath(runs[i] + "/deeper/ignored.xml"), base);
        touch(data.filePath(runs[i] + "/notes.txt"), base);
    }
    touch(data.filePath("root.xml"), base);
    // Folder times ascending with the run number; the walk takes the newest first.
    for (int i = 0; i < runs.size(); ++i) {
        // One minute apart: folder "0" gets base + 60 s and "notanumber" base + 240 s, so the walk
        // meets them as notanumber, 2, 1, 0. This follows the file creation because adding an
        // entry to a folder changes that folder's modification time.
        const qint64 seconds = base.addSecs(60 * (i + 1)).toSecsSinceEpoch();
        const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        // A folder cannot be opened for writing as touch() does with files, so its time is set by
        // path.
        ASSERT_EQ(::utimes(QFile::encodeName(data.filePath(runs[i])).constData(), times), 0);
    }

    quiravelEnvironment env;
    QSignalSpy changed(&env, &quiravelEnvironment::directoryChanged);
    env.setDirectory(data.path());
    ASSERT_EQ(changed.count(), 1);
    // Loading also makes the folder the working directory. The canonical path is compared because
    // the temporary folder may be reached through a symbolic link.
    EXPECT_EQ(QDir::currentPath(), QDir(data.path()).canonicalPath());
    ASSERT_EQ(env.dataModel()->ensemble().sequences.size(), 4);
    QList<int> numbers;
    for (int i = 0; i < 4; ++i)
        numbers.append(env.sequenceNumber(i));
    EXPECT_EQ(numbers, QList<int>({-1, 2, 1, 0}));
    // An index outside the runs gives the same -1 as a run whose folder has no number.
    EXPECT_EQ(env.sequenceNumber(4), -1);
    EXPECT_EQ(env.sequenceNumber(-1), -1);

    // The first run becomes current once the walk has finished; a second load keeps it.
    EXPECT_EQ(env.getCurrentSequenceIndex(), -1);
    // Selecting the first run is queued during the load, so it takes one pass of the event loop to
    // happen.
    QCoreApplication::processEvents();
    EXPECT_EQ(env.getCurrentSequenceIndex(), 0);
    env.setCurrentSequenceIndex(2);
    // Selecting a run does not stop the analysis, which still reads the runs that the next
    // setDirectory() replaces.
    ASSERT_TRUE(waitForAnalysis(env));
    env.setDirectory(data.path());
    QCoreApplication::processEvents();
    EXPECT_EQ(env.getCurrentSequenceIndex(), 2);

    // Limits the maps to the first three indices, which are the runs numbered -1, 2 and 1.
    env.setNumberOfSamples(3);
    env.buildSequenceNameMaps();
    EXPECT_EQ(env.sequenceNameByNumber().value(2), QStringLiteral("run2"));
    EXPECT_EQ(env.sequenceNameByNumber().value(1), QStringLiteral("run1"));
    EXPECT_FALSE(env.sequenceNameByNumber().contains(0)); // index 3 is beyond the samples
    // This map goes the other way, from name to index and not to run number: "run2" is number 2
    // but sits at index 1.
    EXPECT_EQ(env.sequenceIndexByName().value("run2"), 1);
    EXPECT_EQ(env.sequenceIndexByName().value(""), 0); // the unnumbered folder has no name
}

TEST_F(EnvironmentTest, LoadHandsTheRunsToTheDataModel)
{
    QTemporaryDir data;
    quiravelEnsembleSpec spec = smallEnsemble(data.path(), 3, 4, 4);
    spec.channels = 2;
    spec.startTime = 20;
    spec.timePerFrame = 10;
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();

    quiravelEnvironment env;
    QSignalSpy tables(&env, &quiravelEnvironment::lookupTableChanged);
    env.setDirectory(data.path());
    const quiravelDataEnsemble &ensemble = env.dataModel()->ensemble();
    ASSERT_EQ(ensemble.sequences.size(), 3);
    EXPECT_EQ(QList<int>({env.sequenceNumber(0), env.sequenceNumber(1), env.sequenceNumber(2)}), QList<int>({0, 1, 2}));
    EXPECT_EQ(env.dataPool()->bufferBytes(), 4 * 4 * 4 * 4);
    EXPECT_EQ(env.cudaBuffer()->width(), 4u);
    // With start 20 and step 10, time 35 is 1.5 steps in and gives frame 2, so the fraction is not
    // cut off. Time 10 lies before the start and is held at frame 0.
    EXPECT_EQ(env.frameForTime(35), 2);
    EXPECT_EQ(env.frameForTime(10), 0);

    // The first run becomes current once the walk is over: its start time, channel and table.
    EXPECT_EQ(tables.count(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(env.getCurrentSequenceIndex(), 0);
    EXPECT_EQ(env.getCurrentTime(), 20);
    EXPECT_EQ(env.getCurrentChannelIndex(), 0);
    ASSERT_EQ(tables.count(), 1);
    EXPECT_EQ(tables.at(0).at(0).toInt(), 0);
    // The runs have two channels, but only the table of the current channel 0 has been set so far.
    ASSERT_EQ(env.numberOfLookupTables(), 1);
    const QVector<float4> expected = initialLookupTable(ensemble.sequences.at(0));
    // The table must be the one derived from the first run. The sizes are asserted first so that
    // entry 300 is known to exist in both.
    const QVector<float4> table = env.getLookupTable(0);
    ASSERT_EQ(table.size(), expected.size());
    EXPECT_EQ(table.at(300).w, expected.at(300).w);

    // A second load replaces the runs and keeps the current state. It waits for the analysis
    // that the first one started, as the "load" command does: that analysis reads the runs.
    ASSERT_TRUE(waitForAnalysis(env));
    env.setDirectory(data.path());
    QCoreApplication::processEvents();
    EXPECT_EQ(env.dataModel()->ensemble().sequences.size(), 3);
    // The state is kept on a second load, so the lookup table is neither rebuilt nor announced
    // again.
    EXPECT_EQ(tables.count(), 1);
}

// An analysis without a window: none of the services that show volumes or take commands, the
// same runs and the same analysis.
TEST_F(EnvironmentTest, AHeadlessEnvironmentLoadsAndAnalysesWithoutViewsOrCommandChannel)
{
    QTemporaryDir data;
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(data.path(), 3, 4, 4), strError)) << strError.toStdString();

    quiravelEnvironment env(quiravelEnvironment::Headless);
    EXPECT_TRUE(env.isHeadless());
    EXPECT_EQ(env.cudaBuffer(), nullptr);
    EXPECT_EQ(env.dataPreviewer(), nullptr);
    EXPECT_EQ(env.server(), nullptr);
    EXPECT_EQ(env.client(), nullptr);
    // The spy is attached before the load, which starts the analysis, so the signal cannot be
    // missed. The wait further down runs the event loop for up to a minute.
    QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(data.path());
    EXPECT_EQ(env.dataModel()->ensemble().sequences.size(), 3);
    EXPECT_EQ(env.dataPool()->bufferBytes(), 4 * 4 * 4 * 4);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_FALSE(env.classifier()->indices().isEmpty());
    // Headless, the environment is ready without showStatusBar(), which a windowed one needs.
    EXPECT_TRUE(env.isReady());
    EXPECT_FALSE(quiravelEnvironment().isHeadless());
}

// A load with fewer runs than the current selection names: the runs it lacks drop out of the
// weights, and with none left its first run is shown.
namespace {

// The blend {run number: weight} as the environment's indices of those runs.
quiravelWeights weightsOfRuns(const quiravelEnvironment &env, const QList<std::pair<int, double>> &runs)
{
    // Translates run numbers into the indices of the load that is current now, so the result is
    // valid only until the next load. A number that was not loaded adds nothing, and the blend
    // simply comes out smaller.
    quiravelWeights weights;
    const int iRuns = int(env.dataModel()->ensemble().sequences.size());
    for (const auto &[iNumber, dWeight] : runs) {
        for (int i = 0; i < iRuns; ++i) {
            if (env.sequenceNumber(i) == iNumber)
                weights.insert(i, dWeight);
        }
    }
    return weights;
}

} // namespace

TEST_F(EnvironmentTest, ALoadWithFewerRunsDropsTheRunsItLacksFromTheWeights)
{
    QTemporaryDir large;
    QTemporaryDir small;
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(large.path(), 4, 3, 4), strError)) << strError.toStdString();
    ASSERT_TRUE(writeEnsemble(smallEnsemble(small.path(), 2, 3, 4), strError)) << strError.toStdString();
    // Runs by their folders' numbers; the walk orders them by folder time.
    const struct {
        const char *name;
        QList<std::pair<int, double>> selected;
        QList<std::pair<int, double>> expected; // empty: the first run the load walked
    } cases[] = {
        {"only a lacking run", {{3, 1.0}}, {}},
        {"a blend with a lacking run", {{1, 0.25}, {3, 0.75}}, {{1, 0.25}}},
        {"runs the load has", {{1, 1.0}}, {{1, 1.0}}},
    };
    // Each case gets a new environment, so no selection carries over from the case before.
    for (const auto &c : cases) {
        quiravelEnvironment env;
        env.setDirectory(large.path());
        // Lets the queued selection of the first run happen now; later it could replace the
        // weights set below.
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitForAnalysis(env));
        env.setCurrentSequenceWeights(weightsOfRuns(env, c.selected));
        env.setDirectory(small.path());
        QCoreApplication::processEvents();
        // The expected weights are built after the second load, because the same run can have
        // another index there. In the blend case run 1 keeps 0.25: the remaining weight is not
        // scaled up to 1.
        const quiravelWeights expected = c.expected.isEmpty() ? quiravelWeights(0, 1.0) : weightsOfRuns(env, c.expected);
        EXPECT_EQ(env.getCurrentSequenceWeights(), expected) << c.name;
        ASSERT_TRUE(waitForAnalysis(env));
    }
}

TEST_F(EnvironmentTest, AReloadAfterTheRunsChangedOrderKeepsShowingTheSameRuns)
{
    QTemporaryDir project;
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 4, 3, 4), strError)) << strError.toStdString();
    // Folder times one second apart, run 0 the newest: the walk takes 0, 1, 2, 3.
    const QDateTime base = QDateTime::currentDateTime().addSecs(-100);
    auto setFolderTime = [&](int iRun, int iSeconds) {
        const qint64 seconds = base.addSecs(iSeconds).toSecsSinceEpoch();
        const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimes(QFile::encodeName(QDir(project.path()).filePath(QString::number(iRun))).constData(), times), 0);
    };
    // Run 0 gets base + 10 s and run 3 base + 7 s. Times set by hand are needed since folders
    // written in quick succession may share a second.
    for (int iRun = 0; iRun < 4; ++iRun)
        setFolderTime(iRun, 10 - iRun);
    quiravelEnvironment env;
    env.setDirectory(project.path());
    QCoreApplication::processEvents();
    ASSERT_TRUE(waitForAnalysis(env));
    ASSERT_EQ(env.sequenceNumber(0), 0);
    // The selection is held by index here: runs 0 and 2 are at indices 0 and 2. After run 3 moves
    // to the front the order is 3, 0, 1, 2, and the same runs are at 1 and 3, so keeping the
    // indices would show the wrong runs.
    env.setCurrentSequenceWeights(weightsOfRuns(env, {{0, 0.5}, {2, 1.0}}));
    // Run 3 becomes the newest: every index moves.
    setFolderTime(3, 20);
    env.setDirectory(project.path());
    QCoreApplication::processEvents();
    ASSERT_EQ(env.sequenceNumber(0), 3);
    EXPECT_EQ(env.getCurrentSequenceWeights(), weightsOfRuns(env, {{0, 0.5}, {2, 1.0}}));
    // Run 2 has the larger weight, 1.0 against 0.5, and has to stay dominant at its new index.
    EXPECT_EQ(env.sequenceNumber(env.getCurrentSequenceWeights().dominantIndex()), 2);
    ASSERT_TRUE(waitForAnalysis(env));
}

TEST_F(EnvironmentTest, LookupTablesByIndex)
{
    quiravelEnvironment env;
    QSignalSpy tables(&env, &quiravelEnvironment::lookupTableChanged);
    const QVector<float4> table(512, float4{0.5f, 0.5f, 0.5f, 1.0f});
    // Setting index 2 first makes room for three tables and leaves the two before it empty.
    env.setLookupTable(2, table);
    EXPECT_EQ(env.numberOfLookupTables(), 3);
    EXPECT_TRUE(env.getLookupTable(0).isEmpty());
    // Index 0 starts a new set: the table at index 2 is dropped and the count falls from 3 to 1.
    env.setLookupTable(0, table);
    env.setLookupTable(0, table); // the same table is announced again
    EXPECT_EQ(env.numberOfLookupTables(), 1);
    EXPECT_EQ(env.getLookupTable(0).at(7).w, 1.0f);
    // An index beyond the tables gives an empty table and does not enlarge the set.
    EXPECT_TRUE(env.getLookupTable(5).isEmpty());
    EXPECT_EQ(tables.count(), 3);
}

TEST_F(EnvironmentTest, FrameForTimeWithoutRuns)
{
    quiravelEnvironment env;
    // Without runs the time step is 0, so the method must answer before it divides. The extremes
    // are included because they overflow easily.
    for (int t : {0, 35, 10, -5, INT_MAX})
        EXPECT_EQ(env.frameForTime(t), 0) << t;
}

// A step of one time unit: the frame of the earliest time is 0, not a wrapped-around one.
TEST_F(EnvironmentTest, FrameForTimeAtTheEndsOfTheTimeRange)
{
    QTemporaryDir data;
    quiravelEnsembleSpec spec = smallEnsemble(data.path(), 1, 3, 4);
    spec.startTime = 1;
    spec.timePerFrame = 1;
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    quiravelEnvironment env;
    env.setDirectory(data.path());
    ASSERT_EQ(ensembleTimeStep(env.dataModel()->ensemble()), 1);
    // Subtracting the start time 1 from the smallest int does not fit an int; computed that way it
    // would wrap to a huge positive frame.
    EXPECT_EQ(env.frameForTime(INT_MIN), 0);
    EXPECT_EQ(env.frameForTime(0), 0);
    EXPECT_EQ(env.frameForTime(3), 2);
    // INT_MAX - 1 steps of one unit each: the result is held at 0 from below but not limited to
    // the frames the run has.
    EXPECT_EQ(env.frameForTime(INT_MAX), INT_MAX - 1);
    ASSERT_TRUE(waitForAnalysis(env));
}

TEST_F(EnvironmentTest, LoadRefusesAMissingFolder)
{
    QTemporaryDir cwd;
    // An empty working directory makes visible whether a refused load changes it or creates
    // something in it.
    QDir::setCurrent(cwd.path());
    quiravelEnvironment env;
    QSignalSpy changed(&env, &quiravelEnvironment::directoryChanged);
    for (const QString &strPath : {QString(), cwd.filePath("missing")}) {
        env.setLoadPath(strPath);
        quiravelShellCommand *pCommand = env.shell()->create(QStringLiteral("load"));
        ASSERT_NE(pCommand, nullptr);
        // The command finishes inside executeShellCommand(), so the count can be checked without
        // running the event loop. The spy has to exist before that call.
        QSignalSpy finished(pCommand, &quiravelShellCommand::finished);
        env.executeShellCommand(pCommand);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_FALSE(finished.at(0).at(0).toBool());
        EXPECT_EQ(pCommand->result(), QVariant(false));
        // The caller owns the command that create() returned.
        delete pCommand;
    }
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(QDir::currentPath(), QDir(cwd.path()).canonicalPath());
    // The missing path lies in this folder, so an empty listing shows that the load did not create
    // it.
    EXPECT_TRUE(QDir(cwd.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(EnvironmentTest, ALoadThatLeavesRunsOutSaysSoAndFailsWhenItLoadsNothing)
{
    // Runs of 2049 frames (one more than an index can address), a budget that cannot hold the
    // fewest volumes the views and the analysis need, one bad run among good ones, all good.
    const struct {
        // good and tooLong count the runs to write, and pinnedMb is the budget or null for none.
        // reply is the start of the command's result, with %1 for the project path, and window the
        // start of the text sent to the user; null there means that no signal may come.
        const char *name;
        int good, tooLong;
        const char *pinnedMb;
        bool loaded;
        const char *reply;
        const char *window;
    } cases[] = {
        {"every run too long", 0, 2, nullptr, false,
         "no run was loaded: SEQUENCE REFUSED: %1/long", "No run was loaded."},
        {"over the budget", 3, 0, "1", false, "no run was loaded: LOAD REFUSED: %1/", "No run was loaded."},
        {"one of three too long", 2, 1, nullptr, true, "", "Not every run was loaded: 1 of 3 were left out."},
        {"all good", 2, 0, nullptr, true, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir project;
        for (int s = 0; s < c.good; ++s)
            writeTestRun(project.path(), {.folder = QStringLiteral("good%1").arg(s), .baseName = QStringLiteral("good%1").arg(s),
                                          .frames = 3, .width = 32, .height = 32, .depth = 32});
        for (int s = 0; s < c.tooLong; ++s)
            writeTestRun(project.path(), {.folder = QStringLiteral("long%1").arg(s), .baseName = QStringLiteral("long%1").arg(s),
                                          .frames = 2049, .width = 32, .height = 32, .depth = 1});
        // Set before the environment is built so that the budget holds whenever the construction
        // or the load reads it.
        if (c.pinnedMb)
            qputenv("QUIRAVEL_PINNED_MB", c.pinnedMb);
        quiravelEnvironment env;
        QSignalSpy leftOut(&env, &quiravelEnvironment::runsLeftOut);
        env.setLoadPath(project.path());
        quiravelShellCommand *pCommand = env.shell()->create(QStringLiteral("load"));
        ASSERT_NE(pCommand, nullptr);
        QSignalSpy finished(pCommand, &quiravelShellCommand::finished);
        env.executeShellCommand(pCommand);
        // Unset before the first assertion, because a failing ASSERT leaves the test and the
        // budget would then reach the tests that follow.
        qunsetenv("QUIRAVEL_PINNED_MB");
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0).at(0).toBool(), c.loaded);
        if (c.loaded)
            EXPECT_EQ(pCommand->result(), QVariant(true));
        else
            EXPECT_TRUE(pCommand->result().toString().startsWith(QString::fromLatin1(c.reply).arg(project.path())))
                << pCommand->result().toString().toStdString();
        // With two refused runs the reply spells out the first and only counts the other, hence "1
        // more".
        if (c.tooLong == 2)
            EXPECT_TRUE(pCommand->result().toString().endsWith(
                "xml has 2049 frames; at most 2048 can be indexed (and 1 more runs refused)"));
        // A load over the budget is refused as a whole, so none of its three good runs is kept.
        EXPECT_EQ(int(env.dataModel()->ensemble().sequences.size()), c.pinnedMb ? 0 : c.good);
        ASSERT_EQ(leftOut.count(), c.window ? 1 : 0);
        if (c.window)
            EXPECT_TRUE(leftOut.at(0).at(0).toString().startsWith(QString::fromLatin1(c.window)))
                << leftOut.at(0).at(0).toString().toStdString();
        delete pCommand;
        // Also asked after loads that brought no runs, where waitForAnalysis() has to report
        // success all the same.
        ASSERT_TRUE(waitForAnalysis(env));
    }
}

TEST(LeftOutRuns, TheMessageListsAFewOfThem)
{
    QStringList refusals;
    for (int i = 0; i < 7; ++i)
        refusals.append(QStringLiteral("SEQUENCE REFUSED: %1").arg(i));
    EXPECT_EQ(leftOutRunsMessage({}, 3), QString());
    // The second argument is the number of runs that were loaded: 1 refused and 2 loaded make "1
    // of 3".
    EXPECT_EQ(leftOutRunsMessage(refusals.mid(0, 1), 2),
              QStringLiteral("Not every run was loaded: 1 of 3 were left out.\n\nSEQUENCE REFUSED: 0"));
    // Seven refusals, numbered 0 to 6: the message lists the first five, up to number 4, and
    // counts the other 7 - 5 = 2. With nothing loaded it opens with another sentence and gives no
    // total.
    const QString strMany = leftOutRunsMessage(refusals, 0);
    EXPECT_TRUE(strMany.startsWith(QStringLiteral("No run was loaded.\n\nSEQUENCE REFUSED: 0\n")));
    EXPECT_TRUE(strMany.contains(QStringLiteral("SEQUENCE REFUSED: 4\n... and 2 more (see the log).")));
    EXPECT_FALSE(strMany.contains(QStringLiteral("REFUSED: 5")));
    EXPECT_EQ(nothingLoadedReply(refusals.mid(0, 1)), QStringLiteral("no run was loaded: SEQUENCE REFUSED: 0"));
    EXPECT_EQ(nothingLoadedReply({}), QString());
}

namespace {

// Sets a variable for the scope and restores what was there.
class ScopedVariable
{
public:
    // The initialisers read the old state before the body overwrites it. The name is kept as a
    // pointer, so its text must outlive the object.
    ScopedVariable(const char *pName, const QByteArray &value)
        : m_pName(pName), m_bWasSet(qEnvironmentVariableIsSet(pName)), m_old(qgetenv(pName))
    {
        qputenv(pName, value);
    }
    ~ScopedVariable()
    {
        // qgetenv() gives an empty array for an unset variable and for an empty one, so the flag
        // is needed to tell which of the two to restore.
        if (m_bWasSet)
            qputenv(m_pName, m_old);
        else
            qunsetenv(m_pName);
    }

private:
    const char *m_pName;
    bool m_bWasSet;
    QByteArray m_old;
};

} // namespace

TEST(EnvironmentNumbers, OnlyANumberInItsRangeIsTakenAndAnyOtherIsNamedOnceWithWhatIsUsedInstead)
{
    const char *const pName = "QUIRAVEL_TEST_NUMBER";
    const struct {
        const char *value;
        // No value means that the caller falls back to its default. Both ends of the range, 1 and
        // 100, are accepted, surrounding blanks are ignored, and a number with trailing text is
        // refused, not read up to the text. The longest value does not fit 64 bits.
        std::optional<qint64> taken;
        bool named;
    } cases[] = {
        {"", std::nullopt, false}, // unset or empty: the default, without a word
        {"12", 12, false},
        {" 3 ", 3, false},
        {"1", 1, false},
        {"100", 100, false},
        {"0", std::nullopt, true},
        {"101", std::nullopt, true},
        {"-5", std::nullopt, true},
        {"lots", std::nullopt, true},
        {"12abc", std::nullopt, true},
        {"1.5", std::nullopt, true},
        {"99999999999999999999", std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const ScopedVariable variable(pName, c.value);
        quiravelLogCapture log;
        // Starts with leftover text to show that the function clears it when there is nothing to
        // report.
        QString strProblem = QStringLiteral("stale");
        EXPECT_EQ(environmentInteger(pName, 1, 100, "a whole number from 1 to 100", "7", &strProblem), c.taken);
        const QString strExpected =
            QStringLiteral("QUIRAVEL_TEST_NUMBER is \"%1\", not a whole number from 1 to 100: 7 is used instead")
                .arg(QString::fromLatin1(c.value));
        EXPECT_EQ(strProblem, c.named ? strExpected : QString());
        EXPECT_EQ(log.contains(strExpected), c.named);
        // Once per value in the log, every time to the caller.
        quiravelLogCapture again;
        environmentInteger(pName, 1, 100, "a whole number from 1 to 100", "7", &strProblem);
        EXPECT_FALSE(again.contains(QStringLiteral("is used instead")));
        EXPECT_EQ(strProblem.isEmpty(), !c.named);
    }

    const struct {
        const char *value;
        // Zero is refused here, so the lower bound itself is outside the range, unlike the 1 in
        // the integer cases. 2e9 is above the upper bound of 1e9; inf and nan parse as numbers but
        // are not accepted.
        std::optional<double> taken;
    } reals[] = {{"2.5", 2.5}, {"1e3", 1000.0}, {"0", std::nullopt}, {"-1", std::nullopt},
                 {"inf", std::nullopt}, {"nan", std::nullopt}, {"soon", std::nullopt}, {"2e9", std::nullopt}};
    for (const auto &c : reals) {
        SCOPED_TRACE(c.value);
        const ScopedVariable variable(pName, c.value);
        quiravelLogCapture log;
        EXPECT_EQ(environmentReal(pName, 0.0, 1e9, "a number of seconds above 0", "60 s"), c.taken);
        // The integer cases already had "0" named for this variable. It must be named again here,
        // where the wording differs.
        EXPECT_EQ(log.contains(QStringLiteral("QUIRAVEL_TEST_NUMBER is \"%1\", not a number of seconds above 0: "
                                              "60 s is used instead")
                                   .arg(QString::fromLatin1(c.value))),
                  !c.taken.has_value());
    }
}

// Each number the programs read from the environment: a value that is no such number gives what an
// unset variable gives, and says so.
TEST(EnvironmentNumbers, EveryReaderNamesAValueItCannotUse)
{
    const struct {
        const char *name;
        const char *bad;
        // Brings the different return types down to one integer. The analysis budget is compared
        // only as present or not, so that two readings may differ in amount. The frame time is
        // multiplied by 1000 to keep its fraction through the conversion. Within the table a
        // variable never has the same value twice, since a repeated value would not be logged
        // again.
        std::function<qint64()> read;
    } cases[] = {
        {"QUIRAVEL_PORT", "0", [] { return qint64(quiravelServerPort()); }},
        {"QUIRAVEL_PORT", "65536", [] { return qint64(quiravelServerPort()); }},
        {"QUIRAVEL_PORT", "port", [] { return qint64(quiravelServerPort()); }},
        {"QUIRAVEL_PINNED_MB", "lots", [] { return qint64(pinnedMemoryBudget()); }},
        {"QUIRAVEL_PINNED_MB", "-1", [] { return qint64(pinnedMemoryBudget()); }},
        {"QUIRAVEL_ANALYSIS_MB", "8G", [] { return qint64(analysisMemoryBudget() > 0); }},
        {"QUIRAVEL_READ_HELPERS", "two", [] { return qint64(readHelperCount()); }},
        {"QUIRAVEL_READ_HELPERS", "65", [] { return qint64(readHelperCount()); }},
        {"QUIRAVEL_CUDA_DEVICES", "one", [] {
             // A failed call gives -1, so a machine without a usable device compares equal in both
             // readings and the test still checks the log.
             int iCount = -1;
             return qint64(cudaGetDeviceCount(&iCount) == cudaSuccess ? iCount : -1);
         }},
        {"QUIRAVEL_RAYCAST_BRICK_PIXELS", "many", [] { return qint64(rendererBrickPixels()); }},
        {"QUIRAVEL_SLICE_PIECE_MS", "-1", [] { return qint64(rendererSlicePieceMilliseconds()); }},
        {"QUIRAVEL_SLICE_PIECE_MS", "fast", [] { return qint64(rendererSlicePieceMilliseconds()); }},
        {"QUIRAVEL_MOVING_FRAME_MS", "0", [] { return qint64(1000.0 * rendererMovingFrameMilliseconds()); }},
        {"QUIRAVEL_MOVING_FRAME_MS", "30fps", [] { return qint64(1000.0 * rendererMovingFrameMilliseconds()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.bad);
        qint64 iUnset = 0;
        {
            // Takes the reference reading with the variable unset, then puts the old value back,
            // so that the ScopedVariable below saves and later restores the surrounding value and
            // not the unset state.
            const bool bWasSet = qEnvironmentVariableIsSet(c.name);
            const QByteArray old = qgetenv(c.name);
            qunsetenv(c.name);
            iUnset = c.read();
            if (bWasSet)
                qputenv(c.name, old);
        }
        const ScopedVariable variable(c.name, c.bad);
        quiravelLogCapture log;
        // The reading has to equal the unset one, so a bad value is neither clamped nor partly
        // used: "65536" gives the default port and "30fps" the default frame time.
        EXPECT_EQ(c.read(), iUnset);
        EXPECT_TRUE(log.contains(QStringLiteral("%1 is \"%2\", not ").arg(QString::fromLatin1(c.name),
                                                                          QString::fromLatin1(c.bad))))
            << log.lines().join('\n').toStdString();
    }
}
