#include "quiravelDataClassifierItem.h"

#include "data/quiravelDataDistance.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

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

namespace {

// The median of values (reordered): the middle value, or the mean of the two middle values.
qreal medianOf(QVector<qreal> &values)
{
    const qsizetype mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    if (values.size() % 2)
        return values[mid];
    const qreal lower = *std::max_element(values.begin(), values.begin() + mid);
    return (lower + values[mid]) / 2.0;
}

} // namespace

quiravelDataDistanceStatistics generateItems(quiravelDataClassifierItems &items,
                                             const QList<quiravelDataIndex> &indices,
                                             const QVector<qreal> &distances)
{
    quiravelDataDistanceStatistics statistics;
    const qsizetype n = indices.size();
    for (const quiravelDataIndex &index : indices)
        items[index];

    // Every item's candidate neighbours in the order the pairs meet them; the tables are then
    // filled one item at a time instead of hopping between all of them for every pair.
    QHash<quiravelDataIndex, int> slotOf;
    QVector<quiravelDataClassifierItem *> slotItems;
    slotOf.reserve(n);
    QVector<int> slot(n);
    for (qsizetype i = 0; i < n; ++i) {
        auto it = slotOf.constFind(indices[i]);
        if (it == slotOf.cend()) {
            it = slotOf.insert(indices[i], int(slotItems.size()));
            slotItems.append(&items[indices[i]]);
        }
        slot[i] = it.value();
    }
    QVector<QVector<QPair<qreal, quiravelDataIndex>>> candidates(slotItems.size());

    qreal minimum = quiravelDistanceUnknown;
    qreal maximum = 0.0;
    QVector<qreal> values;
    values.reserve(n * (n - 1) / 2);
    for (qsizetype i = 0; i < n; ++i) {
        const quiravelDataIndex a = indices[i];
        QVector<QPair<qreal, quiravelDataIndex>> &candidatesOfA = candidates[slot[i]];
        for (qsizetype j = i + 1; j < n; ++j) {
            const qsizetype k = i * n + j;
            if (k >= distances.size())
                break;
            // Not numbers and the mark of a distance never computed both fail this.
            if (!(distances[k] < quiravelDistanceUnknown))
                continue;
            const quiravelDataIndex b = indices[j];
            const qreal d = weightedDistance(a, b, distances[k]);
            candidatesOfA.append(qMakePair(d, b));
            candidates[slot[j]].append(qMakePair(d, a));
            if (d < minimum)
                minimum = d;
            if (!(d < maximum))
                maximum = d;
            values.append(d);
        }
    }

    for (qsizetype t = 0; t < slotItems.size(); ++t) {
        QVector<QPair<qreal, quiravelDataIndex>> &entries = candidates[t];
        if (entries.isEmpty())
            continue;
        quiravelDataClassifierItem &item = *slotItems[t];
        // A neighbour already known keeps its first distance.
        if (item.neighbourDistance.isEmpty())
            item.neighbourDistance.reserve(entries.size());
        qsizetype kept = 0;
        for (const auto &entry : entries) {
            if (item.neighbourDistance.contains(entry.second))
                continue;
            item.neighbourDistance.insert(entry.second, entry.first);
            entries[kept++] = entry;
        }
        entries.resize(kept);
        QMultiMap<qreal, quiravelDataIndex> &map = item.neighboursByDistance;
        if (!map.isEmpty()) {
            for (const auto &entry : entries)
                map.insert(entry.first, entry.second);
        } else {
            // A multi-map puts a new key before its equal keys: ascending keys, equal keys
            // latest first.
            std::reverse(entries.begin(), entries.end());
            std::stable_sort(entries.begin(), entries.end(),
                             [](const QPair<qreal, quiravelDataIndex> &x, const QPair<qreal, quiravelDataIndex> &y) {
                                 return x.first < y.first;
                             });
            std::multimap<qreal, quiravelDataIndex> sorted;
            for (const auto &entry : entries)
                sorted.emplace_hint(sorted.cend(), entry.first, entry.second);
            map = QMultiMap<qreal, quiravelDataIndex>(std::move(sorted));
        }
        entries = {};
    }

    statistics.count = values.size();
    if (values.isEmpty())
        return statistics; // nothing known: 0 rather than 0 / 0
    statistics.median = medianOf(values);
    statistics.minimum = minimum;
    statistics.maximum = maximum;
    return statistics;
}
