#pragma once

#include "data/quiravelDataIndex.h"

#include <QColor>
#include <QGraphicsItem>
#include <QObject>
#include <QRectF>

class quiravelEnvironment;
struct quiravelDataEnsemble;

// Geometry shared by the cluster view's items, in scene units (the ensemble's time units).
// The ensemble's time step as the items' unit length; 0 when no run has frames.
qreal clusterViewStep(const quiravelDataEnsemble &ensemble);
// A cluster item's square: one window of frames iFirst .. iLast wide.
QRectF clusterItemRect(qreal fStep, int iFirst, int iLast);
// The painted square inside an item's rectangle: inset by a tenth of the width on every side.
QRectF itemInnerRect(const QRectF &rect);

// One cluster in one time window: a rounded square in the cluster's colour with the thumbnail
// of the window's most typical volume.
class quiravelGraphicsClusterItem : public QObject, public QGraphicsItem
{
    Q_OBJECT
    Q_INTERFACES(QGraphicsItem)

public:
    enum { Type = QGraphicsItem::UserType + 1 };

    quiravelGraphicsClusterItem(quiravelEnvironment *pEnvironment, int iCluster, int iFirstFrame, int iLastFrame);

    quiravelEnvironment *environment() const { return m_pEnvironment; }
    int cluster() const { return m_iCluster; }
    int firstFrame() const { return m_iFirstFrame; }
    int lastFrame() const { return m_iLastFrame; }
    const QColor &color() const { return m_color; }
    void setColor(const QColor &color) { m_color = color; }

    // The window's most typical valid volume, or none; what the item shows.
    quiravelDataIndex representative() const;

    QRectF boundingRect() const override;
    void paint(QPainter *pPainter, const QStyleOptionGraphicsItem *pOption, QWidget *pWidget) override;
    int type() const override { return Type; }

private:
    quiravelEnvironment *m_pEnvironment;
    int m_iCluster;
    int m_iFirstFrame;
    int m_iLastFrame;
    QColor m_color;
    mutable quiravelDataIndex m_representative;
    mutable bool m_bRepresentativeKnown = false;
};
