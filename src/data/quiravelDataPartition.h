#pragma once

#include "data/quiravelDataIndex.h"

#include <QHash>
#include <QList>
#include <QMultiMap>
#include <QVector>

// The segments of one run: one entry per segment, keyed by its representative (its first
// frame), holding the segment's other frames keyed by their path distance from the
// representative. Frames at equal distances are all kept.
using quiravelDataSegments = QHash<quiravelDataIndex, QMultiMap<qreal, quiravelDataIndex>>;

// Distances between consecutive frames of a run, by position in its sorted frame list:
// toPrevious[i] to the frame before i, toNext[i] to the frame after it. Both are 0 where no
// distance was computed (the ends, frames that were never delivered).
struct quiravelDataPartitionDistances
{
    QVector<qreal> toPrevious;
    QVector<qreal> toNext;
    // Per position whether the frame was delivered; empty when every frame was.
    QVector<bool> read;
};

// One segment as a stretch of positions with the sum of the distances inside it.
struct quiravelDataSegmentSpan
{
    int first = 0;
    int last = 0;
    qreal cost = 0.0;
    bool operator==(const quiravelDataSegmentSpan &other) const
    {
        return first == other.first && last == other.last && cost == other.cost;
    }
};

// The distances gathered while a run's volumes arrive in time order: each delivered volume is
// compared with the one delivered before it. A null entry is a frame that was not delivered;
// the distances around it stay 0 and its neighbours are compared with each other instead.
quiravelDataPartitionDistances consecutiveDistances(const QVector<const float *> &volumes, qsizetype iVoxelCount);

// Bottom-up merge of adjacent segments: segments are merged cheapest pair first (the earliest
// on ties) while more than 25 remain, then only while the merged cost is below twice the mean
// neighbour sum, never below 4 segments. Merging stops when no pair has a finite cost below
// the largest double. Spans in time order.
QVector<quiravelDataSegmentSpan> partitionSpans(const quiravelDataPartitionDistances &distances);

// The segments of the frames (sorted ascending, one run and channel) from the spans above. Only
// delivered frames are partitioned: a frame that was never read has no distance to anything, so
// it neither joins nor represents a segment.
quiravelDataSegments partitionFrames(const QList<quiravelDataIndex> &frames,
                                     const quiravelDataPartitionDistances &distances);
