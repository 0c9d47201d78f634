#pragma once

#include "data/quiravelDataIndex.h"
#include "data/quiravelDataPartition.h"

#include <QHash>
#include <QList>
#include <QMultiMap>
#include <QPair>
#include <QVector>

// What the analysis knows about one segment representative: its weighted distances to the
// other representatives and the path distances of the frames its segment stands for. The
// multi-maps hold the same pairs as the hashes, ascending by distance, equal keys all kept.
struct quiravelDataClassifierItem
{
    QHash<quiravelDataIndex, qreal> neighbourDistance;
    QMultiMap<qreal, quiravelDataIndex> neighboursByDistance;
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

// Enters the weighted distance of every computed pair (i < j, entry i * n + j of the n x n
// matrix) into both representatives' items; every representative gets an item. Pairs never
// computed (not below the largest double, or beyond a short matrix) are left out. The median
// is that of the entered distances; with none entered, median, minimum and maximum are 0.
quiravelDataDistanceStatistics generateItems(quiravelDataClassifierItems &items,
                                             const QList<quiravelDataIndex> &indices,
                                             const QVector<qreal> &distances);
