#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

class QGraphicsItem;
class QGraphicsView;

// Where a popup of the given frame size goes for an item rectangle inside a view rectangle (all
// in one coordinate system). side picks the item's corner that anchors it (0 top-left,
// 1 top-right, 2 bottom-left, 3 bottom-right); anchor bit 0x1 puts the popup left of that point
// and bit 0x40 above it; clamp bits 0x1, 0x2, 0x20, 0x40 keep it inside the view at the left,
// right, top and bottom.
QPoint itemPopupPosition(const QRect &recView, const QRect &recItem, const QSize &frameSize, int iSide,
                         int iAnchorFlags, int iClampFlags);

// A small frameless glass tool window that sits next to a graphics item and fades in and out.
// It follows its owner's window when that moves and goes when the owner goes.
class quiravelGraphicsItemPopup : public QWidget
{
    Q_OBJECT

public:
    explicit quiravelGraphicsItemPopup(QWidget *pOwner);

    QWidget *owner() const { return m_pOwner; }
    int side() const { return m_iSide; }
    void setSide(int iSide) { m_iSide = iSide; }
    int anchorFlags() const { return m_iAnchorFlags; }
    void setAnchorFlags(int iFlags) { m_iAnchorFlags = iFlags; }
    int clampFlags() const { return m_iClampFlags; }
    void setClampFlags(int iFlags) { m_iClampFlags = iFlags; }

    bool eventFilter(QObject *pWatched, QEvent *pEvent) override;

public Q_SLOTS:
    void fadeIn();
    void fadeOut();
    void moveTo(QRect recView, QRect recItem, bool bAnimate);
    void moveTo(QRect recView, QRect recItem);
    void moveTo(QGraphicsView *pView, QGraphicsItem *pItem, bool bAnimate);
    void moveTo(QGraphicsView *pView, QGraphicsItem *pItem);

private:
    QPointer<QWidget> m_pOwner;
    int m_iSide = 0;
    int m_iAnchorFlags = 0x22;
    int m_iClampFlags = 0x60;
};
