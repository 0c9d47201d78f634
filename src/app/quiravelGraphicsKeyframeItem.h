#pragma once

#include <QGraphicsItem>
#include <QObject>

class quiravelEnvironment;

// Marks a keyframe of the cluster view's animation: a black rounded square one step wide.
class quiravelGraphicsKeyframeItem : public QObject, public QGraphicsItem
{
    Q_OBJECT
    Q_INTERFACES(QGraphicsItem)

public:
    enum { Type = QGraphicsItem::UserType + 5 };

    explicit quiravelGraphicsKeyframeItem(quiravelEnvironment *pEnvironment);

    quiravelEnvironment *environment() const { return m_pEnvironment; }

    QRectF boundingRect() const override;
    void paint(QPainter *pPainter, const QStyleOptionGraphicsItem *pOption, QWidget *pWidget) override;
    int type() const override { return Type; }

private:
    quiravelEnvironment *m_pEnvironment;
};
