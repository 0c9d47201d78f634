/*
 * Drives the command channel from the parsing of a line up to the bytes a client reads back. A
 * shell turns a line into a command with options, the environment's handlers carry it out, and the
 * server returns the result over TCP, over a local socket or directly from executeLine(). Servers
 * and clients share one process, so the event loop has to run between a request and its reply. The
 * channel is configured through process-wide settings, which must be in place before the server is
 * told to listen. The later tests occupy a port or a socket name first and then check what the
 * server still offers and what it reports.
 */
#include "app/quiravelServer.h"
#include "app/quiravelShell.h"
#include "app/quiravelShellCommand.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QFileInfo>
#include <QFile>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <memory>

namespace {

// Gives each test its own environment, listening on TCP and on the local socket, with an empty
// temporary folder as load path.
class CommandChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A successful "load" makes the data folder the working directory of the whole process, so
        // the old one is remembered for TearDown().
        m_strOldCurrent = QDir::currentPath();
        useNextTestCommandChannel();
        env = std::make_unique<quiravelEnvironment>();
        env->setLoadPath(data.path());
        // Constructing the environment does not open the channel; without this call no client
        // could connect. If one of the checks below fails, the test body is skipped.
        env->server()->listen();
        ASSERT_TRUE(env->server()->tcpServer()->isListening());
        ASSERT_TRUE(env->server()->localServer()->isListening());
    }
    void TearDown() override
    {
        // The environment goes first, then the process leaves the data folder, which is deleted
        // only later, when the fixture's members are destroyed.
        env.reset();
        QDir::setCurrent(m_strOldCurrent);
    }

    std::unique_ptr<QTcpSocket> connectTcp()
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, env->server()->tcpServer()->serverPort());
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
        // value. After a failure the caller gets an unconnected socket.
        EXPECT_TRUE(socket->waitForConnected(5000));
        return socket;
    }
    std::unique_ptr<QLocalSocket> connectLocal()
    {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(env->server()->localServer()->serverName());
        EXPECT_TRUE(socket->waitForConnected(5000));
        return socket;
    }

    // Sends bytes and waits, with the event loop running, for the given number of reply lines.
    static QByteArray exchange(QIODevice &device, const QByteArray &bytes, int iLines)
    {
        // Replies may arrive in pieces, so they are gathered until enough line ends are there.
        // After five seconds whatever has come is returned, and the caller's comparison shows what
        // is missing.
        QByteArray reply;
        device.write(bytes);
        QTest::qWaitFor(
            [&] {
                reply += device.readAll();
                return reply.count('\n') >= iLines;
            },
            5000);
        return reply;
    }

    QTemporaryDir data;
    std::unique_ptr<quiravelEnvironment> env;
    QString m_strOldCurrent;
};

} // namespace

TEST(Shell, CreatesCommandsFromLines)
{
    quiravelShell shell;
    quiravelShellCommandOptions load;
    // An invalid QVariant registers the option without a default value.
    load.setOption("path", QVariant());
    shell.registerCommand("load", load);
    shell.registerCommand("quit", quiravelShellCommandOptions());

    // Names are matched whole and case-sensitively, and only as the first word. A tab may precede
    // the name but does not separate it from its options, so the last line names no known command.
    for (const char *line : {"", "   ", "LOAD", "Load path=x", "loadx", "unknown load", "load\tpath=x"})
        EXPECT_EQ(shell.create(QString::fromLatin1(line)), nullptr) << '"' << line << '"';

    // hasPath tells whether the line mentioned the option, path what value it got. The text is
    // split at the first "=", so "path=a=b" yields "a=b". Of two values the last one wins, an
    // empty or missing value falls back to the registered default, and options that were not
    // registered are dropped.
    const struct {
        const char *line;
        const char *name;
        bool hasPath;
        QVariant path;
    } cases[] = {
        {"load", "load", false, QVariant()},
        {"\t  load  ", "load", false, QVariant()},
        {"load path=/data/run", "load", true, QVariant(QStringLiteral("/data/run"))},
        {"load   path=", "load", true, QVariant()},          // registered default: invalid
        {"load path", "load", true, QVariant()},            // token without "="
        {"load path==x", "load", true, QVariant(QStringLiteral("=x"))},
        {"load path=a=b other=1", "load", true, QVariant(QStringLiteral("a=b"))},
        {"load path=a path=b", "load", true, QVariant(QStringLiteral("b"))},
        {"load other=1", "load", false, QVariant()},
        {"quit now", "quit", false, QVariant()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The caller owns the command that create() returns.
        std::unique_ptr<quiravelShellCommand> command(shell.create(QString::fromLatin1(c.line)));
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->name(), QString::fromLatin1(c.name));
        EXPECT_EQ(command->options().contains("path"), c.hasPath);
        EXPECT_EQ(command->option("path"), c.path);
        EXPECT_FALSE(command->options().contains("other"));
        // Creating a command does not run it, so there is no result yet.
        EXPECT_FALSE(command->result().isValid());
    }

    // Registering again replaces the options.
    quiravelShellCommandOptions other;
    other.setOption("other", 5);
    shell.registerCommand("load", other);
    std::unique_ptr<quiravelShellCommand> command(shell.create("load other path=x"));
    // A word without "=" takes the registered default, here 5. "path" is gone because the second
    // registration replaced the first instead of being merged with it.
    EXPECT_EQ(command->option("other"), QVariant(5));
    EXPECT_FALSE(command->options().contains("path"));
}

TEST(Shell, CommandsKeepTheirWordsAndNameAPathEitherWay)
{
    quiravelShell shell;
    quiravelShellCommandOptions options;
    options.setOption("path", QVariant());
    shell.registerCommand("export", options);
    // The folder may be given as path=... or as a plain word. A non-empty option wins over a word,
    // as in "path=/a /b", but giving both is reported as a problem, and so are two plain words.
    // Words of the form key=value never count as a folder, and naming none at all is not a problem
    // at this level.
    const struct {
        const char *line;
        const char *path;
        bool onePath;
    } cases[] = {
        {"export /tmp/out", "/tmp/out", true},
        {"export path=/tmp/out", "/tmp/out", true},
        {"export path=/a /b", "/a", false},
        {"export other=1 relative/dir", "relative/dir", true},
        {"export path= /b", "/b", true},
        {"export", "", true},
        {"export other=1", "", true},
        // A folder with a space: neither word is the folder meant.
        {"export /tmp/my results", "/tmp/my", false},
    };
    for (const auto &c : cases) {
        std::unique_ptr<quiravelShellCommand> command(shell.create(QString::fromLatin1(c.line)));
        ASSERT_NE(command, nullptr) << c.line;
        EXPECT_EQ(commandPathArgument(command.get()), QString::fromLatin1(c.path)) << c.line;
        EXPECT_EQ(commandPathProblem(command.get()).isEmpty(), c.onePath) << c.line;
    }
    std::unique_ptr<quiravelShellCommand> command(shell.create("export  a  b=c"));
    // The words after the name are kept in order, including those that look like unregistered
    // options; repeated spaces leave no empty entries.
    EXPECT_EQ(command->arguments(), (QStringList{"a", "b=c"}));
    EXPECT_FALSE(shell.isLocalOnly("export"));
    options.setLocalOnly(true);
    shell.registerCommand("export", options);
    EXPECT_TRUE(shell.isLocalOnly("export"));
    // "load" was not registered with this shell: an unknown name counts as not local-only.
    EXPECT_FALSE(shell.isLocalOnly("load"));
}

TEST(Shell, CommandPathsAreAbsoluteOrRelativeToTheDataDirectory)
{
    // An absolute path ignores the directory, a relative one is appended to it, and ".." is then
    // folded away: /data/project/../elsewhere/p.png becomes /data/elsewhere/p.png. A relative path
    // without a directory and an empty path are refused.
    const struct {
        const char *path;
        const char *directory;
        const char *resolved; // empty: refused
    } cases[] = {
        {"/tmp/out/../pic.png", "", "/tmp/pic.png"},
        {"/tmp/out", "/data/project", "/tmp/out"},
        {"exports", "/data/project", "/data/project/exports"},
        {"../elsewhere/p.png", "/data/project", "/data/elsewhere/p.png"},
        {"exports", "", ""},
        {"", "/data/project", ""},
    };
    for (const auto &c : cases) {
        QString strError;
        const QString strResolved =
            resolveCommandPath(QString::fromLatin1(c.path), QString::fromLatin1(c.directory), &strError);
        EXPECT_EQ(strResolved, QString::fromLatin1(c.resolved)) << c.path << " in " << c.directory;
        // Exactly one of result and error text is filled, so a caller can test either.
        EXPECT_EQ(strError.isEmpty(), !strResolved.isEmpty()) << c.path;
    }
    QString strError;
    resolveCommandPath("exports", QString(), &strError);
    EXPECT_TRUE(strError.contains("relative to the data directory")) << strError.toStdString();
}

TEST_F(CommandChannelTest, RepliesByteForByte)
{
    // A line ends at "\n", and a "\r" before it is dropped; the reply ends in "\r\n" in either
    // case. A line that names no command is echoed with an apostrophe behind it, its spaces
    // untouched, and even an empty line gets such an answer, so a client can count one reply per
    // line.
    const struct {
        QByteArray request, reply;
    } cases[] = {
        {"load\n", "true\r\n"},
        {"load path=/somewhere/else\r\n", "true\r\n"},
        {"load path= key==x\n", "true\r\n"},
        {"  \tload\n", "true\r\n"},
        {"Load\n", "Load'\r\n"},
        {"   \n", "   '\r\n"},
        {"\n", "'\r\n"},
        {"\r\n", "'\r\n"},
        {"hello  world \r\n", "hello  world '\r\n"},
    };
    auto tcp = connectTcp();
    auto local = connectLocal();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        EXPECT_EQ(exchange(*tcp, c.request, 1), c.reply);
        EXPECT_EQ(exchange(*local, c.request, 1), c.reply);
    }
    // The path option never chooses the folder: the host's load path is loaded.
    EXPECT_EQ(QDir::currentPath(), QDir(data.path()).canonicalPath());
}

TEST_F(CommandChannelTest, LoadOfAnUnreadableFolderFails)
{
    // The load path is read when the command runs, so changing it between two requests takes
    // effect on the same connection. An empty path fails like a missing folder, and neither
    // failure closes the connection.
    env->setLoadPath(data.filePath("missing"));
    auto tcp = connectTcp();
    EXPECT_EQ(exchange(*tcp, "load\n", 1), QByteArray("[error] false\r\n"));
    env->setLoadPath(QString());
    EXPECT_EQ(exchange(*tcp, "load\n", 1), QByteArray("[error] false\r\n"));
}

// The host's own "load" is carried out here, not sent to whichever window holds the channel;
// the reply is the one a connection would get.
TEST_F(CommandChannelTest, ALineCarriedOutHereAnswersAsOverAConnection)
{
    const struct {
        QString line, reply;
        QString loadPath;
    } cases[] = {
        {"load", "true", data.path()},
        {"load path=elsewhere", "true", data.path()},
        {"Hello", "Hello'", data.path()},
        {"load", "[error] false", data.filePath("missing")},
    };
    for (const auto &c : cases) {
        env->setLoadPath(c.loadPath);
        // The reply comes back without the "\r\n" that a connection would add.
        EXPECT_EQ(env->server()->executeLine(c.line), c.reply) << c.line.toStdString();
    }
    // The last case failed, so this also shows that a failed load leaves the working directory
    // where the previous one had put it.
    EXPECT_EQ(QDir::currentPath(), QDir(data.path()).canonicalPath());
}

TEST_F(CommandChannelTest, LinesAreHandledInOrderAndNeverLost)
{
    auto tcp = connectTcp();
    // Three lines in one write give three replies in the same order, whether or not a line is a
    // command.
    EXPECT_EQ(exchange(*tcp, "Foo\nload\nbar\n", 3), QByteArray("Foo'\r\ntrue\r\nbar'\r\n"));

    // A partial line waits for the rest.
    tcp->write("lo");
    tcp->flush();
    // Lets the server read "lo", so that the rest really reaches it in a later read.
    QTest::qWait(50);
    EXPECT_TRUE(tcp->readAll().isEmpty());
    // "ad\n" completes "load", while "qu" stays buffered behind it until "ux\n" makes it "quux".
    EXPECT_EQ(exchange(*tcp, "ad\nqu", 1), QByteArray("true\r\n"));
    EXPECT_EQ(exchange(*tcp, "ux\n", 1), QByteArray("quux'\r\n"));
}

TEST_F(CommandChannelTest, OverlongLineIsRefusedAndClosed)
{
    auto tcp = connectTcp();
    auto other = connectLocal();
    // There is no newline in these bytes: the server has to give up on length alone instead of
    // buffering until a line end comes.
    const QByteArray junk(quiravelServer::maximumLineLength + 100, 'x');
    EXPECT_EQ(exchange(*tcp, junk, 1), QByteArray("[error] line too long\r\n"));
    // The error line is delivered before the server closes the connection, so the client learns
    // the reason.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tcp->state() == QAbstractSocket::UnconnectedState; }, 5000));
    // Other connections go on.
    EXPECT_EQ(exchange(*other, "load\n", 1), QByteArray("true\r\n"));
}

TEST_F(CommandChannelTest, QuitAnswersThenEndsTheEventLoop)
{
    auto local = connectLocal();
    // If "quit" does not work, exec() would never return. The timer ends it after five seconds
    // with code 1, and the flag tells that case from a regular end.
    bool bTimedOut = false;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, [&] {
        bTimedOut = true;
        QCoreApplication::exit(1);
    });
    timeout.start(5000);
    // A zero timer fires once the event loop runs, so "quit" cannot be handled before there is a
    // loop to end.
    QTimer::singleShot(0, [&] { local->write("quit\n"); });
    // "quit" ends the application's own event loop, as it ends the host's.
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(bTimedOut);
    // The loop may stop before the client has picked up its reply, so an empty first read is
    // followed by a blocking wait on the socket.
    QByteArray reply = local->readAll();
    if (reply.isEmpty() && local->waitForReadyRead(2000))
        reply = local->readAll();
    EXPECT_EQ(reply, QByteArray("true\r\n"));
}

TEST_F(CommandChannelTest, NoCommandRunsAfterQuit)
{
    // Watches for a folder change, which a "load" carried out after "quit" would cause.
    QSignalSpy loads(env.get(), &quiravelEnvironment::directoryChanged);
    auto tcp = connectTcp();
    auto local = connectLocal();
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    timeout.start(5000);
    // One packet: the lines behind "quit" are never carried out, not even echoed.
    QTimer::singleShot(0, [&] { tcp->write("quit\nload\nHello\n"); });
    EXPECT_EQ(QCoreApplication::exec(), 0);

    // Until the host has gone, later lines of any connection are not carried out either.
    local->write("load\n");
    // Nothing is expected to arrive, so there is no event to wait for; a fixed time gives the
    // server the chance to answer wrongly.
    QTest::qWait(300);
    const QByteArray tcpReply = tcp->readAll();
    const QByteArray localReply = local->readAll();
    // The single "true" belongs to "quit" itself.
    EXPECT_EQ(tcpReply, QByteArray("true\r\n"));
    EXPECT_EQ(localReply, QByteArray());
    EXPECT_EQ(loads.count(), 0);
    EXPECT_NE(QDir::currentPath(), QDir(data.path()).canonicalPath());
}

// Commands that write files are taken from the local socket only: the TCP port is open to
// every user of the machine.
TEST_F(CommandChannelTest, FileWritingCommandsAnswerOnTheLocalSocketOnly)
{
    QStringList carriedOut;
    // Notes each command that really reaches a handler. The result is set before finished() is
    // emitted, so it is in place when the reply is made.
    const auto handler = [&carriedOut](quiravelShellCommand *pCommand) {
        carriedOut.append(pCommand->name() + QLatin1Char(' ') + commandPathArgument(pCommand));
        pCommand->setResult(QVariant(true));
        Q_EMIT pCommand->finished(true);
    };
    quiravelShellCommandOptions writing;
    writing.setOption("path", QVariant());
    writing.setLocalOnly(true);
    env->registerCommand("export", writing, handler);
    quiravelShellCommandOptions reading;
    reading.setOption("path", QVariant());
    env->registerCommand("look", reading, handler);

    auto tcp = connectTcp();
    auto local = connectLocal();
    // The refusal comes before the handler is called, which the list checked below confirms: it
    // has no entry for this line or the next "export".
    EXPECT_EQ(exchange(*tcp, "export /tmp/x\n", 1), QByteArray("[error] local socket only\r\n"));
    // A refused line does not close the connection, and the line behind it in the same write is
    // still carried out.
    EXPECT_EQ(exchange(*tcp, "export path=/tmp/x\nlook /y\n", 2),
              QByteArray("[error] local socket only\r\ntrue\r\n"));
    EXPECT_EQ(carriedOut, QStringList{"look /y"});
    EXPECT_EQ(exchange(*local, "export path=/tmp/x\n", 1), QByteArray("true\r\n"));
    // The host's own line is its user's.
    EXPECT_EQ(env->server()->executeLine("export /tmp/z"), QStringLiteral("true"));
    EXPECT_EQ(carriedOut, (QStringList{"look /y", "export /tmp/x", "export /tmp/z"}));
}

TEST_F(CommandChannelTest, ListensOnLoopbackOnlyByDefault)
{
    EXPECT_EQ(env->server()->tcpServer()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
}

TEST(CommandServer, ListensWhereTheEnvironmentSays)
{
    useTestCommandChannel(40);
    // Set before the environment exists, and removed again below so that later tests listen on
    // loopback.
    qputenv("QUIRAVEL_LISTEN", "any");
    {
        quiravelEnvironment env;
        EXPECT_FALSE(env.server()->tcpServer()->isListening()); // only once start-up has succeeded
        env.server()->listen();
        EXPECT_EQ(env.server()->tcpServer()->serverAddress(), QHostAddress(QHostAddress::AnyIPv4));
        EXPECT_EQ(env.server()->tcpServer()->serverPort(), quiravelTestPort(40));
    }
    qunsetenv("QUIRAVEL_LISTEN");

    // A taken port is logged; the local socket still works, and a stale socket file is reused.
    useTestCommandChannel(41);
    QTcpServer blocker;
    // Holding the port makes the server's TCP listen fail while the local socket name stays free.
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, quiravelTestPort(41)));
    {
        // Runs and ends an instance on this channel, so that the next one has to listen under a
        // socket name that was used before.
        quiravelEnvironment first;
        first.server()->listen();
    }
    quiravelLogCapture log;
    quiravelEnvironment env;
    env.server()->listen();
    EXPECT_FALSE(env.server()->tcpServer()->isListening());
    EXPECT_TRUE(env.server()->localServer()->isListening());
    EXPECT_TRUE(log.contains("cannot listen"));
}

// Whatever part of the channel another program holds is named, with what is left to this one.
TEST(CommandServer, SaysWhichPartOfTheChannelIsTaken)
{
    // Each part is a text that must occur in the message; %1 stands for the port and %2 for the
    // socket name. With both taken, the message joins them and ends by saying that no commands
    // arrive.
    const struct {
        bool tcpTaken, localTaken;
        QStringList parts;
    } cases[] = {
        {false, false, {}},
        {true, false, {"Command channel taken: TCP port %1 on 127.0.0.1 (in use by another program)",
                       "commands reach this window over the local socket only"}},
        {false, true, {"Command channel taken: local socket \"%2\" (in use by another program)",
                       "commands reach this window over TCP only"}},
        {true, true, {"TCP port %1", ", local socket \"%2\"", "this window takes no commands"}},
    };
    int iOffset = 43;
    for (const auto &c : cases) {
        // Every case gets its own channel, 43 to 46, so that sockets of one case cannot disturb
        // the next.
        useTestCommandChannel(iOffset++);
        QTcpServer tcp;
        QLocalServer local;
        if (c.tcpTaken)
            ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost, quiravelServerPort()));
        if (c.localTaken)
            ASSERT_TRUE(local.listen(quiravelServerSocketName()));
        quiravelLogCapture log;
        quiravelEnvironment env;
        env.server()->listen();
        const QString strText = env.server()->unavailableText();
        const std::string strCase = std::to_string(c.tcpTaken) + "/" + std::to_string(c.localTaken);
        EXPECT_EQ(strText.isEmpty(), c.parts.isEmpty()) << strCase;
        for (const QString &strPart : c.parts) {
            // replace() leaves a text without the marker as it is, whereas arg() would warn about
            // it; most parts use only one marker or none.
            const QString strExpected = QString(strPart).replace("%1", QString::number(quiravelServerPort()))
                                            .replace("%2", quiravelServerSocketName());
            EXPECT_TRUE(strText.contains(strExpected)) << strCase << ": " << strText.toStdString();
        }
        // The log and the text must agree: a line is written exactly when some part is taken.
        EXPECT_EQ(log.contains(QStringLiteral("Command channel taken")), !c.parts.isEmpty()) << strCase;
    }
    EXPECT_EQ(quiravelCommandChannelUnavailableText(QString(), QString()), QString());
}

// A QUIRAVEL_PORT that is no port is said in the log and beside what is taken: the window listens
// on 7654 instead, not where it was asked to. Port 7654 is held here, so the test never takes it
// from a window that runs on this machine.
TEST(CommandServer, SaysWhenItsPortIsNoPort)
{
    // No number at all, then the values just outside the two ends of the range 1 to 65535.
    for (const char *pPort : {"many", "0", "65536"}) {
        SCOPED_TRACE(pPort);
        useTestCommandChannel(47);
        qputenv("QUIRAVEL_PORT", pPort);
        QTcpServer holder;
        // The result is not checked, because if another program already holds the port, it is just
        // as taken and the expected message is the same.
        holder.listen(QHostAddress::LocalHost, 7654);
        quiravelLogCapture log;
        quiravelEnvironment env;
        env.server()->listen();
        const QString strProblem =
            QStringLiteral("QUIRAVEL_PORT is \"%1\", not a port from 1 to 65535: port 7654 is used instead").arg(pPort);
        // The wrong setting is named first, and what is taken follows after "; ", with the port
        // actually tried and not the one asked for.
        EXPECT_TRUE(env.server()->unavailableText().startsWith(strProblem + "; Command channel taken: TCP port 7654"))
            << env.server()->unavailableText().toStdString();
        // Both the log and the window text carry the problem, but it must be logged only once per
        // start.
        EXPECT_EQ(log.lines().filter(strProblem).size(), 1) << log.lines().join('\n').toStdString();
    }
    useTestCommandChannel(47);
}

// Only a socket file that nobody answers on is cleared before listening: a file of another kind
// with that name is kept, and a running instance keeps its socket.
TEST(CommandChannel, OnlyAStaleSocketFileIsCleared)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString strRegular = dir.filePath(QStringLiteral("regular"));
    {
        QFile file(strRegular);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    // False means the name could not be freed, here because an ordinary file has it.
    EXPECT_FALSE(quiravelFreeLocalSocketName(strRegular));
    EXPECT_TRUE(QFile::exists(strRegular));
    {
        quiravelLogCapture log;
        // Points a whole server at the same file, to show that listen() respects the refusal and
        // does not remove or overwrite the file.
        qputenv("QUIRAVEL_SOCKET", strRegular.toLocal8Bit());
        quiravelEnvironment env;
        env.server()->listen();
        EXPECT_FALSE(env.server()->localServer()->isListening());
        EXPECT_TRUE(log.contains("the name is in use"));
        QFile file(strRegular);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("keep me"));
    }
    // A bare name is placed in the temporary folder; cleanPath() evens out a trailing slash there.
    EXPECT_EQ(quiravelLocalSocketPath(QStringLiteral("name")), QDir::cleanPath(QDir::tempPath()) + "/name");

    // A socket bound and closed without unlinking, as a crashed run leaves it.
    const QString strStale = dir.filePath(QStringLiteral("stale"));
    // Plain system calls are used because QLocalServer removes its socket file when it closes,
    // which would leave nothing stale to test.
    const int iSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(iSocket, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(strStale);
    // sun_path is a small fixed array, and a long temporary folder could exceed it. Strictly less
    // leaves room for the terminating zero, which the zeroed structure supplies.
    ASSERT_LT(size_t(path.size()), sizeof(address.sun_path));
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(iSocket, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(iSocket);
    // bind() created the file and close() does not delete it, so the name exists although nobody
    // answers on it.
    ASSERT_TRUE(QFileInfo::exists(strStale));
    EXPECT_TRUE(quiravelFreeLocalSocketName(strStale));
    EXPECT_FALSE(QFileInfo::exists(strStale));

    // A second instance leaves the first one's socket alone and says so.
    useTestCommandChannel(42);
    quiravelEnvironment first;
    first.server()->listen();
    ASSERT_TRUE(first.server()->localServer()->isListening());
    {
        quiravelLogCapture log;
        quiravelEnvironment second;
        second.server()->listen();
        EXPECT_FALSE(second.server()->localServer()->isListening());
        EXPECT_TRUE(log.contains("cannot listen on the local socket"));
    }
    // The second instance is destroyed by now, so a successful connection shows that neither its
    // start nor its end removed the first one's socket.
    QLocalSocket client;
    client.connectToServer(quiravelServerSocketName());
    EXPECT_TRUE(client.waitForConnected(2000));
}
