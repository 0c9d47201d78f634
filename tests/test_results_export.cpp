// The export of an analysis: the CSV tables, the .npy matrix and the summary over small hand-made
// results, and the export of a real analysis read back against the stored results.

#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelParameterHistogram.h"
#include "data/quiravelResultsExport.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

// RFC 4180 as Python's csv module reads it: quoted fields may hold commas, quotes (doubled) and
// line breaks.
QList<QStringList> parseCsv(const QByteArray &data)
{
    // Decoding first lets the loop walk characters, not bytes. Two flags carry the state: bQuoted
    // is set between the quotes of a field, and bFieldStarted decides whether a quote may still
    // open one.
    const QString text = QString::fromUtf8(data);
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool bQuoted = false;
    bool bFieldStarted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (bQuoted) {
            // The doubled quote has to be tested before the closing one, and ++i skips its second
            // half. In "say ""hi""" the last three quotes therefore read as one literal quote and
            // then the end of the field.
            if (c == QLatin1Char('"') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                bQuoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"') && !bFieldStarted) {
            // bFieldStarted stays set after the closing quote, so a further quote in the same
            // field is taken as text and does not open it again.
            bQuoted = bFieldStarted = true;
        } else if (c == QLatin1Char(',')) {
            row.append(field);
            field.clear();
            bFieldStarted = false;
        } else if (c == QLatin1Char('\n')) {
            // Only a line feed ends a row. A carriage return outside quotes would stay in the
            // field and show up as a mismatch in the comparisons.
            row.append(field);
            rows.append(row);
            row.clear();
            field.clear();
            bFieldStarted = false;
        } else {
            field += c;
            bFieldStarted = true;
        }
    }
    EXPECT_FALSE(bQuoted) << "an unterminated quote";
    // Rows are appended at their line feed, so a last line without one is missing from the result
    // and is reported here. Empty input gives no rows and passes both checks.
    EXPECT_TRUE(row.isEmpty() && field.isEmpty()) << "a last line without its line feed";
    return rows;
}

QByteArray readFile(const QString &strPath)
{
    // A file that cannot be opened reads as empty, which parseCsv turns into no rows and readNpy
    // reports as too short. The callers' size checks then fail.
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The header dictionary and data of a version 1.0 .npy file.
struct Npy
{
    // The text between the ten-byte prefix and the data, with its padding and closing line feed.
    QByteArray header;
    QVector<double> data;
    // Stays 0 when the bytes are too few to hold a prefix.
    qsizetype dataOffset = 0;
};

Npy readNpy(const QByteArray &bytes)
{
    Npy npy;
    // An ASSERT cannot be used in a function that returns a value, so the expectation records the
    // failure and the return below keeps the reads at offsets 6 to 9 inside the array.
    EXPECT_GE(bytes.size(), 10);
    if (bytes.size() < 10)
        return npy;
    EXPECT_EQ(bytes.left(6), QByteArray("\x93NUMPY", 6));
    EXPECT_EQ(int(bytes.at(6)), 1);
    EXPECT_EQ(int(bytes.at(7)), 0);
    // The prefix is 6 bytes of magic, 2 of version and 2 of header length, hence the offsets 8 and
    // 10. A header length of 118 puts the data at 128.
    const int iLength = qFromLittleEndian<quint16>(bytes.constData() + 8);
    npy.header = bytes.mid(10, iLength);
    npy.dataOffset = 10 + iLength;
    const qsizetype iBytes = bytes.size() - npy.dataOffset;
    EXPECT_EQ(iBytes % 8, 0);
    // Decoded as little-endian whatever the machine's own order, as '<f8' says. A trailing piece
    // shorter than 8 bytes is not read, and a header length beyond the end of the file makes
    // iBytes negative, so that the loop does not run.
    for (qsizetype i = 0; i + 8 <= iBytes; i += 8)
        npy.data.append(qFromLittleEndian<double>(bytes.constData() + npy.dataOffset + i));
    return npy;
}

// Two runs ("0" and "3") of four frames: run 0 in two segments (frames 0-1 and 2-3), run 1 in
// one (frames 0-3, frame 2 never analysed). The segment at run 0 frame 2 is noise.
quiravelExportInput sampleInput()
{
    quiravelExportInput input;
    // The comma and the quotes give the summary something to escape; its test reads the name back.
    input.project = QStringLiteral("sample, \"quoted\"");
    input.program = QStringLiteral("test");
    input.version = QStringLiteral("0.1");
    // Run 3 has a viscosity but no buoyancy.
    input.runs = {{0, "0", 250, 1000, 250, {{"viscosity", 0.5}, {"buoyancy", 1.5}}},
                  {3, "3", 250, 1000, 250, {{"viscosity", 0.25}}}};
    // Four windows: (1000 - 250) / 250 + 1.
    input.startTime = 250;
    input.endTime = 1000;
    input.timeStep = 250;
    // The first number is the run's position in the list above, not its run number: r11 is frame 1
    // of the run numbered 3.
    const quiravelDataIndex r00(0, 0, 0), r02(0, 0, 2), r11(1, 0, 1);
    input.indices = {r00, r02, r11};
    // A 3 by 3 matrix, row by row, in the order of the indices. DBL_MAX stands on the diagonal and
    // also for the pair r02 and r11, so the export has to tell the two apart: 0 for the first,
    // infinity for the second.
    input.distances = {DBL_MAX, 4.0, 9.0, 4.0, DBL_MAX, DBL_MAX, 9.0, DBL_MAX, DBL_MAX};
    // Each pair gives an analysed frame and the representative of its segment; a representative is
    // its own parent. Frame 2 of the second run has no pair, which leaves 7 analysed frames out of
    // 8.
    input.parents = {{r00, r00}, {quiravelDataIndex(0, 0, 1), r00}, {r02, r02}, {quiravelDataIndex(0, 0, 3), r02},
                     {quiravelDataIndex(1, 0, 0), r11}, {r11, r11}, {quiravelDataIndex(1, 0, 3), r11}};
    // Takes the frames of the segments of r00 and r11. Those of r02 are left out, and that alone
    // makes them noise.
    quiravelDataCluster cluster(0);
    for (const quiravelDataIndex &index : {r00, quiravelDataIndex(0, 0, 1), r11, quiravelDataIndex(1, 0, 0),
                                           quiravelDataIndex(1, 0, 3)})
        cluster.add(index);
    // Not the first member added, so that the medoid columns cannot be right by accident.
    cluster.setRepresentative(r11);
    cluster.setMeanDistance(2.5);
    input.clusters = {cluster};
    input.parameterKeys = {"viscosity", "buoyancy"};
    input.stepTimes = {{"load", 3}, {"partition", 40}};
    return input;
}

} // namespace

TEST(ResultsExport, CsvFieldsAreQuotedOnlyWhereAReaderNeedsIt)
{
    const struct {
        const char *pValue;
        const char *pField;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {" padded", "\" padded\""},
        {"inner space", "inner space"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(csvField(QString::fromUtf8(c.pValue)), QString::fromUtf8(c.pField)) << c.pValue;
        // What is written reads back as it was.
        EXPECT_EQ(parseCsv(csvText({{QString::fromUtf8(c.pValue), "x"}})),
                  (QList<QStringList>{{QString::fromUtf8(c.pValue), "x"}}))
            << c.pValue;
    }
}

TEST(ResultsExport, NpyFileIsVersionOneWithAlignedDataInCOrder)
{
    // 0 gives a header without data. The digits of the shape change the length of the dictionary,
    // so the padding has to follow: 200 needs two digits more per dimension than 1.
    for (const int n : {0, 1, 3, 200}) {
        QVector<double> values;
        // Steps of 0.5 are exact in binary and no two values are equal, so the comparison below
        // needs no tolerance and notices a swapped pair.
        for (int i = 0; i < n * n; ++i)
            values.append(i * 0.5 - 3.0);
        const QByteArray bytes = npyMatrix(values, n, n);
        const Npy npy = readNpy(bytes);
        // For n = 1 the dictionary has 59 characters; with the prefix of 10 and the line feed that
        // makes 70, so padding has to carry the data to 128 at least.
        EXPECT_EQ(npy.dataOffset % 64, 0) << n;
        EXPECT_TRUE(npy.header.endsWith('\n')) << n;
        // trimmed() takes off the padding and the line feed. The single arg() fills both places of
        // %1.
        EXPECT_EQ(npy.header.trimmed(),
                  QStringLiteral("{'descr': '<f8', 'fortran_order': False, 'shape': (%1, %1), }").arg(n).toLatin1());
        EXPECT_EQ(npy.data, values) << n;
    }
}

TEST(ResultsExport, DistanceMatrixHasZeroDiagonalAndInfinityForUnknownPairs)
{
    // The two halves differ on purpose: 4.0 is given for the pair (0, 1) but not for (1, 0), and
    // the export must not mirror it.
    const QVector<double> matrix = exportDistanceMatrix({DBL_MAX, 4.0, DBL_MAX, DBL_MAX}, 2);
    ASSERT_EQ(matrix.size(), 4);
    EXPECT_EQ(matrix[0], 0.0);
    EXPECT_EQ(matrix[1], 4.0);
    EXPECT_TRUE(std::isinf(matrix[2]));
    EXPECT_EQ(matrix[3], 0.0);
    // Distances that do not fit the representatives give no numbers at all.
    const QVector<double> wrong = exportDistanceMatrix({1.0, 2.0, 3.0}, 2);
    // The size still follows the two representatives, while the 2.0 passed at position 1 is
    // dropped in favour of infinity.
    EXPECT_EQ(wrong.size(), 4);
    EXPECT_TRUE(std::isinf(wrong[1]));
}

TEST(ResultsExport, SegmentsAreNumberedInFrameOrderWithTheirRangeAndCluster)
{
    // Segment numbers start again at 0 in each run. The segment of run 3 reaches from frame 0 to 3
    // although frame 2 has no parent, and its representative is frame 1, not its first frame. A
    // cluster of -1 marks noise.
    const quiravelExportInput input = sampleInput();
    const QList<QStringList> rows = parseCsv(csvText(segmentsTable(input)));
    const QList<QStringList> expected = {
        {"run", "run_folder", "segment", "first_frame", "last_frame", "representative_frame", "cluster"},
        {"0", "0", "0", "0", "1", "0", "0"},
        {"0", "0", "1", "2", "3", "2", "-1"},
        {"3", "3", "0", "0", "3", "1", "0"},
    };
    EXPECT_EQ(rows, expected);

    // The rows follow input.indices and so the rows of the distance matrix: row 1 here is row 1
    // there.
    const QList<QStringList> representatives = parseCsv(csvText(representativesTable(input)));
    const QList<QStringList> expectedRepresentatives = {
        {"row", "run", "run_folder", "frame", "segment", "cluster"},
        {"0", "0", "0", "0", "0", "0"},
        {"1", "0", "0", "2", "1", "-1"},
        {"2", "3", "3", "1", "0", "0"},
    };
    EXPECT_EQ(representatives, expectedRepresentatives);
}

TEST(ResultsExport, ClustersGiveTheirMedoidAndWindows)
{
    // Five member frames come from two segments in two runs. The medoid r11 is frame 1 of run 3,
    // and frame 3 of that run makes window 3 the last one.
    const QList<QStringList> rows = parseCsv(csvText(clustersTable(sampleInput())));
    const QList<QStringList> expected = {
        {"cluster", "members", "segments", "runs", "medoid_run", "medoid_run_folder", "medoid_frame", "first_window",
         "last_window", "mean_distance"},
        {"0", "5", "2", "2", "3", "3", "1", "0", "3", "2.5"},
    };
    EXPECT_EQ(rows, expected);
}

TEST(ResultsExport, RunsGiveParametersByRunNumberAndTheirClusterInEachWindow)
{
    // An empty window and -1 mean different things: no analysed frame there, or a frame whose
    // segment is in no cluster. The parameter columns keep the order of parameterKeys.
    const QList<QStringList> rows = parseCsv(csvText(runsTable(sampleInput())));
    const QList<QStringList> expected = {
        {"run", "run_folder", "viscosity", "buoyancy", "window_0", "window_1", "window_2", "window_3"},
        // Run 0: frames 2 and 3 are noise.
        {"0", "0", "0.5", "1.5", "0", "0", "-1", "-1"},
        // Run 3: no buoyancy value; frame 2 was never analysed.
        {"3", "3", "0.25", "", "0", "0", "", "0"},
    };
    EXPECT_EQ(rows, expected);
}

TEST(ResultsExport, ARunsParameterIsTheValueNamedByItsKeyOrTheOnlyOneHoldingIt)
{
    // temperature is part of two names, which makes it ambiguous, but temperatureB is a full name
    // and is found although it resembles the other one.
    const QHash<QString, double> values = {{"viscosity", 0.5}, {"fluidShape1.buoyancy", 2.0}, {"temperatureA", 1.0},
                                           {"temperatureB", 3.0}};
    const struct {
        const char *key;
        bool found;
        double value;
    } cases[] = {
        {"viscosity", true, 0.5},
        {"buoyancy", true, 2.0},    // held by one name only
        {"temperature", false, 0},  // held by two: which one is meant cannot be told
        {"temperatureB", true, 3.0},
        {"density", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        // None of the expected values is -1, so a call that returns true without storing a value
        // fails the comparison below.
        double value = -1.0;
        EXPECT_EQ(runParameterValue(values, QString::fromLatin1(c.key), &value), c.found) << c.key;
        if (c.found)
            EXPECT_EQ(value, c.value) << c.key;
    }
}

TEST(ResultsExport, RunWindowsFollowTheRunsOwnStartAndStep)
{
    const struct {
        quiravelExportRun run;
        // One entry for each window at 250, 500, 750 and 1000, with -1 where the run has no frame.
        QList<int> frames;
    } cases[] = {
        // The ensemble's grid: one frame a window.
        {{0, "0", 250, 1000, 250, {}}, {0, 1, 2, 3}},
        // Starts later: the first windows are empty.
        {{1, "1", 750, 1000, 250, {}}, {-1, -1, 0, 1}},
        // Twice the step: every other window.
        {{2, "2", 250, 1000, 500, {}}, {0, 0, 1, 1}},
        // Ends early.
        {{3, "3", 250, 500, 250, {}}, {0, 1, -1, -1}},
        // No frames at all.
        {{4, "4", 250, 1000, 0, {}}, {-1, -1, -1, -1}},
    };
    // With a step of 500 the frames lie at 250 and 750. The window at 500 still shows frame 0,
    // since (500 - 250) / 500 rounds down to 0, and the window at 1000 shows frame 1.
    for (const auto &c : cases)
        EXPECT_EQ(exportRunWindowFrames(c.run, 250, 1000, 250), c.frames) << c.run.folder.toStdString();
    // Both ends count: (2500 - 250) / 250 + 1 = 10, and equal start and end give one window. A
    // step of 0 gives none.
    EXPECT_EQ(exportWindowCount(250, 2500, 250), 10);
    EXPECT_EQ(exportWindowCount(250, 250, 250), 1);
    EXPECT_EQ(exportWindowCount(250, 2500, 0), 0);
}

TEST(ResultsExport, SummaryCountsWhatTheTablesHold)
{
    // Text that does not parse yields an empty object, whose missing values then fail the checks
    // below.
    const QJsonObject summary = QJsonDocument::fromJson(summaryJson(sampleInput())).object();
    EXPECT_EQ(summary.value("project").toString(), QStringLiteral("sample, \"quoted\""));
    const QJsonObject counts = summary.value("counts").toObject();
    EXPECT_EQ(counts.value("runs").toInt(), 2);
    EXPECT_EQ(counts.value("windows").toInt(), 4);
    // The number of parents, not runs times windows, which would be 8.
    EXPECT_EQ(counts.value("analysed_frames").toInt(), 7);
    EXPECT_EQ(counts.value("segments").toInt(), 3);
    EXPECT_EQ(counts.value("clusters").toInt(), 1);
    EXPECT_EQ(counts.value("noise_segments").toInt(), 1);
    const QJsonArray steps = summary.value("step_times").toArray();
    ASSERT_EQ(steps.size(), 2);
    // The steps form an array, so their order is kept: partition was given second.
    EXPECT_EQ(steps.at(1).toObject().value("step").toString(), QStringLiteral("partition"));
    EXPECT_EQ(steps.at(1).toObject().value("milliseconds").toInt(), 40);
    // Counts the keys of the project, though run 3 has a value for just one of them.
    EXPECT_EQ(summary.value("parameters").toArray().size(), 2);
}

TEST(ResultsExport, WritesEveryFileOrSaysWhyNot)
{
    QTemporaryDir dir;
    // Neither level exists yet, so the export has to create both.
    const QString strOut = dir.filePath("new/nested");
    QString strError;
    ASSERT_TRUE(writeResultsExport(strOut, sampleInput(), &strError)) << strError.toStdString();
    for (const char *pName : {quiravelExportSegmentsFileName, quiravelExportClustersFileName,
                              quiravelExportRunsFileName, quiravelExportDistancesFileName,
                              quiravelExportRepresentativesFileName, quiravelExportSummaryFileName})
        EXPECT_TRUE(QFile::exists(QDir(strOut).filePath(pName))) << pName;
    const Npy npy = readNpy(readFile(QDir(strOut).filePath(quiravelExportDistancesFileName)));
    // Position 1 is the pair r00 and r02, position 4 the diagonal of r02, and position 5 the pair
    // r02 and r11 without a known distance.
    ASSERT_EQ(npy.data.size(), 9);
    EXPECT_EQ(npy.data[1], 4.0);
    EXPECT_EQ(npy.data[4], 0.0);
    EXPECT_TRUE(std::isinf(npy.data[5]));

    // A file where the folder should be.
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(writeResultsExport(dir.filePath("file"), sampleInput(), &strError));
    EXPECT_FALSE(strError.isEmpty());

    // Never into the project's folder, whose runs.csv gives the runs' parameters, nor the data folder.
    quiravelExportInput own = sampleInput();
    // The settings file itself is not created; its path is enough to tell which folder is the
    // project's own.
    own.settingsPath = dir.filePath("project/project.xml");
    own.dataDirectory = dir.filePath("data");
    QDir(dir.path()).mkpath("project");
    QDir(dir.path()).mkpath("data");
    // "project/." is the same folder spelled differently, so a plain comparison of the strings
    // would let it pass.
    for (const char *pFolder : {"project", "project/.", "data"}) {
        // Cleared so that the text checked below comes from this call and not from the one before.
        strError.clear();
        EXPECT_FALSE(writeResultsExport(dir.filePath(pFolder), own, &strError)) << pFolder;
        EXPECT_TRUE(strError.contains("the project's own folder")) << strError.toStdString();
    }
    // The refusal has to come before the first file is written.
    EXPECT_FALSE(QFile::exists(dir.filePath("project/runs.csv")));
    // A folder below the project's is accepted; the refusal covers the folder itself.
    EXPECT_TRUE(writeResultsExport(dir.filePath("project/exports"), own, &strError)) << strError.toStdString();

    quiravelExportInput wrong = sampleInput();
    // Eight distances for three representatives. exportDistanceMatrix answers this with
    // infinities, but the writer must refuse the export.
    wrong.distances.removeLast();
    strError.clear();
    EXPECT_FALSE(writeResultsExport(dir.filePath("wrong"), wrong, &strError));
    EXPECT_TRUE(strError.contains("distances")) << strError.toStdString();
}

// A real analysis of a generated project, exported and read back.
class ResultsExportOfAnAnalysis : public quiravelLoadingTest
{
protected:
    void SetUp() override
    {
        quiravelLoadingTest::SetUp();
        quiravelEnsembleSpec spec = smallEnsemble(project.path(), 3, 6, 8);
        spec.missingFrames = {4};
        QString strError;
        ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
        // Run 1 gives no viscosity: its field stays empty.
        QFile description(project.filePath("1/fluidRun1.xml"));
        ASSERT_TRUE(description.open(QIODevice::ReadOnly));
        QByteArray xml = description.readAll();
        description.close();
        const qsizetype iAt = xml.indexOf("<extra>fluidShape1.viscosity=");
        // Without the element there would be nothing to cut out, and the check of the empty field
        // would lose its subject.
        ASSERT_GE(iAt, 0);
        // Cuts from the opening tag through the end of its own closing tag, whose 8 characters are
        // added. With the tags at 100 and 140, the 48 bytes from 100 to 147 go.
        xml.remove(iAt, xml.indexOf("</extra>", iAt) + 8 - iAt);
        // The text is shorter now, and a rest of the old end would spoil the XML.
        ASSERT_TRUE(description.open(QIODevice::WriteOnly | QIODevice::Truncate));
        description.write(xml);
        description.close();
        // The parameters as start-up hands them to the environment.
        histogram = quiravelParameterHistogram(project.path(), 3,
                                               {"Viscosity,0,1,viscosity", "Buoyancy,0.5,2,buoyancy"});
        env.setParameterRunValues(&histogram.runValues());
        env.setParameterBins(&histogram.binCounts(), &histogram.binLabels(), &histogram.minimums(),
                             &histogram.maximums(), &histogram.attributeIndex(), &histogram.titles());
    }
    void load()
    {
        // The spy has to exist before the directory is set, or an early signal would be lost.
        // wait() then runs the event loop for up to 60 seconds.
        QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
        env.setDirectory(project.path());
        ASSERT_TRUE(finished.wait(60000));
    }

    QTemporaryDir project;
    QTemporaryDir out;
    // Declared before env and so destroyed after it, because SetUp hands env the addresses of this
    // object's tables.
    quiravelParameterHistogram histogram;
    quiravelEnvironment env;
};

TEST_F(ResultsExportOfAnAnalysis, ExportAgreesWithTheStoredResultsAndTheClusters)
{
    load();
    quiravelExportInput input;
    QString strError;
    ASSERT_TRUE(collectResultsExport(env, input, &strError)) << strError.toStdString();
    ASSERT_TRUE(writeResultsExport(out.path(), input, &strError)) << strError.toStdString();
    const QDir dir(out.path());
    const quiravelDataClassifier &classifier = *env.classifier();

    // The matrix rows follow cluster.indices, which representatives.csv lists.
    QList<quiravelDataIndex> stored;
    ASSERT_TRUE(readClusterIndices(project.filePath(quiravelClusterIndicesFileName), stored, {}));
    QVector<qreal> distances;
    // Held in 64 bits so that n * n cannot overflow an int.
    const qint64 n = stored.size();
    ASSERT_TRUE(readClusterDistances(project.filePath(quiravelClusterDistancesFileName), distances, n * n));
    const QList<QStringList> representatives = parseCsv(readFile(dir.filePath(quiravelExportRepresentativesFileName)));
    ASSERT_EQ(representatives.size(), n + 1);
    for (qint64 i = 0; i < n; ++i) {
        const QStringList &row = representatives.at(i + 1);
        EXPECT_EQ(row.at(0).toInt(), i);
        // The stored index holds a position among the loaded runs; the table shows the run's
        // number, so it is translated first.
        EXPECT_EQ(row.at(1).toInt(), env.sequenceNumber(stored.at(i).getSequence()));
        EXPECT_EQ(row.at(3).toInt(), stored.at(i).getFrame());
    }
    const Npy npy = readNpy(readFile(dir.filePath(quiravelExportDistancesFileName)));
    EXPECT_TRUE(npy.header.contains(QStringLiteral("'shape': (%1, %1)").arg(n).toLatin1())) << npy.header.constData();
    ASSERT_EQ(npy.data.size(), n * n);
    for (qint64 i = 0; i < n * n; ++i) {
        // i / n is the row and i % n the column. With n = 3, i = 5 is row 1, column 2. The
        // diagonal is expected as 0 whatever the stored file has there.
        if (i / n == i % n)
            EXPECT_EQ(npy.data[i], 0.0);
        else if (distances[i] < DBL_MAX)
            EXPECT_EQ(npy.data[i], distances[i]) << i;
        else
            EXPECT_TRUE(std::isinf(npy.data[i])) << i;
    }

    // Every analysed frame is in exactly one segment; the segments' clusters are the classifier's.
    const QList<QStringList> segments = parseCsv(readFile(dir.filePath(quiravelExportSegmentsFileName)));
    ASSERT_EQ(segments.size(), n + 1);
    qint64 iFrames = 0;
    for (int i = 1; i < segments.size(); ++i) {
        const QStringList &row = segments.at(i);
        ASSERT_EQ(row.size(), 7);
        // Both ends belong to the segment, so 0 to 3 counts as 4 frames.
        iFrames += row.at(4).toInt() - row.at(3).toInt() + 1;
    }
    // Frame 4 is missing in every run: a segment over the gap counts it once, so at most
    // that many more.
    EXPECT_GE(iFrames, classifier.parents().size());
    // One extra frame for each of the three runs: a segment from 0 to 5 spans 6 frames, of which 5
    // were analysed.
    EXPECT_LE(iFrames, classifier.parents().size() + 3);

    const QList<QStringList> clusters = parseCsv(readFile(dir.filePath(quiravelExportClustersFileName)));
    ASSERT_EQ(clusters.size(), classifier.clusterCount() + 1);
    for (int c = 0; c < classifier.clusterCount(); ++c) {
        const QStringList &row = clusters.at(c + 1);
        EXPECT_EQ(row.at(0).toInt(), c);
        EXPECT_EQ(row.at(1).toInt(), classifier.cluster(c).size());
        const quiravelDataIndex medoid = classifier.cluster(c).representative();
        EXPECT_EQ(row.at(4).toInt(), env.sequenceNumber(medoid.getSequence()));
        EXPECT_EQ(row.at(6).toInt(), medoid.getFrame());
    }

    // runs.csv: the parameters of each run as its description gives them, one window per frame.
    const QList<QStringList> runs = parseCsv(readFile(dir.filePath(quiravelExportRunsFileName)));
    ASSERT_EQ(runs.size(), 4);
    EXPECT_EQ(runs.at(0).mid(0, 4), (QStringList{"run", "run_folder", "viscosity", "buoyancy"}));
    // Four leading columns and one window for each of the 6 frames, the missing one included.
    EXPECT_EQ(runs.at(0).size(), 4 + 6);
    for (int r = 1; r < runs.size(); ++r) {
        const int iNumber = runs.at(r).at(0).toInt();
        // As the run's own description writes it, to the last digit; nothing for run 1.
        float fValue = 0.0f;
        // The element was cut out of run 1 in SetUp, so the lookup fails there; failing for
        // another run is caught by the comparison with 1.
        if (!readExtraValue(project.filePath(QStringLiteral("%1/fluidRun%1.xml").arg(iNumber)), "viscosity", fValue)) {
            EXPECT_EQ(iNumber, 1);
            EXPECT_EQ(runs.at(r).at(2), QString());
            continue;
        }
        // The field has to carry enough digits for both readings: as a float it equals the
        // description, as a double the value the data model loaded. The header row shifts the runs
        // by one, hence r - 1.
        EXPECT_EQ(runs.at(r).at(2).toFloat(), fValue);
        EXPECT_EQ(runs.at(r).at(2).toDouble(), env.dataModel()->ensemble().sequences.at(r - 1).extraValues.value("viscosity"));
        // The missing frame 4 is in no segment.
        EXPECT_EQ(runs.at(r).at(4 + 4), QString());
    }

    const QJsonObject summary =
        QJsonDocument::fromJson(readFile(dir.filePath(quiravelExportSummaryFileName))).object();
    EXPECT_EQ(summary.value("counts").toObject().value("segments").toInt(), n);
    // The settings of the analysis belong in the summary too; the radius must survive the way
    // through JSON exactly.
    EXPECT_EQ(summary.value("minimum_count").toInt(), classifier.minimumCount());
    EXPECT_EQ(summary.value("radius").toDouble(), classifier.radius());
}

TEST_F(ResultsExportOfAnAnalysis, NothingToExportSaysWhy)
{
    quiravelExportInput input;
    QString strError;
    // load() has not run yet, so the environment has its parameter tables but no project.
    EXPECT_FALSE(collectResultsExport(env, input, &strError));
    EXPECT_TRUE(strError.contains("no project")) << strError.toStdString();

    load();
    // Stored results that no longer belong to the runs cannot give the distances.
    ASSERT_TRUE(QFile::remove(project.filePath(quiravelClusterManifestFileName)));
    // The environment still holds the finished analysis, but the distances come from the stored
    // files, and without their manifest these must not be used. The old error text lacks the words
    // looked for, so it cannot pass for the new one.
    EXPECT_FALSE(collectResultsExport(env, input, &strError));
    EXPECT_TRUE(strError.contains("do not belong")) << strError.toStdString();
}
