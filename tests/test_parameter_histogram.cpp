#include "data/quiravelParameterHistogram.h"
#include "support/quiravelCacheFixtures.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <climits>

TEST(ParameterHistogram, SampledValueEntries)
{
    const quiravelSampledValue full = parseSampledValue(QStringLiteral("Density, 0.5,2,densityScale"));
    EXPECT_EQ(full.name, QStringLiteral("Density"));
    EXPECT_EQ(full.minimum, QStringLiteral(" 0.5"));
    EXPECT_EQ(full.maximum, QStringLiteral("2"));
    EXPECT_EQ(full.key, QStringLiteral("densityScale"));
    for (const char *bad : {"a,0,1", "a,0,1,k,extra", ""}) {
        const quiravelSampledValue v = parseSampledValue(QString::fromLatin1(bad));
        EXPECT_TRUE(v.name.isEmpty() && v.key.isEmpty()) << bad;
    }
}

TEST(ParameterHistogram, Binning)
{
    struct Case
    {
        float min, max;
        QList<float> values;
        QStringList labels;
        QList<int> counts;
    };
    const Case cases[] = {
        {0, 4, {0, 0.3f, 0.4f, 3.9f, 4, 4.5f, -0.1f},
         {"0.2", "0.6", "1.0", "1.4", "1.8", "2.2", "2.6", "3.0", "3.4", "3.8"},
         {2, 1, 0, 0, 0, 0, 0, 0, 0, 2}},
        {-1, 1, {-1, 0, 0.95f},
         {"-0.9", "-0.7", "-0.5", "-0.3", "-0.1", "0.1", "0.3", "0.5", "0.7", "0.9"},
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
        // Width 0.25 from 0.5: six edges reach 2, six bins; the counters stay ten.
        {0.5f, 2, {0.5f, 1.9f, 2}, {"0.6", "0.9", "1.1", "1.4", "1.6", "1.9"}, {1, 0, 0, 0, 0, 2, 0, 0, 0, 0}},
        {3, 3, {3}, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, 1, {1.5f}, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Labels that round alike are listed once.
        {0, 0.1f, {0.05f}, {"0.0", "0.1"}, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        QStringList labels;
        QList<int> counts;
        binParameterValues(c.values, c.min, c.max, 10, labels, counts);
        EXPECT_EQ(labels, c.labels) << c.min << ".." << c.max;
        EXPECT_EQ(counts, c.counts) << c.min << ".." << c.max;
    }
}

namespace {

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

    const quiravelParameterHistogram histogram(
        sProject, 5,
        {QStringLiteral("Viscosity,0,1,viscosity"), QStringLiteral("Broken,0,1"), QStringLiteral(",0,1,nameless"),
         QStringLiteral("Buoyancy,0.5,2,buoyancy"), QStringLiteral("Fuel,x,3,fuel")});
    EXPECT_EQ(histogram.binCount(), 10);
    EXPECT_EQ(histogram.attributeKeys(), QStringList({"viscosity", "buoyancy", "fuel"}));
    EXPECT_EQ(histogram.minimums(), QList<float>({0.0f, 0.5f, 0.0f}));
    EXPECT_EQ(histogram.maximums(), QList<float>({1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(histogram.titles().value("buoyancy"), QStringLiteral("Buoyancy (buoyancy)"));

    // First matching entry per file, substring keys included; not a number counts as 0.
    EXPECT_EQ(histogram.runValues().value("viscosity"), QList<float>({0.1f, 0.75f, 0.0f}));
    EXPECT_EQ(histogram.runValues().value("buoyancy"), QList<float>({1.0f}));
    EXPECT_FALSE(histogram.runValues().contains("fuel"));
    EXPECT_EQ(histogram.attributeIndex().value("buoyancy"), 1);
    EXPECT_FALSE(histogram.attributeIndex().contains("fuel"));
    EXPECT_FALSE(histogram.binCounts().contains("fuel"));
    EXPECT_EQ(histogram.binCounts().value("viscosity"), QList<int>({1, 1, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(histogram.binLabels().value("viscosity").first(), QStringLiteral("0.1"));
    EXPECT_EQ(histogram.binCounts().value("buoyancy"), QList<int>({0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ParameterHistogram, AHugeSampleCountCostsOnlyTheFoldersThatExist)
{
    // Without a listing this would look for two thousand million folders.
    QTemporaryDir dir;
    writeRun(dir.path(), 0, "r0.xml", "<extra>s.viscosity=0.25</extra>");
    writeRun(dir.path(), 12, "r12.xml", "<extra>s.viscosity=0.75</extra>");
    writeRun(dir.path(), 3, "r3.xml", "<extra>s.viscosity=0.5</extra>");
    EXPECT_EQ(listRunDescriptionFiles(dir.path(), INT_MAX),
              QStringList({dir.filePath("0/r0.xml"), dir.filePath("3/r3.xml"), dir.filePath("12/r12.xml")}));
    const quiravelParameterHistogram histogram(dir.path(), INT_MAX, {QStringLiteral("Viscosity,0,1,viscosity")});
    EXPECT_EQ(histogram.runValues().value("viscosity"), QList<float>({0.25f, 0.5f, 0.75f}));
}

TEST(ParameterHistogram, EmptyProject)
{
    QTemporaryDir dir;
    const quiravelParameterHistogram histogram(dir.path(), 3, {QString()});
    EXPECT_TRUE(histogram.attributeKeys().isEmpty());
    EXPECT_TRUE(histogram.runValues().isEmpty());
    EXPECT_TRUE(histogram.binCounts().isEmpty());
}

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

    quiravelLogCapture log;
    const quiravelParameterHistogram histogram(sProject, 4, sampled);
    EXPECT_EQ(histogram.runValues().value("viscosity"), QList<float>({0.1f, 0.7f}));
    EXPECT_FALSE(histogram.runValues().contains("buoyancy"));
    const QString sTable = dir.filePath("runs.csv");
    for (const QString &sLine : {QStringLiteral("RUN TABLE: %1: no column \"buoyancy\"").arg(sTable),
                                 QStringLiteral("RUN TABLE: %1: no row for run 2").arg(sTable),
                                 QStringLiteral("RUN TABLE: %1 line 3: viscosity of run 3 is \"oops\"").arg(sTable)})
        EXPECT_TRUE(log.contains(sLine)) << sLine.toStdString() << "\n" << log.lines().join('\n').toStdString();

    QFile::remove(sTable);
    quiravelLogCapture missing;
    const quiravelParameterHistogram without(sProject, 4, sampled);
    EXPECT_EQ(without.runValues().value("viscosity"), QList<float>({0.1f}));
    EXPECT_TRUE(missing.contains(QStringLiteral("RUN TABLE MISSING: %1").arg(sTable)));
}
