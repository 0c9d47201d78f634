#pragma once

#include "data/quiravelDataPartition.h"
#include "data/quiravelDataTask.h"

#include <QHash>
#include <QMutex>
#include <QWaitCondition>

// Cuts one run in time: the run's volumes arrive one after another, each is compared with the
// one delivered before it on the global pool while the loading goes on, and the frames are then
// merged into segments. A cancelled task reads no further frame, waits only for the pairs under
// way and finishes without segments. Auto-deletion is off; the owner deletes it.
class quiravelDataPartitionTask : public quiravelDataAcquireTask
{
    Q_OBJECT

public:
    quiravelDataPartitionTask(quiravelDataModel *pDataModel, const QList<quiravelDataRequest> &listRequests);

    void run() override;
    void acquired(quiravelDataIndex index, const void *pData) override;

    // Complete once finished() has been emitted; empty when the task was cancelled.
    const quiravelDataSegments &segments() const { return m_segments; }

private:
    void computeDistance(quiravelDataIndex a, const float *pA, quiravelDataIndex b, const float *pB);
    // Drops one hold on the volume and gives it back to the data model when none is left.
    void dropHold(quiravelDataIndex index);

    QMutex m_mutex;
    QWaitCondition m_done;
    QHash<quiravelDataIndex, int> m_hashPositions;
    quiravelDataSegments m_segments;
    quiravelDataIndex m_previousIndex;
    const float *m_pPreviousData = nullptr;
    // Pairs launched and not yet done; only launched pairs count, so a frame that never
    // arrives does not keep the run waiting.
    int m_iPending = 0;
    // Per delivered volume: the pairs still reading it, plus one while it is the previous one.
    QHash<quiravelDataIndex, int> m_hashHolds;
    // The buffer each delivered volume came with, to give it back by.
    QHash<quiravelDataIndex, const float *> m_hashData;
    quiravelDataPartitionDistances m_distances;
    qsizetype m_iVoxels = 0;
};
