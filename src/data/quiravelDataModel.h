#pragma once

#include "quiravelDataEnsemble.h"
#include "quiravelDataIndex.h"
#include "quiravelDataPool.h"
#include "quiravelDataRequest.h"
#include "quiravelMemoryPlan.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QWaitCondition>
#include <cstdint>
#include <unordered_map>

class quiravelCudaBuffer;
class quiravelDataFile;
class quiravelDataTask;
class quiravelEnvironment;

// Width, height and depth of the volumes of one load.
struct quiravelVolumeSize
{
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint64_t voxels() const { return uint64_t(width) * height * depth; }
    bool operator==(const quiravelVolumeSize &other) const
    {
        return width == other.width && height == other.height && depth == other.depth;
    }
};

// Most voxels one volume may have: every voxel offset fits a signed 32-bit index.
constexpr uint64_t quiravelMaxVolumeVoxels = uint64_t(INT32_MAX);

// Why the run cannot join a load whose volumes have the given size (all 0 while no run has
// one): a resolution with a zero side (in a run that has frames), one over
// quiravelMaxVolumeVoxels, or one other than the load's. Empty when it can join; a run without
// frames and without a resolution (a foreign file in a run folder) joins.
QString volumeSizeRefusal(const quiravelCacheDescription &description, const quiravelVolumeSize &loadSize);

// Where a walk of a run's cache file met a volume: the file, the offset of its data chunk's
// header and what the walk read before it. A later read goes there straight.
struct quiravelVolumeLocation
{
    QString file;
    uint64_t offset = 0;
    int32_t time = 0;
    QString channel;
    uint32_t count = 0;
};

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

    // GUI thread. The first run with a resolution sizes the pinned pool and the GPU volume slots
    // (with a GPU store, both after one plan of the memory budget, planVolumeMemory); a run that
    // volumeSizeRefusal refuses, one whose volumes do not fit the budget ("LOAD REFUSED") and
    // one the ensemble cannot index are left out with a warning (-1).
    int32_t addSequence(const quiravelCacheDescription &description);
    // The warnings of the runs left out since the last clear, in order.
    QStringList refusedRuns();
    // The plan the pool and the GPU store were sized by (fits is false before any).
    quiravelMemoryPlan memoryPlan();
    // Forgets every run and resident volume; the pool and the GPU slots keep their sizes. A read
    // under way is dropped when it ends. Buffers still held keep their memory until their
    // holders give them back, whatever the next load allocates.
    void clear();

    // Worker thread: makes every volume of the request resident and hands each to the task, in
    // the order of the runs' cache files. Returns how many were handed on.
    int32_t retrieve(quiravelDataTask *pTask, const quiravelDataRequest &request);
    // Makes the volume the file stands on resident under the index and hands it to the task.
    // False when it cannot be read or the model was cleared meanwhile.
    bool load(quiravelDataTask *pTask, quiravelDataFile &file, quiravelDataIndex index);
    // Any thread: gives back one reference that a task was handed, identified by the buffer it
    // came with. A buffer handed out before the last clear drops that hand-out only (its memory
    // goes once the last one is back) and never touches the entries of the current load.
    void release(quiravelDataIndex index, const void *pData);
    // As above for a holder that cannot outlive a clear: counts against the current entry.
    void release(quiravelDataIndex index);
    // Any thread: loaders waiting for a slot or a read look again; those of a cancelled task
    // give up. Call after cancelling a task.
    void wakeLoaders();
    // Whether the buffer is the one the index's volume has in the current load; false for a
    // hand-out from before a clear that reaches its receiver late.
    bool isCurrentBuffer(quiravelDataIndex index, const void *pData);

    // Inspection for tests and diagnostics.
    bool residentEntry(quiravelDataIndex index, quiravelDataCacheEntry *pEntry = nullptr);
    QList<quiravelDataIndex> loadedIndices();
    // Voxels of one volume of the current load: the size of every buffer handed out since the
    // last clear (0 while the pool is not sized). Distances and reads use it.
    uint64_t volumeVoxels();
    // Buffers from before a clear that are still held.
    int retiredBuffers();
    // Volumes whose file is there but could not be opened or read (a damaged file, or one this
    // process may not read) since the model was made, and the last such file. A file that is
    // not there is a missing frame, not a fault.
    qint64 readFaults();
    QString lastReadFault();
    // Volumes whose place in their file is known, so that a read goes there straight.
    int locatedVolumes();

Q_SIGNALS:
    void sequenceAdded(int iIndex);
    // After every clear: the runs announced before are gone.
    void cleared();

protected:
    // Reads the volume the file stands on into the buffer; runs without the mutex. Every volume
    // the model hands out is read here, whatever kind of file holds it.
    virtual bool readVolume(quiravelDataFile &file, float *pBuffer, uint64_t iVoxels);
    // Called with the mutex held right before a wait: for a read to end (bForRead; the index is
    // none when re-sizing the pool waits for reads from before a clear) or for a release.
    virtual void aboutToWait(quiravelDataIndex index, bool bForRead);

private:
    // One run of a retrieval: its files walked (cache files or another kind), or the volumes of
    // cache files read straight where an earlier walk met them.
    int32_t retrieveRun(quiravelDataTask *pTask, const quiravelCacheDescription &description,
                        quiravelRetrievalRun &run, uint64_t iGeneration, uint64_t iVoxels);
    // Reads the located volumes straight from their chunks, file by file in file order; the
    // ones whose chunk is not there any more stay in the run's wanted set.
    int32_t readLocated(quiravelDataTask *pTask, QList<QPair<quiravelDataIndex, quiravelVolumeLocation>> located,
                        quiravelRetrievalRun &run, uint64_t iGeneration, uint64_t iVoxels);
    bool loadInGeneration(quiravelDataTask *pTask, quiravelDataFile &file, quiravelDataIndex index,
                          uint64_t iGeneration, uint64_t iVoxels);
    // A free slot, evicting or waiting as needed; -1 when the model was cleared or the task
    // cancelled meanwhile. A task that does not keep its volumes resident takes slots whose
    // memory is in use already before it touches a fresh one.
    int takeSlot(const quiravelDataTask *pTask, quiravelDataIndex index, uint64_t iGeneration);
    // Puts a slot back into the pool and wakes the loaders that wait for one.
    void giveBack(int iSlot);
    // One reference of the current entry back (mutex held).
    void dropReference(quiravelDataIndex index);
    bool evict(quiravelDataIndex index);
    bool isCurrent(uint64_t iGeneration);
    // Counts a read fault (mutex held).
    void noteReadFault(const QString &strFile);
    // A walk of a cache file stopped at damage (sWhy): counts the run's wanted volumes of the
    // frames lost as read faults (one fault for the file with bOneFault, as for a file that cannot
    // be opened) and names the file and its frames lost in the log, once per load. Takes the mutex.
    void noteDamagedFile(const quiravelCacheDescription &description, const quiravelRetrievalRun &run,
                         const QString &sFile, const QString &sWhy, int64_t iFirstLost, int64_t iLastLost,
                         bool bOneFault = false);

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
    qint64 m_iReadFaults = 0;
    QString m_strLastReadFault;
    // Size of one volume: of the run that sized the pool since the last clear, else all 0.
    quiravelVolumeSize m_volumeSize;
    quiravelMemoryPlan m_memoryPlan;
    QStringList m_listRefusedRuns;
    // Where the walks of the current load met each volume.
    QHash<quiravelDataIndex, quiravelVolumeLocation> m_hashLocations;
    // Damaged files named in the log since the last clear (file and first frame lost).
    QSet<QString> m_setDamageNamed;
    // Blocks of earlier loads that holders still have, by address, with their hand-outs.
    struct Retired
    {
        quiravelPinnedBlock block;
        int32_t holds = 0;
    };
    std::unordered_map<const void *, Retired> m_retired;
};
