#pragma once

#include <QColor>
#include <QBrush>
#include <QImage>
#include <QList>
#include <QPair>
#include <QPointF>
#include <QPolygonF>
#include <QString>
#include <QVector>
#include <QWidget>

class quiravelHoverPoints;
struct quiravelHoverPoint;

// The transfer-function editor: colour stops on a thin strip at the top, the opacity curve in
// the area below (top = opaque). It paints the colour ramp fading to transparent downwards
// over a checkerboard and reports every edit by gradientChanged().
class quiravelGradientWidget : public QWidget
{
    Q_OBJECT

public:
    explicit quiravelGradientWidget(QWidget *pParent = nullptr);
    ~quiravelGradientWidget() override;

    QSize sizeHint() const override;

    // (position, opaque colour) per stop, by position. Reading while a stop is dragged
    // reports that stop's info text.
    QList<QPair<qreal, QColor>> colorPoints();
    // (position, opacity 0..1) per point, by position; reports the dragged point's info text.
    QList<QPointF> alphaPoints();
    void setColorPoints(const QList<QPair<qreal, QColor>> &listStops);
    void setAlphaPoints(const QList<QPointF> &listPoints);

    QWidget *colorStrip() const { return m_pColorStrip; }
    QWidget *alphaArea() const { return m_pAlphaArea; }
    quiravelHoverPoints *colorEditor() const { return m_pColorEditor; }
    quiravelHoverPoints *alphaEditor() const { return m_pAlphaEditor; }

    static QString colorInfoText(int iIndex, const quiravelHoverPoint &point);
    static QString alphaInfoText(int iIndex, const quiravelHoverPoint &point);
    // The ramp of the stops over the whole size, faded to transparent down the alpha area.
    static QImage shadeImage(const QSize &size, int iStripWidth, const QRect &alphaRect, const QGradientStops &stops);
    // The outline of a histogram of heights 0..1 over the area: one step per bin, from the
    // bottom left to the bottom right.
    static QPolygonF histogramOutline(const QVector<float> &heights, const QRectF &area);

    // What the alpha area shows behind the curve: the histogram of the shown volume's values
    // (heights 0..1 per bin, across the table) and the values at the table's ends and of the data.
    const QVector<float> &histogram() const { return m_vecHistogram; }
    const QString &lowValueText() const { return m_strLowValue; }
    const QString &highValueText() const { return m_strHighValue; }
    const QString &dataRangeText() const { return m_strDataRange; }

public slots:
    // An empty histogram takes the histogram and the values away.
    void setHistogram(QVector<float> heights, double dTableLow, double dTableHigh, double dDataLow, double dDataHigh);

signals:
    void gradientChanged();
    void setInfoLabelText(QString strText);

protected slots:
    void colorPointAdded(int iIndex);
    void colorPointsChanged();
    void alphaPointsChanged();
    void colorPointClicked(int iIndex);
    void alphaPointClicked(int iIndex);
    void createInfoTextColor(int iIndex);
    void createInfoTextAlpha(int iIndex);
    void alphaPointsAdded(int iIndex);
    void alphaPointsRemoved();

protected:
    void paintEvent(QPaintEvent *pEvent) override;

private:
    QGradientStops opaqueStops() const;

    QWidget *m_pColorStrip;
    QWidget *m_pAlphaArea;
    quiravelHoverPoints *m_pColorEditor;
    quiravelHoverPoints *m_pAlphaEditor;
    QImage m_imageShade;
    QVector<float> m_vecHistogram;
    QString m_strLowValue;
    QString m_strHighValue;
    QString m_strDataRange;
};
