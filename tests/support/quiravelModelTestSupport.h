#pragma once

#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataTask.h"
#include "ensemble/quiravelEnsembleWriter.h"

#include <QAtomicInt>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

// A run written for the data model's tests: every voxel of channel c, frame f holds
// testVoxel(tag, c, f), so a delivered buffer tells which volume it is.
struct quiravelTestRunSpec
{
    QString folder;
    QString baseName;
    QString cacheType = QStringLiteral("OneFile");
    qint32 startTime = 250;
    quint32 timePerFrame = 250;
    int frames = 4;
    int width = 2;
    int height = 2;
    int depth = 2;
    int channels = 1;
    float tag = 0.0f;
};
float testVoxel(float fTag, int iChannel, int iFrame);
// Writes the run folder below sRoot (description and cache files) and returns the description
// as the reader gives it.
quiravelCacheDescription writeTestRun(const QString &sRoot, const quiravelTestRunSpec &spec);

// A small generated project in sDir: runs of frames of size^3 voxels, one cache file per run.
quiravelEnsembleSpec smallEnsemble(const QString &sDir, int iRuns, int iFrames, int iSize);

// A data model whose reads at one frame time can be held at a gate or made to fail, and that
// announces its loaders' waits.
class quiravelGatedModel : public quiravelDataModel
{
public:
    using quiravelDataModel::quiravelDataModel;

    // Reads of frames at this time stop inside the read until openGate.
    void holdReadsAt(qint32 iTime) { m_iHoldTime = iTime; }
    // Blocks until a held read has started (true) or the time-out has passed (false).
    bool waitForHeldRead(int iMilliseconds = 30000) { return m_entered.tryAcquire(1, iMilliseconds); }
    void openGate() { m_gate.release(1000); }
    // Reads of frames at this time fail.
    void failReadsAt(qint32 iTime) { m_iFailTime = iTime; }
    // Blocks until a loader is about to wait (for a read when bForRead, else for a release).
    bool waitForWaiter(bool bForRead, int iMilliseconds = 30000)
    {
        return (bForRead ? m_readWaiters : m_releaseWaiters).tryAcquire(1, iMilliseconds);
    }
    int reads() const { return m_iReads.loadRelaxed(); }

protected:
    bool readVolume(quiravelDataFile &file, float *pBuffer, uint64_t iVoxels) override;
    void aboutToWait(quiravelDataIndex index, bool bForRead) override;

private:
    QAtomicInt m_iHoldTime = INT_MIN;
    QAtomicInt m_iFailTime = INT_MIN;
    QAtomicInt m_iReads = 0;
    QSemaphore m_entered;
    QSemaphore m_gate;
    QSemaphore m_readWaiters;
    QSemaphore m_releaseWaiters;
};

// An acquire task that records what it is handed (as an analysis task would, overriding
// acquired) and optionally gives each volume back at once.
class quiravelRecordingTask : public quiravelDataAcquireTask
{
public:
    quiravelRecordingTask(quiravelDataModel *pModel, const QList<quiravelDataRequest> &listRequests,
                          bool bReleaseAtOnce = false);

    void acquired(quiravelDataIndex index, const void *pData) override;
    // As an analysis task when false: its volumes are read once.
    void setKeepsVolumesResident(bool bKeeps) { m_bKeepsResident = bKeeps; }
    bool keepsVolumesResident() const override { return m_bKeepsResident; }

    QList<quiravelDataIndex> indices() const;
    QList<const void *> buffers() const;
    // The first voxel of every volume, read when it was handed over.
    QList<float> values() const;

private:
    bool m_bReleaseAtOnce;
    bool m_bKeepsResident = true;
    mutable QMutex m_mutex;
    QList<quiravelDataIndex> m_listIndices;
    QList<const void *> m_listBuffers;
    QList<float> m_listValues;
};

// Threads of one test over a gated model: when it goes it opens the gate and joins them, so a
// failed assertion leaves no thread behind.
class quiravelTestThreads
{
public:
    explicit quiravelTestThreads(quiravelGatedModel &model) : m_model(model) {}
    ~quiravelTestThreads();
    void start(const std::function<void()> &function) { m_threads.emplace_back(function); }
    void join();

private:
    quiravelGatedModel &m_model;
    std::vector<std::thread> m_threads;
};
