/*
 * Builds a symmetric distance matrix from a list of pairs and, with it, a fixed analysis of three
 * runs. The runs' segments are gathered into one set of items, parents and indices, the indices
 * are sorted, and the distances go in last, because their row numbers follow the sorted order.
 */
#include "support/analysisSupport.h"

#include "data/quiravelDataDistance.h"
#include "data/quiravelDataPartition.h"

#include <algorithm>

QVector<qreal> distanceTable(int n, std::initializer_list<std::tuple<int, int, qreal>> pairs)
{
    QVector<qreal> table(n * n, quiravelDistanceUnknown);
    for (const auto &[i, j, d] : pairs) {
        // With n = 4 the pair (1, 2, 3.0) fills entries 6 and 9.
        table[i * n + j] = d;
        table[j * n + i] = d;
    }
    return table;
}

quiravelSampleAnalysis sampleAnalysis()
{
    quiravelSampleAnalysis analysis;
    // Run 0: frames 0-2 one segment (members at 1 and 1: a tie), frame 3 alone.
    // Run 1: frames 0 and 1 one segment. Run 2: one frame.
    quiravelDataSegments run0;
    run0[quiravelDataIndex(0, 0, 0)] = QMultiMap<qreal, quiravelDataIndex>{
        {1.0, quiravelDataIndex(0, 0, 1)}, {1.0, quiravelDataIndex(0, 0, 2)}};
    // operator[] inserts an empty member map, so a frame alone still stands as a representative.
    run0[quiravelDataIndex(0, 0, 3)];
    quiravelDataSegments run1;
    run1[quiravelDataIndex(1, 0, 0)] = QMultiMap<qreal, quiravelDataIndex>{{0.5, quiravelDataIndex(1, 0, 1)}};
    quiravelDataSegments run2;
    run2[quiravelDataIndex(2, 0, 0)];
    for (const quiravelDataSegments &run : {run0, run1, run2})
        addSegments(analysis.items, analysis.parents, analysis.indices, run);
    std::sort(analysis.indices.begin(), analysis.indices.end());
    // Representatives (0,0,0) (0,0,3) (1,0,0) (2,0,0); one pair never computed.
    analysis.distances = distanceTable(4, {{0, 1, 2.0}, {0, 2, 4.0}, {0, 3, 4.0}, {1, 2, 3.0}, {2, 3, 0.25}});
    generateItems(analysis.items, analysis.indices, analysis.distances);
    return analysis;
}
