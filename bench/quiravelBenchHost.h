#pragma once
// What the benchmarks that drive a quiravel-host share: their own Xvfb, the host's environment,
// a blocking line client of its command channel over TCP, and the generated ensemble.

#include "ensemble/quiravelEnsembleWriter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

// A blocking line client of the command channel.
class quiravelBenchChannel
{
public:
    quiravelBenchChannel() = default;
    quiravelBenchChannel(const quiravelBenchChannel &) = delete;
    quiravelBenchChannel &operator=(const quiravelBenchChannel &) = delete;
    ~quiravelBenchChannel()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Tries every 100 ms for up to iTimeoutMs; with pHost, gives up as soon as that host has ended.
    bool connectTo(int iPort, int iTimeoutMs, const QProcess *pHost = nullptr)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < iTimeoutMs && (!pHost || pHost->state() == QProcess::Running)) {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(quint16(iPort));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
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

    bool send(const QByteArray &line) { return ::write(m_fd, line.constData(), size_t(line.size())) == line.size(); }

    // Waits up to iTimeoutMs for one reply line; false on time-out or a closed channel.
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
            const int iLeft = iTimeoutMs - int(clock.elapsed());
            if (iLeft <= 0)
                return false;
            pollfd fd{m_fd, POLLIN, 0};
            if (::poll(&fd, 1, iLeft) <= 0)
                continue;
            char chunk[4096];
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

// Terminates a running process, and kills it when it has not ended after iGraceMs.
inline void quiravelBenchStop(QProcess &process, int iGraceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(iGraceMs)) {
        process.kill();
        process.waitForFinished();
    }
}

// Starts Xvfb on a free display into xvfb and sets display (":N"); false, with a message on
// standard error that names pProgram, when it does not come up.
inline bool quiravelBenchStartXvfb(QProcess &xvfb, QString &display, const char *pProgram)
{
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    QByteArray displayNumber;
    if (xvfb.waitForStarted()) {
        while (!displayNumber.contains('\n') && xvfb.waitForReadyRead(10000))
            displayNumber += xvfb.readAllStandardOutput();
    }
    if (!displayNumber.contains('\n')) {
        std::fprintf(stderr, "%s: cannot start Xvfb\n", pProgram);
        xvfb.kill();
        xvfb.waitForFinished();
        return false;
    }
    display = QStringLiteral(":") + QString::fromLatin1(displayNumber.trimmed());
    return true;
}

// The caller's environment with the host on display and on its own command channel.
inline QProcessEnvironment quiravelBenchHostEnvironment(const QString &display, int iPort, const QString &socket)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QUIRAVEL_PORT"), QString::number(iPort));
    environment.insert(QStringLiteral("QUIRAVEL_SOCKET"), socket);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return environment;
}

// Starts the host at strProgram on project's settings and folder, its standard error into
// logPath; false when it does not start.
inline bool quiravelBenchStartHost(QProcess &host, const QString &strProgram, const QProcessEnvironment &environment,
                                   const QString &project, const QString &logPath)
{
    host.setProcessEnvironment(environment);
    host.setStandardOutputFile(QProcess::nullDevice());
    host.setStandardErrorFile(logPath);
    host.start(strProgram, {QStringLiteral("--settings"), QDir(project).filePath(QStringLiteral("project.xml")),
                            QStringLiteral("--load"), project});
    return host.waitForStarted();
}

// The port of --port, else of QUIRAVEL_PORT, else iPort as it is; false on a text that is no port.
inline bool quiravelBenchPort(const QString &text, int &iPort)
{
    if (text.isEmpty())
        return true;
    bool bOk = false;
    iPort = text.toInt(&bOk);
    return bOk && iPort >= 1 && iPort <= 65535;
}

// Writes a fresh ensemble of iRuns runs of iFrames cubes of iSize voxels into project, as
// quiravel-make-ensemble does; on failure nothing is left there.
inline bool quiravelBenchWriteEnsemble(const QString &project, int iRuns, int iFrames, int iSize, QString &strError)
{
    QDir(project).removeRecursively();
    quiravelEnsembleSpec spec;
    spec.outDir = project;
    spec.runs = iRuns;
    spec.frames = iFrames;
    spec.width = spec.height = spec.depth = iSize;
    if (writeEnsemble(spec, strError))
        return true;
    QDir(project).removeRecursively();
    return false;
}
