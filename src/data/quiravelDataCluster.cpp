#include "quiravelDataCluster.h"

#include "data/quiravelDataDistance.h"
#include "data/quiravelDataParallel.h"

#include <algorithm>
#include <atomic>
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

bool cancelled(const std::atomic_bool *pCancel)
{
    return pCancel && pCancel->load(std::memory_order_relaxed);
}

QList<quiravelDataIndex> sorted(const QSet<quiravelDataIndex> &set)
{
    QList<quiravelDataIndex> list = set.values();
    std::sort(list.begin(), list.end());
    return list;
}

// The representatives of a cluster's members: their ids in ascending index order, for the rows.
QVector<int> idsByIndex(const QList<quiravelDataIndex> &representatives)
{
    QVector<int> ids(representatives.size());
    for (int v = 0; v < ids.size(); ++v)
        ids[v] = v;
    std::sort(ids.begin(), ids.end(), [&](int x, int y) { return representatives[x] < representatives[y]; });
    return ids;
}

// Row u of the distances between the representatives of a cluster's members. A row of many
// representatives walks the table in index order beside them; one of few looks each one up.
void fillDistanceRow(qreal *row, int u, const quiravelDataClassifierItems &items,
                     const QList<quiravelDataIndex> &representatives, const QVector<int> &byIndex)
{
    const qsizetype nr = representatives.size();
    const auto it = items.constFind(representatives[u]);
    if (it == items.cend()) {
        std::fill(row, row + nr, quiravelDistanceUnknown);
    } else {
        const quiravelDataNeighbourTable &table = it->neighbourDistance;
        const qsizetype n = table.size();
        if (nr * 16 < n) {
            for (qsizetype v = 0; v < nr; ++v)
                row[v] = table.value(representatives[v], quiravelDistanceUnknown);
        } else {
            qsizetype t = 0;
            for (const int v : byIndex) {
                const quiravelDataIndex index = representatives[v];
                while (t < n && table.indexAt(table.positionByIndex(t)) < index)
                    ++t;
                row[v] = t < n && table.indexAt(table.positionByIndex(t)) == index
                             ? table.distanceAt(table.positionByIndex(t))
                             : quiravelDistanceUnknown;
            }
        }
    }
    row[u] = 0.0;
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
                              const QList<quiravelDataIndex> &representatives, const std::atomic_bool *pCancel)
{
    const qsizetype k = members.size();
    QVector<qreal> row(representatives.size());
    const QVector<int> byIndex = idsByIndex(representatives);
    int iRow = -1;
    auto fillRow = [&](int u) {
        if (u == iRow)
            return;
        iRow = u;
        fillDistanceRow(row.data(), u, items, representatives, byIndex);
    };

    quiravelClusterBest best;
    for (qsizetype i = 0; i < k; ++i) {
        if (cancelled(pCancel))
            return;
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
                       const QList<quiravelDataIndex> &indices, int iMinimumPointCount, qreal fDistanceThreshold,
                       const std::atomic_bool *pCancel)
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

    // The positions of the neighbours within the radius, ascending by distance: the first
    // entries of the table.
    using Neighbours = QVector<int>;
    auto neighbours = [&](int p, Neighbours &around) {
        around.clear();
        const auto it = items.constFind(states[p].index);
        if (it == items.cend())
            return;
        const quiravelDataNeighbourTable &table = it->neighbourDistance;
        const qsizetype iCount = table.countWithin(fDistanceThreshold);
        around.reserve(iCount);
        for (qsizetype i = 0; i < iCount; ++i)
            around.append(position(table.indexAt(i)));
    };

    // Neighbouring representatives plus the frames they stand for; p's own segment not counted.
    // It depends on the tables alone, so it is counted for every listed representative at once
    // on the pool; representatives met only as neighbours count theirs when needed.
    QHash<quiravelDataIndex, qint64> memberCounts;
    QVector<qint64> directMembers(direct.size(), 0);
    for (auto it = items.cbegin(); it != items.cend(); ++it) {
        const qint64 iMembers = it->memberDistance.size();
        if (iMembers <= 0)
            continue;
        const int s = it.key().getSequence();
        if (it.key().getChannel() == 0 && s >= 0 && qsizetype(s) * kFrames < direct.size())
            directMembers[qsizetype(s) * kFrames + (it.key().value() & (kFrames - 1))] = iMembers;
        else
            memberCounts.insert(it.key(), iMembers);
    }
    const qint64 *pDirectMembers = directMembers.constData();
    auto membersOf = [&](quiravelDataIndex q) -> qint64 {
        const int s = q.getSequence();
        if (q.getChannel() == 0 && s >= 0 && qsizetype(s) * kFrames < direct.size())
            return pDirectMembers[qsizetype(s) * kFrames + (q.value() & (kFrames - 1))];
        return qAsConst(memberCounts).value(q, 0);
    };
    auto densityOfIndex = [&](quiravelDataIndex p) -> qint64 {
        const auto it = items.constFind(p);
        if (it == items.cend())
            return 0;
        const quiravelDataNeighbourTable &table = it->neighbourDistance;
        const qsizetype iCount = table.countWithin(fDistanceThreshold);
        qint64 count = iCount;
        for (qsizetype i = 0; i < iCount; ++i)
            count += membersOf(table.indexAt(i));
        return count;
    };
    QVector<qint64> densities(states.size(), -1);
    {
        qint64 *pDensities = densities.data();
        const State *pStates = states.constData();
        if (!quiravelParallelFor(
                states.size(), [&](qsizetype p) { pDensities[p] = densityOfIndex(pStates[p].index); }, pCancel))
            return;
    }
    auto density = [&](int p) {
        if (p >= densities.size())
            densities.resize(states.size(), -1);
        if (densities[p] < 0)
            densities[p] = densityOfIndex(states[p].index);
        return densities[p];
    };

    Neighbours around;
    Neighbours next;
    QVector<int> seeds;
    for (const int p : order) {
        if (states[p].visited)
            continue;
        if (cancelled(pCancel))
            return;
        states[p].visited = true;
        if (density(p) < iMinimumPointCount) {
            states[p].noise = true;
            continue;
        }
        const int id = clusters.size();
        clusters.append(quiravelDataCluster(id));
        states[p].cluster = id;
        neighbours(p, around);
        seeds.clear();
        for (const int q : around) {
            State &seed = states[q];
            if (seed.queued && seed.cluster < 0)
                continue;
            seed.queued = true;
            seeds.append(q);
        }
        for (qsizetype s = 0; s < seeds.size(); ++s) {
            // One cluster may grow through every representative.
            if ((s & 63) == 63 && cancelled(pCancel))
                return;
            const int q = seeds[s];
            if (!states[q].visited) {
                states[q].visited = true;
                if (density(q) >= iMinimumPointCount) {
                    neighbours(q, next);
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
                       const quiravelDataClassifierParents &parents, const std::atomic_bool *pCancel)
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
    QHash<int, int> frameGroupIds;
    QVector<QVector<int>> frameGroups; // the members of each frame number
    QVector<int> frameGroupOf(k);
    for (qsizetype i = 0; i < k; ++i) {
        const quiravelDataIndex r = parents.value(members[i], quiravelDataIndex());
        auto it = representativeIds.constFind(r);
        if (it == representativeIds.cend()) {
            it = representativeIds.insert(r, representatives.size());
            representatives.append(r);
        }
        memberRepresentative[i] = it.value();
        auto group = frameGroupIds.constFind(members[i].getFrame());
        if (group == frameGroupIds.cend()) {
            group = frameGroupIds.insert(members[i].getFrame(), int(frameGroups.size()));
            frameGroups.append(QVector<int>());
        }
        frameGroupOf[i] = group.value();
        frameGroups[group.value()].append(int(i));
    }
    QVector<QVector<int>> membersOfRepresentative(representatives.size());
    for (qsizetype i = 0; i < k; ++i)
        membersOfRepresentative[memberRepresentative[i]].append(int(i));
    const QVector<int> byIndex = idsByIndex(representatives);

    const int nr = int(representatives.size());
    QVector<qreal> totals(nr);
    QVector<qreal> sameFrameTotals(k);
    // Four rows at a time: four independent sums over the members run side by side. Blocks of
    // rows are independent, so they run on the pool when there is enough to share.
    constexpr int kBlock = 4;
    const qsizetype iBlocks = (nr + kBlock - 1) / kBlock;
    const qint64 iWork = qint64(nr) * (k + nr);
    const qsizetype iRanges = iWork < (qint64(1) << 18) ? 1 : 0;
    std::atomic<bool> bNegative{false};
    qreal *pTotals = totals.data();
    qreal *pSameFrameTotals = sameFrameTotals.data();
    const int *pMemberRepresentative = memberRepresentative.constData();
    const int *pFrameGroupOf = frameGroupOf.constData();
    const QVector<QVector<int>> &groups = frameGroups;
    const QVector<QVector<int>> &ofRepresentative = membersOfRepresentative;
    quiravelParallelRanges(iBlocks, iRanges, [&](qsizetype iFirstBlock, qsizetype iEndBlock) {
        QVector<qreal> rows(qsizetype(kBlock) * nr);
        // A range of a large cluster takes long: the cancel is looked at per block of rows too.
        for (qsizetype block = iFirstBlock; block < iEndBlock && !bNegative && !cancelled(pCancel); ++block) {
            const int u0 = int(block * kBlock);
            const int iRows = std::min(kBlock, nr - u0);
            for (int b = 0; b < iRows; ++b) {
                qreal *row = rows.data() + qsizetype(b) * nr;
                fillDistanceRow(row, u0 + b, items, representatives, byIndex);
                // Only totals that never shrink let a sum cut short lose for good, which is
                // what makes the shared sums equal to the plain loop; a negative distance (a
                // foreign stored file) takes the plain loop.
                if (std::any_of(row, row + nr, [](qreal d) { return d < 0.0; })) {
                    bNegative = true;
                    return;
                }
            }
            qreal sums[kBlock] = {0.0, 0.0, 0.0, 0.0};
            const qreal *r0 = rows.constData();
            const qreal *r1 = r0 + (iRows > 1 ? nr : 0);
            const qreal *r2 = r0 + (iRows > 2 ? 2 * nr : 0);
            const qreal *r3 = r0 + (iRows > 3 ? 3 * nr : 0);
            for (qsizetype j = 0; j < k; ++j) {
                const int v = pMemberRepresentative[j];
                sums[0] += r0[v];
                sums[1] += r1[v];
                sums[2] += r2[v];
                sums[3] += r3[v];
            }
            for (int b = 0; b < iRows; ++b) {
                const int u = u0 + b;
                const qreal *row = rows.constData() + qsizetype(b) * nr;
                pTotals[u] = sums[b];
                for (const int i : ofRepresentative.at(u)) {
                    qreal sameFrameTotal = 0.0;
                    for (const int j : groups.at(pFrameGroupOf[i]))
                        sameFrameTotal += row[pMemberRepresentative[j]];
                    pSameFrameTotals[i] = sameFrameTotal;
                }
            }
        }
    }, pCancel);
    if (cancelled(pCancel))
        return;
    if (bNegative) {
        computeStatisticsInOrder(cluster, members, memberRepresentative, items, representatives, pCancel);
        return;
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
                                         qreal fDistanceThreshold, const std::atomic_bool *pCancel)
{
    QList<quiravelDataCluster> clusters;
    computeClustering(clusters, items, indices, iMinimumPointCount, fDistanceThreshold, pCancel);
    for (quiravelDataCluster &cluster : clusters) {
        if (cancelled(pCancel))
            return clusters;
        for (const quiravelDataIndex &r : sorted(cluster.indices())) {
            const auto it = items.constFind(r);
            if (it == items.cend())
                continue;
            for (auto member = it->membersByDistance.cbegin(); member != it->membersByDistance.cend(); ++member)
                cluster.add(member.value());
        }
        computeStatistics(cluster, items, parents, pCancel);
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
