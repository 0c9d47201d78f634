/*
 * Draws a see-through black square whose size follows the cluster view's step for the current
 * ensemble, so the item needs an environment with a data model.
 */
#include "app/quiravelGraphicsKeyframeItem.h"

#include "app/quiravelGraphicsClusterItem.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"

#include <QPainter>

quiravelGraphicsKeyframeItem::quiravelGraphicsKeyframeItem(quiravelEnvironment *pEnvironment)
    : QObject(nullptr), QGraphicsItem(nullptr), m_pEnvironment(pEnvironment)
{
}

QRectF quiravelGraphicsKeyframeItem::boundingRect() const
{
    const qreal fStep = clusterViewStep(m_pEnvironment->dataModel()->ensemble());
    return QRectF(0.0, 0.0, fStep, fStep);
}

void quiravelGraphicsKeyframeItem::paint(QPainter *pPainter, const QStyleOptionGraphicsItem *, QWidget *)
{
    const QRectF rect = boundingRect();
    // The outline scales with the square: a step of 50 gives d = 10 and a pen 7.5 wide.
    const qreal d = rect.width() / 5.0;
    pPainter->setOpacity(2.0 / 3.0);
    pPainter->setBrush(QBrush(Qt::black));
    pPainter->setPen(QPen(QBrush(Qt::black), d * 0.75, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    pPainter->drawRoundedRect(itemInnerRect(rect), 15.0, 15.0, Qt::RelativeSize);
}
