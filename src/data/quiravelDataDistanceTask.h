#pragma once

#include "data/quiravelAnalysisSplit.h"
#include "data/quiravelDataTask.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVector>

#include <atomic>

// The distances between all segment representatives of the ensemble. The representatives are
// worked through in blocks of rows that stay resident while the later ones stream past them, so
// a volume is read about once per block instead of once per pair when they outnumber the pinned
// pool. progress counts the rows whose distances are all done. A cancelled task stops between
// reads and inside the pairs under way, gives its volumes back and finishes with the matrix
// incomplete. Auto-deletion is off; the owner deletes it.
class quiravelDataDistanceTask : public quiravelDataAcquireTask
{
    Q_OBJECT

public:
    // The window's centre is no longer used: the window shows the progress itself.
    quiravelDataDistanceTask(quiravelDataModel *pDataModel, const QList<quiravelDataRequest> &listRequests,
                             int iCenterX = -1, int iCenterY = -1);
    ~quiravelDataDistanceTask() override;

    void run() override;
    void acquired(quiravelDataIndex index, const void *pData) override;

    // Complete once finished() has been emitted.
    const QList<quiravelDataIndex> &indices() const { return m_listIndices; }
    const QVector<qreal> &distances() const { return m_vecDistances; }
    int total() const { return m_iTotal; }

    // Computes only the pairs of these tiles of the sorted representatives (one process' share
    // of a distributed run), reading only the volumes they need; every pair when none are set.
    // Set before run().
    void setTiles(const QList<quiravelDistanceTile> &tiles) { m_listTiles = tiles; }
    // Pairs of the tiles computed so far (any thread).
    qint64 pairsDone() const { return m_iPairsDone.load(); }
    // Positions whose volumes were asked for and not handed over, ascending; complete once
    // finished() has been emitted.
    QList<int> unreadPositions();

    // Most volumes streamed past the resident rows at a time.
    static constexpr int streamSlots = 8;

Q_SIGNALS:
    // 1, 2, ..., n - 1 as rows are done, then n once the task has finished.
    void progress(int iValue);

private:
    // Has the model hand over the volumes at the positions; returns them by position.
    void fetch(const QList<int> &listPositions);
    void releaseAll(const QList<int> &listPositions);
    // The tiles' pairs, tile after tile, each as the whole matrix is done when it fits.
    void runTiles(qsizetype iVoxels, int iSlots, int iStream);
    // The pairs of rows against columns (r < c), counted into pairsDone.
    void compute(const QVector<int> &rows, const QVector<int> &columns, qsizetype iVoxels);

    int m_iTotal = 0;
    QMutex m_mutex;
    QList<quiravelDataIndex> m_listIndices;
    QHash<quiravelDataIndex, int> m_hashPositions;
    // The volumes handed over and not yet given back, by position.
    QVector<const float *> m_vecVolumes;
    QVector<qreal> m_vecDistances;
    QList<quiravelDistanceTile> m_listTiles;
    std::atomic<qint64> m_iPairsDone{0};
    // By position: asked for and not handed over.
    QVector<bool> m_vecUnread;
};
