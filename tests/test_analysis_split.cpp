// How a distributed analysis shares its work out and puts the results together again: runs per
// rank, the tiles of the distance matrix and the volumes each rank reads, the distances and
// segments as they travel, and what ranks must agree on.

#include "data/quiravelAnalysisSplit.h"

#include <QDir>
#include <QSet>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

QVector<qint64> frames(std::initializer_list<qint64> list)
{
    return QVector<qint64>(list.begin(), list.end());
}

// Every pair r < c of n positions, counted over the tiles: each must be covered exactly once.
std::vector<int> pairCoverage(int n, const QList<quiravelDistanceTile> &tiles)
{
    // One counter per cell, row after row, so the pair (r, c) sits at r * n + c.
    std::vector<int> covered(size_t(n) * n, 0);
    for (const quiravelDistanceTile &tile : tiles)
        for (int r = tile.rowFirst; r < tile.rowFirst + tile.rowCount; ++r)
            for (int c = tile.columnFirst; c < tile.columnFirst + tile.columnCount; ++c)
                if (r < c)
                    ++covered[size_t(r) * n + c];
    return covered;
}

quiravelDataIndex index(int iRun, int iFrame)
{
    return quiravelDataIndex(iRun, 0, iFrame);
}

} // namespace

TEST(AnalysisSplit, RunsGoToTheRanksLongestFirstAndEvenly)
{
    // expected[i] is the rank of run i in the order given, not in the order handed out. Frames 5,
    // 20, 10, 10 on 2 ranks: 20 goes to rank 0, both tens to rank 1, and the 5 meets two loads of
    // 20 and falls to rank 0, which gives 0, 0, 1, 1. Three runs of 0 frames leave the loads
    // equal, so they spread only if something besides the frame sum decides.
    const struct {
        const char *what;
        QVector<qint64> frames;
        int ranks;
        QVector<int> expected;
    } cases[] = {
        {"equal runs go round in turn", frames({10, 10, 10, 10, 10}), 2, {0, 1, 0, 1, 0}},
        {"the longest first, each to the least loaded", frames({5, 20, 10, 10}), 2, {0, 0, 1, 1}},
        {"more ranks than runs", frames({3, 3}), 4, {0, 1}},
        {"no ranks counts as one", frames({3, 3}), 0, {0, 0}},
        {"runs without frames still spread", frames({0, 0, 0}), 3, {0, 1, 2}},
        {"no runs", frames({}), 3, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(partitionRanks(c.frames, c.ranks), c.expected) << c.what;
}

TEST(AnalysisSplit, TilesCoverEveryPairOnceAndShareThePairsOut)
{
    // With n of 0 or 1 there is no pair, so no tile may come back. {2, 5} has one pair for five
    // ranks, which leaves four of them without work. ranks stays at 1 or more because the bound
    // below divides by it.
    const struct {
        int n, ranks;
    } cases[] = {{0, 3}, {1, 2}, {2, 1}, {2, 5}, {7, 3}, {40, 1}, {40, 2}, {41, 3}, {100, 4}, {333, 7}, {1000, 32}};
    for (const auto &c : cases) {
        const QList<quiravelDistanceTile> tiles = distanceTiles(c.n, c.ranks);
        const std::vector<int> covered = pairCoverage(c.n, tiles);
        // ASSERT ends the test at the first wrong cell; with n = 1000 a shifted tile could
        // otherwise report thousands.
        for (int r = 0; r < c.n; ++r)
            for (int col = 0; col < c.n; ++col)
                ASSERT_EQ(covered[size_t(r) * c.n + col], r < col ? 1 : 0) << c.n << " " << c.ranks << " " << r << " " << col;
        const qint64 iAll = qint64(c.n) * (c.n - 1) / 2;
        EXPECT_EQ(tilePairs(tiles), iAll);
        qint64 iLargest = 0, iLargestTile = 0;
        for (const quiravelDistanceTile &tile : tiles) {
            EXPECT_GT(tile.pairs(), 0);
            EXPECT_GE(tile.rank, 0);
            EXPECT_LT(tile.rank, c.ranks);
            iLargestTile = std::max(iLargestTile, tile.pairs());
        }
        // Handing each tile to the least loaded rank keeps this bound, since that rank holds at
        // most the average before it takes the tile. For n = 1000 and 32 ranks the share is 499500
        // / 32 = 15609 pairs.
        for (int rank = 0; rank < c.ranks; ++rank)
            iLargest = std::max(iLargest, tilePairs(tilesOfRank(tiles, rank)));
        // No rank gets more than its share and one tile.
        EXPECT_LE(iLargest, iAll / c.ranks + iLargestTile) << c.n << " " << c.ranks;
    }
    // One rank takes the whole matrix in one tile, as one process does.
    EXPECT_EQ(distanceTiles(40, 1), (QList<quiravelDistanceTile>{{0, 40, 0, 40, 0}}));
}

TEST(AnalysisSplit, ARankReadsOnlyTheVolumesOfItsTilesAndFarFewerThanAll)
{
    const int n = 1200;
    for (const int iRanks : {2, 4, 8, 16, 32}) {
        const QList<quiravelDistanceTile> tiles = distanceTiles(n, iRanks);
        // The most volumes one rank reads. The bound below comes to 1.1 * 1200 * sqrt(2 / 32) =
        // 330 for 32 ranks and 934 for 4.
        int iMost = 0;
        QSet<int> everyone;
        for (int rank = 0; rank < iRanks; ++rank) {
            const QList<quiravelDistanceTile> mine = tilesOfRank(tiles, rank);
            const QList<int> volumes = tileVolumes(mine);
            EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end()));
            // Exactly the rows and columns of its tiles.
            QSet<int> needed;
            for (const quiravelDistanceTile &tile : mine) {
                for (int i = 0; i < tile.rowCount; ++i)
                    needed.insert(tile.rowFirst + i);
                for (int i = 0; i < tile.columnCount; ++i)
                    needed.insert(tile.columnFirst + i);
            }
            EXPECT_EQ(QSet<int>(volumes.begin(), volumes.end()), needed);
            // Taken from the list, not the set, so a volume listed twice counts against the bound;
            // the set comparison cannot see a repeat.
            iMost = std::max(iMost, int(volumes.size()));
            everyone += needed;
        }
        EXPECT_EQ(everyone.size(), n);
        // About n sqrt(2 / ranks): a quarter of them with 32 ranks.
        EXPECT_LE(iMost, int(std::ceil(1.1 * n * std::sqrt(2.0 / iRanks)))) << iRanks;
    }
}

TEST(AnalysisSplit, DistancesTravelByTileAndLandInBothHalves)
{
    const int n = 23;
    QVector<qreal> matrix(n * n);
    // Steps of 0.5 make the cells distinct and exact in binary, so a value in the wrong place
    // shows and plain equality is enough.
    for (int i = 0; i < n * n; ++i)
        matrix[i] = 1.0 + i * 0.5;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < r; ++c)
            matrix[r * n + c] = matrix[c * n + r];
    const QList<quiravelDistanceTile> tiles = distanceTiles(n, 3);
    // -1 marks a cell that no tile wrote. The diagonal must still hold it at the end, because r ==
    // c is not a pair.
    QVector<qreal> rebuilt(n * n, -1.0);
    for (int rank = 0; rank < 3; ++rank) {
        const QList<quiravelDistanceTile> mine = tilesOfRank(tiles, rank);
        // The values carry no positions, so sender and receiver must walk the same tiles in the
        // same order.
        const QVector<qreal> values = tileValues(matrix, n, mine);
        ASSERT_EQ(values.size(), tilePairs(mine));
        ASSERT_TRUE(placeTileValues(rebuilt, n, mine, values.constData(), values.size()));
    }
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            EXPECT_EQ(rebuilt[r * n + c], r == c ? -1.0 : matrix[r * n + c]) << r << " " << c;

    // The order within a tile: row after row, column after column, r < c only.
    const QList<quiravelDistanceTile> diagonal{{2, 3, 2, 3, 0}};
    // Rows and columns 2 to 4 give the pairs (2, 3), (2, 4) and (3, 4), so 9 cells travel as 3
    // values.
    EXPECT_EQ(tileValues(matrix, n, diagonal),
              (QVector<qreal>{matrix[2 * n + 3], matrix[2 * n + 4], matrix[3 * n + 4]}));

    // Wrong counts or a matrix of another size leave it untouched.
    QVector<qreal> untouched(n * n, 7.0);
    // The refusals below: 2 values for a tile of 3 pairs, a 23 x 23 matrix announced as 22 x 22,
    // and rows 20 to 24 where the last row is 22.
    const qreal values[3] = {1, 2, 3};
    EXPECT_FALSE(placeTileValues(untouched, n, diagonal, values, 2));
    EXPECT_FALSE(placeTileValues(untouched, n - 1, diagonal, values, 3));
    EXPECT_FALSE(placeTileValues(untouched, n, {{20, 5, 20, 5, 0}}, values, 3));
    EXPECT_EQ(untouched, QVector<qreal>(n * n, 7.0));
    EXPECT_TRUE(tileValues(matrix, n + 1, diagonal).isEmpty());
}

TEST(AnalysisSplit, SegmentsTravelWithTheirMembersInOrder)
{
    // Members at equal distances keep their order: it decides the order of the stored tables.
    quiravelDataSegments run3;
    // QMultiMap puts the newest of equal keys first, so a walk gives frames 4, 3, 2, 1. A reader
    // that simply inserted again in that order would end up with 4, 1, 2, 3.
    QMultiMap<qreal, quiravelDataIndex> &members = run3[index(3, 0)];
    members.insert(2.0, index(3, 1));
    members.insert(2.0, index(3, 2));
    members.insert(2.0, index(3, 3));
    members.insert(0.5, index(3, 4));
    // Naming the key is enough to store it without members; such an entry must not vanish on the
    // way.
    run3[index(3, 5)];
    // Run 3 stands before run 0, and run 0 has no segments, so neither sorting the runs nor
    // dropping empty ones would pass.
    const quiravelRunSegments segments{{3, run3}, {0, quiravelDataSegments()}};

    quiravelRunSegments back;
    ASSERT_TRUE(readRunSegments(runSegmentsBytes(segments), back));
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back.at(0).first, 3);
    EXPECT_EQ(back.at(1).first, 0);
    EXPECT_TRUE(back.at(1).second.isEmpty());
    ASSERT_EQ(back.at(0).second.size(), 2);
    const QMultiMap<qreal, quiravelDataIndex> &again = back.at(0).second[index(3, 0)];
    EXPECT_EQ(again.keys(), members.keys());
    EXPECT_EQ(again.values(), members.values());
    EXPECT_TRUE(back.at(0).second[index(3, 5)].isEmpty());

    const QByteArray bytes = runSegmentsBytes(segments);
    QByteArray huge = bytes;
    huge[3] = char(0xFF); // a run count far beyond the bytes
    const QByteArray damaged[] = {bytes.left(bytes.size() - 3), bytes + "x", huge, QByteArray()};
    for (const QByteArray &bad : damaged) {
        // Filled beforehand, so a failed read has to clear the result and not merely leave it
        // alone.
        quiravelRunSegments none{{1, run3}};
        EXPECT_FALSE(readRunSegments(bad, none)) << bad.size();
        EXPECT_TRUE(none.isEmpty());
    }
}

TEST(AnalysisSplit, RanksAgreeOnTheRunsByTheirFingerprint)
{
    const auto run = [](const QString &strFolder, uint32_t iSize) {
        quiravelCacheDescription description;
        description.xmlPath = QDir(QStringLiteral("/data")).filePath(strFolder + QStringLiteral("/run.xml"));
        description.baseName = QStringLiteral("run") + strFolder;
        description.cacheType = QStringLiteral("OneFile");
        description.startTime = 250;
        description.endTime = 2500;
        description.timePerFrame = 250;
        description.resolutionW = description.resolutionH = description.resolutionD = iSize;
        description.channels.append(quiravelCacheChannel{QStringLiteral("density")});
        return description;
    };
    quiravelDataEnsemble ensemble;
    ensemble.sequences = {run("0", 16), run("1", 16)};
    const QByteArray fingerprint = ensembleFingerprint(ensemble);
    EXPECT_EQ(ensembleFingerprint(ensemble), fingerprint);

    // Each variant starts from a fresh copy, so a single difference has to change the fingerprint.
    quiravelDataEnsemble other = ensemble;
    other.sequences.swapItemsAt(0, 1);
    EXPECT_NE(ensembleFingerprint(other), fingerprint) << "another order";
    other = ensemble;
    other.sequences.removeLast();
    EXPECT_NE(ensembleFingerprint(other), fingerprint) << "a run less";
    other = ensemble;
    other.sequences[1].endTime = 2250;
    EXPECT_NE(ensembleFingerprint(other), fingerprint) << "a frame less";
    other = ensemble;
    other.sequences[1].resolutionD = 8;
    EXPECT_NE(ensembleFingerprint(other), fingerprint) << "another size";
    other = ensemble;
    // Folder 0 and file run.xml stay and only what lies above them differs, so the full path
    // cannot be part of the fingerprint.
    other.sequences[0].xmlPath = QStringLiteral("/elsewhere/0/run.xml");
    EXPECT_EQ(ensembleFingerprint(other), fingerprint) << "the same folders mounted elsewhere";
}

TEST(AnalysisSplit, RankThreadsTakeTheLaunchersCoresOrTheirShareOfTheMachine)
{
    // An affinity below the machine's count is taken whole: 1 of 15 stays 1, though half the
    // machine would be 7. Equal counts or an affinity of 0 mean sharing: 15 / 4 = 3, 8 / 2 = 4.
    // The result never drops below 1, as with 15 cores for 16 ranks or a machine count of 0.
    const struct {
        int affinity, machine, ranks, expected;
    } cases[] = {
        {15, 15, 1, 15}, {15, 15, 4, 3}, {15, 15, 16, 1}, {3, 15, 4, 3}, {1, 15, 2, 1}, {0, 8, 2, 4}, {8, 0, 2, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rankThreads(c.affinity, c.machine, c.ranks), c.expected)
            << c.affinity << " " << c.machine << " " << c.ranks;
}
