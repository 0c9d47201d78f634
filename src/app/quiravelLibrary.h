#pragma once

#include <QtPlugin>

class QMainWindow;

// The plug-in's one operation: builds the application and returns its main window, or null.
class quiravelLibrary
{
public:
    virtual ~quiravelLibrary() = default;
    virtual QMainWindow *mainWindow() = 0;
};

#define quiravelLibrary_iid "org.quiravel.quiravelLibrary/1.0"
Q_DECLARE_INTERFACE(quiravelLibrary, quiravelLibrary_iid)
