/*
 * Links a plug-in host to the process-wide startup object, which makes the main window, carries
 * commands to the server and is torn down with the plug-in.
 */
#include "app/quiravelLibraryPlugin.h"
#include "app/quiravelServer.h"
#include "app/quiravelStartup.h"
#include "data/quiravelEnvironment.h"

#include <QCoreApplication>
#include <QMainWindow>

quiravelLibraryPlugin::~quiravelLibraryPlugin()
{
    // Once the application object is gone, the teardown is skipped.
    if (QCoreApplication::instance())
        quiravelProcessStartup().tearDown();
}

QMainWindow *quiravelLibraryPlugin::mainWindow()
{
    // The host passes both paths as properties, to be set before this call; an unset one arrives
    // as an empty string.
    return quiravelProcessStartup().mainWindow(property("settings_path").toString(),
                                               property("load_path").toString());
}

QString quiravelLibraryPlugin::executeCommand(const QString &strLine)
{
    quiravelEnvironment *pEnvironment = quiravelProcessStartup().environment();
    // Only a started application carries out commands, as only it listens.
    if (!pEnvironment || !quiravelProcessStartup().isStarted())
        return QStringLiteral("[error] not started");
    return pEnvironment->server()->executeLine(strLine);
}

// The text the host's loader checks, for this build's Qt.
extern "C" Q_DECL_EXPORT const char *qt_plugin_query_verification_data()
{
    // Static, so the returned pointer stays valid after the call.
    static const QByteArray text = QByteArray("pattern=QT_PLUGIN_VERIFICATION_DATA\nversion=") + QT_VERSION_STR +
                                   "\ndebug=false\nbuildkey=" + QSysInfo::buildAbi().toLatin1() + " release full-config";
    return text.constData();
}
