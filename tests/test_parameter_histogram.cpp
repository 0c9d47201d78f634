/*
 * Checks how sampled simulation parameters become histograms, from the text that describes a
 * parameter to the bars and labels. The first tests call the parsing and binning functions
 * directly with values in memory. The later ones write a small project of numbered run folders
 * into a temporary directory, construct a histogram on it and compare its per-run values, bins and
 * labels. The files have to be on disk before the histogram is constructed, because its
 * constructor does the reading and no separate load call follows. Runs without a value appear as
 * NaN, so those lists are compared with a helper instead of plain equality.
 */
#include "data/quiravelParameterHistogram.h"
#include "support/quiravelCacheFixtures.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>

TEST(ParameterHistogram, SampledValueEntries)
{
    // An entry is four comma-separated fields: title, minimum, maximum, key. The fields are not
    // trimmed, so the space after the first comma stays in the minimum, and both ends remain text
    // at this stage.
    const quiravelSampledValue full = parseSampledValue(QStringLiteral("Density, 0.5,2,densityScale"));
    EXPECT_EQ(full.name, QStringLiteral("Density"));
    EXPECT_EQ(full.minimum, QStringLiteral(" 0.5"));
    EXPECT_EQ(full.maximum, QStringLiteral("2"));
    EXPECT_EQ(full.key, QStringLiteral("densityScale"));
    // Three fields, five fields and an empty string are all rejected as a whole: name and key come
    // back empty rather than partly filled.
    for (const char *bad : {"a,0,1", "a,0,1,k,extra", ""}) {
        const quiravelSampledValue v = parseSampledValue(QString::fromLatin1(bad));
        EXPECT_TRUE(v.name.isEmpty() && v.key.isEmpty()) << bad;
    }
}

TEST(ParameterHistogram, Binning)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One call of the binning with ten bins requested. The expected counts also fix how many bins
    // come back, since a range that cannot be divided gives a single one.
    struct Case
    {
        const char *name;
        float min, max;
        QList<float> values;
        QStringList labels; // empty: not checked
        QList<int> counts;
    };
    // Bins include their lower edge and labels are bin middles. In the first case the width is 4 /
    // 10 = 0.4, so 0.3 falls in bin 0, 0.4 in bin 1, and the first label is 0.2. The values -0.1
    // and 4.5 move to bins 0 and 9, which gives 3 at each end.
    const Case cases[] = {
        {"values outside the range count at its ends", 0, 4, {0, 0.3f, 0.4f, 3.9f, 4, 4.5f, -0.1f},
         {"0.2", "0.6", "1.0", "1.4", "1.8", "2.2", "2.6", "3.0", "3.4", "3.8"},
         {3, 1, 0, 0, 0, 0, 0, 0, 0, 3}},
        {"around zero", -1, 1, {-1, 0, 0.95f},
         {"-0.9", "-0.7", "-0.5", "-0.3", "-0.1", "0.1", "0.3", "0.5", "0.7", "0.9"},
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
        // The width is the range's, not the sum of the ends' magnitudes: ten bins of 0.15.
        {"a range away from zero", 0.5f, 2, {0.5f, 1.0f, 1.9f, 2},
         {"0.6", "0.7", "0.9", "1.0", "1.2", "1.3", "1.5", "1.6", "1.8", "1.9"},
         {1, 0, 0, 1, 0, 0, 0, 0, 0, 2}},
        {"a negative range", -3, -1, {-3, -2, -1.01f, -1},
         {"-2.9", "-2.7", "-2.5", "-2.3", "-2.1", "-1.9", "-1.7", "-1.5", "-1.3", "-1.1"},
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 2}},
        {"ends given the other way round", 2, 1, {1.5f, 1.01f}, {}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"a range of one value is one bin", 3, 3, {3, 2, 4}, {"3.0"}, {3}},
        {"a range that is not finite is one bin", 0, inf, {5, -1}, {}, {2}},
        // A width beyond the float range still makes ten bins.
        {"the widest range", -3e38f, 3e38f, {0, 3e38f}, {}, {0, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"NaN counts nowhere, infinities at the ends", 0, 1, {nan, inf, -inf, 0.5f}, {},
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
        // Middles that one decimal cannot tell apart get as many decimals as it takes.
        {"a narrow range", 0, 0.1f, {0.055f},
         {"0.01", "0.02", "0.03", "0.04", "0.05", "0.06", "0.07", "0.08", "0.09", "0.10"},
         {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        QStringList labels;
        QList<int> counts;
        binParameterValues(c.values, c.min, c.max, 10, labels, counts);
        if (!c.labels.isEmpty())
            EXPECT_EQ(labels, c.labels) << c.name;
        // Checked for the cases without expected labels too, so labels and counts can be walked
        // with one index.
        EXPECT_EQ(labels.size(), counts.size()) << c.name << ": one label per bin";
        EXPECT_EQ(counts, c.counts) << c.name;
    }
}

TEST(ParameterHistogram, EveryRunIsCountedInExactlyOneBin)
{
    // Sixteen runs over [0.5, 2]: the bars add up to sixteen, spread one or two to a bin, and
    // each value lies in the bin it is counted in.
    QList<float> values;
    // Values lie 0.1 apart and bins are 0.15 wide, so no bin can stay empty or take three. The
    // last value is the maximum itself, 2.0, and belongs to bin 9 together with 1.9.
    for (int i = 0; i < 16; ++i)
        values.append(0.5f + 1.5f * float(i) / 15.0f);
    QStringList labels;
    QList<int> counts;
    binParameterValues(values, 0.5f, 2.0f, 10, labels, counts);
    ASSERT_EQ(counts.size(), 10);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 16);
    for (int k = 0; k < 10; ++k)
        EXPECT_TRUE(counts[k] == 1 || counts[k] == 2) << "bin " << k << ": " << counts[k];
    for (float v : values) {
        // The bin a value is assigned to and the edges reported for that bin must agree, also
        // after float rounding near an edge.
        const int k = parameterBinOf(v, 0.5f, 2.0f, 10);
        EXPECT_LE(parameterBinLower(0.5f, 2.0f, 10, k), v) << v;
        // Bin 9 is left out because it includes its upper end: 2.0 is counted there and is not
        // less than 2.0.
        if (k < 9)
            EXPECT_LT(v, parameterBinLower(0.5f, 2.0f, 10, k + 1)) << v;
    }
    // The lower edge one past the last bin is the end of the range, exactly and without rounding
    // error. With no bins there is no index, hence -1. A range of one value reduces ten requested
    // bins to one, but a request for zero stays zero.
    EXPECT_EQ(parameterBinLower(0.5f, 2.0f, 10, 10), 2.0);
    EXPECT_EQ(parameterBinOf(1.0f, 0.5f, 2.0f, 0), -1);
    EXPECT_EQ(parameterBinCount(1.0f, 1.0f, 10), 1);
    EXPECT_EQ(parameterBinCount(0.0f, 1.0f, 0), 0);
}

namespace {

constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

// NaN stands for a run without a value, and equals NaN here.
::testing::AssertionResult sameValues(const QList<float> &actual, const QList<float> &expected)
{
    // The sizes are compared first, so the loop never reads past the end of the shorter list. NaN
    // differs from itself under ==, which is why it needs its own test; an unexpected NaN still
    // fails the plain comparison.
    bool bSame = actual.size() == expected.size();
    for (qsizetype i = 0; bSame && i < actual.size(); ++i)
        bSame = std::isnan(expected.at(i)) ? std::isnan(actual.at(i)) : actual.at(i) == expected.at(i);
    if (bSame)
        return ::testing::AssertionSuccess();
    QStringList texts;
    for (float f : actual)
        texts.append(QString::number(f));
    return ::testing::AssertionFailure() << "values: " << texts.join(", ").toStdString();
}

// Writes one run's file as <project>/<run>/<name>, with the extras placed inside the root element.
// The folder is made first so that the file has somewhere to go. The name is free, so a test can
// also write a file whose extension is not the expected one.
void writeRun(const QString &sProject, int iRun, const QString &sName, const QByteArray &extras)
{
    QDir().mkpath(sProject + QStringLiteral("/%1").arg(iRun));
    writeFixture(sProject + QStringLiteral("/%1").arg(iRun), sName,
                 "<?xml version=\"1.0\"?><Autodesk_Cache_File><cacheType Type=\"OneFile\"/>" + extras +
                     "</Autodesk_Cache_File>");
}

} // namespace

TEST(ParameterHistogram, BuiltFromTheProjectsRunFolders)
{
    QTemporaryDir dir;
    const QString sProject = dir.path();
    writeRun(sProject, 0, "r0.xml", "<extra>s.viscosity=0.1</extra><extra>s.viscosity=0.9</extra><extra>s.buoyancy=1</extra>");
    writeRun(sProject, 1, "r1.xml", "<extra>s.viscosityScale=0.75</extra><extra>s.viscosity=0.2</extra>");
    // No folder for run 2; run 3 still counts.
    writeRun(sProject, 3, "r3.xml", "<extra>s.viscosity=thick</extra>");
    writeRun(sProject, 4, "r4.txt", "<extra>s.viscosity=0.5</extra>");
    writeRun(sProject, 9, "r9.xml", "<extra>s.viscosity=0.5</extra>"); // beyond the samples

    // Five samples mean runs 0 to 4, which leaves out run 9. The entry with three fields and the
    // one without a name are dropped, so three keys remain. The minimum "x" of Fuel is not a
    // number and becomes 0.
    const quiravelParameterHistogram histogram(
        sProject, 5,
        {QStringLiteral("Viscosity,0,1,viscosity"), QStringLiteral("Broken,0,1"), QStringLiteral(",0,1,nameless"),
         QStringLiteral("Buoyancy,0.5,2,buoyancy"), QStringLiteral("Fuel,x,3,fuel")});
    EXPECT_EQ(histogram.binCount(), 10);
    EXPECT_EQ(histogram.attributeKeys(), QStringList({"viscosity", "buoyancy", "fuel"}));
    EXPECT_EQ(histogram.minimums(), QList<float>({0.0f, 0.5f, 0.0f}));
    EXPECT_EQ(histogram.maximums(), QList<float>({1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(histogram.titles().value("buoyancy"), QStringLiteral("Buoyancy (buoyancy)"));

    // First matching entry per file, substring keys included; not a number counts as 0; each
    // value at its run's number.
    EXPECT_TRUE(sameValues(histogram.runValues().value("viscosity"), {0.1f, 0.75f, kNone, 0.0f}));
    // The list ends at the last run that has a value, so buoyancy has one entry, not five. Fuel
    // was found in no run: it keeps its key and range above but has no values, index or counts.
    EXPECT_EQ(histogram.runValues().value("buoyancy"), QList<float>({1.0f}));
    EXPECT_FALSE(histogram.runValues().contains("fuel"));
    EXPECT_EQ(histogram.attributeIndex().value("buoyancy"), 1);
    EXPECT_FALSE(histogram.attributeIndex().contains("fuel"));
    EXPECT_FALSE(histogram.binCounts().contains("fuel"));
    // Bins are 0.1 wide: 0.0 goes to bin 0, 0.1 to bin 1 and 0.75 to bin 7, while the NaN of run 2
    // is not counted. The first middle, 0.05, needs two decimals. For buoyancy, (1.0 - 0.5) / 0.15
    // = 3.33 gives bin 3.
    EXPECT_EQ(histogram.binCounts().value("viscosity"), QList<int>({1, 1, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(histogram.binLabels().value("viscosity").first(), QStringLiteral("0.05"));
    EXPECT_EQ(histogram.binCounts().value("buoyancy"), QList<int>({0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(ParameterHistogram, AHugeSampleCountCostsOnlyTheFoldersThatExist)
{
    // Without a listing this would look for two thousand million folders.
    QTemporaryDir dir;
    writeRun(dir.path(), 0, "r0.xml", "<extra>s.viscosity=0.25</extra>");
    writeRun(dir.path(), 12, "r12.xml", "<extra>s.viscosity=0.75</extra>");
    writeRun(dir.path(), 3, "r3.xml", "<extra>s.viscosity=0.5</extra>");
    // The order is by run number; sorted as text, 12 would come before 3. The value list below is
    // as long as the highest run found requires, 13 entries, and not as long as the sample count.
    EXPECT_EQ(listRunDescriptionFiles(dir.path(), INT_MAX),
              QStringList({dir.filePath("0/r0.xml"), dir.filePath("3/r3.xml"), dir.filePath("12/r12.xml")}));
    const quiravelParameterHistogram histogram(dir.path(), INT_MAX, {QStringLiteral("Viscosity,0,1,viscosity")});
    EXPECT_TRUE(sameValues(histogram.runValues().value("viscosity"),
                           {0.25f, kNone, kNone, 0.5f, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, 0.75f}));
}

TEST(ParameterHistogram, EmptyProject)
{
    QTemporaryDir dir;
    // An empty entry adds no parameter, and a project without run folders is valid input that
    // gives empty results.
    const quiravelParameterHistogram histogram(dir.path(), 3, {QString()});
    EXPECT_TRUE(histogram.attributeKeys().isEmpty());
    EXPECT_TRUE(histogram.runValues().isEmpty());
    EXPECT_TRUE(histogram.binCounts().isEmpty());
}

// Run 0 has its own description file and takes its value from there; the runs that hold only
// frames are looked up in runs.csv by run number.
TEST(ParameterHistogram, RunsOfOpenVdbFramesTakeTheirValuesFromTheRunTable)
{
    QTemporaryDir dir;
    const QString sProject = dir.path();
    writeRun(sProject, 0, "r0.xml", "<extra>s.viscosity=0.1</extra>");
    // Frames only: the content does not matter here, the names do.
    for (int r : {1, 2, 3}) {
        QDir().mkpath(dir.filePath(QString::number(r)));
        writeFixture(dir.filePath(QString::number(r)), "d.1.vdb", "");
    }
    writeFixture(sProject, "runs.csv", "run,viscosity\n1,0.7\n3,oops\n");
    const QStringList sampled = {QStringLiteral("Viscosity,0,1,viscosity"), QStringLiteral("Buoyancy,0.5,2,buoyancy")};

    // The capture has to exist before the histogram, since the messages are written while the
    // constructor reads the table.
    quiravelLogCapture log;
    const quiravelParameterHistogram histogram(sProject, 4, sampled);
    EXPECT_EQ(histogram.runValues().value("viscosity"), QList<float>({0.1f, 0.7f}));
    EXPECT_FALSE(histogram.runValues().contains("buoyancy"));
    const QString sTable = dir.filePath("runs.csv");
    for (const QString &sLine : {QStringLiteral("RUN TABLE: %1: no column \"buoyancy\"").arg(sTable),
                                 QStringLiteral("RUN TABLE: %1: no row for run 2").arg(sTable),
                                 QStringLiteral("RUN TABLE: %1 line 3: viscosity of run 3 is \"oops\"").arg(sTable)})
        EXPECT_TRUE(log.contains(sLine)) << sLine.toStdString() << "\n" << log.lines().join('\n').toStdString();

    // Without the table only run 0 still has a value, and the absent file is reported instead of
    // making the construction fail.
    QFile::remove(sTable);
    quiravelLogCapture missing;
    const quiravelParameterHistogram without(sProject, 4, sampled);
    EXPECT_EQ(without.runValues().value("viscosity"), QList<float>({0.1f}));
    EXPECT_TRUE(missing.contains(QStringLiteral("RUN TABLE MISSING: %1").arg(sTable)));
}

TEST(ParameterHistogram, ARunWithoutAValueLeavesTheOthersAtTheirRunNumbers)
{
    // The plots mark, and the parameter space places, run r by entry r: a gap in the run table
    // must not hand run 3's value to run 2.
    QTemporaryDir dir;
    for (int r : {0, 1, 2, 3}) {
        QDir().mkpath(dir.filePath(QString::number(r)));
        writeFixture(dir.filePath(QString::number(r)), "d.1.vdb", "");
    }
    writeFixture(dir.path(), "runs.csv", "run,viscosity,buoyancy\n0,0.05,1.0\n1,,1.5\n3,0.95,1.9\n");
    quiravelLogCapture log;
    const quiravelParameterHistogram histogram(
        dir.path(), 4, {QStringLiteral("Viscosity,0,1,viscosity"), QStringLiteral("Buoyancy,0.5,2,buoyancy")});
    // Run 1 has an empty viscosity cell and run 2 has no row, so both are NaN and 0.95 stays at
    // index 3. Cells are read independently: run 1 still gives its buoyancy of 1.5.
    EXPECT_TRUE(sameValues(histogram.runValues().value("viscosity"), {0.05f, kNone, kNone, 0.95f}));
    EXPECT_TRUE(sameValues(histogram.runValues().value("buoyancy"), {1.0f, 1.5f, kNone, 1.9f}));
    // Each run that gives a value is counted once.
    const QList<int> counts = histogram.binCounts().value("viscosity");
    // Of the four entries only 0.05 and 0.95 are counted, in the first and the last bin; the NaN
    // entries that hold the places of runs 1 and 2 add nothing.
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 2);
    EXPECT_EQ(counts.first(), 1);
    EXPECT_EQ(counts.last(), 1);
}
