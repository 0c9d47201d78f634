// The classifier over an environment loading generated runs: which of the three roads a data
// directory takes, what each writes, that stored files are kept byte for byte, that damaged or
// foreign results are recomputed, and how a classification waits for the one before it.

#include "app/quiravelShellCommand.h"
#include "app/quiravelProgressDisplay.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QToolBar>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// A full analysis starts one partition task for each run and one distance task, so with 3 runs the
// tests below count kRuns + 1 = 4.
constexpr int kRuns = 3;
const char *const kResultFiles[] = {quiravelClusterItemsFileName, quiravelClusterParentsFileName,
                                    quiravelClusterIndicesFileName, quiravelClusterDistancesFileName,
                                    quiravelClusterManifestFileName};

// Takes folders as well as files, which the caller needs, since QFile cannot open a directory to
// set its time. A failed ASSERT returns from this helper alone; the calling test goes on with the
// failure recorded.
void setModificationTime(const QString &strPath, qint64 iSeconds)
{
    const timespec times[2] = {{time_t(iSeconds), 0}, {time_t(iSeconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(strPath).constData(), times, 0), 0) << strPath.toStdString();
}

// Gives each test its own project folder and environment. The classifier's task counter adds up
// over the environment's life, so tests that classify again compare differences or expect an
// unchanged total.
class ClassifierRoads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Runs that drift apart at different paces, so that the partition has segments to find.
        for (int s = 0; s < kRuns; ++s)
            writeTestRun(dir.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                      .frames = 8, .tag = float(s) * 0.01f});
    }
    quiravelDataClassifier &classifier() { return *env.classifier(); }
    // Loads the directory and waits for the classification to end.
    void load()
    {
        // wait() counts only signals that arrive while it runs the event loop, so this depends on
        // the end being reported later and not from within setDirectory().
        QSignalSpy finished(&classifier(), &quiravelDataClassifier::classificationFinished);
        env.setDirectory(dir.path());
        ASSERT_TRUE(finished.wait(60000));
    }
    void reclassify()
    {
        QSignalSpy finished(&classifier(), &quiravelDataClassifier::classificationFinished);
        classifier().classify();
        ASSERT_TRUE(finished.wait(60000));
    }
    // Reads from dir, whatever directory the environment has loaded. A file that cannot be opened
    // gets no entry, so the map's size tells how many results exist, and a missing file compares
    // unequal to an empty one.
    std::map<std::string, QByteArray> files() const
    {
        std::map<std::string, QByteArray> contents;
        for (const char *pName : kResultFiles) {
            QFile file(dir.filePath(QString::fromLatin1(pName)));
            if (file.open(QIODevice::ReadOnly))
                contents[pName] = file.readAll();
        }
        return contents;
    }

    // Declared before env, so that env is destroyed first and the folder is removed after it.
    QTemporaryDir dir;
    quiravelEnvironment env;
};

} // namespace

// Computes everything once, then removes some files for each row and classifies again. A row has
// to end with the full set on disk, because the next one starts from what it left.
TEST_F(ClassifierRoads, EachRoadComputesOnlyWhatIsMissingAndKeepsTheRest)
{
    load();
    const std::map<std::string, QByteArray> computed = files();
    ASSERT_EQ(computed.size(), std::size(kResultFiles));
    EXPECT_EQ(classifier().tasksStarted(), kRuns + 1);
    EXPECT_TRUE(env.isReady());
    const QList<quiravelDataCluster> clusters = classifier().clusters();
    EXPECT_GT(classifier().median(), 0.0);
    EXPECT_FALSE(clusters.isEmpty());

    // Lost items and parents cost the partition alone, 3 tasks; losing the indices and distances
    // too adds the distance task, which makes 4. Without the manifest the other four files cannot
    // be tied to these runs, so that row costs 4 as well.
    const struct {
        const char *name;
        QStringList removed;
        int tasks; // partition tasks plus the distance task
    } cases[] = {
        {"all files", {}, 0},
        {"indices and distances only", {quiravelClusterItemsFileName, quiravelClusterParentsFileName}, kRuns},
        {"none", {quiravelClusterItemsFileName, quiravelClusterParentsFileName, quiravelClusterIndicesFileName,
                  quiravelClusterDistancesFileName}, kRuns + 1},
        {"no manifest", {quiravelClusterManifestFileName}, kRuns + 1},
    };
    for (const auto &c : cases) {
        for (const QString &strName : c.removed)
            ASSERT_TRUE(QFile::remove(dir.filePath(strName)));
        // The counter runs on: 4 after the load and after the first row, then 7, 11 and 15.
        const int iBefore = classifier().tasksStarted();
        // Made anew for each row, so its count starts at 0. The signal comes once for an analysis,
        // not once for each task, and not at all when the stored files suffice.
        QSignalSpy partitioned(&classifier(), &quiravelDataClassifier::partitioningFinished);
        reclassify();
        EXPECT_EQ(classifier().tasksStarted() - iBefore, c.tasks) << c.name;
        EXPECT_EQ(partitioned.count(), c.tasks > 0 ? 1 : 0) << c.name;
        EXPECT_TRUE(files() == computed) << c.name << ": the files are not those first computed";
        EXPECT_EQ(classifier().clusterCount(), clusters.size()) << c.name;
    }
}

TEST_F(ClassifierRoads, StartingPartitioningNamesWhenThePreviousOneStarted)
{
    quiravelLogCapture log;
    // Taken on both sides of the first load, the two times enclose the start that the second log
    // line has to name. The fixed-width format makes text order the same as time order.
    const QString strBefore = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
    load();
    const QString strAfter = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
    // With one file gone the second classification has to partition again. Were all files left, it
    // would start no partitioning and log no second line.
    ASSERT_TRUE(QFile::remove(dir.filePath(quiravelClusterItemsFileName)));
    reclassify();

    const QStringList lines = log.lines().filter(QStringLiteral("Starting partitioning ..."));
    ASSERT_EQ(lines.size(), 2) << log.lines().join('\n').toStdString();
    EXPECT_EQ(lines.at(0), QStringLiteral("Starting partitioning ... \"\"")); // none before the first
    static const QRegularExpression time(
        QStringLiteral("^Starting partitioning \\.\\.\\. \"(\\d\\d:\\d\\d:\\d\\d)\\.\\d+\"$"));
    const QRegularExpressionMatch match = time.match(lines.at(1));
    ASSERT_TRUE(match.hasMatch()) << lines.at(1).toStdString();
    if (strBefore <= strAfter) { // not across midnight
        EXPECT_GE(match.captured(1), strBefore);
        EXPECT_LE(match.captured(1), strAfter);
    }
}

TEST_F(ClassifierRoads, ChangedFactorsChangeOnlyTheClusters)
{
    load();
    const std::map<std::string, QByteArray> computed = files();
    // Read before the factor changes. The check below wants exactly three times this value, so the
    // factor in force here has to count as 1.
    const qreal fRadius = classifier().radius();
    classifier().setDistanceFactor(3.0);
    classifier().setMinimumSizeFactor(0.0);
    reclassify();
    EXPECT_EQ(classifier().radius(), 3.0 * fRadius);
    EXPECT_EQ(classifier().minimumCount(), 0);
    EXPECT_TRUE(files() == computed);
}

TEST_F(ClassifierRoads, DamagedOrForeignResultsAreRecomputed)
{
    load();
    const std::map<std::string, QByteArray> computed = files();
    // Damaged indices or distances cost all 4 tasks, damaged items the 3 partition tasks. The
    // manifest row carries no content because its replacement is built in the loop from the
    // manifest in use.
    const struct {
        const char *name;
        const char *file;
        QByteArray content;
        int tasks;
    } cases[] = {
        {"distances cut short", quiravelClusterDistancesFileName, computed.at(quiravelClusterDistancesFileName).left(40),
         kRuns + 1},
        {"items cut short", quiravelClusterItemsFileName, computed.at(quiravelClusterItemsFileName).left(12), kRuns},
        {"indices of other runs", quiravelClusterIndicesFileName, QByteArray::fromHex("00000001" "7fff0000"), kRuns + 1},
        {"manifest of other runs", quiravelClusterManifestFileName, QByteArray(), kRuns + 1},
    };
    for (const auto &c : cases) {
        if (QByteArray(c.file) == quiravelClusterManifestFileName) {
            // Holds the same runs with the first two exchanged. Stored indices name a run by its
            // position, so under this manifest the results of run 0 would pass for those of run 1.
            quiravelDataClassifierManifest other = classifier().manifest();
            std::swap(other[0], other[1]);
            ASSERT_TRUE(writeClusterManifest(dir.filePath(c.file), other));
        } else {
            // The block ends before the classification starts, which closes the file and puts the
            // buffered bytes on disk.
            QFile file(dir.filePath(c.file));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(c.content);
        }
        const int iBefore = classifier().tasksStarted();
        reclassify();
        EXPECT_EQ(classifier().tasksStarted() - iBefore, c.tasks) << c.name;
        EXPECT_TRUE(files() == computed) << c.name << ": not rewritten as first computed";
    }
}

TEST_F(ClassifierRoads, NoRunsStillEndTheCalculation)
{
    QTemporaryDir empty;
    // The signal has to come once even when there is no run to analyse; the refused analysis
    // further down expects the same.
    QSignalSpy enabled(&env, &quiravelEnvironment::changeClusterViewEnabled);
    QSignalSpy finished(&classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(empty.path());
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(enabled.count(), 1);
    EXPECT_EQ(classifier().tasksStarted(), 0);
    EXPECT_EQ(classifier().clusterCount(), 0);
    EXPECT_TRUE(QDir(empty.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(ClassifierRoads, ClassifyAndLoadWaitForTheRunningAnalysis)
{
    env.setDirectory(dir.path()); // its classification is queued behind the one started here
    QSignalSpy finished(&classifier(), &quiravelDataClassifier::classificationFinished);
    classifier().classify();
    // The tasks' results come through the event loop, so the analysis is still running here.
    ASSERT_TRUE(classifier().isBusy());
    // Three classifications have been asked for by now: the running one, the queued one from
    // setDirectory() and this one. The two that wait end as one, which is why two finishes are
    // awaited below and not three.
    classifier().classify();

    quiravelShellCommand command;
    command.setName(QStringLiteral("load"));
    QSignalSpy answered(&command, &quiravelShellCommand::finished);
    env.setLoadPath(dir.path());
    env.executeShellCommand(&command);
    ASSERT_EQ(answered.count(), 1);
    EXPECT_FALSE(answered.at(0).at(0).toBool());
    EXPECT_EQ(command.result().toString(), QStringLiteral("busy"));

    // A plain wait() would return at the first finish. Both have to be seen, and the classifier
    // idle, before the task count is final.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 2 && !classifier().isBusy(); }, 60000));
    // The waiting classification found the stored results.
    EXPECT_EQ(classifier().tasksStarted(), kRuns + 1);
    EXPECT_FALSE(classifier().isBusy());
}

TEST_F(ClassifierRoads, StoredResultsAreReadAndClusteredOnThePoolWhileLoadsWait)
{
    load();
    const std::map<std::string, QByteArray> computed = files();
    // Copies from the first load to compare with later, since classify() empties the classifier's
    // own clusters and items before it returns.
    const QList<quiravelDataCluster> clusters = classifier().clusters();
    const quiravelDataClassifierItems items = classifier().items();

    QSignalSpy finished(&classifier(), &quiravelDataClassifier::classificationFinished);
    classifier().classify();
    // Reading and clustering run on the pool: nothing of a half-read result is shown meanwhile,
    // a load is refused and another classification waits.
    ASSERT_TRUE(classifier().isBusy());
    EXPECT_EQ(classifier().clusterCount(), 0);
    EXPECT_TRUE(classifier().items().isEmpty());
    quiravelShellCommand command;
    command.setName(QStringLiteral("load"));
    env.setLoadPath(dir.path());
    env.executeShellCommand(&command);
    EXPECT_EQ(command.result().toString(), QStringLiteral("busy"));
    classifier().classify();

    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 2 && !classifier().isBusy(); }, 60000));
    EXPECT_EQ(classifier().tasksStarted(), kRuns + 1) << "both took the stored results";
    EXPECT_TRUE(files() == computed);
    EXPECT_TRUE(classifier().items() == items);
    ASSERT_EQ(classifier().clusterCount(), clusters.size());
    // Compared exactly, even the mean distance: the same stored numbers go through the same
    // calculation, so no tolerance is needed.
    for (int c = 0; c < clusters.size(); ++c) {
        EXPECT_EQ(classifier().cluster(c).indices(), clusters[c].indices());
        EXPECT_EQ(classifier().cluster(c).representative(), clusters[c].representative());
        EXPECT_EQ(classifier().cluster(c).representativeByFrame(), clusters[c].representativeByFrame());
        EXPECT_EQ(classifier().cluster(c).meanDistance(), clusters[c].meanDistance());
    }
}

// Two projects generated alike name their runs alike; only their data tells them apart.
TEST_F(ClassifierRoads, ResultsOfAnotherProjectWithTheSameRunNamesAreRecomputed)
{
    // The tags are 0, 0.02 and 0.04 here against 0, 0.01 and 0.02 in dir, so runs 1 and 2 are
    // generated differently under the same names.
    QTemporaryDir other;
    for (int s = 0; s < kRuns; ++s)
        writeTestRun(other.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                    .frames = 8, .tag = float(s) * 0.02f});
    // Both list their runs in the same order.
    for (const QString &strProject : {dir.path(), other.path()})
        for (int s = 0; s < kRuns; ++s)
            setModificationTime(QDir(strProject).filePath(QString::number(s)), 1700000000 + s);
    // The results go into the project folder itself, not into the run folders, so writing them
    // here and copying them below does not move the folder times just set.
    load();
    const std::map<std::string, QByteArray> computedA = files();
    // Its files alike in size, written at another time: A's results copied over.
    for (const char *pName : kResultFiles)
        ASSERT_TRUE(QFile::copy(dir.filePath(pName), other.filePath(pName))) << pName;
    const int iBefore = classifier().tasksStarted();
    QSignalSpy finished(&classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(other.path());
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(classifier().tasksStarted() - iBefore, kRuns + 1) << "another project's results were trusted";
    QFile distances(other.filePath(quiravelClusterDistancesFileName));
    ASSERT_TRUE(distances.open(QIODevice::ReadOnly));
    // The task count alone would not show that the copied file was replaced; distances that differ
    // do.
    EXPECT_NE(distances.readAll(), computedA.at(quiravelClusterDistancesFileName));
}

// The load path is a link that another project takes over while the first one is analysed.
TEST_F(ClassifierRoads, ALinkRepointedDuringTheAnalysisKeepsItsResultsInTheFolderItNamedAtTheLoad)
{
    QTemporaryDir links, other;
    for (int s = 0; s < kRuns; ++s)
        writeTestRun(other.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                    .frames = 8, .tag = float(s) * 0.02f});
    const QString strLink = links.filePath("project");
    ASSERT_TRUE(QFile::link(dir.path(), strLink));
    QSignalSpy finished(&classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(strLink);
    // Removes the link, not the folder behind it. The event loop has not run since setDirectory(),
    // so the classification it queued is still waiting when the link changes its target.
    ASSERT_TRUE(QFile::remove(strLink));
    ASSERT_TRUE(QFile::link(other.path(), strLink));
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(files().size(), std::size(kResultFiles)) << "the results belong to the folder loaded";
    EXPECT_TRUE(QDir(other.path()).entryList({QStringLiteral("cluster.*")}, QDir::Files).isEmpty());

    // A later classification of the same load (new factors) still serves that folder.
    const int iBefore = classifier().tasksStarted();
    reclassify();
    // No new task means that the results were found in the first folder. Following the link afresh
    // would lead to a folder without results and cost 4 tasks.
    EXPECT_EQ(classifier().tasksStarted(), iBefore);
    EXPECT_TRUE(QDir(other.path()).entryList({QStringLiteral("cluster.*")}, QDir::Files).isEmpty());
}

// A memory budget (QUIRAVEL_ANALYSIS_MB) too small for the neighbour tables: the analysis is
// refused before its distances, says why in the log and the window, writes nothing, and ends
// so that the window is usable and the next load runs; stored results too large are not read.
TEST_F(ClassifierRoads, TablesTooLargeForTheBudgetAreRefusedAndTheWindowStaysUsable)
{
    QToolBar toolBar;
    env.addStatusBarLabel(&toolBar);
    // The window's side: the status bar's display shows the reason, also in a box.
    quiravelProgressDisplay display(&classifier());
    QSignalSpy failed(&classifier(), &quiravelDataClassifier::analysisFailed);
    QSignalSpy enabled(&env, &quiravelEnvironment::changeClusterViewEnabled);
    quiravelLogCapture log;
    struct Seam
    {
        // Sets the budget to 0 for as long as the object lives. A failed ASSERT leaves the test
        // early, and the destructor then still removes the variable, so that later tests in the
        // same process do not inherit it.
        Seam() { qputenv("QUIRAVEL_ANALYSIS_MB", "0"); }
        ~Seam() { qunsetenv("QUIRAVEL_ANALYSIS_MB"); }
    };
    auto pSeam = std::make_unique<Seam>();
    load();
    ASSERT_EQ(failed.count(), 1);
    const QString strMessage = failed.at(0).at(0).toString();
    EXPECT_TRUE(strMessage.startsWith(QStringLiteral("The analysis of ")) &&
                strMessage.contains(QStringLiteral(" segments needs ")) &&
                strMessage.contains(QStringLiteral("but only 0 bytes can be had")))
        << strMessage.toStdString();
    EXPECT_EQ(env.statusLabel()->text(), QStringLiteral("The analysis ended without clusters"));
    // The reason in a box beside the window that does not block it.
    const QWidgetList top = QApplication::topLevelWidgets();
    const auto box = std::find_if(top.cbegin(), top.cend(), [&](QWidget *pWidget) {
        auto *pBox = qobject_cast<QMessageBox *>(pWidget);
        return pBox && pBox->isVisible() && pBox->text() == strMessage;
    });
    // Has to end the test when no box was found, as the next check dereferences the iterator.
    ASSERT_NE(box, top.cend());
    EXPECT_EQ((*box)->windowModality(), Qt::NonModal);
    EXPECT_EQ(log.lines().filter(QStringLiteral("ANALYSIS REFUSED: ") + strMessage).size(), 1)
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(classifier().tasksStarted(), kRuns) << "no distance task";
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(classifier().clusterCount(), 0);
    EXPECT_TRUE(classifier().items().isEmpty());
    EXPECT_FALSE(classifier().isBusy());
    EXPECT_TRUE(env.isReady());
    EXPECT_EQ(enabled.count(), 1);

    pSeam.reset();
    load();
    EXPECT_EQ(failed.count(), 1);
    const std::map<std::string, QByteArray> computed = files();
    EXPECT_EQ(computed.size(), std::size(kResultFiles));
    EXPECT_GT(classifier().clusterCount(), 0);

    // The budget changes twice within one process, so it has to be looked up for each analysis and
    // not once at startup.
    pSeam = std::make_unique<Seam>();
    const int iTasks = classifier().tasksStarted();
    reclassify();
    pSeam.reset();
    ASSERT_EQ(failed.count(), 2);
    // Refusing to read the stored results has its own message. It must not fall back to computing
    // them, hence the unchanged task count below.
    EXPECT_TRUE(failed.at(1).at(0).toString().contains(QStringLiteral("The stored analysis needs")))
        << failed.at(1).at(0).toString().toStdString();
    EXPECT_EQ(classifier().tasksStarted(), iTasks);
    EXPECT_EQ(classifier().clusterCount(), 0);
    EXPECT_TRUE(files() == computed);
    EXPECT_FALSE(classifier().isBusy());
}
