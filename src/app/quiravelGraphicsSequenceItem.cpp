/*
 * Draws one run as a film strip and fits it into a graphics layout. The filmStrip functions work
 * out proportions, hole and thumbnail places, the frame behind a thumbnail and the weight bar
 * without needing a painter, and paint() draws from their results. setGeometry() sets the size and
 * position that boundingRect() and paint() rely on. paint() also stores the rectangle of the
 * weight bar, so what weightBarRect() reports is as recent as the last paint.
 */
#include "quiravelGraphicsSequenceItem.h"

#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataModel.h"
#include "render/quiravelDataPreviewer.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelWeights.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionGraphicsItem>
#include <algorithm>
#include <cmath>

quiravelFilmStripMetrics filmStripMetrics(qreal w, qreal h, qreal titleHeight)
{
    quiravelFilmStripMetrics metrics;
    // A low row gets its border from the title, a tall one from its size: w 512, h 64 and a title
    // 16 high give max(9.6, 24) = 24, a pitch of 16 and thumbnails of min(480, 16) = 16.
    metrics.border = std::max(0.15 * std::min(w, h), 1.5 * titleHeight);
    metrics.pitch = 2.0 * metrics.border / 3.0;
    metrics.thumbnail = int(std::trunc(std::min(w - 2.0 * metrics.pitch, h - 2.0 * metrics.border)));
    return metrics;
}

QList<qreal> filmStripThumbnailCentres(qreal x, qreal w, const quiravelFilmStripMetrics &metrics)
{
    QList<qreal> listCentres;
    // A row too low for its borders has no room for pictures (and the step would not advance).
    if (metrics.thumbnail <= 0)
        return listCentres;
    const qreal fHalf = metrics.thumbnail / 2.0;
    const qreal fStep = metrics.thumbnail + metrics.pitch / 2.0;
    // The limit lies half a thumbnail past the row's end, so a picture may be cut off by the edge;
    // paint() clips the excess. With x 0, w 100, pitch 16 and thumbnails of 16 the centres are 24,
    // 48, 72 and 96, the last picture reaching 104.
    for (qreal cx = x + metrics.pitch + fHalf; cx <= x + w + fHalf; cx += fStep)
        listCentres.append(cx);
    return listCentres;
}

QList<qreal> filmStripHoleLefts(qreal x, qreal w, qreal pitch)
{
    QList<qreal> listLefts;
    // A zero pitch would keep the loop below from advancing; the negated test turns NaN away too.
    if (!(pitch > 0.0))
        return listLefts;
    for (qreal fLeft = x + pitch; fLeft <= x + w; fLeft += pitch)
        listLefts.append(fLeft);
    return listLefts;
}

bool filmStripTopHoleShown(qreal x, qreal pitch, const QRectF &title)
{
    // x is the hole's left edge and the hole is a third of a pitch wide, hence the extra term on
    // one side. With pitch 16 and a title from 200 to 300, the hole at 176 stays (197.3 < 200),
    // those from 192 to 304 go, and 320 is shown again.
    return x + pitch / 3.0 + pitch < title.x() || title.x() + title.width() < x - pitch;
}

int filmStripThumbnailFrame(qreal cx, qreal w, const quiravelCacheDescription &description)
{
    // A width under 1 truncates to 0 and is turned away before the division.
    const qreal fWidth = std::trunc(w);
    if (!hasFrames(description) || fWidth <= 0.0)
        return -1;
    const int64_t iStart = description.startTime;
    const int64_t iEnd = description.endTime;
    int64_t iTime = int64_t(std::trunc(cx / fWidth * qreal(iEnd - iStart))) + iStart;
    iTime = alignedTime(iTime, description.startTime, description.timePerFrame);
    // A last thumbnail centred past the row gives a time past the end: offset 104 of width 100
    // over times 0 to 1000 yields 1040. Clamping after the alignment keeps the time inside the run
    // whichever way the alignment moved it.
    iTime = std::min(std::max(iTime, iStart), iEnd);
    return int(frameOfTime(iTime, description.startTime, description.timePerFrame));
}

QRectF filmStripWeightBar(const QRectF &row, const quiravelFilmStripMetrics &metrics)
{
    // A border of 24 would allow 14.4 and is capped at 14; a border under 10 leaves less than 6,
    // and the row gets no bar.
    const qreal fHeight = std::min(14.0, metrics.border * 0.6);
    if (fHeight < 6.0 || row.width() < 60.0)
        return QRectF();
    const qreal fInset = std::max(metrics.pitch, 8.0);
    return QRectF(row.x() + fInset, row.bottom() - metrics.border / 2.0 - fHeight / 2.0, row.width() - 2.0 * fInset,
                  fHeight);
}

double filmStripWeightAt(const QRectF &bar, qreal x)
{
    if (!(bar.width() > 0.0))
        return 1.0;
    // On a bar starting at 16 and 480 wide, a press at 136 gives 0.25; one left of the bar clamps
    // to 0 and comes out as 0.01.
    const double dFraction = std::clamp((x - bar.left()) / bar.width(), 0.0, 1.0);
    return std::max(0.01, std::round(dFraction * 100.0) / 100.0);
}

QString filmStripWeightText(double dWeight, double dSum)
{
    // Each share is rounded alone, so three equal weights read 33 % each and add up to 99. A sum
    // of zero gives 0 instead of dividing.
    const int iShare = dSum > 0.0 ? int(std::lround(100.0 * dWeight / dSum)) : 0;
    return QObject::tr("weight %1 \u00b7 %2 %").arg(QString::number(dWeight, 'f', 2)).arg(iShare);
}

quiravelGraphicsSequenceItem::quiravelGraphicsSequenceItem(quiravelEnvironment *pEnvironment, int iSequenceIndex)
    : QObject(nullptr)
    , QGraphicsItem(nullptr)
    , QGraphicsLayoutItem(nullptr, false)
    , m_pEnvironment(pEnvironment)
    , m_iSequenceIndex(iSequenceIndex)
    , m_rectGeometry(0.0, 0.0, 0.0, 0.0)
{
    // No graphics item is registered with the layout base here, so setGeometry() has to move the
    // item itself. Until its first call the bounding rectangle is empty.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    setFlags(QGraphicsItem::ItemIsFocusable | QGraphicsItem::ItemIsSelectable);
}

QRectF quiravelGraphicsSequenceItem::boundingRect() const
{
    return m_rectGeometry;
}

void quiravelGraphicsSequenceItem::setGeometry(const QRectF &rect)
{
    // Must come before m_rectGeometry changes: boundingRect() returns that field, and the scene
    // needs notice while the old area still holds.
    prepareGeometryChange();
    QGraphicsLayoutItem::setGeometry(rect);
    // The layout speaks in the coordinates of the widget that holds it.
    QPointF ptScene = rect.topLeft();
    // Nested layouts without a graphics item of their own are skipped until an ancestor that has
    // one can map the point to the scene. If none is found, the point is taken as a scene
    // position.
    for (QGraphicsLayoutItem *pLayoutItem = parentLayoutItem(); pLayoutItem; pLayoutItem = pLayoutItem->parentLayoutItem()) {
        if (pLayoutItem->graphicsItem()) {
            ptScene = pLayoutItem->graphicsItem()->mapToScene(ptScene);
            break;
        }
    }
    setPos(parentItem() ? parentItem()->mapFromScene(ptScene) : ptScene);
    // The offset lives in pos(), so the item's own rectangle starts at the origin.
    m_rectGeometry = QRectF(0.0, 0.0, rect.width(), rect.height());
    update();
}

QSizeF quiravelGraphicsSequenceItem::sizeHint(Qt::SizeHint which, const QSizeF &) const
{
    switch (which) {
    case Qt::MinimumSize:
        return QSizeF(8, 8);
    case Qt::PreferredSize:
        return QSizeF(512, 64);
    case Qt::MaximumSize:
        return QSizeF(65535, 256);
    // An invalid size tells the layout that this hint is not set.
    default:
        return QSizeF(-1, -1);
    }
}

void quiravelGraphicsSequenceItem::paint(QPainter *pPainter, const QStyleOptionGraphicsItem *pOption, QWidget *)
{
    // Cleared before the early returns, so a row that draws nothing does not keep reporting an old
    // bar.
    m_rectWeightBar = QRectF();
    if (!m_pEnvironment || m_iSequenceIndex < 0)
        return;
    const int iChannel = m_pEnvironment->getCurrentChannelIndex();
    if (iChannel < 0)
        return;
    const quiravelDataModel *pModel = m_pEnvironment->dataModel();
    const QList<quiravelCacheDescription> &sequences = pModel->ensemble().sequences;
    // A row outlives the load that made it; a later, smaller ensemble has no run for it.
    if (m_iSequenceIndex >= sequences.size())
        return;
    const quiravelCacheDescription &description = sequences.at(m_iSequenceIndex);

    const QRectF r = boundingRect();
    const qreal w = r.width();
    const qreal h = r.height();
    const QRectF rectTitle = pPainter->boundingRect(r, Qt::AlignCenter, description.baseName);
    const quiravelFilmStripMetrics metrics = filmStripMetrics(w, h, rectTitle.height());
    const qreal M = metrics.border;
    const qreal S = metrics.pitch;
    const int L = metrics.thumbnail;
    const bool bSelected = pOption && (pOption->state & QStyle::State_Selected);

    // The early returns lie above this line, which keeps save() and restore() paired.
    pPainter->save();
    pPainter->setRenderHint(QPainter::Antialiasing, true);
    pPainter->setPen(Qt::darkGray);
    pPainter->setBrush(QBrush(Qt::black, Qt::SolidPattern));
    pPainter->drawRect(r);
    pPainter->setClipRect(QRectF(r.x() + 1.0, r.y() + 1.0, w - 2.0, h - 2.0));

    // A row in the blend shows its weight control in place of the bottom holes.
    const quiravelWeights &weights = m_pEnvironment->getCurrentSequenceWeights();
    // This rectangle decides the rest of the painting: while it is empty the bottom holes are
    // drawn, otherwise the bar takes their place.
    m_rectWeightBar = bSelected && weights.contains(m_iSequenceIndex) ? filmStripWeightBar(r, metrics) : QRectF();

    pPainter->setBrush(QBrush(Qt::white, Qt::SolidPattern));
    pPainter->setPen(Qt::lightGray);
    for (qreal x : filmStripHoleLefts(r.x(), w, S)) {
        if (filmStripTopHoleShown(x, S, rectTitle))
            pPainter->drawRoundedRect(QRectF(x, r.y() + M / 3.0, S / 3.0, M / 3.0), 1.0, 1.0, Qt::AbsoluteSize);
        if (m_rectWeightBar.isEmpty())
            pPainter->drawRoundedRect(QRectF(x, r.y() + h - 2.0 * M / 3.0, S / 3.0, M / 3.0), 1.0, 1.0,
                                      Qt::AbsoluteSize);
    }

    if (bSelected) {
        // The tint goes over the holes but under the thumbnails, whose colours it leaves alone.
        // Opacity must return to 1 before they are drawn.
        pPainter->setBrush(QBrush(Qt::blue, Qt::SolidPattern));
        pPainter->setOpacity(0.25);
        pPainter->drawRect(r);
        pPainter->setOpacity(1.0);
    }

    pPainter->setBrush(QBrush(Qt::lightGray, Qt::SolidPattern));
    pPainter->setPen(Qt::darkGray);
    quiravelDataPreviewer *pPreviewer = m_pEnvironment->dataPreviewer();
    const int iRun = pModel->sequenceIndexOf(description);
    for (qreal cx : filmStripThumbnailCentres(r.x(), w, metrics)) {
        const int iFrame = filmStripThumbnailFrame(cx - r.x(), w, description);
        if (iFrame < 0)
            continue;
        const quiravelDataIndex index(iRun, iChannel, iFrame);
        if (!pModel->isValid(index))
            continue;
        const QPixmap pixmap = pPreviewer ? pPreviewer->preview(index) : QPixmap();
        const QRectF rectThumbnail(cx - L / 2.0, r.y() + M, L, L);
        // The grey square is drawn first and remains as a placeholder when there is no preview.
        pPainter->drawRect(rectThumbnail);
        if (!pixmap.isNull())
            pPainter->drawPixmap(rectThumbnail.toRect(), pixmap);
    }

    pPainter->setOpacity(1.0);
    QFont font;
    font.setPixelSize(12);
    const QColor colorSelected(255, 160, 47, 255);
    font.setBold(bSelected);
    pPainter->setFont(font);
    pPainter->setPen(bSelected ? QPen(colorSelected) : QPen(Qt::lightGray));
    pPainter->drawText(QRectF(r.x(), r.y(), w, M), Qt::AlignCenter, description.baseName);
    if (!m_rectWeightBar.isEmpty()) {
        const double dWeight = weights.value(m_iSequenceIndex);
        const QRectF &bar = m_rectWeightBar;
        pPainter->setPen(QColor(120, 120, 120));
        pPainter->setBrush(QColor(40, 40, 40));
        pPainter->drawRoundedRect(bar, 3.0, 3.0);
        // The fill shows the weight itself, not its share: 0.25 on a bar 480 wide fills 119.5 of
        // the inner 478. A weight above 1 fills the bar, while the text still gives its value.
        QRectF fill = bar.adjusted(1.0, 1.0, -1.0, -1.0);
        fill.setWidth(fill.width() * std::clamp(dWeight, 0.0, 1.0));
        pPainter->setPen(Qt::NoPen);
        pPainter->setBrush(colorSelected.darker(130));
        pPainter->drawRoundedRect(fill, 2.0, 2.0);
        QFont fontWeight;
        // A bar 14 high gets 11 pixel text; the lowest bar, 6 high, is held at 7.
        fontWeight.setPixelSize(std::max(7, int(bar.height()) - 3));
        pPainter->setFont(fontWeight);
        pPainter->setPen(Qt::white);
        pPainter->drawText(bar, Qt::AlignCenter, filmStripWeightText(dWeight, weights.sum()));
    }
    if (bSelected) {
        // Drawn last, over everything else. Half of the 6 wide pen falls outside the row and the
        // clip takes 1 more, so about 2 remain visible.
        pPainter->setPen(QPen(QBrush(colorSelected), 6.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        pPainter->setBrush(Qt::transparent);
        QPainterPath path;
        path.addRoundedRect(r, 1.0, 1.0, Qt::AbsoluteSize);
        pPainter->drawPath(path);
    }
    pPainter->restore();
}
