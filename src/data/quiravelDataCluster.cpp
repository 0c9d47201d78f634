#include "quiravelDataCluster.h"

#include "data/quiravelDataDistance.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// trunc(ln x + 0.5) as a 32-bit integer; the logarithm of less than 1 has no finite value and
// counts as 0.
int roundedLog(int x)
{
    return x >= 1 ? int(std::log(qreal(x)) + 0.5) : 0;
}

// Truncation toward zero that stays inside the 32-bit range (NaN gives 0).
int truncated(qreal value)
{
    if (!(value == value))
        return 0;
    if (value >= qreal(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= qreal(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(value);
}

QList<quiravelDataIndex> sorted(const QSet<quiravelDataIndex> &set)
{
    QList<quiravelDataIndex> list = set.values();
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

void quiravelDataCluster::add(quiravelDataIndex index)
{
    m_setIndices.insert(index);
    m_setSequences.insert(index.getSequence());
    m_setChannels.insert(index.getChannel());
    m_setFrames.insert(index.getFrame());
    m_hashSequencesByFrame[index.getFrame()].insert(index.getSequence());
}

const QSet<int> &quiravelDataCluster::sequencesOfFrame(int iFrame) const
{
    static const QSet<int> empty;
    const auto it = m_hashSequencesByFrame.constFind(iFrame);
    return it == m_hashSequencesByFrame.cend() ? empty : it.value();
}

QSet<int> quiravelDataCluster::sequencesInFrames(int iFirst, int iLast) const
{
    QSet<int> result;
    // Walk whichever is smaller: the requested frames or the frames the cluster has.
    if (qint64(iLast) - iFirst + 1 > m_hashSequencesByFrame.size()) {
        for (auto it = m_hashSequencesByFrame.cbegin(); it != m_hashSequencesByFrame.cend(); ++it)
            if (it.key() >= iFirst && it.key() <= iLast)
                result.unite(it.value());
    } else {
        for (qint64 f = iFirst; f <= iLast; ++f)
            result.unite(sequencesOfFrame(int(f)));
    }
    return result;
}

int ensembleFrameCount(int iStartTime, int iEndTime, int iTimeStep)
{
    return iTimeStep != 0 ? int((qint64(iEndTime) - iStartTime) / iTimeStep) : 0;
}

int minimumCount(int iRuns, int iFrames, qreal fMinimumSizeFactor)
{
    return truncated(qreal(roundedLog(iRuns) * roundedLog(iFrames)) * fMinimumSizeFactor);
}

qreal clusterRadius(qreal fDistanceFactor, qreal fMedian)
{
    return fDistanceFactor * fMedian;
}

qreal suggestedMinimumSize(int iRuns, int iFrames)
{
    const int iDenominator = roundedLog(iRuns) * roundedLog(iFrames);
    if (iDenominator == 0)
        return 0.0;
    return qreal(qint64(iRuns) * iFrames) / qreal(iDenominator);
}

qreal distanceRatio(qreal fValue, qreal fMedian)
{
    return fMedian > 0.0 ? fValue / fMedian : 1.0;
}

qreal classifierDistance(const quiravelDataClassifierItems &items, const quiravelDataClassifierParents &parents,
                         quiravelDataIndex a, quiravelDataIndex b)
{
    const quiravelDataIndex ra = parents.value(a, quiravelDataIndex());
    const quiravelDataIndex rb = parents.value(b, quiravelDataIndex());
    if (ra == rb)
        return 0.0;
    const auto it = items.constFind(ra);
    if (it == items.cend())
        return quiravelDistanceUnknown;
    return it->neighbourDistance.value(rb, quiravelDistanceUnknown);
}

void computeClustering(QList<quiravelDataCluster> &clusters, const quiravelDataClassifierItems &items,
                       const QList<quiravelDataIndex> &indices, int iMinimumPointCount, qreal fDistanceThreshold)
{
    struct State
    {
        int cluster = -1;
        bool visited = false;
        bool noise = false;
    };
    QHash<quiravelDataIndex, State> states;
    states.reserve(indices.size());

    auto neighbours = [&](quiravelDataIndex p) {
        const auto it = items.constFind(p);
        return it == items.cend() ? QList<QPair<qreal, quiravelDataIndex>>() : it->neighbours(fDistanceThreshold);
    };
    // Neighbouring representatives plus the frames they stand for; p's own segment not counted.
    auto density = [&](const QList<QPair<qreal, quiravelDataIndex>> &around) {
        qint64 count = around.size();
        for (const auto &entry : around) {
            const auto it = items.constFind(entry.second);
            if (it != items.cend())
                count += it->memberDistance.size();
        }
        return count;
    };

    for (const quiravelDataIndex &p : indices) {
        State &state = states[p];
        if (state.visited)
            continue;
        state.visited = true;
        const QList<QPair<qreal, quiravelDataIndex>> around = neighbours(p);
        if (density(around) < iMinimumPointCount) {
            state.noise = true;
            continue;
        }
        const int id = clusters.size();
        clusters.append(quiravelDataCluster(id));
        state.cluster = id;
        QList<QPair<qreal, quiravelDataIndex>> seeds = around;
        for (qsizetype s = 0; s < seeds.size(); ++s) {
            const quiravelDataIndex q = seeds[s].second;
            State &seed = states[q];
            if (!seed.visited) {
                seed.visited = true;
                const QList<QPair<qreal, quiravelDataIndex>> next = neighbours(q);
                if (density(next) >= iMinimumPointCount) {
                    for (const auto &entry : next)
                        if (states.value(entry.second).cluster < 0)
                            seeds.append(entry);
                }
            }
            // A noise representative joins as a border member; one already placed stays.
            State &placed = states[q];
            if (placed.cluster < 0)
                placed.cluster = id;
        }
    }

    for (const quiravelDataIndex &p : indices) {
        const int id = states.value(p).cluster;
        if (id >= 0)
            clusters[id].add(p);
    }
}

void computeStatistics(quiravelDataCluster &cluster, const quiravelDataClassifierItems &items,
                       const quiravelDataClassifierParents &parents)
{
    const QList<quiravelDataIndex> members = sorted(cluster.indices());
    const qsizetype k = members.size();

    // Members of one segment share every distance, so the quadratic loop looks distances up
    // per representative: one row of representative distances at a time.
    QHash<quiravelDataIndex, int> representativeIds;
    QList<quiravelDataIndex> representatives;
    QVector<int> memberRepresentative(k);
    for (qsizetype i = 0; i < k; ++i) {
        const quiravelDataIndex r = parents.value(members[i], quiravelDataIndex());
        auto it = representativeIds.constFind(r);
        if (it == representativeIds.cend()) {
            it = representativeIds.insert(r, representatives.size());
            representatives.append(r);
        }
        memberRepresentative[i] = it.value();
    }
    QVector<qreal> row(representatives.size());
    int iRow = -1;
    auto fillRow = [&](int u) {
        if (u == iRow)
            return;
        iRow = u;
        const auto it = items.constFind(representatives[u]);
        for (int v = 0; v < representatives.size(); ++v) {
            if (v == u)
                row[v] = 0.0;
            else if (it == items.cend())
                row[v] = quiravelDistanceUnknown;
            else
                row[v] = it->neighbourDistance.value(representatives[v], quiravelDistanceUnknown);
        }
    };

    qreal bestTotal = quiravelDistanceUnknown;
    quiravelDataIndex representative;
    QHash<int, qreal> frameBest;
    QHash<int, quiravelDataIndex> representativeByFrame;
    for (qsizetype i = 0; i < k; ++i) {
        const quiravelDataIndex a = members[i];
        const int f = a.getFrame();
        const qreal fFrameBest = frameBest.value(f, quiravelDistanceUnknown);
        fillRow(memberRepresentative[i]);
        qreal total = 0.0;
        qreal sameFrameTotal = 0.0;
        for (qsizetype j = 0; j < k; ++j) {
            const qreal d = row[memberRepresentative[j]];
            total += d;
            if (members[j].getFrame() == f)
                sameFrameTotal += d;
            // Totals only grow: stop once neither can still win (ties still can).
            if (total > bestTotal && sameFrameTotal > fFrameBest)
                break;
        }
        if (total <= bestTotal) {
            bestTotal = total;
            representative = a;
        }
        if (sameFrameTotal <= fFrameBest) {
            representativeByFrame[f] = a;
            frameBest[f] = sameFrameTotal;
        }
    }
    cluster.setRepresentative(representative);
    cluster.setRepresentativeByFrame(representativeByFrame);
    cluster.setMeanDistance(k > 0 ? bestTotal / qreal(k) : 0.0);
}

QList<quiravelDataCluster> buildClusters(const quiravelDataClassifierItems &items,
                                         const quiravelDataClassifierParents &parents,
                                         const QList<quiravelDataIndex> &indices, int iMinimumPointCount,
                                         qreal fDistanceThreshold)
{
    QList<quiravelDataCluster> clusters;
    computeClustering(clusters, items, indices, iMinimumPointCount, fDistanceThreshold);
    for (quiravelDataCluster &cluster : clusters) {
        for (const quiravelDataIndex &r : sorted(cluster.indices())) {
            const auto it = items.constFind(r);
            if (it == items.cend())
                continue;
            for (auto member = it->membersByDistance.cbegin(); member != it->membersByDistance.cend(); ++member)
                cluster.add(member.value());
        }
        computeStatistics(cluster, items, parents);
    }
    return clusters;
}

quiravelDataIndex medoid(const quiravelDataClassifierItems &items, const quiravelDataClassifierParents &parents,
                         const QList<quiravelDataIndex> &list)
{
    quiravelDataIndex result;
    qreal best = quiravelDistanceUnknown;
    for (const quiravelDataIndex &a : list) {
        qreal total = 0.0;
        for (const quiravelDataIndex &b : list) {
            total += classifierDistance(items, parents, b, a);
            if (total > best)
                break;
        }
        if (total <= best) {
            best = total;
            result = a;
        }
    }
    return result;
}

QList<int> selectSequences(const QList<quiravelDataCluster> &clusters,
                           const QList<quiravelDataClusterSelection> &selections)
{
    if (selections.isEmpty())
        return {};
    QSet<int> common;
    bool bFirst = true;
    for (const quiravelDataClusterSelection &selection : selections) {
        const QSet<int> sequences = selection.cluster >= 0 && selection.cluster < clusters.size()
                                        ? clusters[selection.cluster].sequencesInFrames(selection.first, selection.last)
                                        : QSet<int>();
        if (bFirst)
            common = sequences;
        else
            common.intersect(sequences);
        bFirst = false;
    }
    QList<QPair<int, int>> counted; // (clusters the run passes through, run)
    for (int s : common) {
        int count = 0;
        for (const quiravelDataCluster &cluster : clusters)
            count += cluster.sequences().contains(s) ? 1 : 0;
        counted.append(qMakePair(count, s));
    }
    std::sort(counted.begin(), counted.end());
    QList<int> result;
    for (const auto &entry : counted)
        result.append(entry.second);
    return result;
}
