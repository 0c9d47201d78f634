#include "support/quiravelTransferFunctionTestSupport.h"

#include "render/quiravelHoverPoints.h"

#include <QWidget>

quiravelHoverPointsSignals::quiravelHoverPointsSignals(quiravelHoverPoints *pEditor)
{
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
    QStringList listNames = m_listNames;
    m_listNames.clear();
    return listNames;
}

QPoint hoverPixel(const QWidget *pWidget, const QPointF &position)
{
    return QPoint(qRound(position.x() * pWidget->width()), qRound(position.y() * pWidget->height()));
}
