#pragma once

#include "quiravelDataEnsemble.h"
#include "quiravelDataIndex.h"
#include "quiravelDataRequest.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>
#include <cstdint>

class quiravelCudaBuffer;
class quiravelDataFile;
class quiravelDataPool;
class quiravelDataTask;
class quiravelEnvironment;

// A volume that owns a pinned pool slot.
struct quiravelDataCacheEntry
{
    int32_t poolSlot = -1;
    // Holders; 0 = resident and evictable, -1 = being read.
    int32_t refCount = 0;
    // Seconds since 1970-01-01 UTC when the entry was made.
    uint32_t loadTime = 0;
};

// The ensemble as the rest of the program sees it: the runs' descriptions, the mapping between
// data indices and (run, channel, time), and the volumes resident in pinned host memory.
//
// The queries take no lock: the ensemble changes only in addSequence and clear (GUI thread, at
// load time), before anything asks for volumes. retrieve, load and release may run on any
// thread; the mutex is never held while a file is read or a task is handed a volume.
class quiravelDataModel : public QObject
{
    Q_OBJECT

public:
    // The pool and the GPU volume store belong to the environment; either may be null in tests.
    quiravelDataModel(quiravelEnvironment *pEnvironment, quiravelDataPool *pPool, quiravelCudaBuffer *pVolumeStore);
    ~quiravelDataModel() override;

    quiravelEnvironment *environment() const { return m_pEnvironment; }
    // The pinned pool that bounds how many volumes may be resident at once; may be null.
    quiravelDataPool *pool() const { return m_pPool; }
    const quiravelDataEnsemble &ensemble() const { return m_ensemble; }

    // Queries (GUI thread and the analysis tasks' threads).
    int32_t frameOf(int32_t iTime, const quiravelCacheDescription &description) const;
    int32_t timeOf(quiravelDataIndex index) const;
    const quiravelCacheDescription &sequenceOf(quiravelDataIndex index) const;
    const quiravelCacheChannel &channelOf(quiravelDataIndex index) const;
    bool isValid(quiravelDataIndex index) const;
    int32_t sequenceIndexOf(const quiravelCacheDescription &description) const;
    int32_t channelIndexOf(const quiravelCacheDescription &description, const QString &sChannelName) const;
    quiravelDataIndex indexOf(const quiravelCacheDescription &description, const QString &sChannelName,
                              int32_t iTime) const;
    QList<quiravelDataRequest> requests(const QList<quiravelDataIndex> &listIndices) const;
    QList<quiravelDataIndex> indices(const quiravelDataRequest &request) const;
    void expand(quiravelDataRequest &request, QList<quiravelDataIndex> &listIndices) const;

    // GUI thread. The first run with a resolution sizes the pinned pool and the GPU volume slots.
    int32_t addSequence(const quiravelCacheDescription &description);
    // Forgets every run and resident volume; the pool and the GPU slots keep their sizes. A read
    // under way is dropped when it ends.
    void clear();

    // Worker thread: makes every volume of the request resident and hands each to the task, in
    // the order of the runs' cache files. Returns how many were handed on.
    int32_t retrieve(quiravelDataTask *pTask, const quiravelDataRequest &request);
    // Makes the volume of the file's current channel resident under the index and hands it to
    // the task. False when it cannot be read or the model was cleared meanwhile.
    bool load(quiravelDataTask *pTask, quiravelDataFile &file, quiravelDataIndex index);
    // Any thread: gives back one reference that a task was handed.
    void release(quiravelDataIndex index);

    // Inspection for tests and diagnostics.
    bool residentEntry(quiravelDataIndex index, quiravelDataCacheEntry *pEntry = nullptr);
    QList<quiravelDataIndex> loadedIndices();
    uint64_t volumeVoxels();

Q_SIGNALS:
    void sequenceAdded(int iIndex);
    // After every clear: the runs announced before are gone.
    void cleared();

protected:
    // Reads the file's current channel into the buffer; runs without the mutex.
    virtual bool readVolume(quiravelDataFile &file, float *pBuffer, uint64_t iVoxels);
    // Called with the mutex held right before a wait: for a read to end (bForRead; the index is
    // none when re-sizing the pool waits for reads from before a clear) or for a release.
    virtual void aboutToWait(quiravelDataIndex index, bool bForRead);

private:
    bool loadInGeneration(quiravelDataTask *pTask, quiravelDataFile &file, quiravelDataIndex index,
                          uint64_t iGeneration, uint64_t iVoxels);
    int takeSlot(quiravelDataIndex index, uint64_t iGeneration);
    bool evict(quiravelDataIndex index);
    bool isCurrent(uint64_t iGeneration);

    quiravelEnvironment *m_pEnvironment;
    quiravelDataPool *m_pPool;
    quiravelCudaBuffer *m_pVolumeStore;
    quiravelDataEnsemble m_ensemble;
    QHash<quiravelDataIndex, quiravelDataCacheEntry> m_hashResident;
    // Resident volumes that have been read, oldest read first: the eviction order.
    QList<quiravelDataIndex> m_listLoaded;
    // Indices whose count fell to 0, in that order; a hint that may be stale.
    QList<quiravelDataIndex> m_listReleased;
    QMutex m_mutex;
    QWaitCondition m_volumeReleased;
    QWaitCondition m_volumeLoaded;
    // Bumped by clear; a read or a retrieval of an older generation hands nothing on.
    uint64_t m_iGeneration = 0;
    int m_iReadsInFlight = 0;
    // Voxels of one volume: of the run that sized the pool since the last clear, else 0.
    uint64_t m_iVolumeVoxels = 0;
};
