#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

QProcessEnvironment hostEnvironment(const QString &strSocket, quint16 iPort)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUIRAVEL_SOCKET", strSocket);
    env.insert("QUIRAVEL_PORT", QString::number(iPort));
    return env;
}

bool waitForSocket(const QString &strName, QProcess &host)
{
    return QTest::qWaitFor(
        [&] {
            if (host.state() == QProcess::NotRunning)
                return true;
            QLocalSocket probe;
            probe.connectToServer(strName);
            return probe.waitForConnected(100);
        },
        30000) &&
           host.state() == QProcess::Running;
}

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
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QDir(quiravelBinDir()).filePath("quiravel-host"),
               {"--settings", strSettings, "--load", strLoad, "--send-load"});
}

// Collects what the host prints into strOutput until it has clustered iCount times (or ended).
bool waitForClusterings(QProcess &host, QString &strOutput, int iCount = 1)
{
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
    ASSERT_TRUE(waitForSocket(strSocket, host)) << host.readAll().toStdString();

    EXPECT_EQ(runSend({"--tcp", QStringLiteral("127.0.0.1:%1").arg(iPort), "load path=ignored"}, env),
              QStringLiteral("true\n"));
    EXPECT_EQ(runSend({"Hello"}, env), QStringLiteral("Hello'\n"));
    EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n"));
    ASSERT_TRUE(host.waitForFinished(30000));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
    const QString strOutput = QString::fromLocal8Bit(host.readAll());
    EXPECT_TRUE(strOutput.contains("load answered true")) << strOutput.toStdString();
}

TEST(HostEndToEnd, LoadsAGeneratedProject)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    QTemporaryDir project;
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
    const QProcessEnvironment env = hostEnvironment(strSocket, iPort);

    QProcess one;
    startHostOn(one, env, first.filePath("project.xml"), first.path());
    ASSERT_TRUE(one.waitForStarted(10000));
    QString strOne;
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
    EXPECT_TRUE(strTwo.contains(QStringLiteral("load: 3 sequences from %1").arg(second.path()))) << strTwo.toStdString();

    // The channel still reaches the first window, which loaded once, its own project.
    EXPECT_EQ(runSend({"--tcp", QStringLiteral("127.0.0.1:%1").arg(iPort), "quit"}, env), QStringLiteral("true\n"));
    ASSERT_TRUE(one.waitForFinished(30000));
    strOne += QString::fromLocal8Bit(one.readAll());
    EXPECT_EQ(one.exitCode(), 0);
    EXPECT_EQ(strOne.count(" sequences from "), 1) << strOne.toStdString();
    EXPECT_TRUE(strOne.contains(QStringLiteral("load: 2 sequences from %1").arg(first.path()))) << strOne.toStdString();
    EXPECT_FALSE(strOne.contains("Command channel taken")) << strOne.toStdString();

    // The second window takes no commands; it is ended from outside.
    two.terminate();
    EXPECT_TRUE(two.waitForFinished(30000));
}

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
    EXPECT_TRUE(strFirst.contains("Starting partitioning")) << strFirst.toStdString();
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
    for (const QString &strName : files) {
        QFile file(project.filePath(strName));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), stored.value(strName)) << strName.toStdString();
    }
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
    QProcessEnvironment tight = plain;
    tight.insert("QUIRAVEL_ANALYSIS_MB", "0");

    // Runs the host with iLoads loads, each waited for until its analysis is refused or clustered.
    const auto run = [&](const QProcessEnvironment &env, int iLoads, const char *pUntil) {
        QProcess host;
        startHostOn(host, env, project.filePath("project.xml"), project.path());
        EXPECT_TRUE(host.waitForStarted(10000));
        QString strOutput;
        for (int i = 1; i <= iLoads; ++i) {
            if (i > 1)
                EXPECT_EQ(runSend({"load"}, env), QStringLiteral("true\n")) << "load " << i;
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

    const QString strRefused = run(tight, 2, "ANALYSIS REFUSED");
    EXPECT_EQ(strRefused.count("ANALYSIS REFUSED: The analysis of"), 2) << strRefused.toStdString();
    EXPECT_FALSE(strRefused.contains("DISTANCE:")) << "refused before the distances";
    EXPECT_FALSE(QFile::exists(project.filePath("cluster.distances")));

    run(plain, 1, "Clustering took");
    ASSERT_TRUE(QFile::exists(project.filePath("cluster.items")));
    const QString strStored = run(tight, 1, "ANALYSIS REFUSED");
    EXPECT_TRUE(strStored.contains("ANALYSIS REFUSED: The stored analysis needs")) << strStored.toStdString();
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
    host.setWorkingDirectory(start.path());
    startHostOn(host, env, "project/project.xml", "project");
    ASSERT_TRUE(host.waitForStarted(10000));
    QString strOutput;
    EXPECT_TRUE(waitForClusterings(host, strOutput, 1)) << strOutput.toStdString();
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
    EXPECT_EQ(strOutput.count(QStringLiteral("load: 2 sequences from %1").arg(QDir(strProject).absolutePath())), 3)
        << strOutput.toStdString();
    EXPECT_FALSE(strOutput.contains("STORE WRITE ERROR")) << strOutput.toStdString();
    for (const char *name : {"cluster.items", "cluster.parents", "cluster.indices", "cluster.distances"})
        EXPECT_TRUE(QFile::exists(QDir(strProject).filePath(name))) << name;
    EXPECT_FALSE(QFile::exists(QDir(strProject).filePath("project")));
}

TEST(HostEndToEnd, BrokenProjectsAreAnalysedAndEveryLoadIsAnswered)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    // Run 1's description claims another resolution than its data has; or the pinned budget
    // holds a single volume.
    const struct {
        const char *name;
        qint64 w, h, d;
        int size;
        const char *pinnedMb;
    } cases[] = {
        {"larger", 9, 8, 8, 8, nullptr},
        {"smaller", 8, 8, 7, 8, nullptr},
        {"absurd", 2000000000, 8, 8, 8, nullptr},
        {"one-buffer", 0, 0, 0, 64, "1"},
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
        EXPECT_EQ(runSend({"quit"}, env), QStringLiteral("true\n")) << c.name;
        EXPECT_TRUE(host.waitForFinished(60000)) << c.name;
        strOutput += QString::fromLocal8Bit(host.readAll());
        EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(host.exitCode(), 0) << c.name;
        EXPECT_EQ(strOutput.contains("SEQUENCE REFUSED"), bBroken) << c.name;

        // The refused run is left out of the stored results.
        QFile manifest(project.filePath("cluster.manifest"));
        ASSERT_TRUE(manifest.open(QIODevice::ReadOnly)) << c.name;
        QDataStream stream(&manifest);
        stream.setVersion(QDataStream::Qt_4_6);
        quint32 iRuns = 0;
        stream >> iRuns;
        EXPECT_EQ(iRuns, bBroken ? 2u : 3u) << c.name;
    }
}
