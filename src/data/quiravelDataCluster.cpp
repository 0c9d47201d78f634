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

// Row u of the distances between the representatives of a cluster's members.
void fillDistanceRow(qreal *row, int u, const quiravelDataClassifierItems &items,
                     const QList<quiravelDataIndex> &representatives)
{
    const auto it = items.constFind(representatives[u]);
    for (int v = 0; v < representatives.size(); ++v) {
        if (v == u)
            row[v] = 0.0;
        else if (it == items.cend())
            row[v] = quiravelDistanceUnknown;
        else
            row[v] = it->neighbourDistance.value(representatives[v], quiravelDistanceUnknown);
    }
}

// The member of smallest total distance, overall and per frame; the later member wins a tie.
struct quiravelClusterBest
{
    qreal bestTotal = quiravelDistanceUnknown;
    quiravelDataIndex representative;
    QHash<int, qreal> frameBest;
    QHash<int, quiravelDataIndex> representativeByFrame;

    qreal frameBestOf(int f) const { return frameBest.value(f, quiravelDistanceUnknown); }

    void consider(quiravelDataIndex a, qreal total, qreal sameFrameTotal, qreal fFrameBest)
    {
        if (total <= bestTotal) {
            bestTotal = total;
            representative = a;
        }
        if (sameFrameTotal <= fFrameBest) {
            representativeByFrame[a.getFrame()] = a;
            frameBest[a.getFrame()] = sameFrameTotal;
        }
    }

    void apply(quiravelDataCluster &cluster, qsizetype k) const
    {
        cluster.setRepresentative(representative);
        cluster.setRepresentativeByFrame(representativeByFrame);
        cluster.setMeanDistance(k > 0 ? bestTotal / qreal(k) : 0.0);
    }
};

// The statistics as a plain quadratic loop over the members in ascending order, each sum cut
// short once it can no longer win.
void computeStatisticsInOrder(quiravelDataCluster &cluster, const QList<quiravelDataIndex> &members,
                              const QVector<int> &memberRepresentative, const quiravelDataClassifierItems &items,
                              const QList<quiravelDataIndex> &representatives)
{
    const qsizetype k = members.size();
    QVector<qreal> row(representatives.size());
    int iRow = -1;
    auto fillRow = [&](int u) {
        if (u == iRow)
            return;
        iRow = u;
        fillDistanceRow(row.data(), u, items, representatives);
    };

    quiravelClusterBest best;
    for (qsizetype i = 0; i < k; ++i) {
        const quiravelDataIndex a = members[i];
        const int f = a.getFrame();
        const qreal fFrameBest = best.frameBestOf(f);
        fillRow(memberRepresentative[i]);
        qreal total = 0.0;
        qreal sameFrameTotal = 0.0;
        for (qsizetype j = 0; j < k; ++j) {
            const qreal d = row[memberRepresentative[j]];
            total += d;
            if (members[j].getFrame() == f)
                sameFrameTotal += d;
            if (total > best.bestTotal && sameFrameTotal > fFrameBest)
                break;
        }
        best.consider(a, total, sameFrameTotal, fFrameBest);
    }
    best.apply(cluster, k);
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
        quiravelDataIndex index;
        int cluster = -1;
        bool visited = false;
        bool noise = false;
        // Waiting in the seed list of the cluster being grown. A second entry of it would
        // change nothing (it is visited and placed by then), so it is taken in only once: the
        // seed list stays within the representatives.
        bool queued = false;
        // Frames its segment stands for, -1 without an item.
        qint64 members = -1;
    };
    // Representatives by position; neighbours outside indices get a state when first met.
    QVector<State> states;
    QHash<quiravelDataIndex, int> positions;
    states.reserve(indices.size());
    positions.reserve(indices.size());
    // Positions of the channel-0 frames of the runs by run and frame, for the many look-ups of
    // the neighbours; -1 for one not met yet. Other indices go through the hash.
    int iRuns = 0;
    for (const quiravelDataIndex &p : indices)
        iRuns = std::max(iRuns, p.getSequence() + 1);
    constexpr int kFrames = 4096;
    QVector<int> direct;
    if (qint64(iRuns) * kFrames <= (qint64(1) << 24))
        direct.fill(-1, qsizetype(iRuns) * kFrames);
    auto slot = [&](quiravelDataIndex p) -> int * {
        const int s = p.getSequence();
        if (p.getChannel() != 0 || s < 0 || qsizetype(s) * kFrames >= direct.size())
            return nullptr;
        return direct.data() + qsizetype(s) * kFrames + (p.value() & (kFrames - 1));
    };
    auto position = [&](quiravelDataIndex p) {
        int *pSlot = slot(p);
        if (pSlot && *pSlot >= 0)
            return *pSlot;
        if (!pSlot) {
            auto it = positions.constFind(p);
            if (it != positions.cend())
                return it.value();
        }
        State state;
        state.index = p;
        const auto item = items.constFind(p);
        if (item != items.cend())
            state.members = item->memberDistance.size();
        states.append(state);
        const int iPosition = int(states.size() - 1);
        if (pSlot)
            *pSlot = iPosition;
        else
            positions.insert(p, iPosition);
        return iPosition;
    };
    QVector<int> order; // an index listed twice is one representative, as in a hash
    order.reserve(indices.size());
    for (const quiravelDataIndex &p : indices)
        order.append(position(p));

    // The positions of the neighbours within the radius, ascending by distance.
    using Neighbours = QVector<int>;
    auto neighbours = [&](int p, Neighbours &around) {
        around.clear();
        const auto it = items.constFind(states[p].index);
        if (it == items.cend())
            return;
        // Which clusters form does not depend on the order in which a cluster takes in its
        // seeds, only on who is within the radius. The hash holds the same pairs as the
        // multi-map when both come from generateItems or from our stored files, and is read in
        // memory order rather than by chasing tree nodes; tables of other sizes take the map.
        const QMultiMap<qreal, quiravelDataIndex> &map = it->neighboursByDistance;
        if (it->neighbourDistance.size() == map.size()) {
            for (auto entry = it->neighbourDistance.cbegin(); entry != it->neighbourDistance.cend(); ++entry)
                if (entry.value() <= fDistanceThreshold)
                    around.append(position(entry.key()));
            return;
        }
        for (auto entry = map.cbegin(); entry != map.cend() && entry.key() <= fDistanceThreshold; ++entry)
            around.append(position(entry.value()));
    };
    // Neighbouring representatives plus the frames they stand for; p's own segment not counted.
    auto density = [&](const Neighbours &around) {
        qint64 count = around.size();
        for (const int q : around)
            if (states[q].members > 0)
                count += states[q].members;
        return count;
    };

    Neighbours around;
    Neighbours next;
    QVector<int> seeds;
    for (const int p : order) {
        if (states[p].visited)
            continue;
        states[p].visited = true;
        neighbours(p, around);
        if (density(around) < iMinimumPointCount) {
            states[p].noise = true;
            continue;
        }
        const int id = clusters.size();
        clusters.append(quiravelDataCluster(id));
        states[p].cluster = id;
        seeds.clear();
        for (const int q : around) {
            State &seed = states[q];
            if (seed.queued && seed.cluster < 0)
                continue;
            seed.queued = true;
            seeds.append(q);
        }
        for (qsizetype s = 0; s < seeds.size(); ++s) {
            const int q = seeds[s];
            if (!states[q].visited) {
                states[q].visited = true;
                neighbours(q, next);
                if (density(next) >= iMinimumPointCount) {
                    for (const int r : next) {
                        State &other = states[r];
                        if (other.cluster < 0 && !other.queued) {
                            other.queued = true;
                            seeds.append(r);
                        }
                    }
                }
            }
            // A noise representative joins as a border member; one already placed stays.
            if (states[q].cluster < 0)
                states[q].cluster = id;
        }
    }

    for (const int p : order) {
        const int id = states[p].cluster;
        if (id >= 0)
            clusters[id].add(states[p].index);
    }
}

void computeStatistics(quiravelDataCluster &cluster, const quiravelDataClassifierItems &items,
                       const quiravelDataClassifierParents &parents)
{
    const QList<quiravelDataIndex> members = sorted(cluster.indices());
    const qsizetype k = members.size();

    // Members of one segment share every distance: their totals are the same sums, so each is
    // computed once per representative, and a member's same-frame total only runs over the
    // members of its frame. The sums keep the member order of the plain quadratic loop, so
    // they come out bit for bit the same.
    QHash<quiravelDataIndex, int> representativeIds;
    QList<quiravelDataIndex> representatives;
    QVector<int> memberRepresentative(k);
    QHash<int, QVector<int>> membersOfFrame;
    for (qsizetype i = 0; i < k; ++i) {
        const quiravelDataIndex r = parents.value(members[i], quiravelDataIndex());
        auto it = representativeIds.constFind(r);
        if (it == representativeIds.cend()) {
            it = representativeIds.insert(r, representatives.size());
            representatives.append(r);
        }
        memberRepresentative[i] = it.value();
        membersOfFrame[members[i].getFrame()].append(int(i));
    }
    QVector<QVector<int>> membersOfRepresentative(representatives.size());
    for (qsizetype i = 0; i < k; ++i)
        membersOfRepresentative[memberRepresentative[i]].append(int(i));

    const int nr = int(representatives.size());
    QVector<qreal> totals(nr);
    QVector<qreal> sameFrameTotals(k);
    // Four rows at a time: four independent sums over the members run side by side.
    constexpr int kBlock = 4;
    QVector<qreal> rows(qsizetype(kBlock) * nr);
    for (int u0 = 0; u0 < nr; u0 += kBlock) {
        const int iRows = std::min(kBlock, nr - u0);
        for (int b = 0; b < iRows; ++b) {
            const int u = u0 + b;
            qreal *row = rows.data() + qsizetype(b) * nr;
            fillDistanceRow(row, u, items, representatives);
            // Only totals that never shrink let a sum cut short lose for good, which is what
            // makes the shared sums equal to the plain loop; a negative distance (a foreign
            // stored file) takes the plain loop.
            if (std::any_of(row, row + nr, [](qreal d) { return d < 0.0; })) {
                computeStatisticsInOrder(cluster, members, memberRepresentative, items, representatives);
                return;
            }
        }
        qreal sums[kBlock] = {0.0, 0.0, 0.0, 0.0};
        const qreal *r0 = rows.data();
        const qreal *r1 = r0 + (iRows > 1 ? nr : 0);
        const qreal *r2 = r0 + (iRows > 2 ? 2 * nr : 0);
        const qreal *r3 = r0 + (iRows > 3 ? 3 * nr : 0);
        for (qsizetype j = 0; j < k; ++j) {
            const int v = memberRepresentative[j];
            sums[0] += r0[v];
            sums[1] += r1[v];
            sums[2] += r2[v];
            sums[3] += r3[v];
        }
        for (int b = 0; b < iRows; ++b) {
            const int u = u0 + b;
            const qreal *row = rows.data() + qsizetype(b) * nr;
            totals[u] = sums[b];
            for (int i : membersOfRepresentative[u]) {
                qreal sameFrameTotal = 0.0;
                for (int j : membersOfFrame.value(members[i].getFrame()))
                    sameFrameTotal += row[memberRepresentative[j]];
                sameFrameTotals[i] = sameFrameTotal;
            }
        }
    }

    quiravelClusterBest best;
    for (qsizetype i = 0; i < k; ++i) {
        const quiravelDataIndex a = members[i];
        best.consider(a, totals[memberRepresentative[i]], sameFrameTotals[i], best.frameBestOf(a.getFrame()));
    }
    best.apply(cluster, k);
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
