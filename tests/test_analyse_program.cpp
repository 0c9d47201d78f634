// quiravel-analyse: its progress lines, its options and exit codes, and its runs without a
// display against the window's own analysis of the same projects.

#include "app/quiravelProgressReporter.h"
#include "data/quiravelAnalysisClock.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelParameterHistogram.h"
#include "data/quiravelResultsExport.h"
#include "data/quiravelSimulationSettings.h"
#include "data/quiravelSimulationSettingsReader.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <signal.h>

namespace {

// These five files make up one stored analysis. The tests read, delete and restore them as a set
// and check the number found against std::size(kStoredFiles), so a name added here enters those
// checks without further edits.
const char *const kStoredFiles[] = {quiravelClusterItemsFileName, quiravelClusterParentsFileName,
                                    quiravelClusterIndicesFileName, quiravelClusterDistancesFileName,
                                    quiravelClusterManifestFileName};

// The defaults describe a run that did not end in time: -1 equals none of the codes 0, 1 and 2
// that the tests expect, so a time-out fails the caller's check instead of passing for a result.
struct ProgramRun {
    int exitCode = -1;
    bool crashed = false;
    QString err;
};

// Runs quiravel-analyse as it runs over ssh or in a batch job: no display of any kind.
QProcessEnvironment headless()
{
    // The rest of the caller's environment is kept, since the child may need its library paths.
    // QT_QPA_PLATFORM goes as well: a platform chosen for the test process would otherwise reach
    // the child and hide that it needs a display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    return env;
}

// Blocks until the program ends, for at most two minutes. Without a working directory the child
// starts in the test process's current one, so relative arguments are resolved from there.
ProgramRun analyse(const QStringList &arguments, const QString &strWorkingDirectory = QString())
{
    QProcess process;
    process.setProcessEnvironment(headless());
    if (!strWorkingDirectory.isEmpty())
        process.setWorkingDirectory(strWorkingDirectory);
    process.start(QDir(quiravelBinDir()).filePath("quiravel-analyse"), arguments);
    ProgramRun run;
    // Also false when the program could not be started. The caller then gets the defaults, and the
    // QProcess destructor ends a child that is still running.
    if (!process.waitForFinished(120000))
        return run;
    // Kept apart from the exit code because a program ended by a signal reports the signal's
    // number as its code: an end by signal 1 would otherwise look like a plain exit with 1.
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// A file that cannot be opened gets no entry, so a missing file differs from an empty one. Two
// empty maps compare equal, which is why the tests check the size of a reference map before they
// compare against it.
std::map<std::string, QByteArray> storedFiles(const QString &strDirectory)
{
    std::map<std::string, QByteArray> contents;
    for (const char *pName : kStoredFiles) {
        QFile file(QDir(strDirectory).filePath(QString::fromLatin1(pName)));
        if (file.open(QIODevice::ReadOnly))
            contents[pName] = file.readAll();
    }
    return contents;
}

// The window's analysis of a project: the environment that "load" drives in the window.
bool analyseInWindow(const QString &strDirectory, QList<quiravelDataCluster> *pClusters = nullptr,
                     int *pTasks = nullptr)
{
    // The current directory belongs to the whole process and a load moves into the data folder, so
    // it is noted here and put back at the end. Otherwise the relative paths of later code would
    // start from the project.
    const QString strCurrent = QDir::currentPath();
    quiravelEnvironment env;
    // The spy is connected before setDirectory() starts the load. wait() then runs the event loop,
    // which the classifier's signal needs, until the signal arrives or 60 seconds have passed.
    QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(strDirectory);
    const bool bFinished = finished.wait(60000);
    // Both results are read while the local environment still exists. They are filled after a
    // time-out too, so they mean something only when the function returns true.
    if (pClusters)
        *pClusters = env.classifier()->clusters();
    if (pTasks)
        *pTasks = env.classifier()->tasksStarted();
    QDir::setCurrent(strCurrent);
    return bFinished;
}

// A file that cannot be opened reads as an empty string, so a missing export shows up as a failed
// check on its content.
QString readAll(const QString &strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What a reporter writes, read back from its stream.
class ReporterOutput
{
public:
    // std::tmpfile() gives a nameless file open for both writing and reading, which goes away when
    // it is closed.
    ReporterOutput() : m_pFile(std::tmpfile()) {}
    ~ReporterOutput() { std::fclose(m_pFile); }
    FILE *file() const { return m_pFile; }
    QByteArray text() const
    {
        // The C library requires a flush or a repositioning between writing to a stream and
        // reading from it. The rewind is needed as well, because the position stands behind the
        // last byte written.
        std::fflush(m_pFile);
        std::rewind(m_pFile);
        QByteArray bytes;
        char buffer[4096];
        size_t n = 0;
        // With items of one byte, n is the number of bytes read, and a last, partly filled buffer
        // is appended at its true length. Carriage returns and escape sequences come back
        // unchanged.
        while ((n = std::fread(buffer, 1, sizeof buffer, m_pFile)) > 0)
            bytes.append(buffer, qsizetype(n));
        return bytes;
    }

private:
    FILE *m_pFile;
};

} // namespace

TEST(AnalyseProgress, DurationsAndEstimates)
{
    // Milliseconds are cut off, not rounded: 999 is still 0:00. Hours appear once there is one:
    // 3599000 ms gives 59:59, while 3723000 ms is 3600 + 120 + 3 seconds and gives 1:02:03. A
    // negative duration counts as zero.
    const struct {
        qint64 ms;
        const char *text;
    } durations[] = {{0, "0:00"}, {999, "0:00"}, {61000, "1:01"}, {3599000, "59:59"}, {3723000, "1:02:03"}, {-5, "0:00"}};
    for (const auto &d : durations)
        EXPECT_EQ(durationText(d.ms), QString::fromLatin1(d.text)) << d.ms;

    // The estimate carries the pace so far on to the rest: 1 of 4 in 1000 ms leaves 3 parts at
    // 1000 ms, so 3000. -1 means that no estimate is possible, which differs from 0, nothing left.
    const struct {
        qint64 done, total, elapsed, left;
    } estimates[] = {
        {0, 10, 5000, -1},   // nothing done: no pace yet
        {5, 10, 5000, 5000}, // half in 5 s: 5 s more
        {1, 4, 1000, 3000},
        {10, 10, 7000, 0},
        {3, 0, 1000, -1},    // no total
    };
    for (const auto &e : estimates)
        EXPECT_EQ(remainingMs(e.done, e.total, e.elapsed), e.left) << e.done << "/" << e.total;
}

TEST(AnalyseProgress, TheBarLineHoldsStepPercentElapsedAndTimeLeft)
{
    // Two times go in. The first, 62000 ms, is shown as elapsed, 1:02. The second, 10000 ms, sets
    // the pace: 25 of 100 in 10 s leaves 75 at the same pace, 30 s, shown as 0:30. The last
    // argument is the width in columns.
    const QString strLine = progressBarLine("Distances", 25, 100, 62000, 10000, 100);
    EXPECT_TRUE(strLine.startsWith("Distances [")) << strLine.toStdString();
    EXPECT_TRUE(strLine.contains("]  25%")) << strLine.toStdString();
    EXPECT_TRUE(strLine.endsWith("  1:02 elapsed, about 0:30 left")) << strLine.toStdString();
    EXPECT_LE(strLine.size(), 100);
    // A quarter of the cells are full.
    const int iFull = int(strLine.count('#'));
    // Counting dots as empty cells works because neither the step name nor the times in this line
    // hold a dot. The comparison by four also needs a number of cells that four divides, so a
    // change to the width or to the texts around the bar can upset it.
    const int iCells = iFull + int(strLine.count('.')) - 0;
    EXPECT_EQ(iFull * 4, iCells) << strLine.toStdString();

    // Without a total: the step and the time only; never wider than the terminal.
    EXPECT_EQ(progressBarLine("load", 0, 0, 1000, 1000, 80), QStringLiteral("load  0:01 elapsed"));
    // The name alone takes 28 of the 30 columns, so the line has to be cut, and it is cut to
    // exactly the width.
    EXPECT_EQ(progressBarLine("a very long step name indeed", 1, 2, 0, 0, 30).size(), 30);
    EXPECT_EQ(stepTimeLine("Partitioning", 1234), QStringLiteral("Partitioning 1.234 s"));
}

TEST(AnalyseProgress, TheClockTimesStepsInTheOrderTheyRan)
{
    quiravelAnalysisClock clock;
    QSignalSpy finished(&clock, &quiravelAnalysisClock::stepFinished);
    // The step's name drives the clock: a new name opens a step and the same name again continues
    // it, so these two calls make one step.
    clock.progress("Partitioning", 0, 4);
    clock.progress("Partitioning", 2, 4);
    EXPECT_EQ(clock.currentStep(), QStringLiteral("Partitioning"));
    // Gives the first step a length that can be measured, for the check on 20 ms below.
    QTest::qWait(20);
    // Another name closes Partitioning and opens Distances, with no call to finish() in between.
    clock.progress("Distances", 0, 10);
    clock.finish();
    // A second finish() with no step open must change nothing: the counts below stay at two steps
    // and two signals.
    clock.finish();
    ASSERT_EQ(clock.steps().size(), 2);
    EXPECT_EQ(clock.steps().at(0).first, QStringLiteral("Partitioning"));
    EXPECT_GE(clock.steps().at(0).second, 20);
    EXPECT_EQ(clock.steps().at(1).first, QStringLiteral("Distances"));
    EXPECT_EQ(finished.count(), 2);
    EXPECT_FALSE(clock.isRunning());
    clock.clear();
    EXPECT_TRUE(clock.steps().isEmpty());
}

TEST(AnalyseProgress, ReporterWritesABarOnATerminalLinesElsewhereAndOnlyErrorsWhenQuiet)
{
    quiravelAnalysisClock clock;
    // Feeds the same calls to a reporter in each mode, so the expected texts differ by mode alone.
    // The durations 12 and 2000 are passed in rather than measured, which makes the step lines
    // exact. The message falls between two calls for the same step, where a bar is on the screen
    // and has to give way.
    const auto feed = [&](quiravelProgressReporter &reporter) {
        clock.start("load");
        // A total of 0 asks for a line without a bar, with the step and its time only.
        reporter.progress("load", 0, 0);
        clock.finish();
        reporter.stepFinished("load", 12);
        reporter.progress("Distances", 1, 2);
        reporter.message("STORE WRITE ERROR: /x");
        reporter.progress("Distances", 2, 2);
        reporter.stepFinished("Distances", 2000);
        reporter.finish();
    };
    {
        // Declared before the reporter and therefore destroyed after it: the stream has to stay
        // open as long as the reporter may write to it.
        ReporterOutput out;
        quiravelProgressReporter reporter(out.file(), quiravelProgressMode::Lines, &clock);
        feed(reporter);
        // In this mode progress() writes nothing. A step gets its line when it finishes, with 12
        // ms written as 0.012 s.
        EXPECT_EQ(out.text(), QByteArray("load 0.012 s\nSTORE WRITE ERROR: /x\nDistances 2.000 s\n"));
    }
    {
        ReporterOutput out;
        quiravelProgressReporter reporter(out.file(), quiravelProgressMode::Quiet, &clock);
        feed(reporter);
        // Quiet drops the step lines too, while a message still comes through.
        EXPECT_EQ(out.text(), QByteArray("STORE WRITE ERROR: /x\n"));
    }
    {
        ReporterOutput out;
        // The last argument sets the width to 60 columns.
        quiravelProgressReporter reporter(out.file(), quiravelProgressMode::Bar, &clock, 60);
        feed(reporter);
        const QByteArray text = out.text();
        // One line rewritten in place; the error cleared it, stood alone and the bar came back.
        EXPECT_TRUE(text.startsWith("\rload  0:00 elapsed\x1b[K")) << text.toStdString();
        // The carriage return goes to the start of the line and the escape sequence erases to its
        // end, so no rest of the bar stays behind the message. After the message's line break the
        // bar starts again with its own carriage return.
        EXPECT_TRUE(text.contains("\r\x1b[KSTORE WRITE ERROR: /x\n\rDistances [")) << text.toStdString();
        EXPECT_TRUE(text.contains("100%")) << text.toStdString();
        // One line break follows the message and the other closes the output. A finished step
        // therefore adds no line of its own in this mode.
        EXPECT_EQ(text.count('\n'), 2) << text.toStdString();
        EXPECT_TRUE(text.endsWith("\n"));
    }
}

TEST(AnalyseProgram, OptionsThatCannotWorkExitWithTwo)
{
    QTemporaryDir dir;
    // The settings file is really written, so that the rows which name it fail for their one bad
    // option and not for a file that cannot be read.
    const QString strSettings = writeSettingsFile(dir.path(), 0);
    // A row passes when its text occurs somewhere in the error output. "many" is not a number, but
    // "inf" is one to Qt's conversion, so a check that the text converts would let it through; the
    // factors need a check for finite values as well.
    const struct {
        QStringList arguments;
        const char *message;
    } cases[] = {
        {{"--load", dir.path()}, "--settings is required"},
        {{"--settings", strSettings, "--load", ""}, "--load needs a folder"},
        {{"--settings", strSettings, "--load", dir.path(), "--threads", "0"}, "--threads"},
        {{"--settings", strSettings, "--load", dir.path(), "--threads", "many"}, "--threads"},
        {{"--settings", strSettings, "--load", dir.path(), "--distance-factor", "-1"}, "--distance-factor"},
        {{"--settings", strSettings, "--load", dir.path(), "--distance-factor", "inf"}, "--distance-factor"},
        {{"--settings", strSettings, "--load", dir.path(), "--minimum-size-factor", "inf"}, "--minimum-size-factor"},
        {{"--settings", strSettings, "--load", dir.path(), "--export", ""}, "--export"},
        {{"--settings", strSettings, "--load", dir.path(), "surplus"}, "surplus"},
    };
    for (const auto &c : cases) {
        const ProgramRun run = analyse(c.arguments);
        // 2 stands for a command line that cannot work and comes with the usage text. A project
        // that fails later ends with 1, as the next test checks.
        EXPECT_EQ(run.exitCode, 2) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.message))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("Usage: ")) << run.err.toStdString();
    }
}

TEST(AnalyseProgram, AProjectThatCannotBeAnalysedExitsWithOneAndSaysWhy)
{
    QTemporaryDir dir;
    // Two runs declared, one folder there.
    QDir(dir.path()).mkpath("0");
    // The second argument is the number of runs declared. With 2 declared and only folder "0"
    // made, the message has to count 1 of 2 as missing.
    const QString strMissing = writeSettingsFile(dir.filePath("missing"), 2);
    QDir(dir.filePath("missing")).mkpath("0");
    // Folders without a description.
    const QString strEmpty = writeSettingsFile(dir.filePath("empty"), 1);
    QDir(dir.filePath("empty")).mkpath("0");
    // The message is a QString here because one of them contains the path of the temporary folder.
    // In the first row the data folder exists and the settings file does not, so the settings are
    // what fails.
    const struct {
        QStringList arguments;
        QString message;
    } cases[] = {
        {{"--settings", dir.filePath("none.xml"), "--load", dir.path()}, "cannot read the project settings"},
        {{"--settings", strMissing, "--load", dir.filePath("missing")}, "1 of 2 run folders is missing"},
        {{"--settings", strEmpty, "--load", dir.filePath("nowhere")}, "the data folder " + dir.filePath("nowhere")},
        {{"--settings", strEmpty, "--load", dir.filePath("empty")}, "no run in"},
    };
    for (const auto &c : cases) {
        const ProgramRun run = analyse(c.arguments);
        // Checked beside the code, since the exit code alone does not tell a reported failure from
        // an end by signal 1.
        EXPECT_FALSE(run.crashed) << run.err.toStdString();
        EXPECT_EQ(run.exitCode, 1) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains("quiravel-analyse: " + c.message)) << run.err.toStdString();
        // No step line for a step that failed.
        EXPECT_FALSE(run.err.contains("Loading ")) << run.err.toStdString();
    }
}

// Stored results that the window wrote: the program takes them as they are, without a display,
// and exports what they hold.
TEST(AnalyseProgram, RunsWithoutAFrameThatReadsAreNothingToAnalyse)
{
    QTemporaryDir project;
    quiravelEnsembleSpec spec = smallEnsemble(project.path(), 2, 2, 4);
    // Takes both frames away from each run but leaves the run folders and the settings, so the
    // failure comes from reading the frames and not from the earlier check for missing folders.
    spec.missingFrames = {0, 1};
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    const ProgramRun run = analyse({"--settings", project.filePath("project.xml"), "--export", project.filePath("out")});
    EXPECT_FALSE(run.crashed) << run.err.toStdString();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains("quiravel-analyse: no frame of the 2 runs in " + project.path() +
                                 " could be read: there is nothing to analyse"))
        << run.err.toStdString();
    // The program has to stop before the results are stored or exported: it must not complain
    // about a failed store on top of the real reason, and the export folder must not appear.
    EXPECT_FALSE(run.err.contains("could not be stored")) << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(project.filePath("out")));
}

TEST(AnalyseProgram, ExportsTheWindowsStoredResultsWithoutRecomputingOrADisplay)
{
    QTemporaryDir root;
    // The project lies one level below the root, so that the program can be started in the root
    // with paths relative to it.
    const QDir project(root.filePath("project"));
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 3, 6, 8), strError)) << strError.toStdString();
    QList<quiravelDataCluster> clusters;
    ASSERT_TRUE(analyseInWindow(project.path(), &clusters));
    // Taken before the program runs. Equal bytes afterwards show that it left the window's results
    // as they were.
    const std::map<std::string, QByteArray> before = storedFiles(project.path());
    ASSERT_EQ(before.size(), std::size(kStoredFiles));

    // Relative paths are the caller's, not the data folder's that a load moves into.
    const ProgramRun run =
        analyse({"--settings", "project/project.xml", "--load", "project", "--export", "exports"}, root.path());
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(storedFiles(project.path()), before);
    // This is where the export would land if its relative path were resolved only after the load
    // had moved into the data folder.
    EXPECT_FALSE(QFileInfo::exists(project.filePath("exports")));
    const QJsonObject summary = QJsonDocument::fromJson(readAll(root.filePath("exports/summary.json")).toUtf8()).object();
    EXPECT_TRUE(summary.value("stored_results_reused").toBool());
    EXPECT_EQ(summary.value("program").toString(), QStringLiteral("quiravel-analyse"));
    EXPECT_EQ(summary.value("counts").toObject().value("clusters").toInt(), clusters.size());
    // Not on a terminal: one line per step, then what was done.
    EXPECT_TRUE(run.err.contains(QRegularExpression("^Loading \\d+\\.\\d{3} s\\n", QRegularExpression::MultilineOption)))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("stored results reused")) << run.err.toStdString();

    // Without --load the project's own data folder.
    const ProgramRun quiet = analyse({"--settings", project.filePath("project.xml"), "--quiet"});
    EXPECT_EQ(quiet.exitCode, 0);
    // With --quiet a successful run writes nothing at all to the error stream.
    EXPECT_EQ(quiet.err, QString());

    // An analysis that the classifier refuses halfway ends with 1 and its reason.
    QProcess refused;
    // analyse() has no argument for extra variables, so this process is set up by hand. With the
    // value 0 the classifier refuses the analysis, and the reason has to reach the error stream
    // even under --quiet.
    QProcessEnvironment env = headless();
    env.insert("QUIRAVEL_ANALYSIS_MB", "0");
    refused.setProcessEnvironment(env);
    refused.start(QDir(quiravelBinDir()).filePath("quiravel-analyse"),
                  {"--settings", project.filePath("project.xml"), "--quiet"});
    ASSERT_TRUE(refused.waitForFinished(60000));
    EXPECT_EQ(refused.exitCode(), 1);
    const QString strRefused = QString::fromLocal8Bit(refused.readAllStandardError());
    EXPECT_TRUE(strRefused.contains("quiravel-analyse: The stored analysis needs")) << strRefused.toStdString();
}

namespace {

struct EnsembleCase {
    const char *name;
    quiravelEnsembleSpec spec;
};

// Builds the specifications only; the caller writes the files. Each ensemble has its own folder
// below strRoot, so their stored results cannot mix.
QList<EnsembleCase> threeEnsembles(const QString &strRoot)
{
    quiravelEnsembleSpec plain = smallEnsemble(strRoot + "/plain", 3, 6, 8);
    quiravelEnsembleSpec perFrame = smallEnsemble(strRoot + "/perframe", 4, 8, 6);
    perFrame.layout = quiravelCacheLayout::OneFilePerFrame;
    perFrame.startTime = 100;
    perFrame.timePerFrame = 50;
    perFrame.seed = 7;
    quiravelEnsembleSpec missing = smallEnsemble(strRoot + "/missing", 3, 7, 8);
    missing.missingFrames = {2};
    missing.seed = 3;
    return {{"plain", plain}, {"one file per frame, other times", perFrame}, {"a missing frame", missing}};
}

// Leaves the frames and the settings alone, so the next run has to compute again. Removing a file
// that is not there only returns false, so this works from any mix of stored files.
void removeStored(const QString &strDirectory)
{
    for (const char *pName : kStoredFiles)
        QFile::remove(QDir(strDirectory).filePath(QString::fromLatin1(pName)));
}

// Existing files are cut to zero length before they are written. A failed ASSERT_TRUE leaves this
// function only, not the test that called it, and it is allowed here because the function returns
// void.
void restoreStored(const QString &strDirectory, const std::map<std::string, QByteArray> &files)
{
    for (const auto &file : files) {
        QFile out(QDir(strDirectory).filePath(QString::fromStdString(file.first)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.second);
    }
}

// The tables of an export, without the summary (its step times differ from run to run).
std::map<std::string, QByteArray> exportTables(const QString &strDirectory)
{
    // As with the stored files, a table that cannot be opened gets no entry, so an export that
    // lacks one differs from a complete export.
    std::map<std::string, QByteArray> contents;
    for (const char *pName : {quiravelExportSegmentsFileName, quiravelExportClustersFileName,
                              quiravelExportRunsFileName, quiravelExportRepresentativesFileName,
                              quiravelExportDistancesFileName}) {
        QFile file(QDir(strDirectory).filePath(QString::fromLatin1(pName)));
        if (file.open(QIODevice::ReadOnly))
            contents[pName] = file.readAll();
    }
    return contents;
}

} // namespace

// The window and quiravel-analyse store the same bytes, and each takes the other's results.
TEST(AnalyseProgram, StoresWhatTheWindowStoresAndTheWindowReusesIt)
{
    QTemporaryDir root;
    for (const EnsembleCase &c : threeEnsembles(root.path())) {
        SCOPED_TRACE(c.name);
        QString strError;
        ASSERT_TRUE(writeEnsemble(c.spec, strError)) << strError.toStdString();
        const QString strProject = c.spec.outDir;
        const QString strExports = strProject + "-exports";

        const ProgramRun headlessRun =
            analyse({"--settings", strProject + "/project.xml", "--export", strExports});
        ASSERT_EQ(headlessRun.exitCode, 0) << headlessRun.err.toStdString();
        // The program says whether it computed or reused. Computed is needed here, since the bytes
        // read next are the reference for the rest of the loop.
        EXPECT_TRUE(headlessRun.err.contains("stored results computed")) << headlessRun.err.toStdString();
        const std::map<std::string, QByteArray> headless = storedFiles(strProject);
        ASSERT_EQ(headless.size(), std::size(kStoredFiles));

        // One thread or every core: the same sums, the same bytes.
        removeStored(strProject);
        // The stored files had to go first: with them in place the program would reuse them, and
        // the comparison would hold without a single sum done on one thread.
        ASSERT_EQ(analyse({"--settings", strProject + "/project.xml", "--threads", "1", "--quiet"}).exitCode, 0);
        EXPECT_EQ(storedFiles(strProject), headless);

        // The window's own analysis of the same folder, from nothing stored.
        removeStored(strProject);
        QList<quiravelDataCluster> computed;
        ASSERT_TRUE(analyseInWindow(strProject, &computed));
        EXPECT_EQ(storedFiles(strProject), headless);

        // The window on quiravel-analyse's results: nothing computed, the same clusters, the
        // same export.
        removeStored(strProject);
        // Puts back the very bytes that the program wrote, so the window below reads the program's
        // files and not those of its own run.
        restoreStored(strProject, headless);
        {
            const QString strCurrent = QDir::currentPath();
            quiravelEnvironment env;
            // The parameters as the window's start-up hands them over.
            quiravelSimulationSettingsReader reader;
            std::unique_ptr<quiravelSimulationSettings> pSettings(reader.read(strProject + "/project.xml"));
            ASSERT_TRUE(pSettings);
            const quiravelParameterHistogram histogram(strProject, pSettings->samples(),
                                                       pSettings->sampledValuesNameRange());
            // These calls pass addresses of data that belongs to the histogram. It is therefore a
            // named object that lives through the load and the export, and it is handed over
            // before setDirectory() starts the load.
            env.setParameterRunValues(&histogram.runValues());
            env.setParameterBins(&histogram.binCounts(), &histogram.binLabels(), &histogram.minimums(),
                                 &histogram.maximums(), &histogram.attributeIndex(), &histogram.titles());
            QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
            env.setDirectory(strProject);
            ASSERT_TRUE(finished.wait(60000));
            // No task started is the proof of reuse; equal clusters alone could also come from a
            // second computation.
            EXPECT_EQ(env.classifier()->tasksStarted(), 0);
            // An ASSERT, because the loop below uses the index on both lists and must not run past
            // the shorter one. The clusters are compared by position, so their order has to agree
            // too.
            ASSERT_EQ(env.classifier()->clusterCount(), computed.size());
            for (int i = 0; i < computed.size(); ++i)
                EXPECT_EQ(env.classifier()->cluster(i).indices(), computed.at(i).indices()) << i;
            quiravelExportInput input;
            ASSERT_TRUE(collectResultsExport(env, input, &strError)) << strError.toStdString();
            ASSERT_TRUE(writeResultsExport(strProject + "-window", input, &strError)) << strError.toStdString();
            QDir::setCurrent(strCurrent);
        }
        // Reading stored results must not rewrite them with other content.
        EXPECT_EQ(storedFiles(strProject), headless);
        EXPECT_EQ(exportTables(strProject + "-window"), exportTables(strExports));
    }
}

// Ctrl-C or SIGTERM at any moment: the program stops soon, and whatever it leaves is either whole and
// right or not taken; the next run ends with the results of a run that was never stopped.
TEST(AnalyseProgram, AnInterruptAtAnyMomentLeavesNothingTheNextRunTrustsWrongly)
{
    QTemporaryDir root;
    quiravelEnsembleSpec spec = smallEnsemble(root.filePath("project"), 4, 10, 12);
    spec.missingFrames = {5};
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    const QString strProject = spec.outDir;
    const QString strSettings = strProject + "/project.xml";
    const QString strExports = root.filePath("exports");
    const QStringList arguments = {"--settings", strSettings, "--export", strExports, "--quiet"};

    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(analyse(arguments).exitCode, 0);
    // The length of a whole run sets the range of the random delays below, so that the signals can
    // fall anywhere between start and end on a fast or a slow machine.
    const qint64 iWholeRunMs = timer.elapsed();
    const std::map<std::string, QByteArray> reference = storedFiles(strProject);
    const std::map<std::string, QByteArray> referenceExports = exportTables(strExports);
    ASSERT_EQ(reference.size(), std::size(kStoredFiles));
    // Listed after a run that ended normally, so it holds what may lie in the project folder. A
    // name outside this list after a stop is a leftover.
    const QStringList projectEntries = QDir(strProject).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    // The fixed seed gives the same delays for the same measured run time. Which step a signal
    // meets still depends on the speed of the machine.
    QRandomGenerator random(20);
    int iStopped = 0;
    qint64 iSlowestStopMs = 0;
    // Each try starts from complete results, because the uninterrupted run at the end of the one
    // before has stored them again. Tries 0, 3, 6 and so on then remove everything, tries 1, 4, 7
    // and so on remove two files, and the others keep them all.
    for (int iTry = 0; iTry < 20; ++iTry) {
        SCOPED_TRACE(iTry);
        // Each road of the classifier: nothing stored, only the indices and distances, all of it.
        if (iTry % 3 == 0)
            removeStored(strProject);
        else if (iTry % 3 == 1)
            for (const char *pName : {quiravelClusterItemsFileName, quiravelClusterParentsFileName})
                QFile::remove(QDir(strProject).filePath(QString::fromLatin1(pName)));

        // Started by hand, as analyse() would return only after the program had ended and leave no
        // moment for a signal.
        QProcess process;
        process.setProcessEnvironment(headless());
        process.start(QDir(quiravelBinDir()).filePath("quiravel-analyse"), arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
        // bounded() excludes its upper end, so the + 1 lets the delay reach the full run time and
        // keeps the bound above zero.
        QThread::msleep(random.bounded(int(iWholeRunMs + 1)));
        // Ctrl-C mostly, and SIGTERM as a batch system sends it.
        const int iSignal = iTry % 5 == 4 ? SIGTERM : SIGINT;
        QElapsedTimer stop;
        stop.start();
        ::kill(pid_t(process.processId()), iSignal);
        ASSERT_TRUE(process.waitForFinished(30000));
        iSlowestStopMs = std::max(iSlowestStopMs, stop.elapsed());
        // Either it had finished, or it ended by the signal.
        if (process.exitStatus() == QProcess::CrashExit) {
            ++iStopped;
            // For a process ended by a signal, QProcess gives the signal's number as the exit
            // code. A real crash, such as SIGSEGV, therefore fails here although it is a CrashExit
            // too.
            EXPECT_EQ(process.exitCode(), iSignal);
        } else {
            EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        }
        // No temporary file left beside the stored ones.
        for (const QString &strEntry : QDir(strProject).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            EXPECT_TRUE(projectEntries.contains(strEntry)) << strEntry.toStdString();

        // Runs to the end on whatever the stop left behind. A half-written file taken for whole
        // would show as a difference from the reference, in the stored files or in the exported
        // tables.
        const ProgramRun next = analyse(arguments);
        ASSERT_EQ(next.exitCode, 0) << next.err.toStdString();
        EXPECT_EQ(storedFiles(strProject), reference);
        EXPECT_EQ(exportTables(strExports), referenceExports);
    }
    // A stop takes well under a second; the bound only catches one that waits for the analysis.
    EXPECT_LT(iSlowestStopMs, 10000);
    std::printf("interrupted %d of 20 runs of %lld ms; the slowest stop took %lld ms\n", iStopped,
                qlonglong(iWholeRunMs), qlonglong(iSlowestStopMs));
    // If every run had finished before its signal, the checks above would hold without having
    // tested a stop.
    EXPECT_GT(iStopped, 0);
}

// A signal during one of the last steps, met when the line of the step before it appears: the
// program ends by that signal and says it stopped, even where the step (the export runs on the
// thread that takes the stop) ends before the stop reaches it.
TEST(AnalyseProgram, ASignalDuringTheLastStepsEndsTheProgramByIt)
{
    QTemporaryDir root;
    // Large enough that each step lasts some tens of milliseconds.
    quiravelEnsembleSpec spec = smallEnsemble(root.filePath("project"), 200, 30, 8);
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    const QString strSettings = spec.outDir + "/project.xml";
    // "during" only labels the trace. "lineBefore" is the start of the line printed when the
    // previous step finishes, and its closing space ties it to the full step name before the time.
    const struct {
        const char *during;
        const char *lineBefore;
        int signal;
    } cases[] = {
        {"Writing results", "Neighbour tables ", SIGINT},
        {"Writing results", "Neighbour tables ", SIGTERM},
        {"Clustering", "Writing results ", SIGINT},
        {"Clustering", "Writing results ", SIGTERM},
        {"Exporting", "Clustering ", SIGINT},
        {"Exporting", "Clustering ", SIGTERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.during) + (c.signal == SIGINT ? " SIGINT" : " SIGTERM"));
        // With results in place the program would reuse them and skip the steps that this test
        // waits for.
        removeStored(spec.outDir);
        QProcess process;
        process.setProcessEnvironment(headless());
        // Runs without --quiet, because the step lines tell the test when to send the signal. The
        // error stream is a pipe here, so they come as plain lines and not as a bar.
        process.start(QDir(quiravelBinDir()).filePath("quiravel-analyse"),
                      {"--settings", strSettings, "--export", root.filePath("exports")});
        ASSERT_TRUE(process.waitForStarted(10000));
        // waitForReadyRead() answers for the current read channel, which is standard output by
        // default. Without this line, output on the error stream would not end the wait.
        process.setReadChannel(QProcess::StandardError);
        QByteArray err;
        bool bSent = false;
        while (!bSent && process.waitForReadyRead(60000)) {
            // The text is collected and searched from its start after each read, so a line that
            // arrives in two pieces is still found. bSent keeps the signal to one, even though the
            // same line is met again.
            err += process.readAllStandardError();
            for (const QByteArray &line : err.split('\n')) {
                if (line.startsWith(c.lineBefore) && !bSent) {
                    ::kill(pid_t(process.processId()), c.signal);
                    bSent = true;
                }
            }
        }
        // The loop also ends when the program finishes or is silent for 60 seconds. Then no signal
        // was sent and the checks below would say nothing about a stop.
        ASSERT_TRUE(bSent) << err.toStdString();
        ASSERT_TRUE(process.waitForFinished(30000));
        // The notice of the stop comes after the signal, so it may still be unread when the loop
        // ends.
        err += process.readAllStandardError();
        EXPECT_EQ(process.exitStatus(), QProcess::CrashExit) << err.toStdString();
        EXPECT_EQ(process.exitCode(), c.signal) << err.toStdString();
        EXPECT_TRUE(err.contains("quiravel-analyse: stopped")) << err.toStdString();
    }
}

// Runs written as OpenVDB frames take their parameters from the project's run table: the export
// gives each run the row of its own number.
TEST(AnalyseProgram, OpenVdbRunsExportTheParametersOfTheirRunTable)
{
    QTemporaryDir root;
    quiravelEnsembleSpec spec = smallEnsemble(root.filePath("vdb"), 3, 5, 8);
    spec.format = quiravelEnsembleFormat::Vdb;
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    const ProgramRun run = analyse({"--settings", spec.outDir + "/project.xml", "--export", root.filePath("out"),
                                    "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    // The project's table, "run,viscosity,buoyancy", by run number.
    QHash<QString, QStringList> table;
    // Skipping empty parts drops the piece behind the last line break, so the number of lines is
    // the header plus the runs.
    const QStringList tableLines = readAll(spec.outDir + "/runs.csv").split('\n', Qt::SkipEmptyParts);
    ASSERT_GT(tableLines.size(), 1);
    // The header is checked in full because the comparisons below pick the columns of this table
    // by position.
    EXPECT_EQ(tableLines.first(), QStringLiteral("run,viscosity,buoyancy"));
    for (const QString &strLine : tableLines.mid(1))
        table.insert(strLine.section(',', 0, 0), strLine.split(','));
    const QStringList exported = readAll(root.filePath("out/runs.csv")).split('\n', Qt::SkipEmptyParts);
    // One header and three runs.
    ASSERT_EQ(exported.size(), 4);
    EXPECT_TRUE(exported.first().startsWith("run,run_folder,viscosity,buoyancy,window_0,")) << exported.first().toStdString();
    for (const QString &strLine : exported.mid(1)) {
        const QStringList fields = strLine.split(',');
        // Looked up by run number and not by position in the file, so the order of the exported
        // lines does not matter. An unknown number gives an empty list, which the check on three
        // fields catches.
        const QStringList row = table.value(fields.at(0));
        ASSERT_EQ(row.size(), 3) << strLine.toStdString();
        // The export has the run folder as its second column, so its fields 2 and 3 stand against
        // fields 1 and 2 of the table. Comparing as numbers ignores a different spelling, such as
        // 0.5 and 0.50, but asks for the same value.
        EXPECT_EQ(fields.at(2).toDouble(), row.at(1).toDouble()) << strLine.toStdString();
        EXPECT_EQ(fields.at(3).toDouble(), row.at(2).toDouble()) << strLine.toStdString();
    }
}
