/*
 * Keeps the main window in one function-local guarded pointer, which turns null by itself when the
 * window is destroyed.
 */
#include "app/quiravelMainWindowPointer.h"

#include <QMainWindow>
#include <QPointer>

namespace {

QPointer<QMainWindow> &mainWindowPointer()
{
    static QPointer<QMainWindow> window;
    return window;
}

} // namespace

QMainWindow *quiravelMainWindowPointer()
{
    return mainWindowPointer().data();
}

void setQuiravelMainWindowPointer(QMainWindow *window)
{
    mainWindowPointer() = window;
}
