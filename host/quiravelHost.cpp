// quiravel-host: loads the quiravel plug-in, hands it the project's paths, shows its window.
#include "app/quiravelLibrary.h"
#include "quiravelCommandLine.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QMainWindow>
#include <QMetaObject>
#include <QPluginLoader>
#include <QTimer>

#include <cstdio>

namespace {

QString defaultPluginPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libquiravel.so"));
}

// Carries out "load" in this window's own plug-in, as a command from another program would be.
// Never over the command channel: when another window holds it, that window would reload.
void loadHere(QObject *pPlugin)
{
    QString strReply;
    if (!QMetaObject::invokeMethod(pPlugin, "executeCommand", Qt::DirectConnection, Q_RETURN_ARG(QString, strReply),
                                   Q_ARG(QString, QStringLiteral("load")))) {
        std::fprintf(stderr, "quiravel-host: cannot load: the plug-in takes no commands from its host\n");
        return;
    }
    std::fprintf(stderr, "quiravel-host: load answered %s\n", qPrintable(strReply));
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
                                            QStringLiteral("Carry out \"load\" in this window once it is shown."));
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
        QTimer::singleShot(0, &app, [pPlugin] { loadHere(pPlugin); });
    const int iResult = app.exec();
    // The plug-in has torn its objects down as the event loop ended; the object itself goes now.
    delete pPlugin;
    return iResult;
}
