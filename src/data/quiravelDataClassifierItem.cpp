#include "quiravelDataClassifierItem.h"

#include "data/quiravelDataDistance.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

QList<QPair<qreal, quiravelDataIndex>> quiravelDataClassifierItem::neighbours(qreal radius) const
{
    QList<QPair<qreal, quiravelDataIndex>> result;
    for (auto it = neighboursByDistance.cbegin(); it != neighboursByDistance.cend() && it.key() <= radius; ++it)
        result.append(qMakePair(it.key(), it.value()));
    return result;
}

bool quiravelDataClassifierItem::operator==(const quiravelDataClassifierItem &other) const
{
    return neighbourDistance == other.neighbourDistance && neighboursByDistance == other.neighboursByDistance &&
           memberDistance == other.memberDistance && membersByDistance == other.membersByDistance;
}

void addSegments(quiravelDataClassifierItems &items, quiravelDataClassifierParents &parents,
                 QList<quiravelDataIndex> &indices, const quiravelDataSegments &segments)
{
    QList<quiravelDataIndex> representatives = segments.keys();
    std::sort(representatives.begin(), representatives.end());
    for (const quiravelDataIndex &r : representatives) {
        parents[r] = r;
        indices.append(r);
        const QMultiMap<qreal, quiravelDataIndex> &members = segments[r];
        if (members.isEmpty())
            continue;
        quiravelDataClassifierItem &item = items[r];
        for (auto it = members.cbegin(); it != members.cend(); ++it) {
            parents[it.value()] = r;
            if (!item.memberDistance.contains(it.value())) {
                item.memberDistance.insert(it.value(), it.key());
                item.membersByDistance.insert(it.key(), it.value());
            }
        }
    }
}

qreal weightedDistance(quiravelDataIndex a, quiravelDataIndex b, qreal distance)
{
    if (a.getSequence() != b.getSequence())
        return distance;
    return distance * (1.0 + std::sqrt(qreal(std::abs(a.getFrame() - b.getFrame()))));
}

quiravelDataDistanceStatistics generateItems(quiravelDataClassifierItems &items,
                                             const QList<quiravelDataIndex> &indices,
                                             const QVector<qreal> &distances)
{
    quiravelDataDistanceStatistics statistics;
    const qsizetype n = indices.size();
    for (const quiravelDataIndex &index : indices)
        items[index];

    qreal minimum = quiravelDistanceUnknown;
    qreal maximum = 0.0;
    QVector<qreal> values;
    for (qsizetype i = 0; i < n; ++i) {
        const quiravelDataIndex a = indices[i];
        for (qsizetype j = i + 1; j < n; ++j) {
            const qsizetype k = i * n + j;
            if (k >= distances.size())
                break;
            // Not numbers and the mark of a distance never computed both fail this.
            if (!(distances[k] < quiravelDistanceUnknown))
                continue;
            const quiravelDataIndex b = indices[j];
            const qreal d = weightedDistance(a, b, distances[k]);
            quiravelDataClassifierItem &itemA = items[a];
            if (!itemA.neighbourDistance.contains(b)) {
                itemA.neighbourDistance.insert(b, d);
                itemA.neighboursByDistance.insert(d, b);
            }
            quiravelDataClassifierItem &itemB = items[b];
            if (!itemB.neighbourDistance.contains(a)) {
                itemB.neighbourDistance.insert(a, d);
                itemB.neighboursByDistance.insert(d, a);
            }
            if (d < minimum)
                minimum = d;
            if (!(d < maximum))
                maximum = d;
            values.append(d);
        }
    }

    statistics.count = values.size();
    if (values.isEmpty())
        return statistics; // nothing known: 0 rather than 0 / 0
    std::sort(values.begin(), values.end());
    const qsizetype mid = values.size() / 2;
    statistics.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
    statistics.minimum = minimum;
    statistics.maximum = maximum;
    return statistics;
}
