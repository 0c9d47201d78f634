#include "app/quiravelGraphicsVariantsItem.h"

#include "app/quiravelGraphicsClusterItem.h"
#include "app/quiravelGraphicsDataItem.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"

#include <QEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <cmath>

qreal variantsRingRadius(qreal fStep)
{
    return std::sqrt(2.0) * 1.5 * fStep;
}

QList<QPointF> variantsRingPositions(int n, qreal fStep)
{
    QList<QPointF> listPositions;
    // The middle of the ring: halfway between the clear inner third and the rim.
    const qreal fRho = std::sqrt(2.0) * fStep;
    for (int i = 0; i < n; ++i) {
        const qreal a = (2.0 * M_PI / qreal(n)) * qreal(i) - M_PI / 2.0;
        listPositions.append(QPointF(std::cos(a) * fRho - fStep / 2.0, std::sin(a) * fRho - fStep / 2.0));
    }
    return listPositions;
}

quiravelGraphicsVariantsItem::quiravelGraphicsVariantsItem(quiravelEnvironment *pEnvironment)
    : QObject(nullptr), QGraphicsItem(nullptr), m_pEnvironment(pEnvironment)
{
    setFlags(ItemIsFocusable);
    m_pAnimation = new QPropertyAnimation(this, "opacity", this);
    m_pAnimation->setDuration(250);
}

quiravelGraphicsVariantsItem::~quiravelGraphicsVariantsItem()
{
    // The thumbnails are child items and go with this item.
    m_listItems.clear();
    m_hashItems.clear();
}

void quiravelGraphicsVariantsItem::clear()
{
    while (!m_listItems.isEmpty()) {
        quiravelGraphicsDataItem *pItem = m_listItems.takeFirst();
        m_hashItems.remove(pItem->index());
        delete pItem;
    }
}

void quiravelGraphicsVariantsItem::add(const quiravelDataIndex &index)
{
    if (m_hashItems.contains(index))
        return;
    auto *pItem = new quiravelGraphicsDataItem(m_pEnvironment, index, this);
    m_hashItems.insert(index, pItem);
    m_listItems.append(pItem);
    pItem->installSceneEventFilter(this);
    layoutRing();
}

void quiravelGraphicsVariantsItem::previewUpdated(const quiravelDataIndex &index, const QPixmap &)
{
    if (quiravelGraphicsDataItem *pItem = m_hashItems.value(index))
        pItem->update();
}

void quiravelGraphicsVariantsItem::layoutRing()
{
    const qreal fStep = clusterViewStep(m_pEnvironment->dataModel()->ensemble());
    const QList<QPointF> listPositions = variantsRingPositions(int(m_listItems.size()), fStep);
    for (int i = 0; i < m_listItems.size(); ++i)
        m_listItems.at(i)->setPos(listPositions.at(i));
}

QRectF quiravelGraphicsVariantsItem::boundingRect() const
{
    const qreal r = variantsRingRadius(clusterViewStep(m_pEnvironment->dataModel()->ensemble()));
    return QRectF(-r, -r, 2.0 * r, 2.0 * r);
}

void quiravelGraphicsVariantsItem::paint(QPainter *pPainter, const QStyleOptionGraphicsItem *, QWidget *)
{
    const qreal r = variantsRingRadius(clusterViewStep(m_pEnvironment->dataModel()->ensemble()));
    QRadialGradient gradient(QPointF(0.0, 0.0), r);
    gradient.setColorAt(0.33, QColor(0, 0, 0, 0));
    gradient.setColorAt(0.5, QColor(0, 0, 0, 192));
    pPainter->setBrush(gradient);
    pPainter->setPen(QPen(QBrush(Qt::white), 0.0));
    pPainter->drawEllipse(QRectF(-r, -r, 2.0 * r, 2.0 * r));
}

void quiravelGraphicsVariantsItem::fadeTo(qreal fOpacity)
{
    // A fade under way turns towards the new opacity and ends in its own time (start() leaves a
    // running animation alone) rather than starting over.
    m_pAnimation->setStartValue(opacity());
    m_pAnimation->setEndValue(fOpacity);
    m_pAnimation->start();
}

void quiravelGraphicsVariantsItem::fadeIn()
{
    fadeTo(1.0);
}

void quiravelGraphicsVariantsItem::fadeOut()
{
    fadeTo(0.0);
}

bool quiravelGraphicsVariantsItem::sceneEventFilter(QGraphicsItem *pWatched, QEvent *pEvent)
{
    if (!pWatched || pWatched->type() != quiravelGraphicsDataItem::Type)
        return false;
    if (pEvent->type() == QEvent::GraphicsSceneMousePress) {
        Q_EMIT selected(static_cast<quiravelGraphicsDataItem *>(pWatched)->index());
        // Kept accepted: the thumbnail takes the press, which must not reach the cluster item
        // underneath and pick another run.
        return true;
    }
    // The thumbnail then gets the release; swallowed, it can neither select itself (Ctrl) nor
    // clear the cluster items' selection.
    return pEvent->type() == QEvent::GraphicsSceneMouseRelease;
}

void quiravelGraphicsVariantsItem::focusOutEvent(QFocusEvent *pEvent)
{
    fadeOut();
    QGraphicsItem::focusOutEvent(pEvent);
}

void quiravelGraphicsVariantsItem::hoverEnterEvent(QGraphicsSceneHoverEvent *) {}

void quiravelGraphicsVariantsItem::hoverMoveEvent(QGraphicsSceneHoverEvent *) {}

void quiravelGraphicsVariantsItem::hoverLeaveEvent(QGraphicsSceneHoverEvent *)
{
    deleteLater();
}
