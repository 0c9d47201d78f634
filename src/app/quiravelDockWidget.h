#pragma once

#include <QDockWidget>

// The docks of the main window, with a fixed title font.
class quiravelDockWidget : public QDockWidget
{
    Q_OBJECT

public:
    // The parent is the process-wide main window.
    quiravelDockWidget(const QString &title, Qt::WindowFlags flags);
};
