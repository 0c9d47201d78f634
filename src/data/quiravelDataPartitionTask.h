#pragma once

#include "data/quiravelDataPartition.h"
#include "data/quiravelDataTask.h"

#include <QHash>
#include <QMutex>

// Cuts one run in time: the run's volumes arrive one after another, each is compared with the
// one delivered before it as soon as it is in (the voxels shared out over the global pool), and
// the frames are then merged into segments. Partition tasks of several runs may run at once,
// each on its own thread. A cancelled task reads no further frame, stops the pair under way and
// finishes without segments. Auto-deletion is off; the owner deletes it.
class quiravelDataPartitionTask : public quiravelDataAcquireTask
{
    Q_OBJECT

public:
    quiravelDataPartitionTask(quiravelDataModel *pDataModel, const QList<quiravelDataRequest> &listRequests);

    void run() override;
    void acquired(quiravelDataIndex index, const void *pData) override;
    // Each frame is read once: its buffer need not stay resident for others.
    bool keepsVolumesResident() const override { return false; }

    // Complete once finished() has been emitted; empty when the task was cancelled.
    const quiravelDataSegments &segments() const { return m_segments; }

    // How many runs may be partitioned at once: each task holds two volumes and two more stay
    // for the views; reading more files at once than a few gains nothing from the page cache.
    static int concurrentRuns(int iRuns, int iUsablePinnedBuffers);

private:
    QMutex m_mutex;
    QHash<quiravelDataIndex, int> m_hashPositions;
    quiravelDataSegments m_segments;
    // The volume delivered last, held until the next one has been compared with it.
    quiravelDataIndex m_previousIndex;
    const float *m_pPreviousData = nullptr;
    quiravelDataPartitionDistances m_distances;
    qsizetype m_iVoxels = 0;
};
