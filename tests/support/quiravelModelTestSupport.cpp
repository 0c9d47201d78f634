/*
 * Writes runs with predictable voxels and provides the model, task and threads that tests use to
 * steer concurrent loading. Loader threads enter the gated model's overrides, which count reads,
 * announce themselves on semaphores and may block or fail; the test thread waits on those
 * semaphores and opens the gate. The recording task notes each delivered volume under a mutex, so
 * its lists can be read while deliveries go on.
 */
#include "support/quiravelModelTestSupport.h"

#include "data/quiravelDataFile.h"
#include "ensemble/quiravelChunkWriter.h"
#include "ensemble/quiravelEnsembleWriter.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QVector>

float testVoxel(float fTag, int iChannel, int iFrame)
{
    // Tag 0.5, channel 1, frame 3 gives 500 + 100 + 3 = 603. Frames from 100 on would run into the
    // next channel's values.
    return fTag * 1000.0f + float(iChannel) * 100.0f + float(iFrame);
}

quiravelCacheDescription writeTestRun(const QString &sRoot, const quiravelTestRunSpec &spec)
{
    const QString sDir = QDir(sRoot).filePath(spec.folder);
    QDir().mkpath(sDir);
    // The end is the last frame's own time: 4 frames from 250 at 250 each end at 250 + 3 * 250 =
    // 1000.
    const qint32 iEnd = spec.startTime + (spec.frames - 1) * qint32(spec.timePerFrame);
    quiravelRunDescription description;
    description.baseName = spec.baseName;
    description.cacheType = spec.cacheType;
    description.startTime = spec.startTime;
    description.endTime = iEnd;
    description.timePerFrame = spec.timePerFrame;
    description.width = spec.width;
    description.height = spec.height;
    description.depth = spec.depth;
    for (int c = 0; c < spec.channels; ++c)
        description.channelNames.append(QStringLiteral("%1_channel%2").arg(spec.baseName).arg(c));
    const QString sXml = QDir(sDir).filePath(spec.baseName + QStringLiteral(".xml"));
    writeCacheDescriptionFile(sXml, description);

    const qint64 iVoxels = qint64(spec.width) * spec.height * spec.depth;
    QVector<QVector<float>> volumes(spec.channels, QVector<float>(iVoxels));
    QList<quiravelFrameChannel> channels;
    // The channels keep raw pointers into the volumes, so the volumes must not be resized from
    // here on; fill only overwrites the voxels in place.
    for (int c = 0; c < spec.channels; ++c)
        channels.append({description.channelNames[c].toUtf8(), volumes[c].data(), iVoxels});
    auto fill = [&](int f) {
        for (int c = 0; c < spec.channels; ++c)
            volumes[c].fill(testVoxel(spec.tag, c, f));
    };
    if (spec.cacheType == QLatin1String("OneFilePerFrame")) {
        for (int f = 0; f < spec.frames; ++f) {
            // File numbers start at 1 while f, and with it the voxel values, starts at 0.
            QFile file(QDir(sDir).filePath(perFrameCacheName(spec.baseName, f + 1)));
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            quiravelChunkWriter writer(&file);
            const qint32 iTime = spec.startTime + f * qint32(spec.timePerFrame);
            writeCacheHeader(writer, "0.1", iTime, iTime);
            fill(f);
            writeCacheFrame(writer, iTime, channels);
        }
    } else {
        QFile file(QDir(sDir).filePath(oneFileCacheName(spec.baseName)));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        quiravelChunkWriter writer(&file);
        writeCacheHeader(writer, "0.1", spec.startTime, iEnd);
        for (int f = 0; f < spec.frames; ++f) {
            fill(f);
            writeCacheFrame(writer, spec.startTime + f * qint32(spec.timePerFrame), channels);
        }
    }
    quiravelCacheDescription read;
    // Both branches have closed their files by now, so the reader meets complete ones.
    quiravelCacheDescription::read(sXml, read);
    return read;
}

quiravelEnsembleSpec smallEnsemble(const QString &sDir, int iRuns, int iFrames, int iSize)
{
    quiravelEnsembleSpec spec;
    spec.outDir = sDir;
    spec.runs = iRuns;
    spec.frames = iFrames;
    spec.width = spec.height = spec.depth = iSize;
    return spec;
}

bool quiravelGatedModel::readVolume(quiravelDataFile &file, float *pBuffer, uint64_t iVoxels)
{
    // Counted before the gate and the failure test, so held and failed reads count too.
    m_iReads.fetchAndAddRelaxed(1);
    if (file.time() == m_iHoldTime.loadRelaxed()) {
        // Announced before blocking, so that waitForHeldRead returns while this read is still
        // inside.
        m_entered.release();
        m_gate.acquire();
    }
    if (file.time() == m_iFailTime.loadRelaxed())
        return false;
    return quiravelDataModel::readVolume(file, pBuffer, iVoxels);
}

// Semaphores keep the count, so a wait announced before the test calls waitForWaiter is not lost.
void quiravelGatedModel::aboutToWait(quiravelDataIndex, bool bForRead)
{
    (bForRead ? m_readWaiters : m_releaseWaiters).release();
}

quiravelRecordingTask::quiravelRecordingTask(quiravelDataModel *pModel, const QList<quiravelDataRequest> &listRequests,
                                             bool bReleaseAtOnce)
    : quiravelDataAcquireTask(pModel, listRequests)
    , m_bReleaseAtOnce(bReleaseAtOnce)
{
    // The test reads the records after the run, so a thread pool must not delete the task.
    setAutoDelete(false);
}

void quiravelRecordingTask::acquired(quiravelDataIndex index, const void *pData)
{
    {
        QMutexLocker locker(&m_mutex);
        m_listIndices.append(index);
        m_listBuffers.append(pData);
        // The voxel is read here because the buffer may be reused once the volume is released
        // below.
        m_listValues.append(*static_cast<const float *>(pData));
    }
    quiravelDataAcquireTask::acquired(index, pData);
    if (m_bReleaseAtOnce)
        dataModel()->release(index);
}

QList<quiravelDataIndex> quiravelRecordingTask::indices() const
{
    QMutexLocker locker(&m_mutex);
    return m_listIndices;
}

QList<const void *> quiravelRecordingTask::buffers() const
{
    QMutexLocker locker(&m_mutex);
    return m_listBuffers;
}

QList<float> quiravelRecordingTask::values() const
{
    QMutexLocker locker(&m_mutex);
    return m_listValues;
}

quiravelTestThreads::~quiravelTestThreads()
{
    // The gate opens first: join would otherwise wait forever for a thread stuck in a held read.
    m_model.openGate();
    join();
}

void quiravelTestThreads::join()
{
    for (std::thread &thread : m_threads) {
        // Lets a test join early and the destructor call join again.
        if (thread.joinable())
            thread.join();
    }
}
