#pragma once

#include <QBrush>
#include <QList>
#include <QObject>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QWidget;

// Clamps a normalised position to 0..1 and applies the lock flags.
QPointF constrainedHoverPosition(const QPointF &position, unsigned int uiLockFlags);

// One editable point; positions are normalised to the edited widget (0 to 1, y downwards).
struct quiravelHoverPoint {
    // A later flag of the same axis wins over an earlier one.
    enum LockFlag : unsigned int {
        LockToLeft = 1,
        LockToRight = 2,
        LockToTop = 4,
        LockToBottom = 8,
        LockToHorizontalCenter = 16,
        LockToVerticalCenter = 32
    };

    double x = 0.0;
    double y = 0.0;
    QSizeF size = QSizeF(-1.0, -1.0);
    QPen pen;
    QBrush brush;
    QPen outerPen;
    QBrush outerBrush;
    // Extent of the outer shape beyond the inner one; 0 or less: no outer shape.
    double margin = 0.0;
    // 0 circle, 1 rectangle, anything else a downward triangle.
    int shape = 0;
    unsigned int lockFlags = 0;
    QString label;
    bool selected = false;

    quiravelHoverPoint() = default;
    quiravelHoverPoint(double dX, double dY, unsigned int uiLockFlags = 0);

    QPointF position() const { return QPointF(x, y); }
    // Every position change goes through the clamp and the locks.
    void setPosition(const QPointF &position);
};

// Outline of a shape code drawn in a box.
QPainterPath hoverPointShape(int iShape, const QRectF &box);
// The inner box of a point centred on its pixel position.
QRectF hoverPointBox(const quiravelHoverPoint &point, const QRectF &mapping);
// Pixel centre of a normalised position, and back.
QPointF hoverPointToPixel(const QPointF &position, const QRectF &mapping);
QPointF hoverPointFromPixel(const QPointF &pixel, const QRectF &mapping);
// The first point whose shape, grown by its margin, holds the pixel; -1 for none.
int hoverPointAt(const QList<quiravelHoverPoint> &listPoints, const QRectF &mapping, const QPointF &pixel);
// The path through the point centres: 0 none, 1 straight lines, 2 curves.
QPainterPath hoverConnectionPath(const QList<quiravelHoverPoint> &listPoints, const QRectF &mapping,
                                 int iConnection);
// Sorts by x (order 1) or by y (order 2); order 0 leaves the list alone.
void sortHoverPoints(QList<quiravelHoverPoint> &listPoints, int iSortOrder);

// Turns a plain widget into an editor of a short list of points by filtering its mouse and
// paint events. Right click adds or removes, left drag moves; the list stays sorted.
class quiravelHoverPoints : public QObject
{
    Q_OBJECT

public:
    enum SortOrder { NoSort = 0, XSort = 1, YSort = 2 };
    enum Connection { NoConnection = 0, LineConnection = 1, CurveConnection = 2 };

    // Not parented: whoever creates it deletes it before the widget goes.
    explicit quiravelHoverPoints(QWidget *pWidget);

    bool eventFilter(QObject *pObject, QEvent *pEvent) override;

    QWidget *widget() const { return m_pWidget; }
    QRectF mappingRect() const;

    QPolygonF points() const;
    const QList<quiravelHoverPoint> &hoverPoints() const { return m_listPoints; }
    int currentIndex() const { return m_iCurrentIndex; }

    int sortOrder() const { return m_iSortOrder; }
    void setSortOrder(int iSortOrder) { m_iSortOrder = iSortOrder; }
    int connection() const { return m_iConnection; }
    void setConnection(int iConnection) { m_iConnection = iConnection; }
    const QPen &connectionPen() const { return m_penConnection; }
    void setConnectionPen(const QPen &pen) { m_penConnection = pen; }
    // What a point added by the user or by a longer list starts with (its position aside).
    const quiravelHoverPoint &pointTemplate() const { return m_pointTemplate; }
    void setPointTemplate(const quiravelHoverPoint &point) { m_pointTemplate = point; }

    void setPoints(const QPolygonF &points);
    void movePoint(int iIndex, const QPointF &position);
    void setPointBrush(int iIndex, const QBrush &brush);
    void setCurrentIndex(int iIndex);
    void sortPoints();
    int pointAt(const QPointF &pixel) const;

signals:
    void pointAdded(int index);
    void pointRemoved(int index);
    void pointDoubleClicked(int index);
    void pointsChanged();
    void pointSingleClick(int index);
    void alphaSingleClick(int index);
    void pointAlphaAdded(int index);
    void pointAlphaRemoved();

private:
    bool mouseEvent(QEvent *pEvent);
    void addPoint(const QPointF &pixel);
    void removePoint(int iIndex);
    void paintPoints();

    QWidget *m_pWidget;
    int m_iCurrentIndex = -1;
    int m_iSortOrder = XSort;
    int m_iConnection = CurveConnection;
    QPen m_penConnection;
    QList<quiravelHoverPoint> m_listPoints;
    quiravelHoverPoint m_pointTemplate;
};
