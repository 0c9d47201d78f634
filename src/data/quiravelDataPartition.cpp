#include "quiravelDataPartition.h"

#include "data/quiravelDataDistance.h"

#include <algorithm>
#include <limits>

namespace {

// Above this count segments merge whatever it costs; at or below it only while cheap.
constexpr int kMaximumSegments = 25;
// A run keeps at least this many segments.
constexpr int kMinimumSegments = 4;

} // namespace

quiravelDataPartitionDistances consecutiveDistances(const QVector<const float *> &volumes, qsizetype iVoxelCount)
{
    const int n = volumes.size();
    quiravelDataPartitionDistances distances{QVector<qreal>(n, 0.0), QVector<qreal>(n, 0.0), QVector<bool>(n, false)};
    int iPrevious = -1;
    for (int i = 0; i < n; ++i) {
        if (!volumes[i])
            continue;
        distances.read[i] = true;
        if (iPrevious >= 0) {
            const qreal d = volumeDistance(volumes[iPrevious], volumes[i], iVoxelCount);
            distances.toNext[iPrevious] = d;
            distances.toPrevious[i] = d;
        }
        iPrevious = i;
    }
    return distances;
}

QVector<quiravelDataSegmentSpan> partitionSpans(const quiravelDataPartitionDistances &distances)
{
    const int n = std::min(distances.toPrevious.size(), distances.toNext.size());
    const QVector<qreal> &toPrevious = distances.toPrevious;
    const QVector<qreal> &toNext = distances.toNext;

    // Threshold: twice the mean of every frame's summed distance to its neighbours.
    qreal threshold = 0.0;
    if (n > 1) {
        qreal sum = toNext[0] + toPrevious[n - 1];
        for (int i = 1; i < n - 1; ++i)
            sum += toPrevious[i] + toNext[i];
        threshold = 2.0 * (sum / n);
    }

    // The segment holding each position, rewritten for every position of a merged segment,
    // so that a scan steps from segment to segment.
    QVector<int> first(n), last(n);
    QVector<qreal> cost(n, 0.0);
    for (int i = 0; i < n; ++i)
        first[i] = last[i] = i;

    constexpr qreal kNone = std::numeric_limits<qreal>::max();
    int m = n;
    while (m > kMinimumSegments) {
        qreal best = kNone;
        int iLeft = -1; // first position of the left segment of the chosen pair
        for (int s = 0; s < n; s = last[s] + 1) {
            const int e = last[s];
            const qreal c = cost[s];
            if (s > 0) {
                const int l = first[s - 1];
                const qreal candidate = cost[l] + c + toPrevious[s];
                if (candidate < best) {
                    best = candidate;
                    iLeft = l;
                }
            }
            if (e + 1 < n) {
                const qreal candidate = c + cost[e + 1] + toNext[e];
                if (candidate < best) {
                    best = candidate;
                    iLeft = s;
                }
            }
        }
        // Distances that are not numbers or not finite leave nothing to merge.
        if (iLeft < 0)
            break;
        if (m <= kMaximumSegments && !(best < threshold))
            break;
        const int iFirst = iLeft;
        const int iLast = last[last[iLeft] + 1];
        for (int i = iFirst; i <= iLast; ++i) {
            first[i] = iFirst;
            last[i] = iLast;
        }
        cost[iFirst] = best;
        --m;
    }

    QVector<quiravelDataSegmentSpan> spans;
    spans.reserve(m);
    for (int s = 0; s < n; s = last[s] + 1)
        spans.append({s, last[s], cost[s]});
    return spans;
}

quiravelDataSegments partitionFrames(const QList<quiravelDataIndex> &listFrames,
                                     const quiravelDataPartitionDistances &allDistances)
{
    // The delivered frames side by side: each one's distances already reach the next delivered
    // frame across any gap.
    QList<quiravelDataIndex> frames;
    quiravelDataPartitionDistances distances;
    const bool bAllRead = !allDistances.read.contains(false);
    const int n = std::min(allDistances.toPrevious.size(), allDistances.toNext.size());
    if (bAllRead) {
        frames = listFrames;
        distances = allDistances;
    } else {
        for (int i = 0; i < n && i < allDistances.read.size(); ++i) {
            if (!allDistances.read[i])
                continue;
            if (i < listFrames.size())
                frames.append(listFrames[i]);
            distances.toPrevious.append(allDistances.toPrevious[i]);
            distances.toNext.append(allDistances.toNext[i]);
        }
    }

    quiravelDataSegments segments;
    const QVector<quiravelDataSegmentSpan> spans = partitionSpans(distances);
    for (const quiravelDataSegmentSpan &span : spans) {
        if (span.first >= frames.size())
            break;
        QMultiMap<qreal, quiravelDataIndex> &members = segments[frames[span.first]];
        qreal path = 0.0;
        for (int f = span.first + 1; f <= span.last && f < frames.size(); ++f) {
            path += distances.toNext[f - 1];
            members.insert(path, frames[f]);
        }
    }
    return segments;
}
