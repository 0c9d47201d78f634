#pragma once

#include "data/quiravelDataIndex.h"

#include <QGraphicsItem>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPointF>

class QPropertyAnimation;
class quiravelEnvironment;
class quiravelGraphicsDataItem;

// Radius of the ring around its centre: sqrt(2) * 1.5 steps.
qreal variantsRingRadius(qreal fStep);
// Positions of n thumbnails one step wide whose centres lie evenly on the ring's middle circle
// (sqrt(2) steps out), the first straight above the centre and the others clockwise on screen.
QList<QPointF> variantsRingPositions(int n, qreal fStep);

// A translucent ring of thumbnails (the nearest variants of a cluster) that fades in and out
// and reports a press on one of its thumbnails.
class quiravelGraphicsVariantsItem : public QObject, public QGraphicsItem
{
    Q_OBJECT
    Q_INTERFACES(QGraphicsItem)
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)

public:
    enum { Type = QGraphicsItem::UserType + 4 };

    explicit quiravelGraphicsVariantsItem(quiravelEnvironment *pEnvironment);
    ~quiravelGraphicsVariantsItem() override;

    quiravelEnvironment *environment() const { return m_pEnvironment; }
    const QList<quiravelGraphicsDataItem *> &dataItems() const { return m_listItems; }
    QPropertyAnimation *fadeAnimation() const { return m_pAnimation; }

    // Removes and deletes every thumbnail.
    void clear();
    // Appends a thumbnail of the index unless the ring shows it already, and lays the ring out.
    void add(const quiravelDataIndex &index);
    // Repaints the thumbnail of the index when the ring shows it.
    void previewUpdated(const quiravelDataIndex &index, const QPixmap &pixmap);

    QRectF boundingRect() const override;
    void paint(QPainter *pPainter, const QStyleOptionGraphicsItem *pOption, QWidget *pWidget) override;
    int type() const override { return Type; }

Q_SIGNALS:
    void selected(quiravelDataIndex index);

public Q_SLOTS:
    void fadeIn();
    void fadeOut();

protected:
    bool sceneEventFilter(QGraphicsItem *pWatched, QEvent *pEvent) override;
    void focusOutEvent(QFocusEvent *pEvent) override;
    void hoverEnterEvent(QGraphicsSceneHoverEvent *pEvent) override;
    void hoverMoveEvent(QGraphicsSceneHoverEvent *pEvent) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent *pEvent) override;

private:
    void layoutRing();
    void fadeTo(qreal fOpacity);

    quiravelEnvironment *m_pEnvironment;
    QList<quiravelGraphicsDataItem *> m_listItems;
    QHash<quiravelDataIndex, quiravelGraphicsDataItem *> m_hashItems;
    QPropertyAnimation *m_pAnimation;
};
