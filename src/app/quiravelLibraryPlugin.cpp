#include "app/quiravelLibraryPlugin.h"

QMainWindow *quiravelLibraryPlugin::mainWindow()
{
    return nullptr;
}
