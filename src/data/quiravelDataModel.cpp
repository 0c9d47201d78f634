#include "quiravelDataModel.h"

#include "quiravelDataFile.h"
#include "quiravelDataPool.h"
#include "quiravelDataTask.h"
#include "quiravelEnvironment.h"
#include "quiravelVdbDataFile.h"
#include "quiravelVdbEnsemble.h"
#include "render/quiravelCudaBuffer.h"

#include <QDateTime>
#include <QFileInfo>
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
    QString sRefusal = volumeSizeRefusal(description, m_volumeSize);
    const quiravelVolumeSize size{description.resolutionW, description.resolutionH, description.resolutionD};
    const uint64_t iVoxels = size.voxels();
    const bool bSizes = sRefusal.isEmpty() && m_volumeSize.voxels() == 0 && iVoxels > 0;
    quiravelMemoryPlan plan;
    if (bSizes && m_pVolumeStore) {
        // The pool, the GPU store and the OpenGL view's copies share one budget: a load that
        // cannot have the fewest of them is refused whole, each of its runs in turn.
        plan = planVolumeMemory(int64_t(iVoxels * sizeof(float)),
                                storeAccumulatorBytes(size.width, size.height, size.depth), pinnedMemoryBudget());
        sRefusal = memoryRefusal(description.xmlPath, sizeText(size), plan);
    }
    if (!sRefusal.isEmpty()) {
        qWarning().noquote() << sRefusal;
        m_listRefusedRuns.append(sRefusal);
        return -1;
    }
    const int32_t iPosition = m_ensemble.addSequence(description, &sRefusal);
    if (iPosition < 0) {
        m_listRefusedRuns.append(sRefusal);
        return iPosition;
    }
    if (bSizes) {
        // A read from before the last clear may still write into its slot; re-sizing frees
        // every slot, so it waits for that read to end.
        while (m_iReadsInFlight > 0) {
            aboutToWait(quiravelDataIndex(), true);
            m_volumeLoaded.wait(&m_mutex);
        }
        const int64_t iBytes = static_cast<int64_t>(iVoxels * sizeof(float));
        if (m_pVolumeStore) {
            if (m_pPool)
                m_pPool->allocate(iBytes, plan.pinnedBuffers);
            m_pVolumeStore->allocate(size.width, size.height, size.depth, unsigned(plan.storeSlots));
            qDebug().noquote() << "MEMORY PLAN:" << plan.pinnedBuffers << "pinned buffers and" << plan.storeSlots
                               << "GPU slots of" << iBytes << "bytes," << (plan.bytes() >> 20) << "of"
                               << (plan.budget >> 20) << "MiB (QUIRAVEL_PINNED_MB)";
        } else if (m_pPool) {
            m_pPool->allocate(iBytes);
        }
        m_memoryPlan = plan;
        m_volumeSize = size;
        m_volumeReleased.wakeAll();
    }
    Q_EMIT sequenceAdded(iPosition);
    return iPosition;
}

QStringList quiravelDataModel::refusedRuns()
{
    QMutexLocker locker(&m_mutex);
    return m_listRefusedRuns;
}

quiravelMemoryPlan quiravelDataModel::memoryPlan()
{
    QMutexLocker locker(&m_mutex);
    return m_memoryPlan;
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
        m_memoryPlan = quiravelMemoryPlan();
        m_listRefusedRuns.clear();
        m_hashLocations.clear();
        m_setDamageNamed.clear();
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
        if (!isCurrent(iGeneration) || (pTask && pTask->isCancelled()))
            return iCount;
        iCount += retrieveRun(pTask, ensemble.sequences.at(run.sequence), run, iGeneration, iVoxels);
    }
    return iCount;
}

int32_t quiravelDataModel::retrieveRun(quiravelDataTask *pTask, const quiravelCacheDescription &description,
                                       quiravelRetrievalRun &run, uint64_t iGeneration, uint64_t iVoxels)
{
    int32_t iCount = 0;
    // Chunk offsets mean something in cache files only: there volumes met by an earlier walk
    // are read straight from their chunks, and a run is walked again only for volumes no walk
    // has met yet (or whose file changed since).
    const bool bCacheFiles = description.cacheType == QLatin1String("OneFile") ||
                             description.cacheType == QLatin1String("OneFilePerFrame");
    if (bCacheFiles) {
        QList<QPair<quiravelDataIndex, quiravelVolumeLocation>> located;
        {
            QMutexLocker locker(&m_mutex);
            for (const quiravelDataIndex &index : std::as_const(run.wanted)) {
                const auto it = m_hashLocations.constFind(index);
                if (it == m_hashLocations.cend())
                    break;
                located.append({index, it.value()});
            }
        }
        if (!located.isEmpty() && located.size() == run.wanted.size()) {
            iCount += readLocated(pTask, located, run, iGeneration, iVoxels);
            if (run.wanted.isEmpty() || (pTask && pTask->isCancelled()))
                return iCount;
            run.frames.clear();
            for (const quiravelDataIndex &index : std::as_const(run.wanted))
                run.frames.append(index.getFrame());
            std::sort(run.frames.begin(), run.frames.end());
            run.frames.erase(std::unique(run.frames.begin(), run.frames.end()), run.frames.end());
        }
    }

    QStringList listFiles;
    // The frames each cache file holds by the description, first and last.
    QHash<QString, QPair<int64_t, int64_t>> fileFrames;
    if (description.cacheType == QLatin1String("OneFile")) {
        listFiles.append(oneFileCachePath(description));
        fileFrames.insert(listFiles.last(), {0, frameCount(description) - 1});
    } else if (description.cacheType == QLatin1String("OneFilePerFrame")) {
        for (int iNumber : perFrameFileNumbers(run.frames)) {
            listFiles.append(perFrameCachePath(description, iNumber));
            fileFrames.insert(listFiles.last(), {iNumber - 1, iNumber - 1});
        }
    } else if (isVdbRun(description)) {
        listFiles = runFramePaths(description, run.frames);
    }
    // Every channel of the description is located as the walk passes it, wanted or not.
    QHash<QString, int32_t> channelPositions;
    for (int32_t iChannel = 0; bCacheFiles && iChannel < description.channels.size(); ++iChannel)
        channelPositions.insert(description.channels.at(iChannel).ChannelName, iChannel);
    for (const QString &sFile : listFiles) {
        if (run.wanted.isEmpty() || !isCurrent(iGeneration) || (pTask && pTask->isCancelled()))
            return iCount;
        // The second seam for other kinds of files: their reader presents frames and channels.
        const std::unique_ptr<quiravelDataFile> pFile = createRunDataFile(description, sFile);
        quiravelDataFile &file = *pFile;
        if (!file.open()) {
            if (QFileInfo::exists(sFile)) {
                if (fileFrames.contains(sFile)) {
                    const auto [iFileFirst, iFileLast] = fileFrames.value(sFile);
                    const QString sWhy = file.walkFault().isEmpty() ? QStringLiteral("it cannot be opened")
                                                                    : file.walkFault();
                    noteDamagedFile(description, run, sFile, sWhy, iFileFirst, iFileLast, true);
                } else {
                    QMutexLocker locker(&m_mutex);
                    noteReadFault(sFile);
                }
            }
            continue;
        }
        QList<QPair<quiravelDataIndex, quiravelVolumeLocation>> met;
        // The last frame the walk entered whole, for what a damaged file loses.
        int64_t iLastFrame = -1;
        while (!run.wanted.isEmpty() && file.nextFrame()) {
            const int64_t iFrame = frameOfTime(file.time(), description.startTime, description.timePerFrame);
            iLastFrame = iFrame;
            if (iFrame < run.frames.first())
                continue;
            if (iFrame > run.frames.last())
                break;
            while (file.nextChannel()) {
                const auto itAny = channelPositions.constFind(file.channelName());
                if (itAny != channelPositions.cend())
                    met.append({quiravelDataIndex(run.sequence, itAny.value(), static_cast<int>(iFrame)),
                                {sFile, file.chunkOffset(), file.time(), file.channelName(), file.count()}});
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
            if (!file.walkFault().isEmpty()) {
                // The frame's channels after the damage are lost; its group ends where its
                // header says, so the walk goes on with the next frame.
                noteDamagedFile(description, run, sFile, file.walkFault(), iFrame, iFrame);
                file.clearWalkFault();
            }
        }
        if (!file.walkFault().isEmpty()) {
            // No frame after the damage can be found: every one the file should still hold is lost.
            const auto [iFileFirst, iFileLast] = fileFrames.value(sFile);
            const int64_t iFirstLost = std::max<int64_t>(iLastFrame + 1, iFileFirst);
            if (iFirstLost <= iFileLast)
                noteDamagedFile(description, run, sFile, file.walkFault(), iFirstLost, iFileLast);
        }
        QMutexLocker locker(&m_mutex);
        if (iGeneration == m_iGeneration) {
            for (const auto &entry : std::as_const(met)) {
                // The first place a walk met a volume is where the walk reads it from.
                if (!m_hashLocations.contains(entry.first))
                    m_hashLocations.insert(entry.first, entry.second);
            }
        }
    }
    return iCount;
}

int32_t quiravelDataModel::readLocated(quiravelDataTask *pTask,
                                       QList<QPair<quiravelDataIndex, quiravelVolumeLocation>> located,
                                       quiravelRetrievalRun &run, uint64_t iGeneration, uint64_t iVoxels)
{
    // In file order, so that reading a run again is one forward pass over its files.
    std::sort(located.begin(), located.end(), [](const auto &a, const auto &b) {
        return a.second.file != b.second.file ? a.second.file < b.second.file : a.second.offset < b.second.offset;
    });
    int32_t iCount = 0;
    std::unique_ptr<quiravelDataFile> pFile;
    bool bOpen = false;
    for (const auto &[index, location] : std::as_const(located)) {
        if (!isCurrent(iGeneration) || (pTask && pTask->isCancelled()))
            return iCount;
        if (!pFile || pFile->fileName() != location.file) {
            pFile = std::make_unique<quiravelDataFile>(location.file);
            bOpen = pFile->open();
        }
        // Gone or damaged since the walk: the rest is walked, which finds what is lost and says so.
        if (!bOpen || !pFile->seekChannel(location.offset, location.time, location.channel, location.count)) {
            // The file changed since its walk: its places are stale, and the rest is walked.
            QMutexLocker locker(&m_mutex);
            for (auto it = m_hashLocations.begin(); it != m_hashLocations.end();) {
                if (it->file == location.file)
                    it = m_hashLocations.erase(it);
                else
                    ++it;
            }
            return iCount;
        }
        run.wanted.remove(index);
        if (loadInGeneration(pTask, *pFile, index, iGeneration, iVoxels))
            ++iCount;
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

    // Tasks that read each volume once (the analysis) compute on it at once and keep every core
    // busy with reads and their computations: helpers would only stand in their way.
    file.setUsedAtOnce(!pTask->keepsVolumesResident());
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
        noteReadFault(file.fileName());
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
    const bool bKeepsResident = pTask->keepsVolumesResident();
    // Memory in use already first: a slot never written costs fresh pages (zeroed by the
    // system) and grows the process by a volume.
    int iSlot = m_pPool->acquireUsed();
    if (iSlot < 0 && !bKeepsResident) {
        // Volumes read once are not worth fresh memory: the oldest unreferenced volume makes
        // room instead.
        for (qsizetype n = m_listLoaded.size(); n > 0 && iSlot < 0; --n) {
            const quiravelDataIndex oldest = m_listLoaded.takeFirst();
            if (!evict(oldest))
                m_listLoaded.append(oldest);
            iSlot = m_pPool->acquireUsed();
        }
    }
    if (iSlot < 0)
        iSlot = m_pPool->acquire();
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

int quiravelDataModel::locatedVolumes()
{
    QMutexLocker locker(&m_mutex);
    return static_cast<int>(m_hashLocations.size());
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

void quiravelDataModel::noteDamagedFile(const quiravelCacheDescription &description,
                                        const quiravelRetrievalRun &run, const QString &sFile,
                                        const QString &sWhy, int64_t iFirstLost, int64_t iLastLost, bool bOneFault)
{
    QMutexLocker locker(&m_mutex);
    // Each wanted volume lost counts as a read fault, as a volume that cannot be read does.
    if (bOneFault) {
        noteReadFault(sFile);
    } else {
        for (const quiravelDataIndex &index : run.wanted) {
            if (index.getFrame() >= iFirstLost && index.getFrame() <= iLastLost)
                noteReadFault(sFile);
        }
    }
    const QString sKey = sFile + QLatin1Char('\n') + QString::number(iFirstLost);
    if (m_setDamageNamed.contains(sKey))
        return;
    m_setDamageNamed.insert(sKey);
    const auto timeText = [&](int64_t iFrame) {
        return QString::number(int64_t(description.startTime) + iFrame * int64_t(description.timePerFrame));
    };
    const QString sFrames = iFirstLost == iLastLost
                                ? QStringLiteral("frame %1 (time %2)").arg(iFirstLost).arg(timeText(iFirstLost))
                                : QStringLiteral("frames %1 to %2 (times %3 to %4)")
                                      .arg(iFirstLost)
                                      .arg(iLastLost)
                                      .arg(timeText(iFirstLost), timeText(iLastLost));
    locker.unlock();
    qWarning().noquote() << QStringLiteral("CACHE FILE DAMAGED: %1: %2; %3 of run %4 cannot be read")
                                .arg(sFile, sWhy, sFrames, description.baseName);
}

void quiravelDataModel::noteReadFault(const QString &strFile)
{
    ++m_iReadFaults;
    m_strLastReadFault = strFile;
}

qint64 quiravelDataModel::readFaults()
{
    QMutexLocker locker(&m_mutex);
    return m_iReadFaults;
}

QString quiravelDataModel::lastReadFault()
{
    QMutexLocker locker(&m_mutex);
    return m_strLastReadFault;
}
