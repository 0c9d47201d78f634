/*
 * Two point editors, created without a parent, filter the events of two plain child areas and draw
 * over them, while this widget paints the background behind both. An edit arrives as an editor
 * signal and ends in gradientChanged(); a listener then reads the result through colorPoints() and
 * alphaPoints(). Values change form at this border: an editor's y grows downwards, so y 0.25
 * stands for opacity 0.75, and stop colours are half transparent inside the editor but opaque
 * outside. The setters go through the same editor signals as a user's edit, so they emit
 * gradientChanged() too.
 */
#include "render/quiravelGradientWidget.h"

#include "render/quiravelHoverPoints.h"
#include "render/quiravelViewerOverlay.h"

#include <QApplication>
#include <QColorDialog>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QVBoxLayout>
#include <algorithm>

namespace {
// Stops keep a half alpha in the editor so that the strip shows through them.
constexpr int kDisplayAlpha = 127;

QColor opaque(QColor color)
{
    color.setAlpha(255);
    return color;
}
} // namespace

quiravelGradientWidget::quiravelGradientWidget(QWidget *pParent) : QWidget(pParent)
{
    // One tile of the checkerboard; as a brush pattern it repeats over the whole widget and shows
    // wherever the shade painted on top is transparent.
    QPixmap pixmapChecker(20, 20);
    {
        QPainter painter(&pixmapChecker);
        painter.fillRect(0, 0, 10, 10, Qt::lightGray);
        painter.fillRect(10, 10, 10, 10, Qt::lightGray);
        painter.fillRect(0, 10, 10, 10, Qt::darkGray);
        painter.fillRect(10, 0, 10, 10, Qt::darkGray);
    }
    QPalette pal = palette();
    pal.setBrush(backgroundRole(), QBrush(pixmapChecker));
    setPalette(pal);
    // Qt fills the widget with the palette brush before paintEvent() only when this is set.
    setAutoFillBackground(true);

    auto *pLayout = new QVBoxLayout(this);
    // Without margins both areas start at x = 0 and share the widget's width, so a stop, the ramp
    // under it and the curve below agree on the same x.
    pLayout->setContentsMargins(0, 0, 0, 0);
    pLayout->setSpacing(0);
    m_pColorStrip = new QWidget(this);
    m_pColorStrip->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_pColorStrip->setFixedHeight(20);
    // Takes the height the strip leaves over: 108 of the 128 pixels in sizeHint().
    m_pAlphaArea = new QWidget(this);
    pLayout->addWidget(m_pColorStrip);
    pLayout->addWidget(m_pAlphaArea);

    m_pColorEditor = new quiravelHoverPoints(m_pColorStrip);
    m_pColorEditor->setConnection(quiravelHoverPoints::LineConnection);
    // Points created later copy this template, so it is changed before there are any; points
    // already in the editor would keep their look.
    quiravelHoverPoint colorTemplate = m_pColorEditor->pointTemplate();
    colorTemplate.shape = 2;
    // Holds every stop at y = 0.5, so only the position along the strip can be edited.
    colorTemplate.lockFlags = quiravelHoverPoint::LockToVerticalCenter;
    colorTemplate.brush = QBrush(QColor(255, 255, 255, kDisplayAlpha), Qt::SolidPattern);
    m_pColorEditor->setPointTemplate(colorTemplate);
    m_pColorEditor->setSortOrder(quiravelHoverPoints::XSort);
    // A new stop and a double-clicked one take the same path, through the colour dialog.
    connect(m_pColorEditor, &quiravelHoverPoints::pointAdded, this, &quiravelGradientWidget::colorPointAdded);
    connect(m_pColorEditor, &quiravelHoverPoints::pointDoubleClicked, this, &quiravelGradientWidget::colorPointAdded);
    connect(m_pColorEditor, &quiravelHoverPoints::pointsChanged, this, &quiravelGradientWidget::colorPointsChanged);
    connect(m_pColorEditor, &quiravelHoverPoints::pointSingleClick, this, &quiravelGradientWidget::colorPointClicked);

    m_pAlphaEditor = new quiravelHoverPoints(m_pAlphaArea);
    m_pAlphaEditor->setConnection(quiravelHoverPoints::CurveConnection);
    quiravelHoverPoint alphaTemplate = m_pAlphaEditor->pointTemplate();
    alphaTemplate.shape = 0;
    m_pAlphaEditor->setPointTemplate(alphaTemplate);
    m_pAlphaEditor->setSortOrder(quiravelHoverPoints::XSort);
    connect(m_pAlphaEditor, &quiravelHoverPoints::pointsChanged, this, &quiravelGradientWidget::alphaPointsChanged);
    // A left press emits both pointSingleClick and alphaSingleClick; each editor is connected to
    // just one of them, so a click gives one info text. Removing a point clears the text through
    // pointAlphaRemoved here, and through pointSingleClick(-1) in the colour editor.
    connect(m_pAlphaEditor, &quiravelHoverPoints::alphaSingleClick, this, &quiravelGradientWidget::alphaPointClicked);
    connect(m_pAlphaEditor, &quiravelHoverPoints::pointAlphaAdded, this, &quiravelGradientWidget::alphaPointsAdded);
    connect(m_pAlphaEditor, &quiravelHoverPoints::pointAlphaRemoved, this, &quiravelGradientWidget::alphaPointsRemoved);

    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Right clicks belong to the editors: no menu.
    setContextMenuPolicy(Qt::CustomContextMenu);
}

quiravelGradientWidget::~quiravelGradientWidget()
{
    // The editors have no parent; they go before the areas they filter.
    delete m_pColorEditor;
    delete m_pAlphaEditor;
}

QSize quiravelGradientWidget::sizeHint() const
{
    return QSize(512, 128);
}

// Positions come out sorted and within 0..1, because the editor sorts by x and clamps what it
// stores.
QGradientStops quiravelGradientWidget::opaqueStops() const
{
    QGradientStops stops;
    for (const quiravelHoverPoint &point : m_pColorEditor->hoverPoints())
        stops.append(qMakePair(point.x, opaque(point.brush.color())));
    return stops;
}

QList<QPair<qreal, QColor>> quiravelGradientWidget::colorPoints()
{
    const QGradientStops stops = opaqueStops();
    // Releasing the mouse button sets the current index to -1, so the text is sent only while a
    // stop is held; a listener that reads on each gradientChanged() thus keeps the label in step
    // with the drag.
    const int iCurrent = m_pColorEditor->currentIndex();
    if (iCurrent >= 0 && iCurrent < stops.size())
        emit setInfoLabelText(colorInfoText(iCurrent, m_pColorEditor->hoverPoints().at(iCurrent)));
    return stops;
}

QList<QPointF> quiravelGradientWidget::alphaPoints()
{
    const QList<quiravelHoverPoint> listPoints = m_pAlphaEditor->hoverPoints();
    QList<QPointF> listAlpha;
    listAlpha.reserve(listPoints.size());
    // Turns the curve the right way up: a point at y 0.2, near the top, yields opacity 0.8.
    for (const quiravelHoverPoint &point : listPoints)
        listAlpha.append(QPointF(point.x, 1.0 - point.y));
    const int iCurrent = m_pAlphaEditor->currentIndex();
    if (iCurrent >= 0 && iCurrent < listPoints.size())
        emit setInfoLabelText(alphaInfoText(iCurrent, listPoints.at(iCurrent)));
    return listAlpha;
}

void quiravelGradientWidget::setColorPoints(const QList<QPair<qreal, QColor>> &listStops)
{
    // The editor sorts its points; the colours must follow them to the same places.
    QList<QPair<qreal, QColor>> listSorted = listStops;
    // Clamping in the editor cannot reverse this order, so after setPoints() the stop at index i
    // is still the one whose colour is at index i.
    std::stable_sort(listSorted.begin(), listSorted.end(),
                     [](const QPair<qreal, QColor> &a, const QPair<qreal, QColor> &b) { return a.first < b.first; });

    setUpdatesEnabled(false);
    // The y given here has no effect, since the stops are locked to the vertical centre.
    QPolygonF polygon;
    polygon.reserve(listSorted.size());
    for (const auto &stop : listSorted)
        polygon.append(QPointF(stop.first, 0.0));
    m_pColorEditor->setPoints(polygon);
    // setPoints() leaves existing points with their old brush, so each one is recoloured. Every
    // call emits gradientChanged(), which makes n + 1 signals for n stops; only from the last one
    // on do all colours match the positions.
    for (int i = 0; i < listSorted.size(); ++i) {
        QColor color = listSorted.at(i).second;
        color.setAlpha(kDisplayAlpha);
        m_pColorEditor->setPointBrush(i, QBrush(color, Qt::SolidPattern));
    }
    // Enabling updates again also schedules the repaint held back meanwhile.
    setUpdatesEnabled(true);
}

// Needs no sorting of its own: the editor orders the points, and no colour has to follow them.
void quiravelGradientWidget::setAlphaPoints(const QList<QPointF> &listPoints)
{
    setUpdatesEnabled(false);
    QPolygonF polygon;
    polygon.reserve(listPoints.size());
    for (const QPointF &point : listPoints)
        polygon.append(QPointF(point.x(), 1.0 - point.y()));
    m_pAlphaEditor->setPoints(polygon);
    setUpdatesEnabled(true);
}

// The index is shown counting from 1: index 0 at x 0.256 reads "Index: 1 | Position: 0.26".
QString quiravelGradientWidget::colorInfoText(int iIndex, const quiravelHoverPoint &point)
{
    const QColor color = point.brush.color();
    const QString strColor = tr("R: %1 G: %2 B: %3").arg(color.red()).arg(color.green()).arg(color.blue());
    return tr("Index: %1 | Position: %2 | RGB Color: %3")
        .arg(QString::number(iIndex + 1), QString::number(point.x, 'f', 2), strColor);
}

QString quiravelGradientWidget::alphaInfoText(int iIndex, const quiravelHoverPoint &point)
{
    return tr("Index: %1 | Position: %2 | Alpha: %3")
        .arg(QString::number(iIndex + 1), QString::number(point.x, 'f', 2), QString::number(1.0 - point.y, 'f', 2));
}

void quiravelGradientWidget::colorPointsChanged()
{
    // The editor repaints only its strip, but the ramp covers the alpha area as well.
    update();
    emit gradientChanged();
}

void quiravelGradientWidget::alphaPointsChanged()
{
    // The alpha area repaints through its editor; the ramp does not depend on opacity.
    emit gradientChanged();
}

// An index of -1 means a press beside the stops or a removed stop, and empties the label.
void quiravelGradientWidget::colorPointClicked(int iIndex)
{
    if (iIndex == -1)
        emit setInfoLabelText(QString());
    else
        createInfoTextColor(iIndex);
}

void quiravelGradientWidget::alphaPointClicked(int iIndex)
{
    if (iIndex == -1)
        emit setInfoLabelText(QString());
    else
        createInfoTextAlpha(iIndex);
}

void quiravelGradientWidget::createInfoTextColor(int iIndex)
{
    // An index outside the list sends nothing, so the label keeps its text.
    const QList<quiravelHoverPoint> &listPoints = m_pColorEditor->hoverPoints();
    if (iIndex >= 0 && iIndex < listPoints.size())
        emit setInfoLabelText(colorInfoText(iIndex, listPoints.at(iIndex)));
}

void quiravelGradientWidget::createInfoTextAlpha(int iIndex)
{
    const QList<quiravelHoverPoint> &listPoints = m_pAlphaEditor->hoverPoints();
    if (iIndex >= 0 && iIndex < listPoints.size())
        emit setInfoLabelText(alphaInfoText(iIndex, listPoints.at(iIndex)));
}

void quiravelGradientWidget::alphaPointsAdded(int iIndex)
{
    createInfoTextAlpha(iIndex);
}

void quiravelGradientWidget::alphaPointsRemoved()
{
    emit setInfoLabelText(QString());
}

// Runs inside the editor's signal and blocks until the dialog closes. For a new stop, the editor's
// own pointsChanged follows only after this returns.
void quiravelGradientWidget::colorPointAdded(int iIndex)
{
    if (iIndex < 0 || iIndex >= m_pColorEditor->hoverPoints().size())
        return;
    const QColor colorStart = opaque(m_pColorEditor->hoverPoints().at(iIndex).brush.color());
    const bool bVisible = isVisible();

    QColorDialog dialog(colorStart, QApplication::activeWindow());
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    const int iResult = dialog.exec();

    // Only undo a change: hiding a widget that was merely not shown yet would keep it hidden.
    if (isVisible() != bVisible)
        setVisible(bVisible);
    setFocus();

    // Cancel keeps the stop's colour, whatever was picked in the dialog meanwhile.
    if (iResult == QDialog::Accepted) {
        QColor color = dialog.currentColor();
        if (color.isValid()) {
            color.setAlpha(kDisplayAlpha);
            // This emits pointsChanged, which repaints the ramp and sends gradientChanged(); an
            // index no longer in the list is ignored.
            m_pColorEditor->setPointBrush(iIndex, QBrush(color, Qt::SolidPattern));
        }
    }
    createInfoTextColor(iIndex);
}

QImage quiravelGradientWidget::shadeImage(const QSize &size, int iStripWidth, const QRect &alphaRect,
                                          const QGradientStops &stops)
{
    // Spans the strip, not the image, to line up with the stops: on a 512 pixel strip, position
    // 0.25 lies at x = 128.
    QLinearGradient gradientColor(0, 0, iStripWidth, 0);
    // No stops: the gradient's own black-to-white ramp shows.
    for (const QGradientStop &stop : stops)
        gradientColor.setColorAt(stop.first, stop.second);

    QLinearGradient gradientAlpha(0, alphaRect.top(), 0, alphaRect.bottom());
    gradientAlpha.setColorAt(0, QColor(0, 0, 0, 255));
    gradientAlpha.setColorAt(1, QColor(0, 0, 0, 0));

    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels until it is filled.
    image.fill(0);
    QPainter painter(&image);
    painter.fillRect(image.rect(), gradientColor);
    // Keeps the colours already drawn and multiplies them by the alpha of what is drawn next. Only
    // alphaRect is filled that way, so the strip above stays as it is and halfway down the area
    // about half the opacity is left.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.fillRect(alphaRect, gradientAlpha);
    return image;
}

// Gives 2n + 2 points for n bins. Heights 0.5 and 1 over an area 100 wide and 40 high at the
// origin give (0,40), (0,20), (50,20), (50,0), (100,0), (100,40).
QPolygonF quiravelGradientWidget::histogramOutline(const QVector<float> &heights, const QRectF &area)
{
    QPolygonF polygon;
    if (heights.isEmpty())
        return polygon;
    const qreal fBin = area.width() / qreal(heights.size());
    polygon.append(area.bottomLeft());
    for (int i = 0; i < heights.size(); ++i) {
        // Clamping keeps a bar inside the area whatever height is passed.
        const qreal y = area.bottom() - area.height() * qreal(std::clamp(heights.at(i), 0.0f, 1.0f));
        polygon.append(QPointF(area.left() + i * fBin, y));
        polygon.append(QPointF(area.left() + (i + 1) * fBin, y));
    }
    polygon.append(area.bottomRight());
    return polygon;
}

void quiravelGradientWidget::setHistogram(QVector<float> heights, double dTableLow, double dTableHigh,
                                          double dDataLow, double dDataHigh)
{
    m_vecHistogram = heights;
    if (heights.isEmpty()) {
        m_strLowValue.clear();
        m_strHighValue.clear();
        m_strDataRange.clear();
    } else {
        m_strLowValue = overlayValueText(dTableLow);
        m_strHighValue = overlayValueText(dTableHigh);
        // A low end above the high end stands for no data range, and the middle text stays empty;
        // equal ends still give a text.
        m_strDataRange = dDataLow <= dDataHigh
                             ? tr("data %1 .. %2").arg(overlayValueText(dDataLow), overlayValueText(dDataHigh))
                             : QString();
    }
    update();
}

void quiravelGradientWidget::paintEvent(QPaintEvent *)
{
    // Built anew on each paint, so a change of size or stops needs no more than an update(). The
    // geometry is in this widget's coordinates, as the painter expects.
    m_imageShade = shadeImage(size(), m_pColorStrip->width(), m_pAlphaArea->geometry(), opaqueStops());
    QPainter painter(this);
    painter.drawImage(0, 0, m_imageShade);
    // Behind the curve (the editor draws it over the alpha area afterwards).
    if (!m_vecHistogram.isEmpty()) {
        const QRectF area = m_pAlphaArea->geometry();
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(QColor(255, 255, 255, 120), 1.0));
        painter.setBrush(QColor(255, 255, 255, 55));
        painter.drawPolygon(histogramOutline(m_vecHistogram, area));
        QFont font = painter.font();
        font.setPixelSize(10);
        painter.setFont(font);
        const QRectF rectText = area.adjusted(4, 2, -4, -2);
        // Draws a dark copy one pixel down and right, then the light text, to stay readable on any
        // ramp colour.
        const auto text = [&](int iFlags, const QString &strText) {
            painter.setPen(QColor(0, 0, 0, 200));
            painter.drawText(rectText.translated(1, 1), iFlags, strText);
            painter.setPen(QColor(245, 245, 245));
            painter.drawText(rectText, iFlags, strText);
        };
        text(Qt::AlignLeft | Qt::AlignBottom, m_strLowValue);
        text(Qt::AlignRight | Qt::AlignBottom, m_strHighValue);
        text(Qt::AlignHCenter | Qt::AlignBottom, m_strDataRange);
    }
    painter.setPen(QColor(146, 146, 146));
    // The histogram's brush would otherwise fill the whole frame.
    painter.setBrush(Qt::NoBrush);
    // A one pixel pen draws the right and bottom edges one pixel beyond the given size, hence the
    // minus one.
    painter.drawRect(0, 0, width() - 1, height() - 1);
}
