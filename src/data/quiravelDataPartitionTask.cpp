#include "data/quiravelDataPartitionTask.h"

#include "data/quiravelDataDistance.h"
#include "data/quiravelDataModel.h"

#include <QMutexLocker>
#include <QtDebug>
#include <algorithm>

quiravelDataPartitionTask::quiravelDataPartitionTask(quiravelDataModel *pDataModel,
                                                     const QList<quiravelDataRequest> &listRequests)
    : quiravelDataAcquireTask(pDataModel, listRequests)
{
    setAutoDelete(false);
}

int quiravelDataPartitionTask::concurrentRuns(int iRuns, int iUsablePinnedBuffers)
{
    constexpr int kMostReaders = 8;
    return std::max(1, std::min({iRuns, kMostReaders, (iUsablePinnedBuffers - 2) / 2}));
}

void quiravelDataPartitionTask::run()
{
    Q_EMIT started();
    if (isCancelled()) {
        Q_EMIT finished();
        return;
    }
    QList<quiravelDataIndex> frames;
    {
        QMutexLocker locker(&m_mutex);
        if (dataModel()) {
            for (const quiravelDataRequest &request : requests())
                frames += dataModel()->indices(request);
        }
        std::sort(frames.begin(), frames.end());
        m_hashPositions.clear();
        for (int i = 0; i < frames.size(); ++i)
            m_hashPositions.insert(frames.at(i), i);
        m_distances.toPrevious = QVector<qreal>(frames.size(), 0.0);
        m_distances.toNext = QVector<qreal>(frames.size(), 0.0);
        m_distances.read = QVector<bool>(frames.size(), false);
        m_previousIndex = quiravelDataIndex();
        m_pPreviousData = nullptr;
        m_segments.clear();
        // The size of the buffers handed over, whatever a description claims.
        m_iVoxels = dataModel() ? qsizetype(dataModel()->volumeVoxels()) : 0;
    }
    // A pair needs two volumes at once: with fewer usable buffers the loader would wait for
    // ever on the one this task holds.
    const int iUsable = usablePinnedBuffers();
    if (iUsable >= 2) {
        for (const quiravelDataRequest &request : requests())
            retrieve(request);
    } else if (!frames.isEmpty()) {
        qWarning().noquote() << "PARTITION: only" << iUsable << "pinned buffers usable; the frames of run"
                             << frames.first().getSequence() << "are not compared";
    }
    {
        QMutexLocker locker(&m_mutex);
        if (m_pPreviousData && dataModel())
            dataModel()->release(m_previousIndex, m_pPreviousData);
        m_pPreviousData = nullptr;
        m_previousIndex = quiravelDataIndex();
        // A cancelled run has gaps that would look like segments.
        if (!isCancelled())
            m_segments = partitionFrames(frames, m_distances);
    }
    Q_EMIT finished();
}

void quiravelDataPartitionTask::acquired(quiravelDataIndex index, const void *pData)
{
    const auto *pVolume = static_cast<const float *>(pData);
    quiravelDataIndex previous;
    const float *pPrevious = nullptr;
    int iPosition = -1;
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_hashPositions.constFind(index);
        if (it == m_hashPositions.cend() || m_distances.read[*it] || isCancelled()) {
            // Not one of ours, handed over twice, or not wanted any more: give it straight back.
            if (dataModel())
                dataModel()->release(index, pData);
            quiravelDataAcquireTask::acquired(index, pData);
            return;
        }
        iPosition = *it;
        m_distances.read[iPosition] = true;
        previous = m_previousIndex;
        pPrevious = m_pPreviousData;
        m_previousIndex = index;
        m_pPreviousData = pVolume;
    }
    // The model delivers a run's frames in time order: the pair is two consecutive frames that
    // were read, and the frame just read is still warm in the processor's caches.
    if (pPrevious) {
        const qreal fDistance = parallelVolumeDistance(pPrevious, pVolume, m_iVoxels, cancelFlag());
        QMutexLocker locker(&m_mutex);
        m_distances.toNext[m_hashPositions.value(previous)] = fDistance;
        m_distances.toPrevious[iPosition] = fDistance;
        if (dataModel())
            dataModel()->release(previous, pPrevious);
    }
    quiravelDataAcquireTask::acquired(index, pData);
}
