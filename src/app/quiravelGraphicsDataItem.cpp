/*
 * Paints the thumbnail of a single volume in a square one time step wide, using the geometry
 * helpers of the cluster items. An invalid index or a missing thumbnail leaves the item blank.
 */
#include "app/quiravelGraphicsDataItem.h"

#include "app/quiravelGraphicsClusterItem.h"
#include "data/quiravelDataModel.h"
#include "render/quiravelDataPreviewer.h"
#include "data/quiravelEnvironment.h"

#include <QPainter>

quiravelGraphicsDataItem::quiravelGraphicsDataItem(quiravelEnvironment *pEnvironment, const quiravelDataIndex &index,
                                                   QGraphicsItem *pParent)
    : QObject(nullptr), QGraphicsItem(pParent), m_pEnvironment(pEnvironment), m_index(index)
{
    setFlags(ItemIsFocusable | ItemIsSelectable);
}

QRectF quiravelGraphicsDataItem::boundingRect() const
{
    // The square is as large as that of a cluster item covering a single frame.
    const qreal fStep = clusterViewStep(m_pEnvironment->dataModel()->ensemble());
    return QRectF(0.0, 0.0, fStep, fStep);
}

void quiravelGraphicsDataItem::paint(QPainter *pPainter, const QStyleOptionGraphicsItem *, QWidget *)
{
    if (!m_pEnvironment->dataModel()->isValid(m_index))
        return;
    const QPixmap pixmap = m_pEnvironment->dataPreviewer()->preview(m_index);
    if (pixmap.isNull())
        return;
    pPainter->setOpacity(1.0);
    // With a step of 10 the picture fills an 8 by 8 square that starts at (1, 1).
    pPainter->drawPixmap(itemInnerRect(boundingRect()), pixmap, QRectF(pixmap.rect()));
}
