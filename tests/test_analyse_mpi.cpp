// quiravel-analyse as an MPI job of 1 to 4 ranks on this machine: the stored results are those
// of one process, byte for byte; a rerun reuses them; a rank that cannot read a file, sees other
// runs, dies or stops answering ends the job with a message, storing nothing.

#include "data/quiravelDataClassifierStore.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <unistd.h>

namespace {

const char *const kStoredFiles[] = {quiravelClusterItemsFileName, quiravelClusterParentsFileName,
                                    quiravelClusterIndicesFileName, quiravelClusterDistancesFileName,
                                    quiravelClusterManifestFileName};
const char *const kExports[] = {"segments.csv", "clusters.csv", "runs.csv", "distances.npy", "representatives.csv"};

struct ProgramRun {
    int exitCode = -1;
    bool finished = false;
    QString err;
    qint64 ms = 0;
};

QString program()
{
    return QDir(quiravelBinDir()).filePath(QStringLiteral("quiravel-analyse"));
}

QString mpirun()
{
    return QStandardPaths::findExecutable(QStringLiteral("mpirun"));
}

ProgramRun start(const QString &strProgram, const QStringList &arguments, const QStringList &environment = {})
{
    QProcess process;
    // mpirun is a program of the system; the ranks it starts are ours.
    QProcessEnvironment env = strProgram == mpirun() ? quiravelSystemToolEnvironment() : QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    // As root (CI), Open MPI wants to be told twice.
    env.insert("OMPI_ALLOW_RUN_AS_ROOT", "1");
    env.insert("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1");
    for (const QString &strEntry : environment)
        env.insert(strEntry.section('=', 0, 0), strEntry.section('=', 1));
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(strProgram, arguments);
    ProgramRun run;
    run.finished = process.waitForFinished(120000);
    run.ms = timer.elapsed();
    if (!run.finished)
        process.kill();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 128;
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// One job of iRanks on this machine; each rank takes two threads, as the machine is shared.
ProgramRun job(int iRanks, const QStringList &arguments, const QStringList &environment = {})
{
    return start(mpirun(),
                 QStringList{"--oversubscribe", "--bind-to", "none", "-n", QString::number(iRanks), program()} +
                     arguments + QStringList{"--threads", "2"},
                 environment);
}

std::map<std::string, QByteArray> files(const QString &strDirectory, const QList<const char *> &names)
{
    std::map<std::string, QByteArray> contents;
    for (const char *pName : names) {
        QFile file(QDir(strDirectory).filePath(QString::fromLatin1(pName)));
        if (file.open(QIODevice::ReadOnly))
            contents[pName] = file.readAll();
    }
    return contents;
}

std::map<std::string, QByteArray> storedFiles(const QString &strDirectory)
{
    return files(strDirectory, QList<const char *>(std::begin(kStoredFiles), std::end(kStoredFiles)));
}

void removeStoredFiles(const QString &strDirectory)
{
    for (const char *pName : kStoredFiles)
        QFile::remove(QDir(strDirectory).filePath(QString::fromLatin1(pName)));
}

class AnalyseMpi : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if !QUIRAVEL_MPI_BUILT
        GTEST_SKIP() << "built without MPI";
#endif
        if (mpirun().isEmpty())
            GTEST_SKIP() << "no mpirun";
    }
    // A generated project below the temporary folder.
    QString project(const char *pName, quiravelEnsembleSpec spec)
    {
        spec.outDir = dir.filePath(QString::fromLatin1(pName));
        QString strError;
        EXPECT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
        return spec.outDir;
    }
    static QStringList settings(const QString &strProject)
    {
        return {"--settings", QDir(strProject).filePath("project.xml")};
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(AnalyseMpi, OneToFourRanksStoreWhatOneProcessStores)
{
    quiravelEnsembleSpec gap = smallEnsemble(QString(), 5, 14, 8);
    gap.layout = quiravelCacheLayout::OneFilePerFrame;
    gap.missingFrames = {6};
    quiravelEnsembleSpec claim = smallEnsemble(QString(), 6, 12, 8);
    claim.missingFrames = {0};
    claim.describedSizes.append({3, 16, 16, 16});
    // Every count of ranks on one project; the faults of the others, which only change the
    // runs' own partitioning, with a few.
    const struct {
        const char *what;
        QString folder;
        QList<int> ranks;
    } projects[] = {
        {"one file per run", project("plain", smallEnsemble(QString(), 6, 16, 8)), {1, 2, 3, 4}},
        {"one file per frame, a frame missing", project("gap", gap), {2, 4}},
        {"a run that claims another size, the first frame missing", project("claim", claim), {3}},
        {"fewer runs than ranks", project("tiny", smallEnsemble(QString(), 2, 3, 6)), {4}},
    };
    for (const auto &p : projects) {
        const ProgramRun alone = start(program(), settings(p.folder) + QStringList{"--export", dir.filePath("alone")});
        ASSERT_EQ(alone.exitCode, 0) << p.what << alone.err.toStdString();
        const std::map<std::string, QByteArray> expected = storedFiles(p.folder);
        ASSERT_EQ(expected.size(), std::size(kStoredFiles)) << p.what;
        for (const int iRanks : p.ranks) {
            removeStoredFiles(p.folder);
            const QString strExports = dir.filePath(QStringLiteral("job%1").arg(iRanks));
            const ProgramRun run = job(iRanks, settings(p.folder) + QStringList{"--export", strExports});
            ASSERT_EQ(run.exitCode, 0) << p.what << ", " << iRanks << " ranks: " << run.err.toStdString();
            EXPECT_EQ(storedFiles(p.folder), expected) << p.what << ", " << iRanks << " ranks";
            const QList<const char *> exports(std::begin(kExports), std::end(kExports));
            EXPECT_EQ(files(strExports, exports), files(dir.filePath("alone"), exports)) << p.what << ", " << iRanks;
            // Rank 0 alone reports, with the steps of all ranks; the others say nothing.
            EXPECT_FALSE(run.err.contains("rank 1")) << run.err.toStdString();
            EXPECT_EQ(run.err.count("Distances 100% ("), 1) << run.err.toStdString();
            EXPECT_EQ(run.err.count("stored results computed"), 1) << run.err.toStdString();
        }
    }
}

TEST_F(AnalyseMpi, ARerunReusesTheStoredResultsAndAPlainStartToo)
{
    const QString strProject = project("again", smallEnsemble(QString(), 4, 10, 8));
    ASSERT_EQ(job(3, settings(strProject)).exitCode, 0);
    const std::map<std::string, QByteArray> stored = storedFiles(strProject);
    ASSERT_EQ(stored.size(), std::size(kStoredFiles));
    const QDateTime written = QFileInfo(QDir(strProject).filePath(quiravelClusterItemsFileName)).lastModified();

    const ProgramRun again = job(3, settings(strProject));
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(again.err.contains("stored results reused")) << again.err.toStdString();
    EXPECT_FALSE(again.err.contains("Partitioning")) << again.err.toStdString();
    const ProgramRun plain = start(program(), settings(strProject));
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_TRUE(plain.err.contains("stored results reused")) << plain.err.toStdString();
    EXPECT_EQ(storedFiles(strProject), stored);
    EXPECT_EQ(QFileInfo(QDir(strProject).filePath(quiravelClusterItemsFileName)).lastModified(), written);
}

TEST_F(AnalyseMpi, ARankThatCannotDoItsPartEndsTheJobWithItsMessageAndNothingIsStored)
{
    quiravelEnsembleSpec perFrame = smallEnsemble(QString(), 4, 10, 8);
    perFrame.layout = quiravelCacheLayout::OneFilePerFrame;
    const QString strDamaged = project("damaged", perFrame);
    const QString strFrame = QDir(strDamaged).filePath(QStringLiteral("3/%1").arg(perFrameCacheName(runBaseName(3), 5)));
    {
        QFile file(strFrame);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("no cache");
    }
    // A run's one cache file cut in half: its later frames are lost, as unreadable as a damaged file.
    const QString strCut = project("cut", smallEnsemble(QString(), 4, 10, 8));
    const QString strCutFile = QDir(strCut).filePath(QStringLiteral("2/%1").arg(oneFileCacheName(runBaseName(2))));
    {
        QFile file(strCutFile);
        ASSERT_TRUE(file.resize(file.size() / 2));
    }
    // Rank 1 of a job loads a copy without the last run, as a machine that does not see them all.
    const QString strMore = project("more", smallEnsemble(QString(), 4, 10, 8));
    const QString strFewer = project("fewer", smallEnsemble(QString(), 4, 10, 8));
    ASSERT_TRUE(QDir(QDir(strFewer).filePath("3")).removeRecursively());
    const QString strSettings = QDir(strMore).filePath("project.xml");

    const struct {
        const char *what;
        QStringList arguments;
        QStringList environment;
        QString project;
        QString message;
    } cases[] = {
        {"a frame file that does not read", {"-n", "3", program(), "--settings", QDir(strDamaged).filePath("project.xml")},
         {}, strDamaged,
         "quiravel-analyse: the job cannot go on: rank \\d \\(.+\\) could not read " +
             QRegularExpression::escape(strFrame) + ", which is there"},
        {"a cache file cut short", {"-n", "3", program(), "--settings", QDir(strCut).filePath("project.xml")}, {},
         strCut,
         "quiravel-analyse: the job cannot go on: rank \\d \\(.+\\) could not read " +
             QRegularExpression::escape(strCutFile) + ", which is there"},
        {"a rank that sees other runs",
         {"-n", "1", program(), "--settings", strSettings, ":", "-n", "1", program(), "--settings", strSettings,
          "--load", strFewer},
         {}, strMore, "quiravel-analyse: the job cannot go on: rank 1 \\(.+\\) sees 3 runs where rank 0 sees 4"},
        {"a rank that dies", {"-n", "3", program(), "--settings", strSettings}, {"QUIRAVEL_MPI_TEST_FAULT=kill 2"},
         strMore, "process rank 2 .* exited on signal 9"},
        {"a rank that stops answering", {"-n", "3", program(), "--settings", strSettings},
         {"QUIRAVEL_MPI_TEST_FAULT=stop 1", "QUIRAVEL_MPI_SILENCE_S=2"}, strMore,
         "MPI JOB ENDED: rank 1 \\(.+\\) has not been heard from for 2\\.\\d s"},
    };
    for (const auto &c : cases) {
        removeStoredFiles(c.project);
        const ProgramRun run = start(mpirun(), QStringList{"--oversubscribe", "--bind-to", "none"} + c.arguments, c.environment);
        ASSERT_TRUE(run.finished) << c.what;
        EXPECT_NE(run.exitCode, 0) << c.what << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QRegularExpression(c.message))) << c.what << ": " << run.err.toStdString();
        EXPECT_EQ(storedFiles(c.project).size(), 0u) << c.what;
        EXPECT_LT(run.ms, 30000) << c.what;
    }
    // The job could not be done; a rerun without the fault does it.
    EXPECT_EQ(job(3, settings(strMore)).exitCode, 0);
    EXPECT_EQ(storedFiles(strMore).size(), std::size(kStoredFiles));
}

// Ctrl-C reaching one rank while its part of the partitioning runs, rank 0 or another: the rank
// stops that part before the data it reads goes and ends by the signal, so the job ends with
// nothing stored, and the next job does it all. A rank that freed its data under its own
// running tasks warned about destroyed mutexes (or crashed) in about a third of the tries of
// rank 0, where the tries go.
TEST_F(AnalyseMpi, AnInterruptedRankStopsItsPartAndEndsByTheSignal)
{
    const QString strProject = project("interrupted", smallEnsemble(QString(), 8, 20, 32));
    for (const char *pRank : {"0", "1"}) {
        for (int iTry = 0; iTry < (pRank[0] == '0' ? 5 : 1); ++iTry) {
            SCOPED_TRACE(std::string("rank ") + pRank + ", try " + std::to_string(iTry));
            const ProgramRun run = job(3, settings(strProject), {QStringLiteral("QUIRAVEL_MPI_TEST_FAULT=interrupt ") + pRank});
            ASSERT_TRUE(run.finished);
            EXPECT_NE(run.exitCode, 0);
            EXPECT_TRUE(run.err.contains(QRegularExpression(QStringLiteral("process rank %1 .* exited on signal 2\\b").arg(pRank))))
                << run.err.toStdString();
            EXPECT_FALSE(run.err.contains(QRegularExpression("mutex|QWaitCondition|QThread|signal (6|11)\\b")))
                << run.err.toStdString();
            EXPECT_EQ(storedFiles(strProject).size(), 0u);
        }
    }
    EXPECT_EQ(job(3, settings(strProject)).exitCode, 0);
    EXPECT_EQ(storedFiles(strProject).size(), std::size(kStoredFiles));
}

// srun without an MPI plug-in starts every task as a job of its own: each would analyse the
// whole project and write its results.
TEST_F(AnalyseMpi, TasksOfSrunWithoutMpiRefuseToRunAlone)
{
    const QString strProject = project("srun", smallEnsemble(QString(), 2, 4, 6));
    const ProgramRun alone = start(program(), settings(strProject), {"SLURM_STEP_NUM_TASKS=4", "SLURM_PROCID=1"});
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_TRUE(alone.err.contains("srun started 4 tasks without MPI")) << alone.err.toStdString();
    EXPECT_EQ(storedFiles(strProject).size(), 0u);
    // One task of a step, or a batch script's own shell, runs as one process.
    EXPECT_EQ(start(program(), settings(strProject), {"SLURM_STEP_NUM_TASKS=1", "SLURM_PROCID=0"}).exitCode, 0);
}
