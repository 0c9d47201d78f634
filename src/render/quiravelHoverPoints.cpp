/*
 * Keeps a list of points in unit coordinates (0..1, y downwards) and lets the mouse edit them on
 * top of a widget. The free functions do the mapping, shapes, hit test and sorting; the class adds
 * the list, the held point and the signals. As an event filter it turns mouse events into list
 * changes, and on a paint event it lets the widget draw first and then adds the points. Adding,
 * moving, recolouring or removing a point emits pointsChanged, which repaints the widget. The held
 * point is recorded twice, as m_iCurrentIndex and as its selected flag, and the flag finds it
 * again after a sort.
 */
#include "render/quiravelHoverPoints.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <algorithm>

// Clamps first, then applies the locks: (1.4, 0.3) with LockToVerticalCenter becomes (1.0, 0.5).
QPointF constrainedHoverPosition(const QPointF &position, unsigned int uiLockFlags)
{
    double dX = qBound(0.0, position.x(), 1.0);
    double dY = qBound(0.0, position.y(), 1.0);
    // The tests run in order and a later one wins: left and right together give 1.0, and the
    // centre lock overrides both. The vertical locks work the same way.
    if (uiLockFlags & quiravelHoverPoint::LockToLeft)
        dX = 0.0;
    if (uiLockFlags & quiravelHoverPoint::LockToRight)
        dX = 1.0;
    if (uiLockFlags & quiravelHoverPoint::LockToHorizontalCenter)
        dX = 0.5;
    if (uiLockFlags & quiravelHoverPoint::LockToTop)
        dY = 0.0;
    if (uiLockFlags & quiravelHoverPoint::LockToBottom)
        dY = 1.0;
    if (uiLockFlags & quiravelHoverPoint::LockToVerticalCenter)
        dY = 0.5;
    return QPointF(dX, dY);
}

// lockFlags is set in the initialiser list because setPosition() already reads it.
quiravelHoverPoint::quiravelHoverPoint(double dX, double dY, unsigned int uiLockFlags) : lockFlags(uiLockFlags)
{
    setPosition(QPointF(dX, dY));
}

// Position changes in the editor go through here, which keeps x and y in range and on their locks.
// Changing lockFlags alone moves nothing until the next call.
void quiravelHoverPoint::setPosition(const QPointF &position)
{
    const QPointF constrained = constrainedHoverPosition(position, lockFlags);
    x = constrained.x();
    y = constrained.y();
}

// Serves both painting and hit testing, so the area that reacts has the shape that is seen. Any
// number other than 0 and 1 gives the triangle, its tip at the bottom centre.
QPainterPath hoverPointShape(int iShape, const QRectF &box)
{
    QPainterPath path;
    if (iShape == 0) {
        path.addEllipse(box);
    } else if (iShape == 1) {
        path.addRect(box);
    } else {
        path.setFillRule(Qt::OddEvenFill);
        path.addPolygon(QPolygonF({box.topLeft(), box.topRight(), QPointF(box.center().x(), box.bottom())}));
        path.closeSubpath();
    }
    return path;
}

QPointF hoverPointToPixel(const QPointF &position, const QRectF &mapping)
{
    return QPointF(mapping.left() + position.x() * mapping.width(), mapping.top() + position.y() * mapping.height());
}

// The inverse of hoverPointToPixel(), without clamping: a drag beyond the edge gives values below
// 0 or above 1, which setPosition() then limits.
QPointF hoverPointFromPixel(const QPointF &pixel, const QRectF &mapping)
{
    // A collapsed widget maps everything to its origin rather than to NaN.
    const double dX = mapping.width() > 0.0 ? (pixel.x() - mapping.left()) / mapping.width() : 0.0;
    const double dY = mapping.height() > 0.0 ? (pixel.y() - mapping.top()) / mapping.height() : 0.0;
    return QPointF(dX, dY);
}

// The size is in pixels, not in unit coordinates, so points keep their size when the widget is
// resized. An 11 pixel point centred at x = 128 spans 122.5 to 133.5.
QRectF hoverPointBox(const quiravelHoverPoint &point, const QRectF &mapping)
{
    const QPointF centre = hoverPointToPixel(point.position(), mapping);
    return QRectF(centre.x() - point.size.width() / 2.0, centre.y() - point.size.height() / 2.0,
                  point.size.width(), point.size.height());
}

// Where points overlap, the lowest index is returned; -1 means that nothing was hit.
int hoverPointAt(const QList<quiravelHoverPoint> &listPoints, const QRectF &mapping, const QPointF &pixel)
{
    for (int i = 0; i < listPoints.size(); ++i) {
        const quiravelHoverPoint &point = listPoints.at(i);
        // A negative margin must not shrink a point until it can no longer be hit.
        const double dMargin = qMax(0.0, point.margin);
        // The margin counts as part of the point: size 11 with margin 2 gives a target 15 pixels
        // across.
        const QRectF box = hoverPointBox(point, mapping).adjusted(-dMargin, -dMargin, dMargin, dMargin);
        if (hoverPointShape(point.shape, box).contains(pixel))
            return i;
    }
    return -1;
}

// Expects the points in drawing order, as it joins them by index. A single point gives a path
// without a segment, so no line shows.
QPainterPath hoverConnectionPath(const QList<quiravelHoverPoint> &listPoints, const QRectF &mapping, int iConnection)
{
    QPainterPath path;
    if (listPoints.isEmpty() || iConnection == quiravelHoverPoints::NoConnection)
        return path;
    path.moveTo(hoverPointToPixel(listPoints.first().position(), mapping));
    for (int i = 1; i < listPoints.size(); ++i) {
        const QPointF p1 = hoverPointToPixel(listPoints.at(i - 1).position(), mapping);
        const QPointF p2 = hoverPointToPixel(listPoints.at(i).position(), mapping);
        if (iConnection == quiravelHoverPoints::LineConnection) {
            path.lineTo(p2);
        } else {
            // Both control points lie halfway in x, each at the height of its own end, so the
            // curve leaves and arrives horizontally and stays between the two heights. From
            // (0,100) to (40,20) they are (20,100) and (20,20).
            const double dHalf = (p2.x() - p1.x()) / 2.0;
            path.cubicTo(QPointF(p1.x() + dHalf, p1.y()), QPointF(p1.x() + dHalf, p2.y()), p2);
        }
    }
    return path;
}

// Any other order leaves the list as it is. std::sort may swap points with equal coordinates, so
// an index held across this call can name another point.
void sortHoverPoints(QList<quiravelHoverPoint> &listPoints, int iSortOrder)
{
    if (iSortOrder == quiravelHoverPoints::XSort)
        std::sort(listPoints.begin(), listPoints.end(),
                  [](const quiravelHoverPoint &a, const quiravelHoverPoint &b) { return a.x < b.x; });
    else if (iSortOrder == quiravelHoverPoints::YSort)
        std::sort(listPoints.begin(), listPoints.end(),
                  [](const quiravelHoverPoint &a, const quiravelHoverPoint &b) { return a.y < b.y; });
}

// The widget must not be null. This object has no parent, so whoever creates it also deletes it.
quiravelHoverPoints::quiravelHoverPoints(QWidget *pWidget)
    : QObject(nullptr),
      m_pWidget(pWidget),
      m_penConnection(QColor(255, 255, 255, 127), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin)
{
    m_pointTemplate.size = QSizeF(11, 11);
    m_pointTemplate.pen = QPen(QColor(255, 255, 255, 191), 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    m_pointTemplate.brush = QBrush(QColor(191, 191, 191, 127), Qt::SolidPattern);
    m_pointTemplate.outerPen = QPen(QColor(0, 0, 0, 85), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    m_pointTemplate.outerBrush = QBrush(QColor(0, 0, 0, 85), Qt::SolidPattern);
    m_pointTemplate.shape = 0;
    m_pointTemplate.lockFlags = 0;
    m_pointTemplate.margin = 2.0;

    pWidget->installEventFilter(this);
    // QWidget::update has several overloads; qOverload picks the one without arguments.
    connect(this, &quiravelHoverPoints::pointsChanged, pWidget, qOverload<>(&QWidget::update));
}

// Read afresh on each use, so a resize needs no change to the stored points.
QRectF quiravelHoverPoints::mappingRect() const
{
    return m_pWidget ? QRectF(m_pWidget->rect()) : QRectF();
}

QPolygonF quiravelHoverPoints::points() const
{
    QPolygonF polygon;
    polygon.reserve(m_listPoints.size());
    for (const quiravelHoverPoint &point : m_listPoints)
        polygon.append(point.position());
    return polygon;
}

// The look is carried over by index, not by position: with 3 points present and 5 given, the first
// three keep theirs and the last two copy the template. A shorter list drops the points at the
// end.
void quiravelHoverPoints::setPoints(const QPolygonF &points)
{
    QList<quiravelHoverPoint> listPoints;
    listPoints.reserve(points.size());
    for (int i = 0; i < points.size(); ++i) {
        // Points that exist keep their look; only the extra ones come from the template.
        quiravelHoverPoint point = i < m_listPoints.size() ? m_listPoints.at(i) : m_pointTemplate;
        if (i >= m_listPoints.size())
            point.selected = false;
        point.setPosition(points.at(i));
        listPoints.append(point);
    }
    m_listPoints = listPoints;
    sortPoints();
    emit pointsChanged();
}

// The index may be out of date afterwards, because sorting can move the point; only the selected
// one is followed.
void quiravelHoverPoints::movePoint(int iIndex, const QPointF &position)
{
    if (iIndex < 0 || iIndex >= m_listPoints.size())
        return;
    m_listPoints[iIndex].setPosition(position);
    sortPoints();
    emit pointsChanged();
}

void quiravelHoverPoints::setPointBrush(int iIndex, const QBrush &brush)
{
    if (iIndex < 0 || iIndex >= m_listPoints.size())
        return;
    m_listPoints[iIndex].brush = brush;
    emit pointsChanged();
}

// Clears the old flag before setting the new one, so that a sort finds a single selected point. -1
// releases the point.
void quiravelHoverPoints::setCurrentIndex(int iIndex)
{
    if (m_iCurrentIndex >= 0 && m_iCurrentIndex < m_listPoints.size())
        m_listPoints[m_iCurrentIndex].selected = false;
    if (iIndex >= 0 && iIndex < m_listPoints.size())
        m_listPoints[iIndex].selected = true;
    m_iCurrentIndex = iIndex;
}

void quiravelHoverPoints::sortPoints()
{
    sortHoverPoints(m_listPoints, m_iSortOrder);
    if (m_iCurrentIndex == -1)
        return;
    // The dragged point may have passed a neighbour: follow it to its new place.
    for (int i = 0; i < m_listPoints.size(); ++i) {
        // Dragging index 1 of 0.2, 0.5, 0.8 to 0.9 gives 0.2, 0.8, 0.9 and current index 2, so the
        // next mouse move still moves the same point.
        if (m_listPoints.at(i).selected) {
            m_iCurrentIndex = i;
            return;
        }
    }
}

int quiravelHoverPoints::pointAt(const QPointF &pixel) const
{
    return hoverPointAt(m_listPoints, mappingRect(), pixel);
}

// Returning true keeps the event from the widget, false passes it on. A disabled widget gets its
// mouse events itself, and the points cannot be edited.
bool quiravelHoverPoints::eventFilter(QObject *pObject, QEvent *pEvent)
{
    if (!m_pWidget || pObject != m_pWidget)
        return false;
    switch (pEvent->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
        if (!m_pWidget->isEnabled())
            return false;
        return mouseEvent(pEvent);
    case QEvent::Paint: {
        // Let the widget paint itself first; the cleared reference keeps us out of that round.
        QWidget *pWidget = m_pWidget;
        m_pWidget = nullptr;
        // This passes through the filter again, where the null pointer lets the event reach the
        // widget; otherwise the call would repeat without end.
        QApplication::sendEvent(pWidget, pEvent);
        m_pWidget = pWidget;
        paintPoints();
        // The widget has had the event already and must not paint again over the points.
        return true;
    }
    default:
        return false;
    }
}

bool quiravelHoverPoints::mouseEvent(QEvent *pEvent)
{
    // The cast holds because eventFilter() sends only the four mouse event types here.
    const auto *pMouse = static_cast<QMouseEvent *>(pEvent);
    const QPointF pixel = pMouse->position();
    switch (pEvent->type()) {
    case QEvent::MouseButtonPress: {
        const int iIndex = pointAt(pixel);
        if (pMouse->button() == Qt::LeftButton) {
            if (iIndex >= 0)
                setCurrentIndex(iIndex);
            // Sent with -1 for a press beside the points as well, which lets a listener clear what
            // it shows.
            emit pointSingleClick(iIndex);
            emit alphaSingleClick(iIndex);
        } else if (pMouse->button() == Qt::RightButton) {
            if (iIndex >= 0)
                removePoint(iIndex);
            else
                addPoint(pixel);
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        // The release of any button ends a drag.
        setCurrentIndex(-1);
        break;
    case QEvent::MouseButtonDblClick:
        // Selects nothing, so moving the mouse after a double click does not drag the point.
        if (pMouse->button() == Qt::LeftButton) {
            const int iIndex = pointAt(pixel);
            if (iIndex >= 0)
                emit pointDoubleClicked(iIndex);
        }
        break;
    case QEvent::MouseMove:
        if (m_iCurrentIndex >= 0)
            movePoint(m_iCurrentIndex, hoverPointFromPixel(pixel, mappingRect()));
        break;
    default:
        break;
    }
    return true;
}

void quiravelHoverPoints::addPoint(const QPointF &pixel)
{
    quiravelHoverPoint point = m_pointTemplate;
    point.selected = false;
    point.setPosition(hoverPointFromPixel(pixel, mappingRect()));
    m_listPoints.append(point);
    // Selecting the new point lets sortPoints() report where it lands: 0.3 added to 0.1, 0.5, 0.9
    // is appended as index 3 and ends up as index 1.
    setCurrentIndex(m_listPoints.size() - 1);
    sortPoints();
    const int iIndex = m_iCurrentIndex;
    // Released before the signals go out, so listeners see no held point and no drag begins. A
    // drag under way with another point ends here too.
    setCurrentIndex(-1);
    // Comes before pointsChanged so that a listener can finish the new point, for instance its
    // brush, first.
    emit pointAdded(iIndex);
    emit pointsChanged();
    emit pointAlphaAdded(iIndex);
}

// The index must be valid, as there is no check here. Removing index 1 while index 3 is held
// leaves the held point at index 2.
void quiravelHoverPoints::removePoint(int iIndex)
{
    // Has to happen before the removal, while the index still names the point whose flag is
    // cleared.
    if (iIndex == m_iCurrentIndex)
        setCurrentIndex(-1);
    m_listPoints.removeAt(iIndex);
    // A drag of another point goes on with that point, not with its new neighbour.
    if (m_iCurrentIndex > iIndex)
        --m_iCurrentIndex;
    // Carries the index the point had before it was removed; the list no longer holds it.
    emit pointRemoved(iIndex);
    emit pointsChanged();
    emit pointSingleClick(-1);
    emit pointAlphaRemoved();
}

void quiravelHoverPoints::paintPoints()
{
    QPainter painter(m_pWidget);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF mapping = mappingRect();

    // Drawn before the points, so that they cover the line.
    if (!m_listPoints.isEmpty() && m_iConnection != NoConnection && m_penConnection.style() != Qt::NoPen) {
        painter.setPen(m_penConnection);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(hoverConnectionPath(m_listPoints, mapping, m_iConnection));
    }

    for (const quiravelHoverPoint &point : m_listPoints) {
        const QRectF box = hoverPointBox(point, mapping);
        // The margin is painted first as a larger shape; the point on top leaves it visible as a
        // rim.
        if (point.margin > 0.0) {
            painter.setPen(point.outerPen);
            painter.setBrush(point.outerBrush);
            painter.drawPath(hoverPointShape(point.shape, box.adjusted(-point.margin, -point.margin, point.margin,
                                                                        point.margin)));
        }
        painter.setPen(point.pen);
        painter.setBrush(point.brush);
        painter.drawPath(hoverPointShape(point.shape, box));
    }

    // A half-transparent white layer over widget and points shows that editing is off.
    if (!m_pWidget->isEnabled())
        painter.fillRect(mapping, QColor(255, 255, 255, 128));
}
