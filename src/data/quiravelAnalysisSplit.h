#pragma once

#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataIndex.h"
#include "data/quiravelDataPartition.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QVector>
#include <QtGlobal>

// How the two heavy steps of an analysis are shared out among the processes (ranks) of a
// distributed run, and how their results come together again. Every rank computes the same
// split from the same inputs, so none has to be told its share; the results put together equal
// what one process computes, bit for bit: a run's segments do not depend on who partitions it,
// and a pair's distance does not depend on who computes it.

// The rank that partitions each run, from the runs' frame counts: the longest runs first, each
// to the rank with the fewest frames so far (the lowest of equals), so equal runs go round in
// turn. Every rank gets runs only while there are runs; iRanks below 1 counts as 1.
QVector<int> partitionRanks(const QVector<qint64> &runFrames, int iRanks);

// A rectangle of the distance matrix of the n sorted representatives: the pairs (r, c) with r
// among the rows, c among the columns and r < c. A tile on the diagonal holds the pairs within
// its rows; one above it every pair of its rows with its columns.
struct quiravelDistanceTile
{
    int rowFirst = 0;
    int rowCount = 0;
    int columnFirst = 0;
    int columnCount = 0;
    int rank = 0;

    bool isDiagonal() const { return rowFirst == columnFirst; }
    qint64 pairs() const;
    bool operator==(const quiravelDistanceTile &other) const
    {
        return rowFirst == other.rowFirst && rowCount == other.rowCount && columnFirst == other.columnFirst &&
               columnCount == other.columnCount && rank == other.rank;
    }
};

// Parts the n positions are cut into: one for a single rank, else the smallest power of two of
// at least 4 sqrt(ranks) (some eight tiles or more per rank), never more than n.
int distanceTileParts(int n, int iRanks);

// The tiles of the upper triangle of the n x n matrix, each with its rank: the positions are cut
// into distanceTileParts equal parts, the tiles of two parts (those with pairs) are laid out
// along a Z curve, and that line is cut into iRanks stretches of about equal pairs. A rank's
// tiles thus lie close together and share their parts, so it reads about n sqrt(2 / ranks)
// volumes, not all n. The order of the list is the order in which the tiles' distances travel.
QList<quiravelDistanceTile> distanceTiles(int n, int iRanks);

// The tiles of one rank, in the list's order.
QList<quiravelDistanceTile> tilesOfRank(const QList<quiravelDistanceTile> &tiles, int iRank);

// The positions whose volumes the tiles need, ascending, each once.
QList<int> tileVolumes(const QList<quiravelDistanceTile> &tiles);

// Pairs of the tiles.
qint64 tilePairs(const QList<quiravelDistanceTile> &tiles);

// The tiles' distances as they travel: tile after tile, in each tile row after row and in each
// row column after column, pairs r < c only. matrix is n x n, row-major.
QVector<qreal> tileValues(const QVector<qreal> &matrix, int n, const QList<quiravelDistanceTile> &tiles);

// Writes values (in the order of tileValues) into both halves of the n x n matrix. False, with
// the matrix untouched, when the count is not the tiles' pairs or the matrix is not n x n.
bool placeTileValues(QVector<qreal> &matrix, int n, const QList<quiravelDistanceTile> &tiles, const qreal *pValues,
                     qint64 iCount);

// The segments of some runs, by run position, as they travel between ranks. The members of a
// segment keep their order, equal distances included, so the runs' tables come out the same.
using quiravelRunSegments = QList<QPair<int, quiravelDataSegments>>;
QByteArray runSegmentsBytes(const quiravelRunSegments &segments);
// False, with segments empty, for bytes that do not read whole.
bool readRunSegments(const QByteArray &bytes, quiravelRunSegments &segments);

// What a rank must agree on with the others before it shares their work: every run's folder,
// base name, layout, times, resolution and channels, in the load's order.
QByteArray ensembleFingerprint(const quiravelDataEnsemble &ensemble);

// Threads for a rank's distances when none are asked for: the cores it may run on when its
// launcher gave it fewer than the machine's, else its share of the machine's cores among the
// ranks there; at least 1.
int rankThreads(int iAffinityCores, int iMachineCores, int iRanksOnMachine);
