#pragma once

#include <QColor>
#include <QBrush>
#include <QImage>
#include <QList>
#include <QPair>
#include <QPointF>
#include <QString>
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
};
