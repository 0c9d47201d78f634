/*
 * Counts how the voxels of the current blend spread over the positions of the transfer function's
 * table and publishes the counts as a logarithmic curve. Changes of time, weights, channel or runs
 * restart a short timer; its timeout hands a task to a pool of one thread, and the result returns
 * through a queued signal. While a pass is under way, further requests collapse into one flag that
 * starts another pass afterwards. A generation number, raised when the data model is cleared,
 * keeps results of the old data from being published.
 */
#include "render/quiravelVolumeHistogram.h"

#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelViewerOverlay.h"

#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cmath>

quiravelTableHistogram tableHistogram(const float *pVoxels, qsizetype iVoxels, double dScale, double dBias,
                                      int iBins)
{
    quiravelTableHistogram histogram;
    // At least one bin, so that the clamp below has a valid range even for iBins of 0. A null
    // volume returns these zeros.
    histogram.counts.fill(0.0, std::max(iBins, 1));
    if (!pVoxels)
        return histogram;
    const float fScale = float(dScale);
    const float fBias = float(dBias);
    const int iLast = int(histogram.counts.size()) - 1;
    // Counted in integers per bin first: adding 1.0 to a double millions of times is slower.
    std::vector<qint64> counts(histogram.counts.size(), 0);
    float fMinimum = std::numeric_limits<float>::infinity();
    float fMaximum = -std::numeric_limits<float>::infinity();
    for (qsizetype i = 0; i < iVoxels; ++i) {
        const float s = pVoxels[i];
        // NaN and infinities are left out: they would spoil the range, and NaN has no defined
        // conversion to a bin number.
        if (!std::isfinite(s))
            continue;
        fMinimum = std::min(fMinimum, s);
        fMaximum = std::max(fMaximum, s);
        const float u = transferFunctionPosition(s, fScale, fBias);
        // With 4 bins, u = 0.5 falls into bin 2, while u = 1 gives 4 and is clamped to 3, the last
        // one.
        const int iBin = std::clamp(int(u * float(iLast + 1)), 0, iLast);
        ++counts[size_t(iBin)];
    }
    for (int i = 0; i <= iLast; ++i)
        histogram.counts[i] = double(counts[size_t(i)]);
    // Without a finite voxel the minimum is still +infinity and the maximum -infinity, so the
    // histogram keeps its initial range.
    if (fMinimum <= fMaximum) {
        histogram.dMinimum = fMinimum;
        histogram.dMaximum = fMaximum;
    }
    return histogram;
}

QVector<float> logHistogram(const QVector<double> &counts)
{
    QVector<float> logCounts(counts.size(), 0.0f);
    double dLargest = 0.0;
    for (int i = 0; i < counts.size(); ++i) {
        // log1p maps an empty bin to exactly 0. Counts of 0, 9 and 99 give about 0, 2.30 and 4.61,
        // which the division below turns into 0, 0.5 and 1.
        logCounts[i] = float(std::log1p(std::max(counts.at(i), 0.0)));
        dLargest = std::max(dLargest, double(logCounts.at(i)));
    }
    // With all bins empty, the division would be 0 / 0.
    if (dLargest > 0.0)
        for (float &f : logCounts)
            f = float(f / dLargest);
    return logCounts;
}

quiravelHistogramTask::quiravelHistogramTask(quiravelDataModel *pDataModel,
                                             const QMap<quiravelDataIndex, double> &mapWeights, double dScale,
                                             double dBias, int iBins, quint64 uGeneration)
    : quiravelDataAcquireTask(pDataModel, pDataModel->requests(mapWeights.keys()))
    , m_mapWeights(mapWeights)
    , m_dScale(dScale)
    , m_dBias(dBias)
    , m_iBins(iBins)
    , m_uGeneration(uGeneration)
{
    // Read here, on the thread that creates the task, so run() need not ask the model for it.
    m_iVoxels = qsizetype(pDataModel->volumeVoxels());
}

void quiravelHistogramTask::run()
{
    Q_EMIT started();
    const bool bSum = m_mapWeights.size() > 1;
    // Whether this vector has been filled is also what tells acquired() which way to go: a lone
    // volume is counted straight from its buffer, without its weight and without a copy.
    if (bSum)
        m_vecSum.assign(size_t(m_iVoxels), 0.0f);
    for (const quiravelDataRequest &request : requests())
        retrieve(request);
    if (bSum)
        m_histogram = tableHistogram(m_vecSum.data(), qsizetype(m_vecSum.size()), m_dScale, m_dBias, m_iBins);
    // Sent even when no volume has arrived, since taskReady is what takes down the owner's busy
    // flag.
    Q_EMIT histogramReady(m_histogram, m_uGeneration);
    Q_EMIT finished();
}

void quiravelHistogramTask::acquired(quiravelDataIndex index, const void *pData)
{
    const float *pVolume = static_cast<const float *>(pData);
    const auto it = m_mapWeights.constFind(index);
    if (it != m_mapWeights.cend() && pVolume) {
        if (m_vecSum.empty()) {
            m_histogram = tableHistogram(pVolume, m_iVoxels, m_dScale, m_dBias, m_iBins);
        } else {
            const float fWeight = float(it.value());
            for (size_t i = 0; i < m_vecSum.size(); ++i)
                m_vecSum[i] += fWeight * pVolume[i];
        }
    }
    // Given back at once: the histogram never holds a pinned buffer for long.
    if (dataModel())
        dataModel()->release(index, pData);
    quiravelDataAcquireTask::acquired(index, pData);
}

quiravelVolumeHistogram::quiravelVolumeHistogram(quiravelEnvironment *pEnvironment, QObject *pParent)
    : QObject(pParent)
    , m_pEnvironment(pEnvironment)
    , m_pPool(new QThreadPool(this))
    , m_pTimer(new QTimer(this))
{
    // Needed for the histogram to travel as an argument of a queued signal.
    qRegisterMetaType<quiravelTableHistogram>();
    m_pPool->setMaxThreadCount(1);
    m_pTimer->setSingleShot(true);
    m_pTimer->setInterval(150);
    connect(m_pTimer, &QTimer::timeout, this, &quiravelVolumeHistogram::start);
    if (!m_pEnvironment)
        return;
    connect(m_pEnvironment, &quiravelEnvironment::currentTimeChanged, this, &quiravelVolumeHistogram::schedule);
    connect(m_pEnvironment, &quiravelEnvironment::currentSequenceWeightsChanged, this,
            &quiravelVolumeHistogram::schedule);
    connect(m_pEnvironment, &quiravelEnvironment::currentChannelIndexChanged, this,
            &quiravelVolumeHistogram::schedule);
    connect(m_pEnvironment->dataModel(), &quiravelDataModel::sequenceAdded, this, &quiravelVolumeHistogram::schedule,
            Qt::QueuedConnection);
    connect(m_pEnvironment->dataModel(), &quiravelDataModel::cleared, this,
            &quiravelVolumeHistogram::dataModelCleared);
    // The environment deletes the data model before its own children go: a task still reading
    // from it must end first.
    connect(m_pEnvironment, &QObject::destroyed, this, [this] {
        // The destroyed signal comes before QObject deletes the children, so the wait ends the
        // task while the environment's children still exist. The null pointer then makes a later
        // start() return at once.
        m_pPool->waitForDone();
        m_pEnvironment = nullptr;
    });
}

quiravelVolumeHistogram::~quiravelVolumeHistogram()
{
    // The task must not outlive this object's pool; a result still queued is dropped by Qt along
    // with its receiver.
    m_pPool->waitForDone();
}

void quiravelVolumeHistogram::schedule()
{
    // Restarts a running timer, so dragging through many time steps costs one pass, 150 ms after
    // the last change.
    m_pTimer->start();
}

void quiravelVolumeHistogram::dataModelCleared()
{
    // A task under way carries the old number, say 4 against 5 now, and taskReady discards its
    // result.
    ++m_uGeneration;
    m_histogram = quiravelTableHistogram();
    Q_EMIT histogramChanged(QVector<float>(), 0.0, 0.0, 0.0, 0.0);
}

void quiravelVolumeHistogram::start()
{
    if (!m_pEnvironment)
        return;
    if (m_bBusy) {
        // One flag is enough for many requests, because the later pass reads the environment's
        // state afresh.
        m_bPending = true;
        return;
    }
    quiravelDataModel *pModel = m_pEnvironment->dataModel();
    QMap<quiravelDataIndex, double> map =
        quiravelTimeWeights(*pModel, m_pEnvironment->getCurrentSequenceWeights(),
                            m_pEnvironment->getCurrentChannelIndex(), m_pEnvironment->getCurrentTime());
    // A time on a frame gives the next frame a weight of 0: nothing to read for it.
    for (auto it = map.begin(); it != map.end();)
        it = it.value() > 0.0 ? std::next(it) : map.erase(it);
    if (map.isEmpty() || pModel->volumeVoxels() == 0) {
        m_histogram = quiravelTableHistogram();
        Q_EMIT histogramChanged(QVector<float>(), 0.0, 0.0, 0.0, 0.0);
        return;
    }
    // The renderer scales every sample with the values of the first volume of its blend.
    const quiravelCacheDescription &run = pModel->sequenceOf(map.firstKey());
    // Kept until the result arrives, so the ends are published with the counts they belong to;
    // m_bBusy prevents another pass from overwriting them.
    m_dTableLow = transferFunctionValue(0.0, run.densityScale, run.opacityInputBias);
    m_dTableHigh = transferFunctionValue(1.0, run.densityScale, run.opacityInputBias);
    m_bBusy = true;
    ++m_iPasses;
    auto *pTask = new quiravelHistogramTask(pModel, map, run.densityScale, run.opacityInputBias, Bins, m_uGeneration);
    // The task emits from the pool's thread. Queued, the slot runs on this object's thread, so its
    // members need no lock.
    connect(pTask, &quiravelHistogramTask::histogramReady, this, &quiravelVolumeHistogram::taskReady,
            Qt::QueuedConnection);
    m_pPool->start(pTask);
}

void quiravelVolumeHistogram::taskReady(const quiravelTableHistogram &histogram, quint64 uGeneration)
{
    // Taken down for a discarded result too, or no further pass could start.
    m_bBusy = false;
    if (uGeneration == m_uGeneration) {
        m_histogram = histogram;
        Q_EMIT histogramChanged(logHistogram(histogram.counts), m_dTableLow, m_dTableHigh, histogram.dMinimum,
                                histogram.dMaximum);
    }
    // The waiting request starts at once, without the timer's delay.
    if (m_bPending) {
        m_bPending = false;
        start();
    }
}
