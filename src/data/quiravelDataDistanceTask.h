#pragma once

#include "data/quiravelDataTask.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVector>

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

    // Most volumes streamed past the resident rows at a time.
    static constexpr int streamSlots = 8;

Q_SIGNALS:
    // 1, 2, ..., n - 1 as rows are done, then n once the task has finished.
    void progress(int iValue);

private:
    // Has the model hand over the volumes at the positions; returns them by position.
    void fetch(const QList<int> &listPositions);
    void releaseAll(const QList<int> &listPositions);

    int m_iTotal = 0;
    QMutex m_mutex;
    QList<quiravelDataIndex> m_listIndices;
    QHash<quiravelDataIndex, int> m_hashPositions;
    // The volumes handed over and not yet given back, by position.
    QVector<const float *> m_vecVolumes;
    QVector<qreal> m_vecDistances;
};
