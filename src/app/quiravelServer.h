#pragma once

#include <QObject>
#include <QString>

class QIODevice;
class QLocalServer;
class QTcpServer;
class quiravelEnvironment;

// Accepts TCP and local-socket connections and speaks the one-line command protocol.
class quiravelServer : public QObject
{
    Q_OBJECT

public:
    explicit quiravelServer(quiravelEnvironment *pEnvironment);

    quiravelEnvironment *environment() const { return m_pEnvironment; }

    // Starts both listeners; called once start-up has succeeded. Failures are logged.
    void listen();
    // What listen() could not take, and a QUIRAVEL_PORT it could not use, for the window to show:
    // empty while both listen where asked.
    const QString &unavailableText() const { return m_strUnavailable; }
    // Carries out one command line here, as if it had come over a connection, and returns the
    // reply line (without its line end).
    QString executeLine(const QString &strLine);
    QTcpServer *tcpServer() const { return m_pTcpServer; }
    QLocalServer *localServer() const { return m_pLocalServer; }

    static constexpr qint64 maximumLineLength = 64 * 1024;

public Q_SLOTS:
    void establishTcpConnection();
    void establishLocalConnection();
    void readIncomingData();
    void shellCommandFinished(bool bSuccess);

private:
    void handleDevice(QIODevice *pDevice);

    quiravelEnvironment *m_pEnvironment;
    QTcpServer *m_pTcpServer;
    QLocalServer *m_pLocalServer;
    QString m_strUnavailable;
};

// The message of a command channel that is taken in part or whole: each transport that could
// not listen with its reason; empty when neither is given.
QString quiravelCommandChannelUnavailableText(const QString &strTcp, const QString &strLocal);

// The port, local socket name and address the server listens on (overridable for tests). A
// QUIRAVEL_PORT that is no port gives 7654, said in the log and in pProblem.
quint16 quiravelServerPort(QString *pProblem = nullptr);
QString quiravelServerSocketName();
bool quiravelServerListensOnAnyAddress();

// The socket file of a local socket name.
QString quiravelLocalSocketPath(const QString &strName);
// True when nothing holds the name any more: there was no file, or a socket no server answers
// on (left by a run that crashed), which is removed. False for a file of another kind or a
// running server's socket: listening would replace it.
bool quiravelFreeLocalSocketName(const QString &strName);
