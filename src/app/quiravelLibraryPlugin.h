#pragma once

#include "app/quiravelLibrary.h"

#include <QObject>

class quiravelLibraryPlugin : public QObject, public quiravelLibrary
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID quiravelLibrary_iid)
    Q_INTERFACES(quiravelLibrary)

public:
    QMainWindow *mainWindow() override;
};
