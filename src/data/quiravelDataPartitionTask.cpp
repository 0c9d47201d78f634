#include "data/quiravelDataPartitionTask.h"

#include "data/quiravelDataDistance.h"
#include "data/quiravelDataModel.h"

#include <QMutexLocker>
#include <QtDebug>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

quiravelDataPartitionTask::quiravelDataPartitionTask(quiravelDataModel *pDataModel,
                                                     const QList<quiravelDataRequest> &listRequests)
    : quiravelDataAcquireTask(pDataModel, listRequests)
{
    setAutoDelete(false);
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
        m_iPending = 0;
        m_hashHolds.clear();
        m_previousIndex = quiravelDataIndex();
        m_pPreviousData = nullptr;
        m_segments.clear();
        m_hashData.clear();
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
        while (m_iPending > 0)
            m_done.wait(&m_mutex);
        if (m_pPreviousData) {
            const quiravelDataIndex last = m_previousIndex;
            m_pPreviousData = nullptr;
            m_previousIndex = quiravelDataIndex();
            dropHold(last);
        }
        // A cancelled run has gaps that would look like segments.
        if (!isCancelled())
            m_segments = partitionFrames(frames, m_distances);
    }
    Q_EMIT finished();
}

void quiravelDataPartitionTask::acquired(quiravelDataIndex index, const void *pData)
{
    {
        QMutexLocker locker(&m_mutex);
        const float *pVolume = static_cast<const float *>(pData);
        if (!m_hashPositions.contains(index) || m_hashHolds.contains(index) || isCancelled()) {
            // Not one of ours, handed over twice, or not wanted any more: give it straight back.
            if (dataModel())
                dataModel()->release(index, pData);
        } else {
            m_hashHolds.insert(index, 1);
            m_distances.read[m_hashPositions.value(index)] = true;
            m_hashData.insert(index, pVolume);
            if (m_pPreviousData) {
                const quiravelDataIndex previous = m_previousIndex;
                const float *pPrevious = m_pPreviousData;
                ++m_hashHolds[previous];
                ++m_hashHolds[index];
                ++m_iPending;
                QtConcurrent::run([this, previous, pPrevious, index, pVolume] {
                    computeDistance(previous, pPrevious, index, pVolume);
                });
                dropHold(previous);
            }
            m_previousIndex = index;
            m_pPreviousData = pVolume;
        }
    }
    quiravelDataAcquireTask::acquired(index, pData);
}

void quiravelDataPartitionTask::computeDistance(quiravelDataIndex a, const float *pA, quiravelDataIndex b,
                                                const float *pB)
{
    const qreal fDistance = volumeDistance(pA, pB, m_iVoxels);
    QMutexLocker locker(&m_mutex);
    m_distances.toNext[m_hashPositions.value(a)] = fDistance;
    m_distances.toPrevious[m_hashPositions.value(b)] = fDistance;
    dropHold(a);
    dropHold(b);
    if (--m_iPending == 0)
        m_done.wakeAll();
}

void quiravelDataPartitionTask::dropHold(quiravelDataIndex index)
{
    auto it = m_hashHolds.find(index);
    if (it == m_hashHolds.end() || *it <= 0)
        return;
    if (--*it == 0 && dataModel())
        dataModel()->release(index, m_hashData.value(index));
}
