// quiravel-host: loads the quiravel plug-in, hands it the project's paths, shows its window.
#include "app/quiravelLibrary.h"
#include "quiravelCommandLine.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLocalSocket>
#include <QMainWindow>
#include <QPluginLoader>
#include <QTimer>

#include <cstdio>

namespace {

QString defaultPluginPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libquiravel.so"));
}

QString socketName()
{
    const QString strName = qEnvironmentVariable("QUIRAVEL_SOCKET");
    return strName.isEmpty() ? QStringLiteral("quiravel") : strName;
}

// Sends "load" to our own command channel, as another program would.
void sendLoad()
{
    auto *pSocket = new QLocalSocket(qApp);
    QObject::connect(pSocket, &QLocalSocket::connected, pSocket, [pSocket] { pSocket->write("load\n"); });
    QObject::connect(pSocket, &QLocalSocket::readyRead, pSocket, [pSocket] {
        if (!pSocket->canReadLine())
            return;
        const QByteArray reply = pSocket->readLine().trimmed();
        std::fprintf(stderr, "quiravel-host: load answered %s\n", reply.constData());
        pSocket->disconnectFromServer();
        pSocket->deleteLater();
    });
    QObject::connect(pSocket, &QLocalSocket::errorOccurred, pSocket, [pSocket] {
        std::fprintf(stderr, "quiravel-host: cannot send load: %s\n", qPrintable(pSocket->errorString()));
        pSocket->deleteLater();
    });
    pSocket->connectToServer(socketName());
}

// QGuiApplication takes "-plugin" for itself, so ours is taken out before it sees argv.
QString takePluginArgument(int &argc, char **argv)
{
    QString strPath;
    int iOut = 1;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if ((arg == "--plugin" || arg == "-plugin") && i + 1 < argc) {
            strPath = QString::fromLocal8Bit(argv[++i]);
        } else if (arg.startsWith("--plugin=")) {
            strPath = QString::fromLocal8Bit(arg.mid(9));
        } else {
            argv[iOut++] = argv[i];
        }
    }
    argc = iOut;
    argv[argc] = nullptr;
    return strPath;
}

} // namespace

int main(int argc, char **argv)
{
    QString strPluginPath = takePluginArgument(argc, argv);

    // Read before the application exists: its platform plug-in needs a display, --help does not.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Loads the quiravel plug-in and shows its main window."));
    // Listed for --help only; the value was taken out of argv above.
    const QCommandLineOption pluginOption(QStringLiteral("plugin"),
                                          QStringLiteral("Plug-in module to load (default: beside this program)."),
                                          QStringLiteral("PATH"));
    const QCommandLineOption settingsOption(QStringLiteral("settings"), QStringLiteral("Project settings file."),
                                            QStringLiteral("FILE"));
    const QCommandLineOption loadOption(QStringLiteral("load"), QStringLiteral("Data folder that \"load\" loads."),
                                        QStringLiteral("DIR"));
    const QCommandLineOption sendLoadOption(QStringLiteral("send-load"),
                                            QStringLiteral("Send \"load\" once the window is shown."));
    parser.addOptions({pluginOption, settingsOption, loadOption, sendLoadOption});
    quiravelCommandLine commandLine(parser);
    commandLine.setMaxPositional(-1);
    commandLine.passQtGuiOptions();
    commandLine.read(argc, argv);

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quiravel"));
    if (strPluginPath.isEmpty())
        strPluginPath = defaultPluginPath();

    QPluginLoader loader(strPluginPath);
    QObject *pPlugin = loader.instance();
    if (!pPlugin) {
        std::fprintf(stderr, "quiravel-host: %s\n", qPrintable(loader.errorString()));
        return 2;
    }
    auto *pLibrary = qobject_cast<quiravelLibrary *>(pPlugin);
    if (!pLibrary) {
        std::fprintf(stderr, "quiravel-host: %s is not a quiravel plug-in\n", qPrintable(loader.fileName()));
        return 2;
    }

    pPlugin->setProperty("settings_path", parser.value(settingsOption));
    // Absolute, as the plug-in makes the data folder the current directory on every load.
    const QString strLoadPath = parser.value(loadOption);
    pPlugin->setProperty("load_path", strLoadPath.isEmpty() ? strLoadPath : QDir(strLoadPath).absolutePath());
    QMainWindow *pWindow = pLibrary->mainWindow();
    if (!pWindow) {
        // What was built before the failure goes while the application still exists.
        delete pPlugin;
        return 1;
    }
    pWindow->show();
    if (parser.isSet(sendLoadOption))
        QTimer::singleShot(0, &app, sendLoad);
    const int iResult = app.exec();
    // The plug-in has torn its objects down as the event loop ended; the object itself goes now.
    delete pPlugin;
    return iResult;
}
