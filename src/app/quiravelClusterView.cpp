/*
 * Lays the clusters of an ensemble out as a grid of squares, with time running along x in windows
 * of equal length and the clusters of a window stacked along y, and draws a smoothed line per run
 * through them. A finished classification or a new window length rebuilds the scene from free
 * functions that compute placements and paths. Clicks, keys and the keyframe timer write time and
 * run weights to the environment, whose mostly queued notices come back to move the window band
 * and highlight runs. Scene x is time throughout, so item positions, keyframe keys and the axis
 * share one scale.
 */
#include "app/quiravelClusterView.h"

#include "app/QTabularLayout.h"
#include "app/quiravelGraphicsItemPopup.h"
#include "app/quiravelGraphicsClusterItem.h"
#include "app/quiravelGraphicsKeyframeItem.h"
#include "app/quiravelGraphicsVariantsItem.h"
#include "app/quiravelUserSettings.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataModel.h"
#include "render/quiravelDataPreviewer.h"
#include "render/quiravelViewerWidget.h"
#include "data/quiravelEnvironment.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSlider>
#include <QTime>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Colours without an alpha byte; clusterColor() wraps cluster numbers round this table and fills
// the alpha in. The 12 there is written out, so a change of the table's length has to be made in
// both places.
const QRgb kPalette[12] = {0x29d3c7, 0xffffb3, 0xbebada, 0xfb8072, 0x80b1d3, 0xfdb462,
                           0xb3de69, 0xfccde5, 0xd9d9d9, 0xbc80bd, 0xccebc5, 0xffed6f};

// Shared by the band behind the squares, the axis number inside that band and the legend's sample,
// so that the three stay recognisable as one thing.
const QColor kCurrentWindowColor(255, 183, 53, 255);
// Height of the time axis under the columns.
constexpr int kAxisHeight = 22;
// Left of the tool bar, room kept for the unit slider's handle.
constexpr int kToolBarLeftRoom = 40;

// Names under which the user's choices are stored. A renamed key would no longer find the stored
// value, and the hints would come back and the legend be hidden until chosen again.
const char *const kHintsHiddenKey = "clusterView/hintsHidden";
const char *const kLegendShownKey = "clusterView/legendShown";

} // namespace

// Says how many windows lie between two axis labels so that these are at least iMinSpacing pixels
// apart. With 10 pixels per window and a spacing of 44, the strides 1 and 2 give 10 and 20 pixels,
// and 5 is the first to fit with 50.
int clusterAxisStride(qreal fPixelsPerWindow, int iMinSpacing)
{
    // Written as a negated comparison so that a value that is not a number ends here too, as zero
    // and negative widths do.
    if (!(fPixelsPerWindow > 0.0))
        return 1;
    // 1, 2, 5 times the powers of ten, the first that leaves room.
    for (qint64 iPower = 1; iPower < (qint64(1) << 40); iPower *= 10)
        for (int iFactor : {1, 2, 5})
            if (fPixelsPerWindow * qreal(iPower * iFactor) >= qreal(iMinSpacing))
                return int(std::min<qint64>(iPower * iFactor, INT_MAX));
    // Reached when the windows are so narrow that even the largest stride tried leaves too little
    // room; the caller then labels the first window alone.
    return INT_MAX;
}

// The time one playback tick after iTime, capped at the last keyframe. With the last key at 100
// and a step of 10, 85 gives 95 and 95 gives 100. The first keyframe plays no part:
// playKeyframes() puts the time there before the ticks start.
int keyframePlaybackTime(const QMap<int, quiravelWeights> &keyframes, int iTime, int iStep)
{
    if (keyframes.isEmpty())
        return iTime;
    const int iLast = keyframes.lastKey();
    // Without a usable step the time jumps straight to the end, which makes keyframeStep() stop
    // the timer instead of ticking on the spot for good.
    if (iStep < 1 || iTime >= iLast)
        return iLast;
    // Added in 64 bits, since a time near the top of the int range would overflow before the cap
    // is applied.
    return int(std::min<qint64>(qint64(iTime) + iStep, iLast));
}

quiravelClusterTimeAxis::quiravelClusterTimeAxis(quiravelClusterView *pView) : QWidget(pView), m_pView(pView)
{
    // Mouse events pass through to the widget underneath, so the strip takes no clicks or moves
    // away from the view.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Returns pairs of the label's x in pixels and its frame number, for the labels at or near the
// visible part. Frame numbers are shown counting from 1 while the items count from 0: with 4
// frames per window and a stride of 5 windows, the labels read 1, 21, 41.
QList<QPair<int, int>> quiravelClusterTimeAxis::labels() const
{
    QList<QPair<int, int>> listLabels;
    const int iStep = m_pView->timeStep();
    const int iSpan = m_pView->windowSpan();
    const QRectF rectScene = m_pView->sceneRect();
    if (iStep < 1 || iSpan < 1 || m_pView->clusterItems().isEmpty())
        return listLabels;
    // The width of one window on screen is measured through the view's own mapping, so it follows
    // zoom and scrolling. It is a difference of whole pixels and can be 0 in a very wide scene,
    // which clusterAxisStride() accepts.
    const qreal fStart = rectScene.left();
    const qreal fPixels =
        m_pView->mapFromScene(QPointF(fStart + iSpan, 0)).x() - m_pView->mapFromScene(QPointF(fStart, 0)).x();
    const int iStride = clusterAxisStride(fPixels, 44);
    const int iUnit = iSpan / iStep;
    // Windows start at the ensemble's start time; the scene's right edge lies beyond its end.
    const QList<quiravelGraphicsClusterItem *> items = m_pView->clusterItems();
    // The last frame that begins a window with a square in it is where the labels end, since the
    // scene rectangle cannot tell.
    int iLastFrame = 0;
    for (quiravelGraphicsClusterItem *pItem : items)
        iLastFrame = std::max(iLastFrame, pItem->firstFrame());
    // The product is formed in 64 bits, so that the huge stride for very narrow windows ends the
    // loop instead of wrapping round.
    for (int iWindow = 0; qint64(iWindow) * iUnit <= iLastFrame; iWindow += iStride) {
        // Labels stand under the middle of their window, not at its start.
        const qreal t = fStart + qreal(iWindow) * iSpan + iSpan / 2.0;
        const int x = m_pView->mapFromScene(QPointF(t, 0)).x();
        // The 40 pixels beyond either end keep labels whose middle lies just outside but whose
        // text still reaches in.
        if (x < -40 || x > width() + 40)
            continue;
        listLabels.append({x, iWindow * iUnit + 1});
    }
    return listLabels;
}

void quiravelClusterTimeAxis::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(40, 40, 40));
    painter.setPen(QColor(110, 110, 110));
    painter.drawLine(0, 0, width(), 0);
    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    // The current window is a rectangle in scene units; its two edges are mapped to pixels once,
    // and a label is marked when its middle falls between them. An empty rectangle means no window
    // is current, and no label is marked.
    const QRectF rectWindow = m_pView->currentWindow();
    const int iCurrentLeft = m_pView->mapFromScene(rectWindow.topLeft()).x();
    const int iCurrentRight = m_pView->mapFromScene(rectWindow.topRight()).x();
    // The first number says what they count.
    const QFontMetrics metrics(font);
    bool bFirst = true;
    for (const auto &[x, iFrame] : labels()) {
        const QString strFrame = bFirst ? tr("frame %1").arg(iFrame) : QString::number(iFrame);
        // Half the text's width plus a pixel, used both to find labels cut off at the left and to
        // centre the text box on x.
        const int iHalf = metrics.horizontalAdvance(strFrame) / 2 + 1;
        if (x - iHalf < 0)
            continue; // cut at the left edge: the next one takes the caption
        bFirst = false;
        const bool bCurrent = !rectWindow.isEmpty() && x >= iCurrentLeft && x <= iCurrentRight;
        painter.setPen(bCurrent ? kCurrentWindowColor : QColor(190, 190, 190));
        painter.drawLine(x, 0, x, 4);
        painter.drawText(QRect(x - iHalf - 1, 4, 2 * iHalf + 2, height() - 4), Qt::AlignHCenter | Qt::AlignVCenter,
                         strFrame);
    }
}

// Sized once from its texts, in the same font the painting uses. The 44 pixels beside the widest
// text hold the sample column, as text starts at x = 36, and the 10 added to the height are 5
// above the first line and 5 below the last.
quiravelClusterLegend::quiravelClusterLegend(QWidget *pParent) : QWidget(pParent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont legendFont = font();
    legendFont.setPixelSize(11);
    setFont(legendFont);
    const QFontMetrics metrics(legendFont);
    int iWidth = 0;
    for (const QString &strText : texts())
        iWidth = std::max(iWidth, metrics.horizontalAdvance(strText));
    resize(iWidth + 44, int(texts().size()) * (metrics.height() + 4) + 10);
}

// The position of a text in this list selects its sample in paintEvent(), so an added or moved
// text needs the matching case there; the size of the widget follows by itself.
QStringList quiravelClusterLegend::texts()
{
    return {tr("Square: a cluster of alike volumes in a time window"),
            tr("Colour: which cluster; picture: its most typical volume"),
            tr("Faded square: no selected run passes through it"),
            tr("Line: one run from window to window"),
            tr("Light line: a run in the blend of the 3D view"),
            tr("Orange band: the window of the current time"),
            tr("Black frame: a keyframe; red line: the keyframe path")};
}

void quiravelClusterLegend::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(50, 50, 50, 220));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    const QFontMetrics metrics(font());
    const int iLine = metrics.height() + 4;
    const QStringList listTexts = texts();
    for (int i = 0; i < listTexts.size(); ++i) {
        const QRectF sample(8, 5 + i * iLine + 2, 22, iLine - 4);
        const QPointF left(sample.left(), sample.center().y()), right(sample.right(), sample.center().y());
        // The numbers are positions in texts(). The last text falls to the default branch, which
        // draws a frame and a line side by side because that text explains both.
        switch (i) {
        case 0:
        case 1:
        case 2: {
            // The faded sample takes the same factor of 0.125 that selectionChanged() sets on
            // squares no selected run passes through, on top of the 2/3 used for a normal sample.
            painter.setOpacity(i == 2 ? 0.125 * 2.0 / 3.0 : 2.0 / 3.0);
            const QColor color = clusterColor(i == 1 ? 3 : 0);
            painter.setBrush(color);
            painter.setPen(QPen(color.darker(200), 1.0));
            const qreal fSide = sample.height();
            painter.drawRoundedRect(QRectF(sample.center().x() - fSide / 2, sample.top(), fSide, fSide), 15, 15,
                                    Qt::RelativeSize);
            // Opacity belongs to the painter and not to the pen, so it has to go back to 1 here or
            // the text of this line and all that follows would be drawn pale.
            painter.setOpacity(1.0);
            break;
        }
        case 3:
            painter.setPen(QPen(QColor(0, 0, 0, 200), 2.0));
            painter.drawLine(left, right);
            break;
        case 4:
            painter.setPen(QPen(QColor::fromRgbF(0.9f, 0.9f, 0.9f, 0.85f), 4.0));
            painter.drawLine(left, right);
            break;
        case 5:
            painter.fillRect(sample, kCurrentWindowColor);
            break;
        default:
            painter.setPen(QPen(Qt::black, 3.0));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(QRectF(sample.left(), sample.top(), sample.height(), sample.height()));
            painter.setPen(QPen(QColor::fromRgbF(1, 0, 0, 0.85f), 3.0));
            painter.drawLine(QPointF(sample.left() + sample.height() + 2, sample.center().y()), right);
            break;
        }
        painter.setPen(QColor(230, 230, 230));
        painter.drawText(QRectF(36, 5 + i * iLine, width() - 40, iLine), Qt::AlignLeft | Qt::AlignVCenter,
                         listTexts.at(i));
    }
}

// Colours repeat after 12 clusters, so 13 gets the colour of 1. The remainder of a negative number
// is negative in C++; adding 12 and taking it again maps -1 to 11, inside the table.
QColor clusterColor(int iCluster)
{
    const int i = ((iCluster % 12) + 12) % 12;
    return QColor::fromRgb(kPalette[i] | 0xff000000u);
}

// Order in which clusters are stacked in a window, the largest by runs times frames first. A
// cluster of 3 runs and 4 frames has the key 1/12 and comes before one of 2 runs and 3 frames with
// 1/6. Equal keys fall back to the cluster number, so the order is the same on each call, and a
// cluster without runs or frames gets an infinite key and goes last.
QList<int> clusterOrder(const QList<quiravelDataCluster> &clusters)
{
    QList<QPair<double, int>> listKeys;
    for (int c = 0; c < clusters.size(); ++c) {
        const quiravelDataCluster &cluster = clusters.at(c);
        listKeys.append({1.0 / (double(cluster.sequences().size()) * double(cluster.frames().size())), c});
    }
    std::sort(listKeys.begin(), listKeys.end());
    QList<int> listOrder;
    for (const auto &key : listKeys)
        listOrder.append(key.second);
    return listOrder;
}

// Cuts the time from iStart to iEnd into windows of iUnit frames and gives a placement to each
// cluster with a frame in a window. With start 100, step 10 and 4 frames, the windows begin at
// 100, 140, 180 and hold the frames 0-3, 4-7, 8-11. The number of rows in the fullest window goes
// to pRows, which may be null; a step or unit below 1 gives no placements and 0 rows.
QList<quiravelClusterPlacement> clusterPlacements(const QList<quiravelDataCluster> &clusters, int iStart, int iEnd,
                                                  int iStep, int iUnit, int *pRows)
{
    QList<quiravelClusterPlacement> listPlacements;
    int iRows = 0;
    if (iStep >= 1 && iUnit >= 1) {
        const QList<int> listOrder = clusterOrder(clusters);
        const qint64 iSpan = qint64(iUnit) * iStep;
        // The counter is 64 bits wide because the step past the last window may lie beyond the int
        // range.
        for (qint64 t = iStart; t <= iEnd; t += iSpan) {
            const int f0 = int((t - iStart) / iStep);
            const int f1 = f0 + iUnit - 1;
            int k = 0;
            for (int c : listOrder) {
                const QSet<int> &setFrames = clusters.at(c).frames();
                bool bHolds = false;
                for (int f = f0; f <= f1 && !bHolds; ++f)
                    bHolds = setFrames.contains(f);
                if (!bHolds)
                    continue;
                // The row counts the clusters placed in this window, so columns have no gaps and a
                // cluster may change its row from window to window. Rows are as high as a window
                // is long, which makes the cells square in scene units.
                listPlacements.append({c, f0, f1, QPointF(qreal(t), qreal(k) * qreal(iSpan))});
                ++k;
            }
            iRows = std::max(iRows, k);
        }
    }
    if (pRows)
        *pRows = iRows;
    return listPlacements;
}

// Gives the indices into placements that run iRun passes, in order of time. The placements are
// first grouped by their window's first frame; then each window is walked step by step and the
// run's item at that time is looked up in the clusters standing there. A run that changes its
// cluster inside a window passes more than one placement of it.
QList<int> runPathPlacements(const quiravelCacheDescription &description, int iRun, int iStart, int iStep,
                             int iUnit, const QList<quiravelClusterPlacement> &placements,
                             const QList<quiravelDataCluster> &clusters)
{
    QList<int> listPassed;
    if (iStep < 1 || iUnit < 1 || !hasFrames(description))
        return listPassed;
    // Keyed by first frame, which is the same for all clusters of one window and is computed from
    // the window's start in the same way below.
    QMultiHash<int, int> hashByWindow;
    for (int i = 0; i < placements.size(); ++i)
        hashByWindow.insert(placements.at(i).firstFrame, i);

    const qint64 iSpan = qint64(iUnit) * iStep;
    for (qint64 tw = description.startTime; tw <= description.endTime; tw += iSpan) {
        QList<int> listCandidates = hashByWindow.values(int((tw - iStart) / iStep));
        // The hash gives its values in no fixed order; the matching one is unique anyway.
        std::sort(listCandidates.begin(), listCandidates.end());
        // Ends early once the candidates of this window are used up, which spares the remaining
        // steps.
        for (qint64 t = tw; t < tw + iSpan && !listCandidates.isEmpty(); t += iStep) {
            const quiravelDataIndex index(iRun, 0,
                                          int(frameOfTime(t, description.startTime, description.timePerFrame)));
            for (int j = 0; j < listCandidates.size(); ++j) {
                const int c = placements.at(listCandidates.at(j)).cluster;
                if (c >= 0 && c < clusters.size() && clusters.at(c).indices().contains(index)) {
                    // Taking the candidate out lets a placement count once per window, although
                    // the run stays in that cluster for several steps. The index is read before
                    // the list changes, and the loop is left at once because the positions have
                    // moved.
                    listPassed.append(listCandidates.takeAt(j));
                    break;
                }
            }
        }
    }
    return listPassed;
}

QPainterPath smoothRunPath(QList<QPointF> points)
{
    QPainterPath path;
    if (points.isEmpty())
        return path;
    path.moveTo(points.first());
    // A curve piece uses four points and ends at the third of them, so the last point is doubled
    // to let the final piece reach it.
    points.append(points.last());
    while (points.size() > 3) {
        const QPointF &p0 = points.at(0);
        const QPointF &p1 = points.at(1);
        const QPointF &p2 = points.at(2);
        const QPointF &p3 = points.at(3);
        path.cubicTo(p1 + (p2 - p0) * 0.5 / 3.0, p2 - (p3 - p1) * 0.5 / 3.0, p2);
        points.removeFirst();
    }
    return path;
}

// Start of the window that holds iTime. With iStart 100 and a span of 40, the time 175 is 75 past
// the start, one whole span fits, and the result is 140. The division cuts towards zero, so the
// answer is meant for times from iStart on; setCurrentTime() turns earlier ones away before it
// calls this.
int clusterWindowStart(int iTime, int iStart, int iSpan)
{
    if (iSpan < 1)
        return iStart;
    return int(iStart + ((qint64(iTime) - iStart) / iSpan) * iSpan);
}

// The blend at a time between keyframes. Before the first and after the last keyframe that
// keyframe's own weights hold; between two, the share of the later one grows in a straight line.
// With keys 100 and 200, the time 125 gives t = 0.25. No keyframes give empty weights, which
// callers read as leaving the blend alone.
quiravelWeights keyframeWeightsAt(const QMap<int, quiravelWeights> &keyframes, int iTime)
{
    if (keyframes.isEmpty())
        return quiravelWeights();
    if (keyframes.size() == 1)
        return keyframes.first();
    // The first key not below iTime, so a time exactly on a key is its own upper neighbour and t
    // becomes 1. The two tests that follow rule out both ends; only then is there a previous key,
    // and the keys differ, so the divisor is not 0.
    auto it1 = keyframes.lowerBound(iTime);
    if (it1 == keyframes.cbegin())
        return it1.value();
    if (it1 == keyframes.cend())
        return keyframes.last();
    auto it0 = std::prev(it1);
    const double t = double(iTime - it0.key()) / double(it1.key() - it0.key());
    return blendWeights(it0.value(), it1.value(), t);
}

// Texts for 0 to 3; other numbers give an empty string. The caller draws its number from four, so
// a further text needs that count raised as well.
QString clusterViewHint(int i)
{
    switch (i) {
    case 0:
        return QStringLiteral("<b>&nbsp;&nbsp;&nbsp;Left Mouse Click: Select clusters - Hold down the control (ctrl) "
                              "key to select multiple cluster items.&nbsp;&nbsp;&nbsp;</b>");
    case 1:
        return QStringLiteral("<b>&nbsp;&nbsp;&nbsp;Left Mouse Double Click: Change time - Jump to the corresponding "
                              "timeline position of the cluster item.</b>");
    case 2:
        return QStringLiteral("<b>&nbsp;&nbsp;&nbsp;Right Mouse Click: Cluster variation - Show the nearest neighbors "
                              "of the selected cluster item.</b>");
    case 3:
        return QStringLiteral("&nbsp;&nbsp;&nbsp;<b>Slider: Compression level - Move the mouse to the left side in "
                              "order to change the temporal compression level.</b>");
    default:
        return QString();
    }
}

// Tries numbers from 0000 upwards for the given day and stops at the first name not yet on disk,
// so pictures saved one after another do not replace each other.
QString screenshotFileName(const QDir &dir, const QString &strApplication, const QDate &date)
{
    QString strPath;
    for (int i = 0; i < 9999; ++i) {
        strPath = dir.absoluteFilePath(QStringLiteral("%1-%2-%3.png")
                                           .arg(strApplication, date.toString(QStringLiteral("yyyy-MM-dd")))
                                           .arg(i, 4, 10, QLatin1Char('0')));
        if (!QFile::exists(strPath))
            break;
    }
    return strPath;
}

quiravelClusterView::quiravelClusterView(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QGraphicsView(pParent), m_pEnvironment(pEnvironment)
{
    viewport()->setAutoFillBackground(false);
    // The background, with the band of the current window in it, is kept as a picture. Whatever
    // changes the band or whether it is drawn therefore has to call resetCachedContent(), or the
    // old one stays on screen.
    setCacheMode(QGraphicsView::CacheBackground);
    setFrameShape(QFrame::NoFrame);
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);

    auto *pScene = new QGraphicsScene(this);
    setScene(pScene);
    connect(pScene, &QGraphicsScene::selectionChanged, this, &quiravelClusterView::selectionChanged);

    // Queued, so the handlers run from the event loop after the environment has completed its
    // change. Some of them write back to it, as setCurrentTime() does with the weights in
    // animation mode, and by then the value carried by a notice may already be out of date.
    connect(m_pEnvironment, &quiravelEnvironment::currentSequenceIndexChanged, this,
            &quiravelClusterView::setCurrentSequenceIndex, Qt::QueuedConnection);
    connect(m_pEnvironment, &quiravelEnvironment::currentTimeChanged, this, &quiravelClusterView::setCurrentTime,
            Qt::QueuedConnection);
    connect(m_pEnvironment->classifier(), &quiravelDataClassifier::classificationFinished, this,
            &quiravelClusterView::generateClusterItems, Qt::QueuedConnection);
    connect(m_pEnvironment->dataPreviewer(), &quiravelDataPreviewer::previewUpdated, this,
            &quiravelClusterView::updateItemPreview, Qt::QueuedConnection);
    // Queued like the classifier's signal, so that a layout of the old load still comes first.
    connect(m_pEnvironment->dataModel(), &quiravelDataModel::cleared, this, &quiravelClusterView::clearScene,
            Qt::QueuedConnection);
    connect(m_pEnvironment->dataModel(), &quiravelDataModel::sequenceAdded, this, &quiravelClusterView::addSequence,
            Qt::QueuedConnection);
    connect(m_pEnvironment, &quiravelEnvironment::interactionFinished, this,
            &quiravelClusterView::interactionFinished, Qt::QueuedConnection);
    connect(m_pEnvironment, &quiravelEnvironment::playbackStarted, this, &quiravelClusterView::playbackStarted);
    connect(m_pEnvironment, &quiravelEnvironment::playbackStopped, this, &quiravelClusterView::playbackStopped);

    setInteractive(true);

    // One item for the life of the view, whose path updateAnimationPath() replaces. Stacking runs
    // from keyframe frames at -1 through squares and run lines at 0 and highlighted runs at 1 to
    // this path at 100 and the variants at 200.
    m_pAnimationPath = pScene->addPath(QPainterPath());
    m_pAnimationPath->setBrush(Qt::NoBrush);
    m_pAnimationPath->setPen(QPen(QBrush(QColor::fromRgbF(1, 0, 0, 0.85)), 12.5, Qt::SolidLine, Qt::SquareCap,
                                  Qt::BevelJoin));
    m_pAnimationPath->setZValue(100);
    m_pAnimationPath->setVisible(false);

    m_pVariants = new quiravelGraphicsVariantsItem(m_pEnvironment);
    m_pVariants->setVisible(false);
    m_pVariants->setOpacity(0.0);
    m_pVariants->setZValue(200);
    connect(m_pVariants, &quiravelGraphicsVariantsItem::selected, this, &quiravelClusterView::variantSelected);
    pScene->addItem(m_pVariants);

    // Called while the tool bar, axis and info box do not exist yet, which is why setCurrentTime()
    // and closeInfoBox() test their pointers.
    setCurrentTime(m_pEnvironment->getCurrentTime());

    setDragMode(QGraphicsView::RubberBandDrag);

    m_pUnitSlider = new QSlider(Qt::Vertical, this);
    m_pUnitSlider->show();
    // A placeholder until generateClusterItems() knows the ensemble. It is set before valueChanged
    // is connected, so it cannot start a layout here.
    m_pUnitSlider->setRange(1, 1);
    const int w = m_pUnitSlider->sizeHint().width();
    // Parked just outside the left edge; showUnitSlider() moves it in when the mouse comes near.
    m_pUnitSlider->setGeometry(-w, 25, w, height() - 60);
    connect(m_pUnitSlider, &QSlider::valueChanged, this, &quiravelClusterView::unitSliderValueChanged);

    m_pSliderAnimation = new QPropertyAnimation(m_pUnitSlider, "geometry", this);
    m_pSliderAnimation->setDuration(250);

    // Without tracking, move events arrive only while a button is held, and the unit slider would
    // not appear on a plain approach of the mouse.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);

    // A popup beside the main window, left of it; this view neither fills nor shows it.
    m_pItemPopup = new quiravelGraphicsItemPopup(this);
    m_pItemPopup->setSide(0);
    m_pItemPopup->setAnchorFlags(0x21);
    m_pItemPopup->setClampFlags(0);
    if (QWidget *pWindow = m_pItemPopup->parentWidget()) {
        m_pItemPopup->resize(300, pWindow->height());
        const QRect frame = pWindow->frameGeometry();
        m_pItemPopup->move(frame.left() - m_pItemPopup->frameGeometry().width(), frame.top());
    }
    m_pPopupLayout = new QTabularLayout(m_pItemPopup);

    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &quiravelClusterView::sliderValueChanged);

    // In the top right corner, clear of the unit slider and the info box on the left.
    m_pSavePicture = new QToolButton(this);
    m_pSavePicture->setIcon(QIcon(QStringLiteral(":/quiravelLibrary/camera.png")));
    m_pSavePicture->setIconSize(QSize(22, 22));
    m_pSavePicture->setText(tr("Save picture..."));
    m_pSavePicture->setToolTip(tr("Save the clusters as a PNG picture"));
    m_pSavePicture->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_pSavePicture->adjustSize();
    m_pSavePicture->show();
    connect(m_pSavePicture, &QToolButton::clicked, this, &quiravelClusterView::savePictureAs);

    setMinimumHeight(260);

    // The blend's runs are highlighted, after the dominant run's own notice.
    connect(m_pEnvironment, &quiravelEnvironment::currentSequenceWeightsChanged, this,
            &quiravelClusterView::setCurrentSequenceWeights, Qt::QueuedConnection);

    // The frame numbers under the columns.
    setViewportMargins(0, 0, 0, kAxisHeight);
    m_pTimeAxis = new quiravelClusterTimeAxis(this);
    // The axis lies outside the viewport and reads the scroll position only when it paints, so
    // scrolling has to ask for that.
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, m_pTimeAxis, qOverload<>(&QWidget::update));

    // The actions on the clicked item and the keyframes, at the top right; their keys work
    // wherever the view has the focus.
    m_pToolBar = new QToolBar(this);
    m_pToolBar->setIconSize(QSize(16, 16));
    m_pToolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_pToolBar->setStyleSheet(QStringLiteral(
        "QToolBar { background-color: rgba(50, 50, 50, 220); border: none; padding: 1px; spacing: 2px; } "
        "QToolButton { color: white; padding: 2px 5px; border: 1px solid transparent; } "
        "QToolButton:hover { border: 1px solid rgb(255, 160, 47); } "
        "QToolButton:checked { background-color: rgb(120, 80, 30); } "
        "QToolButton:disabled { color: gray; }"));
    // Each action is added to the view as well as to the bar: the view's copy makes the key work
    // while the focus is in the view or a child of it, and the bar's gives the button.
    const auto newAction = [this](const QString &strText, const QKeySequence &keys, const QString &strTip) {
        auto *pAction = new QAction(strText, this);
        pAction->setShortcut(keys);
        pAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        pAction->setToolTip(QStringLiteral("%1 (%2)").arg(strTip, keys.toString(QKeySequence::NativeText)));
        QWidget::addAction(pAction);
        m_pToolBar->addAction(pAction);
        return pAction;
    };
    m_pShowClusterAction = newAction(tr("Show cluster"), QKeySequence(Qt::Key_Return),
                                     tr("Blend all runs of the clicked cluster in the 3D view"));
    m_pToolBar->addSeparator();
    m_pAddKeyframeAction = newAction(tr("+ Keyframe"), QKeySequence(Qt::Key_K),
                                     tr("Keep the current blend as a keyframe at the clicked item's time"));
    m_pRemoveKeyframeAction = newAction(tr("- Keyframe"), QKeySequence(Qt::SHIFT | Qt::Key_K),
                                        tr("Remove the keyframe at the clicked item's time"));
    m_pAnimateAction = newAction(tr("Animate"), QKeySequence(Qt::Key_A),
                                 tr("Let the time blend the runs along the keyframes"));
    m_pAnimateAction->setCheckable(true);
    m_pPlayKeyframesAction = newAction(tr("Play keyframes"), QKeySequence(Qt::Key_P),
                                       tr("Play the time from the first keyframe to the last"));
    m_pPlayKeyframesAction->setCheckable(true);
    m_pToolBar->addSeparator();
    m_pLegendAction = newAction(tr("Legend"), QKeySequence(Qt::Key_L), tr("Show what squares, colours and lines mean"));
    m_pLegendAction->setCheckable(true);
    connect(m_pShowClusterAction, &QAction::triggered, this, &quiravelClusterView::showCluster);
    connect(m_pAddKeyframeAction, &QAction::triggered, this, &quiravelClusterView::addCurrentSequenceToKeyframes);
    connect(m_pRemoveKeyframeAction, &QAction::triggered, this,
            &quiravelClusterView::removeCurrentSequenceFromKeyframes);
    // The triggered signal follows a click or key but not setChecked(), so switchMode() can set
    // the check mark from code without coming back in here.
    connect(m_pAnimateAction, &QAction::triggered, this, [this](bool bOn) {
        if (bOn)
            switchToAnimationMode();
        else
            switchToExplorationMode();
    });
    connect(m_pPlayKeyframesAction, &QAction::triggered, this, &quiravelClusterView::playKeyframes);
    connect(m_pLegendAction, &QAction::triggered, this, &quiravelClusterView::setLegendShown);
    for (QAction *pAction : m_pToolBar->actions())
        if (QWidget *pButton = m_pToolBar->widgetForAction(pAction))
            pButton->setFocusPolicy(Qt::NoFocus); // the clicked item keeps the focus
    m_pToolBar->adjustSize();
    connect(pScene, &QGraphicsScene::focusItemChanged, this, &quiravelClusterView::updateActions);
    connect(pScene, &QGraphicsScene::selectionChanged, this, &quiravelClusterView::updateActions);

    m_pKeyframeTimer = new QTimer(this);
    // In milliseconds, so keyframe playback moves on by one step of the ensemble up to 25 times a
    // second.
    m_pKeyframeTimer->setInterval(40);
    connect(m_pKeyframeTimer, &QTimer::timeout, this, &quiravelClusterView::keyframeStep);

    m_pLegend = new quiravelClusterLegend(this);
    // Hidden at first: it would cover a third of a narrow view; its button says where it is.
    const bool bLegend = quiravelUserSettings()->value(QString::fromLatin1(kLegendShownKey), false).toBool();
    m_pLegendAction->setChecked(bLegend);
    m_pLegend->setVisible(bLegend);
    // These come last because placeOverlays() uses the axis, the picture button, the tool bar and
    // the legend without testing for them; only the info box may be absent.
    updateActions();
    placeOverlays();
}

quiravelClusterView::~quiravelClusterView()
{
    // The popup deletes itself, with its layout, when this view goes.
    // The scene goes with the base class and reports its items' removal then, when this is no
    // longer a cluster view.
    if (QGraphicsScene *pScene = scene())
        disconnect(pScene, nullptr, this, nullptr);
    // The hashes hold bare pointers to items owned by the scene, so clearing them frees nothing.
    m_hashItemsByCluster.clear();
    m_hashItemsByWindow.clear();
    m_hashRunPaths.clear();
    m_hashKeyframeItems.clear();
    m_setHighlighted.clear();
}

// Time between two consecutive frame numbers of this view: frame f starts at the ensemble's start
// time plus f times this. A value below 1 means there is nothing to lay out, and callers test for
// it before dividing.
int quiravelClusterView::step() const
{
    return int(clusterViewStep(m_pEnvironment->dataModel()->ensemble()));
}

// Lines grow fainter with the number of runs so that many crossing lines do not merge into solid
// black: 1 run gives 0.5, 25 runs 0.1, 100 runs 0.05. Counting at least one run keeps the division
// valid for an empty ensemble.
qreal quiravelClusterView::runPathAlpha() const
{
    const qsizetype iRuns = std::max<qsizetype>(m_pEnvironment->dataModel()->ensemble().sequences.size(), 1);
    return 0.5 / std::sqrt(qreal(iRuns));
}

// The width is a share of the window length in scene units, so lines keep their proportion to the
// squares when the window length changes. With 4 frames of step 10, a factor of 0.025 gives a
// width of 1.
QPen quiravelClusterView::runPathPen(qreal fWidthFactor, const QColor &color) const
{
    return QPen(QBrush(color), fWidthFactor * qreal(m_iUnit) * qreal(step()), Qt::SolidLine, Qt::SquareCap,
                Qt::BevelJoin);
}

QList<quiravelGraphicsClusterItem *> quiravelClusterView::clusterItems() const
{
    return m_hashItemsByWindow.values();
}

// The squares of one window from top to bottom. The hash returns them in no useful order, so they
// are sorted by their position.
QList<quiravelGraphicsClusterItem *> quiravelClusterView::clusterItemsOfWindow(int iFirstFrame) const
{
    QList<quiravelGraphicsClusterItem *> list = m_hashItemsByWindow.values(iFirstFrame);
    std::sort(list.begin(), list.end(), [](quiravelGraphicsClusterItem *a, quiravelGraphicsClusterItem *b) {
        return a->y() < b->y();
    });
    return list;
}

void quiravelClusterView::switchToExplorationMode()
{
    switchMode(0);
}

void quiravelClusterView::switchToAnimationMode()
{
    switchMode(1);
}

// Mode 0 explores with a single run, mode 1 lets the keyframes set the blend. The mode is stored
// before anything else because updateActions() and the stop of a playback read it or act on its
// result.
void quiravelClusterView::switchMode(int iMode)
{
    m_iMode = iMode;
    if (m_pAnimateAction)
        m_pAnimateAction->setChecked(iMode == 1);
    // Leaving the animation ends a playback along the keyframes.
    if (iMode == 0 && isPlayingKeyframes())
        playKeyframes(false);
    updateActions();
    if (iMode == 0) {
        m_pAnimationPath->setVisible(false);
        // Leaving the animation reduces the blend to its strongest run at full weight; without one
        // the weights stay as they are.
        const int s = m_pEnvironment->getCurrentSequenceWeights().dominantIndex();
        if (s >= 0)
            m_pEnvironment->setCurrentSequenceWeights(quiravelWeights(s, 1.0));
    } else {
        m_pAnimationPath->setVisible(true);
        // Applies the keyframes at the current time at once, since setCurrentTime() would do so
        // only at the next change of time.
        const quiravelWeights w = keyframeWeightsAt(m_mapKeyframes, m_pEnvironment->getCurrentTime());
        if (!w.isEmpty())
            m_pEnvironment->setCurrentSequenceWeights(w);
    }
}

// Adds a keyframe per selected square, made of the single run that represents the cluster in the
// square's first frame. Unlike addCurrentSequenceToKeyframes(), it replaces a keyframe already at
// that time, and it leaves the frame items and the drawn path alone. Squares with an outdated
// cluster number or without a valid representative are passed over.
void quiravelClusterView::addSelectionToKeyframes()
{
    const quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    const quiravelDataModel *pModel = m_pEnvironment->dataModel();
    for (QGraphicsItem *pItem : scene()->selectedItems()) {
        if (pItem->type() != quiravelGraphicsClusterItem::Type)
            continue;
        auto *pCluster = static_cast<quiravelGraphicsClusterItem *>(pItem);
        if (pCluster->cluster() < 0 || pCluster->cluster() >= pClassifier->clusterCount())
            continue;
        const QHash<int, quiravelDataIndex> byFrame =
            pClassifier->cluster(pCluster->cluster()).representativeByFrame();
        const auto it = byFrame.constFind(pCluster->firstFrame());
        if (it == byFrame.constEnd() || !pModel->isValid(*it))
            continue;
        const quiravelCacheDescription &description = pModel->sequenceOf(*it);
        // The time comes from the representative run's own start and frame length. The product is
        // formed in 64 bits before it is cut back to int.
        const int t = int(qint64(it->getFrame()) * description.timePerFrame + description.startTime);
        m_mapKeyframes.insert(t, quiravelWeights(it->getSequence(), 1.0));
    }
}

void quiravelClusterView::removeSelectionFromKeyframes() {}

// Finds where a keyframe action applies: the focused item's x, which is its window's start time,
// and the strongest run of the current blend. A null result means there is no such place, and
// iTime is then unchanged.
QGraphicsItem *quiravelClusterView::keyframePlace(int &iTime, int &iSequence) const
{
    // The focused item's time, for the current run; none without either.
    QGraphicsItem *pItem = scene()->focusItem();
    iSequence = m_pEnvironment->getCurrentSequenceWeights().dominantIndex();
    if (!pItem || iSequence < 0)
        return nullptr;
    iTime = int(pItem->x());
    return pItem;
}

void quiravelClusterView::addCurrentSequenceToKeyframes()
{
    int t = 0, s = -1;
    QGraphicsItem *pItem = keyframePlace(t, s);
    if (!pItem)
        return;
    // A time that already has a keyframe keeps it: the blend is not replaced, so changing one
    // means removing it first.
    if (!m_mapKeyframes.contains(t)) {
        // The whole blend, so that playing along the keyframes shows blends too.
        m_mapKeyframes.insert(t, m_pEnvironment->getCurrentSequenceWeights());
        if (!m_hashKeyframeItems.contains(t)) {
            // The frame sits behind the square it marks. It is kept in a hash of its own that
            // removeClusterItems() does not touch, so keyframes outlast a change of the window
            // length.
            auto *pKeyframe = new quiravelGraphicsKeyframeItem(m_pEnvironment);
            pKeyframe->setPos(pItem->pos());
            pKeyframe->setZValue(-1.0);
            scene()->addItem(pKeyframe);
            m_hashKeyframeItems.insert(t, pKeyframe);
        }
    }
    updateAnimationPath();
    updateActions();
}

void quiravelClusterView::removeCurrentSequenceFromKeyframes()
{
    int t = 0, s = -1;
    if (!keyframePlace(t, s))
        return;
    if (m_mapKeyframes.contains(t)) {
        m_mapKeyframes.remove(t);
        // Taking a missing key yields a null pointer, which delete accepts; deleting an item also
        // takes it out of the scene.
        delete m_hashKeyframeItems.take(t);
    }
    updateAnimationPath();
    updateActions();
}

// Joins the centres of the keyframe items by straight lines in order of time, which the map's
// sorted keys provide. A keyframe without an item or without a dominant run is left out, and the
// line then runs from the one before it to the one after. Map and item hash both have to be up to
// date before the call.
void quiravelClusterView::updateAnimationPath()
{
    QPainterPath path;
    QPointF previous(0.0, 0.0);
    for (auto it = m_mapKeyframes.cbegin(); it != m_mapKeyframes.cend(); ++it) {
        quiravelGraphicsKeyframeItem *pKeyframe = m_hashKeyframeItems.value(it.key());
        if (it.value().dominantIndex() < 0 || !pKeyframe)
            continue;
        const QPointF c = pKeyframe->sceneBoundingRect().center();
        if (!previous.isNull()) {
            path.moveTo(previous);
            path.lineTo(c);
        }
        previous = c;
    }
    m_pAnimationPath->setPath(path);
}

void quiravelClusterView::setCurrentTime(int iValue)
{
    const int iStep = step();
    const qint64 iSpan = qint64(m_iUnit) * iStep;
    // Once the time has moved beyond the first step the hint has served its purpose.
    if (iStep >= 1 && iValue > iStep)
        closeInfoBox();
    if (iStep < 1)
        return;
    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    // A time outside the ensemble lies in no window: the band stays where it is and the keyframes
    // are not applied.
    if (iValue < ensemble.startTime || iValue > ensemble.endTime)
        return;

    // The band spans the whole height of the scene, so the scene rectangle has to be set before
    // this runs; generateClusterItems() keeps to that order.
    const int ws = clusterWindowStart(iValue, ensemble.startTime, int(iSpan));
    const QRectF rect(ws, sceneRect().y(), qreal(iSpan), sceneRect().height());
    if (rect != m_rectCurrentWindow) {
        // During playback the band is not repainted, but its place is still recorded below, so
        // playbackStopped() can bring it back where the time has come to.
        if (!m_bPlaying) {
            resetCachedContent();
            // Both the old and the new place need repainting, which is why the member is
            // overwritten only after these calls.
            invalidateScene(m_rectCurrentWindow, QGraphicsScene::BackgroundLayer);
            invalidateScene(rect, QGraphicsScene::BackgroundLayer);
        }
        if (m_pEnvironment->getRenderIndex() == 1)
            Q_EMIT updateSliderFromClusterviewInTimelineImagesview(m_pEnvironment->getCurrentTime(), iStep);
        m_rectCurrentWindow = rect;
        if (m_pTimeAxis)
            m_pTimeAxis->update();
    }

    // Outside the test for a new window on purpose: the blend changes with each time, also between
    // two times in the same window.
    if (m_iMode == 1) {
        const quiravelWeights w = keyframeWeightsAt(m_mapKeyframes, iValue);
        if (!w.isEmpty())
            m_pEnvironment->setCurrentSequenceWeights(w);
    }
}

// A run without a line, for example before the first layout, gives a null pointer here and leaves
// the highlight unchanged.
void quiravelClusterView::setCurrentSequenceIndex(int iSequenceIndex)
{
    if (QGraphicsPathItem *pPath = m_hashRunPaths.value(iSequenceIndex))
        highlightItem(pPath);
}

void quiravelClusterView::addSequence(int) {}

void quiravelClusterView::toggleAttributes() {}

void quiravelClusterView::showTextInformationInClusterViewSlot()
{
    // Closed for good by the user, in this session or an earlier one.
    if (quiravelUserSettings()->value(QString::fromLatin1(kHintsHiddenKey), false).toBool())
        return;
    // One box at a time: every clustering brings a new hint, and an open box of the last one
    // would stay underneath. Its label and button go with it.
    delete m_pInfoBox;
    m_pHintLabel = new QLabel(this);
    m_pHintLabel->setStyleSheet(QStringLiteral("color: white; background-color: rgba(50, 50, 50, 0);"));
    // The hint is picked by the milliseconds of the clock, so successive hints vary without any
    // state being kept.
    QRandomGenerator generator(quint32(QTime::currentTime().msec()));
    m_pHintLabel->setText(clusterViewHint(int(generator.generate() % 4)));

    m_pInfoBox = new QWidget(this);
    m_pCloseButton = new QToolButton();
    m_pCloseButton->setText(tr("X"));
    m_pCloseButton->setStyleSheet(
        QStringLiteral("QToolButton{ border: 1px solid grey; color: white; border-radius:0px; background-color: "
                       "rgba(50, 50, 50, 0); text-align:center; font-size: 10px;} QToolButton:hover{ border: 1px "
                       "solid rgb(255,160,47); }"));
    m_pCloseButton->setFixedSize(20, 20);

    m_pHideHintsButton = new QToolButton();
    m_pHideHintsButton->setText(tr("Don't show hints again"));
    m_pHideHintsButton->setStyleSheet(
        QStringLiteral("QToolButton{ border: 1px solid grey; color: white; border-radius:0px; background-color: "
                       "rgba(50, 50, 50, 0); font-size: 10px; padding: 2px 4px;} QToolButton:hover{ border: 1px "
                       "solid rgb(255,160,47); }"));
    m_pHideHintsButton->setFixedHeight(20);

    // Adding the widgets to the box's layout makes the box their parent, also of the buttons
    // created without one; that is why deleting the box removes them as well.
    auto *pLayout = new QHBoxLayout(m_pInfoBox);
    pLayout->addWidget(m_pHintLabel);
    pLayout->addWidget(m_pHideHintsButton);
    pLayout->addWidget(m_pCloseButton);

    m_pInfoBox->setFixedHeight(60);
    m_pInfoBox->setStyleSheet(QStringLiteral("color: white; background-color: rgba(80, 80, 80, 230);"));
    m_pInfoBox->move(0, 10);
    m_pInfoBox->show();
    connect(m_pCloseButton, &QToolButton::clicked, this, &quiravelClusterView::closeInfoBox);
    connect(m_pHideHintsButton, &QToolButton::clicked, this, &quiravelClusterView::hideHintsForGood);
    // Above the tool bar where they meet in a narrow view.
    m_pInfoBox->raise();
}

void quiravelClusterView::sliderValueChanged(int)
{
    m_pEnvironment->setPlaying(true);
    m_pEnvironment->setPlaying(false);
}

// Rebuilds the whole scene from the classifier's clusters: old items go, the slider gets its range
// and thereby the window length, then squares, run lines, highlight, scene rectangle and band
// follow. The lines need the finished placements, and the band needs the new scene rectangle.
void quiravelClusterView::generateClusterItems()
{
    // Moving the slider's limits can change its value, and unitSliderValueChanged() would then
    // call this method again from within. While the flag is set it only takes over the new length.
    m_bBuilding = true;
    removeClusterItems();

    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    const QList<quiravelDataCluster> &clusters = m_pEnvironment->classifier()->clusters();
    const int iStep = step();
    if (iStep < 1) {
        // No run with frames: nothing to lay out in time, and no window to mark.
        m_bBuilding = false;
        m_rectCurrentWindow = QRectF();
        resetCachedContent();
        return;
    }
    const int iStart = ensemble.startTime;
    const int iEnd = ensemble.endTime;
    // May move the slider's value and so the window length; the build below takes it.
    m_pUnitSlider->setMinimum(iStep);
    m_pUnitSlider->setMaximum(iEnd - iStart);
    // The slider holds the window length in time: after a load with another time step an
    // unmoved value stands for another number of frames.
    m_iUnit = std::max(m_pUnitSlider->value() / iStep, 1);

    const qreal fSpan = qreal(m_iUnit) * qreal(iStep);
    int iRows = 0;
    const QList<quiravelClusterPlacement> placements =
        clusterPlacements(clusters, iStart, iEnd, iStep, m_iUnit, &iRows);
    for (const quiravelClusterPlacement &placement : placements) {
        auto *pItem = new quiravelGraphicsClusterItem(m_pEnvironment, placement.cluster, placement.firstFrame,
                                                      placement.lastFrame);
        pItem->setColor(clusterColor(placement.cluster));
        // The same item goes into two hashes: by cluster for repainting when a preview arrives, by
        // window for lookups in time and for deletion. Only the latter is walked to delete, so no
        // item is freed twice.
        m_hashItemsByCluster.insert(placement.cluster, pItem);
        m_hashItemsByWindow.insert(placement.firstFrame, pItem);
        auto *pShadow = new QGraphicsDropShadowEffect(this);
        pShadow->setColor(Qt::black);
        pShadow->setOffset(0.0);
        pShadow->setBlurRadius(2.0);
        // The item takes the effect over and deletes it when it goes.
        pItem->setGraphicsEffect(pShadow);
        scene()->addItem(pItem);
        pItem->setPos(placement.pos);
    }

    const QColor pathColor = QColor::fromRgbF(0, 0, 0, float(runPathAlpha()));
    // From the corner of a square to its middle, where the run lines pass.
    const QPointF centre(fSpan / 2.0, fSpan / 2.0);
    for (int s = 0; s < ensemble.sequences.size(); ++s) {
        // Made and stored for runs without a placement too; their path stays empty and draws
        // nothing, so the hash has an entry for each run of the ensemble.
        auto *pPath = new QGraphicsPathItem();
        QList<QPointF> points;
        for (int i : runPathPlacements(ensemble.sequences.at(s), s, iStart, iStep, m_iUnit, placements, clusters))
            points.append(placements.at(i).pos + centre);
        if (!points.isEmpty()) {
            pPath->setPen(runPathPen(0.025, pathColor));
            pPath->setPath(smoothRunPath(points));
        }
        m_hashRunPaths.insert(s, pPath);
        scene()->addItem(pPath);
    }
    // The blend stays across a rebuild; its runs' new paths are the ones to mark.
    highlightRuns(m_pEnvironment->getCurrentSequenceWeights().keys());

    setSceneRect(QRectF(iStart, 0.0, iEnd, fSpan * iRows));
    m_bBuilding = false;
    setCurrentTime(m_pEnvironment->getCurrentTime());
    // A time outside the new runs (a load of another time range) is in no window of this scene;
    // the band of the last one would stand over the new items.
    const int iTime = m_pEnvironment->getCurrentTime();
    if (iTime < iStart || iTime > iEnd)
        m_rectCurrentWindow = QRectF();
    resetCachedContent();
    // Zooms to the width of 22 windows, so the squares keep a readable size in a long ensemble and
    // the rest is reached by scrolling. The same count stands in resizeEvent().
    fitInView(QRectF(iStart, 0.0, 22.0 * fSpan, fSpan * iRows), Qt::KeepAspectRatio);
    m_pTimeAxis->update();
    updateActions();
}

// Deletes squares and run lines and forgets all pointers to them, those in the cluster hash and
// the highlight set included. A pointer left in the highlight set would be used after its item is
// gone by the next clearHighlight().
void quiravelClusterView::removeClusterItems()
{
    // Done while all items still exist: deleting a selected or focused item makes the scene report
    // the change, and the handlers would then walk a hash with items already deleted.
    scene()->clearFocus();
    scene()->clearSelection();

    for (quiravelGraphicsClusterItem *pItem : std::as_const(m_hashItemsByWindow))
        delete pItem;
    for (QGraphicsPathItem *pPath : std::as_const(m_hashRunPaths))
        delete pPath;
    m_hashItemsByWindow.clear();
    m_hashRunPaths.clear();
    m_hashItemsByCluster.clear();
    m_setHighlighted.clear();
}

void quiravelClusterView::clearScene()
{
    // A new load has begun: its runs replace the old ones, which nothing may show any more
    // until the new clustering has been laid out.
    removeClusterItems();
    m_pVariants->clear();
    m_pVariants->fadeAnimation()->stop();
    m_pVariants->setOpacity(0.0);
    m_pVariants->setVisible(false);
    m_rectCurrentWindow = QRectF();
    resetCachedContent();
    playKeyframes(false);
}

// The preview's index is first mapped to its parent, which is what the clusters' indices are
// compared with. All squares of a cluster that holds it are repainted, since the view does not
// know which of them show this picture. The variants get the index as it came.
void quiravelClusterView::updateItemPreview(quiravelDataIndex index, QPixmap pm)
{
    const quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    const quiravelDataIndex parent = pClassifier->parent(index);
    for (int c = 0; c < pClassifier->clusterCount(); ++c) {
        if (!pClassifier->cluster(c).indices().contains(parent))
            continue;
        for (quiravelGraphicsClusterItem *pItem : m_hashItemsByCluster.values(c))
            pItem->update();
    }
    m_pVariants->previewUpdated(index, pm);
}

void quiravelClusterView::selectionChanged()
{
    const QList<QGraphicsItem *> listSelected = scene()->selectedItems();
    // With nothing selected all squares return to full strength; the blend in the 3D view stays as
    // the last selection left it.
    if (listSelected.isEmpty()) {
        for (quiravelGraphicsClusterItem *pItem : std::as_const(m_hashItemsByWindow))
            pItem->setOpacity(1.0);
        return;
    }
    QList<quiravelDataClusterSelection> listSelections;
    for (QGraphicsItem *pItem : listSelected) {
        if (pItem->type() != quiravelGraphicsClusterItem::Type)
            continue;
        auto *pCluster = static_cast<quiravelGraphicsClusterItem *>(pItem);
        if (pCluster->cluster() >= 0)
            listSelections.append({pCluster->cluster(), pCluster->firstFrame(), pCluster->lastFrame()});
    }
    // A selection without a usable square, such as one of other items, changes neither the blend
    // nor the fading.
    if (listSelections.isEmpty())
        return;

    const quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    const QList<int> listRuns = pClassifier->selectSequences(listSelections);
    // The 3D view shows all of them, in equal parts.
    if (!listRuns.isEmpty())
        m_pEnvironment->setCurrentSequenceWeights(equalWeights(listRuns));

    const QSet<int> setRuns(listRuns.cbegin(), listRuns.cend());
    // A square stays strong if at least one of the selected runs is in its cluster during its own
    // window, not merely somewhere in the ensemble; this makes the way of the selected runs
    // visible over time.
    for (quiravelGraphicsClusterItem *pItem : std::as_const(m_hashItemsByWindow)) {
        QSet<int> setPassing;
        if (pItem->cluster() >= 0 && pItem->cluster() < pClassifier->clusterCount())
            setPassing = pClassifier->cluster(pItem->cluster()).sequencesInFrames(pItem->firstFrame(),
                                                                                    pItem->lastFrame());
        pItem->setOpacity(setPassing.intersects(setRuns) ? 1.0 : 0.125);
    }
}

// Makes one item the only highlighted one, or none for a null pointer. An item already in the set
// leaves the whole set untouched, so the notice for a blend's dominant run does not wipe out the
// highlight of the blend's other runs.
void quiravelClusterView::highlightItem(QGraphicsItem *pItem)
{
    if (pItem && m_setHighlighted.contains(pItem))
        return;
    clearHighlight();
    if (!pItem)
        return;
    m_setHighlighted.insert(pItem);
    if (pItem->type() == QGraphicsPathItem::Type)
        markHighlighted(static_cast<QGraphicsPathItem *>(pItem));
}

void quiravelClusterView::highlightRuns(const QList<int> &listRuns)
{
    clearHighlight();
    for (int iRun : listRuns) {
        QGraphicsPathItem *pPath = m_hashRunPaths.value(iRun);
        if (!pPath)
            continue;
        m_setHighlighted.insert(pPath);
        markHighlighted(pPath);
    }
}

// Gives highlighted lines their ordinary pen and height back. The pen is computed afresh, so it
// fits the present window length and number of runs and not those at the time of highlighting.
void quiravelClusterView::clearHighlight()
{
    const QColor pathColor = QColor::fromRgbF(0, 0, 0, float(runPathAlpha()));
    for (QGraphicsItem *pPrevious : std::as_const(m_setHighlighted)) {
        if (pPrevious->type() == QGraphicsPathItem::Type) {
            static_cast<QGraphicsPathItem *>(pPrevious)->setPen(runPathPen(0.025, pathColor));
            pPrevious->setZValue(0.0);
        }
    }
    m_setHighlighted.clear();
}

// Twice the ordinary width, light instead of dark, and raised above squares and other lines but
// still below the keyframe path.
void quiravelClusterView::markHighlighted(QGraphicsPathItem *pPath)
{
    pPath->setPen(runPathPen(0.05, QColor::fromRgbF(0.9f, 0.9f, 0.9f, 0.85f)));
    pPath->setZValue(1.0);
}

void quiravelClusterView::setCurrentSequenceWeights(const quiravelWeights &)
{
    // The environment's weights now, not the notice's: notices queue up behind quick changes.
    highlightRuns(m_pEnvironment->getCurrentSequenceWeights().keys());
}

// The square that the actions work on: the focused one, or else the first selected one the scene
// reports. Focus on another kind of item, such as the variants, does not hide a selection.
quiravelGraphicsClusterItem *quiravelClusterView::actionItem() const
{
    QGraphicsItem *pFocus = scene()->focusItem();
    if (pFocus && pFocus->type() == quiravelGraphicsClusterItem::Type)
        return static_cast<quiravelGraphicsClusterItem *>(pFocus);
    for (QGraphicsItem *pItem : scene()->selectedItems())
        if (pItem->type() == quiravelGraphicsClusterItem::Type)
            return static_cast<quiravelGraphicsClusterItem *>(pItem);
    return nullptr;
}

// Sets which buttons can be used. A mode or playback that is running keeps its button enabled even
// when its keyframes are gone, so that it can still be switched off; starting a playback takes at
// least two keyframes.
void quiravelClusterView::updateActions()
{
    if (!m_pToolBar)
        return;
    const bool bItem = actionItem() != nullptr;
    m_pShowClusterAction->setEnabled(bItem);
    m_pAddKeyframeAction->setEnabled(bItem);
    m_pRemoveKeyframeAction->setEnabled(bItem && m_mapKeyframes.contains(int(actionItem()->x())));
    m_pAnimateAction->setEnabled(!m_mapKeyframes.isEmpty() || m_iMode == 1);
    m_pPlayKeyframesAction->setEnabled(m_mapKeyframes.size() >= 2 || isPlayingKeyframes());
}

void quiravelClusterView::showCluster()
{
    quiravelGraphicsClusterItem *pItem = actionItem();
    const quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    if (!pItem || pItem->cluster() < 0 || pItem->cluster() >= pClassifier->clusterCount())
        return;
    // Only the runs that are in the cluster during the square's window, not all that belong to it
    // at some time.
    const QSet<int> setRuns =
        pClassifier->cluster(pItem->cluster()).sequencesInFrames(pItem->firstFrame(), pItem->lastFrame());
    if (setRuns.isEmpty())
        return;
    QList<int> listRuns(setRuns.cbegin(), setRuns.cend());
    // A set has no fixed order; sorting gives the same blend list for the same square each time.
    std::sort(listRuns.begin(), listRuns.end());
    // Its runs are in this cluster only in its window: outside it the blend would show them
    // elsewhere, so the time moves to the window's start.
    const int iStart = m_pEnvironment->dataModel()->ensemble().startTime;
    const qint64 iFirst = qint64(step()) * pItem->firstFrame() + iStart;
    // End of the window, itself outside it. With start 100, step 10 and the frames 4 to 7, the
    // window runs from 140 up to but not including 180, so 179 stays and 180 moves the time back
    // to 140.
    const qint64 iLast = qint64(step()) * (pItem->lastFrame() + 1) + iStart;
    const int iTime = m_pEnvironment->getCurrentTime();
    if (iTime < iFirst || iTime >= iLast)
        m_pEnvironment->setCurrentTime(int(iFirst));
    m_pEnvironment->setCurrentSequenceWeights(equalWeights(listRuns));
}

bool quiravelClusterView::isPlayingKeyframes() const
{
    return m_pKeyframeTimer && m_pKeyframeTimer->isActive();
}

// Starts or ends the playback along the keyframes. Animation mode is entered first, because only
// there does a change of time set the blend. A request with fewer than two keyframes counts as a
// stop.
void quiravelClusterView::playKeyframes(bool bPlay)
{
    if (bPlay && m_mapKeyframes.size() >= 2) {
        switchToAnimationMode();
        m_pEnvironment->setCurrentTime(m_mapKeyframes.firstKey());
        m_pKeyframeTimer->start();
    } else {
        m_pKeyframeTimer->stop();
    }
    // The check mark follows the timer and not the request, so a refused start unchecks the button
    // the user has just pressed.
    m_pPlayKeyframesAction->setChecked(isPlayingKeyframes());
    updateActions();
}

// One tick of the playback: it only sets the time, and the blend follows when the environment's
// notice reaches setCurrentTime(). It ends itself at the last keyframe, and also when the
// keyframes have been removed meanwhile.
void quiravelClusterView::keyframeStep()
{
    const int iTime = keyframePlaybackTime(m_mapKeyframes, m_pEnvironment->getCurrentTime(), step());
    m_pEnvironment->setCurrentTime(iTime);
    if (m_mapKeyframes.isEmpty() || iTime >= m_mapKeyframes.lastKey())
        playKeyframes(false);
}

void quiravelClusterView::setLegendShown(bool bShown)
{
    m_pLegend->setVisible(bShown);
    m_pLegendAction->setChecked(bShown);
    quiravelUserSettings()->setValue(QString::fromLatin1(kLegendShownKey), bShown);
}

void quiravelClusterView::hideHintsForGood()
{
    quiravelUserSettings()->setValue(QString::fromLatin1(kHintsHiddenKey), true);
    closeInfoBox();
}

// Places axis, picture button, tool bar and legend for the present size. The picture button goes
// first, as the others are measured from it, and a widget is resized before its position is
// computed.
void quiravelClusterView::placeOverlays()
{
    const QRect rectViewport = viewport()->geometry();
    // QRect's bottom is its last row of pixels, so one more is the first row of the strip kept
    // free by the viewport margin.
    m_pTimeAxis->setGeometry(rectViewport.left(), rectViewport.bottom() + 1, rectViewport.width(), kAxisHeight);
    m_pSavePicture->move(width() - m_pSavePicture->width() - 10, 10);
    // Beside the picture button, above the first row of squares; where the view is too narrow
    // for both, a column below it, with the legend to its left.
    const QRect rectSave = m_pSavePicture->geometry();
    m_pToolBar->setOrientation(Qt::Horizontal);
    m_pToolBar->adjustSize();
    // With the picture button at x = 700, a bar 500 wide would start at 192 and fits beside it;
    // one 700 wide would start at -8 and is set upright below. Orientation is put back to
    // horizontal before measuring, or a bar once upright would never return.
    const int xBeside = rectSave.left() - m_pToolBar->width() - 8;
    if (xBeside >= rectViewport.left() + kToolBarLeftRoom) {
        m_pToolBar->move(xBeside, rectSave.center().y() - m_pToolBar->height() / 2);
        const int yBelow = std::max(rectSave.bottom(), m_pToolBar->geometry().bottom()) + 5;
        m_pLegend->move(rectViewport.right() - m_pLegend->width() - 5, yBelow);
    } else {
        m_pToolBar->setOrientation(Qt::Vertical);
        m_pToolBar->adjustSize();
        m_pToolBar->move(rectViewport.right() - m_pToolBar->width() - 5, rectSave.bottom() + 5);
        m_pLegend->move(std::max(0, m_pToolBar->x() - m_pLegend->width() - 5), rectSave.bottom() + 5);
    }
    m_pToolBar->raise();
    m_pLegend->raise();
    // The hint stays on top until closed: its buttons must be reachable.
    if (m_pInfoBox)
        m_pInfoBox->raise();
}

void quiravelClusterView::interactionFinished()
{
    for (quiravelGraphicsClusterItem *pItem : std::as_const(m_hashItemsByWindow))
        pItem->update();
}

// Writes the whole scene to a numbered file in the current directory without asking, at a quarter
// of its size in scene units: a scene of 4000 by 800 gives 1000 by 200 pixels, whatever the zoom.
// The background is transparent. An empty scene gives no image to paint on, and the method returns
// without a signal.
void quiravelClusterView::saveScreenshot()
{
    const QSizeF size = sceneRect().size() * 0.25;
    QImage image(int(size.width()), int(size.height()), QImage::Format_ARGB32);
    image.fill(0);
    QPainter painter;
    if (!painter.begin(&image))
        return;
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    render(&painter, QRectF(image.rect()), mapFromScene(sceneRect()).boundingRect(), Qt::KeepAspectRatio);
    painter.end();
    const QString strName =
        screenshotFileName(QDir::current(), QCoreApplication::applicationName(), QDate::currentDate());
    QString strError;
    if (savePictureFile(image, strName, &strError))
        Q_EMIT pictureSaved(strName);
    else
        Q_EMIT pictureNotSaved(strName, strError);
}

// Renders the scene to strPath and reports success; on failure the reason goes to pError, which
// may be null when drawing fails.
bool quiravelClusterView::savePicture(const QString &strPath, QString *pError)
{
    // The whole scene at the zoom the view shows it, not only its visible part; a picture of a
    // very long ensemble is scaled down to a size an image can have.
    constexpr int kLargestSide = 16384;
    const QRect source = mapFromScene(sceneRect()).boundingRect();
    QSize size = source.size();
    // Both sides shrink by the same factor: 32768 by 1000 becomes 16384 by 500.
    if (size.width() > kLargestSide || size.height() > kLargestSide)
        size.scale(kLargestSide, kLargestSide, Qt::KeepAspectRatio);
    // A very flat scene could be scaled to a height of 0, and an image without pixels cannot be
    // painted on; at least one pixel each way prevents that.
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32);
    // Filled with the viewport's own colour, so the picture is not transparent as that of
    // saveScreenshot() is.
    image.fill(viewport()->palette().color(viewport()->backgroundRole()));
    QPainter painter;
    if (!painter.begin(&image)) {
        if (pError)
            *pError = tr("cannot draw the picture");
        return false;
    }
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    render(&painter, QRectF(image.rect()), source, Qt::KeepAspectRatio);
    painter.end();
    return savePictureFile(image, strPath, pError);
}

void quiravelClusterView::savePictureAs()
{
    const QString strPath = askPictureFileName(
        this, screenshotFileName(QDir::current(), QCoreApplication::applicationName(), QDate::currentDate()));
    // An empty name means that no file was chosen; neither signal is sent then.
    if (strPath.isEmpty())
        return;
    QString strError;
    if (savePicture(strPath, &strError))
        Q_EMIT pictureSaved(strPath);
    else
        Q_EMIT pictureNotSaved(strPath, strError);
}

// Shows up to nine members of the clicked square's cluster around its centre. The square's
// representatives, one per frame, are reduced to their medoid, and the variants are those the
// medoid's neighbour table lists. The old variants are cleared first, so each early return leaves
// none behind.
void quiravelClusterView::showVariants(quiravelGraphicsClusterItem *pCluster)
{
    m_pVariants->clear();
    if (!pCluster)
        return;
    m_pVariants->setPos(pCluster->sceneBoundingRect().center());
    m_pVariants->setScale(m_iUnit);

    const quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    const quiravelDataModel *pModel = m_pEnvironment->dataModel();
    const int c = pCluster->cluster();
    if (c < 0 || c >= pClassifier->clusterCount())
        return;
    const quiravelDataCluster &cluster = pClassifier->cluster(c);
    const QHash<int, quiravelDataIndex> byFrame = cluster.representativeByFrame();
    QList<quiravelDataIndex> listReps;
    for (int f = pCluster->firstFrame(); f <= pCluster->lastFrame(); ++f) {
        // A frame of the window in which the cluster has no representative yields a default index,
        // which the validity test drops.
        const quiravelDataIndex rep = byFrame.value(f, quiravelDataIndex());
        if (pModel->isValid(rep))
            listReps.append(rep);
    }
    if (listReps.isEmpty())
        return;
    const quiravelDataIndex m = pClassifier->medoid(listReps);
    if (!pModel->isValid(m))
        return;

    const quiravelDataNeighbourTable &byDistance = pClassifier->item(m).neighbourDistance;
    int iTaken = 0;
    // Neighbours from other clusters are passed over without counting, so the loop goes on down
    // the table until nine of this cluster are found or the table ends.
    for (qsizetype i = 0; i < byDistance.size() && iTaken < 9; ++i) {
        if (!cluster.indices().contains(byDistance.indexAt(i)))
            continue;
        m_pVariants->add(byDistance.indexAt(i));
        ++iTaken;
    }
    m_pVariants->fadeIn();
    m_pVariants->setVisible(true);
    m_pVariants->setFocus(Qt::OtherFocusReason);
}

// The cached background still holds the band; dropping it lets drawBackground() paint a version
// without one for the time of the playback.
void quiravelClusterView::playbackStarted()
{
    m_bPlaying = true;
    resetCachedContent();
}

void quiravelClusterView::playbackStopped()
{
    m_bPlaying = false;
    resetCachedContent();
}

// Takes over only the run of the chosen variant; the current time stays, even if the variant comes
// from another frame.
void quiravelClusterView::variantSelected(quiravelDataIndex index)
{
    m_pEnvironment->setCurrentSequenceIndex(index.getSequence());
}

// Turns the slider's time into whole frames and rebuilds only if their number changes: with a step
// of 10, moving from 41 to 49 stays at 4 frames and costs nothing. During a build only the number
// is stored, as the running build reads it afterwards.
void quiravelClusterView::unitSliderValueChanged(int iValue)
{
    const int iStep = step();
    if (iStep >= 1) {
        // A slider below one step (an ensemble shorter than a step) still means one frame.
        const int u = std::max(iValue / iStep, 1);
        if (u != m_iUnit) {
            m_iUnit = u;
            if (!m_bBuilding)
                generateClusterItems();
            closeInfoBox();
        }
    }
    if (iValue >= iStep + 10 && m_pHintLabel)
        m_pHintLabel->close();
}

void quiravelClusterView::showUnitSlider(bool bVisible)
{
    const int w = m_pUnitSlider->sizeHint().width();
    const int h = height();
    // Shown 10 pixels inside the left edge or hidden one slider width outside it; the height
    // follows the view in both cases.
    const QRect target = bVisible ? QRect(10, 25, w, h - 60) : QRect(-w, 25, w, h - 60);
    if (m_pUnitSlider->geometry() == target)
        return;
    // A slide under way goes on towards the new target in its own time (start() leaves a running
    // animation alone): restarting it on every mouse move would keep it from ever arriving.
    m_pSliderAnimation->setStartValue(m_pUnitSlider->geometry());
    m_pSliderAnimation->setEndValue(target);
    m_pSliderAnimation->start();
}

// Closing only hides the box; it is deleted when the next hint is shown.
void quiravelClusterView::closeInfoBox()
{
    if (m_pInfoBox)
        m_pInfoBox->close();
}

// The items under a point come topmost first, so a run line or frame over a square is skipped and
// the uppermost square is found.
quiravelGraphicsClusterItem *quiravelClusterView::clusterItemAt(const QPoint &pos) const
{
    for (QGraphicsItem *pItem : items(pos))
        if (pItem->type() == quiravelGraphicsClusterItem::Type)
            return static_cast<quiravelGraphicsClusterItem *>(pItem);
    return nullptr;
}

void quiravelClusterView::mousePressEvent(QMouseEvent *pEvent)
{
    if (!m_pEnvironment->isReady()) {
        pEvent->ignore();
        return;
    }
    closeInfoBox();
    // The right button is kept from the scene, so opening the variants through contextMenuEvent()
    // leaves focus and selection, and with them the blend, as they are.
    if (pEvent->button() != Qt::RightButton)
        QGraphicsView::mousePressEvent(pEvent);
    // The clicked item is what the actions act on; a scene that is not active tells nobody.
    updateActions();
}

void quiravelClusterView::mouseDoubleClickEvent(QMouseEvent *pEvent)
{
    if (m_pHintLabel)
        m_pHintLabel->close();
    if (quiravelGraphicsClusterItem *pItem = clusterItemAt(pEvent->position().toPoint())) {
        const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
        // The start time of the square's window: with start 100, step 10 and first frame 4, the
        // time becomes 140.
        m_pEnvironment->setCurrentTime(int(qint64(step()) * pItem->firstFrame() + ensemble.startTime));
        pEvent->accept();
        return;
    }
    QGraphicsView::mouseDoubleClickEvent(pEvent);
}

void quiravelClusterView::contextMenuEvent(QContextMenuEvent *pEvent)
{
    if (quiravelGraphicsClusterItem *pItem = clusterItemAt(pEvent->pos()))
        showVariants(pItem);
    pEvent->accept();
}

void quiravelClusterView::mouseMoveEvent(QMouseEvent *pEvent)
{
    // The slider slides in within its own width plus 20 pixels of the left edge and out again
    // beyond that; showUnitSlider() returns at once while it already stands where it should.
    showUnitSlider(pEvent->position().x() < m_pUnitSlider->sizeHint().width() + 20);
    QGraphicsView::mouseMoveEvent(pEvent);
}

void quiravelClusterView::leaveEvent(QEvent *pEvent)
{
    // No more move events come once the mouse has left, so the slider has to be sent away here.
    showUnitSlider(false);
    QGraphicsView::leaveEvent(pEvent);
}

void quiravelClusterView::resizeEvent(QResizeEvent *pEvent)
{
    QGraphicsView::resizeEvent(pEvent);
    const qreal fSpan = qreal(m_iUnit) * qreal(step());
    fitInView(QRectF(0.0, 0.0, 22.0 * fSpan, sceneRect().height()), Qt::KeepAspectRatio);
    const int w = m_pUnitSlider->sizeHint().width();
    // Keeps the slider's x, so that it stays in or out as it is, and adapts only its height.
    m_pUnitSlider->setGeometry(m_pUnitSlider->x(), 25, w, height() - 60);
    placeOverlays();
    m_pTimeAxis->update();
}

// Paints the band of the current window beneath all items, depending on the environment's render
// index. An empty rectangle fills nothing, so resetting m_rectCurrentWindow is enough to remove
// the band. The result is cached, so the conditions tested here take effect only after the cache
// has been reset.
void quiravelClusterView::drawBackground(QPainter *pPainter, const QRectF &rect)
{
    switch (m_pEnvironment->getRenderIndex()) {
    case 0:
        QGraphicsView::drawBackground(pPainter, rect);
        if (!m_bPlaying)
            pPainter->fillRect(m_rectCurrentWindow, kCurrentWindowColor);
        break;
    case 1:
        if (m_pEnvironment->getMovieRunning() == 0) {
            QGraphicsView::drawBackground(pPainter, rect);
            pPainter->fillRect(m_rectCurrentWindow, kCurrentWindowColor);
        }
        break;
    default:
        break;
    }
}
