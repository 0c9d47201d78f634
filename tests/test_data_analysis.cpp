// The analysis over plain values, from the volumes of some runs to their clusters, as the
// classifier chains it: partition each run, compute the representatives' distances, enter
// them, cluster, store and cluster again from the stored results.

#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataDistance.h"
#include "data/quiravelDataPartition.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr qsizetype kVoxels = 8;

struct Analysis
{
    QList<quiravelDataIndex> indices;
    QVector<qreal> distances;
    quiravelDataClassifierItems items;
    quiravelDataClassifierParents parents;
    quiravelDataDistanceStatistics statistics;
    QList<quiravelDataCluster> clusters;
};

// runs[s][f] is the value of every voxel of frame f of run s.
Analysis analyse(const std::vector<std::vector<float>> &runs)
{
    Analysis a;
    std::vector<std::vector<std::vector<float>>> data(runs.size());
    QHash<quiravelDataIndex, const float *> volumeOf;
    int iFrames = 0;
    for (size_t s = 0; s < runs.size(); ++s) {
        QList<quiravelDataIndex> frames;
        QVector<const float *> volumes;
        for (size_t f = 0; f < runs[s].size(); ++f)
            data[s].push_back(std::vector<float>(kVoxels, runs[s][f]));
        for (size_t f = 0; f < runs[s].size(); ++f) {
            frames.append(quiravelDataIndex(int(s), 0, int(f)));
            volumes.append(data[s][f].data());
            volumeOf.insert(frames.last(), volumes.last());
        }
        iFrames = std::max(iFrames, int(runs[s].size()));
        addSegments(a.items, a.parents, a.indices,
                    partitionFrames(frames, consecutiveDistances(volumes, kVoxels)));
    }
    std::sort(a.indices.begin(), a.indices.end());
    QVector<const float *> representatives;
    for (const quiravelDataIndex &index : a.indices)
        representatives.append(volumeOf.value(index));
    a.distances = distanceMatrix(representatives, kVoxels);
    a.statistics = generateItems(a.items, a.indices, a.distances);
    // Frames run from 0 to the last frame, one time step each.
    const int iTimeSteps = ensembleFrameCount(0, std::max(0, iFrames - 1) * 250, 250);
    a.clusters = buildClusters(a.items, a.parents, a.indices, minimumCount(int(runs.size()), iTimeSteps, 1.0),
                               clusterRadius(1.0, a.statistics.median));
    return a;
}

QList<QSet<quiravelDataIndex>> clusterIndices(const QList<quiravelDataCluster> &clusters)
{
    QList<QSet<quiravelDataIndex>> result;
    for (const quiravelDataCluster &c : clusters)
        result.append(c.indices());
    return result;
}

} // namespace

TEST(Analysis, DegenerateEnsemblesStillEndInClusters)
{
    // No runs: nothing to cluster, and nothing undefined on the way.
    const Analysis none = analyse({});
    EXPECT_TRUE(none.indices.isEmpty());
    EXPECT_TRUE(none.clusters.isEmpty());
    EXPECT_EQ(none.statistics.median, 0.0);

    // One run of one frame: one representative, no distance; minimum count and radius are 0.
    const Analysis single = analyse({{1.0f}});
    ASSERT_EQ(single.clusters.size(), 1);
    EXPECT_EQ(single.clusters[0].representative(), quiravelDataIndex(0, 0, 0));
    EXPECT_EQ(single.clusters[0].meanDistance(), 0.0);

    // One run of thirty identical frames: 25 segments at distance 0, all in one cluster.
    const Analysis still = analyse({std::vector<float>(30, 2.0f)});
    EXPECT_EQ(still.indices.size(), 25);
    ASSERT_EQ(still.clusters.size(), 1);
    EXPECT_EQ(still.clusters[0].size(), 30);
}

TEST(Analysis, RunsInTheSameStatesClusterTogether)
{
    // Two runs through the same two states, a third elsewhere.
    const std::vector<float> a(12, 0.0f), b{0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9};
    const Analysis analysis = analyse({a, b, std::vector<float>(12, 50.0f), a});
    ASSERT_FALSE(analysis.clusters.isEmpty());
    const QSet<int> first = analysis.clusters[0].sequences();
    EXPECT_TRUE(first.contains(0) && first.contains(3));
    for (const quiravelDataCluster &c : analysis.clusters)
        EXPECT_FALSE(c.sequences().contains(2) && c.sequences().contains(0));
}

TEST(Analysis, StoredResultsGiveTheSameClusters)
{
    const std::vector<float> a{0, 0, 1, 1, 5, 5, 5, 9}, b{0, 1, 1, 2, 5, 6, 9, 9};
    const Analysis fresh = analyse({a, b, a});
    QTemporaryDir dir;
    const quiravelDataClassifierManifest runs{{"0", "a"}, {"1", "b"}, {"2", "c"}};
    ASSERT_EQ(writeClusterResults(dir.path(), runs, 0, fresh.indices, fresh.distances, fresh.items, fresh.parents),
              unsigned(quiravelClusterAllFiles));
    const quiravelDataClassifierStored stored = readClusterResults(dir.path(), runs, {});
    ASSERT_TRUE(stored.complete());

    // The stored road enters the stored distances into the stored items again: nothing changes.
    quiravelDataClassifierItems items = stored.items;
    const quiravelDataDistanceStatistics statistics = generateItems(items, stored.indices, stored.distances);
    EXPECT_EQ(items, fresh.items);
    EXPECT_EQ(statistics.median, fresh.statistics.median);
    const QList<quiravelDataCluster> clusters =
        buildClusters(items, stored.parents, stored.indices, minimumCount(3, 7, 1.0), clusterRadius(1.0, statistics.median));
    EXPECT_EQ(clusterIndices(clusters), clusterIndices(fresh.clusters));
}
