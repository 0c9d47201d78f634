/*
 * Places a tool window beside a graphics item and animates its opacity and position. The moveTo
 * overloads narrow down to one: a view and an item are turned into screen rectangles,
 * itemPopupPosition picks the corner and clamps it, and the window then jumps or glides there.
 * Between such calls an event filter on the owner's top-level window carries the popup along when
 * that window moves.
 */
#include "quiravelGraphicsItemPopup.h"

#include "app/quiravelWindowNotifier.h"

#include <QEvent>
#include <QGraphicsItem>
#include <QGraphicsView>
#include <QMoveEvent>
#include <QPropertyAnimation>

QPoint itemPopupPosition(const QRect &recView, const QRect &recItem, const QSize &frameSize, int iSide,
                         int iAnchorFlags, int iClampFlags)
{
    const int w = frameSize.width();
    const int h = frameSize.height();
    // QRect's right() and bottom() are the last pixels inside, so an item at x = 100 with a width
    // of 50 has its right corners at x = 149.
    QPoint p;
    switch (iSide) {
    case 1:
        p = recItem.topRight();
        break;
    case 2:
        p = recItem.bottomLeft();
        break;
    case 3:
        p = recItem.bottomRight();
        break;
    default:
        p = recItem.topLeft();
        break;
    }
    if (iAnchorFlags & 0x1)
        p.rx() -= w;
    if (iAnchorFlags & 0x40)
        p.ry() -= h;
    if ((iClampFlags & 0x1) && p.x() < recView.left())
        p.setX(recView.left());
    if ((iClampFlags & 0x20) && p.y() < recView.top())
        p.setY(recView.top());
    // In a view from 0 to 799, a popup 200 wide at x = 700 is moved to 600 and covers 600 to 799.
    // Right and bottom are clamped last, so they win when the popup is larger than the view.
    if ((iClampFlags & 0x2) && p.x() + w > recView.right())
        p.setX(recView.right() - w + 1);
    if ((iClampFlags & 0x40) && p.y() + h > recView.bottom())
        p.setY(recView.bottom() - h + 1);
    return p;
}

quiravelGraphicsItemPopup::quiravelGraphicsItemPopup(QWidget *pOwner)
    : QWidget(nullptr, Qt::Tool)
    , m_pOwner(pOwner)
{
    if (pOwner) {
        QWidget *pTop = pOwner->window();
        // The flag has to be passed again, because setParent without flags would turn the popup
        // into a child embedded in the window.
        setParent(pTop, Qt::Tool);
        pTop->installEventFilter(this);
    }
    extendFrameIntoClientArea(this);
    enableBlurBehindWindow(this);
    m_iSide = 0;
    // Neither 0x1 nor 0x40 is set here, so the popup extends right and down from the item's
    // top-left corner. The clamp value below combines 0x20 and 0x40, top and bottom only.
    m_iAnchorFlags = 0x22;
    m_iClampFlags = 0x60;
    setWindowTitle(QString());
    if (pOwner)
        connect(pOwner, &QObject::destroyed, this, &QObject::deleteLater);
}

bool quiravelGraphicsItemPopup::eventFilter(QObject *pWatched, QEvent *pEvent)
{
    if (pEvent->type() == QEvent::Move && pWatched == parentWidget()) {
        const auto *pMove = static_cast<QMoveEvent *>(pEvent);
        // Applies the window's own shift: a move from (100, 100) to (130, 90) moves the popup by
        // (30, -10).
        move(pos() + (pMove->pos() - pMove->oldPos()));
    }
    // The event is only observed, so false lets it continue to the window.
    return false;
}

void quiravelGraphicsItemPopup::fadeIn()
{
    if (isVisible())
        return;
    // The opacity is set to zero before show(), otherwise the popup would flash up fully opaque.
    setWindowOpacity(0.0);
    show();
    auto *pAnimation = new QPropertyAnimation(this, "windowOpacity", this);
    pAnimation->setDuration(500);
    pAnimation->setStartValue(0.0);
    pAnimation->setEndValue(1.0);
    pAnimation->start(QAbstractAnimation::DeleteWhenStopped);
}

void quiravelGraphicsItemPopup::fadeOut()
{
    if (!isVisible())
        return;
    auto *pAnimation = new QPropertyAnimation(this, "windowOpacity", this);
    pAnimation->setDuration(500);
    pAnimation->setStartValue(1.0);
    pAnimation->setEndValue(0.0);
    // The window is hidden only when the animation ends, so isVisible() stays true during the
    // fade.
    connect(pAnimation, &QAbstractAnimation::finished, this, &QWidget::hide);
    pAnimation->start(QAbstractAnimation::DeleteWhenStopped);
}

void quiravelGraphicsItemPopup::moveTo(QRect recView, QRect recItem, bool bAnimate)
{
    const QPoint ptGlobal = itemPopupPosition(recView, recItem, frameGeometry().size(), m_iSide, m_iAnchorFlags,
                                              m_iClampFlags);
    // A window's position is on the screen already, even when it has a parent.
    const QPoint ptTarget = (isWindow() || !parentWidget()) ? ptGlobal : parentWidget()->mapFromGlobal(ptGlobal);
    if (ptTarget == pos())
        return;
    if (!bAnimate) {
        move(ptTarget);
        return;
    }
    auto *pAnimation = new QPropertyAnimation(this, "pos", this);
    pAnimation->setDuration(125);
    // The glide starts from the current position and takes an eighth of a second.
    pAnimation->setStartValue(pos());
    pAnimation->setEndValue(ptTarget);
    pAnimation->start(QAbstractAnimation::DeleteWhenStopped);
}

void quiravelGraphicsItemPopup::moveTo(QRect recView, QRect recItem)
{
    moveTo(recView, recItem, true);
}

void quiravelGraphicsItemPopup::moveTo(QGraphicsView *pView, QGraphicsItem *pItem, bool bAnimate)
{
    if (!pView || !pItem)
        return;
    // The view's own area on the screen.
    const QRect recView(pView->mapToGlobal(QPoint(0, 0)), pView->size());
    const QRectF rectScene = pItem->sceneBoundingRect();
    QWidget *pViewport = pView->viewport();
    // Scene coordinates map to the viewport, not to the view's frame, so the viewport does the
    // conversion to the screen.
    const QPoint ptTopLeft = pViewport->mapToGlobal(pView->mapFromScene(rectScene.topLeft()));
    const QPoint ptBottomRight = pViewport->mapToGlobal(pView->mapFromScene(rectScene.bottomRight()));
    moveTo(recView, QRect(ptTopLeft, ptBottomRight), bAnimate);
}

void quiravelGraphicsItemPopup::moveTo(QGraphicsView *pView, QGraphicsItem *pItem)
{
    moveTo(pView, pItem, true);
}
