#include "data/quiravelDataPartition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// A run of one-voxel volumes with the given values: consecutive distances are the squared
// steps between them.
struct HandMadeRun
{
    std::vector<float> values;
    QList<quiravelDataIndex> frames;
    QVector<const float *> volumes;

    explicit HandMadeRun(std::vector<float> v) : values(std::move(v))
    {
        for (size_t i = 0; i < values.size(); ++i) {
            frames.append(quiravelDataIndex(3, 0, int(i)));
            volumes.append(&values[i]);
        }
    }
    quiravelDataPartitionDistances distances() const { return consecutiveDistances(volumes, 1); }
    QVector<quiravelDataSegmentSpan> spans() const { return partitionSpans(distances()); }
};

std::vector<float> repeated(std::initializer_list<std::pair<float, int>> stretches)
{
    std::vector<float> v;
    for (const auto &s : stretches)
        v.insert(v.end(), s.second, s.first);
    return v;
}

QVector<QPair<int, int>> bounds(const QVector<quiravelDataSegmentSpan> &spans)
{
    QVector<QPair<int, int>> result;
    for (const auto &s : spans)
        result.append(qMakePair(s.first, s.last));
    return result;
}

QVector<QPair<int, int>> singles(int n, int from = 0)
{
    QVector<QPair<int, int>> result;
    for (int i = from; i < n; ++i)
        result.append(qMakePair(i, i));
    return result;
}

} // namespace

struct PartitionCase
{
    const char *name;
    std::vector<float> values;
    QVector<QPair<int, int>> segments;
};

class Partition : public ::testing::TestWithParam<PartitionCase>
{
};

TEST_P(Partition, SegmentsFollowTheMergeRules)
{
    const HandMadeRun run(GetParam().values);
    EXPECT_EQ(bounds(run.spans()), GetParam().segments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Partition,
    ::testing::Values(
        PartitionCase{"NoFrames", {}, {}},
        PartitionCase{"OneFrame", {1}, singles(1)},
        PartitionCase{"FourFramesNeverMerge", {0, 0, 0, 0}, singles(4)},
        // Cheapest merged segment not below T = 0: nothing merges from 25 down.
        PartitionCase{"IdenticalTenFramesStaySingle", std::vector<float>(10, 2.0f), singles(10)},
        // T = 0 with 30 frames: the first segment swallows its neighbour until 25 remain.
        PartitionCase{"IdenticalThirtyFrames", std::vector<float>(30, 2.0f),
                      QVector<QPair<int, int>>{{0, 5}} + singles(30, 6)},
        // Zero-cost stretches go first; then the earlier of two cheapest pairs; stop at four.
        PartitionCase{"IdenticalStretchThenEarliestTie",
                      {0, 0, 0, 10, 20, 30, 40, 50},
                      {{0, 3}, {4, 5}, {6, 6}, {7, 7}}},
        // Five stretches of four, steps of 100: T = 4 * 4 * 100 / 20 = 80, the cheapest merge
        // costs 100, so the five stay.
        PartitionCase{"ThresholdStopsAboveFour",
                      repeated({{0, 4}, {10, 4}, {20, 4}, {30, 4}, {40, 4}}),
                      {{0, 3}, {4, 7}, {8, 11}, {12, 15}, {16, 19}}},
        // Same steps in stretches of three: T = 4 * 4 * 100 / 15 > 100, merging goes on to four.
        PartitionCase{"ThresholdLetsMergingContinue",
                      repeated({{0, 3}, {10, 3}, {20, 3}, {30, 3}, {40, 3}}),
                      {{0, 5}, {6, 8}, {9, 11}, {12, 14}}}),
    [](const ::testing::TestParamInfo<PartitionCase> &info) { return std::string(info.param.name); });

TEST(Partition, SegmentsMapMembersByPathDistanceFromTheFirstFrame)
{
    const HandMadeRun run({0, 0, 0, 10, 20, 30, 40, 50});
    const quiravelDataSegments segments = partitionFrames(run.frames, run.distances());
    ASSERT_EQ(segments.size(), 4);
    const quiravelDataIndex first(3, 0, 0);
    ASSERT_TRUE(segments.contains(first));
    const QMultiMap<qreal, quiravelDataIndex> &members = segments[first];
    // Two frames at path distance 0 are both kept.
    EXPECT_EQ(members.values(0.0).size(), 2);
    EXPECT_EQ(members.value(100.0), quiravelDataIndex(3, 0, 3));
    EXPECT_EQ(members.size(), 3);
    EXPECT_EQ(segments[quiravelDataIndex(3, 0, 4)].values(), QList<quiravelDataIndex>{quiravelDataIndex(3, 0, 5)});
    EXPECT_TRUE(segments[quiravelDataIndex(3, 0, 6)].isEmpty());
    EXPECT_TRUE(segments[quiravelDataIndex(3, 0, 7)].isEmpty());
}

TEST(Partition, NonFiniteDistancesStopMergingInsteadOfLooping)
{
    const int n = 30;
    const qreal inf = std::numeric_limits<qreal>::infinity();
    const qreal nan = std::numeric_limits<qreal>::quiet_NaN();
    for (qreal bad : {inf, nan}) {
        quiravelDataPartitionDistances distances{QVector<qreal>(n, bad), QVector<qreal>(n, bad)};
        distances.toPrevious[0] = distances.toNext[n - 1] = 0.0;
        EXPECT_EQ(bounds(partitionSpans(distances)), singles(n));
    }
    // Finite pairs still merge around a frame whose volume holds a value that is not a number.
    std::vector<float> values(30, 1.0f);
    values[10] = std::nanf("");
    const HandMadeRun run(values);
    const QVector<quiravelDataSegmentSpan> spans = run.spans();
    EXPECT_EQ(spans.size(), 25);
    for (const auto &span : spans)
        EXPECT_TRUE(span.last < 10 || span.first > 10 || (span.first == 10 && span.last == 10));
}

TEST(Partition, FramesThatWereNotDeliveredLeaveZerosAndTheirNeighboursMeet)
{
    const std::vector<float> values{0, 1, 5, 9};
    QVector<const float *> volumes{&values[0], &values[1], nullptr, &values[3]};
    const quiravelDataPartitionDistances d = consecutiveDistances(volumes, 1);
    EXPECT_EQ(d.toNext, (QVector<qreal>{1, 64, 0, 0}));
    EXPECT_EQ(d.toPrevious, (QVector<qreal>{0, 1, 0, 64}));
    // And a run with no volume at all has nothing to compare.
    const quiravelDataPartitionDistances none = consecutiveDistances(QVector<const float *>(3, nullptr), 1);
    EXPECT_EQ(none.toNext, QVector<qreal>(3, 0.0));
}

TEST(Partition, RandomRunsKeepTheInvariants)
{
    std::mt19937 engine(7);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = int(engine() % 80);
        std::vector<float> values(n);
        for (float &v : values)
            v = float(engine() % 6); // small alphabet: many ties and zero steps
        const HandMadeRun run(values);
        const QVector<quiravelDataSegmentSpan> spans = run.spans();
        const int m = spans.size();
        EXPECT_GE(m, std::min(n, 4));
        EXPECT_LE(m, std::min(n, 25));
        int next = 0;
        for (const auto &span : spans) {
            ASSERT_EQ(span.first, next);
            ASSERT_GE(span.last, span.first);
            next = span.last + 1;
        }
        EXPECT_EQ(next, n);

        const quiravelDataSegments segments = partitionFrames(run.frames, run.distances());
        ASSERT_EQ(segments.size(), m);
        for (const auto &span : spans) {
            const quiravelDataIndex representative = run.frames[span.first];
            ASSERT_TRUE(segments.contains(representative));
            const QMultiMap<qreal, quiravelDataIndex> &members = segments[representative];
            EXPECT_EQ(members.size(), span.last - span.first);
            // Path distances grow along the frames of the segment.
            qreal previous = 0.0;
            for (int f = span.first + 1; f <= span.last; ++f) {
                const qreal key = members.key(run.frames[f], -1.0);
                EXPECT_GE(key, previous);
                previous = key;
            }
            EXPECT_EQ(previous, span.cost);
        }
    }
}
