#include "render/quiravelDataPreviewer.h"

#include "data/quiravelDataModel.h"
#include "data/quiravelDataTask.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelCudaBuffer.h"
#include "render/quiravelCudaRenderer.h"
#include "render/quiravelCudaStream.h"

#include <QImage>
#include <QMatrix4x4>
#include <QMutexLocker>
#include <QThreadPool>
#include <QTimer>
#include <QVector3D>

#include <cuda_runtime.h>

#include <algorithm>

namespace {

// Event values: the upload's index and slot, the render's slot, the copy's index and images.
constexpr int KeyIndex = 0;
constexpr int KeySlot = 1;
constexpr int KeyBuffer = 2;
constexpr int KeyRenderSlot = 0;
constexpr int KeyDevice = 1;
constexpr int KeyHost = 2;
// On every event: the GPU store's allocation of its slot, and the load it was made for.
constexpr int KeyAllocation = 3;
constexpr int KeyLoad = 4;

} // namespace

quiravelDataPreviewer::quiravelDataPreviewer(quiravelEnvironment *pEnvironment)
    : QObject(pEnvironment)
    , m_pEnvironment(pEnvironment)
    , m_pPool(new QThreadPool(this))
    , m_pRayCaster(new quiravelCudaRenderer(this))
    , m_pStream(new quiravelCudaStream(this))
    , m_cache(CacheSize)
{
    m_pPool->setMaxThreadCount(1);
    connect(pEnvironment, &quiravelEnvironment::interactionFinished, this, &quiravelDataPreviewer::updateSettings);
    connect(pEnvironment, &quiravelEnvironment::lookupTableChanged, this, &quiravelDataPreviewer::lookupTableChanged);
    connect(pEnvironment->dataModel(), &quiravelDataModel::cleared, this, &quiravelDataPreviewer::dataModelCleared);
    connect(pEnvironment->cudaBuffer(), &quiravelCudaBuffer::slotReleased, this, [this] {
        if (!m_bWaitingForSlot)
            return;
        m_bWaitingForSlot = false;
        scheduleStart();
    });
    // The environment deletes the data model and the GPU store before this object: a task or
    // a render still running must end while they exist.
    connect(pEnvironment, &QObject::destroyed, this, [this] {
        m_pPool->waitForDone();
        cudaStreamSynchronize(m_pStream->stream());
    });
}

quiravelDataPreviewer::~quiravelDataPreviewer()
{
    m_pPool->waitForDone();
    // Images still in flight are copied into their staging memory: let that end first.
    cudaStreamSynchronize(m_pStream->stream());
    m_cache.clear();
    m_setPending.clear();
    m_listFreeStaging.clear();
    for (const Staging &staging : std::as_const(m_listStaging)) {
        cudaFree(staging.pDevice);
        cudaFreeHost(staging.pHost);
    }
}

QPixmap quiravelDataPreviewer::preview(const quiravelDataIndex &index)
{
    if (m_bSettingsChanged)
        updateSettings();
    QMutexLocker locker(&m_mutex);
    if (!m_pEnvironment->dataModel()->isValid(index))
        return QPixmap();
    if (const QPixmap *pPicture = m_cache.object(index))
        return *pPicture;
    if (!m_setPending.contains(index)) {
        m_setPending.insert(index);
        scheduleStart();
    }
    return QPixmap();
}

bool quiravelDataPreviewer::isCached(const quiravelDataIndex &index)
{
    QMutexLocker locker(&m_mutex);
    return m_cache.contains(index);
}

int quiravelDataPreviewer::cachedCount()
{
    QMutexLocker locker(&m_mutex);
    return int(m_cache.count());
}

int quiravelDataPreviewer::pendingCount()
{
    QMutexLocker locker(&m_mutex);
    return int(m_setPending.size());
}

void quiravelDataPreviewer::insert(const quiravelDataIndex &index, const QPixmap &picture)
{
    QMutexLocker locker(&m_mutex);
    m_cache.insert(index, new QPixmap(picture), 1);
}

void quiravelDataPreviewer::scheduleStart()
{
    QTimer::singleShot(0, this, &quiravelDataPreviewer::startPreview);
}

void quiravelDataPreviewer::lookupTableChanged(int)
{
    m_bSettingsChanged = true;
}

void quiravelDataPreviewer::dataModelCleared()
{
    // A new load: the thumbnails show runs that are gone, and the box, scale and bias come
    // from the new first run. Thumbnails of the old runs still under way are dropped.
    QMutexLocker locker(&m_mutex);
    ++m_uLoad;
    m_cache.clear();
    m_setPending.clear();
    m_bWaitingForSlot = false;
    m_bSettingsChanged = true;
}

void quiravelDataPreviewer::updateSettings()
{
    QMutexLocker locker(&m_mutex);
    const QList<quiravelCacheDescription> &runs = m_pEnvironment->dataModel()->ensemble().sequences;
    if (runs.isEmpty())
        return;
    m_cache.clear();
    if (m_bSettingsChanged) {
        const QVector<float4> table = m_pEnvironment->getLookupTable(0);
        if (!table.isEmpty())
            m_pRayCaster->setTransferFunction(table.constData(), int(table.size()));
        m_bSettingsChanged = false;
    }
    QMatrix4x4 scale;
    scale.scale(2.0f, -2.0f, 1.0f);
    QMatrix4x4 projection;
    projection.perspective(45.0f, 1.0f, 0.125f, 128.0f);
    m_pRayCaster->setMatrix(scale * projection * m_pEnvironment->getModelViewMatrix());
    const quiravelCacheDescription &run = runs.first();
    m_pRayCaster->setBoundingBox(QVector3D(0.0f, 0.0f, 0.0f),
                                 QVector3D(float(run.resolutionW), float(run.resolutionH), float(run.resolutionD)));
    m_pRayCaster->setScaleBias(run.densityScale, run.opacityInputBias);
}

void quiravelDataPreviewer::retryWhenSlotFree()
{
    if (m_pEnvironment->cudaBuffer()->idleSlotCount() > 0)
        scheduleStart();
    else
        m_bWaitingForSlot = true;
}

void quiravelDataPreviewer::startPreview()
{
    QMutexLocker locker(&m_mutex);
    if (m_setPending.isEmpty())
        return;
    // No more volumes at once than the GPU store has idle slots for: the others would be read
    // only to be put back.
    const qsizetype iSlots = m_pEnvironment->cudaBuffer()->idleSlotCount();
    if (iSlots == 0) {
        m_bWaitingForSlot = true;
        return;
    }
    QList<quiravelDataIndex> listIndices = m_setPending.values();
    std::sort(listIndices.begin(), listIndices.end());
    if (listIndices.size() > iSlots)
        listIndices.resize(iSlots);
    quiravelDataModel *pModel = m_pEnvironment->dataModel();
    auto *pTask = new quiravelDataAcquireTask(pModel, pModel->requests(listIndices));
    const unsigned int uLoad = m_uLoad;
    connect(
        pTask, &quiravelDataAcquireTask::acquired, this,
        [this, pModel, uLoad](const quiravelDataIndex &index, const void *pData) {
            // A volume of the old runs is handed back unused.
            if (uLoad != m_uLoad)
                pModel->release(index, pData);
            else
                generatePreview(index, pData);
        },
        Qt::QueuedConnection);
    for (const quiravelDataIndex &index : std::as_const(listIndices))
        m_setPending.remove(index);
    ++m_iTasksStarted;
    m_pPool->start(pTask);
    // The rest follows with the next start.
    if (!m_setPending.isEmpty())
        retryWhenSlotFree();
}

void quiravelDataPreviewer::generatePreview(const quiravelDataIndex &indIndex, const void *pData)
{
    quiravelDataModel *pModel = m_pEnvironment->dataModel();
    quiravelCudaBuffer *pStore = m_pEnvironment->cudaBuffer();
    // Handed out before a new load: the index means another volume now.
    if (!pModel->isCurrentBuffer(indIndex, pData)) {
        pModel->release(indIndex, pData);
        return;
    }
    QMutexLocker locker(&m_mutex);
    if (const QPixmap *pPicture = m_cache.object(indIndex)) {
        const QPixmap picture = *pPicture;
        pModel->release(indIndex, pData);
        locker.unlock(); // receivers may ask for more pictures at once
        emit previewUpdated(indIndex, picture);
        return;
    }
    const cudaStream_t stream = m_pStream->stream();
    const unsigned int uAllocation = pStore->allocation();
    int iSlot = pStore->findSlot(indIndex);
    if (iSlot >= 0) {
        pModel->release(indIndex, pData);
    } else {
        iSlot = pStore->acquireSlot(indIndex);
        if (iSlot < 0) {
            pModel->release(indIndex, pData);
            m_setPending.insert(indIndex);
            retryWhenSlotFree();
            return;
        }
        pStore->upload(iSlot, pData, stream);
        auto *pEvent = new quiravelCudaEvent(this);
        pEvent->setValue(KeyIndex, QVariant::fromValue(indIndex));
        pEvent->setValue(KeySlot, iSlot);
        pEvent->setValue(KeyAllocation, uAllocation);
        pEvent->setValue(KeyBuffer, QVariant::fromValue(quintptr(pData)));
        connect(pEvent, &quiravelCudaEvent::triggered, this, &quiravelDataPreviewer::previewIndexAvailable);
        m_pStream->record(pEvent);
    }

    // Staging pairs go back to the free list once their picture is copied out.
    Staging staging;
    if (!m_listFreeStaging.isEmpty()) {
        staging = m_listFreeStaging.takeLast();
    } else {
        cudaMalloc(reinterpret_cast<void **>(&staging.pDevice), size_t(Width) * Height * 4);
        cudaMallocHost(reinterpret_cast<void **>(&staging.pHost), size_t(Width) * Height * 4);
        if (staging.pDevice || staging.pHost)
            m_listStaging.append(staging);
        ++m_iStagingCount;
    }
    m_pRayCaster->render(pStore, iSlot, staging.pDevice, Width, Height, stream);
    auto *pRendered = new quiravelCudaEvent(this);
    pRendered->setValue(KeyRenderSlot, iSlot);
    pRendered->setValue(KeyAllocation, uAllocation);
    connect(pRendered, &quiravelCudaEvent::triggered, this, &quiravelDataPreviewer::previewBufferAvailable);
    m_pStream->record(pRendered);

    cudaMemcpyAsync(staging.pHost, staging.pDevice, size_t(Width) * Height * 4, cudaMemcpyDeviceToHost, stream);
    auto *pCopied = new quiravelCudaEvent(this);
    pCopied->setValue(KeyIndex, QVariant::fromValue(indIndex));
    pCopied->setValue(KeyDevice, QVariant::fromValue(static_cast<void *>(staging.pDevice)));
    pCopied->setValue(KeyHost, QVariant::fromValue(static_cast<void *>(staging.pHost)));
    pCopied->setValue(KeyLoad, m_uLoad);
    connect(pCopied, &quiravelCudaEvent::triggered, this, &quiravelDataPreviewer::previewImageAvailable);
    m_pStream->record(pCopied);
    m_pStream->start();
}

void quiravelDataPreviewer::previewIndexAvailable()
{
    auto *pEvent = qobject_cast<quiravelCudaEvent *>(sender());
    // A slot of an earlier allocation is gone; the host volume is handed back all the same.
    m_pEnvironment->cudaBuffer()->finishWrite(pEvent->value(KeySlot).toInt(), pEvent->value(KeyAllocation).toUInt());
    m_pEnvironment->dataModel()->release(pEvent->value(KeyIndex).value<quiravelDataIndex>(),
                                         reinterpret_cast<const void *>(pEvent->value(KeyBuffer).value<quintptr>()));
}

void quiravelDataPreviewer::previewBufferAvailable()
{
    auto *pEvent = qobject_cast<quiravelCudaEvent *>(sender());
    m_pEnvironment->cudaBuffer()->releaseSlot(pEvent->value(KeyRenderSlot).toInt(),
                                              pEvent->value(KeyAllocation).toUInt());
}

void quiravelDataPreviewer::previewImageAvailable()
{
    auto *pEvent = qobject_cast<quiravelCudaEvent *>(sender());
    Staging staging;
    staging.pDevice = static_cast<unsigned int *>(pEvent->value(KeyDevice).value<void *>());
    staging.pHost = static_cast<unsigned int *>(pEvent->value(KeyHost).value<void *>());
    if (!staging.pHost)
        return;
    const quiravelDataIndex index = pEvent->value(KeyIndex).value<quiravelDataIndex>();
    if (pEvent->value(KeyLoad).toUInt() != m_uLoad) {
        // A thumbnail of the old runs: never shown.
        QMutexLocker locker(&m_mutex);
        m_listFreeStaging.append(staging);
        return;
    }
    // The picture owns its pixels: the staging memory serves the next thumbnail.
    const QImage image =
        QImage(reinterpret_cast<const uchar *>(staging.pHost), Width, Height, Width * 4, QImage::Format_ARGB32).copy();
    const QPixmap picture = QPixmap::fromImage(image);
    {
        QMutexLocker locker(&m_mutex);
        m_cache.insert(index, new QPixmap(picture), 1);
        m_setPending.remove(index);
        m_listFreeStaging.append(staging);
    }
    emit previewUpdated(index, picture);
}
