#pragma once

#include "app/quiravelLibrary.h"

#include <QObject>
#include <QString>

class quiravelLibraryPlugin : public QObject, public quiravelLibrary
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID quiravelLibrary_iid)
    Q_INTERFACES(quiravelLibrary)

public:
    // A host that deletes the plug-in object (before its application ends) tears down what
    // mainWindow built.
    ~quiravelLibraryPlugin() override;
    QMainWindow *mainWindow() override;
    // Carries out one command line in this application, as its command channel would, and
    // returns the reply line; the host's own "load" goes here, never to another window.
    Q_INVOKABLE QString executeCommand(const QString &strLine);
};
