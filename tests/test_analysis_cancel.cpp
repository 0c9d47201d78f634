// Progress and cancel of the analysis: every step reports its progress, a cancel in any step
// ends the analysis with nothing stored and the classifier idle, the tasks stop between volumes
// and inside the pairs under way, and an environment that goes mid-analysis waits for it.

#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataDistance.h"
#include "data/quiravelDataDistanceTask.h"
#include "data/quiravelDataPartitionTask.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <numeric>
#include <memory>
#include <string>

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
        // Nothing half written (no temporary names), and nothing before the results are written.
        // Files written before the cancel reached the pool are whole and a manifest vouches
        // only for a complete set.
        QTest::qWait(50); // the pool's work of the cancelled analysis runs out
        const std::map<std::string, QByteArray> left = storedFiles(dir.path());
        if (QByteArray(pStep) != "Writing results")
            EXPECT_TRUE(left.empty());
        if (left.count(quiravelClusterManifestFileName))
            EXPECT_EQ(left.size(), reference.size());
        for (const auto &entry : left)
            EXPECT_EQ(entry.second, reference.at(entry.first)) << entry.first << " is not whole";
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
    for (const char *pStep : {"Partitioning", "Distances", "Neighbour tables"}) {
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
