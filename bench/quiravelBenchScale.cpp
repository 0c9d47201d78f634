// quiravel-bench-scale: the first analysis of a large ensemble through quiravel-host, with its
// memory.
//
// It starts quiravel-host on a project (written here, or one given) under its own Xvfb, sends
// "load" over TCP and waits for the end of the clustering; it prints the partitioning and the
// distance times the host logs, the host's peak resident memory, what the host read from the
// disk (a figure above a few MiB means the ensemble was not in the page cache, and the times
// measure the disk) and, beside them, how fast a plain sequential read ("cat") of the same cache
// files runs at that moment. Several hosts (a base build and a new one) and pinned budgets run in
// turns, so that the machine's load falls on all of them alike; medians follow. The stored
// results are removed before every run, so that each run analyses.
#include "ensemble/quiravelEnsembleWriter.h"

#include "quiravelCommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// Holds the command line after main() has checked it; measure() only reads it.
struct Options
{
    QString project;
    QString work;
    // Of the numbers, only port keeps the value given here when its option is absent. The others
    // are overwritten in main() with the default strings of their command-line options, so a new
    // default has to go there and into the help text.
    int runs = 16;
    int frames = 100;
    int size = 128;
    QStringList hosts;
    // Entries stay strings because they go into the host's environment as they are; the word
    // "default" stands for leaving the variable unset.
    QStringList budgets;
    int rounds = 3;
    int port = 7654;
    QString socket;
    int timeout = 1800;
    QString results;
    bool keep = false;
    // Zero switches the limit off.
    double rssLimitMiB = 0.0;
    int settle = 5;
};

// Result of one host run. An empty error marks a complete run; when error is set, peakMiB and
// analysisS may still hold what was known when the host was stopped.
struct Measure
{
    // Stays at -1 when the log held no such line; the throughput column tests for a value above
    // zero before it divides.
    double partitionMs = -1.0;
    double distanceMs = -1.0;
    double analysisS = 0.0;
    double peakMiB = 0.0;
    double diskMiB = 0.0;
    // In units of 1e9 bytes per second, while the memory and disk figures count MiB of 2^20 bytes.
    double catGBs = 0.0;
    QString reply;
    QString error;
};

// A blocking line client of the command channel.
class Channel
{
public:
    ~Channel()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Tries again every 100 ms, because the host opens its port only some time after its process
    // has started. On failure m_fd is back at -1, so the destructor has nothing to close.
    bool connectTo(int iPort, int iTimeoutMs, const QProcess &host)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < iTimeoutMs && host.state() == QProcess::Running) {
            // Each attempt takes a new socket: POSIX leaves the state of a socket unspecified
            // after a failed connect.
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(quint16(iPort));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                // Commands are a few bytes long; without Nagle's algorithm they leave at once and
                // add no delay to the measured time.
                int one = 1;
                ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return true;
            }
            ::close(m_fd);
            m_fd = -1;
            QThread::msleep(100);
        }
        return false;
    }

    // The caller supplies the closing newline. The result is true only if one write took the whole
    // line.
    bool send(const QByteArray &line) { return ::write(m_fd, line.constData(), size_t(line.size())) == line.size(); }

    // Returns one line without its line end. Bytes after the newline stay in m_buffer for the next
    // call: if one read brings "true\nbye\n", this call gives "true" and the next gives "bye"
    // without touching the socket. After a timeout an incomplete line also stays buffered.
    bool readLine(QByteArray &line, int iTimeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const qsizetype end = m_buffer.indexOf('\n');
            if (end >= 0) {
                line = m_buffer.left(end).trimmed();
                m_buffer.remove(0, end + 1);
                return true;
            }
            // The limit covers the whole call, not each wait: with 10000 ms allowed and 4000 ms
            // gone, poll() may wait 6000 ms at most.
            const int iLeft = iTimeoutMs - int(clock.elapsed());
            if (iLeft <= 0)
                return false;
            pollfd fd{m_fd, POLLIN, 0};
            // A timeout or an interrupted wait goes back to the top, where the remaining time
            // decides whether to give up.
            if (::poll(&fd, 1, iLeft) <= 0)
                continue;
            char chunk[4096];
            // Zero means that the other side closed the connection, a negative count that the read
            // failed; no full line can follow in either case.
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, qsizetype(n));
        }
    }

private:
    int m_fd = -1;
    QByteArray m_buffer;
};

// Sorted because QDirIterator promises no order; this way every pass reads the files in the same
// sequence.
QStringList cacheFiles(const QString &project)
{
    QStringList files;
    QDirIterator it(project, {QStringLiteral("*.mc")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    files.sort();
    return files;
}

// Bytes per second of one sequential reader of the files, as `cat > /dev/null`; the best of
// three passes.
double catBytesPerSecond(const QStringList &files, qint64 &iBytes)
{
    // One buffer serves all passes, so allocation stays outside the timed part.
    std::vector<char> buffer(128 * 1024);
    double best = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        QElapsedTimer timer;
        timer.start();
        // Reset for each pass, so the caller gets the size of one pass over the files, not the sum
        // of three. Files that cannot be opened count neither here nor in the speed.
        iBytes = 0;
        for (const QString &file : files) {
            const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY);
            if (fd < 0)
                continue;
            for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
                iBytes += got;
            ::close(fd);
        }
        // Bytes times 1e9 over nanoseconds: 2e9 bytes in 5e8 ns give 4e9 bytes per second. The
        // lower bound of 1 ns keeps the division defined.
        best = std::max(best, double(iBytes) * 1e9 / double(std::max<qint64>(1, timer.nsecsElapsed())));
    }
    return best;
}

// A field of /proc/<pid>/<file> such as "VmHWM:" or "read_bytes:", in the file's unit.
double procField(qint64 iPid, const char *pFile, const QByteArray &field)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(iPid).arg(QLatin1String(pFile)));
    if (!file.open(QIODevice::ReadOnly))
        return 0.0;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble();
    return 0.0;
}

// Performs one complete run: plain read, host start, "load", wait for the clustering, settling
// time, figures, "quit", copy of the results. A failure on the way fills error and returns early
// with the host stopped, if it had started, so that the next run finds the port free.
Measure measure(const Options &options, const QString &display, const QString &hostPath, const QString &budget,
                const QStringList &files, const QString &resultsDir)
{
    Measure m;
    qint64 iBytes = 0;
    // Comes before the host starts, so that the two do not compete for the disk and the processor.
    // It also passes the files through the page cache just before the analysis.
    m.catGBs = catBytesPerSecond(files, iBytes) / 1e9;
    for (const QString &stored : QDir(options.project).entryList({QStringLiteral("cluster.*")}, QDir::Files))
        QFile::remove(QDir(options.project).filePath(stored));

    const QString logPath = QDir(options.work).filePath(QStringLiteral("scale-host.log"));
    // Each run begins without a log, so the lines searched for below can only come from this host.
    QFile::remove(logPath);
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QUIRAVEL_PORT"), QString::number(options.port));
    environment.insert(QStringLiteral("QUIRAVEL_SOCKET"), options.socket);
    // Makes Qt use X11 and thus the Xvfb display, even when the bench is started from a Wayland
    // session.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The environment is a copy of the bench's own, which may already carry this variable;
    // "default" therefore has to remove it, not just leave it alone.
    if (budget == QLatin1String("default"))
        environment.remove(QStringLiteral("QUIRAVEL_PINNED_MB"));
    else
        environment.insert(QStringLiteral("QUIRAVEL_PINNED_MB"), budget);
    host.setProcessEnvironment(environment);
    host.setStandardOutputFile(QProcess::nullDevice());
    host.setStandardErrorFile(logPath);
    host.start(hostPath, {QStringLiteral("--settings"), QDir(options.project).filePath(QStringLiteral("project.xml")),
                          QStringLiteral("--load"), options.project});
    if (!host.waitForStarted()) {
        m.error = QStringLiteral("cannot start %1").arg(hostPath);
        return m;
    }
    // Asks the host to end and kills it after 10 s. The last wait collects the process, so none is
    // left behind when the QProcess is destroyed.
    auto stop = [&] {
        if (host.state() != QProcess::NotRunning) {
            host.terminate();
            if (!host.waitForFinished(10000)) {
                host.kill();
                host.waitForFinished();
            }
        }
    };
    Channel channel;
    if (!channel.connectTo(options.port, 60000, host)) {
        m.error = QStringLiteral("no command channel on port %1").arg(options.port);
        stop();
        return m;
    }
    // Taken once the channel answers, so that what the host read from the disk while starting up
    // is subtracted from the run's figure. The kernel counts only reads that reach the storage
    // here, not those served by the page cache.
    const double diskBefore = procField(host.processId(), "io", "read_bytes:");
    QElapsedTimer clock;
    // Started before "load" is sent, so the total includes the wait for the reply.
    clock.start();
    QByteArray reply;
    if (!channel.send("load\n") || !channel.readLine(reply, options.timeout * 1000)) {
        m.error = QStringLiteral("no reply to load");
        stop();
        return m;
    }
    m.reply = QString::fromLatin1(reply);
    QFile log(logPath);
    // Opened once and kept open: each readAll() below continues where the last one stopped and
    // returns only what the host has added since.
    log.open(QIODevice::ReadOnly);
    QByteArray logText;
    while (clock.elapsed() < options.timeout * 1000 && host.state() == QProcess::Running) {
        // The text is collected, not searched piece by piece, so a marker split between two reads
        // is still found. The times are later taken from this same text, so their lines must be in
        // the log by the time the loop ends.
        logText += log.readAll();
        // A reply other than "true" also ends the wait, without setting error; the reply column of
        // the table then shows what the host answered.
        if (logText.contains("Clustering took") || reply != "true")
            break;
        // A host that grows past the limit is stopped before it takes the machine's memory.
        const double rssMiB = procField(host.processId(), "status", "VmRSS:") / 1024.0;
        // Compares the current resident memory, sampled about every 20 ms, and not the peak. The
        // sample is stored before the kill, because the process's /proc entry is gone afterwards.
        if (options.rssLimitMiB > 0 && rssMiB > options.rssLimitMiB) {
            m.peakMiB = rssMiB;
            m.analysisS = clock.elapsed() / 1000.0;
            m.error = QStringLiteral("resident memory passed %1 MiB %2 s after \"load\"; stopped")
                          .arg(options.rssLimitMiB)
                          .arg(m.analysisS, 0, 'f', 1);
            host.kill();
            host.waitForFinished();
            return m;
        }
        QThread::msleep(20);
    }
    m.analysisS = clock.elapsed() / 1000.0;
    if (!logText.contains("Clustering took") && reply == "true")
        m.error = QStringLiteral("the analysis did not end within %1 s").arg(options.timeout);
    // The window's thumbnails and the 3D view follow the clustering: their memory counts too.
    for (QElapsedTimer settle; !settle.isValid() || settle.elapsed() < options.settle * 1000;) {
        if (!settle.isValid())
            settle.start();
        const double rssMiB = procField(host.processId(), "status", "VmRSS:") / 1024.0;
        if (options.rssLimitMiB > 0 && rssMiB > options.rssLimitMiB) {
            m.peakMiB = rssMiB;
            m.error = QStringLiteral("resident memory passed %1 MiB after the analysis; stopped").arg(options.rssLimitMiB);
            host.kill();
            host.waitForFinished();
            return m;
        }
        QThread::msleep(20);
    }
    // The kernel keeps this high-water mark itself, so peaks between two samples are included. It
    // has to be read before "quit", while the process exists.
    m.peakMiB = procField(host.processId(), "status", "VmHWM:") / 1024.0;
    m.diskMiB = (procField(host.processId(), "io", "read_bytes:") - diskBefore) / double(1 << 20);
    const QRegularExpression partition(QStringLiteral("Partitioning took:\\s+(\\d+)"));
    const QRegularExpression distances(QStringLiteral("Distances took:\\s+(\\d+)"));
    const QString text = QString::fromLatin1(logText);
    if (const auto match = partition.match(text); match.hasMatch())
        m.partitionMs = match.captured(1).toDouble();
    if (const auto match = distances.match(text); match.hasMatch())
        m.distanceMs = match.captured(1).toDouble();
    // The answer to "quit" is read but not used; what counts is that the process ends, by force if
    // it takes longer than 60 s.
    channel.send("quit\n");
    channel.readLine(reply, 10000);
    if (!host.waitForFinished(60000))
        stop();
    // Copied only after the host has ended, so that it can no longer be writing these files, and
    // before the next run deletes them.
    if (!resultsDir.isEmpty() && QDir().mkpath(resultsDir)) {
        for (const QString &stored : QDir(options.project).entryList({QStringLiteral("cluster.*")}, QDir::Files)) {
            // QFile::copy() does not overwrite, so a copy left by an earlier bench run has to go
            // first.
            QFile::remove(QDir(resultsDir).filePath(stored));
            QFile::copy(QDir(options.project).filePath(stored), QDir(resultsDir).filePath(stored));
        }
    }
    return m;
}

// Sorts its own copy of the values. An odd count gives the middle one, an even count the mean of
// the two in the middle: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quiravel-bench-scale"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Starts quiravel-host under Xvfb on a large ensemble, sends \"load\" and prints the partitioning and "
        "distance times, the peak resident memory and the disk reads of the first analysis, beside a plain "
        "sequential read of the cache files; several hosts and pinned budgets in turns, then medians."));
    const QCommandLineOption projectOption(QStringLiteral("project"),
                                           QStringLiteral("Project folder to analyse (default: write one)."),
                                           QStringLiteral("DIR"));
    const QCommandLineOption workOption(QStringLiteral("work"),
                                        QStringLiteral("Folder for a written project and the host's log (.)."),
                                        QStringLiteral("DIR"), QStringLiteral("."));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Runs of a written project (16)."),
                                        QStringLiteral("N"), QStringLiteral("16"));
    const QCommandLineOption framesOption(QStringLiteral("frames"), QStringLiteral("Frames per run (100)."),
                                          QStringLiteral("N"), QStringLiteral("100"));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Volume edge in voxels (128)."),
                                        QStringLiteral("N"), QStringLiteral("128"));
    const QCommandLineOption hostOption(
        QStringLiteral("host"),
        QStringLiteral("quiravel-host to run; give it more than once to compare builds (default: beside this "
                       "program)."),
        QStringLiteral("PATH"));
    const QCommandLineOption budgetOption(
        QStringLiteral("pinned-mb"),
        QStringLiteral("QUIRAVEL_PINNED_MB values, comma-separated; \"default\" leaves it unset (default)."),
        QStringLiteral("LIST"), QStringLiteral("default"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("Rounds of all hosts and budgets (3)."),
                                          QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("TCP port of the host's command channel (default: QUIRAVEL_PORT or 7654)."),
        QStringLiteral("PORT"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Seconds one analysis may take at most (1800)."),
                                           QStringLiteral("S"), QStringLiteral("1800"));
    const QCommandLineOption resultsOption(
        QStringLiteral("results"),
        QStringLiteral("Copy each run's stored results to DIR/<host>-<budget>-<round> to compare them."),
        QStringLiteral("DIR"));
    const QCommandLineOption keepOption(QStringLiteral("keep"), QStringLiteral("Keep a written project."));
    const QCommandLineOption settleOption(
        QStringLiteral("settle"),
        QStringLiteral("Seconds the peak memory is still watched after the clustering, while thumbnails are made (5)."),
        QStringLiteral("S"), QStringLiteral("5"));
    const QCommandLineOption rssOption(QStringLiteral("rss-limit"),
                                       QStringLiteral("Stop a host whose resident memory passes MIB (no limit)."),
                                       QStringLiteral("MIB"), QStringLiteral("0"));
    parser.addOptions({projectOption, workOption, runsOption, framesOption, sizeOption, hostOption, budgetOption,
                       roundsOption, portOption, timeoutOption, resultsOption, keepOption, settleOption, rssOption});
    quiravelCommandLine commandLine(parser);
    commandLine.read(app.arguments());
    auto fail = [&](const QString &message) -> int { commandLine.fail(message); };

    Options options;
    // One table of option, smallest allowed value and target keeps the checks alike: "--runs 0" is
    // refused, while "--settle 0" is accepted.
    for (const auto &[option, iMinimum, pValue] :
         {std::tuple{&runsOption, 1, &options.runs}, std::tuple{&framesOption, 1, &options.frames},
          std::tuple{&sizeOption, 1, &options.size}, std::tuple{&roundsOption, 1, &options.rounds},
          std::tuple{&timeoutOption, 1, &options.timeout}, std::tuple{&settleOption, 0, &options.settle}}) {
        bool bOk = false;
        *pValue = parser.value(*option).toInt(&bOk);
        if (!bOk || *pValue < iMinimum)
            return fail(QStringLiteral("bad value for --%1: %2").arg(option->names().constLast(), parser.value(*option)));
    }
    options.budgets = parser.value(budgetOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &budget : options.budgets) {
        bool bOk = false;
        // The comma expression first converts, which sets bOk, and then tests it. "default" is let
        // through before any conversion.
        if (budget != QLatin1String("default") && (budget.toInt(&bOk), !bOk))
            return fail(QStringLiteral("bad value for --pinned-mb: %1").arg(budget));
    }
    // Empty parts are skipped when splitting, so a value such as "," passes the loop above with
    // nothing to check and is caught here.
    if (options.budgets.isEmpty())
        return fail(QStringLiteral("bad value for --pinned-mb: %1").arg(parser.value(budgetOption)));
    // The option wins over the environment variable; if both are empty, port keeps the value from
    // Options. measure() hands the result to the host, so both sides use the same number.
    const QString portText = parser.isSet(portOption) ? parser.value(portOption) : qEnvironmentVariable("QUIRAVEL_PORT");
    if (!portText.isEmpty()) {
        bool bOk = false;
        options.port = portText.toInt(&bOk);
        if (!bOk || options.port < 1 || options.port > 65535)
            return fail(QStringLiteral("bad value for --port: %1").arg(portText));
    }
    options.socket = qEnvironmentVariable("QUIRAVEL_SOCKET", QStringLiteral("quiravel-bench-scale"));
    options.work = QDir(parser.value(workOption)).absolutePath();
    options.results = parser.value(resultsOption);
    options.keep = parser.isSet(keepOption);
    {
        bool bOk = false;
        options.rssLimitMiB = parser.value(rssOption).toDouble(&bOk);
        if (!bOk || options.rssLimitMiB < 0)
            return fail(QStringLiteral("bad value for --rss-limit: %1").arg(parser.value(rssOption)));
    }
    options.hosts = parser.values(hostOption);
    if (options.hosts.isEmpty())
        options.hosts.append(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quiravel-host")));
    // Every host is checked before a project is written or a server started, so a mistyped path
    // costs no time.
    for (const QString &host : options.hosts) {
        if (!QFileInfo(host).isExecutable()) {
            std::fprintf(stderr, "quiravel-bench-scale: no quiravel-host at %s\n", qPrintable(host));
            return 1;
        }
    }
    if (!QDir().mkpath(options.work)) {
        std::fprintf(stderr, "quiravel-bench-scale: cannot create %s\n", qPrintable(options.work));
        return 1;
    }
    // Records that the project was made here; the cleanup at the end must never delete a folder
    // given with --project.
    bool bWritten = false;
    if (parser.isSet(projectOption)) {
        options.project = QDir(parser.value(projectOption)).absolutePath();
    } else {
        // The name carries runs, frames and edge length, "scale-16x100x128" for the defaults. A
        // folder of that name from an earlier call, even one kept with --keep, is deleted and
        // written again.
        options.project = QDir(options.work).filePath(QStringLiteral("scale-%1x%2x%3")
                                                          .arg(options.runs)
                                                          .arg(options.frames)
                                                          .arg(options.size));
        QDir(options.project).removeRecursively();
        quiravelEnsembleSpec spec;
        spec.outDir = options.project;
        spec.runs = options.runs;
        spec.frames = options.frames;
        spec.width = spec.height = spec.depth = options.size;
        QString strError;
        if (!writeEnsemble(spec, strError)) {
            std::fprintf(stderr, "quiravel-bench-scale: cannot write the ensemble: %s\n", qPrintable(strError));
            QDir(options.project).removeRecursively();
            return 1;
        }
        // The sync() after this starts writing the new files out to the disk now, so that less of
        // it falls into the first measurements.
        bWritten = true;
        ::sync();
    }
    const QStringList files = cacheFiles(options.project);

    QProcess xvfb;
    // With -displayfd the server picks a free display number itself and writes it, followed by a
    // newline, to descriptor 1, its standard output.
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    QByteArray displayNumber;
    if (xvfb.waitForStarted()) {
        // The number may arrive in pieces, so only the newline shows that it is complete;
        // otherwise "1" could be taken for the start of "12". "12\n" becomes the display ":12".
        while (!displayNumber.contains('\n') && xvfb.waitForReadyRead(10000))
            displayNumber += xvfb.readAllStandardOutput();
    }
    if (!displayNumber.contains('\n')) {
        std::fprintf(stderr, "quiravel-bench-scale: cannot start Xvfb\n");
        xvfb.kill();
        xvfb.waitForFinished();
        return 1;
    }
    const QString display = QStringLiteral(":") + QString::fromLatin1(displayNumber.trimmed());

    qint64 iBytes = 0;
    // Called for the size alone, which the header and the throughput column use; the speed is
    // measured anew before every run.
    catBytesPerSecond(files, iBytes);
    std::printf("%s: %lld files, %.2f GB\n", qPrintable(options.project), static_cast<long long>(files.size()),
                iBytes / 1e9);
    std::printf("%-5s %-4s %-8s %12s %13s %10s %10s %9s %8s %9s  %s\n", "round", "host", "pinned", "partition_ms",
                "distances_ms", "total_s", "peak_MiB", "disk_MiB", "cat_GBs", "of_cat", "reply");
    int iStatus = 0;
    // Keyed by host index and budget string, so the medians come out in host order and, within a
    // host, in text order: "1024" before "512".
    std::map<std::pair<int, QString>, std::vector<Measure>> all;
    // The round is the outermost loop, so each combination runs once before any runs again. Two
    // hosts, two budgets and three rounds make twelve runs.
    for (int round = 1; round <= options.rounds; ++round) {
        for (int h = 0; h < options.hosts.size(); ++h) {
            for (const QString &budget : options.budgets) {
                // The index stands for the host, as two builds usually share a file name: the
                // first host's first round with the default budget goes to "0-default-1".
                const QString resultsDir =
                    options.results.isEmpty()
                        ? QString()
                        : QDir(options.results).filePath(QStringLiteral("%1-%2-%3").arg(h).arg(budget).arg(round));
                const Measure m = measure(options, display, options.hosts.at(h), budget, files, resultsDir);
                // A failed run is printed with its error and left out of the medians; a
                // combination without a successful run gets no medians line. The exit status
                // becomes 1, but the remaining runs go on.
                if (!m.error.isEmpty()) {
                    std::printf("%-5d %-4d %-8s %s (peak %.0f MiB)\n", round, h, qPrintable(budget), qPrintable(m.error),
                                m.peakMiB);
                    iStatus = 1;
                    continue;
                }
                // The partitioning reads every file once: its throughput against the plain read.
                const double ofCat = m.partitionMs > 0 ? (iBytes / (m.partitionMs / 1000.0)) / (m.catGBs * 1e9) : 0.0;
                std::printf("%-5d %-4d %-8s %12.0f %13.0f %10.2f %10.0f %9.1f %8.2f %9.2f  %s\n", round, h,
                            qPrintable(budget), m.partitionMs, m.distanceMs, m.analysisS, m.peakMiB, m.diskMiB, m.catGBs,
                            ofCat, qPrintable(m.reply.left(100)));
                // Output to a pipe or file is buffered in blocks; the flush shows each row as soon
                // as its run ends.
                std::fflush(stdout);
                all[{h, budget}].push_back(m);
            }
        }
    }
    std::printf("medians:\n");
    for (const auto &[key, list] : all) {
        // Each figure gets its own median, so the values on one line may come from different
        // rounds.
        std::vector<double> partition, distance, total, peak, cat;
        for (const Measure &m : list) {
            partition.push_back(m.partitionMs);
            distance.push_back(m.distanceMs);
            total.push_back(m.analysisS);
            peak.push_back(m.peakMiB);
            cat.push_back(m.catGBs);
        }
        std::printf("host %d (%s), pinned %s: partition %.0f ms, distances %.0f ms, total %.2f s, peak %.0f MiB, cat "
                    "%.2f GB/s\n",
                    key.first, qPrintable(options.hosts.at(key.first)), qPrintable(key.second), median(partition),
                    median(distance), median(total), median(peak), median(cat));
    }
    // One server serves all runs and is stopped only after the last host has ended.
    xvfb.terminate();
    if (!xvfb.waitForFinished(5000)) {
        xvfb.kill();
        xvfb.waitForFinished();
    }
    if (bWritten && !options.keep)
        QDir(options.project).removeRecursively();
    return iStatus;
}
