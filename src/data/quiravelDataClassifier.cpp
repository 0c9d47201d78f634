#include "data/quiravelDataClassifier.h"

#include "data/quiravelDataDistanceTask.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPartitionTask.h"
#include "data/quiravelEnvironment.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QLocale>
#include <QMutexLocker>
#include <QPointer>
#include <QProgressDialog>
#include <QTime>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <new>

namespace {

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
{
    m_pPool->setMaxThreadCount(1);
    QFile file(QStringLiteral(":/quiravelLibrary/stylesheet.qss"));
    if (file.open(QIODevice::ReadOnly))
        m_strStyleSheet = QString::fromLatin1(file.readAll());
    connect(pEnvironment, &quiravelEnvironment::directoryChanged, this, &quiravelDataClassifier::directoryChanged);
    connect(this, &quiravelDataClassifier::partitioningFinished, this, &quiravelDataClassifier::startClustering,
            Qt::QueuedConnection);
    connect(this, &quiravelDataClassifier::clusteringFinished, this,
            &quiravelDataClassifier::classificationFinished, Qt::QueuedConnection);
}

quiravelDataClassifier::~quiravelDataClassifier()
{
    delete m_pFailureBox;
    m_pPool->waitForDone();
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
    quiravelDataClassifierManifest runs;
    for (const quiravelCacheDescription &description : m_pEnvironment->dataModel()->ensemble().sequences)
        runs.append({QFileInfo(description.xmlPath).dir().dirName(), description.baseName});
    return runs;
}

void quiravelDataClassifier::directoryChanged(const QString &strDirectory)
{
    Q_UNUSED(strDirectory);
    QTimer::singleShot(0, this, &quiravelDataClassifier::classify);
}

void quiravelDataClassifier::classify()
{
    // Tasks of an earlier classification read the model and fill the tables: wait for them.
    if (m_bBusy) {
        m_bClassifyPending = true;
        return;
    }
    // From here until the clusters are in, a load is refused and a new classification waits:
    // the pool reads the stored results and does the heavy part of generateClusters.
    m_bBusy = true;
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
    m_iFinishedRuns = 0;

    m_manifest = manifest();
    if (m_manifest.isEmpty()) {
        // No runs: nothing to read or compute, the calculation ends at once.
        m_pPool->start([pOld = std::move(pOld)]() mutable { pOld.reset(); });
        classifyStored(quiravelDataClassifierStored());
        return;
    }
    const QString directory = m_pEnvironment->getDirectory();
    const quiravelDataClassifierManifest runs = m_manifest;
    const quiravelDataEnsemble ensemble = m_pEnvironment->dataModel()->ensemble();
    QPointer<quiravelDataClassifier> pThis(this);
    m_pPool->start([pThis, pOld = std::move(pOld), directory, runs, ensemble]() mutable {
        pOld.reset();
        quiravelDataClassifierStored stored;
        try {
            stored = readClusterResults(
                directory, runs, [&ensemble](quiravelDataIndex index) { return isValidIndex(ensemble, index); },
                analysisMemoryBudget());
        } catch (const std::bad_alloc &) {
            // Counted as missing: the computing road checks what it needs before it starts.
            stored = quiravelDataClassifierStored();
        }
        backOnGuiThread(pThis, [stored](quiravelDataClassifier *pClassifier) { pClassifier->classifyStored(stored); });
    });
}

void quiravelDataClassifier::classifyStored(const quiravelDataClassifierStored &stored)
{
    m_stored = stored;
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
    m_bBusy = false; // startPartitioning takes it again
    startPartitioning();
}

void quiravelDataClassifier::startPartitioning()
{
    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    QProgressDialog dialog;
    dialog.setLabelText(tr("<b>Partitioning started. Please wait ...</b>"));
    dialog.setCancelButtonText(tr("Cancel"));
    dialog.setRange(0, int(ensemble.sequences.size()));
    dialog.setStyleSheet(m_strStyleSheet);
    dialog.setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
    // Non-modal, so that setValue does not run the event loop inside this slot.
    dialog.setWindowModality(Qt::NonModal);
    dialog.setMinimumDuration(0);
    dialog.show();
    dialog.move(m_pEnvironment->getMainWindowCenterX() - dialog.width() / 2,
                m_pEnvironment->getMainWindowCenterY() - dialog.height() / 2);

    QMutexLocker locker(&m_mutex);
    m_bBusy = true;
    m_iFinishedRuns = 0;
    m_iRuns = int(ensemble.sequences.size());
    qDebug() << "Starting partitioning ..." << m_partitionStartTime.toString(QStringLiteral("hh:mm:ss.zz"));
    m_partitionStartTime = QTime::currentTime();
    m_partitionTimer.start();
    for (int s = 0; s < m_iRuns; ++s) {
        qDebug() << "Computing partitioning for sequence " << s;
        const quiravelCacheDescription &description = ensemble.sequences.at(s);
        auto *pTask = new quiravelDataPartitionTask(
            m_pEnvironment->dataModel(),
            {quiravelDataRequest({s}, {0}, {{description.startTime, description.endTime}})});
        connect(pTask, &quiravelDataTask::finished, this, &quiravelDataClassifier::finishPartitioning);
        ++m_iTasksStarted;
        m_pPool->start(pTask);
        dialog.setValue(s);
    }
}

void quiravelDataClassifier::finishPartitioning()
{
    auto *pTask = qobject_cast<quiravelDataPartitionTask *>(sender());
    if (!pTask)
        return;
    bool bAll = false;
    {
        QMutexLocker locker(&m_mutex);
        addSegments(m_hashItems, m_hashParents, m_listIndices, pTask->segments());
        ++m_iFinishedRuns;
        bAll = m_iFinishedRuns == m_iRuns;
    }
    pTask->deleteLater();
    if (bAll) {
        qDebug() << "Partitioning took: " << m_partitionTimer.elapsed() << " msec";
        Q_EMIT partitioningFinished();
    }
}

void quiravelDataClassifier::startClustering()
{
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
    auto *pTask = new quiravelDataDistanceTask(m_pEnvironment->dataModel(),
                                               m_pEnvironment->dataModel()->requests(m_listIndices),
                                               m_pEnvironment->getMainWindowCenterX(),
                                               m_pEnvironment->getMainWindowCenterY());
    connect(pTask, &quiravelDataTask::finished, this, &quiravelDataClassifier::finishClustering);
    ++m_iTasksStarted;
    m_pPool->start(pTask);
}

void quiravelDataClassifier::finishClustering()
{
    auto *pTask = qobject_cast<quiravelDataDistanceTask *>(sender());
    if (!pTask)
        return;
    qDebug() << "Distances took: " << m_distanceTimer.elapsed() << " msec";
    // The task still emits its last progress after finished(), on the pool: it is deleted once
    // its run has returned, which the one-thread pool tells by starting what comes after it.
    m_pPool->start([pTask] { QMetaObject::invokeMethod(pTask, &QObject::deleteLater, Qt::QueuedConnection); });
    generateClusters(pTask->indices(), pTask->distances());
}

void quiravelDataClassifier::generateClusters(const QList<quiravelDataIndex> &listIndices,
                                              const QVector<qreal> &vecDistances)
{
    m_bBusy = true;
    m_listIndices = listIndices;
    if (listIndices.isEmpty()) {
        m_fMedian = m_fMinimum = m_fMaximum = 0.0;
        m_listClusters.clear();
        finishGenerating(Generated());
        return;
    }
    // The neighbour tables, the writing of the result files, the clustering and the statistics
    // run on the pool over copies of the tables; the GUI thread takes the result in one piece.
    const QString directory = m_pEnvironment->getDirectory();
    const quiravelDataClassifierManifest runs = m_manifest;
    const unsigned keep = m_stored.files;
    const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
    const int iRuns = int(ensemble.sequences.size());
    const int iFrames = ensembleFrameCount(ensemble.startTime, ensemble.endTime, ensembleTimeStep(ensemble));
    const qreal fMinimumSizeFactor = m_fGeneratingMinimumSizeFactor = m_fMinimumSizeFactor;
    const qreal fDistanceFactor = m_fGeneratingDistanceFactor = m_fDistanceFactor;
    quiravelDataClassifierItems items = m_hashItems;
    const quiravelDataClassifierParents parents = m_hashParents;
    // Items read from the store hold their neighbour tables already.
    const bool bStoredItems = m_stored.complete();
    QPointer<quiravelDataClassifier> pThis(this);
    m_pPool->start([=]() mutable {
        auto pGenerated = std::make_shared<Generated>();
        try {
            pGenerated->statistics = bStoredItems ? distanceStatistics(listIndices, vecDistances)
                                                  : generateItems(items, listIndices, vecDistances);
            // The files are written while the clusters are built: both only read the tables.
            std::exception_ptr writeError;
            QFuture<void> written = QtConcurrent::run([&] {
                try {
                    writeClusterResults(directory, runs, keep, listIndices, vecDistances, items, parents);
                } catch (...) {
                    writeError = std::current_exception();
                }
            });
            try {
                pGenerated->minimumCount = ::minimumCount(iRuns, iFrames, fMinimumSizeFactor);
                pGenerated->radius = clusterRadius(fDistanceFactor, pGenerated->statistics.median);
                QElapsedTimer timer;
                timer.start();
                pGenerated->clusters =
                    buildClusters(items, parents, listIndices, pGenerated->minimumCount, pGenerated->radius);
                pGenerated->clusteringMs = timer.elapsed();
            } catch (...) {
                written.waitForFinished();
                throw;
            }
            written.waitForFinished();
            if (writeError)
                std::rethrow_exception(writeError);
            pGenerated->items = std::move(items);
        } catch (const std::bad_alloc &) {
            // The estimate before the tables is no promise: the machine is shared.
            items.clear();
            pGenerated.reset();
            backOnGuiThread(pThis, [](quiravelDataClassifier *pClassifier) {
                pClassifier->failAnalysis(QStringLiteral("ANALYSIS FAILED: out of memory in the neighbour tables"),
                                          tr("The analysis ran out of memory in its neighbour tables."));
            });
            return;
        }
        backOnGuiThread(pThis,
                        [pGenerated](quiravelDataClassifier *pClassifier) { pClassifier->finishGenerating(*pGenerated); });
    });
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
        qDebug() << "Clustering took: " << generated.clusteringMs;
        // Factors applied while the pool clustered with the old ones: cluster again.
        if (m_fGeneratingMinimumSizeFactor != m_fMinimumSizeFactor || m_fGeneratingDistanceFactor != m_fDistanceFactor)
            m_bClassifyPending = true;
    }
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
    // The status line is too narrow for the reason: it says that there are no clusters, and a
    // box beside the window (not modal, so that the window stays usable) says why.
    if (QLabel *pLabel = m_pEnvironment->statusLabel())
        pLabel->setText(tr("The analysis ended without clusters"));
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        delete m_pFailureBox;
        m_pFailureBox = new QMessageBox(QMessageBox::Warning, tr("Analysis"), strMessage, QMessageBox::Ok);
        m_pFailureBox->setAttribute(Qt::WA_DeleteOnClose);
        m_pFailureBox->setWindowModality(Qt::NonModal);
        m_pFailureBox->setWindowFlags(m_pFailureBox->windowFlags() | Qt::WindowStaysOnTopHint);
        m_pFailureBox->setStyleSheet(m_strStyleSheet);
        m_pFailureBox->show();
        m_pFailureBox->move(m_pEnvironment->getMainWindowCenterX() - m_pFailureBox->width() / 2,
                            m_pEnvironment->getMainWindowCenterY() - m_pFailureBox->height() / 2);
    }
    Q_EMIT analysisFailed(strMessage);
}

void quiravelDataClassifier::endAnalysis()
{
    m_bBusy = false;
    if (m_bClassifyPending) {
        m_bClassifyPending = false;
        QTimer::singleShot(0, this, &quiravelDataClassifier::classify);
    }
}
