/*
 * Checks the steps that turn representatives and their distances into input for clustering:
 * weighting pairs of one run, filling the neighbour tables, recording segments, and deriving
 * minimum count and radius. Most expectations are small enough to work out by hand, and many cases
 * feed in unknown, NaN, zero or repeated values. The neighbour table is tested on its own too,
 * since its order and its inclusive radius decide what generateItems and neighbours return. The
 * last tests hold the memory estimates and the memory budget to bounds, for which one of them
 * changes the process's environment and address space limit for a moment.
 */
#include "data/quiravelDataClassifierItem.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataDistance.h"
#include "support/analysisSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <limits>

namespace {

// The arguments are run, channel and frame. A and B share run 0 and lie two frames apart; C and D
// belong to other runs.
const quiravelDataIndex A(0, 0, 1), B(0, 0, 3), C(1, 0, 1), D(2, 0, 7);

} // namespace

// One pair and the distance expected for it when the unweighted distance is 10.
struct WeightCase
{
    quiravelDataIndex a, b;
    qreal expected;
};

class SameRunWeighting : public ::testing::TestWithParam<WeightCase>
{
};

// Within one run the distance is multiplied by 1 + sqrt(frame gap); between runs it is left as it
// is.
TEST_P(SameRunWeighting, PushesFramesOfOneRunApart)
{
    EXPECT_DOUBLE_EQ(weightedDistance(GetParam().a, GetParam().b, 10.0), GetParam().expected);
}

// The swapped pair shows that the order of the arguments does not matter. Frames 0 and 9 give 10 *
// (1 + 3) = 40 although their channels differ, and frames -1 and 3 give 10 * (1 + 2) = 30.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SameRunWeighting,
    ::testing::Values(WeightCase{A, B, 10.0 * (1.0 + std::sqrt(2.0))}, // two frames apart
                      WeightCase{B, A, 10.0 * (1.0 + std::sqrt(2.0))},
                      WeightCase{A, C, 10.0},                         // other run
                      WeightCase{A, quiravelDataIndex(0, 0, 1), 10.0}, // same frame: factor 1
                      // channels are not compared
                      WeightCase{quiravelDataIndex(0, 1, 0), quiravelDataIndex(0, 2, 9), 40.0},
                      // frame fields are signed
                      WeightCase{quiravelDataIndex(5, 0, -1), quiravelDataIndex(5, 0, 3), 30.0}));

TEST(GenerateItems, EntersWeightedPairsAndTheirStatistics)
{
    // Four representatives of different runs, two pairs never computed: 1, 2, 3, 10.
    const QList<quiravelDataIndex> indices{quiravelDataIndex(0, 0, 0), quiravelDataIndex(1, 0, 0),
                                           quiravelDataIndex(2, 0, 0), quiravelDataIndex(3, 0, 0)};
    // All four runs differ, so no weight applies. Pairs 0-3 and 1-3 are not listed and stay
    // unknown. The known distances sort to 1, 2, 3, 10, and an even count takes the mean of the
    // middle two, 2.5.
    const QVector<qreal> distances = distanceTable(4, {{0, 1, 10.0}, {0, 2, 1.0}, {1, 2, 3.0}, {2, 3, 2.0}});
    quiravelDataClassifierItems items;
    const quiravelDataDistanceStatistics s = generateItems(items, indices, distances);
    // A pair counts once here, although it is entered in the tables of both its items.
    EXPECT_EQ(s.count, 4);
    EXPECT_EQ(s.median, 2.5);
    EXPECT_EQ(s.minimum, 1.0);
    EXPECT_EQ(s.maximum, 10.0);

    ASSERT_EQ(items.size(), 4);
    const quiravelDataClassifierItem &item = items[indices[2]];
    EXPECT_EQ(item.neighbourDistance.size(), 3);
    EXPECT_EQ(item.neighbourDistance.value(indices[1]), 3.0);
    // The neighbours come in order of distance, 1, 2 and 3, not in order of index.
    EXPECT_EQ(item.neighbourDistance.indices(), (QList<quiravelDataIndex>{indices[0], indices[3], indices[1]}));
    // An unknown pair leaves no entry at all, rather than one with a placeholder distance.
    EXPECT_FALSE(items[indices[3]].neighbourDistance.contains(indices[0]));
    EXPECT_TRUE(items[indices[0]].memberDistance.isEmpty());
}

TEST(GenerateItems, OddCountMedianAndSameRunWeighting)
{
    const QList<quiravelDataIndex> indices{A, B, C};
    // About 24.14, the weighted form of the raw 10 between A and B. The sorted distances are 1,
    // 24.14 and 30, so the median shows that statistics are taken after weighting; before it, the
    // median would be 10.
    const qreal w = 10.0 * (1.0 + std::sqrt(2.0));
    quiravelDataClassifierItems items;
    const quiravelDataDistanceStatistics s =
        generateItems(items, indices, distanceTable(3, {{0, 1, 10.0}, {0, 2, 1.0}, {1, 2, 30.0}}));
    EXPECT_DOUBLE_EQ(items[A].neighbourDistance.value(B), w);
    EXPECT_EQ(items[A].neighbourDistance.value(C), 1.0);
    EXPECT_DOUBLE_EQ(s.median, w);
    EXPECT_EQ(s.maximum, 30.0);
}

TEST(GenerateItems, NothingKnownGivesZeroStatisticsAndEmptyItems)
{
    const qreal nan = std::numeric_limits<qreal>::quiet_NaN();
    struct Case
    {
        QList<quiravelDataIndex> indices;
        QVector<qreal> distances;
    };
    // Covers an empty list, a single representative, and pairs that are unknown, NaN or absent
    // from the matrix.
    const Case cases[] = {
        {{}, {}},
        {{A}, {quiravelDistanceUnknown}},
        {{A, C}, distanceTable(2, {})},
        {{A, C}, {quiravelDistanceUnknown, nan, nan, quiravelDistanceUnknown}},
        {{A, C, D}, {}}, // a matrix shorter than the list is not read past its end
    };
    for (const Case &c : cases) {
        quiravelDataClassifierItems items;
        const quiravelDataDistanceStatistics s = generateItems(items, c.indices, c.distances);
        EXPECT_EQ(s.count, 0);
        EXPECT_EQ(s.median, 0.0);
        EXPECT_EQ(s.minimum, 0.0);
        EXPECT_EQ(s.maximum, 0.0);
        // An item is still created for each index, so later steps find an entry even for a
        // representative without neighbours.
        EXPECT_EQ(items.size(), c.indices.size());
        for (const quiravelDataClassifierItem &item : items)
            EXPECT_EQ(item, quiravelDataClassifierItem());
    }
}

TEST(GenerateItems, KeepsMemberTablesAndFirstDistances)
{
    quiravelDataClassifierItems items;
    items[A].memberDistance.insert(quiravelDataIndex(0, 0, 2), 0.5);
    // A distance entered beforehand wins over the matrix. Only the direction from C to A was
    // missing, so only that one takes the new value 1.0.
    items[A].neighbourDistance.insert(C, 99.0);
    generateItems(items, {A, C}, distanceTable(2, {{0, 1, 1.0}}));
    EXPECT_EQ(items[A].memberDistance.size(), 1);
    EXPECT_EQ(items[A].neighbourDistance.value(C), 99.0);
    EXPECT_EQ(items[C].neighbourDistance.value(A), 1.0);
}

TEST(ClassifierItem, NeighboursWithinRadiusIncludeTheRadius)
{
    quiravelDataClassifierItem item;
    item.neighbourDistance.insert(A, 2.0);
    item.neighbourDistance.insert(B, 1.0);
    item.neighbourDistance.insert(C, 2.0);
    item.neighbourDistance.insert(D, 2.5);
    const auto within = item.neighbours(2.0);
    ASSERT_EQ(within.size(), 3);
    EXPECT_EQ(within[0], qMakePair(1.0, B));
    // A and C are tied at 2.0, so only their distance is checked here, not which of them comes
    // first.
    EXPECT_EQ(within[1].first, 2.0);
    EXPECT_EQ(within[2].first, 2.0);
    EXPECT_TRUE(item.neighbours(0.5).isEmpty());
}

TEST(AddSegments, RecordsParentsRepresentativesAndMembers)
{
    quiravelDataSegments segments;
    // A segment is keyed by its representative and maps distances to the other frames in it.
    segments[quiravelDataIndex(4, 0, 0)] =
        QMultiMap<qreal, quiravelDataIndex>{{0.0, quiravelDataIndex(4, 0, 1)}, {3.0, quiravelDataIndex(4, 0, 2)}};
    segments[quiravelDataIndex(4, 0, 3)];
    quiravelDataClassifierItems items;
    quiravelDataClassifierParents parents;
    QList<quiravelDataIndex> indices;
    addSegments(items, parents, indices, segments);
    EXPECT_EQ(indices, (QList<quiravelDataIndex>{quiravelDataIndex(4, 0, 0), quiravelDataIndex(4, 0, 3)}));
    // Representatives count as well, each being its own parent: frames 0 and 3 as representatives,
    // 1 and 2 as members.
    EXPECT_EQ(parents.size(), 4);
    EXPECT_EQ(parents.value(quiravelDataIndex(4, 0, 2)), quiravelDataIndex(4, 0, 0));
    EXPECT_EQ(parents.value(quiravelDataIndex(4, 0, 3)), quiravelDataIndex(4, 0, 3));
    EXPECT_EQ(items[quiravelDataIndex(4, 0, 0)].memberDistance.value(quiravelDataIndex(4, 0, 2)), 3.0);
    EXPECT_EQ(items[quiravelDataIndex(4, 0, 0)].membersByDistance.size(), 2);
    // A segment of one frame adds its representative and nothing to the member tables.
    EXPECT_FALSE(items.contains(quiravelDataIndex(4, 0, 3)));
}

// Ensemble size and factor with the minimum count they should give.
struct CountCase
{
    int runs, frames;
    qreal factor;
    int expected;
};

class MinimumCount : public ::testing::TestWithParam<CountCase>
{
};

TEST_P(MinimumCount, RoundsLogarithmsAndTruncates)
{
    const CountCase &c = GetParam();
    EXPECT_EQ(minimumCount(c.runs, c.frames, c.factor), c.expected);
}

// The last two cases guard the conversion to int: a product too large for it stops at the maximum,
// and NaN gives 0.
INSTANTIATE_TEST_SUITE_P(
    Ensembles, MinimumCount,
    ::testing::Values(CountCase{32, 100, 1.0, 15},   // trunc(3.97) * trunc(5.1)
                      CountCase{32, 100, 0.5, 7},    // 7.5 truncated
                      CountCase{2, 3, 1.0, 1},       // trunc(1.19) * trunc(1.6)
                      CountCase{1, 100, 5.0, 0},     // ln 1 = 0: every representative is a core point
                      CountCase{32, 1, 1.0, 0},      // one time step
                      CountCase{32, 0, 1.0, 0},      // one frame: ln 0 has no value
                      CountCase{0, 100, 1.0, 0},     // no runs
                      CountCase{32, 100, 1e300, std::numeric_limits<int>::max()},
                      CountCase{32, 100, std::numeric_limits<qreal>::quiet_NaN(), 0}));

TEST(ClusteringParameters, FramesSuggestedSizeRadiusAndRatios)
{
    // Counts whole steps between the ends, not the frames themselves: 2500 / 250 = 10, and (2600 -
    // 250) / 250 = 9.4 is cut to 9. A step of 0 gives 0 instead of a division.
    EXPECT_EQ(ensembleFrameCount(0, 2500, 250), 10);
    EXPECT_EQ(ensembleFrameCount(250, 2600, 250), 9);
    EXPECT_EQ(ensembleFrameCount(0, 2500, 0), 0);
    // Runs times frames over the minimum count for factor 1, here 3200 / 15.
    EXPECT_DOUBLE_EQ(suggestedMinimumSize(32, 100), 3200.0 / 15.0);
    EXPECT_EQ(suggestedMinimumSize(1, 100), 0.0); // the denominator is 0
    EXPECT_EQ(suggestedMinimumSize(32, 0), 0.0);
    EXPECT_EQ(clusterRadius(1.5, 4.0), 6.0);
    EXPECT_EQ(distanceRatio(10.0, 2.5), 4.0);
    // A reference of 0 gives the neutral ratio 1, whatever the first argument is.
    EXPECT_EQ(distanceRatio(0.0, 0.0), 1.0);
    EXPECT_EQ(distanceRatio(7.0, 0.0), 1.0);
}

// The one table of an item's neighbours: distance order as a multi-map would keep it (equal
// distances latest entered first), look-ups by index, and the count within a radius.
TEST(NeighbourTable, KeepsMultiMapOrderAndFindsByIndex)
{
    const quiravelDataIndex E(0, 0, 9), F(3, 0, 0);
    quiravelDataNeighbourTable table;
    // Three entries share the distance 2.0 and go in as C, D, E, so they must come out as E, D, C.
    const struct {
        quiravelDataIndex index;
        qreal distance;
        bool entered;
    } inserts[] = {
        {C, 2.0, true}, {B, 1.0, true}, {D, 2.0, true}, {A, 2.5, true},
        {E, 2.0, true}, {D, 0.5, false}, // known: keeps its first distance
        {F, std::numeric_limits<qreal>::quiet_NaN(), false},
    };
    for (const auto &insert : inserts)
        EXPECT_EQ(table.insert(insert.index, insert.distance), insert.entered) << insert.index.value();
    EXPECT_EQ(table.indices(), (QList<quiravelDataIndex>{B, E, D, C, A}));
    EXPECT_EQ(table.value(D), 2.0);
    EXPECT_EQ(table.value(F, -1.0), -1.0);
    EXPECT_FALSE(table.contains(F));
    QList<quiravelDataIndex> byIndex;
    // positionByIndex turns a rank in index order into a position in distance order, which indexAt
    // then resolves. The result is sorted by run first and then by frame.
    for (qsizetype i = 0; i < table.size(); ++i)
        byIndex.append(table.indexAt(table.positionByIndex(i)));
    EXPECT_EQ(byIndex, (QList<quiravelDataIndex>{A, B, E, C, D}));

    // The radius itself is included: 2.0 counts B and the three ties. NaN counts nothing.
    const struct {
        qreal radius;
        qsizetype count;
    } radii[] = {{0.5, 0}, {1.0, 1}, {2.0, 4}, {3.0, 5}, {std::numeric_limits<qreal>::infinity(), 5},
                 {std::numeric_limits<qreal>::quiet_NaN(), 0}};
    for (const auto &r : radii)
        EXPECT_EQ(table.countWithin(r.radius), r.count) << r.radius;

    using Entry = quiravelDataNeighbourTable::Entry;
    // Entries already in table order must give a table equal to the one built by single inserts.
    quiravelDataNeighbourTable built;
    EXPECT_TRUE(quiravelDataNeighbourTable::fromEntries({{1.0, B, 0}, {2.0, E, 0}, {2.0, D, 0}, {2.0, C, 0}, {2.5, A, 0}},
                                                        false, built));
    EXPECT_EQ(built, table);
    // A repeated index is refused. The output still held five entries from the call above, so the
    // check after this one shows that a refusal empties it.
    EXPECT_FALSE(quiravelDataNeighbourTable::fromEntries(QVector<Entry>{{1.0, B, 0}, {2.0, B, 0}}, false, built));
    EXPECT_TRUE(built.isEmpty());
    EXPECT_FALSE(quiravelDataNeighbourTable::fromEntries(
        QVector<Entry>{{std::numeric_limits<qreal>::quiet_NaN(), B, 0}}, false, built));
}

TEST(NeighbourTable, MemoryEstimates)
{
    EXPECT_EQ(quiravelDataNeighbourTable::bytesFor(1000), 16000);
    // About 2.28 * 10^9 bytes, more than a 32-bit int can hold, so the product has to be formed in
    // 64 bits.
    EXPECT_EQ(distanceMatrixBytes(16896), qint64(16896) * 16896 * 8);
    // Both directions of every pair at 16 bytes, and a few hundred bytes an item.
    const qint64 n = 16896;
    EXPECT_GE(neighbourTablesBytes(n), 16 * n * (n - 1));
    EXPECT_LE(neighbourTablesBytes(n), 16 * n * (n - 1) + 1024 * n);
    // With a single item there are no pairs, which leaves only the fixed cost of the item.
    EXPECT_LE(neighbourTablesBytes(1), 1024);
}

// QUIRAVEL_ANALYSIS_MB when set; otherwise the available memory, and no more than the address
// space left under the process's limit.
TEST(AnalysisMemoryBudget, FollowsTheSeamOrWhatTheMachineAllows)
{
    // Sets the variable for one scope and removes it at the end, also when an assertion leaves the
    // test early. It does not bring back a value set before the test.
    struct Seam
    {
        explicit Seam(const char *pValue) { qputenv("QUIRAVEL_ANALYSIS_MB", pValue); }
        ~Seam() { qunsetenv("QUIRAVEL_ANALYSIS_MB"); }
    };
    {
        Seam seam("5");
        EXPECT_EQ(analysisMemoryBudget(), 5 * 1024 * 1024);
    }
    {
        // Zero is a valid setting and gives a budget of 0; it does not fall back to the machine's
        // memory.
        Seam seam("0");
        EXPECT_EQ(analysisMemoryBudget(), 0);
    }
    // Read outside the scopes above, when the variable is no longer set, so this is the machine's
    // own figure.
    const qint64 iDefault = analysisMemoryBudget();
    {
        // Text that is not a number is ignored, which leaves a positive default.
        Seam seam("many");
        EXPECT_GT(analysisMemoryBudget(), 0);
    }
    EXPECT_GT(iDefault, 0);

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    QFile status(QStringLiteral("/proc/self/status"));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    // Stays -1 if no VmSize line is found, and the assertion below then stops the test before a
    // limit is derived from it. The kernel reports the size in kB, hence the factor 1024.
    qint64 iUsed = -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            iUsed = line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    ASSERT_GT(iUsed, 0);
    const qint64 iHeadroom = qint64(256) << 20;
    rlimit tight = old;
    // The limit covers the whole address space, so the part already in use is added to leave 256
    // MiB free.
    tight.rlim_cur = rlim_t(iUsed + iHeadroom);
    if (old.rlim_max != RLIM_INFINITY && tight.rlim_cur > old.rlim_max)
        GTEST_SKIP() << "the hard limit is lower";
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const qint64 iLimited = analysisMemoryBudget();
    // Restored before the results are checked, so that neither a failure message nor a later test
    // has to allocate under the tight limit.
    setrlimit(RLIMIT_AS, &old);
    EXPECT_LE(iLimited, iHeadroom);
    // The lower bound is loose because the process may map a little more memory between reading
    // its size and asking for the budget.
    EXPECT_GT(iLimited, iHeadroom / 2);
}
