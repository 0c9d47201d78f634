#include "quiravelDataClassifierItem.h"

#include "data/quiravelDataDistance.h"
#include "data/quiravelDataParallel.h"
#include "platform/quiravelEnvironmentNumber.h"

#include <QFile>
#include <QSet>
#include <QThreadPool>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using Entry = quiravelDataNeighbourTable::Entry;

// Ascending distance, equal distances by descending rank: with the rank holding the order in
// which the entries were met, the later one first, as a multi-map puts a new key before its
// equal keys.
bool distanceOrder(const Entry &x, const Entry &y)
{
    return x.distance < y.distance || (x.distance == y.distance && x.rank > y.rank);
}

// Fills the rank fields of entries in distance order from the ascending index order; false
// when an index is there twice.
bool rankByIndex(QVector<Entry> &entries)
{
    const qsizetype n = entries.size();
    std::vector<quint32> order(static_cast<size_t>(n));
    for (qsizetype i = 0; i < n; ++i)
        order[size_t(i)] = quint32(i);
    std::sort(order.begin(), order.end(),
              [&](quint32 x, quint32 y) { return entries[x].index < entries[y].index; });
    for (qsizetype k = 1; k < n; ++k)
        if (entries[order[size_t(k)]].index == entries[order[size_t(k - 1)]].index)
            return false;
    for (qsizetype k = 0; k < n; ++k)
        entries[k].rank = order[size_t(k)];
    return true;
}

} // namespace

qsizetype quiravelDataNeighbourTable::find(quiravelDataIndex index) const
{
    qsizetype lo = 0, hi = m_entries.size();
    const Entry *entries = m_entries.constData();
    while (lo < hi) {
        const qsizetype mid = lo + (hi - lo) / 2;
        const qsizetype position = entries[mid].rank;
        const quiravelDataIndex at = entries[position].index;
        if (at == index)
            return position;
        if (at < index)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

qreal quiravelDataNeighbourTable::value(quiravelDataIndex index, qreal fallback) const
{
    const qsizetype position = find(index);
    return position < 0 ? fallback : m_entries[position].distance;
}

qsizetype quiravelDataNeighbourTable::countWithin(qreal radius) const
{
    // A radius that is no number takes none, as a walk that stops at the first entry above it.
    return std::partition_point(m_entries.cbegin(), m_entries.cend(),
                                [radius](const Entry &entry) { return entry.distance <= radius; }) -
           m_entries.cbegin();
}

QList<quiravelDataIndex> quiravelDataNeighbourTable::indices() const
{
    QList<quiravelDataIndex> list;
    list.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        list.append(entry.index);
    return list;
}

bool quiravelDataNeighbourTable::insert(quiravelDataIndex index, qreal distance)
{
    if (contains(index) || !(distance == distance))
        return false;
    QVector<Entry> entries = m_entries;
    const auto at = std::partition_point(entries.cbegin(), entries.cend(),
                                         [distance](const Entry &entry) { return entry.distance < distance; });
    entries.insert(at - entries.cbegin(), Entry{distance, index, 0});
    return fromEntries(std::move(entries), false, *this);
}

bool quiravelDataNeighbourTable::fromEntries(QVector<Entry> entries, bool bRanked, quiravelDataNeighbourTable &table)
{
    table.m_entries.clear();
    for (const Entry &entry : entries)
        if (!(entry.distance == entry.distance))
            return false;
    if (!bRanked && !rankByIndex(entries))
        return false;
    table.m_entries = std::move(entries);
    return true;
}

bool quiravelDataNeighbourTable::operator==(const quiravelDataNeighbourTable &other) const
{
    // The ranks follow from the indices.
    return std::equal(m_entries.cbegin(), m_entries.cend(), other.m_entries.cbegin(), other.m_entries.cend(),
                      [](const Entry &x, const Entry &y) { return x.distance == y.distance && x.index == y.index; });
}

QList<QPair<qreal, quiravelDataIndex>> quiravelDataClassifierItem::neighbours(qreal radius) const
{
    QList<QPair<qreal, quiravelDataIndex>> result;
    const qsizetype iCount = neighbourDistance.countWithin(radius);
    result.reserve(iCount);
    for (qsizetype i = 0; i < iCount; ++i)
        result.append(qMakePair(neighbourDistance.distanceAt(i), neighbourDistance.indexAt(i)));
    return result;
}

bool quiravelDataClassifierItem::operator==(const quiravelDataClassifierItem &other) const
{
    return neighbourDistance == other.neighbourDistance && memberDistance == other.memberDistance &&
           membersByDistance == other.membersByDistance;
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

// Doubles as unsigned keys of the same order (negative ones below positive ones).
quint64 orderKey(qreal value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) ? ~bits : (bits | (quint64(1) << 63));
}

qreal fromOrderKey(quint64 key)
{
    const quint64 bits = (key >> 63) ? (key & ~(quint64(1) << 63)) : ~key;
    qreal value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Row ranges of the upper triangle of an n x n matrix holding about equal numbers of pairs.
QVector<qsizetype> triangleRows(qsizetype n, int iParts)
{
    QVector<qsizetype> bounds{0};
    const double total = double(n) * double(n - 1) / 2.0;
    double pairs = 0.0;
    int iPart = 1;
    for (qsizetype i = 0; i < n; ++i) {
        pairs += double(n - 1 - i);
        if (pairs >= total * iPart / iParts && iPart < iParts) {
            bounds.append(i + 1);
            while (iPart < iParts && pairs >= total * iPart / iParts)
                ++iPart;
        }
    }
    if (bounds.last() != n)
        bounds.append(n);
    return bounds;
}

// Calls visit(weighted distance) for every computed pair of rows [iBegin, iEnd).
template <typename Visit>
void forEachPair(const QList<quiravelDataIndex> &indices, const QVector<qreal> &distances, qsizetype iBegin,
                 qsizetype iEnd, Visit visit)
{
    const qsizetype n = indices.size();
    const qsizetype iSize = distances.size();
    const qreal *matrix = distances.constData();
    for (qsizetype i = iBegin; i < iEnd; ++i) {
        const quiravelDataIndex a = indices[i];
        const qsizetype iRowEnd = std::min(n, iSize - i * n);
        const qreal *row = matrix + i * n;
        for (qsizetype j = i + 1; j < iRowEnd; ++j) {
            const qreal d = row[j];
            // Not numbers and the mark of a distance never computed both fail this.
            if (!(d < quiravelDistanceUnknown))
                continue;
            const quiravelDataIndex b = indices[j];
            visit(a.getSequence() == b.getSequence() ? weightedDistance(a, b, d) : d);
        }
    }
}

int parallelParts()
{
    return 4 * std::max(1, QThreadPool::globalInstance()->maxThreadCount());
}

} // namespace

quiravelDataDistanceStatistics distanceStatistics(const QList<quiravelDataIndex> &indices,
                                                  const QVector<qreal> &distances, const std::atomic_bool *pCancel)
{
    quiravelDataDistanceStatistics statistics;
    const qsizetype n = indices.size();
    if (n < 2)
        return statistics;
    // Each part counts into its own histograms, so small matrices take few parts.
    const double pairs = double(n) * double(n - 1) / 2.0;
    const QVector<qsizetype> rows =
        triangleRows(n, int(std::clamp(pairs / double(1 << 16), 1.0, double(parallelParts()))));
    const qsizetype iParts = rows.size() - 1;
    constexpr int kBits = 16;
    constexpr qsizetype kBuckets = qsizetype(1) << kBits;

    // The median is found as one or two order statistics of the values' keys, 16 bits at a
    // time: each pass counts the values that share the bits found so far by their next 16 bits.
    // No list of the values is kept; the matrix is read a few times instead.
    struct Part
    {
        qint64 count = 0;
        qreal minimum = quiravelDistanceUnknown;
        qreal maximum = 0.0;
        std::vector<quint32> histogram[2]; // a part holds far fewer than 2^32 pairs
    };
    std::vector<Part> parts(static_cast<size_t>(iParts));
    // False when cancelled: the histograms are then incomplete.
    auto histogramPass = [&](int iTargets, const quint64 *prefixes, quint64 mask, int iShift, bool bFirst) {
        return quiravelParallelFor(iParts, [&](qsizetype p) {
            Part &part = parts[size_t(p)];
            for (int t = 0; t < iTargets; ++t)
                part.histogram[t].assign(size_t(kBuckets), 0);
            quint32 *h0 = part.histogram[0].data();
            quint32 *h1 = iTargets > 1 ? part.histogram[1].data() : nullptr;
            const quint64 prefix0 = prefixes[0];
            const quint64 prefix1 = iTargets > 1 ? prefixes[1] : 0;
            qint64 count = 0;
            qreal minimum = quiravelDistanceUnknown;
            qreal maximum = 0.0;
            forEachPair(indices, distances, rows[p], rows[p + 1], [&](qreal d) {
                if (bFirst) {
                    ++count;
                    if (d < minimum)
                        minimum = d;
                    if (!(d < maximum))
                        maximum = d;
                }
                const quint64 key = orderKey(d);
                if ((key & mask) == prefix0)
                    ++h0[(key >> iShift) & (kBuckets - 1)];
                if (h1 && (key & mask) == prefix1)
                    ++h1[(key >> iShift) & (kBuckets - 1)];
            });
            if (bFirst) {
                part.count = count;
                part.minimum = minimum;
                part.maximum = maximum;
            }
        }, pCancel);
    };

    quint64 prefixes[2] = {0, 0};
    if (!histogramPass(1, prefixes, 0, 64 - kBits, true))
        return quiravelDataDistanceStatistics();
    qint64 iCount = 0;
    qreal minimum = quiravelDistanceUnknown;
    qreal maximum = 0.0;
    for (const Part &part : parts) {
        iCount += part.count;
        if (part.minimum < minimum)
            minimum = part.minimum;
        if (part.count > 0 && !(part.maximum < maximum))
            maximum = part.maximum;
    }
    statistics.count = int(std::min<qint64>(iCount, std::numeric_limits<int>::max()));
    if (iCount == 0)
        return statistics; // nothing known: 0 rather than 0 / 0

    // The ranks wanted: the middle one, or the two around the middle.
    qint64 ranks[2] = {iCount / 2, iCount / 2};
    int iTargets = 1;
    if (iCount % 2 == 0) {
        ranks[0] = iCount / 2 - 1;
        iTargets = 2;
    }
    quint64 found[2] = {0, 0};
    quint64 mask = 0;
    int iShift = 64 - kBits;
    // After the first pass both targets share its one histogram.
    int iHistograms = 1;
    int histogramOf[2] = {0, 0};
    for (int pass = 0;; ++pass) {
        for (int t = 0; t < iTargets; ++t) {
            const int h = histogramOf[t];
            std::vector<qint64> counts(size_t(kBuckets), 0);
            for (const Part &part : parts)
                for (qsizetype b = 0; b < kBuckets; ++b)
                    counts[size_t(b)] += part.histogram[h][size_t(b)];
            qint64 below = 0;
            for (qsizetype b = 0; b < kBuckets; ++b) {
                const qint64 inBucket = counts[size_t(b)];
                if (ranks[t] < below + inBucket) {
                    found[t] |= quint64(b) << iShift;
                    ranks[t] -= below;
                    break;
                }
                below += inBucket;
            }
        }
        mask |= quint64(kBuckets - 1) << iShift;
        if (iShift == 0)
            break;
        iShift -= kBits;
        // The targets that still share their bits share a histogram.
        iHistograms = 1;
        histogramOf[0] = 0;
        if (iTargets > 1) {
            histogramOf[1] = found[1] == found[0] ? 0 : 1;
            iHistograms = histogramOf[1] + 1;
        }
        const quint64 next[2] = {found[0], iHistograms > 1 ? found[1] : 0};
        if (!histogramPass(iHistograms, next, mask, iShift, false))
            return quiravelDataDistanceStatistics();
        Q_UNUSED(pass);
    }
    const qreal lower = fromOrderKey(found[0]);
    statistics.median = iTargets == 1 ? lower : (lower + fromOrderKey(found[1])) / 2.0;
    statistics.minimum = minimum;
    statistics.maximum = maximum;
    return statistics;
}

namespace {

// Tables for representatives listed once whose items hold no neighbours yet (every analysis):
// each item takes its pairs straight from the matrix, in the order the pairs meet it (ascending
// position of the other), blocks of items at a time so that the column reads share cache lines.
void buildTables(const QVector<quiravelDataClassifierItem *> &positionItems, const QList<quiravelDataIndex> &indices,
                 const QVector<qreal> &distances, const std::atomic_bool *pCancel)
{
    const qsizetype n = indices.size();
    const qsizetype iSize = distances.size();
    const qreal *matrix = distances.constData();
    bool bAscending = true;
    for (qsizetype i = 1; i < n && bAscending; ++i)
        bAscending = indices[i - 1] < indices[i];
    constexpr qsizetype kBlock = 16;
    const qsizetype iBlocks = (n + kBlock - 1) / kBlock;
    quiravelParallelFor(iBlocks, [&](qsizetype block) {
        const qsizetype p0 = block * kBlock;
        const qsizetype p1 = std::min(n, p0 + kBlock);
        QVector<Entry> entries[kBlock];
        for (qsizetype p = p0; p < p1; ++p)
            entries[p - p0].reserve(n - 1);
        auto enter = [&](qsizetype p, qsizetype j, qsizetype k) {
            if (k >= iSize)
                return;
            const qreal d = matrix[k];
            if (!(d < quiravelDistanceUnknown))
                return;
            const quiravelDataIndex a = indices[std::min(p, j)], b = indices[std::max(p, j)];
            QVector<Entry> &list = entries[p - p0];
            list.append(Entry{weightedDistance(a, b, d), indices[j], quint32(list.size())});
        };
        // Pairs (j, p) with j < p come from column p of row j, pairs (p, j) from row p.
        for (qsizetype j = 0; j < n; ++j)
            for (qsizetype p = p0; p < p1; ++p)
                if (j != p)
                    enter(p, j, j < p ? j * n + p : p * n + j);
        std::vector<quint32> inverse;
        for (qsizetype p = p0; p < p1; ++p) {
            QVector<Entry> &list = entries[p - p0];
            std::sort(list.begin(), list.end(), distanceOrder);
            if (bAscending) {
                // Met in ascending index order: the rank of an entry is the order it was met in.
                inverse.resize(size_t(list.size()));
                for (qsizetype s = 0; s < list.size(); ++s)
                    inverse[list[s].rank] = quint32(s);
                for (qsizetype s = 0; s < list.size(); ++s)
                    list[s].rank = inverse[size_t(s)];
            }
            list.squeeze();
            quiravelDataNeighbourTable::fromEntries(std::move(list), bAscending, positionItems[p]->neighbourDistance);
        }
    }, pCancel);
}

// Everything else (an index listed twice, tables that hold neighbours already): the pairs in
// their order as candidates of each item, then per item the new ones merged into its table.
void mergeTables(const QVector<quiravelDataClassifierItem *> &slotItems, const QVector<int> &slot,
                 const QList<quiravelDataIndex> &indices, const QVector<qreal> &distances,
                 const std::atomic_bool *pCancel)
{
    const qsizetype n = indices.size();
    QVector<QVector<Entry>> candidates(slotItems.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (pCancel && pCancel->load(std::memory_order_relaxed))
            return;
        const quiravelDataIndex a = indices[i];
        for (qsizetype j = i + 1; j < n; ++j) {
            const qsizetype k = i * n + j;
            if (k >= distances.size())
                break;
            if (!(distances[k] < quiravelDistanceUnknown))
                continue;
            const quiravelDataIndex b = indices[j];
            const qreal d = weightedDistance(a, b, distances[k]);
            QVector<Entry> &ofA = candidates[slot[i]];
            ofA.append(Entry{d, b, quint32(ofA.size())});
            QVector<Entry> &ofB = candidates[slot[j]];
            ofB.append(Entry{d, a, quint32(ofB.size())});
        }
    }
    quiravelParallelFor(slotItems.size(), [&](qsizetype t) {
        QVector<Entry> &list = candidates[t];
        if (list.isEmpty())
            return;
        quiravelDataNeighbourTable &table = slotItems[t]->neighbourDistance;
        // A neighbour already known keeps its first distance.
        QSet<quiravelDataIndex> known;
        qsizetype kept = 0;
        for (const Entry &entry : list) {
            if (table.contains(entry.index) || known.contains(entry.index))
                continue;
            known.insert(entry.index);
            list[kept++] = entry;
        }
        list.resize(kept);
        std::sort(list.begin(), list.end(), distanceOrder);
        // New entries go before the old ones of an equal distance.
        QVector<Entry> merged;
        merged.reserve(list.size() + table.size());
        qsizetype o = 0;
        for (const Entry &entry : list) {
            while (o < table.size() && table.distanceAt(o) < entry.distance) {
                merged.append(Entry{table.distanceAt(o), table.indexAt(o), 0});
                ++o;
            }
            merged.append(entry);
        }
        for (; o < table.size(); ++o)
            merged.append(Entry{table.distanceAt(o), table.indexAt(o), 0});
        list = {};
        quiravelDataNeighbourTable::fromEntries(std::move(merged), false, table);
    }, pCancel);
}

} // namespace

quiravelDataDistanceStatistics generateItems(quiravelDataClassifierItems &items,
                                             const QList<quiravelDataIndex> &indices,
                                             const QVector<qreal> &distances, const std::atomic_bool *pCancel)
{
    const qsizetype n = indices.size();
    for (const quiravelDataIndex &index : indices)
        items[index];

    // Items by position: the pointers stay valid while no item is added.
    QHash<quiravelDataIndex, int> slotOf;
    QVector<quiravelDataClassifierItem *> slotItems;
    slotOf.reserve(n);
    QVector<int> slot(n);
    bool bFresh = true;
    for (qsizetype i = 0; i < n; ++i) {
        auto it = slotOf.constFind(indices[i]);
        if (it == slotOf.cend()) {
            it = slotOf.insert(indices[i], int(slotItems.size()));
            quiravelDataClassifierItem *pItem = &items[indices[i]];
            bFresh = bFresh && pItem->neighbourDistance.isEmpty();
            slotItems.append(pItem);
        }
        slot[i] = it.value();
    }
    if (bFresh && slotItems.size() == n)
        buildTables(slotItems, indices, distances, pCancel);
    else
        mergeTables(slotItems, slot, indices, distances, pCancel);
    if (pCancel && pCancel->load())
        return quiravelDataDistanceStatistics();
    return distanceStatistics(indices, distances, pCancel);
}

qint64 neighbourTablesBytes(qint64 n)
{
    // The neighbours, and per item its hash node, its containers and the allocator's rounding.
    constexpr qint64 kItemBytes = 512;
    return n > 1 ? quiravelDataNeighbourTable::bytesFor(n * (n - 1)) + n * kItemBytes : n * kItemBytes;
}

qint64 distanceMatrixBytes(qint64 n)
{
    return n * n * qint64(sizeof(qreal));
}

namespace {

// A "Name:   1234 kB" line of a /proc file, in bytes; -1 when absent.
qint64 procKilobytes(const char *path, const QByteArray &name)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith(name))
            continue;
        bool bOk = false;
        const qint64 kb = line.mid(name.size()).trimmed().split(' ').value(0).toLongLong(&bOk);
        return bOk ? kb * 1024 : -1;
    }
    return -1;
}

} // namespace

qint64 analysisMemoryBudget()
{
    if (const auto iMegabytes =
            environmentInteger("QUIRAVEL_ANALYSIS_MB", 0, std::numeric_limits<qint64>::max() >> 20,
                               QStringLiteral("a whole number of MiB, at least 0"),
                               QStringLiteral("the default, the memory the machine allows")))
        return *iMegabytes * 1024 * 1024;
    qint64 budget = procKilobytes("/proc/meminfo", "MemAvailable:");
    if (budget < 0)
        budget = std::numeric_limits<qint64>::max();
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const qint64 used = std::max<qint64>(0, procKilobytes("/proc/self/status", "VmSize:"));
        budget = std::min(budget, std::max<qint64>(0, qint64(limit.rlim_cur) - used));
    }
    return budget;
}
