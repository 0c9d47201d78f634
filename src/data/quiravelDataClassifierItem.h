#pragma once

#include "data/quiravelDataIndex.h"
#include "data/quiravelDataPartition.h"

#include <QHash>
#include <QList>
#include <QMultiMap>
#include <QPair>
#include <QVector>

#include <atomic>

// One representative's weighted distances to the other representatives. Each neighbour is held
// once, in distance order (ascending; equal distances latest entered first, the order of a
// multi-map that took the same insertions), with beside it the order by index for the look-ups.
// 16 bytes a neighbour, where a hash and a multi-map of the same pairs took about 60: the tables
// grow with the square of the representatives. Copies share the data until one of them changes.
class quiravelDataNeighbourTable
{
public:
    // A neighbour as the bulk builders hand it over. rank is the table's own bookkeeping: the
    // distance-order position of the entry with the rank-th smallest index.
    struct Entry
    {
        qreal distance;
        quiravelDataIndex index;
        quint32 rank;
    };

    qsizetype size() const { return m_entries.size(); }
    bool isEmpty() const { return m_entries.isEmpty(); }

    // Entry i in distance order.
    qreal distanceAt(qsizetype i) const { return m_entries[i].distance; }
    quiravelDataIndex indexAt(qsizetype i) const { return m_entries[i].index; }
    // The distance-order position of the entry with the i-th smallest index.
    qsizetype positionByIndex(qsizetype i) const { return m_entries[i].rank; }

    // The distance-order position of index, -1 when it is no neighbour.
    qsizetype find(quiravelDataIndex index) const;
    bool contains(quiravelDataIndex index) const { return find(index) >= 0; }
    // The distance to index, fallback when it is no neighbour.
    qreal value(quiravelDataIndex index, qreal fallback = 0.0) const;
    // How many neighbours are at most radius away (equal included): they come first.
    qsizetype countWithin(qreal radius) const;
    // The neighbours in distance order.
    QList<quiravelDataIndex> indices() const;

    // Enters a neighbour as a multi-map and a hash would together: before the neighbours at an
    // equal distance, and not at all when the index is one already (it keeps its first
    // distance). Returns whether it was entered. Costs a pass over the table: for small tables;
    // large ones come whole from fromEntries.
    bool insert(quiravelDataIndex index, qreal distance);

    // The table of entries already in distance order, with distinct indices. With bRanked the
    // entries' rank fields already hold the index order; otherwise it is sorted out here. Fails,
    // leaving table empty, when an index is there twice or a distance is not a number.
    static bool fromEntries(QVector<Entry> entries, bool bRanked, quiravelDataNeighbourTable &table);

    // Bytes a table of n neighbours takes in memory.
    static qint64 bytesFor(qint64 n) { return n * qint64(sizeof(Entry)); }

    bool operator==(const quiravelDataNeighbourTable &other) const;
    bool operator!=(const quiravelDataNeighbourTable &other) const { return !(*this == other); }

private:
    QVector<Entry> m_entries;
};

// What the analysis knows about one segment representative: its weighted distances to the
// other representatives and the path distances of the frames its segment stands for. The
// member multi-map holds the same pairs as the member hash, ascending by distance, equal keys
// all kept.
struct quiravelDataClassifierItem
{
    quiravelDataNeighbourTable neighbourDistance;
    QHash<quiravelDataIndex, qreal> memberDistance;
    QMultiMap<qreal, quiravelDataIndex> membersByDistance;

    // The neighbours at most radius away (equal included), ascending.
    QList<QPair<qreal, quiravelDataIndex>> neighbours(qreal radius) const;

    bool operator==(const quiravelDataClassifierItem &other) const;
    bool operator!=(const quiravelDataClassifierItem &other) const { return !(*this == other); }
};

using quiravelDataClassifierItems = QHash<quiravelDataIndex, quiravelDataClassifierItem>;
using quiravelDataClassifierParents = QHash<quiravelDataIndex, quiravelDataIndex>;

// Summary of the weighted representative distances that generateItems entered.
struct quiravelDataDistanceStatistics
{
    qreal median = 0.0;
    qreal minimum = 0.0;
    qreal maximum = 0.0;
    int count = 0;
};

// Folds one run's segments into the analysis tables: every frame's representative goes into
// parents (a representative is its own), every representative is appended to indices, and the
// members enter the representative's item unless already there. Representatives are taken in
// ascending order so that indices comes out the same in every process.
void addSegments(quiravelDataClassifierItems &items, quiravelDataClassifierParents &parents,
                 QList<quiravelDataIndex> &indices, const quiravelDataSegments &segments);

// Distance weighting for two representatives: frames of the same run are pushed apart by
// 1 + sqrt of their frame distance, so that a run's own nearby states do not cluster merely for
// being consecutive.
qreal weightedDistance(quiravelDataIndex a, quiravelDataIndex b, qreal distance);

// Median, minimum and maximum of the weighted distance of every computed pair (i < j, entry
// i * n + j of the n x n matrix; pairs not below the largest double, or beyond a short matrix,
// left out), without the neighbour tables; with none computed, median, minimum and maximum are
// 0. Runs on the global pool. Once *pCancel is set it returns early with statistics that are to
// be thrown away.
quiravelDataDistanceStatistics distanceStatistics(const QList<quiravelDataIndex> &indices,
                                                  const QVector<qreal> &distances,
                                                  const std::atomic_bool *pCancel = nullptr);

// Enters the weighted distance of every computed pair into both representatives' items (a
// neighbour already there keeps its distance); every representative gets an item. Returns the
// distanceStatistics of the pairs. Runs on the global pool. Once *pCancel is set it returns
// early: the tables and the statistics are then incomplete and are to be thrown away.
quiravelDataDistanceStatistics generateItems(quiravelDataClassifierItems &items,
                                             const QList<quiravelDataIndex> &indices,
                                             const QVector<qreal> &distances,
                                             const std::atomic_bool *pCancel = nullptr);

// Memory the neighbour tables of n representatives take when every pair is known, with their
// items; and that of an n x n distance matrix.
qint64 neighbourTablesBytes(qint64 n);
qint64 distanceMatrixBytes(qint64 n);

// Bytes the analysis may still allocate: QUIRAVEL_ANALYSIS_MB (MiB) when set; otherwise what
// the machine has available (its available memory, and the address space the process may still
// take under its limit, whichever is less), read at the time of the call.
qint64 analysisMemoryBudget();
