#pragma once

#include "app/quiravelLibrary.h"

#include <QObject>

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
};
