/*
 * Computes the geometry of the cluster view's items and paints one cluster over one window of
 * frames. The ensemble's time step is the unit length, from which the bounding square and then the
 * inset painted square follow. Painting asks for the representative volume, fetches its thumbnail
 * from the previewer and draws it over a coloured rounded square. The representative is searched
 * for once and then kept in the item.
 */
#include "app/quiravelGraphicsClusterItem.h"

#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataModel.h"
#include "render/quiravelDataPreviewer.h"
#include "data/quiravelEnvironment.h"

#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <climits>

qreal clusterViewStep(const quiravelDataEnsemble &ensemble)
{
    // INT32_MAX is the step of an ensemble without frames.
    if (ensemble.timePerFrame <= 0 || ensemble.timePerFrame == INT32_MAX)
        return 0.0;
    return qreal(ensemble.timePerFrame);
}

// Both frame bounds are included, hence the + 1: with a step of 2, frames 3 to 5 give a side of 6.
// A step of 0 gives an empty rectangle.
QRectF clusterItemRect(qreal fStep, int iFirst, int iLast)
{
    const qreal fSide = fStep * qreal(iLast - iFirst + 1);
    return QRectF(0.0, 0.0, fSide, fSide);
}

// A width of 100 gives d = 20, so each side moves in by 10 and the inner square is 80 wide.
QRectF itemInnerRect(const QRectF &rect)
{
    const qreal d = rect.width() / 5.0;
    return rect.adjusted(d / 2.0, d / 2.0, -d / 2.0, -d / 2.0);
}

quiravelGraphicsClusterItem::quiravelGraphicsClusterItem(quiravelEnvironment *pEnvironment, int iCluster,
                                                         int iFirstFrame, int iLastFrame)
    : QObject(nullptr),
      QGraphicsItem(nullptr),
      m_pEnvironment(pEnvironment),
      m_iCluster(iCluster),
      m_iFirstFrame(iFirstFrame),
      m_iLastFrame(iLastFrame)
{
    setFlags(ItemIsFocusable | ItemIsSelectable);
}

quiravelDataIndex quiravelGraphicsClusterItem::representative() const
{
    const quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    // This check comes before the cached value, so an item whose cluster number is no longer in
    // range answers with no volume even if it had found one earlier.
    if (m_iCluster < 0 || m_iCluster >= pClassifier->clusterCount())
        return quiravelDataIndex();
    // The medoid costs the square of the window's length and every paint asks for it; the
    // clusters it comes from stay until the view builds new items for the next clustering.
    if (m_bRepresentativeKnown)
        return m_representative;
    const QHash<int, quiravelDataIndex> byFrame = pClassifier->cluster(m_iCluster).representativeByFrame();
    QList<quiravelDataIndex> listReps;
    // Collects at most one candidate per frame; frames without a representative, or with one the
    // data model calls invalid, are left out.
    for (int f = m_iFirstFrame; f <= m_iLastFrame; ++f) {
        const auto it = byFrame.constFind(f);
        if (it != byFrame.constEnd() && m_pEnvironment->dataModel()->isValid(*it))
            listReps.append(*it);
    }
    m_representative = listReps.isEmpty() ? quiravelDataIndex() : pClassifier->medoid(listReps);
    // Set even when nothing was found, so that an empty window is not searched again at every
    // paint.
    m_bRepresentativeKnown = true;
    return m_representative;
}

QRectF quiravelGraphicsClusterItem::boundingRect() const
{
    return clusterItemRect(clusterViewStep(m_pEnvironment->dataModel()->ensemble()), m_iFirstFrame, m_iLastFrame);
}

void quiravelGraphicsClusterItem::paint(QPainter *pPainter, const QStyleOptionGraphicsItem *pOption, QWidget *)
{
    if (m_iCluster < 0 || m_iCluster >= m_pEnvironment->classifier()->clusterCount())
        return;

    // A null picture is normal while the thumbnail is being made; the view repaints on arrival.
    const QPixmap pixmap = m_pEnvironment->dataPreviewer()->preview(representative());

    const QRectF rect = boundingRect();
    // The border widths are taken from the same fifth, so they scale with the item. At a width of
    // 100 the pen is 4 wide when selected and 2 otherwise, which fits in the margin of 10 around
    // the inner square.
    const qreal d = rect.width() / 5.0;
    const QRectF inner = itemInnerRect(rect);

    pPainter->setOpacity(2.0 / 3.0);
    // Selection swaps the contrast: a darkened fill with a light, thicker border instead of the
    // plain colour with a dark, thin one.
    if (pOption && (pOption->state & QStyle::State_Selected)) {
        pPainter->setBrush(m_color.darker(200));
        pPainter->setPen(QPen(QBrush(m_color.lighter(150)), d * 0.2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    } else {
        pPainter->setBrush(m_color);
        pPainter->setPen(QPen(QBrush(m_color.darker(200)), d * 0.1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    }
    // With Qt::RelativeSize the radii are percentages of half the side, so an 80 wide square gets
    // corners of radius 6.
    pPainter->drawRoundedRect(inner, 15.0, 15.0, Qt::RelativeSize);

    if (!pixmap.isNull()) {
        // The square is drawn translucent, so full opacity is restored here for the thumbnail,
        // which is scaled to fill the inner square.
        pPainter->setOpacity(1.0);
        pPainter->drawPixmap(inner, pixmap, QRectF(pixmap.rect()));
    }
}
