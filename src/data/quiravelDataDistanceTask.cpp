#include "data/quiravelDataDistanceTask.h"

#include "data/quiravelDataDistance.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>

quiravelDataDistanceTask::quiravelDataDistanceTask(quiravelDataModel *pDataModel,
                                                   const QList<quiravelDataRequest> &listRequests, int, int)
    : quiravelDataAcquireTask(pDataModel, listRequests)
{
    setAutoDelete(false);
    m_workers.setMaxThreadCount(std::max(1, QThreadPool::globalInstance()->maxThreadCount()));
    if (pDataModel) {
        for (const quiravelDataRequest &request : listRequests)
            m_listIndices += pDataModel->indices(request);
    }
    std::sort(m_listIndices.begin(), m_listIndices.end());
    m_iTotal = int(m_listIndices.size());
}

quiravelDataDistanceTask::~quiravelDataDistanceTask() = default;

quiravelDataDistanceTask::Shape quiravelDataDistanceTask::planShape(int iSlots, int iThreads)
{
    Shape shape;
    iSlots = std::max(2, iSlots);
    // Large budgets stream groups, so that a row's chunks serve several volumes while in the
    // cache; small ones single volumes, so that enough workers keep every core busy.
    shape.group = iSlots >= 256 ? 8 : iSlots >= 64 ? 4 : 1;
    shape.workers = std::clamp(iSlots / 2 / shape.group, 1, std::max(1, iThreads));
    shape.rows = iSlots - shape.streamed();
    return shape;
}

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
        m_vecUnread = QVector<bool>(n, false);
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
    if (n > 1 && iUsable >= 2 && !isCancelled() && !m_listTiles.isEmpty()) {
        runTiles(planShape(iUsable - 2, m_workers.maxThreadCount()), iVoxels);
    } else if (n > 1 && iUsable >= 2 && !isCancelled()) {
        const Shape shape = planShape(iUsable - 2, m_workers.maxThreadCount());
        const QList<quiravelDataDistanceBlock> plan =
            planDistanceBlocks(n, shape.rows + shape.streamed(), shape.streamed());
        int iLinesDone = 0;
        QElapsedTimer timer;
        timer.start();
        for (const quiravelDataDistanceBlock &block : plan) {
            if (isCancelled())
                break;
            QList<int> rows;
            for (int i = block.first; i < block.first + block.count; ++i)
                rows.append(i);
            fetchOnWorkers(rows);
            const QVector<int> vecRows(rows.begin(), rows.end());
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
            streamPast(vecRows, block.first + block.count, shape, iVoxels);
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
    // The owner deletes the task once finished() reaches it: nothing may follow that.
    Q_EMIT progress(m_iTotal);
    Q_EMIT finished();
}

void quiravelDataDistanceTask::streamPast(const QVector<int> &rows, int iFirst, const Shape &shape, qsizetype iVoxels,
                                          int iEnd)
{
    const int n = iEnd < 0 ? m_iTotal : std::min(iEnd, m_iTotal);
    if (iFirst >= n)
        return;
    std::atomic<int> next{iFirst};
    // Each worker reads its group (one forward pass per run) and compares it on its own
    // thread; distinct groups write distinct entries of the matrix.
    const auto work = [&] {
        for (int c = next.fetch_add(shape.group); c < n && !isCancelled(); c = next.fetch_add(shape.group)) {
            QList<int> group;
            for (int j = c; j < std::min(n, c + shape.group); ++j)
                group.append(j);
            fetch(group);
            computeDistancesOnThisThread(m_vecDistances, m_vecVolumes, iVoxels, rows,
                                         QVector<int>(group.begin(), group.end()), cancelFlag());
            releaseAll(group);
            qint64 iPairs = 0;
            for (const int r : rows)
                iPairs += std::count_if(group.cbegin(), group.cend(), [r](int c) { return r < c; });
            m_iPairsDone.fetch_add(iPairs);
        }
    };
    QList<QFuture<void>> workers;
    for (int w = 0; w < shape.workers; ++w)
        workers.append(QtConcurrent::run(&m_workers, work));
    for (QFuture<void> &worker : workers)
        worker.waitForFinished();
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
    noteUnread(listPositions);
}

void quiravelDataDistanceTask::fetchOnWorkers(const QList<int> &listPositions)
{
    if (!dataModel() || listPositions.isEmpty())
        return;
    QList<quiravelDataIndex> listIndices;
    for (const int i : listPositions)
        listIndices.append(m_listIndices.at(i));
    // One request per run: each is one forward pass over the run's file.
    QList<QFuture<void>> futures;
    for (const quiravelDataRequest &request : dataModel()->requests(listIndices))
        futures.append(QtConcurrent::run(&m_workers, [this, request] { retrieve(request); }));
    for (QFuture<void> &future : futures)
        future.waitForFinished();
    noteUnread(listPositions);
}

void quiravelDataDistanceTask::noteUnread(const QList<int> &listPositions)
{
    QMutexLocker locker(&m_mutex);
    for (const int i : listPositions) {
        if (!m_vecVolumes[i] && !isCancelled())
            m_vecUnread[i] = true;
    }
}

QList<int> quiravelDataDistanceTask::unreadPositions()
{
    QMutexLocker locker(&m_mutex);
    QList<int> positions;
    for (int i = 0; i < m_vecUnread.size(); ++i) {
        if (m_vecUnread[i])
            positions.append(i);
    }
    return positions;
}

namespace {

QList<int> positionRange(int iFirst, int iCount)
{
    QList<int> positions;
    for (int i = 0; i < iCount; ++i)
        positions.append(iFirst + i);
    return positions;
}

} // namespace

void quiravelDataDistanceTask::runTiles(const Shape &shape, qsizetype iVoxels)
{
    const int n = m_iTotal;
    const int iSlots = shape.rows + shape.streamed();
    for (const quiravelDistanceTile &tile : std::as_const(m_listTiles)) {
        if (isCancelled())
            break;
        if (tile.pairs() <= 0 || tile.rowFirst < 0 || tile.columnFirst < 0 || tile.rowFirst + tile.rowCount > n ||
            tile.columnFirst + tile.columnCount > n)
            continue;
        const bool bDiagonal = tile.isDiagonal();
        const QList<int> rows = positionRange(tile.rowFirst, tile.rowCount);
        const QList<int> columns = bDiagonal ? QList<int>() : positionRange(tile.columnFirst, tile.columnCount);
        if (rows.size() + columns.size() <= iSlots) {
            // The whole tile is resident at once: each volume read once, all pairs in one go.
            const QList<int> all = rows + columns;
            fetchOnWorkers(all);
            const QVector<int> vecRows(rows.begin(), rows.end());
            computeDistances(m_vecDistances, m_vecVolumes, iVoxels, vecRows,
                             bDiagonal ? vecRows : QVector<int>(columns.begin(), columns.end()), {}, cancelFlag());
            if (!isCancelled())
                m_iPairsDone.fetch_add(tile.pairs());
            releaseAll(all);
            continue;
        }
        // Blocks of rows stay while the rest of the tile streams past them.
        const int iBlockRows = std::max(1, shape.rows);
        for (int b = 0; b < rows.size() && !isCancelled(); b += iBlockRows) {
            const QList<int> block = rows.mid(b, iBlockRows);
            fetchOnWorkers(block);
            const QVector<int> vecBlock(block.begin(), block.end());
            if (bDiagonal) {
                computeDistances(m_vecDistances, m_vecVolumes, iVoxels, vecBlock, vecBlock, {}, cancelFlag());
                if (!isCancelled())
                    m_iPairsDone.fetch_add(qint64(block.size()) * (block.size() - 1) / 2);
                streamPast(vecBlock, block.last() + 1, shape, iVoxels, tile.rowFirst + tile.rowCount);
            } else {
                streamPast(vecBlock, tile.columnFirst, shape, iVoxels, tile.columnFirst + tile.columnCount);
            }
            releaseAll(block);
        }
    }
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
