#include "data/quiravelDataDistanceTask.h"

#include "data/quiravelDataDistance.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <algorithm>

quiravelDataDistanceTask::quiravelDataDistanceTask(quiravelDataModel *pDataModel,
                                                   const QList<quiravelDataRequest> &listRequests, int, int)
    : quiravelDataAcquireTask(pDataModel, listRequests)
{
    setAutoDelete(false);
    if (pDataModel) {
        for (const quiravelDataRequest &request : listRequests)
            m_listIndices += pDataModel->indices(request);
    }
    std::sort(m_listIndices.begin(), m_listIndices.end());
    m_iTotal = int(m_listIndices.size());
}

quiravelDataDistanceTask::~quiravelDataDistanceTask() = default;

void quiravelDataDistanceTask::run()
{
    Q_EMIT started();
    const int n = m_iTotal;
    {
        QMutexLocker locker(&m_mutex);
        m_vecDistances = QVector<qreal>(qsizetype(n) * n, quiravelDistanceUnknown);
        m_hashPositions.clear();
        for (int i = 0; i < n; ++i)
            m_hashPositions.insert(m_listIndices.at(i), i);
        m_vecVolumes = QVector<const float *>(n, nullptr);
    }
    // The size of the buffers handed over, whatever a description claims.
    const qsizetype iVoxels = dataModel() ? qsizetype(dataModel()->volumeVoxels()) : 0;
    // Leave room for other holders of the pinned pool (the renderer's and the previewer's
    // volumes); holding more than the pool has would make the model wait for a release for
    // ever, and a pair needs two volumes at once.
    const int iUsable = usablePinnedBuffers();
    if (n > 1 && iUsable < 2)
        qWarning().noquote() << "DISTANCE: only" << iUsable << "pinned buffers usable; no distance is computed";
    // With a single index there is no pair: nothing is read.
    if (n > 1 && iUsable >= 2 && !isCancelled()) {
        const int iSlots = std::max(2, iUsable - 2);
        const int iStream = std::clamp(iSlots / 4, 1, streamSlots);
        const QList<quiravelDataDistanceBlock> plan = planDistanceBlocks(n, iSlots, iStream);
        int iLinesDone = 0;
        QElapsedTimer timer;
        timer.start();
        for (const quiravelDataDistanceBlock &block : plan) {
            if (isCancelled())
                break;
            QList<int> rows;
            for (int i = block.first; i < block.first + block.count; ++i)
                rows.append(i);
            fetch(rows);
            QVector<int> vecRows(rows.begin(), rows.end());
            // The last block streams nothing past its rows: each row is done once its pairs
            // within the block are, which lets a matrix that fits the pool show its progress.
            std::function<void(int)> rowsDone;
            if (block.first + block.count == n) {
                const int iBase = iLinesDone;
                rowsDone = [this, iBase](int k) { Q_EMIT progress(iBase + k); };
            }
            computeDistances(m_vecDistances, m_vecVolumes, iVoxels, vecRows, vecRows, rowsDone, cancelFlag());
            if (rowsDone && !isCancelled())
                iLinesDone = n - 1;
            for (int c = block.first + block.count; c < n && !isCancelled(); c += iStream) {
                QList<int> stream;
                for (int j = c; j < std::min(n, c + iStream); ++j)
                    stream.append(j);
                fetch(stream);
                computeDistances(m_vecDistances, m_vecVolumes, iVoxels, vecRows,
                                 QVector<int>(stream.begin(), stream.end()), {}, cancelFlag());
                releaseAll(stream);
            }
            releaseAll(rows);
            if (isCancelled())
                break;
            const int iDone = std::min(block.first + block.count, n - 1);
            while (iLinesDone < iDone) {
                ++iLinesDone;
                Q_EMIT progress(iLinesDone);
            }
            qDebug() << "DISTANCE:" << iLinesDone << "/" << n << "after" << timer.elapsed() << "msec";
        }
    }
    Q_EMIT finished();
    Q_EMIT progress(m_iTotal);
}

void quiravelDataDistanceTask::fetch(const QList<int> &listPositions)
{
    if (!dataModel() || listPositions.isEmpty())
        return;
    QList<quiravelDataIndex> listIndices;
    for (const int i : listPositions)
        listIndices.append(m_listIndices.at(i));
    for (const quiravelDataRequest &request : dataModel()->requests(listIndices))
        retrieve(request);
}

void quiravelDataDistanceTask::releaseAll(const QList<int> &listPositions)
{
    QMutexLocker locker(&m_mutex);
    for (const int i : listPositions) {
        if (m_vecVolumes[i]) {
            dataModel()->release(m_listIndices.at(i), m_vecVolumes[i]);
            m_vecVolumes[i] = nullptr;
        }
    }
}

void quiravelDataDistanceTask::acquired(quiravelDataIndex index, const void *pData)
{
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_hashPositions.constFind(index);
        if (it == m_hashPositions.constEnd() || m_vecVolumes[*it]) {
            // Not asked for, or handed over twice: give the extra reference back.
            dataModel()->release(index, pData);
        } else {
            m_vecVolumes[*it] = static_cast<const float *>(pData);
        }
    }
    quiravelDataAcquireTask::acquired(index, pData);
}
