// Progress and cancel of the analysis: every step reports its progress, a cancel in any step
// ends the analysis with nothing stored and the classifier idle, the tasks stop between volumes
// and inside the pairs under way, and an environment that goes mid-analysis waits for it.

#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataDistance.h"
#include "data/quiravelDataDistanceTask.h"
#include "data/quiravelDataParallel.h"
#include "data/quiravelDataPartitionTask.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <numeric>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kRuns = 3;
constexpr int kFrames = 8;
constexpr int kStart = 250;
constexpr int kStep = 250;

std::map<std::string, QByteArray> storedFiles(const QString &strDir)
{
    std::map<std::string, QByteArray> contents;
    for (const QString &strName : QDir(strDir).entryList(QDir::Files | QDir::Hidden)) {
        QFile file(QDir(strDir).filePath(strName));
        if (strName.startsWith(QLatin1String("cluster")) && file.open(QIODevice::ReadOnly))
            contents[strName.toStdString()] = file.readAll();
    }
    return contents;
}

// Files a cancel left behind: each one whole (the bytes of an uncancelled analysis), and a
// manifest only beside the complete set it vouches for.
void expectWholeFiles(const std::map<std::string, QByteArray> &left,
                      const std::map<std::string, QByteArray> &reference)
{
    if (left.count(quiravelClusterManifestFileName))
        EXPECT_EQ(left.size(), reference.size()) << "a manifest beside an incomplete set";
    for (const auto &entry : left) {
        const auto it = reference.find(entry.first);
        if (it == reference.end())
            ADD_FAILURE() << entry.first << " was left";
        else
            EXPECT_EQ(entry.second, it->second) << entry.first << " is not whole";
    }
}

void removeStoredFiles(const QString &strDir)
{
    for (const QString &strName : QDir(strDir).entryList({QStringLiteral("cluster.*")}, QDir::Files))
        QFile::remove(QDir(strDir).filePath(strName));
}

class AnalysisCancel : public quiravelLoadingTest
{
protected:
    void SetUp() override
    {
        quiravelLoadingTest::SetUp();
        for (int s = 0; s < kRuns; ++s)
            writeTestRun(dir.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                      .frames = kFrames, .tag = float(s) * 0.01f});
    }
    quiravelDataClassifier &classifier() { return *env.classifier(); }
    bool waitForClassification()
    {
        QSignalSpy finished(&classifier(), &quiravelDataClassifier::classificationFinished);
        return finished.wait(60000);
    }

    QTemporaryDir dir;
    quiravelEnvironment env;
};

} // namespace

TEST_F(AnalysisCancel, EveryStepReportsItsProgressInOrder)
{
    QSignalSpy progress(&classifier(), &quiravelDataClassifier::progressChanged);
    env.setDirectory(dir.path());
    ASSERT_TRUE(waitForClassification());
    QStringList steps;
    for (const QList<QVariant> &arguments : progress) {
        const QString strStep = arguments.at(0).toString();
        const qint64 iDone = arguments.at(1).toLongLong(), iTotal = arguments.at(2).toLongLong();
        EXPECT_LE(iDone, iTotal) << strStep.toStdString();
        EXPECT_GE(iDone, 0) << strStep.toStdString();
        if (steps.isEmpty() || steps.last() != strStep)
            steps.append(strStep);
        if (strStep == QLatin1String("Partitioning"))
            EXPECT_EQ(iTotal, kRuns);
        if (strStep == QLatin1String("Distances"))
            EXPECT_EQ(iTotal, classifier().indices().size() - 1);
    }
    EXPECT_EQ(steps, QStringList({"Reading stored results", "Partitioning", "Distances", "Neighbour tables",
                                  "Writing results", "Clustering"}));
    // Each step ends complete.
    QHash<QString, QPair<qint64, qint64>> last;
    for (const QList<QVariant> &arguments : progress)
        last[arguments.at(0).toString()] = {arguments.at(1).toLongLong(), arguments.at(2).toLongLong()};
    for (auto it = last.cbegin(); it != last.cend(); ++it)
        EXPECT_EQ(it.value().first, it.value().second) << it.key().toStdString();

    // The stored results are read, tabled and clustered: nothing is computed or written.
    progress.clear();
    classifier().classify();
    ASSERT_TRUE(waitForClassification());
    steps.clear();
    for (const QList<QVariant> &arguments : progress)
        if (steps.isEmpty() || steps.last() != arguments.at(0).toString())
            steps.append(arguments.at(0).toString());
    EXPECT_EQ(steps, QStringList({"Reading stored results", "Neighbour tables", "Clustering"}));
}

TEST_F(AnalysisCancel, ACancelInAnyStepStoresNothingAndLeavesTheClassifierIdle)
{
    env.setDirectory(dir.path());
    ASSERT_TRUE(waitForClassification());
    const std::map<std::string, QByteArray> reference = storedFiles(dir.path());
    ASSERT_EQ(reference.size(), 5u);
    const QList<quiravelDataCluster> clusters = classifier().clusters();

    // Each step is cancelled as it is announced, from the window's side (the GUI thread).
    const char *const steps[] = {"Reading stored results", "Partitioning", "Distances", "Neighbour tables",
                                 "Writing results"};
    for (const char *pStep : steps) {
        SCOPED_TRACE(pStep);
        removeStoredFiles(dir.path());
        QSignalSpy cancelled(&classifier(), &quiravelDataClassifier::analysisCancelled);
        QSignalSpy clustered(&classifier(), &quiravelDataClassifier::clusteringFinished);
        bool bSeen = false;
        const QMetaObject::Connection connection =
            QObject::connect(&classifier(), &quiravelDataClassifier::progressChanged, &classifier(),
                    [&](const QString &strStep, qint64 iDone) {
                        if (!bSeen && strStep == QLatin1String(pStep) && iDone == 0) {
                            bSeen = true;
                            classifier().cancel();
                        }
                    });
        classifier().classify();
        ASSERT_TRUE(QTest::qWaitFor([&] { return cancelled.count() > 0 || clustered.count() > 0; }, 60000));
        QObject::disconnect(connection);
        EXPECT_TRUE(bSeen);
        EXPECT_EQ(cancelled.count(), 1);
        EXPECT_EQ(clustered.count(), 0);
        EXPECT_FALSE(classifier().isBusy());
        EXPECT_EQ(classifier().clusterCount(), 0);
        EXPECT_TRUE(classifier().indices().isEmpty());
        // Nothing half written (no temporary names), and nothing while the steps before the
        // tables run. The tables' announcement reaches the GUI thread while the pool may have
        // gone on to write: files it wrote before the cancel reached it are whole, and a
        // manifest vouches only for a complete set.
        QTest::qWait(50); // the pool's work of the cancelled analysis runs out
        const std::map<std::string, QByteArray> left = storedFiles(dir.path());
        const QByteArray step(pStep);
        if (step != "Neighbour tables" && step != "Writing results")
            EXPECT_TRUE(left.empty());
        expectWholeFiles(left, reference);
        // A cancelled analysis is not taken up again by itself.
        QTest::qWait(50);
        EXPECT_EQ(clustered.count(), 0);

        // The next classification finishes with the results of an uninterrupted one.
        classifier().classify();
        ASSERT_TRUE(waitForClassification());
        EXPECT_TRUE(storedFiles(dir.path()) == reference);
        EXPECT_EQ(classifier().clusterCount(), clusters.size());
    }
}

// With results stored, the steps that work from them (reading them, the tables from the stored
// tables or distances, the clustering) are cancelled alike and leave the stored files as they were.
TEST_F(AnalysisCancel, ACancelOnTheStoredRoadsLeavesTheStoredResultsAsTheyWere)
{
    env.setDirectory(dir.path());
    ASSERT_TRUE(waitForClassification());
    const std::map<std::string, QByteArray> reference = storedFiles(dir.path());
    ASSERT_EQ(reference.size(), 5u);
    const int iClusters = classifier().clusterCount();

    struct Case
    {
        const char *step;
        bool tablesStored; // otherwise only the indices and distances are there
    };
    const Case cases[] = {{"Reading stored results", true},
                          {"Neighbour tables", true},
                          {"Clustering", true},
                          {"Partitioning", false},
                          {"Neighbour tables", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.tablesStored ? " (all stored)" : " (distances stored)"));
        if (!c.tablesStored) {
            QFile::remove(dir.filePath(quiravelClusterItemsFileName));
            QFile::remove(dir.filePath(quiravelClusterParentsFileName));
        }
        const std::map<std::string, QByteArray> before = storedFiles(dir.path());
        QSignalSpy cancelled(&classifier(), &quiravelDataClassifier::analysisCancelled);
        QSignalSpy clustered(&classifier(), &quiravelDataClassifier::clusteringFinished);
        bool bSeen = false;
        const QMetaObject::Connection connection =
            QObject::connect(&classifier(), &quiravelDataClassifier::progressChanged, &classifier(),
                             [&](const QString &strStep, qint64 iDone) {
                                 if (!bSeen && strStep == QLatin1String(c.step) && iDone == 0) {
                                     bSeen = true;
                                     classifier().cancel();
                                 }
                             });
        classifier().classify();
        ASSERT_TRUE(QTest::qWaitFor([&] { return cancelled.count() > 0 || clustered.count() > 0; }, 60000));
        QObject::disconnect(connection);
        EXPECT_TRUE(bSeen);
        EXPECT_EQ(cancelled.count(), 1);
        EXPECT_EQ(clustered.count(), 0);
        EXPECT_FALSE(classifier().isBusy());
        EXPECT_EQ(classifier().clusterCount(), 0);
        QTest::qWait(50);
        // The tables of the stored distances may have been written by the time the cancel
        // reached the pool (see above); the other roads write nothing.
        const std::map<std::string, QByteArray> left = storedFiles(dir.path());
        if (c.tablesStored || QByteArray(c.step) != "Neighbour tables")
            EXPECT_TRUE(left == before) << "the stored results changed";
        else if (left != before)
            expectWholeFiles(left, reference);

        classifier().classify();
        ASSERT_TRUE(waitForClassification());
        EXPECT_TRUE(storedFiles(dir.path()) == reference);
        EXPECT_EQ(classifier().clusterCount(), iClusters);
    }
}

// A cancel that lands inside a step of the pool (set there, at the step's start, as a user's
// cancel may overtake the step's announcement): the analysis ends cancelled, no later step
// starts, nothing of the writing step is stored unless it was under way (and then only whole
// files), and the next analysis reuses what is whole or computes again, to the same results.
TEST_F(AnalysisCancel, ACancelInsideAStepOfThePoolStartsNoLaterStep)
{
    env.setDirectory(dir.path());
    ASSERT_TRUE(waitForClassification());
    const std::map<std::string, QByteArray> reference = storedFiles(dir.path());
    ASSERT_EQ(reference.size(), 5u);
    const int iClusters = classifier().clusterCount();

    enum Stored { None, All, Distances };
    struct Case
    {
        const char *step;
        Stored stored;
    };
    const Case cases[] = {{"Reading stored results", All}, {"Neighbour tables", None}, {"Neighbour tables", All},
                          {"Neighbour tables", Distances},  {"Writing results", None},  {"Writing results", Distances},
                          {"Clustering", None},             {"Clustering", All}};
    // The files are written while the clusters are built: those two steps share a place.
    const QStringList steps{"Reading stored results", "Neighbour tables", "Writing results", "Clustering"};
    const auto order = [&](const QString &strStep) { return std::min(int(steps.indexOf(strStep)), 2); };
    std::mutex mutex;
    QString strCancelAt;
    QStringList entered;
    bool bCancelled = false;
    bool bSnapshot = false;
    std::map<std::string, QByteArray> left;
    classifier().setStepHook([&](const QString &strStep, std::atomic_bool &cancel) {
        std::lock_guard<std::mutex> lock(mutex);
        if (bSnapshot) {
            // The next analysis starts on the pool only once the cancelled one's work there
            // (its writing included) has ended: what it finds is what the cancel left.
            bSnapshot = false;
            bCancelled = false;
            strCancelAt.clear();
            left = storedFiles(dir.path());
            return;
        }
        if (bCancelled) {
            entered << strStep;
            return;
        }
        if (strStep == strCancelAt) {
            bCancelled = true;
            cancel = true;
            QMetaObject::invokeMethod(&classifier(), [this] { classifier().cancel(); }, Qt::QueuedConnection);
        }
    });
    // The pool's work calls the hook: it ends before what the hook uses goes, even on a failure.
    const std::shared_ptr<void> stop(nullptr, [this](void *) { classifier().shutdown(); });
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.step) + " with stored " + std::to_string(int(c.stored)));
        removeStoredFiles(dir.path());
        for (const auto &entry : reference) {
            const QString strName = QString::fromStdString(entry.first);
            if (c.stored == None ||
                (c.stored == Distances && (strName == QLatin1String(quiravelClusterItemsFileName) ||
                                           strName == QLatin1String(quiravelClusterParentsFileName))))
                continue;
            QFile file(dir.filePath(strName));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(entry.second);
        }
        const std::map<std::string, QByteArray> before = storedFiles(dir.path());
        {
            std::lock_guard<std::mutex> lock(mutex);
            strCancelAt = QString::fromLatin1(c.step);
            entered.clear();
            bCancelled = false;
        }
        QSignalSpy cancelled(&classifier(), &quiravelDataClassifier::analysisCancelled);
        QSignalSpy clustered(&classifier(), &quiravelDataClassifier::clusteringFinished);
        classifier().classify();
        ASSERT_TRUE(QTest::qWaitFor([&] { return cancelled.count() > 0 || clustered.count() > 0; }, 60000));
        EXPECT_EQ(cancelled.count(), 1);
        EXPECT_EQ(clustered.count(), 0);
        EXPECT_FALSE(classifier().isBusy());
        EXPECT_EQ(classifier().clusterCount(), 0);

        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_TRUE(bCancelled) << "the step was not reached";
            bSnapshot = true;
        }
        classifier().classify();
        ASSERT_TRUE(waitForClassification());
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(bSnapshot);
        for (const QString &strStep : std::as_const(entered))
            EXPECT_LE(order(strStep), order(QString::fromLatin1(c.step)))
                << strStep.toStdString() << " started after the cancel";
        if (QByteArray(c.step) != "Clustering" || c.stored == All)
            EXPECT_TRUE(left == before) << "results were stored after the cancel";
        else
            expectWholeFiles(left, reference);
        EXPECT_TRUE(storedFiles(dir.path()) == reference);
        EXPECT_EQ(classifier().clusterCount(), iClusters);
    }
}

// A load (or new factors) while a cancel is taking effect: its classification waits and then runs.
TEST_F(AnalysisCancel, AClassificationAskedForDuringACancelRunsAfterIt)
{
    QSignalSpy cancelled(&classifier(), &quiravelDataClassifier::analysisCancelled);
    bool bAsked = false;
    QObject::connect(&classifier(), &quiravelDataClassifier::progressChanged, &classifier(), [&](const QString &strStep) {
        if (bAsked || strStep != QLatin1String("Partitioning"))
            return;
        bAsked = true;
        classifier().cancel();
        EXPECT_TRUE(classifier().isBusy()) << "the partition tasks are still to end";
        classifier().classify();
    });
    env.setDirectory(dir.path());
    ASSERT_TRUE(waitForClassification());
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_GT(classifier().clusterCount(), 0);
    EXPECT_EQ(storedFiles(dir.path()).size(), 5u);
}

TEST_F(AnalysisCancel, ACancelWithoutAnalysisDoesNothing)
{
    QSignalSpy cancelled(&classifier(), &quiravelDataClassifier::analysisCancelled);
    classifier().cancel();
    env.setDirectory(dir.path());
    ASSERT_TRUE(waitForClassification());
    classifier().cancel();
    EXPECT_EQ(cancelled.count(), 0);
    EXPECT_EQ(storedFiles(dir.path()).size(), 5u);
}

TEST_F(AnalysisCancel, AnEnvironmentThatGoesMidAnalysisWaitsForIt)
{
    for (const char *pStep : {"Reading stored results", "Partitioning", "Distances", "Neighbour tables"}) {
        SCOPED_TRACE(pStep);
        QTemporaryDir project;
        for (int s = 0; s < kRuns; ++s)
            writeTestRun(project.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                          .frames = kFrames, .tag = float(s) * 0.01f});
        auto pEnvironment = std::make_unique<quiravelEnvironment>();
        bool bSeen = false;
        QObject::connect(pEnvironment->classifier(), &quiravelDataClassifier::progressChanged, pEnvironment.get(),
                [&](const QString &strStep) { bSeen = bSeen || strStep == QLatin1String(pStep); });
        const int iTasks = quiravelDataTask::liveTasks();
        pEnvironment->setDirectory(project.path());
        ASSERT_TRUE(QTest::qWaitFor([&] { return bSeen; }, 60000));
        pEnvironment.reset();
        EXPECT_TRUE(storedFiles(project.path()).count(quiravelClusterManifestFileName) == 0);
        EXPECT_EQ(quiravelDataTask::liveTasks(), iTasks) << "tasks of the analysis were left behind";
    }
}

namespace {

class TaskCancel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int s = 0; s < 2; ++s)
            model.addSequence(writeTestRun(dir.path(), {.folder = QString::number(s),
                                                        .baseName = QStringLiteral("run%1").arg(s), .frames = kFrames,
                                                        .width = 8, .height = 8, .depth = 8, .tag = float(s)}));
        pool.setMaxThreadCount(1);
    }
    QList<quiravelDataRequest> requests(int iRuns) const
    {
        QList<quiravelDataRequest> list;
        for (int s = 0; s < iRuns; ++s)
            list.append(quiravelDataRequest({s}, {0}, {{kStart, kStart + (kFrames - 1) * kStep}}));
        return list;
    }
    // Runs the task with reads held at the third frame, cancels it there and lets it go on.
    void cancelAtAHeldRead(quiravelDataAcquireTask &task)
    {
        model.holdReadsAt(kStart + 2 * kStep);
        QSignalSpy finished(&task, &quiravelDataTask::finished);
        pool.start(&task);
        ASSERT_TRUE(model.waitForHeldRead());
        task.cancel();
        model.openGate();
        ASSERT_TRUE(pool.waitForDone(60000));
        EXPECT_EQ(finished.count(), 1);
        EXPECT_LT(model.reads(), 2 * kFrames) << "reads went on after the cancel";
        for (const quiravelDataIndex index : model.loadedIndices()) {
            quiravelDataCacheEntry entry;
            EXPECT_TRUE(model.residentEntry(index, &entry));
            EXPECT_EQ(entry.refCount, 0) << "volume " << index.value() << " still held";
        }
    }

    QTemporaryDir dir;
    quiravelDataPool pinned;
    quiravelGatedModel model{nullptr, &pinned, nullptr};
    QThreadPool pool;
};

} // namespace

TEST_F(TaskCancel, APartitionTaskStopsReadingAndHasNoSegments)
{
    quiravelDataPartitionTask task(&model, requests(1));
    cancelAtAHeldRead(task);
    EXPECT_TRUE(task.segments().isEmpty());
    EXPECT_LE(model.reads(), 3);
}

TEST_F(TaskCancel, ADistanceTaskStopsReadingAndLeavesTheRestUnknown)
{
    quiravelDataDistanceTask task(&model, requests(2));
    cancelAtAHeldRead(task);
    const QVector<qreal> &distances = task.distances();
    ASSERT_EQ(distances.size(), 4 * kFrames * kFrames);
    int iUnknown = 0;
    for (const qreal d : distances)
        iUnknown += d == quiravelDistanceUnknown;
    EXPECT_GT(iUnknown, 2 * kFrames) << "more than the diagonal is left";
}

TEST_F(TaskCancel, ATaskCancelledBeforeItRunsReadsNothing)
{
    quiravelDataPartitionTask partition(&model, requests(1));
    quiravelDataDistanceTask distances(&model, requests(2));
    for (quiravelDataAcquireTask *pTask : {static_cast<quiravelDataAcquireTask *>(&partition),
                                           static_cast<quiravelDataAcquireTask *>(&distances)}) {
        QSignalSpy finished(pTask, &quiravelDataTask::finished);
        pTask->cancel();
        pool.start(pTask);
        ASSERT_TRUE(pool.waitForDone(60000));
        EXPECT_EQ(finished.count(), 1);
    }
    EXPECT_EQ(model.reads(), 0);
}

TEST(DistanceCancel, ACancelledMatrixKeepsWhatItHad)
{
    const qsizetype iVoxels = 4096;
    std::vector<std::vector<float>> data;
    QVector<const float *> volumes;
    for (int i = 0; i < 20; ++i)
        data.emplace_back(iVoxels, float(i));
    for (const auto &volume : data)
        volumes.append(volume.data());
    QVector<int> all(20);
    std::iota(all.begin(), all.end(), 0);
    QVector<qreal> matrix(400, -1.0);
    std::atomic_bool bCancel{true};
    int iRows = 0;
    computeDistances(matrix, volumes, iVoxels, all, all, [&](int) { ++iRows; }, &bCancel);
    EXPECT_EQ(matrix, QVector<qreal>(400, -1.0));
    EXPECT_EQ(iRows, 0);
    bCancel = false;
    computeDistances(matrix, volumes, iVoxels, all, all, {}, &bCancel);
    EXPECT_EQ(matrix[1], qreal(iVoxels)); // volumes 0 and 1 differ by 1 in every voxel
}

// The pool's loop stops handing out work once the flag is set: before it starts, or while items
// run (set from another thread); without a flag, or with one never set, every item runs.
TEST(ParallelCancel, NoItemStartsOnceTheFlagIsSet)
{
    constexpr qsizetype kItems = 10000;
    const int iThreads = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    enum class When { Never, Before, WhileRunning, NoFlag };
    for (const When when : {When::Never, When::Before, When::WhileRunning, When::NoFlag}) {
        SCOPED_TRACE(int(when));
        std::atomic_bool bCancel{when == When::Before};
        std::atomic<qsizetype> started{0};
        // Items wait for the flag, so that no more than one per thread can start before it is set.
        std::thread setter;
        if (when == When::WhileRunning)
            setter = std::thread([&] {
                while (started.load() == 0)
                    std::this_thread::yield();
                bCancel = true;
            });
        const bool bAll = quiravelParallelFor(
            kItems,
            [&](qsizetype) {
                ++started;
                if (when == When::WhileRunning)
                    while (!bCancel.load())
                        std::this_thread::yield();
            },
            when == When::NoFlag ? nullptr : &bCancel);
        if (setter.joinable())
            setter.join();
        switch (when) {
        case When::Never:
        case When::NoFlag:
            EXPECT_TRUE(bAll);
            EXPECT_EQ(started.load(), kItems);
            break;
        case When::Before:
            EXPECT_FALSE(bAll);
            EXPECT_EQ(started.load(), 0);
            break;
        case When::WhileRunning:
            EXPECT_FALSE(bAll);
            EXPECT_GE(started.load(), 1);
            EXPECT_LE(started.load(), iThreads + 1) << "items started after the flag was set";
            break;
        }
    }
    // Ranges likewise: no range once the flag is set.
    std::atomic_bool bCancel{true};
    std::atomic<int> ranges{0};
    EXPECT_FALSE(quiravelParallelRanges(kItems, 0, [&](qsizetype, qsizetype) { ++ranges; }, &bCancel));
    EXPECT_EQ(ranges.load(), 0);
    bCancel = false;
    EXPECT_TRUE(quiravelParallelRanges(kItems, 7, [&](qsizetype, qsizetype) { ++ranges; }, &bCancel));
    EXPECT_EQ(ranges.load(), 7);
}

namespace {

// An analysis as partitioning and distances leave it: 40 runs of 5 segments with two members
// each, reproducible distances, a few pairs never computed.
struct CancelAnalysis
{
    QList<quiravelDataIndex> indices;
    QVector<qreal> distances;
    quiravelDataClassifierItems members;
    quiravelDataClassifierParents parents;
};

CancelAnalysis cancelAnalysis()
{
    CancelAnalysis analysis;
    QRandomGenerator random(23);
    for (int s = 0; s < 40; ++s) {
        quiravelDataSegments segments;
        for (int r = 0; r < 5; ++r) {
            QMultiMap<qreal, quiravelDataIndex> &members = segments[quiravelDataIndex(s, 0, 3 * r)];
            members.insert(0.5, quiravelDataIndex(s, 0, 3 * r + 1));
            members.insert(1.0, quiravelDataIndex(s, 0, 3 * r + 2));
        }
        addSegments(analysis.members, analysis.parents, analysis.indices, segments);
    }
    const qsizetype n = analysis.indices.size();
    analysis.distances.fill(quiravelDistanceUnknown, n * n);
    for (qsizetype i = 0; i < n; ++i)
        for (qsizetype j = i + 1; j < n; ++j)
            if (random.bounded(50) != 0)
                analysis.distances[i * n + j] = analysis.distances[j * n + i] = random.bounded(100.0);
    return analysis;
}

} // namespace

// Every step after the distances returns early once the flag is set, and with a flag that is
// not set gives what it gives without one.
TEST(StepCancel, EveryStepAfterTheDistancesReturnsEarlyOnceCancelled)
{
    const CancelAnalysis analysis = cancelAnalysis();
    std::atomic_bool bGoOn{false};
    std::atomic_bool bCancel{true};

    quiravelDataClassifierItems items = analysis.members;
    const quiravelDataDistanceStatistics statistics = generateItems(items, analysis.indices, analysis.distances);
    quiravelDataClassifierItems itemsFlagged = analysis.members;
    const quiravelDataDistanceStatistics statisticsFlagged =
        generateItems(itemsFlagged, analysis.indices, analysis.distances, &bGoOn);
    EXPECT_EQ(itemsFlagged, items);
    EXPECT_EQ(statisticsFlagged.median, statistics.median);
    EXPECT_EQ(statisticsFlagged.count, statistics.count);
    ASSERT_GT(statistics.count, 0);

    quiravelDataClassifierItems itemsCancelled = analysis.members;
    const quiravelDataDistanceStatistics statisticsCancelled =
        generateItems(itemsCancelled, analysis.indices, analysis.distances, &bCancel);
    EXPECT_EQ(statisticsCancelled.count, 0);
    for (const quiravelDataClassifierItem &item : std::as_const(itemsCancelled))
        EXPECT_TRUE(item.neighbourDistance.isEmpty()) << "tables were built after the cancel";
    // Tables that hold neighbours already take the merging road.
    quiravelDataClassifierItems itemsMerged = items;
    generateItems(itemsMerged, analysis.indices, analysis.distances, &bCancel);
    EXPECT_EQ(itemsMerged, items);

    EXPECT_EQ(distanceStatistics(analysis.indices, analysis.distances, &bGoOn).median, statistics.median);
    EXPECT_EQ(distanceStatistics(analysis.indices, analysis.distances, &bCancel).count, 0);

    const qreal radius = clusterRadius(1.0, statistics.median);
    const QList<quiravelDataCluster> clusters = buildClusters(items, analysis.parents, analysis.indices, 1, radius);
    ASSERT_FALSE(clusters.isEmpty());
    const QList<quiravelDataCluster> clustersFlagged =
        buildClusters(items, analysis.parents, analysis.indices, 1, radius, &bGoOn);
    ASSERT_EQ(clustersFlagged.size(), clusters.size());
    for (qsizetype c = 0; c < clusters.size(); ++c) {
        EXPECT_EQ(clustersFlagged[c].indices(), clusters[c].indices());
        EXPECT_EQ(clustersFlagged[c].representative(), clusters[c].representative());
        EXPECT_EQ(clustersFlagged[c].representativeByFrame(), clusters[c].representativeByFrame());
        EXPECT_EQ(clustersFlagged[c].meanDistance(), clusters[c].meanDistance());
    }
    EXPECT_TRUE(buildClusters(items, analysis.parents, analysis.indices, 1, radius, &bCancel).isEmpty());
    QList<quiravelDataCluster> computed;
    computeClustering(computed, items, analysis.indices, 1, radius, &bCancel);
    EXPECT_TRUE(computed.isEmpty());
    // The statistics of the largest cluster, with the cancel before them.
    const auto largest = std::max_element(clusters.cbegin(), clusters.cend(),
                                          [](const quiravelDataCluster &a, const quiravelDataCluster &b) {
                                              return a.size() < b.size();
                                          });
    quiravelDataCluster unmeasured(0);
    for (const quiravelDataIndex &index : largest->indices())
        unmeasured.add(index);
    computeStatistics(unmeasured, items, analysis.parents, &bCancel);
    EXPECT_EQ(unmeasured.representative(), quiravelDataIndex());
    EXPECT_TRUE(unmeasured.representativeByFrame().isEmpty());
}

// The stored results are read and written in pieces; a cancel stops them between pieces and
// nothing read is used, nothing written is committed.
TEST(StepCancel, TheStoreStopsReadingAndWritingOnceCancelled)
{
    const CancelAnalysis analysis = cancelAnalysis();
    quiravelDataClassifierItems items = analysis.members;
    generateItems(items, analysis.indices, analysis.distances);
    QTemporaryDir dir;
    const quiravelDataClassifierManifest runs{{QStringLiteral("0"), QStringLiteral("run0")}};
    ASSERT_EQ(writeClusterResults(dir.path(), runs, 0, analysis.indices, analysis.distances, items, analysis.parents),
              unsigned(quiravelClusterAllFiles));
    const QString itemsPath = dir.filePath(quiravelClusterItemsFileName);
    const QString distancesPath = dir.filePath(quiravelClusterDistancesFileName);
    const qint64 n = analysis.indices.size();

    std::atomic_bool bCancel{true};
    quiravelDataClassifierItems read;
    EXPECT_FALSE(readClusterItems(itemsPath, read, {}, &bCancel));
    EXPECT_TRUE(read.isEmpty());
    QVector<qreal> distances;
    EXPECT_FALSE(readClusterDistances(distancesPath, distances, n * n, &bCancel));
    EXPECT_TRUE(distances.isEmpty());
    const quiravelDataClassifierStored stored = readClusterResults(dir.path(), runs, {}, 1ll << 40, &bCancel);
    EXPECT_EQ(stored.files, 0u);
    EXPECT_TRUE(stored.items.isEmpty());

    // Set by the first index looked at, on one of the decoding threads: the items after it are
    // not decoded any more.
    std::atomic_bool bGoOn{false};
    std::atomic<qint64> looked{0};
    EXPECT_TRUE(readClusterItems(itemsPath, read, [&](quiravelDataIndex) { return ++looked, true; }, &bGoOn));
    EXPECT_EQ(read, items);
    const qint64 iAll = looked.exchange(0);
    bCancel = false;
    EXPECT_FALSE(readClusterItems(itemsPath, read, [&](quiravelDataIndex) {
        bCancel = true;
        return ++looked, true;
    }, &bCancel));
    EXPECT_TRUE(read.isEmpty());
    EXPECT_LT(looked.load(), iAll / 2) << "decoding went on after the cancel";

    // Nothing is committed once cancelled; the files there stay.
    const QByteArray itemsBytes = [&] {
        QFile file(itemsPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    bCancel = true;
    QFile::remove(distancesPath);
    EXPECT_FALSE(writeClusterDistances(distancesPath, analysis.distances, &bCancel));
    EXPECT_FALSE(QFile::exists(distancesPath));
    quiravelDataClassifierItems other = items;
    other.remove(analysis.indices.first());
    EXPECT_FALSE(writeClusterItems(itemsPath, other, &bCancel));
    QFile file(itemsPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), itemsBytes);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 4) << "a temporary file was left";
}
