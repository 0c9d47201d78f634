#include "data/quiravelDataClassifier.h"

#include "data/quiravelAnalysisShare.h"
#include "data/quiravelDataDistanceTask.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPartitionTask.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelEnvironment.h"

#include <QDebug>
#include <QLocale>
#include <QMutexLocker>
#include <QPointer>
#include <QTime>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>

namespace {

const QString kReadingStep = QStringLiteral("Reading stored results");
const QString kPartitioningStep = QStringLiteral("Partitioning");
const QString kDistancesStep = QStringLiteral("Distances");
const QString kTablesStep = QStringLiteral("Neighbour tables");
const QString kWritingStep = QStringLiteral("Writing results");
const QString kClusteringStep = QStringLiteral("Clustering");
// Steps whose share done is not known start at 0 of 0 (under way) and end at 1 of 1.

// From the classifier's pool: runs step on the GUI thread, unless the classifier is gone.
template <typename Step>
void backOnGuiThread(const QPointer<quiravelDataClassifier> &pClassifier, Step step)
{
    if (!pClassifier)
        return;
    QMetaObject::invokeMethod(
        pClassifier,
        [pClassifier, step = std::move(step)] {
            if (pClassifier)
                step(pClassifier.data());
        },
        Qt::QueuedConnection);
}

} // namespace

quiravelDataClassifier::quiravelDataClassifier(quiravelEnvironment *pEnvironment)
    : QObject(pEnvironment)
    , m_pEnvironment(pEnvironment)
    , m_pPool(new QThreadPool(this))
    , m_pPartitionPool(new QThreadPool(this))
    , m_pCancel(std::make_shared<std::atomic_bool>(false))
{
    m_pPool->setMaxThreadCount(1);
    connect(pEnvironment, &quiravelEnvironment::directoryChanged, this, &quiravelDataClassifier::directoryChanged);
    connect(this, &quiravelDataClassifier::partitioningFinished, this, &quiravelDataClassifier::startClustering,
            Qt::QueuedConnection);
    connect(this, &quiravelDataClassifier::clusteringFinished, this,
            &quiravelDataClassifier::classificationFinished, Qt::QueuedConnection);
}

quiravelDataClassifier::~quiravelDataClassifier()
{
    // Tasks read the data model and the pool's steps use the global thread pool: both must end
    // before their owners go.
    shutdown();
}

void quiravelDataClassifier::shutdown()
{
    m_bShutDown = true;
    m_bClassifyPending = false;
    cancel();
    m_pPartitionPool->waitForDone();
    m_pPool->waitForDone();
    // Their return would have come through the event loop, which may not run any more.
    qDeleteAll(m_listTasks);
    m_listTasks.clear();
    if (m_bCancelling)
        completeCancel();
}

bool quiravelDataClassifier::emitProgress(const QString &strStep, qint64 iDone, qint64 iTotal)
{
    // A receiver may cancel the analysis from inside the signal.
    const quint64 iAnalysis = m_iAnalysis;
    Q_EMIT progressChanged(strStep, iDone, iTotal);
    return iAnalysis == m_iAnalysis;
}

void quiravelDataClassifier::startTask(quiravelDataTask *pTask, QThreadPool *pPool)
{
    m_listTasks.append(pTask);
    ++m_iTasksStarted;
    QPointer<quiravelDataClassifier> pThis(this);
    // Wrapped, so that the GUI thread learns when run() has returned and the task may go: its
    // finished() comes before, while run() may still be emitting.
    (pPool ? pPool : m_pPool)->start([pThis, pTask] {
        pTask->run();
        backOnGuiThread(pThis, [pTask](quiravelDataClassifier *p) { p->taskReturned(pTask); });
    });
}

void quiravelDataClassifier::taskReturned(quiravelDataTask *pTask)
{
    if (!m_listTasks.removeOne(pTask))
        return;
    delete pTask;
    if (m_bCancelling && m_listTasks.isEmpty())
        completeCancel();
}

void quiravelDataClassifier::cancel()
{
    if (!m_bBusy || m_bCancelling)
        return;
    m_pCancel->store(true);
    for (quiravelDataTask *pTask : std::as_const(m_listTasks))
        pTask->cancel();
    // A task waiting in the model for a slot gives up rather than wait for the views, whose
    // volumes go back only through this (GUI) thread.
    if (!m_listTasks.isEmpty())
        m_pEnvironment->dataModel()->wakeLoaders();
    // What the pool still posts for this analysis is dropped from here on.
    ++m_iAnalysis;
    m_bClassifyPending = false;
    m_bCancelling = true;
    // Steps on the pool work on copies; only the tasks read the data model, which a load
    // after the cancel clears.
    if (m_listTasks.isEmpty())
        completeCancel();
}

void quiravelDataClassifier::completeCancel()
{
    m_bCancelling = false;
    m_bBusy = false;
    // The partial tables of the cancelled analysis go on the pool, as classify() frees old ones.
    auto pOld = std::make_shared<quiravelDataClassifierStored>();
    pOld->items = std::move(m_hashItems);
    pOld->parents = std::move(m_hashParents);
    pOld->indices = std::move(m_listIndices);
    m_hashItems.clear();
    m_hashParents.clear();
    m_listIndices.clear();
    m_listClusters.clear();
    m_stored = quiravelDataClassifierStored();
    if (!m_bShutDown)
        m_pPool->start([pOld = std::move(pOld)]() mutable { pOld.reset(); });
    qDebug() << "Analysis cancelled";
    Q_EMIT analysisCancelled();
    // A classification asked for after the cancel (a new load) waited for it.
    if (m_bClassifyPending && !m_bShutDown) {
        m_bClassifyPending = false;
        QTimer::singleShot(0, this, &quiravelDataClassifier::classify);
    }
}

quiravelDataIndex quiravelDataClassifier::parent(quiravelDataIndex index) const
{
    return m_hashParents.value(index, quiravelDataIndex());
}

const quiravelDataClassifierItem &quiravelDataClassifier::item(quiravelDataIndex index) const
{
    static const quiravelDataClassifierItem empty;
    const auto it = m_hashItems.constFind(parent(index));
    return it == m_hashItems.constEnd() ? empty : *it;
}

qreal quiravelDataClassifier::distance(quiravelDataIndex a, quiravelDataIndex b) const
{
    return classifierDistance(m_hashItems, m_hashParents, a, b);
}

quiravelDataIndex quiravelDataClassifier::medoid(const QList<quiravelDataIndex> &list) const
{
    return ::medoid(m_hashItems, m_hashParents, list);
}

QList<int> quiravelDataClassifier::selectSequences(const QList<quiravelDataClusterSelection> &selections) const
{
    return ::selectSequences(m_listClusters, selections);
}

qreal quiravelDataClassifier::suggestedMinimumSize() const
{
    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    return ::suggestedMinimumSize(int(ensemble.sequences.size()),
                                  ensembleFrameCount(ensemble.startTime, ensemble.endTime, ensembleTimeStep(ensemble)));
}

quiravelDataClassifierManifest quiravelDataClassifier::manifest() const
{
    return ensembleManifest(m_pEnvironment->dataModel()->ensemble());
}

void quiravelDataClassifier::directoryChanged(const QString &strDirectory)
{
    Q_UNUSED(strDirectory);
    QTimer::singleShot(0, this, &quiravelDataClassifier::classify);
}

void quiravelDataClassifier::classify()
{
    if (m_bShutDown)
        return;
    // Tasks of an earlier classification read the model and fill the tables: wait for them.
    if (m_bBusy) {
        m_bClassifyPending = true;
        return;
    }
    // From here until the clusters are in, a load is refused and a new classification waits:
    // the pool reads the stored results and does the heavy part of generateClusters.
    m_bBusy = true;
    ++m_iAnalysis;
    m_pCancel = std::make_shared<std::atomic_bool>(false);
    // The old tables are freed on the pool; for a large ensemble that alone takes a while.
    auto pOld = std::make_shared<quiravelDataClassifierStored>();
    pOld->items = std::move(m_hashItems);
    pOld->parents = std::move(m_hashParents);
    pOld->indices = std::move(m_listIndices);
    pOld->distances = std::move(m_stored.distances);
    m_hashItems.clear();
    m_hashParents.clear();
    m_listIndices.clear();
    m_listClusters.clear();
    m_stored = quiravelDataClassifierStored();
    m_manifest.clear();
    m_iFinishedRuns = 0;
    // The folder the runs were read from, whatever its name points to by the time the results
    // are written.
    m_strAnalysisDirectory = m_pEnvironment->getResolvedDirectory();

    const quiravelDataEnsemble ensemble = m_pEnvironment->dataModel()->ensemble();
    if (ensemble.sequences.isEmpty()) {
        // No runs: nothing to read or compute, the calculation ends at once.
        m_pPool->start([pOld = std::move(pOld)]() mutable { pOld.reset(); });
        classifyStored({}, quiravelDataClassifierStored());
        return;
    }
    const QString directory = m_strAnalysisDirectory;
    const std::shared_ptr<std::atomic_bool> pCancel = m_pCancel;
    const quint64 iAnalysis = m_iAnalysis;
    QPointer<quiravelDataClassifier> pThis(this);
    m_pPool->start([pThis, pOld = std::move(pOld), directory, ensemble, pCancel, iAnalysis,
                    hook = m_stepHook]() mutable {
        pOld.reset();
        if (hook)
            hook(kReadingStep, *pCancel);
        if (pCancel->load())
            return;
        // The files as they are when the analysis starts: a change while it runs makes the
        // results it stores not match them.
        const quiravelDataClassifierManifest runs = ensembleManifest(ensemble);
        quiravelDataClassifierStored stored;
        try {
            stored = readClusterResults(
                directory, runs, [&ensemble](quiravelDataIndex index) { return isValidIndex(ensemble, index); },
                analysisMemoryBudget(), pCancel.get());
        } catch (const std::bad_alloc &) {
            // Counted as missing: the computing road checks what it needs before it starts.
            stored = quiravelDataClassifierStored();
        }
        backOnGuiThread(pThis, [runs, stored, iAnalysis](quiravelDataClassifier *p) {
            if (p->m_iAnalysis == iAnalysis)
                p->classifyStored(runs, stored);
        });
    });
    emitProgress(kReadingStep, 0, 0);
}

void quiravelDataClassifier::classifyStored(const quiravelDataClassifierManifest &runs,
                                            const quiravelDataClassifierStored &stored)
{
    m_manifest = runs;
    m_stored = stored;
    if (!m_manifest.isEmpty() && !emitProgress(kReadingStep, 1, 1))
        return;
    if (m_stored.requiredBytes > 0) {
        const qint64 iRequired = m_stored.requiredBytes;
        m_stored = quiravelDataClassifierStored();
        refuseTables(iRequired, analysisMemoryBudget(), -1, false);
        return;
    }
    if (m_stored.complete()) {
        m_hashItems = m_stored.items;
        m_hashParents = m_stored.parents;
        m_stored.items.clear();
        m_stored.parents.clear();
        generateClusters(m_stored.indices, m_stored.distances);
        return;
    }
    if (m_manifest.isEmpty()) {
        // Nothing to partition: the views must still hear that the calculation is over.
        generateClusters({}, {});
        return;
    }
    startPartitioning();
}

void quiravelDataClassifier::startPartitioning()
{
    if (m_bShutDown)
        return;
    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    QMutexLocker locker(&m_mutex);
    m_bBusy = true;
    m_iFinishedRuns = 0;
    m_iRuns = int(ensemble.sequences.size());
    qDebug() << "Starting partitioning ..." << m_partitionStartTime.toString(QStringLiteral("hh:mm:ss.zz"));
    m_partitionStartTime = QTime::currentTime();
    m_partitionTimer.start();
    if (m_pShare) {
        locker.unlock();
        ++m_iTasksStarted;
        const quint64 iAnalysis = m_iAnalysis;
        QPointer<quiravelDataClassifier> pThis(this);
        emitProgress(kPartitioningStep, 0, 0);
        m_pShare->partition(
            [pThis, iAnalysis](qint64 iDone, qint64 iTotal) {
                if (pThis && pThis->m_iAnalysis == iAnalysis)
                    pThis->emitProgress(kPartitioningStep, iDone, iTotal);
            },
            [pThis, iAnalysis](const QList<quiravelDataSegments> &segments) {
                if (pThis)
                    pThis->sharePartitioned(iAnalysis, segments);
            });
        return;
    }
    quiravelDataPool *pPinned = m_pEnvironment->dataModel()->pool();
    m_pPartitionPool->setMaxThreadCount(
        quiravelDataPartitionTask::concurrentRuns(m_iRuns, pPinned ? pPinned->usableSlotCount() : 0));
    for (int s = 0; s < m_iRuns; ++s) {
        qDebug() << "Computing partitioning for sequence " << s;
        const quiravelCacheDescription &description = ensemble.sequences.at(s);
        auto *pTask = new quiravelDataPartitionTask(
            m_pEnvironment->dataModel(),
            {quiravelDataRequest({s}, {0}, {{description.startTime, description.endTime}})});
        // Not through sender(): a task may be gone by the time its finished() is delivered.
        connect(pTask, &quiravelDataTask::finished, this, [this, pTask] { partitionTaskFinished(pTask); });
        // Several runs are read at once.
        startTask(pTask, m_pPartitionPool);
    }
    locker.unlock();
    // Once the tasks are known: a cancel from here on reaches them.
    emitProgress(kPartitioningStep, 0, m_iRuns);
}

void quiravelDataClassifier::sharePartitioned(quint64 iAnalysis, const QList<quiravelDataSegments> &segments)
{
    if (iAnalysis != m_iAnalysis || m_bShutDown)
        return;
    {
        QMutexLocker locker(&m_mutex);
        for (const quiravelDataSegments &runSegments : segments)
            addSegments(m_hashItems, m_hashParents, m_listIndices, runSegments);
        m_iFinishedRuns = m_iRuns;
    }
    qDebug() << "Partitioning took: " << m_partitionTimer.elapsed() << " msec";
    m_iPartitionedAnalysis = m_iAnalysis;
    Q_EMIT partitioningFinished();
}

void quiravelDataClassifier::shareComputed(quint64 iAnalysis, const QList<quiravelDataIndex> &listIndices,
                                           const QVector<qreal> &vecDistances)
{
    if (iAnalysis != m_iAnalysis || m_bShutDown)
        return;
    qDebug() << "Distances took: " << m_distanceTimer.elapsed() << " msec";
    generateClusters(listIndices, vecDistances);
}

void quiravelDataClassifier::finishPartitioning()
{
    partitionTaskFinished(qobject_cast<quiravelDataPartitionTask *>(sender()));
}

void quiravelDataClassifier::partitionTaskFinished(quiravelDataPartitionTask *pTask)
{
    // Only a task of ours that still exists; a cancelled one's segments are incomplete and its
    // analysis is over.
    if (!m_listTasks.contains(pTask) || pTask->isCancelled())
        return;
    bool bAll = false;
    {
        QMutexLocker locker(&m_mutex);
        addSegments(m_hashItems, m_hashParents, m_listIndices, pTask->segments());
        ++m_iFinishedRuns;
        bAll = m_iFinishedRuns == m_iRuns;
    }
    if (!emitProgress(kPartitioningStep, m_iFinishedRuns, m_iRuns))
        return;
    if (bAll) {
        qDebug() << "Partitioning took: " << m_partitionTimer.elapsed() << " msec";
        m_iPartitionedAnalysis = m_iAnalysis;
        Q_EMIT partitioningFinished();
    }
}

void quiravelDataClassifier::startClustering()
{
    // Queued behind partitioningFinished(): the analysis may have been cancelled meanwhile.
    if (m_iPartitionedAnalysis != m_iAnalysis || m_bShutDown)
        return;
    m_iPartitionedAnalysis = 0;
    QMutexLocker locker(&m_mutex);
    if (m_stored.hasIndicesAndDistances()) {
        const QList<quiravelDataIndex> listIndices = m_stored.indices;
        const QVector<qreal> vecDistances = m_stored.distances;
        locker.unlock();
        if (tablesFit(listIndices.size(), true))
            generateClusters(listIndices, vecDistances);
        return;
    }
    // Refused before the distances, which take long, rather than after them.
    if (!tablesFit(m_listIndices.size(), false))
        return;
    m_distanceTimer.start();
    if (m_pShare) {
        locker.unlock();
        // The representatives as the distance task lists them.
        QList<quiravelDataIndex> listIndices;
        for (const quiravelDataRequest &request : m_pEnvironment->dataModel()->requests(m_listIndices))
            listIndices += m_pEnvironment->dataModel()->indices(request);
        std::sort(listIndices.begin(), listIndices.end());
        ++m_iTasksStarted;
        const quint64 iAnalysis = m_iAnalysis;
        QPointer<quiravelDataClassifier> pThis(this);
        emitProgress(kDistancesStep, 0, 0);
        m_pShare->distances(
            listIndices,
            [pThis, iAnalysis](qint64 iDone, qint64 iTotal) {
                if (pThis && pThis->m_iAnalysis == iAnalysis)
                    pThis->emitProgress(kDistancesStep, iDone, iTotal);
            },
            [pThis, iAnalysis, listIndices](const QVector<qreal> &vecDistances) {
                if (pThis)
                    pThis->shareComputed(iAnalysis, listIndices, vecDistances);
            });
        return;
    }
    auto *pTask = new quiravelDataDistanceTask(m_pEnvironment->dataModel(),
                                               m_pEnvironment->dataModel()->requests(m_listIndices));
    connect(pTask, &quiravelDataTask::finished, this, [this, pTask] { distanceTaskFinished(pTask); });
    const quint64 iAnalysis = m_iAnalysis;
    const qint64 iRows = std::max(0, pTask->total() - 1);
    connect(pTask, &quiravelDataDistanceTask::progress, this, [this, iAnalysis, iRows](int iValue) {
        // The last value, all n representatives, follows finished(): the step is over by then.
        if (m_iAnalysis == iAnalysis && iValue <= iRows)
            emitProgress(kDistancesStep, iValue, iRows);
    });
    startTask(pTask);
    locker.unlock();
    emitProgress(kDistancesStep, 0, iRows);
}

void quiravelDataClassifier::finishClustering()
{
    distanceTaskFinished(qobject_cast<quiravelDataDistanceTask *>(sender()));
}

void quiravelDataClassifier::distanceTaskFinished(quiravelDataDistanceTask *pTask)
{
    if (!m_listTasks.contains(pTask) || pTask->isCancelled())
        return;
    qDebug() << "Distances took: " << m_distanceTimer.elapsed() << " msec";
    const qint64 iRows = std::max(0, pTask->total() - 1);
    if (!emitProgress(kDistancesStep, iRows, iRows))
        return;
    generateClusters(pTask->indices(), pTask->distances());
}

void quiravelDataClassifier::generateClusters(const QList<quiravelDataIndex> &listIndices,
                                              const QVector<qreal> &vecDistances)
{
    if (m_bShutDown)
        return;
    m_bBusy = true;
    m_listIndices = listIndices;
    const qreal fMinimumSizeFactor = m_fGeneratingMinimumSizeFactor = m_fMinimumSizeFactor;
    const qreal fDistanceFactor = m_fGeneratingDistanceFactor = m_fDistanceFactor;
    if (listIndices.isEmpty()) {
        m_fMedian = m_fMinimum = m_fMaximum = 0.0;
        m_listClusters.clear();
        finishGenerating(Generated());
        return;
    }
    // The neighbour tables, the writing of the result files, the clustering and the statistics
    // run on the pool over copies of the tables; the GUI thread takes the result in one piece.
    const QString directory = m_strAnalysisDirectory;
    const quiravelDataClassifierManifest runs = m_manifest;
    const unsigned keep = m_stored.files;
    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    const int iRuns = int(ensemble.sequences.size());
    const int iFrames = ensembleFrameCount(ensemble.startTime, ensemble.endTime, ensembleTimeStep(ensemble));
    quiravelDataClassifierItems items = m_hashItems;
    const quiravelDataClassifierParents parents = m_hashParents;
    const std::shared_ptr<std::atomic_bool> pCancel = m_pCancel;
    // With no directory (results given by hand) and with all four files kept nothing is written.
    const bool bWrite = !directory.isEmpty() && (keep & quiravelClusterAllFiles) != quiravelClusterAllFiles;
    const quint64 iAnalysis = m_iAnalysis;
    // Items read from the store hold their neighbour tables already.
    const bool bStoredItems = m_stored.complete();
    const StepHook hook = m_stepHook;
    QPointer<quiravelDataClassifier> pThis(this);
    m_pPool->start([=]() mutable {
        const auto step = [&](const QString &strDone, const QString &strNext) {
            if (!pCancel->load())
                backOnGuiThread(pThis, [strDone, strNext, iAnalysis](quiravelDataClassifier *p) {
                    if (p->m_iAnalysis == iAnalysis && p->emitProgress(strDone, 1, 1))
                        p->emitProgress(strNext, 0, 0);
                });
            return !pCancel->load();
        };
        auto pGenerated = std::make_shared<Generated>();
        try {
            if (hook)
                hook(kTablesStep, *pCancel);
            pGenerated->statistics = bStoredItems ? distanceStatistics(listIndices, vecDistances, pCancel.get())
                                                  : generateItems(items, listIndices, vecDistances, pCancel.get());
            if (!step(kTablesStep, bWrite ? kWritingStep : kClusteringStep))
                return;
            // The files are written while the clusters are built: both only read the tables.
            std::exception_ptr writeError;
            QFuture<void> written;
            if (bWrite)
                written = QtConcurrent::run([&] {
                    try {
                        if (hook)
                            hook(kWritingStep, *pCancel);
                        writeClusterResults(directory, runs, keep, listIndices, vecDistances, items, parents,
                                            pCancel.get());
                    } catch (...) {
                        writeError = std::current_exception();
                    }
                });
            try {
                pGenerated->minimumCount = ::minimumCount(iRuns, iFrames, fMinimumSizeFactor);
                pGenerated->radius = clusterRadius(fDistanceFactor, pGenerated->statistics.median);
                if (hook)
                    hook(kClusteringStep, *pCancel);
                QElapsedTimer timer;
                timer.start();
                pGenerated->clusters = buildClusters(items, parents, listIndices, pGenerated->minimumCount,
                                                     pGenerated->radius, pCancel.get());
                pGenerated->clusteringMs = timer.elapsed();
            } catch (...) {
                written.waitForFinished();
                throw;
            }
            written.waitForFinished();
            if (writeError)
                std::rethrow_exception(writeError);
            if ((bWrite && !step(kWritingStep, kClusteringStep)) || pCancel->load())
                return;
            pGenerated->items = std::move(items);
        } catch (const std::bad_alloc &) {
            // The estimate before the tables is no promise: the machine is shared.
            items.clear();
            pGenerated.reset();
            backOnGuiThread(pThis, [iAnalysis](quiravelDataClassifier *p) {
                if (p->m_iAnalysis == iAnalysis)
                    p->failAnalysis(QStringLiteral("ANALYSIS FAILED: out of memory in the neighbour tables"),
                                    tr("The analysis ran out of memory in its neighbour tables."));
            });
            return;
        }
        backOnGuiThread(pThis, [pGenerated, iAnalysis](quiravelDataClassifier *p) {
            if (p->m_iAnalysis == iAnalysis)
                p->finishGenerating(*pGenerated);
        });
    });
    emitProgress(kTablesStep, 0, 0);
}

void quiravelDataClassifier::finishGenerating(const Generated &generated)
{
    if (!m_listIndices.isEmpty()) {
        m_hashItems = generated.items;
        m_fMedian = generated.statistics.median;
        m_fMinimum = generated.statistics.minimum;
        m_fMaximum = generated.statistics.maximum;
        // What is on disk now is good for the next classification of the same runs.
        m_stored.files = quiravelClusterAllFiles;
        m_iMinimumCount = generated.minimumCount;
        m_fRadius = generated.radius;
        m_listClusters = generated.clusters;
        if (!emitProgress(kClusteringStep, 1, 1))
            return;
        qDebug() << "Clustering took: " << generated.clusteringMs;
        // Factors applied while the pool clustered with the old ones: cluster again.
        if (m_fGeneratingMinimumSizeFactor != m_fMinimumSizeFactor || m_fGeneratingDistanceFactor != m_fDistanceFactor)
            m_bClassifyPending = true;
    }
    m_fClusteredMinimumSizeFactor = m_fGeneratingMinimumSizeFactor;
    m_fClusteredDistanceFactor = m_fGeneratingDistanceFactor;
    m_pEnvironment->enableElementsAfterCalculation();
    m_pEnvironment->buildSequenceNameMaps();
    Q_EMIT clusteringFinished();
    m_pEnvironment->showStatusBar();
    endAnalysis();
}

bool quiravelDataClassifier::tablesFit(qsizetype iRepresentatives, bool bMatrixHeld)
{
    const qint64 iRequired =
        neighbourTablesBytes(iRepresentatives) + (bMatrixHeld ? 0 : distanceMatrixBytes(iRepresentatives));
    const qint64 iBudget = analysisMemoryBudget();
    if (iRequired <= iBudget)
        return true;
    refuseTables(iRequired, iBudget, iRepresentatives, bMatrixHeld);
    return false;
}

void quiravelDataClassifier::refuseTables(qint64 iRequired, qint64 iBudget, qsizetype iRepresentatives,
                                          bool bMatrixHeld)
{
    const auto size = [](qint64 iBytes) { return QLocale::c().formattedDataSize(iBytes, 1, QLocale::DataSizeSIFormat); };
    const QString strWhat = iRepresentatives >= 0
                                ? tr("The analysis of %1 segments needs %2 of memory for its %3")
                                      .arg(iRepresentatives)
                                      .arg(size(iRequired))
                                      .arg(bMatrixHeld ? tr("neighbour tables") : tr("distances and neighbour tables"))
                                : tr("The stored analysis needs %1 of memory for its distances and neighbour tables")
                                      .arg(size(iRequired));
    const QString strMessage = tr("%1, but only %2 can be had. Free memory or load fewer runs.")
                                   .arg(strWhat, size(std::max<qint64>(0, iBudget)));
    failAnalysis(QStringLiteral("ANALYSIS REFUSED: ") + strMessage, strMessage);
}

void quiravelDataClassifier::failAnalysis(const QString &strLog, const QString &strMessage)
{
    qCritical().noquote() << strLog;
    m_hashItems.clear();
    m_hashParents.clear();
    m_listIndices.clear();
    m_listClusters.clear();
    m_stored = quiravelDataClassifierStored();
    m_fMedian = m_fMinimum = m_fMaximum = 0.0;
    m_bBusy = true;
    // Ends like an analysis of nothing: the widgets are enabled and the next load is taken.
    finishGenerating(Generated());
    // The window says it (the environment's status line, the status bar's progress display and
    // a box beside the window); the classifier itself shows nothing.
    Q_EMIT analysisFailed(strMessage);
}

void quiravelDataClassifier::endAnalysis()
{
    m_bBusy = false;
    // Late signals of its tasks belong to an analysis that is over.
    ++m_iAnalysis;
    if (m_bClassifyPending) {
        m_bClassifyPending = false;
        QTimer::singleShot(0, this, &quiravelDataClassifier::classify);
    }
}
