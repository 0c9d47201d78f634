#pragma once

#include "data/quiravelDataClassifierItem.h"
#include "data/quiravelDataIndex.h"

#include <QList>
#include <QVector>

#include <initializer_list>
#include <tuple>

// An n x n distance matrix holding the given pairs (both entries), every other entry unknown.
QVector<qreal> distanceTable(int n, std::initializer_list<std::tuple<int, int, qreal>> pairs);

// A small analysis as the classifier builds it: three runs partitioned into segments, the
// representatives' distances entered with generateItems.
struct quiravelSampleAnalysis
{
    QList<quiravelDataIndex> indices;
    QVector<qreal> distances;
    quiravelDataClassifierItems items;
    quiravelDataClassifierParents parents;
};
quiravelSampleAnalysis sampleAnalysis();
