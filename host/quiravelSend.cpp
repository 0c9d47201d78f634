// quiravel-send: sends one command line to a running quiravel and prints the reply line.
#include "quiravelCommandLine.h"

#include <QCoreApplication>
#include <QCommandLineParser>
#include <QLocalSocket>
#include <QTcpSocket>

#include <cstdio>

// Joins its positional arguments into one line, writes it to a TCP or local socket and blocks
// until one reply line is back. No event loop runs: the waitFor calls drive the socket, so
// connecting, writing and reading must stay in this order. The reply goes to standard output and
// failures to standard error. The exit code tells a script what happened: 0 for a reply, 1 for a
// reply marked as an error, 3 for no connection, 4 for no complete reply.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Sends one command to quiravel's command channel."));
    const QCommandLineOption tcpOption(QStringLiteral("tcp"), QStringLiteral("Use TCP instead of the local socket."),
                                       QStringLiteral("HOST:PORT"));
    const QCommandLineOption socketOption(QStringLiteral("socket"), QStringLiteral("Local socket name."),
                                          QStringLiteral("NAME"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"), QStringLiteral("Milliseconds to wait."),
                                           QStringLiteral("MS"), QStringLiteral("30000"));
    parser.addOptions({tcpOption, socketOption, timeoutOption});
    parser.addPositionalArgument(QStringLiteral("line"), QStringLiteral("The command line, e.g. \"load\" or \"quit\"."));
    quiravelCommandLine commandLine(parser);
    commandLine.setMaxPositional(-1);
    commandLine.read(app.arguments());
    if (parser.positionalArguments().isEmpty())
        commandLine.fail(QStringLiteral("No command line to send."));
    // The arguments send and load reach the peer as "send load" and a newline; the shell's quoting
    // is gone by then. The newline ends the command.
    const QByteArray line = parser.positionalArguments().join(QLatin1Char(' ')).toLocal8Bit() + '\n';
    bool bTimeout = false;
    const int iTimeout = parser.value(timeoutOption).toInt(&bTimeout);
    if (!bTimeout || iTimeout < 1)
        commandLine.fail(QStringLiteral("--timeout needs a whole number of milliseconds, at least 1."));

    // Both sockets live outside the branches, so pDevice stays valid until main returns.
    QIODevice *pDevice = nullptr;
    QTcpSocket tcp;
    QLocalSocket local;
    if (parser.isSet(tcpOption)) {
        const QString strTarget = parser.value(tcpOption);
        // The last colon splits, so "::1:5000" gives host "::1" and port 5000. Both "5000" and
        // ":5000" fall back to 127.0.0.1.
        const int iColon = strTarget.lastIndexOf(QLatin1Char(':'));
        const QString strHost = iColon > 0 ? strTarget.left(iColon) : QStringLiteral("127.0.0.1");
        // A port out of range must not wrap round to another program's port.
        bool bPort = false;
        const uint iPort = (iColon >= 0 ? strTarget.mid(iColon + 1) : strTarget).toUInt(&bPort);
        if (!bPort || iPort < 1 || iPort > 65535)
            commandLine.fail(QStringLiteral("--tcp needs HOST:PORT (or PORT) with a port from 1 to 65535, not \"%1\".")
                                 .arg(strTarget));
        tcp.connectToHost(strHost, quint16(iPort));
        if (!tcp.waitForConnected(iTimeout)) {
            std::fprintf(stderr, "quiravel-send: %s:%u: %s\n", qPrintable(strHost), iPort, qPrintable(tcp.errorString()));
            return 3;
        }
        pDevice = &tcp;
    } else {
        QString strName = parser.value(socketOption);
        // An empty --socket counts as none given. The environment variable comes next, and the
        // fixed name applies only when that variable is unset.
        if (strName.isEmpty())
            strName = qEnvironmentVariable("QUIRAVEL_SOCKET", QStringLiteral("quiravel"));
        local.connectToServer(strName);
        if (!local.waitForConnected(iTimeout)) {
            // Qt calls a name nobody listens on "invalid"; the name is fine, no window has it.
            const bool bNobody = local.error() == QLocalSocket::ServerNotFoundError ||
                                 local.error() == QLocalSocket::ConnectionRefusedError;
            if (bNobody)
                std::fprintf(stderr, "quiravel-send: no quiravel window listens on the local socket \"%s\"\n",
                             qPrintable(strName));
            else
                std::fprintf(stderr, "quiravel-send: local socket \"%s\": %s\n", qPrintable(strName),
                             qPrintable(local.errorString()));
            return 3;
        }
        pDevice = &local;
    }

    pDevice->write(line);
    auto waitForRead = [&]() {
        return parser.isSet(tcpOption) ? tcp.waitForReadyRead(iTimeout) : local.waitForReadyRead(iTimeout);
    };
    // A reply may arrive in pieces, so this waits for a whole line. The timeout starts afresh with
    // each wait and doesn't bound the total.
    while (!pDevice->canReadLine()) {
        // A closed connection ends up here as well as a timeout; a partial line is dropped.
        if (!waitForRead()) {
            std::fprintf(stderr, "quiravel-send: no reply\n");
            return 4;
        }
    }
    QByteArray reply = pDevice->readLine();
    // The newline must go first: "ok\r\n" becomes "ok\r", then "ok".
    if (reply.endsWith('\n'))
        reply.chop(1);
    if (reply.endsWith('\r'))
        reply.chop(1);
    std::printf("%s\n", reply.constData());
    return reply.startsWith("[error] ") ? 1 : 0;
}
