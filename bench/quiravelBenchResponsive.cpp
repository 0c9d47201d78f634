// quiravel-bench-responsive: how long the window stops answering while an ensemble loads.
//
// For every run count it writes an ensemble (as quiravel-make-ensemble does), starts
// quiravel-host on it under its own Xvfb, sends "load" over TCP and then, every interval, a line
// the command channel only echoes, timing each reply: a reply that takes long is time in which
// the GUI thread did not answer. It does so for the first load (no stored results) and again in
// a new host for a load from the stored results, and prints the longest and the total time of
// the replies that took longer than the threshold. The ensemble is deleted afterwards.
#include "ensemble/quiravelEnsembleWriter.h"

#include "quiravelCommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStorageInfo>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Measures how long a host program's window fails to answer while it loads generated ensembles.
// main checks the options, starts a private X server and, for each run count, writes an ensemble
// and calls measureLoad twice on it. measureLoad starts a new host process each time, talks to it
// through Channel and returns its figures or an error in Blocks. The second call must follow the
// first on the same folder, since it is meant to find the results the first one left there. A
// failed run count sets the exit status to 1, and the remaining counts are still measured.
struct Options
{
    QList<int> runs;
    int frames = 100;
    int size = 64;
    QString work;
    QString host;
    int port = 7654;
    QString socket;
    int interval = 20;
    int threshold = 20;
    int settle = 3000;
    int timeout = 1800;
    bool keep = false;
    bool trace = false;
};

// Result of one host run. longest covers every timed reply, total and count only those over the
// threshold. A non-empty error means that main prints the message in place of the figures.
struct Blocks
{
    double longest = 0.0;
    double total = 0.0;
    int count = 0;
    int replies = 0;
    double loadReply = 0.0;
    // Ends when the analysis is seen to finish, so the settle time that is still pinged afterwards
    // is not part of it.
    double seconds = 0.0; // from "load" to the end of the analysis
    QString log;           // the analysis's timing lines
    QString error;
};

double nowMs(const QElapsedTimer &clock)
{
    return clock.nsecsElapsed() / 1e6;
}

// A blocking line client of the command channel.
class Channel
{
public:
    // Channel owns the descriptor, and -1 means there is none. A copy would close the same
    // descriptor a second time.
    ~Channel()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Retries about every 100 ms until the time is up, because the host needs a while after its
    // start before it listens. Each attempt needs a new socket, as the one that failed is closed.
    bool connectTo(int iPort, int iTimeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < iTimeoutMs) {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(quint16(iPort));
            // Loopback only: the host always runs on this machine.
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                // Without this, the kernel may hold back a short line to merge it with later data,
                // and that delay would be counted as time in which the window did not answer.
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

    // A partial write counts as a failure. Replies carry no identifier and are matched to lines by
    // order alone, so every send needs its readLine before the next one.
    bool send(const QByteArray &line) { return ::write(m_fd, line.constData(), size_t(line.size())) == line.size(); }

    // Waits up to iTimeoutMs for one reply line; false on time-out or a closed channel.
    bool readLine(QByteArray &line, int iTimeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // The buffer is searched before the clock is checked, so a line that has already
            // arrived is returned even with no time left. Bytes after the newline stay for the
            // next call.
            const qsizetype end = m_buffer.indexOf('\n');
            if (end >= 0) {
                line = m_buffer.left(end).trimmed();
                m_buffer.remove(0, end + 1);
                return true;
            }
            // The limit covers the whole call, not each wait: with 1000 ms allowed and 300 ms
            // gone, poll waits 700 ms at most.
            const int iLeft = iTimeoutMs - int(clock.elapsed());
            if (iLeft <= 0)
                return false;
            pollfd fd{m_fd, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the top, where the remaining time
            // decides whether to go on.
            if (::poll(&fd, 1, iLeft) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            // 0 means that the host closed the connection, a negative value a read error; an
            // unfinished line stays in the buffer.
            if (n <= 0)
                return false;
            m_buffer.append(chunk, qsizetype(n));
        }
    }

private:
    int m_fd = -1;
    QByteArray m_buffer;
};

// One host run: start, wait for an idle window, "load", ping until the analysis has ended and
// the window has been answering for the settle time, "quit".
Blocks measureLoad(const Options &options, const QString &display, const QString &project)
{
    Blocks blocks;
    const QString logPath = QDir(options.work).filePath(QStringLiteral("responsive-host.log"));
    QFile::remove(logPath);
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The port, socket name and display are passed through the environment, so that the host
    // listens where connectTo looks and draws on the private X server.
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QUIRAVEL_PORT"), QString::number(options.port));
    environment.insert(QStringLiteral("QUIRAVEL_SOCKET"), options.socket);
    // A platform inherited from the user's session, such as offscreen or wayland, would not use
    // the X display set above.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Every measured start begins the same way, whatever mode the user picked last.
    const QString userSettings = QDir(options.work).filePath(QStringLiteral("responsive-user.ini"));
    QFile::remove(userSettings);
    environment.insert(QStringLiteral("QUIRAVEL_SETTINGS"), userSettings);
    host.setProcessEnvironment(environment);
    host.setStandardOutputFile(QProcess::nullDevice());
    // Written straight to a file and not to a pipe: nothing here drains a pipe while the pings
    // run, and a full one would block the host in the middle of the measurement.
    host.setStandardErrorFile(logPath);
    host.start(options.host, {QStringLiteral("--settings"), QDir(project).filePath(QStringLiteral("project.xml")),
                              QStringLiteral("--load"), project});
    if (!host.waitForStarted()) {
        blocks.error = QStringLiteral("cannot start %1").arg(options.host);
        return blocks;
    }
    // Asks politely first and kills after 10 s, waiting for the exit both times, because the next
    // host needs the same port. Does nothing if the host has already ended.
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
    if (!channel.connectTo(options.port, 60000)) {
        blocks.error = QStringLiteral("no command channel on port %1").arg(options.port);
        stop();
        return blocks;
    }
    QElapsedTimer clock;
    clock.start();
    QByteArray reply;
    const QByteArray ping("responsive-ping\n");
    // Start-up is not measured: wait until replies come back quickly.
    for (int i = 0; i < 600; ++i) {
        const double start = nowMs(clock);
        if (!channel.send(ping) || !channel.readLine(reply, 60000)) {
            blocks.error = QStringLiteral("the window does not answer after start-up");
            stop();
            return blocks;
        }
        // At least six pings are sent, so one quick early reply does not pass for an idle window.
        // If no reply comes under 2 ms in 600 tries, the measurement starts anyway.
        if (nowMs(clock) - start < 2.0 && i >= 5)
            break;
        QThread::msleep(uint(options.interval));
    }

    QFile log(logPath);
    // Opened once and kept open, so that each readAll() in the loop below returns only what the
    // host has written since the previous one.
    log.open(QIODevice::ReadOnly);
    QByteArray logText;
    double loadStart = 0.0;
    // Adds the whole latency of a slow reply, not just the part over the threshold. With a
    // threshold of 20, replies of 5, 30 and 50 ms give total 80, count 2, replies 3 and longest
    // 50.
    auto record = [&](double latency) {
        // Subtracting the latency gives the moment the line was sent: a reply at 12.5 s on the
        // clock that took 300 ms, with the load sent at 2.2 s, is listed at 10.0 s.
        if (options.trace && latency > options.threshold)
            std::fprintf(stderr, "  block of %.1f ms, %.1f s after load\n", latency,
                         (nowMs(clock) - latency - loadStart) / 1000.0);
        ++blocks.replies;
        if (latency > options.threshold) {
            blocks.total += latency;
            ++blocks.count;
        }
        blocks.longest = std::max(blocks.longest, latency);
    };

    // Set before the first call of record, which reads it by reference for the trace.
    loadStart = nowMs(clock);
    if (!channel.send("load\n") || !channel.readLine(reply, options.timeout * 1000)) {
        blocks.error = QStringLiteral("no reply to load");
        stop();
        return blocks;
    }
    blocks.loadReply = nowMs(clock) - loadStart;
    // The reply to "load" itself counts like a ping: a host that does its loading before answering
    // shows that here as one long block.
    record(blocks.loadReply);
    if (reply != "true") {
        blocks.error = QStringLiteral("load answered %1").arg(QString::fromLatin1(reply));
        stop();
        return blocks;
    }
    // Negative until the analysis has been seen to end; both the loop and the checks after it use
    // the sign as the flag.
    double finished = -1.0;
    while (nowMs(clock) - loadStart < options.timeout * 1000.0) {
        // The pause is not part of any latency. A shorter interval catches short stalls more
        // reliably but sends the host more lines to answer.
        QThread::msleep(uint(options.interval));
        const double start = nowMs(clock);
        if (!channel.send(ping) || !channel.readLine(reply, options.timeout * 1000)) {
            // Leaves the loop and not the function, so that the host is still shut down and the
            // log removed below.
            blocks.error = QStringLiteral("the channel closed during the load");
            break;
        }
        record(nowMs(clock) - start);
        logText += log.readAll();
        // Searches all the text so far and not just the new piece, as one read may end in the
        // middle of the line. The end is noticed only after a ping has returned, so it can be late
        // by one interval plus that reply.
        if (finished < 0.0 && logText.contains("Clustering took"))
            finished = nowMs(clock);
        // Pinging goes on after the analysis to catch work that follows it. If the end is seen at
        // 42 s, the default 3000 ms runs the loop to about 45 s.
        if (finished >= 0.0 && nowMs(clock) - finished >= options.settle)
            break;
    }
    // Reports the time-out only if no error is set, so that a closed channel keeps its own
    // message.
    if (finished < 0.0 && blocks.error.isEmpty())
        blocks.error = QStringLiteral("the analysis did not end within %1 s").arg(options.timeout);
    // Without an end of the analysis this is the time until the loop was left.
    blocks.seconds = (finished >= 0.0 ? finished - loadStart : nowMs(clock) - loadStart) / 1000.0;
    for (const QByteArray &line : logText.split('\n'))
        if (line.contains(" took"))
            blocks.log += QString::fromLatin1(line.simplified()) + QStringLiteral("; ");
    channel.send("quit\n");
    // The result is ignored, since the host may close the connection without a reply; what counts
    // is its exit, awaited next.
    channel.readLine(reply, 10000);
    if (!host.waitForFinished(30000))
        stop();
    // Reached only after the ping loop. The earlier error returns leave the log in the work
    // folder, where the next run removes it.
    QFile::remove(logPath);
    return blocks;
}

// Reads positive integers in the order given, keeping duplicates. Empty parts are skipped, so
// "16,,32," gives 16 and 32, but "16,0" and an empty text fail. After a failure, values may hold
// the numbers read before the bad part.
bool parseList(const QString &text, QList<int> &values)
{
    values.clear();
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool bOk = false;
        const int value = part.trimmed().toInt(&bOk);
        if (!bOk || value < 1)
            return false;
        values.append(value);
    }
    return !values.isEmpty();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quiravel-bench-responsive"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Starts quiravel-host under Xvfb on generated ensembles, sends \"load\" and prints the longest and the "
        "total time the window did not answer, during the first load and during a load from the stored "
        "results."));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Run counts, comma-separated (16,32,64,128)."),
                                        QStringLiteral("LIST"), QStringLiteral("16,32,64,128"));
    const QCommandLineOption framesOption(QStringLiteral("frames"), QStringLiteral("Frames per run (100)."),
                                          QStringLiteral("N"), QStringLiteral("100"));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Volume edge in voxels (64)."),
                                        QStringLiteral("N"), QStringLiteral("64"));
    const QCommandLineOption workOption(QStringLiteral("work"),
                                        QStringLiteral("Folder for the ensembles (default: the current folder)."),
                                        QStringLiteral("DIR"), QStringLiteral("."));
    const QCommandLineOption hostOption(QStringLiteral("host"),
                                        QStringLiteral("quiravel-host to run (default: beside this program)."),
                                        QStringLiteral("PATH"));
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("TCP port of the host's command channel (default: QUIRAVEL_PORT or 7654)."),
        QStringLiteral("PORT"));
    const QCommandLineOption intervalOption(QStringLiteral("interval"),
                                            QStringLiteral("Milliseconds between a reply and the next line (20)."),
                                            QStringLiteral("MS"), QStringLiteral("20"));
    const QCommandLineOption thresholdOption(QStringLiteral("threshold"),
                                             QStringLiteral("Replies slower than this count as blocked (20)."),
                                             QStringLiteral("MS"), QStringLiteral("20"));
    const QCommandLineOption settleOption(QStringLiteral("settle"),
                                          QStringLiteral("Milliseconds measured after \"Clustering took\" (3000)."),
                                          QStringLiteral("MS"), QStringLiteral("3000"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Seconds one load may take at most (1800)."),
                                           QStringLiteral("S"), QStringLiteral("1800"));
    const QCommandLineOption keepOption(QStringLiteral("keep"), QStringLiteral("Keep the ensembles."));
    const QCommandLineOption traceOption(QStringLiteral("trace"),
                                         QStringLiteral("List every block on stderr as it is measured."));
    parser.addOptions({runsOption, framesOption, sizeOption, workOption, hostOption, portOption,
                       intervalOption, thresholdOption, settleOption, timeoutOption, keepOption, traceOption});

    quiravelCommandLine commandLine(parser);
    commandLine.read(app.arguments());
    auto fail = [&](const QString &message) -> int { commandLine.fail(message); };

    Options options;
    // Writes value even when the text is no number (toInt then gives 0), so the result must be
    // checked before value is used.
    auto number = [&](const QCommandLineOption &option, int iMinimum, int &value) {
        bool bOk = false;
        value = parser.value(option).toInt(&bOk);
        return bOk && value >= iMinimum;
    };
    if (!parseList(parser.value(runsOption), options.runs))
        return fail(QStringLiteral("bad value for --runs: %1").arg(parser.value(runsOption)));
    // One row per numeric option: the option, its smallest allowed value and where it goes. The
    // threshold and the settle time may be 0, the others must be at least 1.
    for (const auto &[option, iMinimum, pValue] :
         {std::tuple{&framesOption, 1, &options.frames}, std::tuple{&sizeOption, 1, &options.size},
          std::tuple{&intervalOption, 1, &options.interval}, std::tuple{&thresholdOption, 0, &options.threshold},
          std::tuple{&settleOption, 0, &options.settle}, std::tuple{&timeoutOption, 1, &options.timeout}}) {
        if (!number(*option, iMinimum, *pValue))
            return fail(QStringLiteral("bad value for --%1: %2").arg(option->names().constLast(), parser.value(*option)));
    }
    // The option goes before the environment variable. If neither gives a text, the default in
    // Options stays.
    QString portText = parser.isSet(portOption) ? parser.value(portOption) : qEnvironmentVariable("QUIRAVEL_PORT");
    if (!portText.isEmpty()) {
        bool bOk = false;
        options.port = portText.toInt(&bOk);
        if (!bOk || options.port < 1 || options.port > 65535)
            return fail(QStringLiteral("bad value for --port: %1").arg(portText));
    }
    options.socket = qEnvironmentVariable("QUIRAVEL_SOCKET", QStringLiteral("quiravel-bench-responsive"));
    // Made absolute, so that the paths handed to the host do not depend on a current folder.
    options.work = QDir(parser.value(workOption)).absolutePath();
    options.keep = parser.isSet(keepOption);
    options.trace = parser.isSet(traceOption);
    options.host = parser.isSet(hostOption)
                       ? parser.value(hostOption)
                       : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quiravel-host"));
    // Checked before anything is generated, as writing an ensemble can take gigabytes and minutes.
    if (!QFileInfo(options.host).isExecutable()) {
        std::fprintf(stderr, "quiravel-bench-responsive: no quiravel-host at %s\n", qPrintable(options.host));
        return 1;
    }
    if (!QDir().mkpath(options.work)) {
        std::fprintf(stderr, "quiravel-bench-responsive: cannot create %s\n", qPrintable(options.work));
        return 1;
    }

    // Our own X server, on a free display.
    QProcess xvfb;
    // With -displayfd 1, Xvfb picks a free display itself and writes its number and a newline to
    // standard output once it is ready, so no fixed number can clash with a running server.
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    QByteArray displayNumber;
    if (xvfb.waitForStarted()) {
        // Output may arrive in pieces, and only the newline shows that the number is complete: "9"
        // could still become "99". waitForReadyRead() returns false when Xvfb exits or is silent
        // for 10 s, which ends the loop.
        while (!displayNumber.contains('\n') && xvfb.waitForReadyRead(10000))
            displayNumber += xvfb.readAllStandardOutput();
    }
    if (!displayNumber.contains('\n')) {
        std::fprintf(stderr, "quiravel-bench-responsive: cannot start Xvfb\n");
        xvfb.kill();
        xvfb.waitForFinished();
        return 1;
    }
    const QString display = QStringLiteral(":") + QString::fromLatin1(displayNumber.trimmed());

    std::printf("%d frames of %d^3 per run; a line every %d ms, replies over %d ms count as blocked\n",
                options.frames, options.size, options.interval, options.threshold);
    std::printf("%5s %8s %-7s %12s %12s %7s %8s %9s  %s\n", "runs", "GB", "load", "longest_ms", "total_ms", "blocks",
                "replies", "load_s", "analysis");
    int iStatus = 0;
    for (const int iRuns : options.runs) {
        // Starting with qint64 keeps the whole product in 64 bits. 128 runs of 100 frames of 64^3
        // floats are 13,421,772,800 bytes, far more than an int can hold.
        const qint64 iBytes = qint64(iRuns) * options.frames * options.size * options.size * options.size * 4;
        const QStorageInfo storage(options.work);
        // Asks for 1 GiB beyond the volumes, as the project folder also takes the other files of
        // the ensemble and what the host stores.
        if (storage.bytesAvailable() < iBytes + (qint64(1) << 30)) {
            std::printf("%5d: %.1f GB needed, %.1f GB free in %s: skipped\n", iRuns, iBytes / 1e9,
                        storage.bytesAvailable() / 1e9, qPrintable(options.work));
            iStatus = 1;
            continue;
        }
        const QString project = QDir(options.work).filePath(QStringLiteral("responsive-%1").arg(iRuns));
        // Results left by an earlier run, for example one with --keep, would turn the "first" load
        // into a stored one. Whatever is in this folder is deleted without asking.
        QDir(project).removeRecursively();
        quiravelEnsembleSpec spec;
        spec.outDir = project;
        spec.runs = iRuns;
        spec.frames = options.frames;
        spec.width = spec.height = spec.depth = options.size;
        QString strError;
        if (!writeEnsemble(spec, strError)) {
            std::printf("%5d: cannot write the ensemble: %s\n", iRuns, qPrintable(strError));
            QDir(project).removeRecursively();
            iStatus = 1;
            continue;
        }
        // An ensemble is opened long after it was written: its gigabytes of dirty pages would
        // otherwise be flushed during the load and stall every small file the host syncs.
        ::sync();
        for (const char *pPhase : {"first", "stored"}) {
            const Blocks blocks = measureLoad(options, display, project);
            if (!blocks.error.isEmpty()) {
                std::printf("%5d %8.1f %-7s %s\n", iRuns, iBytes / 1e9, pPhase, qPrintable(blocks.error));
                iStatus = 1;
                // Without a completed first load there is nothing dependable for the "stored"
                // phase to read. The break leaves only the phases, so the folder is still removed
                // below.
                break;
            }
            std::printf("%5d %8.1f %-7s %12.1f %12.1f %7d %8d %9.1f  %s\n", iRuns, iBytes / 1e9, pPhase,
                        blocks.longest, blocks.total, blocks.count, blocks.replies, blocks.seconds,
                        qPrintable(blocks.log));
            // Shows each finished row at once even when the output goes to a file or pipe, where
            // it would otherwise be buffered through loads that can last many minutes.
            std::fflush(stdout);
        }
        if (!options.keep)
            QDir(project).removeRecursively();
    }
    // Ended only after the last host has gone, since all of them share this display.
    xvfb.terminate();
    if (!xvfb.waitForFinished(5000)) {
        xvfb.kill();
        xvfb.waitForFinished();
    }
    return iStatus;
}
