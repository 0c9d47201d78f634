// The cluster view's arithmetic: colours, stacking order, windows, run paths, the current
// window, keyframe weights, hints and screenshot names.

#include "app/quiravelClusterView.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataCluster.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace {

// A cluster holding frames first .. last of the given runs (channel 0).
quiravelDataCluster makeCluster(int iId, std::initializer_list<int> runs, int iFirst, int iLast)
{
    quiravelDataCluster cluster(iId);
    // Both frame bounds are inclusive, so runs {0, 1, 2} with frames 0 to 3 add twelve indices.
    for (int s : runs)
        for (int f = iFirst; f <= iLast; ++f)
            cluster.add(quiravelDataIndex(s, 0, f));
    return cluster;
}

// Describes a run by its timing alone. With start 250, end 2500 and step 250 the frames lie at
// 250, 500 and so on up to 2500, ten in all; a step of 0 stands for a run without frames.
quiravelCacheDescription run(int iStart, int iEnd, quint32 iStep)
{
    quiravelCacheDescription description;
    description.startTime = iStart;
    description.endTime = iEnd;
    description.timePerFrame = iStep;
    return description;
}

TEST(ClusterViewLayout, PaletteRepeatsEveryTwelveClusters)
{
    // The index wraps at twelve, so 23 = 12 + 11 gives the colour of 11. rgba() packs alpha first,
    // so the leading ff means fully opaque.
    EXPECT_EQ(clusterColor(0).rgba(), 0xff29d3c7u);
    EXPECT_EQ(clusterColor(12).rgba(), 0xff29d3c7u);
    EXPECT_EQ(clusterColor(5).rgba(), 0xfffdb462u);
    EXPECT_EQ(clusterColor(11).rgba(), 0xffffed6fu);
    EXPECT_EQ(clusterColor(23).rgba(), 0xffffed6fu);
}

TEST(ClusterViewLayout, LargestClustersStackFirst)
{
    const QList<quiravelDataCluster> clusters = {
        makeCluster(0, {0, 1, 2}, 0, 3), // 3 runs x 4 frame numbers: key 1/12
        makeCluster(1, {3}, 0, 19),      // 1 run x 20 frame numbers: key 1/20
        makeCluster(2, {4, 5}, 0, 5),    // key 1/12 as well: after cluster 0
        quiravelDataCluster(3),          // empty: last
    };
    // Ascending key order puts 1/20 before 1/12. Clusters 0 and 2 tie at 1/12 and keep their list
    // order.
    EXPECT_EQ(clusterOrder(clusters), QList<int>({1, 0, 2, 3}));

    int iRows = 0;
    const QList<quiravelClusterPlacement> placements = clusterPlacements(clusters, 250, 5000, 250, 1, &iRows);
    // Window of frame 0: clusters 1, 0, 2 at rows 0, 1, 2.
    ASSERT_GE(placements.size(), 3);
    EXPECT_EQ(placements.at(0).cluster, 1);
    EXPECT_EQ(placements.at(1).cluster, 0);
    // x is the start time of the window and y the row, 250 apart here: row 1 lies at 250 and row 2
    // at 500.
    EXPECT_EQ(placements.at(1).pos, QPointF(250, 250));
    EXPECT_EQ(placements.at(2).pos, QPointF(250, 500));
    // The empty cluster gets no row, so four clusters need only three.
    EXPECT_EQ(iRows, 3);
}

TEST(ClusterViewLayout, WindowsCoverTheTimeRangeInSteps)
{
    // One cluster with every frame: one item per window.
    const QList<quiravelDataCluster> clusters = {makeCluster(0, {0}, 0, 9)};
    // unit is the number of frames per window; times and firstFrames hold the start of each
    // window, as a time and as a frame number.
    struct Case
    {
        int unit;
        std::vector<int> times;
        std::vector<int> firstFrames;
    };
    // A window spans unit * 250 in time. With unit 3 that is 750, so windows start at 250, 1000,
    // 1750 and 2500, and the last one is kept although only frame 9 is left for it.
    const Case cases[] = {
        {1, {250, 500, 750, 1000, 1250, 1500, 1750, 2000, 2250, 2500}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {3, {250, 1000, 1750, 2500}, {0, 3, 6, 9}},
        {20, {250}, {0}},
    };
    for (const Case &c : cases) {
        int iRows = 0;
        const QList<quiravelClusterPlacement> placements = clusterPlacements(clusters, 250, 2500, 250, c.unit, &iRows);
        // A wrong size has to end the test here, because the loop below indexes placements by the
        // expected count.
        ASSERT_EQ(placements.size(), qsizetype(c.times.size())) << c.unit;
        for (size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_EQ(placements.at(i).pos, QPointF(c.times[i], 0)) << c.unit;
            EXPECT_EQ(placements.at(i).firstFrame, c.firstFrames[i]);
            // The last frame is not cut off at the end of the data: the window from frame 9 with
            // unit 3 reports 11, and the single window of unit 20 reports 19.
            EXPECT_EQ(placements.at(i).lastFrame, c.firstFrames[i] + c.unit - 1);
        }
        EXPECT_EQ(iRows, 1);
    }
    // A cluster that holds only frames of one window; no step or no window length: nothing.
    EXPECT_EQ(clusterPlacements({makeCluster(0, {0}, 4, 4)}, 250, 2500, 250, 3).size(), 1);
    for (auto [step, unit] : {std::pair{0, 1}, std::pair{250, 0}}) {
        // Starts at a value other than 0 to show that the row count is written even when there is
        // nothing to place.
        int iRows = 7;
        EXPECT_TRUE(clusterPlacements(clusters, 250, 2500, step, unit, &iRows).isEmpty());
        EXPECT_EQ(iRows, 0);
    }
}

TEST(ClusterViewLayout, ARunPassesEachItemOncePerWindowInFrameOrder)
{
    // Run 0 goes from cluster 0 (frames 0-4) to cluster 1 (frames 5-9); run 1 stays in 1.
    quiravelDataCluster first(0), second(1);
    for (int f = 0; f <= 9; ++f)
        (f <= 4 ? first : second).add(quiravelDataIndex(0, 0, f));
    for (int f = 0; f <= 9; ++f)
        second.add(quiravelDataIndex(1, 0, f));
    const QList<quiravelDataCluster> clusters = {first, second};
    const quiravelCacheDescription d = run(250, 2500, 250);

    for (int unit : {1, 3}) {
        const QList<quiravelClusterPlacement> placements = clusterPlacements(clusters, 250, 2500, 250, unit);
        QList<int> passed;
        // The path comes back as indices into placements. Packing cluster and window into one
        // number makes the order readable: 103 is cluster 1 in the window that starts at frame 3.
        for (int i : runPathPlacements(d, 0, 250, 250, unit, placements, clusters))
            passed.append(placements.at(i).cluster * 100 + placements.at(i).firstFrame);
        if (unit == 1)
            EXPECT_EQ(passed, QList<int>({0, 1, 2, 3, 4, 105, 106, 107, 108, 109}));
        else // the window of frames 3-5 holds both clusters: first 0 (frames 3, 4), then 1
            EXPECT_EQ(passed, QList<int>({0, 3, 103, 106, 109}));
        // Run 1 has all its frames in cluster 1, so it passes one item per window: ten windows of
        // one frame, or four of three frames.
        EXPECT_EQ(runPathPlacements(d, 1, 250, 250, unit, placements, clusters).size(), unit == 1 ? 10 : 4);
    }
    // A run without frames passes nothing.
    const QList<quiravelClusterPlacement> placements = clusterPlacements(clusters, 250, 2500, 250, 1);
    EXPECT_TRUE(runPathPlacements(run(250, 2500, 0), 0, 250, 250, 1, placements, clusters).isEmpty());
}

TEST(ClusterViewLayout, RunPathCurvesThroughTheLaterPoints)
{
    EXPECT_TRUE(smoothRunPath({}).isEmpty());
    const QPainterPath two = smoothRunPath({{0, 0}, {10, 0}});
    // A curve needs at least three points; with two, the path holds nothing but its starting move.
    EXPECT_EQ(two.elementCount(), 1); // no curve

    const QPointF q0(0, 0), q1(10, 10), q2(20, 0);
    const QPainterPath three = smoothRunPath({q0, q1, q2});
    ASSERT_EQ(three.elementCount(), 4); // move, then one cubic (two controls and its end)
    EXPECT_EQ(QPointF(three.elementAt(0)), q0);
    // The first control point is q1 moved along q2 - q0: (10, 10) + (20, 0) / 6 is about (13.33,
    // 10). The second one is q2 moved back towards q1, about (18.33, 1.67).
    EXPECT_EQ(QPointF(three.elementAt(1)), q1 + (q2 - q0) * 0.5 / 3.0);
    EXPECT_EQ(QPointF(three.elementAt(2)), q2 - (q2 - q1) * 0.5 / 3.0);
    EXPECT_EQ(QPointF(three.elementAt(3)), q2);

    const QPainterPath four = smoothRunPath({q0, q1, q2, {30, 10}});
    // Each point after the second adds one cubic of three elements: 1 + 2 * 3 = 7.
    EXPECT_EQ(four.elementCount(), 7);
    EXPECT_EQ(four.currentPosition(), QPointF(30, 10));
}

TEST(ClusterViewLayout, CurrentWindowStart)
{
    // The time is rounded down to a whole number of spans after the start. For 2499 with span 750,
    // 2249 / 750 gives 2, hence 250 + 2 * 750 = 1750; one unit of time later the next window
    // begins.
    const int cases[][4] = {
        // time, start, span, window start
        {250, 250, 250, 250},   {499, 250, 250, 250},  {500, 250, 250, 500},
        {2500, 250, 750, 2500}, {2499, 250, 750, 1750}, {1000, 250, 750, 1000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clusterWindowStart(c[0], c[1], c[2]), c[3]) << c[0] << " " << c[2];
}

TEST(ClusterViewLayout, KeyframeWeightsHoldAtTheEndsAndBlendBetween)
{
    QMap<int, quiravelWeights> keyframes;
    EXPECT_TRUE(keyframeWeightsAt(keyframes, 100).isEmpty());
    keyframes.insert(1000, quiravelWeights(0, 1.0));
    // A single keyframe applies at any distance from it, here 4000 later.
    EXPECT_EQ(keyframeWeightsAt(keyframes, 5000), quiravelWeights(0, 1.0));
    keyframes.insert(2000, quiravelWeights(1, 1.0));

    // Between two keyframes the blend is linear, and an index missing from one of them counts as 0
    // there. At 1250, a quarter of the way from 1000 to 2000, index 0 has fallen to 0.75 and index
    // 1 has risen to 0.25.
    quiravelWeights half;
    half.insert(0, 0.5);
    half.insert(1, 0.5);
    quiravelWeights quarter;
    quarter.insert(0, 0.75);
    quarter.insert(1, 0.25);
    const std::pair<int, quiravelWeights> cases[] = {
        {0, quiravelWeights(0, 1.0)},    {1000, quiravelWeights(0, 1.0)}, {1500, half},
        {1250, quarter},                 {2000, quiravelWeights(1, 1.0)}, {9000, quiravelWeights(1, 1.0)},
    };
    for (const auto &[t, expected] : cases)
        EXPECT_EQ(keyframeWeightsAt(keyframes, t), expected) << t;
}

TEST(ClusterViewLayout, HintsAndScreenshotNames)
{
    EXPECT_EQ(clusterViewHint(2), QStringLiteral("<b>&nbsp;&nbsp;&nbsp;Right Mouse Click: Cluster variation - Show "
                                                 "the nearest neighbors of the selected cluster item.</b>"));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(clusterViewHint(i).isEmpty());

    QTemporaryDir dir;
    const QDate date(2026, 12, 31);
    const QString first = screenshotFileName(QDir(dir.path()), QStringLiteral("host"), date);
    EXPECT_EQ(first, QDir(dir.path()).absoluteFilePath(QStringLiteral("host-2026-12-31-0000.png")));
    // Creating the file is what matters: once 0000 exists, the same host and date must yield 0001,
    // so that no earlier screenshot is overwritten.
    QFile(first).open(QIODevice::WriteOnly);
    EXPECT_EQ(screenshotFileName(QDir(dir.path()), QStringLiteral("host"), date),
              QDir(dir.path()).absoluteFilePath(QStringLiteral("host-2026-12-31-0001.png")));
}

} // namespace
