#pragma once

#include "data/quiravelDataIndex.h"
#include "data/quiravelWeights.h"

#include <QColor>
#include <QDate>
#include <QDir>
#include <QGraphicsView>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMultiHash>
#include <QPainterPath>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>

class QAction;
class QGraphicsPathItem;
class QLabel;
class QTimer;
class QToolBar;
class QPropertyAnimation;
class QSlider;
class QTabularLayout;
class QToolButton;
class quiravelDataCluster;
class quiravelEnvironment;
class quiravelGraphicsClusterItem;
class quiravelGraphicsItemPopup;
class quiravelGraphicsKeyframeItem;
class quiravelGraphicsVariantsItem;
struct quiravelCacheDescription;

// Layout of the cluster view over plain values. Scene x is time in the ensemble's units, y grows
// downwards; a window of `unit` frames is unit * step wide and each cluster item a square of
// that side.

// Colour of the cluster at position iCluster of the classifier's list (12 colours, repeating).
QColor clusterColor(int iCluster);
// Clusters in stacking order: most runs x frame numbers first, then by position.
QList<int> clusterOrder(const QList<quiravelDataCluster> &clusters);

// One cluster item of the scene: a cluster in the window of frames first .. last, at pos.
struct quiravelClusterPlacement
{
    int cluster = -1;
    int firstFrame = 0;
    int lastFrame = 0;
    QPointF pos;
};
// Every window from start to end (start of each: start + k * span) with one item per cluster
// that holds a frame of it, stacked from row 0 in clusterOrder. pRows receives the tallest
// column's item count. Nothing for a step or unit below 1.
QList<quiravelClusterPlacement> clusterPlacements(const QList<quiravelDataCluster> &clusters, int iStart, int iEnd,
                                                  int iStep, int iUnit, int *pRows = nullptr);
// Which placements the run passes through, window by window in time order and within a window
// in frame order; each placement at most once per window.
QList<int> runPathPlacements(const quiravelCacheDescription &description, int iRun, int iStart, int iStep,
                             int iUnit, const QList<quiravelClusterPlacement> &placements,
                             const QList<quiravelDataCluster> &clusters);
// A smooth path through the points: it starts at the first, its first curve ends at the third
// (the second only bends it) and it passes through every later point. Empty for no points.
QPainterPath smoothRunPath(QList<QPointF> points);
// Start of the window of span that holds t.
int clusterWindowStart(int iTime, int iStart, int iSpan);
// Keyframe weights at time t: the first keyframe's before it, the last one's after it, blended
// linearly between two; empty without keyframes.
quiravelWeights keyframeWeightsAt(const QMap<int, quiravelWeights> &keyframes, int iTime);
// The usage hint number i (0 .. 3) of the info box.
QString clusterViewHint(int i);
// "<application>-<yyyy-MM-dd>-<nnnn>.png": the first that does not exist in dir; the last one
// tried when all 9999 exist.
QString screenshotFileName(const QDir &dir, const QString &strApplication, const QDate &date);
// How many windows apart the time axis labels its windows, so that labels of windows
// fPixelsPerWindow wide stand at least iMinSpacing pixels apart: 1, 2, 5, 10, 20, 50, ...
int clusterAxisStride(qreal fPixelsPerWindow, int iMinSpacing);
// The next time of a playback along keyframes from iTime: one step on, and the last
// keyframe's time at the end (where the playback stops).
int keyframePlaybackTime(const QMap<int, quiravelWeights> &keyframes, int iTime, int iStep);

class quiravelClusterView;

// The cluster view's time axis under its columns: a tick between windows and the number of each
// window's first frame (counted from 1, as the timelines count), the current window's in orange.
class quiravelClusterTimeAxis : public QWidget
{
public:
    explicit quiravelClusterTimeAxis(quiravelClusterView *pView);
    // The labels it draws: (x in the view's viewport, frame number).
    QList<QPair<int, int>> labels() const;

protected:
    void paintEvent(QPaintEvent *pEvent) override;

private:
    quiravelClusterView *m_pView;
};

// What the squares, colours and lines of the cluster view mean.
class quiravelClusterLegend : public QWidget
{
public:
    explicit quiravelClusterLegend(QWidget *pParent);
    // The entries, top to bottom.
    static QStringList texts();

protected:
    void paintEvent(QPaintEvent *pEvent) override;
};

// The clusters over time: one column of cluster items per window of `unit` frames, one smooth
// path per run through the items it passes, and an orange band behind the current window.
// Selecting items picks the runs through all of them, a double click moves the time, a right
// click shows the nearest variants of a cluster.
class quiravelClusterView : public QGraphicsView
{
    Q_OBJECT

public:
    quiravelClusterView(quiravelEnvironment *pEnvironment, QWidget *pParent = nullptr);
    ~quiravelClusterView() override;

    // Inspection for tests and the window.
    int mode() const { return m_iMode; }
    int unit() const { return m_iUnit; }
    bool isPlaying() const { return m_bPlaying; }
    const QRectF &currentWindow() const { return m_rectCurrentWindow; }
    QList<quiravelGraphicsClusterItem *> clusterItems() const;
    QList<quiravelGraphicsClusterItem *> clusterItemsOfWindow(int iFirstFrame) const;
    QGraphicsPathItem *runPath(int iRun) const { return m_hashRunPaths.value(iRun); }
    int runPathCount() const { return int(m_hashRunPaths.size()); }
    const QMap<int, quiravelWeights> &keyframes() const { return m_mapKeyframes; }
    quiravelGraphicsKeyframeItem *keyframeItem(int iTime) const { return m_hashKeyframeItems.value(iTime); }
    QGraphicsPathItem *animationPath() const { return m_pAnimationPath; }
    quiravelGraphicsVariantsItem *variantsItem() const { return m_pVariants; }
    const QSet<QGraphicsItem *> &highlighted() const { return m_setHighlighted; }
    QSlider *unitSlider() const { return m_pUnitSlider; }
    QPropertyAnimation *sliderAnimation() const { return m_pSliderAnimation; }
    quiravelGraphicsItemPopup *itemPopup() const { return m_pItemPopup; }
    QTabularLayout *popupLayout() const { return m_pPopupLayout; }
    QLabel *hintLabel() const { return m_pHintLabel; }
    QWidget *infoBox() const { return m_pInfoBox; }
    QToolButton *closeButton() const { return m_pCloseButton; }
    // Closes the hint box and shows no hint again, also in later sessions.
    QToolButton *hideHintsButton() const { return m_pHideHintsButton; }
    QToolBar *toolBar() const { return m_pToolBar; }
    QAction *showClusterAction() const { return m_pShowClusterAction; }
    QAction *addKeyframeAction() const { return m_pAddKeyframeAction; }
    QAction *removeKeyframeAction() const { return m_pRemoveKeyframeAction; }
    QAction *animateAction() const { return m_pAnimateAction; }
    QAction *playKeyframesAction() const { return m_pPlayKeyframesAction; }
    QAction *legendAction() const { return m_pLegendAction; }
    quiravelClusterTimeAxis *timeAxis() const { return m_pTimeAxis; }
    quiravelClusterLegend *legend() const { return m_pLegend; }
    bool isPlayingKeyframes() const;
    // The step and first time of the windows, for the time axis.
    int timeStep() const { return step(); }
    int windowSpan() const { return m_iUnit * step(); }
    QToolButton *savePictureButton() const { return m_pSavePicture; }
    // Saves the whole scene, as the view shows it at its zoom, as a PNG file; false with the
    // reason.
    bool savePicture(const QString &strPath, QString *pError = nullptr);
    // The runs' path colour's alpha: 0.5 / sqrt(runs).
    qreal runPathAlpha() const;

Q_SIGNALS:
    void updateSliderFromClusterviewInTimelineImagesview(int iTime, int iStep);
    // Where a picture went, or why it did not.
    void pictureSaved(const QString &strPath);
    void pictureNotSaved(const QString &strPath, const QString &strReason);

public Q_SLOTS:
    void switchToExplorationMode();
    void switchToAnimationMode();
    void addSelectionToKeyframes();
    void removeSelectionFromKeyframes();
    void addCurrentSequenceToKeyframes();
    void removeCurrentSequenceFromKeyframes();
    void setCurrentTime(int iValue);
    void setCurrentSequenceIndex(int iSequenceIndex);
    void addSequence(int iSequenceIndex);
    void toggleAttributes();
    void showTextInformationInClusterViewSlot();
    void sliderValueChanged(int iValue);
    // The runs of the blend are the highlighted paths.
    void setCurrentSequenceWeights(const quiravelWeights &weights);
    // Blends all runs of the focused (clicked) cluster item's window, equally, at a time of it.
    void showCluster();
    // Plays the time from the first keyframe to the last in animation mode, or stops.
    void playKeyframes(bool bPlay);
    void setLegendShown(bool bShown);
    void hideHintsForGood();

protected Q_SLOTS:
    void generateClusterItems();
    void updateItemPreview(quiravelDataIndex index, QPixmap pm);
    void selectionChanged();
    void highlightItem(QGraphicsItem *pItem);
    // Every path of the runs highlighted, the others not.
    void highlightRuns(const QList<int> &listRuns);
    void interactionFinished();
    void updateAnimationPath();
    void saveScreenshot();
    void showVariants(quiravelGraphicsClusterItem *pCluster);
    void playbackStarted();
    void playbackStopped();
    void variantSelected(quiravelDataIndex index);
    void unitSliderValueChanged(int iValue);
    void showUnitSlider(bool bVisible);
    // Takes away everything of the previous load.
    void clearScene();

public Q_SLOTS:
    // Public, unlike its neighbours, so that the window can connect it to its actions.
    void closeInfoBox();
    // Asks for a file and saves the picture there.
    void savePictureAs();

protected:
    void mousePressEvent(QMouseEvent *pEvent) override;
    void mouseDoubleClickEvent(QMouseEvent *pEvent) override;
    void contextMenuEvent(QContextMenuEvent *pEvent) override;
    void mouseMoveEvent(QMouseEvent *pEvent) override;
    void leaveEvent(QEvent *pEvent) override;
    void resizeEvent(QResizeEvent *pEvent) override;
    void drawBackground(QPainter *pPainter, const QRectF &rect) override;

private:
    QGraphicsItem *keyframePlace(int &iTime, int &iSequence) const;
    int step() const;
    void switchMode(int iMode);
    QPen runPathPen(qreal fWidthFactor, const QColor &color) const;
    // Gives every highlighted path its plain look back and forgets them.
    void clearHighlight();
    // The look of a highlighted run path, above the others.
    void markHighlighted(QGraphicsPathItem *pPath);
    quiravelGraphicsClusterItem *clusterItemAt(const QPoint &pos) const;
    void removeClusterItems();
    // The cluster item the actions act on: the focused one, else the first selected one.
    quiravelGraphicsClusterItem *actionItem() const;
    void updateActions();
    void keyframeStep();
    void placeOverlays();

    quiravelEnvironment *m_pEnvironment;
    int m_iMode = 0;
    QMultiHash<int, quiravelGraphicsClusterItem *> m_hashItemsByCluster;
    QMultiHash<int, quiravelGraphicsClusterItem *> m_hashItemsByWindow;
    QHash<int, QGraphicsPathItem *> m_hashRunPaths;
    QHash<int, quiravelGraphicsKeyframeItem *> m_hashKeyframeItems;
    QMap<int, quiravelWeights> m_mapKeyframes;
    QGraphicsPathItem *m_pAnimationPath = nullptr;
    QSet<QGraphicsItem *> m_setHighlighted;
    quiravelGraphicsVariantsItem *m_pVariants = nullptr;
    quiravelGraphicsItemPopup *m_pItemPopup = nullptr;
    QTabularLayout *m_pPopupLayout = nullptr;
    int m_iUnit = 1;
    bool m_bPlaying = false;
    QRectF m_rectCurrentWindow;
    QSlider *m_pUnitSlider = nullptr;
    QPropertyAnimation *m_pSliderAnimation = nullptr;
    QLabel *m_pHintLabel = nullptr;
    QWidget *m_pInfoBox = nullptr;
    QToolButton *m_pCloseButton = nullptr;
    QToolButton *m_pHideHintsButton = nullptr;
    QToolBar *m_pToolBar = nullptr;
    QAction *m_pShowClusterAction = nullptr;
    QAction *m_pAddKeyframeAction = nullptr;
    QAction *m_pRemoveKeyframeAction = nullptr;
    QAction *m_pAnimateAction = nullptr;
    QAction *m_pPlayKeyframesAction = nullptr;
    QAction *m_pLegendAction = nullptr;
    QTimer *m_pKeyframeTimer = nullptr;
    quiravelClusterTimeAxis *m_pTimeAxis = nullptr;
    quiravelClusterLegend *m_pLegend = nullptr;
    QToolButton *m_pSavePicture = nullptr;
    // Set while the scene is built: a window length that changes meanwhile is taken by the
    // build under way instead of starting another one inside it.
    bool m_bBuilding = false;
};
