#pragma once

class QMainWindow;

// The process-wide main window: set by start-up, null before that and once the window is
// gone. Dock widgets take it as their parent.
QMainWindow *quiravelMainWindowPointer();
void setQuiravelMainWindowPointer(QMainWindow *window);
