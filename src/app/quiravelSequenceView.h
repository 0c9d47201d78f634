#pragma once

#include "data/quiravelDataIndex.h"
#include "data/quiravelWeights.h"

#include <QGraphicsView>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QString>

class QGraphicsLinearLayout;
class QGraphicsWidget;
class quiravelEnvironment;
class quiravelGraphicsItemPopup;
class quiravelGraphicsSequenceItem;

// The list of loaded runs: one film-strip row per run, in the order the runs were announced.
// Clicking a row makes its run current; the list follows the current run wherever it is set.
class quiravelSequenceView : public QGraphicsView
{
    Q_OBJECT

public:
    quiravelSequenceView(quiravelEnvironment *pEnvironment, QWidget *pParent);
    ~quiravelSequenceView() override;

    // True when every run folder 0 .. samples - 1 exists in the project; warns once otherwise.
    static bool checkVolumeFolders(QWidget *pParent, const QString &strProjectPath, int iSamples);

    // For tests and diagnostics.
    quiravelGraphicsSequenceItem *row(int iSequenceIndex) const { return m_hashRows.value(iSequenceIndex); }
    QGraphicsLinearLayout *listLayout() const { return m_pLayout; }
    QGraphicsWidget *listWidget() const { return m_pListWidget; }
    quiravelGraphicsItemPopup *itemPopup() const { return m_pItemPopup; }

Q_SIGNALS:
    // The run number of the new current run while the volumes are shown.
    void favoritesButtonChangeSignalVolume(int iRunNumber);
    // A run number for the image-sequence player.
    void changeSequenceFromSeqView(int iRunNumber);

public Q_SLOTS:
    void setCurrentTime(int iValue);
    void setCurrentSequenceIndex(int iSequenceIndex);
    void addSequence(int iSequenceIndex);
    void resizeDone();
    // A new load: the rows of the runs loaded before go.
    void clearSequences();
    // The rows of the runs in the blend are the selected ones; their weight controls follow.
    void setCurrentSequenceWeights(const quiravelWeights &weights);

protected Q_SLOTS:
    void updateItemPreview(quiravelDataIndex index, QPixmap pm);
    void selectionChanged();
    void interactionFinished();

protected:
    void mousePressEvent(QMouseEvent *pEvent) override;
    void mouseDoubleClickEvent(QMouseEvent *pEvent) override;
    void mouseMoveEvent(QMouseEvent *pEvent) override;
    void mouseReleaseEvent(QMouseEvent *pEvent) override;
    void wheelEvent(QWheelEvent *pEvent) override;
    void resizeEvent(QResizeEvent *pEvent) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    quiravelGraphicsSequenceItem *rowAt(const QPoint &pos) const;
    // The row's run with the weight that the bar gives at the view position.
    void setWeightFromBar(quiravelGraphicsSequenceItem *pRow, const QPoint &pos);
    // Selects the rows of the runs in the environment's weights, and no other.
    void followWeights();
    // The runs of the rows from one to the other, in list order.
    QList<int> runsBetween(int iFrom, int iTo) const;

    quiravelEnvironment *m_pEnvironment;
    QHash<int, quiravelGraphicsSequenceItem *> m_hashRows;
    QGraphicsWidget *m_pListWidget = nullptr;
    QGraphicsLinearLayout *m_pLayout = nullptr;
    quiravelGraphicsItemPopup *m_pItemPopup = nullptr;
    // Set while the list selects the current run itself, so that no stale run is sent back.
    bool m_bFollowing = false;
    // The run a Shift click extends from: the last one clicked.
    int m_iAnchor = -1;
    // The row whose weight is being dragged.
    quiravelGraphicsSequenceItem *m_pWeightRow = nullptr;
};

// The blend after a click on a run's row: alone without modifiers; Ctrl adds or removes it
// (the last run stays); Shift takes the runs from the anchor to it instead, Ctrl+Shift adds
// those. Runs already in the blend keep their weights, new ones get 1. listRange is the runs
// from the anchor to the clicked one.
quiravelWeights sequenceViewClickWeights(const quiravelWeights &current, int iRun, Qt::KeyboardModifiers modifiers,
                                         const QList<int> &listRange);

// How many run numbers below samples have no folder in the project.
qint64 missingVolumeFolderCount(const QString &strProjectPath, int iSamples);
// The run numbers below samples without a folder: how many, and the lowest iFirst of them.
struct quiravelMissingRunFolders
{
    qint64 count = 0;
    QList<int> first;
};
quiravelMissingRunFolders missingVolumeFolders(const QString &strProjectPath, int iSamples, int iFirst = 5);
// What the warning adds about them: how many of how many are missing where, and the first few.
QString missingVolumeFoldersText(const quiravelMissingRunFolders &missing, int iSamples,
                                 const QString &strProjectPath);
// The name of the folder that holds a run's description file.
QString sequenceFolderName(const QString &strDescriptionPath);
// A run folder's name as the image sequences number it: its decimal value, 0 when not a number.
int imageSequenceNumber(const QString &strFolderName);
// Whether a press of the button selects a row (only once the analysis is ready, never for the
// right or middle button), and whether a double click of it counts as a press.
bool sequenceViewTakesPress(bool bReady, Qt::MouseButton button);
bool sequenceViewTakesDoubleClick(Qt::MouseButton button);
