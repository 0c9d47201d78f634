// Every program of ours reads its command line without a display: --help and -h give the usage
// on standard output and exit 0, a bad option gives it on standard error and exit 2.
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The exit code stays -1 when the program does not start, runs past the time limit or crashes. No
// test expects -1, so such a run fails its exit code check, with both texts empty.
struct Result {
    int exitCode = -1;
    QString out, err;
};

// Starts the program from the build's folder of programs, waits for its end and hands back what it
// printed, decoded from the local 8-bit encoding.
Result run(const QString &strProgram, const QStringList &arguments, const QString &strDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An inherited display or platform choice would let a program that opens a window before
    // reading its arguments pass here, so all three variables are neutralised.
    env.insert("DISPLAY", "");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    QProcess process;
    process.setProcessEnvironment(env);
    // Whatever a program wrongly takes for a folder or file lands in the temporary folder.
    process.setWorkingDirectory(strDir);
    process.start(QDir(quiravelBinDir()).filePath(strProgram), arguments);
    Result result;
    // The wait comes first because exit status and output are complete only once the process has
    // ended. It gives up after 60000 ms, so a program that opens a window and stays does not hang
    // the suite.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

} // namespace

TEST(CommandLines, EveryProgramHelpsItselfAndRefusesABadOption)
{
    QStringList programs = {"quiravel-host", "quiravel-send", "quiravel-analyse", "quiravel-make-ensemble",
                            "quiravel-draw-icons"};
    if (QUIRAVEL_BENCHMARKS_BUILT)
        programs += {"quiravel-bench-gpu", "quiravel-bench-analysis", "quiravel-bench-load",
                     "quiravel-bench-render", "quiravel-bench-gl", "quiravel-bench-latency", "quiravel-bench-drag",
                     "quiravel-bench-clustering", "quiravel-bench-responsive", "quiravel-bench-scale"};
    QTemporaryDir dir;
    for (const QString &strProgram : programs) {
        SCOPED_TRACE(strProgram.toStdString());
        const Result help = run(strProgram, {"--help"}, dir.path());
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(help.out.startsWith("Usage: ")) << help.out.toStdString();
        EXPECT_TRUE(help.out.contains("-h, --help")) << help.out.toStdString();
        // Standard error must be empty, so even a start-up warning about the missing display fails
        // the test.
        EXPECT_EQ(help.err, QString());

        const Result h = run(strProgram, {"-h"}, dir.path());
        EXPECT_EQ(h.exitCode, 0);
        EXPECT_EQ(h.out, help.out);
        EXPECT_EQ(h.err, QString());

        const Result bad = run(strProgram, {"--no-such-option"}, dir.path());
        EXPECT_EQ(bad.exitCode, 2);
        EXPECT_EQ(bad.out, QString());
        EXPECT_TRUE(bad.err.contains("no-such-option")) << bad.err.toStdString();
        // The error text may open with its own message but must close with exactly the text --help
        // printed. An empty help text would match trivially; the check for "Usage: " above rules
        // that out.
        EXPECT_TRUE(bad.err.endsWith(help.out)) << bad.err.toStdString();
    }
    // The folder is shared by all the runs, so one look at the end shows whether a program made a
    // file or folder out of an option.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

TEST(CommandLines, BenchmarksKeepGoogleBenchmarksFlags)
{
    if (!QUIRAVEL_BENCHMARKS_BUILT)
        GTEST_SKIP() << "the benchmarks are not built";
    QTemporaryDir dir;
    // A benchmark program must pass these flags on to the library instead of refusing them as
    // unknown options. The filter keeps the expected list down to the two Launch entries.
    const Result list = run("quiravel-bench-gpu", {"--benchmark_list_tests=true", "--benchmark_filter=Launch"}, dir.path());
    EXPECT_EQ(list.exitCode, 0) << list.err.toStdString();
    EXPECT_EQ(list.out, "BM_LaunchEmpty/512/real_time\nBM_LaunchEmpty/1/real_time\n");
    EXPECT_EQ(list.err, QString());
}

TEST(CommandLines, SendNamesTheTargetItCannotReachAndRefusesBadOnes)
{
    QTemporaryDir dir;
    const QString strPort = QString::number(quiravelTestPort(49));
    const QString strSocket = quiravelTestSocketName(QStringLiteral("nobody"));
    // Exit code 2 stands for arguments that cannot be used, 3 for a well-formed target where
    // nobody answers. The message need only occur somewhere in standard error.
    const struct {
        QStringList arguments;
        int exitCode;
        QString message;
    } cases[] = {
        // 70000 would wrap round to port 4464: some other program's.
        {{"--tcp", "127.0.0.1:70000", "quit"}, 2, "--tcp needs HOST:PORT"},
        {{"--tcp", "127.0.0.1:0", "quit"}, 2, "--tcp needs HOST:PORT"},
        {{"--tcp", "localhost", "quit"}, 2, "not \"localhost\""},
        {{"--timeout", "soon", "quit"}, 2, "--timeout needs a whole number"},
        {{"--timeout", "0", "quit"}, 2, "--timeout needs a whole number"},
        {{"--socket", strSocket, "--timeout", "500", "quit"}, 3,
         "quiravel-send: no quiravel window listens on the local socket \"" + strSocket + "\""},
        {{"--tcp", "127.0.0.1:" + strPort, "--timeout", "500", "quit"}, 3, "quiravel-send: 127.0.0.1:" + strPort + ": "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const Result result = run("quiravel-send", c.arguments, dir.path());
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
        // Compares two truth values: the usage must appear for exit code 2 and must be absent for
        // 3, where the command line itself was right.
        EXPECT_EQ(result.err.contains("Usage: "), c.exitCode == 2) << result.err.toStdString();
    }
}
