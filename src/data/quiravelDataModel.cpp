#include "quiravelDataModel.h"

#include "quiravelDataFile.h"
#include "quiravelDataPool.h"
#include "quiravelDataTask.h"
#include "quiravelEnvironment.h"
#include "quiravelVdbDataFile.h"
#include "quiravelVdbEnsemble.h"
#include "render/quiravelCudaBuffer.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QtDebug>
#include <algorithm>
#include <climits>
#include <memory>

namespace {

void registerIndexType()
{
    static const bool bRegistered = [] {
        qRegisterMetaType<quiravelDataIndex>("quiravelDataIndex");
        // The acquire task's buffer travels in queued signals too.
        qRegisterMetaType<const void *>("const void*");
        return true;
    }();
    Q_UNUSED(bRegistered);
}

QString sizeText(const quiravelVolumeSize &size)
{
    return QStringLiteral("%1x%2x%3").arg(size.width).arg(size.height).arg(size.depth);
}

} // namespace

QString volumeSizeRefusal(const quiravelCacheDescription &description, const quiravelVolumeSize &loadSize)
{
    const quiravelVolumeSize size{description.resolutionW, description.resolutionH, description.resolutionD};
    const bool bLoadSized = loadSize.voxels() > 0;
    const QString sLoad = bLoadSized ? sizeText(loadSize) : QStringLiteral("not set yet");
    QString sWhy;
    if (size.voxels() == 0) {
        // A run without frames reads nothing, so it needs no size.
        if (!hasFrames(description))
            return QString();
        sWhy = QStringLiteral("has no voxels");
    } else if (size.voxels() > quiravelMaxVolumeVoxels) {
        sWhy = QStringLiteral("has more voxels than can be indexed (%1)").arg(quiravelMaxVolumeVoxels);
    } else if (bLoadSized && !(size == loadSize)) {
        sWhy = QStringLiteral("differs from the ensemble's");
    } else {
        return QString();
    }
    return QStringLiteral("SEQUENCE REFUSED: %1 has resolution %2, which %3; the ensemble's is %4")
        .arg(description.xmlPath, sizeText(size), sWhy, sLoad);
}

quiravelDataModel::quiravelDataModel(quiravelEnvironment *pEnvironment, quiravelDataPool *pPool,
                                     quiravelCudaBuffer *pVolumeStore)
    : QObject(pEnvironment)
    , m_pEnvironment(pEnvironment)
    , m_pPool(pPool)
    , m_pVolumeStore(pVolumeStore)
{
    registerIndexType();
}

quiravelDataModel::~quiravelDataModel() = default;

int32_t quiravelDataModel::frameOf(int32_t iTime, const quiravelCacheDescription &description) const
{
    return frameOfDescription(iTime, description);
}

int32_t quiravelDataModel::timeOf(quiravelDataIndex index) const
{
    const int64_t iTime = timeOfIndex(m_ensemble, index);
    return static_cast<int32_t>(std::clamp<int64_t>(iTime, INT32_MIN, INT32_MAX));
}

const quiravelCacheDescription &quiravelDataModel::sequenceOf(quiravelDataIndex index) const
{
    return m_ensemble.sequences.at(index.getSequence());
}

const quiravelCacheChannel &quiravelDataModel::channelOf(quiravelDataIndex index) const
{
    return sequenceOf(index).channels.at(index.getChannel());
}

bool quiravelDataModel::isValid(quiravelDataIndex index) const
{
    return isValidIndex(m_ensemble, index);
}

int32_t quiravelDataModel::sequenceIndexOf(const quiravelCacheDescription &description) const
{
    return static_cast<int32_t>(m_ensemble.sequences.indexOf(description));
}

int32_t quiravelDataModel::channelIndexOf(const quiravelCacheDescription &description,
                                          const QString &sChannelName) const
{
    return indexOfTime(m_ensemble, description, sChannelName, description.startTime).getChannel();
}

quiravelDataIndex quiravelDataModel::indexOf(const quiravelCacheDescription &description,
                                             const QString &sChannelName, int32_t iTime) const
{
    return indexOfTime(m_ensemble, description, sChannelName, iTime);
}

QList<quiravelDataRequest> quiravelDataModel::requests(const QList<quiravelDataIndex> &listIndices) const
{
    return requestsForIndices(m_ensemble, listIndices);
}

QList<quiravelDataIndex> quiravelDataModel::indices(const quiravelDataRequest &request) const
{
    quiravelDataRequest copy = request;
    QList<quiravelDataIndex> listIndices;
    expandRequest(m_ensemble, copy, listIndices);
    return listIndices;
}

void quiravelDataModel::expand(quiravelDataRequest &request, QList<quiravelDataIndex> &listIndices) const
{
    expandRequest(m_ensemble, request, listIndices);
}

int32_t quiravelDataModel::addSequence(const quiravelCacheDescription &description)
{
    QMutexLocker locker(&m_mutex);
    // Every buffer has the size of the load's first run: a run of another size could be read
    // past its buffer's end or compared over the wrong number of voxels.
    const QString sRefusal = volumeSizeRefusal(description, m_volumeSize);
    if (!sRefusal.isEmpty()) {
        qWarning().noquote() << sRefusal;
        return -1;
    }
    const int32_t iPosition = m_ensemble.addSequence(description);
    const quiravelVolumeSize size{description.resolutionW, description.resolutionH, description.resolutionD};
    const uint64_t iVoxels = size.voxels();
    if (iPosition >= 0 && m_volumeSize.voxels() == 0 && iVoxels > 0) {
        // A read from before the last clear may still write into its slot; re-sizing frees
        // every slot, so it waits for that read to end.
        while (m_iReadsInFlight > 0) {
            aboutToWait(quiravelDataIndex(), true);
            m_volumeLoaded.wait(&m_mutex);
        }
        if (m_pPool)
            m_pPool->allocate(static_cast<int64_t>(iVoxels * sizeof(float)));
        if (m_pVolumeStore)
            m_pVolumeStore->allocate(description.resolutionW, description.resolutionH, description.resolutionD);
        m_volumeSize = size;
        m_volumeReleased.wakeAll();
    }
    if (iPosition >= 0)
        Q_EMIT sequenceAdded(iPosition);
    return iPosition;
}

void quiravelDataModel::clear()
{
    {
        QMutexLocker locker(&m_mutex);
        // Held volumes keep their memory out of the pool's reach until they come back; the
        // next allocate gives their slots new blocks.
        if (m_pPool) {
            for (auto it = m_hashResident.cbegin(); it != m_hashResident.cend(); ++it) {
                if (it->refCount <= 0)
                    continue;
                quiravelPinnedBlock block = m_pPool->takeBlock(it->poolSlot);
                if (!block.data)
                    continue;
                const void *pData = block.data;
                m_retired.emplace(pData, Retired{std::move(block), it->refCount});
            }
        }
        m_hashResident.clear();
        m_listLoaded.clear();
        m_listReleased.clear();
        m_ensemble = quiravelDataEnsemble();
        m_volumeSize = quiravelVolumeSize();
        ++m_iGeneration;
        // Loaders waiting for a slot or a read give up: their indices are gone.
        m_volumeReleased.wakeAll();
        m_volumeLoaded.wakeAll();
    }
    Q_EMIT cleared();
}

bool quiravelDataModel::isCurrent(uint64_t iGeneration)
{
    QMutexLocker locker(&m_mutex);
    return iGeneration == m_iGeneration;
}

int32_t quiravelDataModel::retrieve(quiravelDataTask *pTask, const quiravelDataRequest &request)
{
    quiravelDataEnsemble ensemble;
    uint64_t iGeneration = 0;
    uint64_t iVoxels = 0;
    {
        QMutexLocker locker(&m_mutex);
        ensemble = m_ensemble;
        iGeneration = m_iGeneration;
        iVoxels = m_volumeSize.voxels();
    }
    int32_t iCount = 0;
    for (quiravelRetrievalRun &run : retrievalPlan(ensemble, request)) {
        const quiravelCacheDescription &description = ensemble.sequences.at(run.sequence);
        QStringList listFiles;
        if (description.cacheType == QLatin1String("OneFile")) {
            listFiles.append(oneFileCachePath(description));
        } else if (description.cacheType == QLatin1String("OneFilePerFrame")) {
            for (int iNumber : perFrameFileNumbers(run.frames))
                listFiles.append(perFrameCachePath(description, iNumber));
        } else if (isVdbRun(description)) {
            listFiles = runFramePaths(description, run.frames);
        }
        for (const QString &sFile : listFiles) {
            if (!isCurrent(iGeneration) || (pTask && pTask->isCancelled()))
                return iCount;
            const std::unique_ptr<quiravelDataFile> pFile = createRunDataFile(description, sFile);
            quiravelDataFile &file = *pFile;
            if (!file.open())
                continue;
            while (!run.wanted.isEmpty() && file.nextFrame()) {
                const int64_t iFrame = frameOfTime(file.time(), description.startTime, description.timePerFrame);
                if (iFrame < run.frames.first())
                    continue;
                if (iFrame > run.frames.last())
                    break;
                while (file.nextChannel()) {
                    const auto it = run.channelPositions.constFind(file.channelName());
                    if (it == run.channelPositions.cend())
                        continue;
                    const quiravelDataIndex index(run.sequence, it.value(), static_cast<int>(iFrame));
                    // Each volume once per request, whatever the file repeats.
                    if (!run.wanted.remove(index))
                        continue;
                    // A cancelled task is handed nothing more.
                    if (pTask && pTask->isCancelled())
                        return iCount;
                    if (loadInGeneration(pTask, file, index, iGeneration, iVoxels))
                        ++iCount;
                }
            }
        }
    }
    return iCount;
}

bool quiravelDataModel::load(quiravelDataTask *pTask, quiravelDataFile &file, quiravelDataIndex index)
{
    uint64_t iGeneration = 0;
    uint64_t iVoxels = 0;
    {
        QMutexLocker locker(&m_mutex);
        iGeneration = m_iGeneration;
        iVoxels = m_volumeSize.voxels();
    }
    return loadInGeneration(pTask, file, index, iGeneration, iVoxels);
}

bool quiravelDataModel::loadInGeneration(quiravelDataTask *pTask, quiravelDataFile &file, quiravelDataIndex index,
                                         uint64_t iGeneration, uint64_t iVoxels)
{
    auto *pAcquire = qobject_cast<quiravelDataAcquireTask *>(pTask);
    auto *pFetch = qobject_cast<quiravelDataFetchTask *>(pTask);
    // Nothing else could hold the volume, so nothing else may make it resident.
    if (!pAcquire && !pFetch)
        return false;

    QMutexLocker locker(&m_mutex);
    int iSlot = -1;
    for (;;) {
        if (iGeneration != m_iGeneration) {
            if (iSlot >= 0)
                giveBack(iSlot);
            return false;
        }
        const auto it = m_hashResident.find(index);
        if (it != m_hashResident.end()) {
            if (iSlot >= 0) {
                // Another loader made it resident while this one waited for a slot.
                giveBack(iSlot);
                iSlot = -1;
            }
            void *pBuffer = m_pPool ? m_pPool->buffer(it->poolSlot) : nullptr;
            if (!pBuffer) {
                qCritical("DATA LOADED BUT NOT FOUND ERROR");
                return false;
            }
            if (pFetch) {
                locker.unlock();
                Q_EMIT pFetch->fetched(index);
                return true;
            }
            if (it->refCount >= 0) {
                ++it->refCount;
                locker.unlock();
                pAcquire->acquired(index, pBuffer);
                return true;
            }
            // A cancelled task does not wait: the read may need a slot only the GUI gives back.
            if (pTask->isCancelled())
                return false;
            qWarning("DATA AVAILABLE BUT NOT READABLE");
            aboutToWait(index, true);
            m_volumeLoaded.wait(&m_mutex);
            continue;
        }
        if (iSlot >= 0)
            break;
        // Refused before a slot is taken, so a chunk that cannot be read evicts nothing.
        if (!m_pPool || m_pPool->usableSlotCount() == 0) {
            qCritical("ALLOC ERROR");
            return false;
        }
        if (!file.checkChannel(iVoxels) || iVoxels * sizeof(float) > uint64_t(m_pPool->bufferBytes()))
            return false;
        iSlot = takeSlot(pTask, index, iGeneration);
        if (iSlot < 0)
            return false;
        // Waiting for a slot let go of the mutex: look the index up again.
    }

    auto *pBuffer = static_cast<float *>(m_pPool->buffer(iSlot));
    if (!pBuffer) {
        qCritical("ALLOC ERROR");
        return false;
    }
    quiravelDataCacheEntry entry;
    entry.poolSlot = iSlot;
    entry.refCount = -1;
    entry.loadTime = static_cast<uint32_t>(QDateTime::currentSecsSinceEpoch());
    m_hashResident.insert(index, entry);
    ++m_iReadsInFlight;
    locker.unlock();

    const bool bRead = readVolume(file, pBuffer, iVoxels);

    locker.relock();
    --m_iReadsInFlight;
    m_volumeLoaded.wakeAll();
    if (iGeneration != m_iGeneration) {
        // Cleared meanwhile: the entry is gone and stays gone; the pool has not been re-sized
        // while this read ran, so the slot is still this loader's to give back.
        giveBack(iSlot);
        return false;
    }
    if (!bRead) {
        qCritical().noquote() << "LOAD ERROR:" << file.fileName() << "channel" << file.channelName() << "time"
                              << file.time();
        m_hashResident.remove(index);
        giveBack(iSlot);
        return false;
    }
    quiravelDataCacheEntry &resident = m_hashResident[index];
    resident.refCount = pAcquire ? 1 : 0;
    m_listLoaded.append(index);
    locker.unlock();
    if (pAcquire)
        pAcquire->acquired(index, pBuffer);
    else
        Q_EMIT pFetch->fetched(index);
    return true;
}

int quiravelDataModel::takeSlot(const quiravelDataTask *pTask, quiravelDataIndex index, uint64_t iGeneration)
{
    int iSlot = m_pPool->acquire();
    while (iSlot < 0) {
        // Oldest read first among the unreferenced volumes.
        for (qsizetype n = m_listLoaded.size(); n > 0 && iSlot < 0; --n) {
            const quiravelDataIndex oldest = m_listLoaded.takeFirst();
            if (!evict(oldest))
                m_listLoaded.append(oldest);
            iSlot = m_pPool->acquire();
        }
        while (iSlot < 0) {
            // The holders may give slots back only through the GUI thread, which may be
            // waiting for this very task to end.
            if (pTask->isCancelled())
                return -1;
            aboutToWait(index, false);
            m_volumeReleased.wait(&m_mutex);
            if (iGeneration != m_iGeneration || pTask->isCancelled())
                return -1;
            // A slot given back straight to the pool (a failed or dropped read).
            iSlot = m_pPool->acquire();
            while (iSlot < 0 && !m_listReleased.isEmpty()) {
                const quiravelDataIndex released = m_listReleased.takeFirst();
                if (evict(released))
                    m_listLoaded.removeOne(released);
                iSlot = m_pPool->acquire();
            }
            if (iSlot < 0 && m_listReleased.isEmpty())
                break;
        }
    }
    return iSlot;
}

void quiravelDataModel::wakeLoaders()
{
    QMutexLocker locker(&m_mutex);
    m_volumeReleased.wakeAll();
    m_volumeLoaded.wakeAll();
}

void quiravelDataModel::giveBack(int iSlot)
{
    m_pPool->release(iSlot);
    m_volumeReleased.wakeAll();
}

bool quiravelDataModel::evict(quiravelDataIndex index)
{
    const auto it = m_hashResident.find(index);
    if (it == m_hashResident.end() || it->poolSlot < 0 || it->refCount != 0)
        return false;
    m_pPool->release(it->poolSlot);
    m_hashResident.erase(it);
    return true;
}

bool quiravelDataModel::readVolume(quiravelDataFile &file, float *pBuffer, uint64_t iVoxels)
{
    return file.readChannel(pBuffer, iVoxels);
}

void quiravelDataModel::aboutToWait(quiravelDataIndex, bool)
{
}

void quiravelDataModel::release(quiravelDataIndex index)
{
    QMutexLocker locker(&m_mutex);
    dropReference(index);
}

void quiravelDataModel::dropReference(quiravelDataIndex index)
{
    const auto it = m_hashResident.find(index);
    if (it == m_hashResident.end() || it->refCount < 0)
        return;
    if (it->refCount > 0)
        --it->refCount;
    if (it->refCount == 0) {
        m_listReleased.append(index);
        m_volumeReleased.wakeAll();
    }
}

void quiravelDataModel::release(quiravelDataIndex index, const void *pData)
{
    QMutexLocker locker(&m_mutex);
    const auto retired = m_retired.find(pData);
    if (retired != m_retired.end()) {
        if (--retired->second.holds > 0)
            return;
        // Freed outside the mutex: freeing waits for the GPU copies still queued.
        quiravelPinnedBlock block = std::move(retired->second.block);
        m_retired.erase(retired);
        locker.unlock();
        return;
    }
    const auto it = m_hashResident.constFind(index);
    if (it == m_hashResident.cend() || !m_pPool || m_pPool->buffer(it->poolSlot) != pData)
        return;
    dropReference(index);
}

bool quiravelDataModel::isCurrentBuffer(quiravelDataIndex index, const void *pData)
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_hashResident.constFind(index);
    return pData && it != m_hashResident.cend() && it->refCount >= 0 && m_pPool &&
           m_pPool->buffer(it->poolSlot) == pData;
}

int quiravelDataModel::retiredBuffers()
{
    QMutexLocker locker(&m_mutex);
    return static_cast<int>(m_retired.size());
}

bool quiravelDataModel::residentEntry(quiravelDataIndex index, quiravelDataCacheEntry *pEntry)
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_hashResident.constFind(index);
    if (it == m_hashResident.cend())
        return false;
    if (pEntry)
        *pEntry = it.value();
    return true;
}

QList<quiravelDataIndex> quiravelDataModel::loadedIndices()
{
    QMutexLocker locker(&m_mutex);
    return m_listLoaded;
}

uint64_t quiravelDataModel::volumeVoxels()
{
    QMutexLocker locker(&m_mutex);
    return m_volumeSize.voxels();
}
