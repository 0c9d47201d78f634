#pragma once

#include "data/quiravelDataClassifierItem.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataIndex.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QTime>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

class quiravelAnalysisShare;
class quiravelDataDistanceTask;
class quiravelDataPartitionTask;
class quiravelDataTask;
class quiravelEnvironment;

// Turns the loaded ensemble into clusters: reads the stored results of the data directory when
// they belong to the loaded runs, otherwise partitions every run, computes the representatives'
// distances and stores what it computed. The density clustering is redone on every
// classification and never stored. Lives on the GUI thread; its tasks run one after another on
// its own one-thread pool. It shows nothing itself: the window follows its progress signals, so
// a program without a display can drive it alike.
class quiravelDataClassifier : public QObject
{
    Q_OBJECT

public:
    explicit quiravelDataClassifier(quiravelEnvironment *pEnvironment);
    ~quiravelDataClassifier() override;

    quiravelDataIndex parent(quiravelDataIndex index) const;
    const quiravelDataClassifierItem &item(quiravelDataIndex index) const;
    qreal distance(quiravelDataIndex a, quiravelDataIndex b) const;
    int clusterCount() const { return int(m_listClusters.size()); }
    const quiravelDataCluster &cluster(int i) const { return m_listClusters.at(i); }
    const QList<quiravelDataCluster> &clusters() const { return m_listClusters; }
    quiravelDataIndex medoid(const QList<quiravelDataIndex> &list) const;
    QList<int> selectSequences(const QList<quiravelDataClusterSelection> &selections) const;

    const QList<quiravelDataIndex> &indices() const { return m_listIndices; }
    const quiravelDataClassifierItems &items() const { return m_hashItems; }
    const quiravelDataClassifierParents &parents() const { return m_hashParents; }

    qreal median() const { return m_fMedian; }
    qreal maximum() const { return m_fMaximum; }
    qreal minimum() const { return m_fMinimum; }
    qreal maximumDistanceRatio() const { return distanceRatio(m_fMaximum, m_fMedian); }
    qreal minimumDistanceRatio() const { return distanceRatio(m_fMinimum, m_fMedian); }
    qreal minimumSizeFactor() const { return m_fMinimumSizeFactor; }
    void setMinimumSizeFactor(qreal fFactor) { m_fMinimumSizeFactor = fFactor; }
    qreal distanceFactor() const { return m_fDistanceFactor; }
    void setDistanceFactor(qreal fFactor) { m_fDistanceFactor = fFactor; }
    qreal suggestedMinimumSize() const;
    // The parameters of the last clustering.
    int minimumCount() const { return m_iMinimumCount; }
    qreal radius() const { return m_fRadius; }

    // Whether an analysis is under way: from classify() until its clusters are in, until a
    // cancel has taken effect, or until it failed. A new classification waits for it.
    bool isBusy() const { return m_bBusy; }
    // The factors of the last clustering that finished.
    qreal clusteredMinimumSizeFactor() const { return m_fClusteredMinimumSizeFactor; }
    qreal clusteredDistanceFactor() const { return m_fClusteredDistanceFactor; }
    // Partition and distance tasks started so far (diagnostics).
    int tasksStarted() const { return m_iTasksStarted; }
    // The runs of the loaded ensemble as the stored results record them, bound to their files.
    quiravelDataClassifierManifest manifest() const;
    // Partitioning and distances carried out with other processes instead of this one's tasks
    // (a distributed run; none in the window). Not owned; set before the analysis starts.
    void setShare(quiravelAnalysisShare *pShare) { m_pShare = pShare; }
    // For tests: called on the pool thread that runs it as each step of the pool begins
    // ("Reading stored results", "Neighbour tables", "Writing results", "Clustering"; the last
    // two run at once), before its work, with that analysis' cancel flag, so that a cancel can
    // land inside a step at a known point. Set while no analysis runs.
    using StepHook = std::function<void(const QString &strStep, std::atomic_bool &cancel)>;
    void setStepHook(StepHook hook) { m_stepHook = std::move(hook); }
    // For the end of the program: cancels the analysis and waits until none of its work runs
    // any more; nothing starts afterwards. Blocks the calling (GUI) thread for about as long as
    // a cancel takes.
    void shutdown();

Q_SIGNALS:
    void partitioningFinished();
    void clusteringFinished();
    void classificationFinished();
    // The running analysis' progress: iDone of iTotal in the step named ("Reading stored
    // results", "Partitioning", "Distances", "Neighbour tables", "Writing results",
    // "Clustering"). A total of 0 is a step under way whose share done is not known; every step
    // ends with iDone equal to iTotal.
    void progressChanged(const QString &strStep, qint64 iDone, qint64 iTotal);
    // A cancel has taken effect: none of the analysis runs any more, nothing more of it is
    // stored, there are no clusters and isBusy() is false.
    void analysisCancelled();
    // The analysis could not be carried out (the message says why, for the user); it has ended
    // without clusters and the window is usable again.
    void analysisFailed(const QString &strMessage);

public Q_SLOTS:
    // Stops the running analysis: its tasks stop at their next check (between volumes, inside
    // the pairs under way), no result file is written any more, and analysisCancelled() follows
    // once nothing of it reads the data model. Nothing when no analysis runs.
    void cancel();
    void classify();
    void directoryChanged(const QString &strDirectory);
    void startPartitioning();
    void startClustering();
    void finishPartitioning();
    void finishClustering();
    void generateClusters(const QList<quiravelDataIndex> &listIndices, const QVector<qreal> &vecDistances);

private:
    // What the pool hands back to the GUI thread: the stored results read, or the tables and
    // clusters that generateClusters computed.
    struct Generated
    {
        quiravelDataClassifierItems items;
        quiravelDataDistanceStatistics statistics;
        QList<quiravelDataCluster> clusters;
        int minimumCount = 0;
        qreal radius = 0.0;
        qint64 clusteringMs = 0;
    };
    // classify() after the stored results have been read on the pool.
    void classifyStored(const quiravelDataClassifierManifest &runs, const quiravelDataClassifierStored &stored);
    // generateClusters() after its heavy steps have run on the pool.
    void finishGenerating(const Generated &generated);
    // Ends a classification that ran on the pool and starts the one that waited for it.
    void endAnalysis();
    // The share's partitioning and distances, when they belong to the running analysis.
    void sharePartitioned(quint64 iAnalysis, const QList<quiravelDataSegments> &segments);
    void shareComputed(quint64 iAnalysis, const QList<quiravelDataIndex> &listIndices,
                       const QVector<qreal> &vecDistances);
    // A task's finished(), when the task is still one of the running analysis'.
    void partitionTaskFinished(quiravelDataPartitionTask *pTask);
    void distanceTaskFinished(quiravelDataDistanceTask *pTask);
    // Runs a partition or distance task on the pool (or on pPool: the partition tasks, several
    // at once); it is deleted here once its run() has returned, or by the destructor.
    void startTask(quiravelDataTask *pTask, QThreadPool *pPool = nullptr);
    void taskReturned(quiravelDataTask *pTask);
    // Emits progressChanged; false when a receiver cancelled the analysis meanwhile.
    bool emitProgress(const QString &strStep, qint64 iDone, qint64 iTotal);
    // The cancel has taken effect: the classifier is idle and says so.
    void completeCancel();
    // Whether the neighbour tables (and, without bMatrixHeld, the distance matrix) of the
    // representatives fit the memory the analysis may take; when not, says so and ends it.
    bool tablesFit(qsizetype iRepresentatives, bool bMatrixHeld);
    // Ends the analysis, which would take iRequired bytes of the iBudget it may take (the
    // representatives' count is -1 for stored results).
    void refuseTables(qint64 iRequired, qint64 iBudget, qsizetype iRepresentatives, bool bMatrixHeld);
    // Ends the analysis without clusters: the log line, the message in the window, and the
    // calculation's end for the views.
    void failAnalysis(const QString &strLog, const QString &strMessage);

    quiravelEnvironment *m_pEnvironment;
    QMutex m_mutex;
    QThreadPool *m_pPool;
    // The partition tasks: several runs are read at once.
    QThreadPool *m_pPartitionPool;
    QList<quiravelDataIndex> m_listIndices;
    QList<quiravelDataCluster> m_listClusters;
    quiravelDataClassifierItems m_hashItems;
    quiravelDataClassifierParents m_hashParents;
    int m_iFinishedRuns = 0;
    int m_iRuns = 0;
    QElapsedTimer m_partitionTimer;
    // Time of day the last partitioning started; null before the first.
    QTime m_partitionStartTime;
    QElapsedTimer m_distanceTimer;
    qreal m_fMedian = 0.0;
    qreal m_fMaximum = 0.0;
    qreal m_fMinimum = 0.0;
    qreal m_fMinimumSizeFactor = 1.0;
    qreal m_fDistanceFactor = 1.0;
    // The factors the running generateClusters took.
    qreal m_fGeneratingMinimumSizeFactor = 1.0;
    qreal m_fGeneratingDistanceFactor = 1.0;
    int m_iMinimumCount = 0;
    qreal m_fRadius = 0.0;
    // What the data directory held for the runs at the start of the classification.
    quiravelDataClassifierStored m_stored;
    quiravelDataClassifierManifest m_manifest;
    // The data directory as it was resolved when the analysis started: read and written alike.
    QString m_strAnalysisDirectory;
    bool m_bBusy = false;
    bool m_bClassifyPending = false;
    int m_iTasksStarted = 0;
    // Each analysis and each cancel gets a new number; work posted back by an older one is
    // dropped.
    quint64 m_iAnalysis = 0;
    // The analysis whose partitioning just finished; startClustering serves only that one.
    quint64 m_iPartitionedAnalysis = 0;
    // Set when the running analysis is cancelled; every pool step of it holds a reference.
    std::shared_ptr<std::atomic_bool> m_pCancel;
    // Tasks started and not yet returned from run().
    QList<quiravelDataTask *> m_listTasks;
    bool m_bCancelling = false;
    bool m_bShutDown = false;
    qreal m_fClusteredMinimumSizeFactor = 1.0;
    qreal m_fClusteredDistanceFactor = 1.0;
    quiravelAnalysisShare *m_pShare = nullptr;
    StepHook m_stepHook;
};
