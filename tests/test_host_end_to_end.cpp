/*
 * Runs quiravel-host, quiravel-send and quiravel-analyse as separate processes and judges them by
 * their exit codes, their printed lines and the files they leave in temporary project folders. A
 * typical test writes a project, starts the host with a socket name and port of its own, gathers
 * output until the analysis has got far enough, sends commands through quiravel-send and ends with
 * "quit". Host and sender meet only because both get the same environment. Reading a process takes
 * the text out of its buffer, so a test appends each read to one string and fetches the rest once
 * the host has ended. Tests that need a window skip themselves unless the platform is xcb.
 */
#include "data/quiravelDataClassifierStore.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelVdbTestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace {

// Starts from the system environment, so that the programs keep settings such as DISPLAY, and adds
// the two values that decide where the host listens and where quiravel-send looks for it.
QProcessEnvironment hostEnvironment(const QString &strSocket, quint16 iPort)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUIRAVEL_SOCKET", strSocket);
    env.insert("QUIRAVEL_PORT", QString::number(iPort));
    return env;
}

// A host that has ended stops the polling at once instead of using up the 30 seconds. The state
// check after the wait then turns that early stop into false, so true means that the socket
// accepted a connection and the host still runs.
bool waitForSocket(const QString &strName, QProcess &host)
{
    return QTest::qWaitFor(
        [&] {
            if (host.state() == QProcess::NotRunning)
                return true;
            // Each attempt uses a new socket object, and its destruction closes the probing
            // connection again.
            QLocalSocket probe;
            probe.connectToServer(strName);
            return probe.waitForConnected(100);
        },
        30000) &&
           host.state() == QProcess::Running;
}

// Returns standard output only; error output is not part of the reply. A sender that does not end
// in time is recorded as a failure, but the caller goes on.
QString runSend(const QStringList &arguments, const QProcessEnvironment &env, int *pExitCode = nullptr)
{
    QProcess send;
    send.setProcessEnvironment(env);
    send.start(QDir(quiravelBinDir()).filePath("quiravel-send"), arguments);
    EXPECT_TRUE(send.waitForFinished(30000));
    if (pExitCode)
        *pExitCode = send.exitCode();
    return QString::fromLocal8Bit(send.readAllStandardOutput());
}

// Starts quiravel-host on a project with "load" sent once its window is up.
void startHostOn(QProcess &host, const QProcessEnvironment &env, const QString &strSettings, const QString &strLoad)
{
    host.setProcessEnvironment(env);
    // With merged channels one readAll() gives both standard output and standard error, so the
    // tests find a line whichever of the two the host writes it to.
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QDir(quiravelBinDir()).filePath("quiravel-host"),
               {"--settings", strSettings, "--load", strLoad, "--send-load"});
}

// Collects what the host prints into strOutput until it has clustered iCount times (or ended).
bool waitForClusterings(QProcess &host, QString &strOutput, int iCount = 1)
{
    // iCount is a total over all of strOutput, not a number of new clusterings, so a caller passes
    // the same string again: with one clustering already in it, a count of 2 waits for one more. A
    // host that ended early also gives true, so callers check the output or the exit code as well.
    return QTest::qWaitFor(
        [&] {
            strOutput += QString::fromLocal8Bit(host.readAll());
            return strOutput.count("Clustering took") >= iCount || host.state() == QProcess::NotRunning;
        },
        60000);
}

} // namespace

TEST(HostEndToEnd, LoadsAndQuitsOverBothTransports)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir project;
    // The run folders "0" and "1" stay empty, and the load is still expected to be answered with
    // true.
    for (int i = 0; i < 2; ++i)
        QDir(project.path()).mkpath(QString::number(i));
    const QString strSettings = writeSettingsFile(project.path(), 2);
    const QString strSocket = quiravelTestSocketName("host");
    const quint16 iPort = quiravelTestPort(1);
    const QProcessEnvironment env = hostEnvironment(strSocket, iPort);

    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QDir(quiravelBinDir()).filePath("quiravel-host"),
               {"--settings", strSettings, "--load", project.path(), "--send-load"});
    ASSERT_TRUE(host.waitForStarted(10000));
    // quiravel-send is not started until the socket accepts connections, so the commands below
    // cannot arrive before the host listens.
    ASSERT_TRUE(waitForSocket(strSocket, host)) << host.readAll().toStdString();

    // The load goes over TCP while the next two commands use the local socket. Both ways have to
    // reach the same host.
    EXPECT_EQ(runSend({"--tcp", QStringLiteral("127.0.0.1:%1").arg(iPort), "load path=ignored"}, env),
              QStringLiteral("true\n"));
    // The expected reply is the sent text with an apostrophe added, so it shows that the text
    // itself made the trip.
    EXPECT_EQ(runSend({"Hello"}, env), QStringLiteral("Hello'\n"));
    EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
    ASSERT_TRUE(host.waitForFinished(30000));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
    // Nothing has been read from the host so far, so this single read after its end returns all
    // that it printed.
    const QString strOutput = QString::fromLocal8Bit(host.readAll());
    EXPECT_TRUE(strOutput.contains("load answered true")) << strOutput.toStdString();
}

TEST(HostEndToEnd, LoadsAGeneratedProject)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir project;
    // Four runs of six frames at size 8; the count of 4 is looked for in the host's output below.
    const quiravelEnsembleSpec spec = smallEnsemble(project.path(), 4, 6, 8);
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    const QProcessEnvironment env = hostEnvironment(quiravelTestSocketName("project"), quiravelTestPort(3));

    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QDir(quiravelBinDir()).filePath("quiravel-host"),
               {"--settings", project.filePath("project.xml"), "--load", project.path(), "--send-load"});
    ASSERT_TRUE(host.waitForStarted(10000));
    QString strOutput;
    // Waits for the printed answer and not for the socket, since the load sent by the host itself
    // is under test. The wait also ends when the host does, and the checks after it tell the two
    // apart.
    const bool bAnswered = QTest::qWaitFor(
        [&] {
            strOutput += QString::fromLocal8Bit(host.readAll());
            return strOutput.contains("load answered") || host.state() == QProcess::NotRunning;
        },
        30000);
    EXPECT_TRUE(bAnswered);
    EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
    ASSERT_TRUE(host.waitForFinished(30000));
    strOutput += QString::fromLocal8Bit(host.readAll());
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_TRUE(strOutput.contains("load answered true")) << strOutput.toStdString();
    // The data model holds every run of the project.
    EXPECT_TRUE(strOutput.contains(QStringLiteral("load: 4 sequences from %1").arg(project.path())))
        << strOutput.toStdString();
}

// Two windows on one machine with the same port and socket: the second says that the channel is
// taken and its --send-load loads its own project; the first is not made to reload.
TEST(HostEndToEnd, ASecondHostLoadsItsOwnProjectAndLeavesTheFirstAlone)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir first, second;
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(first.path(), 2, 4, 8), strError)) << strError.toStdString();
    ASSERT_TRUE(writeEnsemble(smallEnsemble(second.path(), 3, 4, 8), strError)) << strError.toStdString();
    const QString strSocket = quiravelTestSocketName("shared");
    const quint16 iPort = quiravelTestPort(6);
    // Both hosts get this one environment, which is what makes them compete for the same port and
    // socket.
    const QProcessEnvironment env = hostEnvironment(strSocket, iPort);

    QProcess one;
    startHostOn(one, env, first.filePath("project.xml"), first.path());
    ASSERT_TRUE(one.waitForStarted(10000));
    QString strOne;
    // The first host must have finished its load and hold the socket before the second starts;
    // otherwise chance would decide which of them gets the channel.
    ASSERT_TRUE(waitForClusterings(one, strOne)) << strOne.toStdString();
    ASSERT_TRUE(waitForSocket(strSocket, one));

    QProcess two;
    startHostOn(two, env, second.filePath("project.xml"), second.path());
    ASSERT_TRUE(two.waitForStarted(10000));
    QString strTwo;
    EXPECT_TRUE(waitForClusterings(two, strTwo)) << strTwo.toStdString();
    EXPECT_TRUE(strTwo.contains(QStringLiteral("Command channel taken: TCP port %1").arg(iPort))) << strTwo.toStdString();
    EXPECT_TRUE(strTwo.contains(QStringLiteral("local socket \"%1\"").arg(strSocket))) << strTwo.toStdString();
    EXPECT_TRUE(strTwo.contains("load answered true")) << strTwo.toStdString();
    // The projects differ in size, 2 runs against 3, so the count in this line tells whose project
    // was loaded, as does the path.
    EXPECT_TRUE(strTwo.contains(QStringLiteral("load: 3 sequences from %1").arg(second.path()))) << strTwo.toStdString();

    // The channel still reaches the first window, which loaded once, its own project.
    EXPECT_EQ(runSend({"--tcp", QStringLiteral("127.0.0.1:%1").arg(iPort), "quit"}, env), QStringLiteral("true\n"));
    ASSERT_TRUE(one.waitForFinished(30000));
    strOne += QString::fromLocal8Bit(one.readAll());
    EXPECT_EQ(one.exitCode(), 0);
    // Each load prints one such line, so a count of 1 shows that the second host's load never
    // reached the first window.
    EXPECT_EQ(strOne.count(" sequences from "), 1) << strOne.toStdString();
    EXPECT_TRUE(strOne.contains(QStringLiteral("load: 2 sequences from %1").arg(first.path()))) << strOne.toStdString();
    EXPECT_FALSE(strOne.contains("Command channel taken")) << strOne.toStdString();

    // The second window takes no commands; it is ended from outside.
    two.terminate();
    // Just the end is checked and not how it came about: terminate() sends SIGTERM on Unix, so a
    // normal exit code cannot be expected.
    EXPECT_TRUE(two.waitForFinished(30000));
}

// No display check here, as both hosts are expected to give up whatever the platform. Code 1
// stands for the missing settings file, 2 for the missing plugin and 3 for a sender that finds no
// listener.
TEST(HostEndToEnd, FailuresGiveExitCodes)
{
    QTemporaryDir project;
    const QProcessEnvironment env = hostEnvironment(quiravelTestSocketName("fail"), quiravelTestPort(2));
    const struct {
        QStringList arguments;
        int exitCode;
    } cases[] = {
        {{"--settings", project.filePath("missing.xml")}, 1},
        {{"--plugin", project.filePath("libnothing.so")}, 2},
    };
    for (const auto &c : cases) {
        QProcess host;
        host.setProcessEnvironment(env);
        host.start(QDir(quiravelBinDir()).filePath("quiravel-host"), c.arguments);
        ASSERT_TRUE(host.waitForFinished(30000));
        EXPECT_EQ(host.exitCode(), c.exitCode) << c.arguments.join(' ').toStdString();
    }
    // Both hosts above have ended, so nothing answers on this socket name; the short timeout keeps
    // the sender from waiting long.
    int iExit = 0;
    runSend({"--timeout", "500", "quit"}, env, &iExit);
    EXPECT_EQ(iExit, 3); // nobody listens
}

TEST(HostEndToEnd, SecondLoadOfAProjectReusesItsStoredAnalysis)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir project;
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 3, 8, 8), strError)) << strError.toStdString();
    const QProcessEnvironment env = hostEnvironment(quiravelTestSocketName("analysis"), quiravelTestPort(4));
    const QStringList files = {"cluster.items", "cluster.parents", "cluster.indices", "cluster.distances"};

    // Runs the host until its analysis has clustered, and returns what it printed.
    const auto loadOnce = [&] {
        // The process is local to the lambda and is waited for before it returns, so the second
        // start finds the socket name and port free again.
        QProcess host;
        startHostOn(host, env, project.filePath("project.xml"), project.path());
        EXPECT_TRUE(host.waitForStarted(10000));
        QString strOutput;
        EXPECT_TRUE(waitForClusterings(host, strOutput)) << strOutput.toStdString();
        EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
        EXPECT_TRUE(host.waitForFinished(30000));
        strOutput += QString::fromLocal8Bit(host.readAll());
        EXPECT_EQ(host.exitCode(), 0);
        return strOutput;
    };

    const QString strFirst = loadOnce();
    // This line must appear on the first load; otherwise its absence from the second output would
    // prove nothing.
    EXPECT_TRUE(strFirst.contains("Starting partitioning")) << strFirst.toStdString();
    // The contents are held in memory, because the second host works on the same files.
    QHash<QString, QByteArray> stored;
    for (const QString &strName : files) {
        QFile file(project.filePath(strName));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << strName.toStdString() << " missing";
        stored.insert(strName, file.readAll());
    }

    const QString strSecond = loadOnce();
    EXPECT_TRUE(strSecond.contains("Clustering took")) << strSecond.toStdString();
    // No partition task, no distance task and so no progress dialog of either.
    EXPECT_FALSE(strSecond.contains("Starting partitioning")) << strSecond.toStdString();
    EXPECT_FALSE(strSecond.contains("DISTANCE:")) << strSecond.toStdString();
    // Compares the bytes and not just the presence of the files: a host that reuses the stored
    // analysis must leave it as it was.
    for (const QString &strName : files) {
        QFile file(project.filePath(strName));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), stored.value(strName)) << strName.toStdString();
    }
}

// A project analysed without a window: the window takes those stored results as they are and
// shows the same clusters, which its export over the local socket shows; over TCP it writes no file.
TEST(HostEndToEnd, AWindowOpensWhatQuiravelAnalyseStoredAndExportsTheSame)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir project, out;
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 3, 8, 8), strError)) << strError.toStdString();
    const QStringList stored = {"cluster.items", "cluster.parents", "cluster.indices", "cluster.distances",
                                "cluster.manifest"};
    // A file that cannot be opened is left out of the result, so a missing file shows as a smaller
    // hash. That is why sizes are compared with the number of names before the contents are relied
    // on.
    const auto readFiles = [](const QString &strDir, const QStringList &names) {
        QHash<QString, QByteArray> contents;
        for (const QString &strName : names) {
            QFile file(QDir(strDir).filePath(strName));
            if (file.open(QIODevice::ReadOnly))
                contents.insert(strName, file.readAll());
        }
        return contents;
    };

    QProcess analyse;
    // Without DISPLAY and QT_QPA_PLATFORM the analysis cannot lean on a display set up for the
    // test itself.
    QProcessEnvironment noDisplay = QProcessEnvironment::systemEnvironment();
    noDisplay.remove("DISPLAY");
    noDisplay.remove("QT_QPA_PLATFORM");
    analyse.setProcessEnvironment(noDisplay);
    analyse.start(QDir(quiravelBinDir()).filePath("quiravel-analyse"),
                  {"--settings", project.filePath("project.xml"), "--export", out.filePath("headless"), "--quiet"});
    ASSERT_TRUE(analyse.waitForFinished(60000));
    ASSERT_EQ(analyse.exitCode(), 0) << analyse.readAllStandardError().toStdString();
    // Taken after the analysis has ended and before the host starts, so that any later difference
    // comes from the window.
    const QHash<QString, QByteArray> before = readFiles(project.path(), stored);
    ASSERT_EQ(before.size(), stored.size());

    const quint16 iPort = quiravelTestPort(30);
    const QProcessEnvironment env = hostEnvironment(quiravelTestSocketName("headless"), iPort);
    QProcess host;
    startHostOn(host, env, project.filePath("project.xml"), project.path());
    ASSERT_TRUE(host.waitForStarted(10000));
    QString strOutput;
    EXPECT_TRUE(waitForClusterings(host, strOutput)) << strOutput.toStdString();
    // Neither partitioning nor distances may be computed again, which shows that the window
    // accepted the results stored by the other program.
    EXPECT_FALSE(strOutput.contains("Starting partitioning")) << strOutput.toStdString();
    EXPECT_FALSE(strOutput.contains("DISTANCE:")) << strOutput.toStdString();

    EXPECT_EQ(runSend({"export", out.filePath("window")}, env), QStringLiteral("true\n"));
    int iExit = 0;
    // The same command over TCP has to fail in three ways that a caller can see: an error reply,
    // exit code 1 and, as checked further down, no output folder.
    EXPECT_EQ(runSend({"--tcp", QStringLiteral("127.0.0.1:%1").arg(iPort), "export", out.filePath("tcp")}, env, &iExit),
              QStringLiteral("[error] local socket only\n"));
    EXPECT_EQ(iExit, 1);
    // The reply alone does not prove a picture: the file is looked for after the quit, as shot.png
    // inside the project folder.
    EXPECT_EQ(runSend({"picture", "path=shot"}, env), QStringLiteral("true\n"));
    EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
    EXPECT_TRUE(host.waitForFinished(30000));
    EXPECT_EQ(host.exitCode(), 0);

    EXPECT_EQ(readFiles(project.path(), stored), before);
    EXPECT_FALSE(QFileInfo::exists(out.filePath("tcp")));
    EXPECT_TRUE(QFileInfo::exists(project.filePath("shot.png")));
    const QStringList tables = {"segments.csv", "clusters.csv", "runs.csv", "representatives.csv", "distances.npy"};
    const QHash<QString, QByteArray> headless = readFiles(out.filePath("headless"), tables);
    // Guards the comparison below, because two empty hashes are equal and would pass even if
    // neither program had exported a table.
    EXPECT_EQ(headless.size(), tables.size());
    EXPECT_EQ(readFiles(out.filePath("window"), tables), headless);
}

// A memory budget too small for the neighbour tables: the analysis is refused with a critical
// line before its distances, on the computing road and on the stored one; every load is still
// taken and the host quits cleanly.
TEST(HostEndToEnd, AnAnalysisTooLargeForTheMemoryBudgetIsRefused)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir project;
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 3, 8, 8), strError)) << strError.toStdString();
    const QProcessEnvironment plain = hostEnvironment(quiravelTestSocketName("budget"), quiravelTestPort(6));
    // Same socket and port as the plain environment; only the budget differs, so the two can be
    // used in turn on one project.
    QProcessEnvironment tight = plain;
    tight.insert("QUIRAVEL_ANALYSIS_MB", "0");

    // Runs the host with iLoads loads, each waited for until its analysis is refused or clustered.
    const auto run = [&](const QProcessEnvironment &env, int iLoads, const char *pUntil) {
        QProcess host;
        startHostOn(host, env, project.filePath("project.xml"), project.path());
        EXPECT_TRUE(host.waitForStarted(10000));
        QString strOutput;
        for (int i = 1; i <= iLoads; ++i) {
            // The first load is sent by the host itself through --send-load, so commands are
            // needed from the second on: two loads mean one command.
            if (i > 1)
                EXPECT_EQ(runSend({"load"}, env), QStringLiteral("true\n")) << "load " << i;
            // Counts over the whole output, so load i waits for the i-th occurrence. The next load
            // is therefore not sent until the previous analysis has been refused or has clustered.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    strOutput += QString::fromLocal8Bit(host.readAll());
                    return strOutput.count(pUntil) >= i || host.state() == QProcess::NotRunning;
                },
                60000))
                << strOutput.toStdString();
        }
        EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
        EXPECT_TRUE(host.waitForFinished(30000));
        strOutput += QString::fromLocal8Bit(host.readAll());
        EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host.exitCode(), 0);
        return strOutput;
    };

    // Both loads are answered with true although their analyses are refused, and the refusal is
    // printed once for each of them.
    const QString strRefused = run(tight, 2, "ANALYSIS REFUSED");
    EXPECT_EQ(strRefused.count("ANALYSIS REFUSED: The analysis of"), 2) << strRefused.toStdString();
    EXPECT_FALSE(strRefused.contains("DISTANCE:")) << "refused before the distances";
    EXPECT_FALSE(QFile::exists(project.filePath("cluster.distances")));

    // The run with the normal budget is needed for what it stores: the tight run after it then
    // finds a finished analysis and is refused on that other path, with a message of its own.
    run(plain, 1, "Clustering took");
    ASSERT_TRUE(QFile::exists(project.filePath("cluster.items")));
    const QString strStored = run(tight, 1, "ANALYSIS REFUSED");
    EXPECT_TRUE(strStored.contains("ANALYSIS REFUSED: The stored analysis needs")) << strStored.toStdString();
    // The refusal of stored results must not fall back to computing them anew.
    EXPECT_FALSE(strStored.contains("Starting partitioning")) << strStored.toStdString();
}

// The data folder given relative to where the host starts: three loads in a row all find it, and
// the analysis is stored in it (not in a folder of the same name inside it).
TEST(HostEndToEnd, ARelativeLoadPathServesEveryLoad)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir start;
    const QString strProject = QDir(start.path()).filePath("project");
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(strProject, 2, 6, 8), strError)) << strError.toStdString();
    const QString strSocket = quiravelTestSocketName("relative");
    const QProcessEnvironment env = hostEnvironment(strSocket, quiravelTestPort(5));

    QProcess host;
    // Both relative paths below, the settings file and the data folder, are resolved from this
    // working directory.
    host.setWorkingDirectory(start.path());
    startHostOn(host, env, "project/project.xml", "project");
    ASSERT_TRUE(host.waitForStarted(10000));
    QString strOutput;
    EXPECT_TRUE(waitForClusterings(host, strOutput, 1)) << strOutput.toStdString();
    // Starts at 2 because --send-load has already caused the first load; i is also the total
    // number of clusterings to wait for.
    for (int i = 2; i <= 3; ++i) {
        EXPECT_EQ(runSend({"load"}, env), QStringLiteral("true\n")) << "load " << i;
        EXPECT_TRUE(waitForClusterings(host, strOutput, i)) << strOutput.toStdString();
    }
    EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
    ASSERT_TRUE(host.waitForFinished(30000));
    strOutput += QString::fromLocal8Bit(host.readAll());
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_TRUE(strOutput.contains("load answered true")) << strOutput.toStdString();
    // The folder was given as "project" but has to be printed as an absolute path, and as the same
    // one for all three loads.
    EXPECT_EQ(strOutput.count(QStringLiteral("load: 2 sequences from %1").arg(QDir(strProject).absolutePath())), 3)
        << strOutput.toStdString();
    EXPECT_FALSE(strOutput.contains("STORE WRITE ERROR")) << strOutput.toStdString();
    for (const char *name : {"cluster.items", "cluster.parents", "cluster.indices", "cluster.distances"})
        EXPECT_TRUE(QFile::exists(QDir(strProject).filePath(name))) << name;
    // Resolving "project" a second time from inside the data folder would have created
    // project/project.
    EXPECT_FALSE(QFile::exists(QDir(strProject).filePath("project")));
}

TEST(HostEndToEnd, BrokenProjectsAreAnalysedAndEveryLoadIsAnswered)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    // Run 1's description claims another resolution than its data has; or the memory budget
    // holds no more than the fewest volumes the analysis and the views need (21^3 volumes: one more
    // than the fewest fits 1 MiB with the GPU store's blend and spread accumulators).
    const struct {
        // w, h and d are the resolution claimed for run 1 and size is the real one: "larger"
        // claims 9 x 8 x 8 for volumes of 8 x 8 x 8. A w of 0 means that no false claim is made.
        const char *name;
        qint64 w, h, d;
        int size;
        const char *pinnedMb;
    } cases[] = {
        {"larger", 9, 8, 8, 8, nullptr},
        {"smaller", 8, 8, 7, 8, nullptr},
        {"absurd", 2000000000, 8, 8, 8, nullptr},
        {"fewest-volumes", 0, 0, 0, 21, "1"},
    };
    int iCase = 0;
    for (const auto &c : cases) {
        QTemporaryDir project;
        quiravelEnsembleSpec spec = smallEnsemble(project.path(), 3, 6, c.size);
        const bool bBroken = c.w != 0;
        if (bBroken)
            spec.describedSizes.append({1, c.w, c.h, c.d});
        QString strError;
        ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
        // The case number goes into both the socket name and the port, so the four cases use ports
        // 10 to 13 of the test helper and do not meet each other's hosts.
        QProcessEnvironment env =
            hostEnvironment(quiravelTestSocketName(QStringLiteral("broken%1").arg(iCase)), quiravelTestPort(10 + iCase));
        ++iCase;
        if (c.pinnedMb)
            env.insert("QUIRAVEL_PINNED_MB", c.pinnedMb);

        QProcess host;
        startHostOn(host, env, project.filePath("project.xml"), project.path());
        ASSERT_TRUE(host.waitForStarted(10000));
        QString strOutput;
        EXPECT_TRUE(waitForClusterings(host, strOutput)) << c.name << strOutput.toStdString();
        // The analysis has ended, so a later load is carried out, not refused as busy.
        EXPECT_EQ(runSend({"load"}, env), QStringLiteral("true\n")) << c.name;
        // Sent without waiting for the second load to cluster, so the host may have to quit with
        // an analysis under way.
        EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n")) << c.name;
        EXPECT_TRUE(host.waitForFinished(60000)) << c.name;
        strOutput += QString::fromLocal8Bit(host.readAll());
        EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(host.exitCode(), 0) << c.name;
        // Checks both directions: the three false claims must be reported, and the case with the
        // small budget must open without any run being refused.
        EXPECT_EQ(strOutput.contains("SEQUENCE REFUSED"), bBroken) << c.name;

        // The refused run is left out of the stored results.
        quiravelDataClassifierManifest manifest;
        // Read after the host has ended. Of the three runs written, a broken project keeps 2 and
        // the small budget case keeps all 3.
        ASSERT_TRUE(readClusterManifest(project.filePath("cluster.manifest"), manifest)) << c.name;
        EXPECT_EQ(manifest.size(), bBroken ? 2 : 3) << c.name;
    }
}

TEST(HostEndToEnd, ALoadOfRunsItCannotTakeFailsAndTheWindowSaysWhy)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    // Volumes beyond the memory budget; runs of more frames than an index can address.
    const struct {
        const char *name;
        int frames, size;
        const char *pinnedMb;
        const char *reason;
    } cases[] = {
        {"budget", 4, 64, "1", "LOAD REFUSED: "},
        {"frames", 2049, 2, nullptr, "SEQUENCE REFUSED: "},
    };
    int iCase = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir project;
        QString strError;
        ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 2, c.frames, c.size), strError)) << strError.toStdString();
        QProcessEnvironment env =
            hostEnvironment(quiravelTestSocketName(QStringLiteral("refused%1").arg(iCase)), quiravelTestPort(30 + iCase));
        ++iCase;
        if (c.pinnedMb)
            env.insert("QUIRAVEL_PINNED_MB", c.pinnedMb);
        // Started by hand and without --send-load, so that the load comes from quiravel-send and
        // the reason for the refusal reaches the test in its reply.
        QProcess host;
        host.setProcessEnvironment(env);
        host.setProcessChannelMode(QProcess::MergedChannels);
        host.start(QDir(quiravelBinDir()).filePath("quiravel-host"),
                   {"--settings", project.filePath("project.xml"), "--load", project.path()});
        ASSERT_TRUE(host.waitForStarted(10000));
        // No load is under way to wait for, so the open socket is the sign that the host is ready
        // for the command.
        ASSERT_TRUE(waitForSocket(env.value("QUIRAVEL_SOCKET"), host));
        int iExit = -1;
        const QString strReply = runSend({"load"}, env, &iExit);
        // Only the beginning is compared. For the first case the reply must start with "[error] no
        // run was loaded: LOAD REFUSED: " and may go on with details.
        EXPECT_TRUE(strReply.startsWith(QStringLiteral("[error] no run was loaded: ") + c.reason)) << strReply.toStdString();
        EXPECT_NE(iExit, 0);
        // The box that says so is a window of the host's own.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // xwininfo lists the window tree as it is at that moment, so it is started anew on
                // each attempt until the box has appeared. It prints titles in quotes, which are
                // part of the text searched for.
                QProcess windows;
                windows.setProcessEnvironment(quiravelSystemToolEnvironment());
                windows.start(QStringLiteral("xwininfo"), {"-root", "-tree"});
                windows.waitForFinished(10000);
                return windows.readAllStandardOutput().contains("\"Quiravel: runs not loaded\"");
            },
            10000));
        // Nothing here closes the box, so the host has to answer and end normally while it may
        // still be open.
        EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
        EXPECT_TRUE(host.waitForFinished(60000));
        EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host.exitCode(), 0);
    }
}

// Runs written as OpenVDB frames with every kind of bad input beside good runs: the host says what
// it refused and why, naming the file, analyses the rest, answers every load and leaves the
// frames as they were.
TEST(HostEndToEnd, OpenVdbRunsWithBadInputStillOpen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir project;
    // Writes runs 0 to 3 with four frames each. Runs 4, 5 and 6 are added by hand below, which
    // makes seven in all.
    quiravelEnsembleSpec spec = smallEnsemble(project.path(), 4, 4, 8);
    spec.format = quiravelEnsembleFormat::Vdb;
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    // The box comes from the frames, so that a huge claim has to be refused.
    QFile settings(project.filePath("project.xml"));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    QByteArray xml = settings.readAll();
    settings.close();
    xml.replace("<VdbBox>0 0 0 7 7 7</VdbBox>", "");
    // The text has become shorter, so the file must be truncated or the tail of the old one would
    // remain.
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
    settings.write(xml);
    settings.close();
    // Pads the frame number to four digits: frame(1, 2) is 1/density.0002.vdb in the project
    // folder.
    const auto frame = [&](int iRun, int iFrame) {
        return project.filePath(QStringLiteral("%1/density.%2.vdb").arg(iRun).arg(iFrame, 4, 10, QLatin1Char('0')));
    };
    // Run 1: a frame cut short. Run 2: a frame of vectors. Run 3: an empty frame.
    QFile whole(frame(1, 2));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    // The whole frame is read before the file is opened again for writing, since that empties it.
    // Writing back the first half gives a file that begins properly and then breaks off.
    const QByteArray bytes = whole.readAll();
    whole.close();
    ASSERT_TRUE(whole.open(QIODevice::WriteOnly | QIODevice::Truncate));
    whole.write(bytes.left(bytes.size() / 2));
    whole.close();
    quiravelTestGrid vectors = boxGrid({2, 2, 2}, {4, 4, 4}, 1.0f, 1.0 / 8);
    vectors.type = "vec3s";
    ASSERT_TRUE(writeTestVdb(frame(2, 3), {vectors}));
    quiravelTestGrid empty;
    empty.voxelSize = 1.0 / 8;
    ASSERT_TRUE(writeTestVdb(frame(3, 1), {empty}));
    // Run 4: another voxel size. Run 5: a box beyond any budget. Run 6: NaN and infinite voxels.
    QDir(project.path()).mkpath("4");
    // The other runs use 1/8 = 0.125, so this one with 0.5 is the odd one out.
    ASSERT_TRUE(writeTestVdb(frame(4, 1), {boxGrid({2, 2, 2}, {4, 4, 4}, 0.5f, 0.5)}));
    quiravelTestGrid far = boxGrid({2, 2, 2}, {3, 3, 3}, 0.5f, 1.0 / 8);
    // One distant voxel is enough: from 2 to 1500000 the box covers 1499999 positions along each
    // axis, while the file itself stays small.
    far.voxels.append({1500000, 1500000, 1500000, 0.5f});
    QDir(project.path()).mkpath("5");
    ASSERT_TRUE(writeTestVdb(frame(5, 1), {far}));
    quiravelTestGrid odd = boxGrid({2, 2, 2}, {4, 4, 4}, 0.5f, 1.0 / 8);
    // Both voxels have a coordinate of 5, beyond the box that ends at 4, so they add to its voxels
    // instead of replacing any.
    odd.voxels.append({3, 3, 5, std::numeric_limits<float>::quiet_NaN()});
    odd.voxels.append({3, 5, 3, std::numeric_limits<float>::infinity()});
    QDir(project.path()).mkpath("6");
    for (int f = 1; f <= 4; ++f)
        ASSERT_TRUE(writeTestVdb(frame(6, f), {odd}));
    QFile table(project.filePath("runs.csv"));
    ASSERT_TRUE(table.open(QIODevice::Append));
    table.write("6,thick,1\n");
    table.close();

    // Maps each frame's path to a hash of its bytes, so the comparison at the end also notices a
    // frame that was added or removed.
    const auto fingerprint = [&] {
        QHash<QString, QByteArray> sums;
        QDirIterator it(project.path(), {"*.vdb"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            sums.insert(file.fileName(), QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1));
        }
        return sums;
    };
    // Must come after the last frame has been written and before the host starts.
    const QHash<QString, QByteArray> before = fingerprint();

    const QProcessEnvironment env = hostEnvironment(quiravelTestSocketName("vdb"), quiravelTestPort(20));
    QProcess host;
    startHostOn(host, env, project.filePath("project.xml"), project.path());
    ASSERT_TRUE(host.waitForStarted(10000));
    QString strOutput;
    EXPECT_TRUE(waitForClusterings(host, strOutput)) << strOutput.toStdString();
    EXPECT_EQ(runSend({"load"}, env), QStringLiteral("true\n"));
    // The count of 2 includes the clustering of the first load; the bad runs must not keep the
    // second from getting as far.
    EXPECT_TRUE(waitForClusterings(host, strOutput, 2)) << strOutput.toStdString();
    EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
    ASSERT_TRUE(host.waitForFinished(60000));
    strOutput += QString::fromLocal8Bit(host.readAll());
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
    // Runs 0, 1, 2, 3 and 6 open; 4 and 5 are refused.
    EXPECT_TRUE(strOutput.contains(QStringLiteral("load: 5 sequences from %1").arg(project.path()))) << strOutput.toStdString();
    const QString strTable = project.filePath("runs.csv");
    // Each entry is a part of a line, so details after it are left open. The "6 of 7" counts run 5
    // as well: its voxel size agrees with the others even though it is refused for its extent.
    for (const QString &strLine :
         {QStringLiteral("VDB FRAME SKIPPED: %1: it is cut short").arg(frame(1, 2)),
          QStringLiteral("VDB FRAME SKIPPED: %1: its grid \"density\" holds vec3s").arg(frame(2, 3)),
          QStringLiteral("VDB FRAME EMPTY: %1").arg(frame(3, 1)),
          QStringLiteral("VDB RUN REFUSED: %1: %2 has voxel size 0.5 x 0.5 x 0.5").arg(project.filePath("4"), frame(4, 1)),
          QStringLiteral("but 6 of 7 runs have voxel size 0.125 x 0.125 x 0.125"),
          QStringLiteral("VDB RUN REFUSED: %1: its frames' active voxels span").arg(project.filePath("5")),
          QStringLiteral("VDB VOXELS REPLACED: %1: 2 active voxels are NaN or infinite").arg(frame(6, 1)),
          QStringLiteral("RUN TABLE: %1 line 6: viscosity of run 6 is \"thick\"").arg(strTable)})
        EXPECT_TRUE(strOutput.contains(strLine)) << strLine.toStdString() << "\n" << strOutput.toStdString();
    EXPECT_EQ(fingerprint(), before) << "the frames were written to";
}

// "quit" at moments spread over the whole analysis (reads, partitioning, distances, tables,
// writing), with the default pinned budget and with one so small that the distances read and
// compute in many small blocks: the host always exits 0, never leaves a file the next start
// would trust wrongly, and the next uninterrupted start stores what a clean one stores.
TEST(HostEndToEnd, QuitAtAnyMomentOfTheAnalysisExitsCleanly)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir project;
    QString strError;
    // Eight runs of 40 frames at 32^3 are about 10.5 million voxels, more than in the other
    // projects here, which gives the quits an analysis to interrupt.
    ASSERT_TRUE(writeEnsemble(smallEnsemble(project.path(), 8, 40, 32), strError)) << strError.toStdString();
    const QStringList names = {"cluster.items", "cluster.parents", "cluster.indices", "cluster.distances",
                               "cluster.manifest"};
    const auto stored = [&] {
        QHash<QString, QByteArray> files;
        // Takes every file whose name starts with "cluster" and not just the five names above, so
        // that an unfinished file left beside them is seen too.
        for (const QString &strName : QDir(project.path()).entryList({QStringLiteral("cluster*")}, QDir::Files)) {
            QFile file(project.filePath(strName));
            if (file.open(QIODevice::ReadOnly))
                files.insert(strName, file.readAll());
        }
        return files;
    };
    const auto removeStored = [&] {
        for (const QString &strName : stored().keys())
            QFile::remove(project.filePath(strName));
    };
    // Starts the host with "load" and sends "quit" iDelay ms after it printed strAfter (after the
    // clustering when iDelay is negative); returns the host's exit code, or -1 when it crashed
    // or hung.
    const auto runHost = [&](const char *pPinnedMb, int iDelay, qint64 *pAnalysisMs = nullptr,
                             const QString &strAfter = QStringLiteral("load answered")) {
        // Every start uses the same socket and port. That works because this function does not
        // return before the host has ended or been killed.
        QProcessEnvironment env = hostEnvironment(quiravelTestSocketName("quitting"), quiravelTestPort(21));
        if (pPinnedMb)
            env.insert("QUIRAVEL_PINNED_MB", pPinnedMb);
        QProcess host;
        startHostOn(host, env, project.filePath("project.xml"), project.path());
        EXPECT_TRUE(host.waitForStarted(10000));
        QString strOutput;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                strOutput += QString::fromLocal8Bit(host.readAll());
                return strOutput.contains(strAfter) || host.state() == QProcess::NotRunning;
            },
            30000));
        // Started once strAfter has been seen. For the measuring runs this is "load answered", the
        // same point from which the delays of half the tries are counted.
        QElapsedTimer timer;
        timer.start();
        if (iDelay < 0) {
            EXPECT_TRUE(waitForClusterings(host, strOutput)) << strOutput.toStdString();
            if (pAnalysisMs)
                *pAnalysisMs = timer.elapsed();
        } else {
            QTest::qWait(iDelay);
        }
        EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
        const bool bEnded = host.waitForFinished(15000);
        strOutput += QString::fromLocal8Bit(host.readAll());
        // A host still running after 15 seconds is killed so that it cannot hold the socket
        // against the next start; the result is then -1.
        if (!bEnded) {
            host.kill();
            host.waitForFinished(5000);
        }
        EXPECT_TRUE(bEnded) << "delay " << iDelay << ": " << strOutput.right(2000).toStdString();
        // The exit code counts only after a normal exit, because it means nothing for a crashed
        // process.
        return bEnded && host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
    };

    // The default budget, and one that holds little more than the fewest volumes.
    const char *const budgets[] = {nullptr, "3"};
    qint64 analysisMs[2] = {0, 0};
    QHash<QString, QByteArray> clean;
    // Measures each budget's own analysis time, from which the delays are worked out. The first
    // round sets the reference, so the comparison has its effect in the second, with the small
    // budget.
    for (int b = 0; b < 2; ++b) {
        removeStored();
        // The store was emptied just before, so the host has to compute everything; reused results
        // would make the measured time far too short.
        ASSERT_EQ(runHost(budgets[b], -1, &analysisMs[b]), 0);
        if (b == 0)
            clean = stored();
        EXPECT_TRUE(stored() == clean) << "the budget changed the results";
    }
    ASSERT_EQ(QStringList(clean.keys()).size(), names.size());

    // A fixed seed gives the same jitter each time, though the delays still depend on the measured
    // times.
    std::mt19937 random(18);
    const int iTries = 20;
    for (int i = 0; i < iTries; ++i) {
        removeStored();
        // Budget and kind of delay change at different rates: of four tries in a row, two start
        // from the load and two from the distances, and each pair covers both budgets.
        const int b = i % 2;
        // Spread over the analysis and a little beyond, or into the distances, with some jitter.
        const bool bDistances = i % 4 >= 2;
        // i / 4 is a whole number, so tries 8 and 9 share step 2 of 5, each with its own budget's
        // time. For a measured 1000 ms that is 1000 * 1.2 * 2 / 5 = 480 ms, plus 0 to 19 ms of
        // jitter.
        const int iDelay = bDistances ? int(random() % 40)
                                      : int(analysisMs[b] * 1.2 * (i / 4) / (iTries / 4)) + int(random() % 20);
        const QString strAfter = bDistances ? QStringLiteral("Partitioning took") : QStringLiteral("load answered");
        EXPECT_EQ(runHost(budgets[b], iDelay, nullptr, strAfter), 0)
            << "quit " << iDelay << " ms after " << strAfter.toStdString() << ", budget "
            << (budgets[b] ? budgets[b] : "default");
        const QHash<QString, QByteArray> left = stored();
        // A quit may leave some files out, but a file that is there must be complete. A name
        // unknown to the clean run is compared with an empty array, so a leftover with contents
        // fails too.
        for (auto it = left.cbegin(); it != left.cend(); ++it)
            EXPECT_EQ(it.value(), clean.value(it.key())) << it.key().toStdString() << " after quit at " << iDelay;
        // The manifest may exist only beside the full set, since the other files are needed to use
        // what it lists.
        if (left.contains("cluster.manifest"))
            EXPECT_EQ(left.size(), clean.size()) << "a manifest vouches for missing files, quit at " << iDelay;
    }
    removeStored();
    // A last start from an empty store has to give the same names and bytes as the first, so the
    // interrupted starts left nothing in the project that changes a later analysis.
    ASSERT_EQ(runHost(nullptr, -1), 0);
    EXPECT_TRUE(stored() == clean);
}
