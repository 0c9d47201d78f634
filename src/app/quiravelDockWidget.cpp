/*
 * Builds a dock widget whose parent is the main window and whose title uses a fixed font size.
 */
#include "app/quiravelDockWidget.h"

#include "app/quiravelMainWindowPointer.h"

#include <QMainWindow>

quiravelDockWidget::quiravelDockWidget(const QString &title, Qt::WindowFlags flags)
    : QDockWidget(title, quiravelMainWindowPointer(), flags)
{
    setStyleSheet(QStringLiteral("QDockWidget::title { font: 11pt;}"));
}
