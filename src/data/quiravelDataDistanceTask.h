#pragma once

#include "data/quiravelAnalysisSplit.h"
#include "data/quiravelDataTask.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QThreadPool>
#include <QVector>

#include <atomic>

// The distances between all segment representatives of the ensemble. The representatives are
// worked through in blocks of rows that stay resident while the later ones stream past them, so
// a volume is read about once per block instead of once per pair when they outnumber the pinned
// pool. Worker threads stream: each reads its next group of volumes and compares it with the
// rows, so that reads overlap with comparisons. progress counts the rows whose distances are all
// done. A cancelled task stops between reads and inside the pairs under way, gives its volumes
// back and finishes with the matrix incomplete. Auto-deletion is off; the owner deletes it.
class quiravelDataDistanceTask : public quiravelDataAcquireTask
{
    Q_OBJECT

public:
    // The window's centre is no longer used: the window shows the progress itself.
    quiravelDataDistanceTask(quiravelDataModel *pDataModel, const QList<quiravelDataRequest> &listRequests,
                             int iCenterX = -1, int iCenterY = -1);
    ~quiravelDataDistanceTask() override;

    void run() override;
    void acquired(quiravelDataIndex index, const void *pData) override;
    // Stream volumes are read once per block: they need not stay resident for others.
    bool keepsVolumesResident() const override { return false; }

    // Complete once finished() has been emitted.
    const QList<quiravelDataIndex> &indices() const { return m_listIndices; }
    const QVector<qreal> &distances() const { return m_vecDistances; }
    int total() const { return m_iTotal; }

    // How a block streams for iSlots volumes held at once (rows plus every worker's group).
    struct Shape
    {
        int rows = 0;
        int group = 0;   // volumes a worker reads and compares at a time
        int workers = 0; // workers streaming at once
        int streamed() const { return group * workers; }
    };
    static Shape planShape(int iSlots, int iThreads);

    // Threads that read and stream at once: those of the global pool when the task was made,
    // which --threads sets for the whole analysis.
    int workerThreads() const { return m_workers.maxThreadCount(); }

    // Computes only the pairs of these tiles of the sorted representatives (one process' share
    // of a distributed run), reading only the volumes they need; every pair when none are set.
    // Set before run().
    void setTiles(const QList<quiravelDistanceTile> &tiles) { m_listTiles = tiles; }
    // Pairs of the tiles computed so far (any thread).
    qint64 pairsDone() const { return m_iPairsDone.load(); }
    // Positions whose volumes were asked for and not handed over, ascending; complete once
    // finished() has been emitted.
    QList<int> unreadPositions();

Q_SIGNALS:
    // 1, 2, ..., n - 1 as rows are done, then n once the task has finished.
    void progress(int iValue);

private:
    // Has the model hand over the volumes at the positions (into m_vecVolumes), on this thread.
    void fetch(const QList<int> &listPositions);
    // The same run by run on the workers, waiting for all.
    void fetchOnWorkers(const QList<int> &listPositions);
    void releaseAll(const QList<int> &listPositions);
    // Every position from iFirst to before iEnd (-1: every later one) against the resident rows,
    // streamed by the workers.
    void streamPast(const QVector<int> &rows, int iFirst, const Shape &shape, qsizetype iVoxels, int iEnd = -1);
    // The tiles' pairs, tile after tile, each as the whole matrix is done.
    void runTiles(const Shape &shape, qsizetype iVoxels);
    // Marks the positions whose volumes did not come.
    void noteUnread(const QList<int> &listPositions);

    int m_iTotal = 0;
    QMutex m_mutex;
    QList<quiravelDataIndex> m_listIndices;
    QHash<quiravelDataIndex, int> m_hashPositions;
    // The volumes handed over and not yet given back, by position.
    QVector<const float *> m_vecVolumes;
    QVector<qreal> m_vecDistances;
    QThreadPool m_workers;
    QList<quiravelDistanceTile> m_listTiles;
    std::atomic<qint64> m_iPairsDone{0};
    // By position: asked for and not handed over.
    QVector<bool> m_vecUnread;
};
