// The work of a distributed analysis without MPI: ranks played one after another in this
// process, each with its share of runs and tiles, their results travelling as bytes. The
// classifier handed such a share stores exactly what it stores alone, and a rank that cannot
// read a file says which.

#include "data/quiravelAnalysisShare.h"
#include "data/quiravelAnalysisSplit.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataDistance.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelRankWork.h"
#include "support/quiravelModelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Compares the files that a classifier stores alone with those it stores when its work is shared
// among ranks, byte for byte. InTurnShare stands in for the processes: it gives one
// quiravelRankWork the share of each rank in turn, gathers the pieces when its signals arrive, and
// hands the whole to the classifier's callback after the last rank. analyse() runs a complete load
// with or without such a share. The last two tests use quiravelRankWork directly and check what
// fault() says when a file cannot be read.
const char *const kStoredFiles[] = {quiravelClusterItemsFileName, quiravelClusterParentsFileName,
                                    quiravelClusterIndicesFileName, quiravelClusterDistancesFileName,
                                    quiravelClusterManifestFileName};

// A file that cannot be opened is left out of the map, so a missing file shows as a difference in
// size and not as empty content.
std::map<std::string, QByteArray> storedFiles(const QString &strDirectory)
{
    std::map<std::string, QByteArray> contents;
    for (const char *pName : kStoredFiles) {
        QFile file(QDir(strDirectory).filePath(QString::fromLatin1(pName)));
        if (file.open(QIODevice::ReadOnly))
            contents[pName] = file.readAll();
    }
    return contents;
}

void removeStoredFiles(const QString &strDirectory)
{
    for (const char *pName : kStoredFiles)
        QFile::remove(QDir(strDirectory).filePath(QString::fromLatin1(pName)));
}

// Ranks played in turn over one data model: each partitions its runs and computes its tiles,
// and what it sends goes through the bytes and the order that travel between processes.
class InTurnShare : public quiravelAnalysisShare
{
public:
    // The two connections form the loop over the ranks: each end of a step stores that rank's part
    // and starts the next rank. They capture this without a context object, which holds because
    // the sender m_work is a member and its connections end with it.
    InTurnShare(quiravelDataModel *pModel, int iRanks) : m_work(pModel), m_pModel(pModel), m_iRanks(iRanks)
    {
        QObject::connect(&m_work, &quiravelRankWork::partitioned, [this] {
            quiravelRunSegments segments;
            EXPECT_TRUE(m_work.fault().isEmpty()) << m_work.fault().toStdString();
            // The segments go to bytes and back before they are used, so anything the byte form
            // loses would show up in the stored files.
            EXPECT_TRUE(readRunSegments(runSegmentsBytes(m_work.segments()), segments));
            for (const auto &run : segments)
                m_segments[run.first] = run.second;
            nextPartition();
        });
        QObject::connect(&m_work, &quiravelRankWork::computed, [this] {
            EXPECT_TRUE(m_work.fault().isEmpty()) << m_work.fault().toStdString();
            const QVector<qreal> values = m_work.values();
            // m_iRank still names the rank that has just finished, because nextDistances()
            // advances it only afterwards. The values arrive packed, so they must be placed with
            // the same tile list the rank computed.
            EXPECT_TRUE(placeTileValues(m_matrix, int(m_indices.size()), tilesOfRank(m_tiles, m_iRank),
                                        values.constData(), values.size()));
            nextDistances();
        });
    }

    // Returns before the work is done; the callback is kept and called once the last rank has
    // ended. Runs are dealt out by their frame counts.
    void partition(Progress, std::function<void(const QList<quiravelDataSegments> &)> done) override
    {
        ++partitions;
        m_partitioned = std::move(done);
        const quiravelDataEnsemble &ensemble = m_pModel->ensemble();
        QVector<qint64> frames;
        for (const quiravelCacheDescription &description : ensemble.sequences)
            frames.append(frameCount(description));
        m_runRanks = partitionRanks(frames, m_iRanks);
        // Sized for all runs up front, because the ranks' results are assigned by run number and
        // need not arrive in run order.
        m_segments = QList<quiravelDataSegments>(ensemble.sequences.size());
        // Starts one before the first rank, since nextPartition() advances before it looks.
        m_iRank = -1;
        nextPartition();
    }

    // The same scheme for the distances: tiles are cut once for all ranks, and each rank computes
    // only its own.
    void distances(const QList<quiravelDataIndex> &indices, Progress,
                   std::function<void(const QVector<qreal> &)> done) override
    {
        ++distanceSteps;
        m_computed = std::move(done);
        m_indices = indices;
        m_tiles = distanceTiles(int(indices.size()), m_iRanks);
        // Each pair starts as unknown, so one that no tile covers stays recognisable instead of
        // passing for a distance of 0.
        m_matrix = QVector<qreal>(indices.size() * indices.size(), quiravelDistanceUnknown);
        m_iRank = -1;
        nextDistances();
    }

    int partitions = 0;
    int distanceSteps = 0;

private:
    // With two ranks m_iRank goes from -1 to 0, 1 and 2, and the step to 2 delivers the result.
    void nextPartition()
    {
        if (++m_iRank == m_iRanks) {
            m_partitioned(m_segments);
            return;
        }
        QList<int> runs;
        for (int run = 0; run < m_runRanks.size(); ++run) {
            if (m_runRanks[run] == m_iRank)
                runs.append(run);
        }
        // The list may be empty when there are more ranks than runs. The work must signal its end
        // even then, or the chain would stop here.
        m_work.partition(runs);
    }
    void nextDistances()
    {
        if (++m_iRank == m_iRanks) {
            m_computed(m_matrix);
            return;
        }
        m_work.computeDistances(m_indices, tilesOfRank(m_tiles, m_iRank));
    }

    quiravelRankWork m_work;
    quiravelDataModel *m_pModel;
    int m_iRanks;
    int m_iRank = -1;
    // The rank of each run, indexed by run number.
    QVector<int> m_runRanks;
    QList<quiravelDataSegments> m_segments;
    QList<quiravelDataIndex> m_indices;
    QList<quiravelDistanceTile> m_tiles;
    QVector<qreal> m_matrix;
    std::function<void(const QList<quiravelDataSegments> &)> m_partitioned;
    std::function<void(const QVector<qreal> &)> m_computed;
};

// Analyses the folder as a load does, with the work shared among iRanks played in turn (none:
// the classifier's own tasks).
bool analyse(const QString &strDirectory, int iRanks, QList<quiravelDataCluster> *pClusters = nullptr)
{
    // A load makes the project the current folder, so the old one is put back at the end.
    const QString strCurrent = QDir::currentPath();
    quiravelEnvironment env(quiravelEnvironment::Headless);
    // Declared after the environment and so destroyed before it, while the data model its rank
    // work uses still exists.
    std::unique_ptr<InTurnShare> pShare;
    if (iRanks > 0) {
        pShare = std::make_unique<InTurnShare>(env.dataModel(), iRanks);
        env.classifier()->setShare(pShare.get());
    }
    QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(strDirectory);
    // Kept in a variable and not asserted here, so that the current folder is restored after a
    // timeout too.
    const bool bFinished = finished.wait(60000);
    if (pShare) {
        // Shows that the classifier really handed its work to the share, once per step; results
        // taken from stored files would leave these at 0.
        EXPECT_EQ(pShare->partitions, 1);
        EXPECT_EQ(pShare->distanceSteps, 1);
    }
    if (pClusters)
        *pClusters = env.classifier()->clusters();
    QDir::setCurrent(strCurrent);
    return bFinished;
}

} // namespace

TEST(RankWork, RanksInTurnStoreWhatOneProcessStores)
{
    const auto perFrame = [](quiravelEnsembleSpec spec) {
        spec.layout = quiravelCacheLayout::OneFilePerFrame;
        spec.missingFrames = {4};
        return spec;
    };
    const auto mislabelled = [](quiravelEnsembleSpec spec) {
        spec.missingFrames = {0};
        spec.describedSizes.append({2, 12, 12, 12});
        return spec;
    };
    QTemporaryDir dir;
    const struct {
        const char *what;
        quiravelEnsembleSpec spec;
    } projects[] = {
        {"one file per run", smallEnsemble(dir.filePath("plain"), 5, 14, 8)},
        {"one file per frame, a frame missing", perFrame(smallEnsemble(dir.filePath("gap"), 4, 12, 8))},
        {"a run that claims another size, the first frame missing",
         mislabelled(smallEnsemble(dir.filePath("claim"), 5, 10, 6))},
    };
    for (const auto &project : projects) {
        QString strError;
        ASSERT_TRUE(writeEnsemble(project.spec, strError)) << strError.toStdString();
        const QString strDirectory = project.spec.outDir;
        QList<quiravelDataCluster> alone;
        // The reference comes from the classifier's own tasks and has to be read before the loop
        // below removes the files.
        ASSERT_TRUE(analyse(strDirectory, 0, &alone)) << project.what;
        const std::map<std::string, QByteArray> expected = storedFiles(strDirectory);
        // Without this check, two analyses that stored nothing would compare as equal.
        ASSERT_EQ(expected.size(), std::size(kStoredFiles)) << project.what;
        // Seven ranks are more than the runs of each project (5, 4 and 5), so at least two ranks
        // get no run to partition.
        for (const int iRanks : {1, 2, 3, 7}) {
            // With the files still there the classifier would find its stored results and the
            // share would have nothing to do.
            removeStoredFiles(strDirectory);
            QList<quiravelDataCluster> shared;
            ASSERT_TRUE(analyse(strDirectory, iRanks, &shared)) << project.what << " " << iRanks;
            EXPECT_EQ(storedFiles(strDirectory), expected) << project.what << ", " << iRanks << " ranks";
            EXPECT_EQ(shared.size(), alone.size()) << project.what << ", " << iRanks << " ranks";
        }
    }
}

TEST(RankWork, ARankThatCannotReadAFileThatIsThereSaysWhich)
{
    QTemporaryDir dir;
    const quiravelCacheDescription one =
        writeTestRun(dir.path(), {.folder = "0", .baseName = "run0", .frames = 6});
    const quiravelCacheDescription perFrame = writeTestRun(
        dir.path(), {.folder = "1", .baseName = "run1", .cacheType = "OneFilePerFrame", .frames = 6, .tag = 1.0f});
    // The pool is declared before the model that uses it, so it is destroyed after it.
    quiravelDataPool pinned;
    quiravelGatedModel model(nullptr, &pinned, nullptr);
    model.addSequence(one);
    model.addSequence(perFrame);
    quiravelRankWork work(&model);
    QSignalSpy partitioned(&work, &quiravelRankWork::partitioned);

    // A missing frame file is a gap, as for one process: no fault.
    ASSERT_TRUE(QFile::remove(QDir(dir.filePath("1")).filePath("run1Frame3.mc")));
    work.partition({0, 1});
    ASSERT_TRUE(partitioned.wait(30000));
    EXPECT_EQ(work.fault(), QString());
    ASSERT_EQ(work.segments().size(), 2);
    // Two runs of six frames less the missing one: 6 + 5 = 11.
    EXPECT_EQ(work.framesDone(), 11);

    // Each row damages one file and names the path the fault must contain. For the run in a single
    // file that is the description's path with its last four characters, the .xml ending, replaced
    // by .mc.
    const struct {
        const char *what;
        std::function<void()> damage;
        QString file;
    } cases[] = {
        {"a read that fails", [&] { model.failReadsAt(one.startTime + 2 * 250); }, one.xmlPath.chopped(4) + ".mc"},
        {"a frame file that is no cache",
         [&] {
             QFile file(QDir(dir.filePath("1")).filePath("run1Frame5.mc"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write("not a cache");
         },
         QDir(dir.filePath("1")).filePath("run1Frame5.mc")},
    };
    for (const auto &c : cases) {
        c.damage();
        // Read again, not handed out of memory.
        model.clear();
        // clear() drops the sequences too; adding them in the same order keeps the run numbers 0
        // and 1 that partition() is given.
        model.addSequence(one);
        model.addSequence(perFrame);
        partitioned.clear();
        work.partition({0, 1});
        ASSERT_TRUE(partitioned.wait(30000)) << c.what;
        EXPECT_TRUE(work.fault().contains(c.file)) << c.what << ": " << work.fault().toStdString();
        // Turns the failing read off by choosing a time that no frame has, so that the next row
        // reports its own damage.
        model.failReadsAt(INT_MIN);
    }
}

TEST(RankWork, ARepresentativeThatCannotBeReadForItsTilesIsAFault)
{
    QTemporaryDir dir;
    const quiravelCacheDescription run0 = writeTestRun(
        dir.path(), {.folder = "0", .baseName = "run0", .cacheType = "OneFilePerFrame", .frames = 4});
    const quiravelCacheDescription run1 = writeTestRun(
        dir.path(), {.folder = "1", .baseName = "run1", .cacheType = "OneFilePerFrame", .frames = 4, .tag = 1.0f});
    quiravelDataPool pinned;
    quiravelDataModel model(nullptr, &pinned, nullptr);
    model.addSequence(run0);
    model.addSequence(run1);
    // Two runs of four frames give eight volumes in run order: position 6 is run 1, frame 2.
    QList<quiravelDataIndex> indices;
    for (int run = 0; run < 2; ++run)
        for (int frame = 0; frame < 4; ++frame)
            indices.append(quiravelDataIndex(run, 0, frame));
    quiravelRankWork work(&model);
    QSignalSpy computed(&work, &quiravelRankWork::computed);

    // Rank 1 of 2: its tiles need some of the eight volumes, not all.
    const QList<quiravelDistanceTile> tiles = distanceTiles(8, 2);
    const QList<quiravelDistanceTile> mine = tilesOfRank(tiles, 1);
    work.computeDistances(indices, mine);
    ASSERT_TRUE(computed.wait(30000));
    EXPECT_EQ(work.fault(), QString());
    // One value for each pair in the rank's tiles, with no places kept for the pairs of other
    // ranks.
    EXPECT_EQ(work.values().size(), tilePairs(mine));
    EXPECT_EQ(work.pairsDone(), tilePairs(mine));
    EXPECT_LT(model.loadedIndices().size(), 8);
    // The marker for an unknown distance lies above every real one, so this comparison shows that
    // each pair was computed.
    for (const qreal value : work.values())
        EXPECT_LT(value, quiravelDistanceUnknown);

    // A representative's file gone by the time of the distances: one process would leave its
    // distances unknown, a rank must not.
    const int iGone = tileVolumes(mine).last();
    const quiravelDataIndex gone = indices.at(iGone);
    // Empties the model so that the volumes are read from disk again; those still in memory would
    // hide the missing file.
    model.clear();
    model.addSequence(run0);
    model.addSequence(run1);
    // File names count frames from 1 and the index from 0, so frame 2 of run 1 is run1Frame3.mc.
    ASSERT_TRUE(QFile::remove(QDir(dir.filePath(QString::number(gone.getSequence())))
                                  .filePath(QStringLiteral("run%1Frame%2.mc").arg(gone.getSequence()).arg(gone.getFrame() + 1))));
    computed.clear();
    work.computeDistances(indices, mine);
    ASSERT_TRUE(computed.wait(30000));
    // The total is the number of volumes this rank's tiles need, not all eight.
    EXPECT_TRUE(work.fault().contains(QStringLiteral("could not read 1 of the %1 segment representatives")
                                          .arg(tileVolumes(mine).size())))
        << work.fault().toStdString();
    // The message gives the frame as the index counts it, from 0, and not the number in the file
    // name.
    EXPECT_TRUE(work.fault().contains(QStringLiteral("run folder %1, frame %2").arg(gone.getSequence()).arg(gone.getFrame())))
        << work.fault().toStdString();

    // No tiles: nothing read, nothing sent.
    computed.clear();
    // A rank without tiles still has to signal its end, as whoever gathers the results waits for
    // each rank.
    work.computeDistances(indices, {});
    ASSERT_TRUE(computed.wait(30000));
    EXPECT_TRUE(work.values().isEmpty());
    EXPECT_EQ(work.fault(), QString());
}
