// quiravel-send: sends one command line to a running quiravel and prints the reply line.
#include "quiravelCommandLine.h"

#include <QCoreApplication>
#include <QCommandLineParser>
#include <QLocalSocket>
#include <QTcpSocket>

#include <cstdio>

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
    const QByteArray line = parser.positionalArguments().join(QLatin1Char(' ')).toLocal8Bit() + '\n';
    const int iTimeout = parser.value(timeoutOption).toInt();

    QIODevice *pDevice = nullptr;
    QTcpSocket tcp;
    QLocalSocket local;
    if (parser.isSet(tcpOption)) {
        const QString strTarget = parser.value(tcpOption);
        const int iColon = strTarget.lastIndexOf(QLatin1Char(':'));
        const QString strHost = iColon > 0 ? strTarget.left(iColon) : QStringLiteral("127.0.0.1");
        const quint16 iPort = static_cast<quint16>((iColon >= 0 ? strTarget.mid(iColon + 1) : strTarget).toUInt());
        tcp.connectToHost(strHost, iPort);
        if (!tcp.waitForConnected(iTimeout)) {
            std::fprintf(stderr, "quiravel-send: %s\n", qPrintable(tcp.errorString()));
            return 3;
        }
        pDevice = &tcp;
    } else {
        QString strName = parser.value(socketOption);
        if (strName.isEmpty())
            strName = qEnvironmentVariable("QUIRAVEL_SOCKET", QStringLiteral("quiravel"));
        local.connectToServer(strName);
        if (!local.waitForConnected(iTimeout)) {
            std::fprintf(stderr, "quiravel-send: %s\n", qPrintable(local.errorString()));
            return 3;
        }
        pDevice = &local;
    }

    pDevice->write(line);
    auto waitForRead = [&]() {
        return parser.isSet(tcpOption) ? tcp.waitForReadyRead(iTimeout) : local.waitForReadyRead(iTimeout);
    };
    while (!pDevice->canReadLine()) {
        if (!waitForRead()) {
            std::fprintf(stderr, "quiravel-send: no reply\n");
            return 4;
        }
    }
    QByteArray reply = pDevice->readLine();
    if (reply.endsWith('\n'))
        reply.chop(1);
    if (reply.endsWith('\r'))
        reply.chop(1);
    std::printf("%s\n", reply.constData());
    return reply.startsWith("[error] ") ? 1 : 0;
}
