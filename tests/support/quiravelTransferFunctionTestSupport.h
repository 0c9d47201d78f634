#pragma once

#include <QColor>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QStringList>
#include <ostream>

class QWidget;
class quiravelHoverPoints;

// Answers every modal colour dialog that opens while it lives: notes the colour it opened
// with, picks the given colour in it, then accepts or cancels it.
class quiravelColorDialogAnswer
{
public:
    quiravelColorDialogAnswer(const QColor &colorPick, bool bAccept);
    ~quiravelColorDialogAnswer();
    int answered() const;
    QList<QColor> startColors() const;

private:
    struct Private;
    Private *d;
};

// Records the signals of a point editor by name, with their index argument, in emission order.
class quiravelHoverPointsSignals
{
public:
    explicit quiravelHoverPointsSignals(quiravelHoverPoints *pEditor);
    QStringList take();

private:
    QStringList m_listNames;
};

// The pixel of a normalised position in a widget, as the editors map it.
QPoint hoverPixel(const QWidget *pWidget, const QPointF &position);

// Readable texts, points and colours in test failure messages.
inline void PrintTo(const QString &str, std::ostream *pStream)
{
    *pStream << '"' << str.toStdString() << '"';
}
inline void PrintTo(const QPointF &point, std::ostream *pStream)
{
    *pStream << '(' << point.x() << ", " << point.y() << ')';
}
inline void PrintTo(const QColor &color, std::ostream *pStream)
{
    *pStream << "rgba(" << color.red() << ", " << color.green() << ", " << color.blue() << ", " << color.alpha() << ')';
}
