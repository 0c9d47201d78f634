/*
 * Answers modal colour dialogs and records the signals of a point editor for tests. A timer looks
 * for an open colour dialog, notes its colour and closes it; the recorder turns each signal into a
 * text that take() hands over.
 */
#include "support/quiravelTransferFunctionTestSupport.h"

#include "render/quiravelHoverPoints.h"

#include <QApplication>
#include <QColorDialog>
#include <QTimer>
#include <QWidget>

struct quiravelColorDialogAnswer::Private {
    QTimer timer;
    QList<QColor> listStart;
};

quiravelColorDialogAnswer::quiravelColorDialogAnswer(const QColor &colorPick, bool bAccept) : d(new Private)
{
    d->timer.setInterval(20);
    QObject::connect(&d->timer, &QTimer::timeout, [this, colorPick, bAccept] {
        auto *pDialog = qobject_cast<QColorDialog *>(QApplication::activeModalWidget());
        if (!pDialog)
            return;
        // Read first, since the next call overwrites the colour the dialog opened with.
        d->listStart.append(pDialog->currentColor());
        pDialog->setCurrentColor(colorPick);
        if (bAccept)
            pDialog->accept();
        else
            pDialog->reject();
    });
    d->timer.start();
}

quiravelColorDialogAnswer::~quiravelColorDialogAnswer()
{
    delete d;
}

int quiravelColorDialogAnswer::answered() const
{
    return d->listStart.size();
}

QList<QColor> quiravelColorDialogAnswer::startColors() const
{
    return d->listStart;
}

quiravelHoverPointsSignals::quiravelHoverPointsSignals(quiravelHoverPoints *pEditor)
{
    // Builds a slot that appends the name and index, such as "pointAdded(3)". It keeps the
    // recorder's address, so the recorder must outlive the editor's signals.
    auto named = [this](const char *pName) {
        return [this, pName](int i) { m_listNames.append(QStringLiteral("%1(%2)").arg(QLatin1String(pName)).arg(i)); };
    };
    using E = quiravelHoverPoints;
    QObject::connect(pEditor, &E::pointAdded, named("pointAdded"));
    QObject::connect(pEditor, &E::pointRemoved, named("pointRemoved"));
    QObject::connect(pEditor, &E::pointDoubleClicked, named("pointDoubleClicked"));
    QObject::connect(pEditor, &E::pointsChanged, [this] { m_listNames.append(QStringLiteral("pointsChanged")); });
    QObject::connect(pEditor, &E::pointSingleClick, named("pointSingleClick"));
    QObject::connect(pEditor, &E::alphaSingleClick, named("alphaSingleClick"));
    QObject::connect(pEditor, &E::pointAlphaAdded, named("pointAlphaAdded"));
    QObject::connect(pEditor, &E::pointAlphaRemoved, [this] { m_listNames.append(QStringLiteral("pointAlphaRemoved")); });
}

QStringList quiravelHoverPointsSignals::take()
{
    // Emptying the list makes each call return only the signals since the last one.
    QStringList listNames = m_listNames;
    m_listNames.clear();
    return listNames;
}

QPoint hoverPixel(const QWidget *pWidget, const QPointF &position)
{
    // Rounds to the nearest pixel: 0.5 across a width of 101 gives 51, and 1.0 gives the width
    // itself, one past the last column.
    return QPoint(qRound(position.x() * pWidget->width()), qRound(position.y() * pWidget->height()));
}
