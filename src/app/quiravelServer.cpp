/*
 * Takes command lines over TCP and over a local socket and writes the replies back on the
 * connection that asked. listen() opens the two channels independently and collects what failed
 * into one text. Arriving data goes to handleDevice, which cuts it into lines, has the shell
 * create a command for each and runs it through the environment. The finished signal then leads to
 * shellCommandFinished, which finds the connection again in the command's "socket" property.
 * executeLine runs a line without a connection. A busy mark on each connection keeps its lines in
 * order.
 */
#include "quiravelServer.h"
#include "quiravelShell.h"
#include "quiravelShellCommand.h"
#include "data/quiravelEnvironment.h"
#include "platform/quiravelEnvironmentNumber.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaType>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/stat.h>
#include <unistd.h>

// Lets a QVariant hold the pointer, which the "socket" property of a command relies on.
Q_DECLARE_METATYPE(QIODevice *)

namespace {

// Kept as a property on the device itself, so the mark belongs to one connection and goes away
// with it.
const char *const kBusyProperty = "quiravelBusy";

// Flushing passes the line to the system at once where it can, instead of waiting for the event
// loop, which a long command might hold up.
void writeLine(QIODevice *pDevice, const QByteArray &line)
{
    pDevice->write(line);
    pDevice->write("\r\n", 2);
    if (auto *pTcp = qobject_cast<QAbstractSocket *>(pDevice))
        pTcp->flush();
    else if (auto *pLocal = qobject_cast<QLocalSocket *>(pDevice))
        pLocal->flush();
}

// The limit holds for each wait, not for the whole: a peer that reads nothing costs 2 seconds, one
// that keeps reading slowly gets its full reply.
void waitUntilWritten(QIODevice *pDevice)
{
    constexpr int kTimeoutMs = 2000;
    while (pDevice->isOpen() && pDevice->bytesToWrite() > 0) {
        if (!pDevice->waitForBytesWritten(kTimeoutMs))
            return;
    }
}

// Both disconnect calls let data still waiting go out first, so an error line written just before
// is not lost as it would be with abort().
void closeDevice(QIODevice *pDevice)
{
    if (auto *pTcp = qobject_cast<QAbstractSocket *>(pDevice))
        pTcp->disconnectFromHost();
    else if (auto *pLocal = qobject_cast<QLocalSocket *>(pDevice))
        pLocal->disconnectFromServer();
    else
        pDevice->close();
}

} // namespace

// With the temporary directory /tmp, the name "quiravel" gives /tmp/quiravel; an absolute name
// stays as it is. The result must match the path QLocalServer uses, or the wrong file would be
// examined.
QString quiravelLocalSocketPath(const QString &strName)
{
    // Where QLocalServer puts the socket of a name on Unix.
    if (strName.startsWith(QLatin1Char('/')))
        return strName;
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + strName;
}

bool quiravelFreeLocalSocketName(const QString &strName)
{
    // Nothing there, or a socket file nobody answers on (left by a run that crashed), which is
    // removed. Never another file of that name, never the socket of a running instance.
    const QByteArray path = QFile::encodeName(quiravelLocalSocketPath(strName));
    struct stat status;
    // lstat looks at a symbolic link itself and not at its target, so a link to a socket counts as
    // another file and is kept. A failing call counts as a free name, and listen() then reports
    // any trouble itself.
    if (::lstat(path.constData(), &status) != 0)
        return true;
    if (!S_ISSOCK(status.st_mode))
        return false;
    QLocalSocket probe;
    probe.connectToServer(strName);
    if (probe.waitForConnected(250)) {
        probe.abort();
        return false;
    }
    return ::unlink(path.constData()) == 0;
}

namespace {
constexpr quint16 kDefaultPort = 7654;
}

// An unset variable gives port 7654. The bounds passed along are those of a quint16 without 0, so
// the cast cuts nothing off.
quint16 quiravelServerPort(QString *pProblem)
{
    return static_cast<quint16>(environmentInteger("QUIRAVEL_PORT", 1, 65535, QStringLiteral("a port from 1 to 65535"),
                                                   QStringLiteral("port %1").arg(kDefaultPort), pProblem)
                                    .value_or(kDefaultPort));
}

// A variable that is set but empty counts as not set.
QString quiravelServerSocketName()
{
    const QString strName = qEnvironmentVariable("QUIRAVEL_SOCKET");
    return strName.isEmpty() ? QStringLiteral("quiravel") : strName;
}

// The comparison is exact: "ANY" or "1" leaves the server on the local address.
bool quiravelServerListensOnAnyAddress()
{
    return qEnvironmentVariable("QUIRAVEL_LISTEN") == QLatin1String("any");
}

// Only prepares the two servers; no connection is accepted before listen(). As a child of the
// environment, this object is deleted along with it.
quiravelServer::quiravelServer(quiravelEnvironment *pEnvironment)
    : QObject(pEnvironment), m_pEnvironment(pEnvironment)
{
    qRegisterMetaType<QIODevice *>("QIODevice*");
    m_pTcpServer = new QTcpServer(this);
    connect(m_pTcpServer, &QTcpServer::newConnection, this, &quiravelServer::establishTcpConnection);
    m_pLocalServer = new QLocalServer(this);
    connect(m_pLocalServer, &QLocalServer::newConnection, this, &quiravelServer::establishLocalConnection);
}

// An empty argument means that this channel works. If only strLocal is given, the text says that
// commands come over TCP only; with both given, that the window takes none; with neither, it is
// empty.
QString quiravelCommandChannelUnavailableText(const QString &strTcp, const QString &strLocal)
{
    QStringList taken;
    for (const QString &strPart : {strTcp, strLocal}) {
        if (!strPart.isEmpty())
            taken.append(strPart);
    }
    if (taken.isEmpty())
        return QString();
    const QString strRest = taken.size() == 2 ? quiravelServer::tr("this window takes no commands")
                            : strTcp.isEmpty() ? quiravelServer::tr("commands reach this window over TCP only")
                                               : quiravelServer::tr("commands reach this window over the local socket only");
    return quiravelServer::tr("Command channel taken: %1; %2").arg(taken.join(QStringLiteral(", ")), strRest);
}

// A channel that already listens is left alone, so a further call tries only the one that is
// missing. The text in m_strUnavailable is built anew each time and is empty when there is nothing
// to tell.
void quiravelServer::listen()
{
    // Commands are unauthenticated: only this machine may send them unless asked otherwise.
    const QHostAddress address = quiravelServerListensOnAnyAddress() ? QHostAddress(QHostAddress::AnyIPv4)
                                                                     : QHostAddress(QHostAddress::LocalHost);
    // A port that cannot be one is said where a taken channel is: the window is not where asked.
    QString strPortProblem;
    // This call serves only to fetch the problem text; the later ones ask for the number alone.
    quiravelServerPort(&strPortProblem);
    QString strTcp;
    if (!m_pTcpServer->isListening() && !m_pTcpServer->listen(address, quiravelServerPort())) {
        qWarning("Command server cannot listen on %s:%u: %s", qPrintable(address.toString()),
                 unsigned(quiravelServerPort()), qPrintable(m_pTcpServer->errorString()));
        const QString strWhy = m_pTcpServer->serverError() == QAbstractSocket::AddressInUseError
                                   ? tr("in use by another program")
                                   : m_pTcpServer->errorString();
        strTcp = tr("TCP port %1 on %2 (%3)").arg(quiravelServerPort()).arg(address.toString(), strWhy);
    }

    QString strLocal;
    if (!m_pLocalServer->isListening()) {
        const QString strName = quiravelServerSocketName();
        // Has to come before listen(), since the access rights are applied when the socket is
        // created.
        m_pLocalServer->setSocketOptions(QLocalServer::UserAccessOption);
        // A socket file left by a crashed run would block the name. Anything else there is kept:
        // listening would replace it.
        if (!quiravelFreeLocalSocketName(strName)) {
            qWarning("Command server cannot listen on the local socket %s: the name is in use", qPrintable(strName));
            strLocal = tr("local socket \"%1\" (in use by another program)").arg(strName);
        } else if (!m_pLocalServer->listen(strName)) {
            qWarning("Command server cannot listen on the local socket %s: %s", qPrintable(strName),
                     qPrintable(m_pLocalServer->errorString()));
            strLocal = tr("local socket \"%1\" (%2)").arg(strName, m_pLocalServer->errorString());
        }
    }

    const QString strTaken = quiravelCommandChannelUnavailableText(strTcp, strLocal);
    if (!strTaken.isEmpty())
        qWarning().noquote() << strTaken;
    QStringList listShown;
    for (const QString &strPart : {strPortProblem, strTaken}) {
        if (!strPart.isEmpty())
            listShown.append(strPart);
    }
    m_strUnavailable = listShown.join(QStringLiteral("; "));
}

// Gives the reply as text instead of writing it to a socket. A line for which the shell creates no
// command comes back with an apostrophe behind it, so foo gives foo'.
QString quiravelServer::executeLine(const QString &strLine)
{
    quiravelShellCommand *pCommand = m_pEnvironment->shell()->create(strLine);
    if (!pCommand)
        return strLine + QLatin1Char('\'');
    QString strReply;
    // Connected before the command runs, because it may finish inside executeShellCommand. The
    // lambda writes to a local variable, so the connection must be cut before this method returns.
    connect(pCommand, &quiravelShellCommand::finished, this, [&strReply, pCommand](bool bSuccess) {
        strReply = pCommand->result().toString();
        if (!bSuccess)
            strReply.prepend(QStringLiteral("[error] "));
    });
    m_pEnvironment->executeShellCommand(pCommand);
    // A command that never finished answers nothing, as over a connection.
    disconnect(pCommand, &quiravelShellCommand::finished, this, nullptr);
    pCommand->deleteLater();
    return strReply;
}

void quiravelServer::establishTcpConnection()
{
    QTcpSocket *pSocket = m_pTcpServer->nextPendingConnection();
    if (!pSocket)
        return;
    connect(pSocket, &QTcpSocket::readyRead, this, &quiravelServer::readIncomingData);
    // The server owns the socket, but would keep it until its own end; this frees each one when
    // its connection closes.
    connect(pSocket, &QTcpSocket::disconnected, pSocket, &QObject::deleteLater);
}

void quiravelServer::establishLocalConnection()
{
    QLocalSocket *pSocket = m_pLocalServer->nextPendingConnection();
    if (!pSocket)
        return;
    connect(pSocket, &QLocalSocket::readyRead, this, &quiravelServer::readIncomingData);
    connect(pSocket, &QLocalSocket::disconnected, pSocket, &QObject::deleteLater);
}

// sender() is set only while a signal is being delivered, so a direct call does nothing.
void quiravelServer::readIncomingData()
{
    if (auto *pDevice = qobject_cast<QIODevice *>(sender()))
        handleDevice(pDevice);
}

// Handles the complete lines that have arrived; an incomplete one stays in the device's buffer
// until more data comes. If data arrives while a command runs a nested event loop, the inner call
// returns at the busy mark and the outer loop picks the new lines up afterwards.
void quiravelServer::handleDevice(QIODevice *pRawDevice)
{
    // The connection may go away while a command runs a nested event loop.
    QPointer<QIODevice> pDevice(pRawDevice);
    // A command that runs an event loop must not let a later line overtake it.
    if (pDevice->property(kBusyProperty).toBool())
        return;
    pDevice->setProperty(kBusyProperty, true);

    // After "quit" no line of any connection is handled any more.
    while (pDevice && pDevice->isOpen() && pDevice->canReadLine() && !m_pEnvironment->hasQuit()) {
        QByteArray line = pDevice->readLine();
        // Accepts both line endings: "abc\r\n" and "abc\n" both give "abc". The order matters, as
        // the \r stands before the \n.
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        const QString strLine = QString::fromLocal8Bit(line);

        quiravelShellCommand *pCommand = m_pEnvironment->shell()->create(strLine);
        if (!pCommand) {
            writeLine(pDevice, strLine.toLocal8Bit() + '\'');
            continue;
        }
        // Over TCP any user of the machine could have sent it.
        if (m_pEnvironment->shell()->isLocalOnly(pCommand->name()) && !qobject_cast<QLocalSocket *>(pDevice.data())) {
            // Deleted directly, since it was neither connected nor run and nothing else is waiting
            // for it.
            delete pCommand;
            writeLine(pDevice, QByteArrayLiteral("[error] local socket only"));
            continue;
        }
        // Both the property and the connection must be in place before the command runs, as it may
        // finish within the call.
        pCommand->setProperty("socket", QVariant::fromValue<QIODevice *>(pDevice.data()));
        connect(pCommand, &quiravelShellCommand::finished, this, &quiravelServer::shellCommandFinished);
        m_pEnvironment->executeShellCommand(pCommand);
    }

    if (!pDevice)
        return;
    // Applies only to a line without an end: complete lines were taken out above. Without this
    // limit, a peer that never sends a line break would make the buffer grow on and on.
    if (pDevice->isOpen() && !pDevice->canReadLine() && pDevice->bytesAvailable() > maximumLineLength) {
        writeLine(pDevice, QByteArrayLiteral("[error] line too long"));
        pDevice->readAll();
        closeDevice(pDevice);
    }
    // The device still exists here even after closeDevice, because deleteLater waits for the event
    // loop. Without the reset, the connection would take no further line.
    pDevice->setProperty(kBusyProperty, false);
}

// Runs when the command reports its end, be that inside executeShellCommand or later, and so
// relies on the command alone to know where the reply goes.
void quiravelServer::shellCommandFinished(bool bSuccess)
{
    auto *pCommand = qobject_cast<quiravelShellCommand *>(sender());
    if (!pCommand)
        return;
    auto *pDevice = pCommand->property("socket").value<QIODevice *>();
    if (pDevice && pDevice->isOpen()) {
        QByteArray reply = pCommand->result().toString().toLocal8Bit();
        if (!bSuccess)
            reply.prepend("[error] ");
        writeLine(pDevice, reply);
        // The event loop ends right after "quit": its reply must have left before the host exits.
        if (m_pEnvironment->hasQuit())
            waitUntilWritten(pDevice);
    }
    // The command is still emitting its signal at this point, so it must not be deleted directly.
    pCommand->deleteLater();
}
