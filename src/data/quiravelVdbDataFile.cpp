/*
 * Presents a single OpenVDB file through the frame and channel interface of a cache file, and
 * picks the right reader for a run's data file. The constructor takes box and frame time from the
 * run's description; open then only checks that the file exists, and the voxels are read in
 * readChannel. The step counter decides which calls succeed: open, then nextFrame or directly
 * nextChannel, then readChannel. Troubles go through a process-wide set that keeps repeated reads
 * from logging them again.
 */
#include "quiravelVdbDataFile.h"

#include "data/quiravelDataEnsemble.h"
#include "data/quiravelVdbEnsemble.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QtDebug>
#include <algorithm>

namespace {

// A frame is read again whenever its volume was evicted: each trouble is told once per file.
void warnOnce(const QString &sPath, const QString &sLine)
{
    static QMutex mutex;
    static QSet<QString> told;
    {
        // The set is shared by all readers, so the lock guards both lookup and insert; it is
        // released before the line is logged. The key includes the line, so two different troubles
        // of one file are both told.
        QMutexLocker locker(&mutex);
        const QString sKey = sPath + QLatin1Char('\n') + sLine;
        if (told.contains(sKey))
            return;
        told.insert(sKey);
    }
    qWarning().noquote() << sLine;
}

} // namespace

quiravelVdbDataFile::quiravelVdbDataFile(const QString &sPath, const quiravelCacheDescription &description)
    : quiravelDataFile(sPath)
    , m_description(description)
{
    m_box.min = {{description.originX, description.originY, description.originZ}};
    for (int a = 0; a < 3; ++a) {
        // Both corners belong to the box, hence the minus one: origin -8 with side 16 ends at 7.
        // The sum is made in 64 bits and clamped, since origin plus side can leave the 32-bit
        // range.
        const uint32_t iSide = a == 0 ? description.resolutionW : a == 1 ? description.resolutionH : description.resolutionD;
        m_box.max[a] = int32_t(std::clamp<int64_t>(int64_t(m_box.min[a]) + iSide - 1, INT32_MIN, INT32_MAX));
    }
    // dataFiles and dataFileFrames run in parallel, so the file's index finds its frame. Frame 3
    // at 250 per frame with start time 500 gets time 1250. If the file is not listed,
    // m_bFrameKnown stays false and open fails.
    const qsizetype i = description.dataFiles.indexOf(sPath);
    if (i >= 0 && i < description.dataFileFrames.size() && hasFrames(description)) {
        m_iFrameTime = int32_t(int64_t(description.dataFileFrames.at(i)) * description.timePerFrame + description.startTime);
        m_bFrameKnown = true;
    }
}

quiravelVdbDataFile::~quiravelVdbDataFile()
{
    close();
}

bool quiravelVdbDataFile::open()
{
    // Resets the step to 0, so a reopened file delivers its frame again.
    close();
    m_bOpen = m_bFrameKnown && QFileInfo(fileName()).isFile();
    if (m_bFrameKnown && !m_bOpen)
        warnOnce(fileName(), QStringLiteral("VDB FRAME UNREADABLE: %1: the file is gone").arg(fileName()));
    return m_bOpen;
}

bool quiravelVdbDataFile::nextFrame()
{
    // The file's one frame, once.
    if (!m_bOpen || m_iStep != 0) {
        // Step 3 also keeps nextChannel from entering the frame again.
        m_iStep = 3;
        present(false, m_iFrameTime);
        return false;
    }
    m_iStep = 1;
    present(true, m_iFrameTime);
    return true;
}

bool quiravelVdbDataFile::nextChannel()
{
    // Like a cache file: enters the frame first when none is entered; one channel per frame.
    if (m_bOpen && m_iStep <= 1 && !m_description.channels.isEmpty()) {
        m_iStep = 2;
        const uint64_t iVoxels = m_box.voxels();
        // The element count is 32 bits wide; a larger box is presented with 0 elements instead of
        // a wrapped count.
        present(true, m_iFrameTime, m_description.channels.first().ChannelName,
                iVoxels > UINT32_MAX ? 0u : uint32_t(iVoxels));
        return true;
    }
    if (m_iStep == 2)
        m_iStep = 4; // still in the frame, past its channel
    present(m_iStep == 1 || m_iStep == 4, m_iFrameTime);
    return false;
}

bool quiravelVdbDataFile::readChannel(float *pBuffer, uint64_t iElements)
{
    // The step does not change here, so the channel can be read repeatedly; each call goes back to
    // the file by its path.
    if (m_iStep != 2 || !checkChannel(iElements))
        return false;
    const quiravelVdbRead read =
        readVdbFrame(fileName(), m_description.channels.first().ChannelName, m_box, pBuffer);
    if (!read.ok) {
        warnOnce(fileName(), QStringLiteral("VDB FRAME UNREADABLE: %1: %2").arg(fileName(), read.error));
        return false;
    }
    // Replaced values are only reported; the read still counts as successful.
    if (read.nonFiniteVoxels > 0)
        warnOnce(fileName(), QStringLiteral("VDB VOXELS REPLACED: %1: %2 active voxels are NaN or infinite; they read "
                                            "as the background")
                                 .arg(fileName())
                                 .arg(read.nonFiniteVoxels));
    if (read.nonFiniteBackground)
        warnOnce(fileName(),
                 QStringLiteral("VDB VOXELS REPLACED: %1: the background is NaN or infinite; 0 stands for it").arg(fileName()));
    return true;
}

void quiravelVdbDataFile::close()
{
    m_bOpen = false;
    m_iStep = 0;
    present(false, m_iFrameTime);
    quiravelDataFile::close();
}

QStringList runFramePaths(const quiravelCacheDescription &description, const QList<int> &listFrames)
{
    QStringList paths;
    QList<int> frames = listFrames;
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    for (int iFrame : frames) {
        const qsizetype i = description.dataFileFrames.indexOf(iFrame);
        // Frames without a file are dropped, so the result can be shorter than the request: with
        // files for 0, 1 and 3, asking for 3, 1, 1, 2 gives the paths of 1 and 3.
        if (i >= 0 && i < description.dataFiles.size())
            paths.append(description.dataFiles.at(i));
    }
    return paths;
}

std::unique_ptr<quiravelDataFile> createRunDataFile(const quiravelCacheDescription &description, const QString &sPath)
{
    if (isVdbRun(description))
        return std::make_unique<quiravelVdbDataFile>(sPath, description);
    return std::make_unique<quiravelDataFile>(sPath);
}
