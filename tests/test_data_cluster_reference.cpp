// The neighbour tables, the density clustering and the cluster statistics against the plain
// algorithms they replace (kept here as the reference): the same results bit for bit, in the
// same order, on a table of small ensembles.
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataDistance.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A set has no dependable iteration order, and ties in the statistics go to the later member, so
// the order has to be fixed before anything is compared.
QList<quiravelDataIndex> sorted(const QSet<quiravelDataIndex> &set)
{
    QList<quiravelDataIndex> list = set.values();
    std::sort(list.begin(), list.end());
    return list;
}

// The tables as the plain algorithms keep them: a hash and a multi-map of the same pairs.
struct ReferenceItem
{
    // Serves lookups by representative and tells whether a pair has already been entered.
    QHash<quiravelDataIndex, qreal> neighbourDistance;
    // Holds the same pairs in order of distance; among equal distances the one inserted last comes
    // first, which decides the order in which the clustering visits them.
    QMultiMap<qreal, quiravelDataIndex> neighboursByDistance;
    // Its size is the number of frames the representative stands for besides itself, which the
    // density adds up.
    QHash<quiravelDataIndex, qreal> memberDistance;
    // Gives the order in which a cluster is widened by the segment's frames.
    QMultiMap<qreal, quiravelDataIndex> membersByDistance;

    QList<QPair<qreal, quiravelDataIndex>> neighbours(qreal radius) const
    {
        QList<QPair<qreal, quiravelDataIndex>> result;
        // Keys ascend, so the walk can stop at the first one beyond the radius; a distance equal
        // to the radius is still a neighbour.
        for (auto it = neighboursByDistance.cbegin(); it != neighboursByDistance.cend() && it.key() <= radius; ++it)
            result.append(qMakePair(it.key(), it.value()));
        return result;
    }
};
using ReferenceItems = QHash<quiravelDataIndex, ReferenceItem>;

ReferenceItems toReference(const quiravelDataClassifierItems &items)
{
    ReferenceItems reference;
    for (auto it = items.cbegin(); it != items.cend(); ++it) {
        // Creates the entry even when both tables are empty, so the numbers of items stay
        // comparable.
        ReferenceItem &item = reference[it.key()];
        for (qsizetype i = 0; i < it->neighbourDistance.size(); ++i) {
            item.neighbourDistance.insert(it->neighbourDistance.indexAt(i), it->neighbourDistance.distanceAt(i));
            // Walked from the end, each insertion goes before its equal keys: the same order.
            const qsizetype r = it->neighbourDistance.size() - 1 - i;
            item.neighboursByDistance.insert(it->neighbourDistance.distanceAt(r), it->neighbourDistance.indexAt(r));
        }
        item.memberDistance = it->memberDistance;
        item.membersByDistance = it->membersByDistance;
    }
    return reference;
}

// Enters every known pair in the tables of both its representatives and returns the statistics of
// the distances. `distances` is an n by n matrix stored row by row, of which only the part above
// the diagonal is read.
quiravelDataDistanceStatistics referenceItems(ReferenceItems &items,
                                             const QList<quiravelDataIndex> &indices,
                                             const QVector<qreal> &distances)
{
    quiravelDataDistanceStatistics statistics;
    const qsizetype n = indices.size();
    // A representative without any known distance must still have an item, or the tables would
    // differ in size from those they are compared with.
    for (const quiravelDataIndex &index : indices)
        items[index];

    qreal minimum = quiravelDistanceUnknown;
    qreal maximum = 0.0;
    QVector<qreal> values;
    for (qsizetype i = 0; i < n; ++i) {
        const quiravelDataIndex a = indices[i];
        for (qsizetype j = i + 1; j < n; ++j) {
            const qsizetype k = i * n + j;
            // The matrix may be shorter than n * n. k grows with j, so once it is past the end the
            // rest of the row is too.
            if (k >= distances.size())
                break;
            // Not numbers and the mark of a distance never computed both fail this.
            if (!(distances[k] < quiravelDistanceUnknown))
                continue;
            const quiravelDataIndex b = indices[j];
            const qreal d = weightedDistance(a, b, distances[k]);
            ReferenceItem &itemA = items[a];
            // The first distance entered for a pair stays. For a representative listed twice a and
            // b can be the same index: this insertion puts it in its own table, and the check on
            // itemB then stops a second entry.
            if (!itemA.neighbourDistance.contains(b)) {
                itemA.neighbourDistance.insert(b, d);
                itemA.neighboursByDistance.insert(d, b);
            }
            ReferenceItem &itemB = items[b];
            if (!itemB.neighbourDistance.contains(a)) {
                itemB.neighbourDistance.insert(a, d);
                itemB.neighboursByDistance.insert(d, a);
            }
            if (d < minimum)
                minimum = d;
            // Unlike the minimum, an equal value replaces the old one. This shows in the bits:
            // -0.0 takes the place of 0.0. Starting from 0, the maximum does not drop below zero
            // when distances are negative.
            if (!(d < maximum))
                maximum = d;
            // Counted even when the tables already held the pair, so filling them a second time
            // gives the same statistics.
            values.append(d);
        }
    }

    statistics.count = values.size();
    if (values.isEmpty())
        return statistics; // nothing known: 0 rather than 0 / 0
    std::sort(values.begin(), values.end());
    const qsizetype mid = values.size() / 2;
    // With 1, 2, 4, 8 mid is 2 and the median is (2 + 4) / 2 = 3; with 1, 2, 4 mid is 1 and the
    // median is 2.
    statistics.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
    statistics.minimum = minimum;
    statistics.maximum = maximum;
    return statistics;
}

// Takes the representatives in list order, opens a cluster at each unvisited core point and grows
// it through a list of seeds. Members are added to the clusters only at the end.
void referenceClustering(QList<quiravelDataCluster> &clusters, const ReferenceItems &items,
                       const QList<quiravelDataIndex> &indices, int iMinimumPointCount, qreal fDistanceThreshold)
{
    struct State
    {
        // -1 means in no cluster; noise keeps this value unless a later cluster takes it in.
        int cluster = -1;
        bool visited = false;
        bool noise = false;
    };
    QHash<quiravelDataIndex, State> states;
    states.reserve(indices.size());

    auto neighbours = [&](quiravelDataIndex p) {
        // A representative without an item has no neighbours, so it can be a core point only when
        // the minimum is 0 or less.
        const auto it = items.constFind(p);
        return it == items.cend() ? QList<QPair<qreal, quiravelDataIndex>>() : it->neighbours(fDistanceThreshold);
    };
    // Neighbouring representatives plus the frames they stand for; p's own segment not counted.
    auto density = [&](const QList<QPair<qreal, quiravelDataIndex>> &around) {
        // Two neighbours whose segments hold 3 and 0 further frames give 2 + 3 + 0 = 5.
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
        // Set before the seeds are walked: looking up a seed may insert into `states` and so
        // invalidate the reference `state`.
        state.cluster = id;
        QList<QPair<qreal, quiravelDataIndex>> seeds = around;
        // The list grows while it is walked, so the loop goes by position and reads the size
        // afresh each time; iterators would not survive the appends.
        for (qsizetype s = 0; s < seeds.size(); ++s) {
            // A copy, because appending to `seeds` below may move its entries.
            const quiravelDataIndex q = seeds[s].second;
            State &seed = states[q];
            if (!seed.visited) {
                seed.visited = true;
                const QList<QPair<qreal, quiravelDataIndex>> next = neighbours(q);
                // Only a core point passes the cluster on to its neighbours; a border member is
                // placed but leads no further.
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

    // Adding in list order instead of the order of discovery fixes the insertion order that
    // expectSameClusters relies on.
    for (const quiravelDataIndex &p : indices) {
        const int id = states.value(p).cluster;
        if (id >= 0)
            clusters[id].add(p);
    }
}

// Finds the member with the least total distance to the cluster, overall and per frame, by adding
// up a row of distances for each member. Expects the cluster to be widened to its segments
// already.
void referenceStatistics(quiravelDataCluster &cluster, const ReferenceItems &items,
                       const quiravelDataClassifierParents &parents)
{
    // Ascending order makes the outcome of ties definite: the highest index among equals wins.
    const QList<quiravelDataIndex> members = sorted(cluster.indices());
    const qsizetype k = members.size();

    // Members of one segment share every distance, so the quadratic loop looks distances up
    // per representative: one row of representative distances at a time.
    QHash<quiravelDataIndex, int> representativeIds;
    QList<quiravelDataIndex> representatives;
    QVector<int> memberRepresentative(k);
    for (qsizetype i = 0; i < k; ++i) {
        // Members without a representative share the default index, and so one id, which puts them
        // at distance 0 from each other.
        const quiravelDataIndex r = parents.value(members[i], quiravelDataIndex());
        auto it = representativeIds.constFind(r);
        if (it == representativeIds.cend()) {
            // The id is the position the representative is about to take, so the lookup has to be
            // stored before the append.
            it = representativeIds.insert(r, representatives.size());
            representatives.append(r);
        }
        memberRepresentative[i] = it.value();
    }
    QVector<qreal> row(representatives.size());
    int iRow = -1;
    auto fillRow = [&](int u) {
        // Neighbouring members in sorted order often belong to one segment, and then the row
        // already filled serves again.
        if (u == iRow)
            return;
        iRow = u;
        const auto it = items.constFind(representatives[u]);
        for (int v = 0; v < representatives.size(); ++v) {
            // Tested first, so a representative is at distance 0 from itself even when it has no
            // item.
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
        // The first member seen at a frame is measured against the unknown mark, so any smaller
        // total takes the frame.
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
        // `<=` hands ties to the later member. After the early stop both totals lie above their
        // bests, so a partial sum cannot win here or below.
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
    // k counts the representative too, whose own distance is 0. An empty cluster gets 0 rather
    // than the unknown mark divided by nothing.
    cluster.setMeanDistance(k > 0 ? bestTotal / qreal(k) : 0.0);
}

// Runs the whole sequence: cluster the representatives, widen each cluster by their segments'
// frames, then take the statistics, which must see the widened membership.
QList<quiravelDataCluster> referenceBuild(const ReferenceItems &items,
                                          const quiravelDataClassifierParents &parents,
                                          const QList<quiravelDataIndex> &indices, int iMinimum, qreal fRadius)
{
    QList<quiravelDataCluster> clusters;
    referenceClustering(clusters, items, indices, iMinimum, fRadius);
    for (quiravelDataCluster &cluster : clusters) {
        // sorted() returns a list of its own, so adding to the cluster inside the loop does not
        // disturb the walk.
        for (const quiravelDataIndex &r : sorted(cluster.indices())) {
            const auto it = items.constFind(r);
            if (it == items.cend())
                continue;
            for (auto member = it->membersByDistance.cbegin(); member != it->membersByDistance.cend(); ++member)
                cluster.add(member.value());
        }
        referenceStatistics(cluster, items, parents);
    }
    return clusters;
}

// Stricter than ==: 0.0 and -0.0 differ, while a value that is not a number equals itself when the
// bits agree.
bool sameBits(qreal a, qreal b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The pairs of a multi-map in its own order, keys by their bits.
QList<QPair<quint64, qint32>> entries(const QMultiMap<qreal, quiravelDataIndex> &map)
{
    QList<QPair<quint64, qint32>> list;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        quint64 bits = 0;
        const qreal key = it.key();
        std::memcpy(&bits, &key, sizeof bits);
        list.append(qMakePair(bits, it.value().value()));
    }
    return list;
}

// A failed ASSERT leaves only this function, so the calling test goes on with its other
// comparisons.
void expectSameItems(const ReferenceItems &expected, const quiravelDataClassifierItems &actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        SCOPED_TRACE(testing::Message() << "item " << it.key().value());
        // Together with the equal sizes this proves the same set of keys, and it keeps the lookup
        // below from comparing against a default item.
        ASSERT_TRUE(actual.contains(it.key()));
        const quiravelDataClassifierItem &item = actual[it.key()];
        QList<QPair<quint64, qint32>> table;
        for (qsizetype i = 0; i < item.neighbourDistance.size(); ++i) {
            quint64 bits = 0;
            const qreal d = item.neighbourDistance.distanceAt(i);
            std::memcpy(&bits, &d, sizeof bits);
            table.append(qMakePair(bits, item.neighbourDistance.indexAt(i).value()));
        }
        // Compares order as well as content, so equal distances must list their representatives in
        // the same sequence.
        EXPECT_EQ(entries(it->neighboursByDistance), table);
        EXPECT_EQ(entries(it->membersByDistance), entries(item.membersByDistance));
        ASSERT_EQ(it->neighbourDistance.size(), item.neighbourDistance.size());
        for (auto n = it->neighbourDistance.cbegin(); n != it->neighbourDistance.cend(); ++n)
            EXPECT_TRUE(sameBits(n.value(), item.neighbourDistance.value(n.key(), -1.0))) << n.key().value();
        EXPECT_EQ(it->memberDistance, item.memberDistance);
    }
}

void expectSameClusters(const QList<quiravelDataCluster> &expected, const QList<quiravelDataCluster> &actual)
{
    // Has to stop here on a difference, because the loop indexes both lists by the expected size.
    ASSERT_EQ(expected.size(), actual.size());
    for (int c = 0; c < expected.size(); ++c) {
        SCOPED_TRACE(testing::Message() << "cluster " << c);
        EXPECT_EQ(expected[c].id(), actual[c].id());
        // Same insertions in the same order give the same iteration order.
        EXPECT_EQ(expected[c].indices().values(), actual[c].indices().values());
        EXPECT_EQ(expected[c].representative(), actual[c].representative());
        EXPECT_EQ(expected[c].representativeByFrame(), actual[c].representativeByFrame());
        // The mean is a sum in floating point, so equal bits also require the distances to be
        // added in an order that rounds the same way.
        EXPECT_TRUE(sameBits(expected[c].meanDistance(), actual[c].meanDistance()))
            << expected[c].meanDistance() << " " << actual[c].meanDistance();
    }
}

// A small ensemble: runs of frames split into segments, and a distance matrix over the
// representatives.
struct Case
{
    const char *name;
    int runs;
    int frames;
    int segmentLength;   // frames per segment
    int distanceLevels;  // > 0: distances rounded to so many values (ties); 0: continuous
    double unknownShare; // share of pairs left uncomputed
    bool duplicate;      // the first representative listed twice, as a foreign file could
    bool negative;       // some distances negative, as a foreign file could
    // Fixes the random sequence, so a case yields the same ensemble on every run and a failure can
    // be repeated.
    quint32 seed;
};

struct Built
{
    QList<quiravelDataIndex> indices;
    // One row and one column per entry of `indices`, repeated entries included.
    QVector<qreal> distances;
    // Holds the segments' frames only, without neighbours; both sides start from it. A segment of
    // a single frame has no entry here.
    quiravelDataClassifierItems members;
    quiravelDataClassifierParents parents;
};

// Gives each run a start and a steady speed along a line, so the distances between representatives
// follow from their positions, with some noise added.
Built build(const Case &c)
{
    QRandomGenerator random(c.seed);
    Built built;
    QVector<qreal> position;
    for (int s = 0; s < c.runs; ++s) {
        const qreal start = random.generateDouble() * 4.0;
        const qreal speed = random.generateDouble() - 0.5;
        for (int f = 0; f < c.frames; f += c.segmentLength) {
            // The middle of the segment, held to the last frame when the segment is cut short. For
            // length 5 from frame 10 it is 12, with 10, 11, 13 and 14 as members.
            const int iRepresentative = std::min(c.frames - 1, f + c.segmentLength / 2);
            const quiravelDataIndex r(s, 0, iRepresentative);
            built.indices.append(r);
            built.parents[r] = r;
            position.append(start + speed * iRepresentative);
            for (int m = f; m < std::min(c.frames, f + c.segmentLength); ++m) {
                if (m == iRepresentative)
                    continue;
                const quiravelDataIndex member(s, 0, m);
                // Frames equally far on either side get the same distance, so the member tables
                // contain ties too.
                const qreal d = std::abs(m - iRepresentative) * 0.25;
                built.parents[member] = r;
                built.members[r].memberDistance.insert(member, d);
                built.members[r].membersByDistance.insert(d, member);
            }
        }
    }
    if (c.duplicate && !built.indices.isEmpty()) {
        // Goes in at position 2, or at 0 if there is only one entry (2 % 2), which keeps the
        // position within the list. `position` gets the same insertion so that both stay in step.
        built.indices.insert(2 % (built.indices.size() + 1), built.indices.first());
        position.insert(2 % (position.size() + 1), position.first());
    }
    const qsizetype n = built.indices.size();
    // The diagonal and the skipped pairs keep this mark.
    built.distances.fill(quiravelDistanceUnknown, n * n);
    for (qsizetype i = 0; i < n; ++i)
        for (qsizetype j = i + 1; j < n; ++j) {
            if (random.generateDouble() < c.unknownShare)
                continue;
            qreal d = std::abs(position[i] - position[j]) + random.generateDouble() * 0.5;
            if (c.distanceLevels > 0)
                d = std::floor(d * c.distanceLevels / 4.0);
            if (c.negative && random.bounded(5) == 0)
                d = -d;
            built.distances[i * n + j] = built.distances[j * n + i] = d;
        }
    return built;
}

const Case kCases[] = {
    {"one representative", 1, 3, 3, 0, 0.0, false, false, 1},
    {"two runs, continuous", 2, 12, 3, 0, 0.0, false, false, 2},
    {"many ties", 5, 20, 4, 3, 0.0, false, false, 3},
    {"all equal", 4, 12, 3, 1, 0.0, false, false, 4},
    {"unknown pairs", 6, 16, 4, 0, 0.4, false, false, 5},
    {"ties and unknown pairs", 8, 24, 3, 4, 0.2, false, false, 6},
    {"one frame per segment", 6, 8, 1, 2, 0.1, false, false, 7},
    {"a representative listed twice", 4, 12, 3, 3, 0.0, true, false, 8},
    {"negative distances", 5, 15, 3, 3, 0.0, false, true, 9},
    {"larger", 12, 40, 5, 6, 0.05, false, false, 10},
};

} // namespace

TEST(ClusteringReference, SameTablesClustersAndStatisticsAsThePlainAlgorithms)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Built built = build(c);

        ReferenceItems expectedItems = toReference(built.members);
        quiravelDataClassifierItems actualItems = built.members;
        // The case with one representative has no pairs at all, so it covers the early return
        // without a median.
        const quiravelDataDistanceStatistics expected = referenceItems(expectedItems, built.indices, built.distances);
        const quiravelDataDistanceStatistics actual = generateItems(actualItems, built.indices, built.distances);
        EXPECT_TRUE(sameBits(expected.median, actual.median)) << expected.median << " " << actual.median;
        EXPECT_TRUE(sameBits(expected.minimum, actual.minimum));
        EXPECT_TRUE(sameBits(expected.maximum, actual.maximum));
        EXPECT_EQ(expected.count, actual.count);
        expectSameItems(expectedItems, actualItems);
        // The statistics alone, as a new window on stored tables takes them.
        const quiravelDataDistanceStatistics alone = distanceStatistics(built.indices, built.distances);
        EXPECT_TRUE(sameBits(expected.median, alone.median)) << expected.median << " " << alone.median;
        EXPECT_TRUE(sameBits(expected.minimum, alone.minimum));
        EXPECT_TRUE(sameBits(expected.maximum, alone.maximum));
        EXPECT_EQ(expected.count, alone.count);

        // Tables that already hold neighbours (read from the stored files) take none twice.
        ReferenceItems expectedAgain = expectedItems;
        quiravelDataClassifierItems actualAgain = actualItems;
        referenceItems(expectedAgain, built.indices, built.distances);
        generateItems(actualAgain, built.indices, built.distances);
        expectSameItems(expectedAgain, actualAgain);

        // Radii from none to everything, minimum counts from every point a core to none.
        for (const qreal fFactor : {0.0, 0.5, 1.0, 1.5, 3.0}) {
            for (const int iMinimum : {0, 1, 3, 8, 30}) {
                SCOPED_TRACE(testing::Message() << "factor " << fFactor << " minimum " << iMinimum);
                // Both sides get the one radius taken from the expected median, so a difference
                // below comes from the clustering and not from the radius.
                const qreal fRadius = clusterRadius(fFactor, expected.median);
                QList<quiravelDataCluster> expectedClusters, actualClusters;
                referenceClustering(expectedClusters, expectedItems, built.indices, iMinimum, fRadius);
                computeClustering(actualClusters, actualItems, built.indices, iMinimum, fRadius);
                // Compares the bare clusters first, before widening and statistics, which shows
                // the stage at which a difference begins.
                expectSameClusters(expectedClusters, actualClusters);
                expectSameClusters(referenceBuild(expectedItems, built.parents, built.indices, iMinimum, fRadius),
                                   buildClusters(actualItems, built.parents, built.indices, iMinimum, fRadius));
            }
        }
    }
}

// Enough representatives and members that the tables, the densities and the cluster statistics
// are shared out over the pool in many pieces: still the plain algorithms' results.
TEST(ClusteringReference, LargeEnsembleSharedOverThePool)
{
    // 60 runs of 10 segments give 600 representatives with 4 further frames each: 3000 frames and
    // 179700 pairs, about 2 in 100 of them unknown.
    const Case c{"large", 60, 50, 5, 40, 0.02, false, false, 11};
    const Built built = build(c);
    ReferenceItems expectedItems = toReference(built.members);
    quiravelDataClassifierItems actualItems = built.members;
    const quiravelDataDistanceStatistics expected = referenceItems(expectedItems, built.indices, built.distances);
    const quiravelDataDistanceStatistics actual = generateItems(actualItems, built.indices, built.distances);
    EXPECT_TRUE(sameBits(expected.median, actual.median)) << expected.median << " " << actual.median;
    expectSameItems(expectedItems, actualItems);
    for (const qreal fFactor : {0.3, 1.0}) {
        const qreal fRadius = clusterRadius(fFactor, expected.median);
        // Each neighbour counts 5 here, itself and its 4 frames, so a minimum of 20 asks for four
        // neighbours within the radius.
        expectSameClusters(referenceBuild(expectedItems, built.parents, built.indices, 20, fRadius),
                           buildClusters(actualItems, built.parents, built.indices, 20, fRadius));
    }
}
