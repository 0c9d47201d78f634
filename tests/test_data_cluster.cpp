/*
 * Checks density clustering, cluster statistics, the medoid and the choice of runs against results
 * worked out by hand. An Ensemble turns a few listed distances into the tables the functions read:
 * segments go in first through addSegments, then generateItems adds the neighbour distances. Tests
 * either cluster the representatives alone, as sets of positions, or call buildClusters for
 * widened clusters with statistics. The last tests fill clusters by hand, because run and frame
 * lookups need no distances.
 */
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataDistance.h"
#include "support/analysisSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

// Representatives of different runs (so that no same-run weighting applies), with the frames
// their segments stand for, and the distances between them.
struct Ensemble
{
    // Position i holds run i, and the distance table's rows and columns are numbered the same way,
    // so the pairs in the tests can name representatives by run.
    QList<quiravelDataIndex> indices;
    quiravelDataClassifierItems items;
    quiravelDataClassifierParents parents;

    // representatives[i] = run i, frame `frame`, with `members[i]` further frames.
    Ensemble(int count, std::initializer_list<std::tuple<int, int, qreal>> pairs, QVector<int> members = {},
             int frame = 0)
    {
        for (int i = 0; i < count; ++i) {
            quiravelDataSegments segment;
            // Taking the reference already creates the entry, so a representative without further
            // frames still gets a segment, an empty one.
            QMultiMap<qreal, quiravelDataIndex> &frames = segment[quiravelDataIndex(i, 0, frame)];
            // A run beyond the end of `members` counts as 0, so tests list only as many runs as
            // they need. Member m lies m frames after its representative, at distance m.
            for (int m = 1; m <= members.value(i, 0); ++m)
                frames.insert(qreal(m), quiravelDataIndex(i, 0, frame + m));
            // This must come before generateItems, which needs the finished list of indices to
            // match the rows of the distance table.
            addSegments(items, parents, indices, segment);
        }
        generateItems(items, indices, distanceTable(count, pairs));
    }

    quiravelDataIndex at(int i) const { return indices[i]; }

    // Each cluster as the positions of its representatives.
    QList<QSet<int>> clusters(int iMinimum, qreal fRadius) const
    {
        QList<quiravelDataCluster> result;
        computeClustering(result, items, indices, iMinimum, fRadius);
        QList<QSet<int>> positions;
        for (int c = 0; c < result.size(); ++c) {
            // Ids have to equal positions in the result, counted from 0.
            EXPECT_EQ(result[c].id(), c);
            // As sets, the members compare without regard to their order, while the order of the
            // clusters themselves still counts.
            QSet<int> set;
            for (const quiravelDataIndex &index : result[c].indices())
                set.insert(indices.indexOf(index));
            positions.append(set);
        }
        return positions;
    }
};

using Clusters = QList<QSet<int>>;

} // namespace

TEST(DensityClustering, MinimumZeroMakesEveryRepresentativeACorePoint)
{
    // 0-1-2 linked within radius 1, 3 far away.
    const Ensemble e(4, {{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 2.0}, {2, 3, 5.0}});
    // 3 has no neighbour within 1, but its density of 0 still meets a minimum of 0, so it forms a
    // cluster alone.
    EXPECT_EQ(e.clusters(0, 1.0), (Clusters{{0, 1, 2}, {3}}));
    // No distance is listed for 0-3 or 1-3; 3 is reached through 2, whose distance of 5 equals the
    // radius.
    EXPECT_EQ(e.clusters(0, 5.0), (Clusters{{0, 1, 2, 3}}));
}

TEST(DensityClustering, IsolatedRepresentativesAreNoise)
{
    const Ensemble e(4, {{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 2.0}, {2, 3, 5.0}});
    EXPECT_EQ(e.clusters(1, 1.0), (Clusters{{0, 1, 2}}));
    // The densest representative, 1, has two neighbours, so nothing reaches 3 and there is no
    // cluster at all.
    EXPECT_EQ(e.clusters(3, 1.0), Clusters{});
}

TEST(DensityClustering, DistanceExactlyTheRadiusIsANeighbour)
{
    const Ensemble e(2, {{0, 1, 2.0}});
    EXPECT_EQ(e.clusters(1, 2.0), (Clusters{{0, 1}}));
    EXPECT_EQ(e.clusters(1, 1.999), Clusters{});
}

TEST(DensityClustering, MemberFramesCountTowardsTheDensity)
{
    // 0 has one neighbour, 1, whose segment stands for three more frames.
    const Ensemble e(2, {{0, 1, 1.0}}, {0, 3});
    // Density of 0: one neighbour plus its three frames makes 4. Density of 1 is only 1, since its
    // own segment does not count, so it joins as a border member.
    EXPECT_EQ(e.clusters(4, 1.0), (Clusters{{0, 1}}));
    EXPECT_EQ(e.clusters(5, 1.0), Clusters{});
}

TEST(DensityClustering, NoiseJoinsALaterClusterAsBorderMember)
{
    // 0 sees only 1 (too sparse) and is marked noise first; 1 sees 0, 2 and 3 and takes them in.
    const Ensemble e(4, {{0, 1, 1.0}, {1, 2, 1.0}, {1, 3, 1.0}});
    // Density of 0 is 1, below 2; density of 1 is 3. Being visited before 1 must not keep 0 out of
    // the cluster.
    EXPECT_EQ(e.clusters(2, 1.0), (Clusters{{0, 1, 2, 3}}));
}

TEST(DensityClustering, ABorderMemberStaysInTheFirstClusterThatReachedIt)
{
    // Core 0 (neighbours 1 and 3, whose segment has two frames) and core 2 (neighbours 1 and 4)
    // share the sparse 1.
    const Ensemble e(5, {{0, 1, 1.0}, {0, 3, 1.0}, {1, 2, 1.0}, {2, 4, 1.0}}, {0, 0, 0, 2, 2});
    // Cores 0 and 2 each count 2 neighbours + 2 frames = 4. The shared 1 counts only 2, so it does
    // not carry the first cluster on to 2, and 0 claims it by being visited first.
    EXPECT_EQ(e.clusters(3, 1.0), (Clusters{{0, 1, 3}, {2, 4}}));
}

TEST(ClusterStatistics, OneRepresentativeWithThreeMembers)
{
    const Ensemble e(1, {}, {3});
    // The minimum of 0 lets a lone representative without neighbours become a cluster.
    const QList<quiravelDataCluster> clusters = buildClusters(e.items, e.parents, e.indices, 0, 1.0);
    ASSERT_EQ(clusters.size(), 1);
    const quiravelDataCluster &c = clusters[0];
    EXPECT_EQ(c.size(), 4);
    // Every total is 0: the last member visited wins.
    EXPECT_EQ(c.representative(), quiravelDataIndex(0, 0, 3));
    EXPECT_EQ(c.meanDistance(), 0.0);
    const QHash<int, quiravelDataIndex> byFrame = c.representativeByFrame();
    ASSERT_EQ(byFrame.size(), 4);
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(byFrame.value(f), quiravelDataIndex(0, 0, f));
}

TEST(ClusterStatistics, RepresentativeHasTheLeastTotalDistance)
{
    // Three runs at frame 3: totals 5, 11 and 6. The second member's running total meets the
    // best total after its first term; it must not win on that.
    const Ensemble e(3, {{0, 1, 5.0}, {0, 2, 0.0}, {1, 2, 6.0}}, {}, 3);
    // Filled by hand, so the statistics are tested apart from the clustering.
    quiravelDataCluster cluster(0);
    for (const quiravelDataIndex &index : e.indices)
        cluster.add(index);
    computeStatistics(cluster, e.items, e.parents);
    EXPECT_EQ(cluster.representative(), e.at(0));
    // The mean divides the best total, 0 + 5 + 0, by all three members, the representative itself
    // included.
    EXPECT_DOUBLE_EQ(cluster.meanDistance(), 5.0 / 3.0);
    EXPECT_EQ(cluster.representativeByFrame().value(3), e.at(0));
}

TEST(ClusterStatistics, PerFrameRepresentativesAndUnknownDistances)
{
    // Representatives 0 and 1 at frame 0, 2 at frame 1 with no known distance to anyone.
    Ensemble e(3, {{0, 1, 1.0}});
    quiravelDataCluster cluster(0);
    cluster.add(e.at(0));
    cluster.add(e.at(1));
    const quiravelDataIndex lonely(2, 0, 1);
    // It is its own representative but has no entry in the distance tables, so its distance to
    // both others is unknown.
    e.parents[lonely] = lonely;
    cluster.add(lonely);
    computeStatistics(cluster, e.items, e.parents);
    const QHash<int, quiravelDataIndex> byFrame = cluster.representativeByFrame();
    EXPECT_EQ(byFrame.value(0), e.at(1)); // equal totals: the later one
    // Alone at its frame, it has a same-frame total of 0 and wins there, although its total over
    // the whole cluster is the worst.
    EXPECT_EQ(byFrame.value(1), lonely);
    EXPECT_NE(cluster.representative(), lonely);
}

TEST(BuildClusters, WidensClustersToTheirRepresentativesSegments)
{
    const Ensemble e(3, {{0, 1, 1.0}, {1, 2, 9.0}}, {2, 0, 1});
    // 2 is 9 away from 1 and stays noise, so neither it nor its member frame may turn up below.
    const QList<quiravelDataCluster> clusters = buildClusters(e.items, e.parents, e.indices, 1, 1.0);
    ASSERT_EQ(clusters.size(), 1);
    EXPECT_EQ(clusters[0].indices(), (QSet<quiravelDataIndex>{quiravelDataIndex(0, 0, 0), quiravelDataIndex(0, 0, 1),
                                                              quiravelDataIndex(0, 0, 2), quiravelDataIndex(1, 0, 0)}));
    EXPECT_EQ(clusters[0].sequences(), (QSet<int>{0, 1}));
    EXPECT_EQ(clusters[0].frames(), (QSet<int>{0, 1, 2}));
}

TEST(Medoid, LeastTotalDistanceLaterOnTies)
{
    const Ensemble e(3, {{0, 1, 5.0}, {0, 2, 0.0}, {1, 2, 6.0}});
    EXPECT_EQ(medoid(e.items, e.parents, {}), quiravelDataIndex());
    EXPECT_EQ(medoid(e.items, e.parents, {e.at(1)}), e.at(1));
    EXPECT_EQ(medoid(e.items, e.parents, {e.at(0), e.at(1), e.at(2)}), e.at(0));
    // The distance 0-2 is 0, a tie. The later position in the list passed in decides, so swapping
    // the two arguments would change the answer.
    EXPECT_EQ(medoid(e.items, e.parents, {e.at(2), e.at(0)}), e.at(0));
    // A frame of the same segment is at distance 0 from its representative.
    const Ensemble m(1, {}, {2});
    EXPECT_EQ(medoid(m.items, m.parents, {quiravelDataIndex(0, 0, 0), quiravelDataIndex(0, 0, 2)}),
              quiravelDataIndex(0, 0, 2));
}

TEST(ClassifierDistance, SameRepresentativeUnknownAndWeighted)
{
    const Ensemble e(2, {{0, 1, 4.0}}, {1, 0});
    const quiravelDataIndex member(0, 0, 1);
    // Both frames lead to representative 0, which gives 0 even though the segment holds the member
    // at distance 1.
    EXPECT_EQ(classifierDistance(e.items, e.parents, e.at(0), member), 0.0);
    EXPECT_EQ(classifierDistance(e.items, e.parents, member, e.at(1)), 4.0);
    // Neither has a representative: the same (none).
    EXPECT_EQ(classifierDistance(e.items, e.parents, quiravelDataIndex(9, 0, 0), quiravelDataIndex(8, 0, 0)), 0.0);
    // With a representative on one side only, the distance is unknown, whichever argument lacks
    // it.
    EXPECT_EQ(classifierDistance(e.items, e.parents, e.at(0), quiravelDataIndex(8, 0, 0)), quiravelDistanceUnknown);
    EXPECT_EQ(classifierDistance(e.items, e.parents, quiravelDataIndex(8, 0, 0), e.at(0)), quiravelDistanceUnknown);
}

TEST(ClusterRecord, SequencesByFrame)
{
    quiravelDataCluster c(7);
    EXPECT_EQ(c.representative(), quiravelDataIndex());
    EXPECT_EQ(c.meanDistance(), 0.0);
    c.add(quiravelDataIndex(1, 0, 2));
    c.add(quiravelDataIndex(3, 1, 2));
    c.add(quiravelDataIndex(4, 0, 9));
    // The same index again must not raise the size, which stays 3.
    c.add(quiravelDataIndex(4, 0, 9));
    EXPECT_EQ(c.id(), 7);
    EXPECT_EQ(c.size(), 3);
    EXPECT_EQ(c.channels(), (QSet<int>{0, 1}));
    EXPECT_EQ(c.sequencesOfFrame(2), (QSet<int>{1, 3}));
    EXPECT_TRUE(c.sequencesOfFrame(5).isEmpty());
    EXPECT_EQ(c.sequencesInFrames(0, 8), (QSet<int>{1, 3}));
    // Both ends of the range belong to it: frames 2 and 9 are found.
    EXPECT_EQ(c.sequencesInFrames(2, 9), (QSet<int>{1, 3, 4}));
    EXPECT_EQ(c.sequencesInFrames(-2000, 2000), (QSet<int>{1, 3, 4}));
    // A range whose start lies after its end is empty, not swapped.
    EXPECT_TRUE(c.sequencesInFrames(9, 2).isEmpty());
}

TEST(SelectSequences, RunsThroughEverySelectionFewestClustersFirst)
{
    QList<quiravelDataCluster> clusters{quiravelDataCluster(0), quiravelDataCluster(1), quiravelDataCluster(2)};
    for (int s : {1, 2, 3, 5, 6})
        for (int f = 0; f <= 2; ++f)
            clusters[0].add(quiravelDataIndex(s, 0, f));
    clusters[1].add(quiravelDataIndex(2, 0, 5));
    clusters[1].add(quiravelDataIndex(6, 0, 5));
    clusters[2].add(quiravelDataIndex(2, 0, 0));
    clusters[2].add(quiravelDataIndex(3, 0, 0));
    clusters[2].add(quiravelDataIndex(5, 0, 1));

    using Selections = QList<quiravelDataClusterSelection>;
    EXPECT_EQ(selectSequences(clusters, {}), QList<int>{});
    // Counts: 1 -> 1, 2 -> 3, 3 -> 2, 5 -> 2, 6 -> 2; ties by run.
    EXPECT_EQ(selectSequences(clusters, Selections{{0, 0, 2}}), (QList<int>{1, 3, 5, 6, 2}));
    // Each selection names a cluster, a first and a last frame, and a run must meet all of them:
    // only 2 and 3 are in cluster 2 at frame 0.
    EXPECT_EQ(selectSequences(clusters, Selections{{0, 0, 2}, {2, 0, 0}}), (QList<int>{3, 2}));
    EXPECT_EQ(selectSequences(clusters, Selections{{2, 1, 1}, {0, 0, 0}}), (QList<int>{5}));
    EXPECT_EQ(selectSequences(clusters, Selections{{0, 2, 0}}), QList<int>{});
    // A cluster number outside the list matches no run, so it empties the whole result even though
    // the first selection alone would give five runs.
    EXPECT_EQ(selectSequences(clusters, Selections{{0, 0, 2}, {3, 0, 2}}), QList<int>{});
    EXPECT_EQ(selectSequences(clusters, Selections{{-1, 0, 2}}), QList<int>{});
}
