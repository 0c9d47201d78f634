/*
 * Computes one process's part of an analysis, the segments of some runs or the distances of some
 * tiles, with tasks on a private thread pool. Each step is set up on the object's thread, its
 * tasks run on pool threads, and their return is queued back to the object's thread, where results
 * are stored and the finishing signal is sent. The result members therefore need no lock. Both
 * kinds of step share the fault text and the read-fault baseline, so one has to finish before the
 * next starts.
 */
#include "data/quiravelRankWork.h"

#include "data/quiravelDataDistanceTask.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPartitionTask.h"
#include "data/quiravelDataPool.h"

#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

namespace {

// Pool threads may call this with a live object, because its destructor waits for the pool. If the
// object goes before the queued call is delivered, the step is not run.
template <typename Step>
void backOnThread(const QPointer<quiravelRankWork> &pWork, Step step)
{
    QMetaObject::invokeMethod(
        pWork.data(),
        [pWork, step = std::move(step)] {
            if (pWork)
                step();
        },
        Qt::QueuedConnection);
}

} // namespace

quiravelRankWork::quiravelRankWork(quiravelDataModel *pDataModel, QObject *pParent)
    : QObject(pParent)
    , m_pDataModel(pDataModel)
    , m_pPool(new QThreadPool(this))
    , m_pFrames(std::make_shared<std::atomic<qint64>>(0))
{
    m_pPool->setMaxThreadCount(1);
}

quiravelRankWork::~quiravelRankWork()
{
    cancel();
    // The tasks can be deleted only after the pool is idle, since its threads still use them;
    // cancelling first keeps this wait short.
    m_pPool->waitForDone();
    // Their return was posted to the event loop, which will not deliver it any more.
    qDeleteAll(m_listPartitionTasks);
    delete m_pDistanceTask;
}

void quiravelRankWork::cancel()
{
    // The flag is not reset, so startNextRun() starts no further run on this object.
    m_bCancelled = true;
    for (quiravelDataPartitionTask *pTask : std::as_const(m_listPartitionTasks))
        pTask->cancel();
    if (m_pDistanceTask)
        m_pDistanceTask->cancel();
    if ((!m_listPartitionTasks.isEmpty() || m_pDistanceTask) && m_pDataModel)
        m_pDataModel->wakeLoaders();
}

qint64 quiravelRankWork::pairsDone() const
{
    // While a task exists its own counter answers; afterwards the count that
    // distanceTaskReturned() saved does.
    return m_pDistanceTask ? m_pDistanceTask->pairsDone() : m_iPairs;
}

void quiravelRankWork::partition(const QList<int> &listRuns)
{
    m_listRuns = listRuns;
    m_iNextRun = 0;
    m_iRunsDone = 0;
    // Runs can finish in any order, so each gets a slot by its position in the request.
    m_vecSegments = QVector<quiravelDataSegments>(listRuns.size());
    m_segments.clear();
    m_strFault.clear();
    m_pFrames->store(0);
    m_iFaultsBefore = m_pDataModel->readFaults();
    // As many runs at once as the classifier reads.
    quiravelDataPool *pPinned = m_pDataModel->pool();
    const int iConcurrent =
        quiravelDataPartitionTask::concurrentRuns(int(listRuns.size()), pPinned ? pPinned->usableSlotCount() : 0);
    m_pPool->setMaxThreadCount(iConcurrent);
    // The signal is sent before this call returns, so the receiver must already be connected.
    if (listRuns.isEmpty()) {
        Q_EMIT partitioned();
        return;
    }
    for (int i = 0; i < iConcurrent; ++i)
        startNextRun();
}

void quiravelRankWork::startNextRun()
{
    if (m_bCancelled || m_iNextRun >= m_listRuns.size())
        return;
    const int iPosition = m_iNextRun++;
    const int iRun = m_listRuns.at(iPosition);
    const quiravelDataEnsemble &ensemble = m_pDataModel->ensemble();
    if (iRun < 0 || iRun >= ensemble.sequences.size()) {
        // The position still counts as done, with empty segments; otherwise partitioned() would
        // never come.
        partitionTaskReturned(nullptr, iPosition);
        return;
    }
    // The classifier's request for the run.
    const quiravelCacheDescription &description = ensemble.sequences.at(iRun);
    auto *pTask = new quiravelDataPartitionTask(
        m_pDataModel, {quiravelDataRequest({iRun}, {0}, {{description.startTime, description.endTime}})});
    const std::shared_ptr<std::atomic<qint64>> pFrames = m_pFrames;
    // The direct connection counts on the emitting thread without waiting for an event loop, which
    // is why the counter is atomic. The lambda shares ownership of it and does not touch this
    // object.
    connect(
        pTask, &quiravelDataAcquireTask::acquired, pTask, [pFrames](quiravelDataIndex, const void *) { ++*pFrames; },
        Qt::DirectConnection);
    // The list owns the task until its return is handled, and lets cancel() and the destructor
    // reach it.
    m_listPartitionTasks.append(pTask);
    QPointer<quiravelRankWork> pThis(this);
    m_pPool->start([pThis, pTask, iPosition] {
        pTask->run();
        backOnThread(pThis, [pThis, pTask, iPosition] { pThis->partitionTaskReturned(pTask, iPosition); });
    });
}

void quiravelRankWork::partitionTaskReturned(quiravelDataPartitionTask *pTask, int iPosition)
{
    if (pTask) {
        if (!m_listPartitionTasks.removeOne(pTask))
            return;
        const bool bCancelled = pTask->isCancelled();
        if (!bCancelled)
            m_vecSegments[iPosition] = pTask->segments();
        delete pTask;
        // A cancelled run is not counted, so the step never completes and no signal follows.
        if (bCancelled)
            return;
    }
    // With 5 runs, 2 at once, each of the first three returns starts another run, the fourth finds
    // none left, and the fifth assembles the result.
    if (++m_iRunsDone < m_listRuns.size()) {
        startNextRun();
        return;
    }
    for (int i = 0; i < m_listRuns.size(); ++i)
        m_segments.append({m_listRuns.at(i), m_vecSegments.at(i)});
    m_vecSegments.clear();
    m_strFault = readFaultsSince(m_iFaultsBefore);
    Q_EMIT partitioned();
}

void quiravelRankWork::computeDistances(const QList<quiravelDataIndex> &listIndices,
                                        const QList<quiravelDistanceTile> &tiles)
{
    m_vecValues.clear();
    m_strFault.clear();
    m_iPairs = 0;
    m_iFaultsBefore = m_pDataModel->readFaults();
    // The signal is queued here so that it arrives after this call has returned, as it does with a
    // task.
    if (tiles.isEmpty()) {
        // Nothing of this process' to read: not a task, which would take every pair.
        QMetaObject::invokeMethod(this, &quiravelRankWork::computed, Qt::QueuedConnection);
        return;
    }
    auto *pTask = new quiravelDataDistanceTask(m_pDataModel, m_pDataModel->requests(listIndices));
    pTask->setTiles(tiles);
    // Stored before the pool starts it, because distanceTaskReturned() accepts only the task held
    // here.
    m_pDistanceTask = pTask;
    QPointer<quiravelRankWork> pThis(this);
    m_pPool->start([pThis, pTask, tiles] {
        pTask->run();
        backOnThread(pThis, [pThis, pTask, tiles] { pThis->distanceTaskReturned(pTask, tiles); });
    });
}

void quiravelRankWork::distanceTaskReturned(quiravelDataDistanceTask *pTask, QList<quiravelDistanceTile> tiles)
{
    if (pTask != m_pDistanceTask)
        return;
    m_pDistanceTask = nullptr;
    const bool bCancelled = pTask->isCancelled();
    m_iPairs = pTask->pairsDone();
    if (!bCancelled) {
        m_vecValues = tileValues(pTask->distances(), pTask->total(), tiles);
        QStringList faults;
        const QList<int> unread = pTask->unreadPositions();
        if (!unread.isEmpty()) {
            const quiravelDataIndex first = pTask->indices().at(unread.first());
            const quiravelDataEnsemble &ensemble = m_pDataModel->ensemble();
            // The run is named by the folder of its description file, or by its number when it
            // lies beyond the ensemble.
            const QString strRun = first.getSequence() < ensemble.sequences.size()
                                       ? QFileInfo(ensemble.sequences.at(first.getSequence()).xmlPath).dir().dirName()
                                       : QString::number(first.getSequence());
            faults << tr("could not read %1 of the %2 segment representatives its distances need (the first: "
                         "run folder %3, frame %4)")
                          .arg(unread.size())
                          .arg(tileVolumes(tiles).size())
                          .arg(strRun)
                          .arg(first.getFrame());
        }
        const QString strRead = readFaultsSince(m_iFaultsBefore);
        if (!strRead.isEmpty())
            faults << strRead;
        m_strFault = faults.join(QStringLiteral("; "));
    }
    // The task is gone and its pointer cleared before the signal, so a receiver can start the next
    // step from it.
    delete pTask;
    if (!bCancelled)
        Q_EMIT computed();
}

QString quiravelRankWork::readFaultsSince(qint64 iBefore) const
{
    // Only faults since the step began count: a baseline of 4 and a counter of 7 give 3, reported
    // as the last faulty volume "and 2 more volumes".
    const qint64 iFaults = m_pDataModel->readFaults() - iBefore;
    if (iFaults <= 0)
        return QString();
    return tr("could not read %1, which is there (damaged, or not readable on this machine)%2")
        .arg(m_pDataModel->lastReadFault(),
             iFaults > 1 ? tr(" and %1 more volumes").arg(iFaults - 1) : QString());
}
