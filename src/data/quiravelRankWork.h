#pragma once

#include "data/quiravelAnalysisSplit.h"
#include "data/quiravelDataIndex.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>

class QThreadPool;
class quiravelDataDistanceTask;
class quiravelDataModel;
class quiravelDataPartitionTask;

// The share of an analysis that one process of a distributed run computes on its own data
// model: the partitioning of some runs and the distances of some tiles, with the classifier's
// own tasks and requests, so its results are what one process would compute for them. It
// also tells whether they can stand for the job's: a volume that this process could not read
// (a file it may not read, a damaged one) would make them differ from another process'.
// Lives on the GUI thread; its tasks run on its own pool, several runs at once as the
// classifier partitions them.
class quiravelRankWork : public QObject
{
    Q_OBJECT

public:
    explicit quiravelRankWork(quiravelDataModel *pDataModel, QObject *pParent = nullptr);
    // Stops what runs and waits for it.
    ~quiravelRankWork() override;

    // Partitions the runs (positions in the ensemble, each with the classifier's request);
    // partitioned() once all are done.
    void partition(const QList<int> &listRuns);
    // Computes the tiles' pairs of the sorted representatives; computed() once done.
    void computeDistances(const QList<quiravelDataIndex> &listIndices, const QList<quiravelDistanceTile> &tiles);
    // Stops at the tasks' next check; no signal follows.
    void cancel();

    // Volumes handed to the partitioning and pairs computed so far (any thread).
    qint64 framesDone() const { return m_pFrames->load(); }
    qint64 pairsDone() const;

    // After partitioned(): the segments of each run asked for, in the order asked.
    const quiravelRunSegments &segments() const { return m_segments; }
    // After computed(): the tiles' distances in the order of tileValues.
    const QVector<qreal> &values() const { return m_vecValues; }
    // Why the results of the last step cannot stand for the job's; empty when they can.
    const QString &fault() const { return m_strFault; }

Q_SIGNALS:
    void partitioned();
    void computed();

private:
    void startNextRun();
    void partitionTaskReturned(quiravelDataPartitionTask *pTask, int iPosition);
    void distanceTaskReturned(quiravelDataDistanceTask *pTask, QList<quiravelDistanceTile> tiles);
    // The read faults of the data model since the step started, as a sentence; empty when none.
    QString readFaultsSince(qint64 iBefore) const;

    quiravelDataModel *m_pDataModel;
    QThreadPool *m_pPool;
    QList<int> m_listRuns;
    int m_iNextRun = 0;
    int m_iRunsDone = 0;
    // By position in the list of runs asked for.
    QVector<quiravelDataSegments> m_vecSegments;
    quiravelRunSegments m_segments;
    QVector<qreal> m_vecValues;
    QString m_strFault;
    qint64 m_iFaultsBefore = 0;
    std::shared_ptr<std::atomic<qint64>> m_pFrames;
    quiravelDataDistanceTask *m_pDistanceTask = nullptr;
    // Pairs of the last distance task once it is gone.
    qint64 m_iPairs = 0;
    QList<quiravelDataPartitionTask *> m_listPartitionTasks;
    bool m_bCancelled = false;
};
