#pragma once

#include <QGraphicsItem>
#include <QGraphicsLayoutItem>
#include <QList>
#include <QObject>
#include <QRectF>

class quiravelEnvironment;
struct quiravelCacheDescription;

// Proportions of a film-strip row of width w and height h whose title is titleHeight high.
struct quiravelFilmStripMetrics
{
    qreal border = 0.0; // height of the top and bottom borders
    qreal pitch = 0.0;  // spacing of the sprocket holes
    int thumbnail = 0;  // side of one square thumbnail; <= 0 leaves no room for any
};
quiravelFilmStripMetrics filmStripMetrics(qreal w, qreal h, qreal titleHeight);
// Horizontal centres of the thumbnails of a row starting at x; the last may run past the row.
QList<qreal> filmStripThumbnailCentres(qreal x, qreal w, const quiravelFilmStripMetrics &metrics);
// Left edges of the sprocket holes of a row starting at x.
QList<qreal> filmStripHoleLefts(qreal x, qreal w, qreal pitch);
// A top hole at x is left out where it would come within one pitch of the title box.
bool filmStripTopHoleShown(qreal x, qreal pitch, const QRectF &title);
// The frame of the run shown by a thumbnail centred at offset cx of a row w wide: times spread
// evenly from start to end, clamped to the run; -1 for a run without frames.
int filmStripThumbnailFrame(qreal cx, qreal w, const quiravelCacheDescription &description);
// The weight control of a row in the blend: a bar in its bottom border (empty when the border
// is too low for one).
QRectF filmStripWeightBar(const QRectF &row, const quiravelFilmStripMetrics &metrics);
// The weight a press at x on the bar sets: the bar's fraction, in hundredths, at least 0.01 so
// that a run in the blend never drops out of it unseen.
double filmStripWeightAt(const QRectF &bar, qreal x);
// "weight 0.50 · 33 %": the run's weight and its share of the blend.
QString filmStripWeightText(double dWeight, double dSum);

// One row of the run list: a film strip with the run's name in its top border and thumbnails
// of the current channel over the run's time; a selected row is tinted and outlined.
class quiravelGraphicsSequenceItem : public QObject, public QGraphicsItem, public QGraphicsLayoutItem
{
    Q_OBJECT
    Q_INTERFACES(QGraphicsItem QGraphicsLayoutItem)

public:
    enum { Type = QGraphicsItem::UserType + 2 };

    quiravelGraphicsSequenceItem(quiravelEnvironment *pEnvironment, int iSequenceIndex);

    quiravelEnvironment *getEnvironment() const { return m_pEnvironment; }
    int getSequenceIndex() const { return m_iSequenceIndex; }

    QRectF boundingRect() const override;
    void paint(QPainter *pPainter, const QStyleOptionGraphicsItem *pOption, QWidget *pWidget = nullptr) override;
    int type() const override { return Type; }

    void setGeometry(const QRectF &rect) override;

    // Where the weight control was drawn last, in item coordinates; empty while the row is not
    // in the blend (or was not painted yet).
    QRectF weightBarRect() const { return m_rectWeightBar; }

protected:
    QSizeF sizeHint(Qt::SizeHint which, const QSizeF &constraint = QSizeF()) const override;

private:
    quiravelEnvironment *m_pEnvironment;
    int m_iSequenceIndex;
    QRectF m_rectGeometry;
    QRectF m_rectWeightBar;
};
