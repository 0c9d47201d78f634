/*
 * Declares a scene item that keeps the index of one volume and looks up everything else through
 * the environment whenever it is measured or painted.
 */
#pragma once

#include "data/quiravelDataIndex.h"

#include <QColor>
#include <QGraphicsItem>
#include <QObject>

class quiravelEnvironment;

// One thumbnail of one volume, as the variants ring shows it.
class quiravelGraphicsDataItem : public QObject, public QGraphicsItem
{
    Q_OBJECT
    Q_INTERFACES(QGraphicsItem)

public:
    // qgraphicsitem_cast tells item classes apart by this number, so it must differ from the
    // cluster item's UserType + 1.
    enum { Type = QGraphicsItem::UserType + 3 };

    quiravelGraphicsDataItem(quiravelEnvironment *pEnvironment, const quiravelDataIndex &index,
                             QGraphicsItem *pParent = nullptr);

    quiravelEnvironment *environment() const { return m_pEnvironment; }
    const quiravelDataIndex &index() const { return m_index; }

    QRectF boundingRect() const override;
    void paint(QPainter *pPainter, const QStyleOptionGraphicsItem *pOption, QWidget *pWidget) override;
    int type() const override { return Type; }

private:
    quiravelEnvironment *m_pEnvironment;
    quiravelDataIndex m_index;
    QColor m_color;
};
