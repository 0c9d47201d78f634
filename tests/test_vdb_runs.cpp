// Run folders of OpenVDB frames as runs: what a load makes of them (times, one box, refusals that
// name the file and leave the rest open), the run table, the data model reading them into its
// buffers, and the same ensemble written in both formats giving the same volumes and results.

#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelRunTable.h"
#include "data/quiravelSimulationSettingsReader.h"
#include "data/quiravelVdbEnsemble.h"
#include "ensemble/quiravelEnsembleWriter.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelVdbTestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

// One gibibyte, far more than the small grids here need; the budget test passes its own tight
// limits instead.
constexpr int64_t kBudget = int64_t(1) << 30;

// Writes the frame files of a run folder below sRoot.
void writeRun(const QString &sRoot, int iRun, const QList<QPair<QString, QList<quiravelTestGrid>>> &frames)
{
    // The folder's name is the run number, which is also what the run column of runs.csv refers
    // to.
    const QString sDir = QDir(sRoot).filePath(QString::number(iRun));
    QDir().mkpath(sDir);
    // A fatal assertion leaves just this helper, not the test that called it: after a failed write
    // the test goes on with the remaining frame files absent.
    for (const auto &frame : frames)
        ASSERT_TRUE(writeTestVdb(QDir(sDir).filePath(frame.first), frame.second)) << frame.first.toStdString();
}

// Lists folders 0 to iRuns - 1 in number order, so that runs[r] in the tests is the run in folder
// r.
QList<quiravelRunFolder> folders(const QString &sRoot, int iRuns)
{
    QList<quiravelRunFolder> list;
    for (int r = 0; r < iRuns; ++r)
        list.append(listRunFolder(QDir(sRoot).filePath(QString::number(r))));
    return list;
}

// Uses empty ramps and reads runs.csv below sRoot. Where a test writes no table, the load reports
// that as a message, so callers look for a text with said() instead of expecting no messages.
quiravelVdbRuns describe(const QString &sRoot, int iRuns, const quiravelVdbSettings &settings = quiravelVdbSettings(),
                         int64_t iBudget = kBudget)
{
    return describeVdbRuns(folders(sRoot, iRuns), settings, quiravelVdbRamps(),
                           readRunTable(QDir(sRoot).filePath("runs.csv")), iBudget);
}

// Looks for the text within single messages; a text that spans two of them is not found.
bool said(const quiravelVdbRuns &runs, const QString &sText)
{
    for (const QString &sLine : runs.messages) {
        if (sLine.contains(sText))
            return true;
    }
    return false;
}

// WriteOnly truncates an existing file, so this also serves to damage a frame written before. The
// file is flushed and closed when the function returns, before the caller reads it.
void writeText(const QString &sPath, const QByteArray &text)
{
    QFile file(sPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

} // namespace

TEST(VdbRuns, FramesBecomeARunOnTheirGridOfTimes)
{
    QTemporaryDir dir;
    // The two boxes overlap in part and neither holds the other, so the common box must take its
    // bounds from both: the minimum is (-4, -2, 0) and the maximum (9, 5, 6).
    const quiravelTestGrid a = boxGrid({-4, 0, 2}, {3, 5, 6}, 1.0f);
    const quiravelTestGrid b = boxGrid({0, -2, 0}, {9, 1, 3}, 2.0f);
    // Every tenth frame written, one of them missing; a run of two frames; a run folder in
    // which an XML file that describes no cache is not taken for one.
    writeRun(dir.path(), 0, {{"smoke_0010.vdb", {a}}, {"smoke_0020.vdb", {b}}, {"smoke_0040.vdb", {a}}});
    // Consecutive numbers, so this run steps by 1 where run 0 steps by 10: the step belongs to a
    // run, not to the load.
    writeRun(dir.path(), 1, {{"d.3.vdb", {b}}, {"d.4.vdb", {b}}});
    writeText(dir.filePath("1/notes.xml"), "<notes>rendered at 24 fps</notes>");
    writeText(dir.filePath("runs.csv"), "run,viscosity,buoyancy\n0,0.25,1.5\n1,0.75,0.5\n");
    quiravelVdbSettings settings;
    // Time for a step of one in the file numbers, not for one step between the files found: run 0
    // with its step of 10 gets 10 * 100 = 1000.
    settings.timePerFrame = 100;
    settings.densityScale = 2.5;
    settings.opacityInputBias = 0.125;
    quiravelVdbRamps ramps;
    ramps.opacityRamp = {{0.0, 0.0, 3}, {1.0, 0.5, 3}};
    ramps.incandescenceRamp = {{0.5, 1.0, 0.5, 0.0, 2}};

    const quiravelVdbRuns runs = describeVdbRuns(folders(dir.path(), 2), settings, ramps,
                                                 readRunTable(dir.filePath("runs.csv")), kBudget);
    ASSERT_EQ(runs.runs.size(), 2);
    // Holds because the table has a row for both runs and the gap at frame 30 is no problem to
    // report.
    EXPECT_TRUE(runs.messages.isEmpty()) << runs.messages.join('\n').toStdString();
    EXPECT_EQ(runs.box, (quiravelVdbBox{{{-4, -2, 0}}, {{9, 5, 6}}}));
    const quiravelCacheDescription &d0 = runs.runs[0].description;
    ASSERT_TRUE(runs.runs[0].accepted);
    EXPECT_TRUE(isVdbRun(d0));
    EXPECT_EQ(d0.baseName, QStringLiteral("smoke_0"));
    // A VDB run has no XML file; the path of its first frame stands in this field.
    EXPECT_EQ(d0.xmlPath, dir.filePath("0/smoke_0010.vdb"));
    // Times come from the file numbers: 10 * 100 = 1000 for the first frame and 40 * 100 = 4000
    // for the last.
    EXPECT_EQ(d0.startTime, 1000);
    EXPECT_EQ(d0.endTime, 4000);
    EXPECT_EQ(d0.timePerFrame, 1000u);
    // Positions on the run's own grid of times, counted from its first frame: (10 - 10) / 10 = 0,
    // (20 - 10) / 10 = 1 and (40 - 10) / 10 = 3. Position 2 stays free for the absent frame 30.
    EXPECT_EQ(d0.dataFileFrames, (QList<int32_t>{0, 1, 3}));
    EXPECT_EQ(d0.dataFiles.size(), 3);
    // Both ends of the box belong to it: 9 - (-4) + 1 = 14, 5 - (-2) + 1 = 8 and 6 - 0 + 1 = 7.
    EXPECT_EQ(d0.resolutionW, 14u);
    EXPECT_EQ(d0.resolutionH, 8u);
    EXPECT_EQ(d0.resolutionD, 7u);
    EXPECT_EQ(d0.originX, -4);
    EXPECT_EQ(d0.originY, -2);
    EXPECT_EQ(d0.densityScale, 2.5);
    EXPECT_EQ(d0.opacityInputBias, 0.125);
    EXPECT_EQ(d0.opacityRamp.size(), 2);
    EXPECT_EQ(d0.incandescenceRamp.size(), 1);
    ASSERT_EQ(d0.channels.size(), 1);
    EXPECT_EQ(d0.channels[0].ChannelName, QStringLiteral("density"));
    EXPECT_EQ(d0.extraValues.value("viscosity"), 0.25);
    const quiravelCacheDescription &d1 = runs.runs[1].description;
    // The part of the file name before the number, without its separator, then an underscore and
    // the run's folder: "d." in folder 1 gives "d_1".
    EXPECT_EQ(d1.baseName, QStringLiteral("d_1"));
    EXPECT_EQ(d1.startTime, 300);
    EXPECT_EQ(d1.timePerFrame, 100u);
    // Run 1 holds grid b alone, which is 10 wide, yet it gets the width of the common box: volumes
    // of all accepted runs have one size.
    EXPECT_EQ(d1.resolutionW, d0.resolutionW);
    EXPECT_EQ(d1.extraValues.value("buoyancy"), 0.5);
}

TEST(VdbRuns, RefusalsNameTheFileAndTheRestOpens)
{
    const quiravelTestGrid good = boxGrid({0, 0, 0}, {3, 3, 3}, 1.0f);
    quiravelTestGrid coarse = good;
    coarse.voxelSize = 2.0;
    quiravelTestGrid shifted = good;
    // Same voxel size, but moved by half a voxel, so its voxels do not lie on those of the other
    // grids.
    shifted.translation = {{0.5, 0, 0}};
    quiravelTestGrid far;
    // Two voxels make a tiny file whose box claims 1500001 voxels a side, about 3.4e18 in all.
    // That count still fits a signed 64-bit integer, but four bytes for each voxel would not, so
    // the size has to be checked without overflowing.
    far.voxels = {{0, 0, 0, 1.0f}, {1500000, 1500000, 1500000, 1.0f}};
    quiravelTestGrid vectors = good;
    vectors.type = "vec3s";
    quiravelTestGrid empty;
    // Two kinds of outcome: a wrong transform, a doubled frame number or an oversized box refuses
    // the whole run, while a file that gives no float grid or no frame number costs just that
    // file. An empty grid still counts as a frame. Frame numbers compare as numbers, so d.1 and
    // e.01 clash.
    const struct {
        const char *what;
        QList<QPair<QString, QList<quiravelTestGrid>>> frames; // of run 1
        bool accepted;
        // Data files left in the description; a refused run has none.
        int frameCount;
        const char *message;
    } cases[] = {
        {"another voxel size", {{"d.1.vdb", {coarse}}}, false, 0, "voxel size 2 x 2 x 2"},
        {"another origin", {{"d.1.vdb", {good}}, {"d.2.vdb", {shifted}}}, false, 0, "origin (0.5, 0, 0)"},
        {"two files of one frame", {{"d.1.vdb", {good}}, {"e.01.vdb", {good}}}, false, 0, "are both frame 1"},
        {"a claim beyond the budget", {{"d.1.vdb", {good}}, {"d.2.vdb", {far}}}, false, 0, "more voxels than a volume"},
        {"a grid that is no float grid", {{"d.1.vdb", {good}}, {"d.2.vdb", {vectors}}}, true, 1, "holds vec3s"},
        {"a name without a number", {{"d.1.vdb", {good}}, {"preview.vdb", {good}}}, true, 1, "holds no frame number"},
        {"an empty grid", {{"d.1.vdb", {good}}, {"d.2.vdb", {empty}}}, true, 2, "has no active voxel"},
        {"no readable frame", {{"d.1.vdb", {vectors}}}, false, 0, "holds no readable frame"},
    };
    for (const auto &c : cases) {
        QTemporaryDir dir;
        // Good runs stand on both sides of the odd one. They show that a refusal stops neither
        // earlier nor later runs, and they outvote run 1 two to one where its transform differs.
        writeRun(dir.path(), 0, {{"d.1.vdb", {good}}, {"d.2.vdb", {good}}});
        writeRun(dir.path(), 1, c.frames);
        writeRun(dir.path(), 2, {{"d.1.vdb", {good}}});
        const quiravelVdbRuns runs = describe(dir.path(), 3);
        ASSERT_EQ(runs.runs.size(), 3) << c.what;
        EXPECT_TRUE(runs.runs[0].accepted && runs.runs[2].accepted) << c.what;
        EXPECT_EQ(runs.runs[1].accepted, c.accepted) << c.what;
        EXPECT_EQ(runs.runs[1].description.dataFiles.size(), c.frameCount) << c.what;
        EXPECT_TRUE(said(runs, QString::fromLatin1(c.message))) << c.what << ":\n" << runs.messages.join('\n').toStdString();
        EXPECT_TRUE(said(runs, dir.filePath("1"))) << c.what << ": the message names the run's folder or file";
        // Neither a refused run nor an empty frame may widen the box; the far grid would stretch
        // it to 1500000.
        EXPECT_EQ(runs.box, (quiravelVdbBox{{{0, 0, 0}}, {{3, 3, 3}}})) << c.what;
    }

    // The transform most runs have wins, also when an odd run comes first in the walk.
    {
        QTemporaryDir odd;
        // Taking the first run's transform as the reference would refuse the two good runs here
        // instead of this one.
        writeRun(odd.path(), 0, {{"d.1.vdb", {coarse}}});
        writeRun(odd.path(), 1, {{"d.1.vdb", {good}}});
        writeRun(odd.path(), 2, {{"d.1.vdb", {good}}});
        const quiravelVdbRuns runs = describe(odd.path(), 3);
        EXPECT_FALSE(runs.runs[0].accepted);
        EXPECT_TRUE(runs.runs[1].accepted && runs.runs[2].accepted);
        EXPECT_TRUE(said(runs, "but 2 of 3 runs have voxel size 1 x 1 x 1")) << runs.messages.join('\n').toStdString();
    }

    // A damaged frame is left out with its reason, as a missing frame: its run keeps the others
    // at their times.
    QTemporaryDir dir;
    writeRun(dir.path(), 0, {{"d.1.vdb", {good}}, {"d.2.vdb", {good}}, {"d.3.vdb", {good}}});
    // Replaces a valid frame by text that begins like the format's name, so the file has to be
    // refused by its content, not by its extension.
    writeText(dir.filePath("0/d.2.vdb"), "OpenVDB? no");
    const quiravelVdbRuns runs = describe(dir.path(), 1);
    ASSERT_TRUE(runs.runs.value(0).accepted);
    // The damaged frame 2 still counts for the step: it stays 1, giving positions 0 and 2 and the
    // default 250 for a frame. Counting frames 1 and 3 alone would make the step 2, the positions
    // 0 and 1 and the time 500.
    EXPECT_EQ(runs.runs[0].description.dataFileFrames, (QList<int32_t>{0, 2}));
    EXPECT_EQ(runs.runs[0].description.timePerFrame, 250u);
    EXPECT_TRUE(said(runs, QStringLiteral("VDB FRAME SKIPPED: %1: IoError: not a VDB file").arg(dir.filePath("0/d.2.vdb"))))
        << runs.messages.join('\n').toStdString();
}

TEST(VdbRuns, OneBoxForAllWithinTheBudget)
{
    QTemporaryDir dir;
    quiravelTestGrid empty;
    // Empty frames have no extent, so without a box in the settings there is nothing to size the
    // volumes by, and both runs are refused.
    writeRun(dir.path(), 0, {{"d.1.vdb", {empty}}});
    writeRun(dir.path(), 1, {{"d.1.vdb", {empty}}, {"d.2.vdb", {empty}}});
    quiravelVdbSettings settings;
    const quiravelVdbRuns none = describe(dir.path(), 2, settings);
    EXPECT_FALSE(none.runs[0].accepted || none.runs[1].accepted);
    EXPECT_TRUE(said(none, "VDB RUNS REFUSED: no frame has an active voxel"));

    // A box in the settings replaces the one found from the voxels, which makes even runs of empty
    // frames acceptable: they become volumes of background.
    settings.box = {{{-8, 0, 0}}, {{7, 15, 3}}};
    const quiravelVdbRuns boxed = describe(dir.path(), 2, settings);
    ASSERT_TRUE(boxed.runs[0].accepted && boxed.runs[1].accepted);
    EXPECT_EQ(boxed.box, settings.box);
    // 7 - (-8) + 1 = 16; the origin is the box's lower corner and may be negative.
    EXPECT_EQ(boxed.runs[1].description.resolutionW, 16u);
    EXPECT_EQ(boxed.runs[1].description.originX, -8);

    // 16 x 16 x 4 floats x the 4 volumes that must fit: 16 KiB.
    const quiravelVdbRuns tight = describe(dir.path(), 2, settings, 16 * 1024 - 1);
    // One byte short of 16 * 16 * 4 * 4 * 4 = 16384 refuses every run, as they share the one box.
    EXPECT_FALSE(tight.runs[0].accepted || tight.runs[1].accepted);
    EXPECT_TRUE(said(tight, "the settings' VdbBox")) << tight.messages.join('\n').toStdString();
    EXPECT_TRUE(said(tight, "memory budget")) << tight.messages.join('\n').toStdString();
    // Exactly the needed size is enough: the limit is inclusive.
    EXPECT_TRUE(describe(dir.path(), 2, settings, 16 * 1024).runs[0].accepted);
}

TEST(VdbRuns, RunTableGivesTheParameters)
{
    QTemporaryDir dir;
    const quiravelTestGrid good = boxGrid({0, 0, 0}, {1, 1, 1}, 1.0f);
    for (int r = 0; r < 3; ++r)
        writeRun(dir.path(), r, {{"d.1.vdb", {good}}});
    const quiravelVdbRuns missing = describe(dir.path(), 3);
    EXPECT_TRUE(missing.runs[0].accepted);
    // One message for the whole load, not one for each of the three runs.
    EXPECT_EQ(missing.messages.filter("RUN TABLE MISSING: " + dir.filePath("runs.csv")).size(), 1);

    // Run 0 has a good row, run 1 has none, run 2 has a value that is no number, and the last row
    // has a field too many.
    writeText(dir.filePath("runs.csv"), "run,viscosity\n0,0.5\n2,abc\n7,1,2\n");
    const quiravelVdbRuns runs = describe(dir.path(), 3);
    ASSERT_TRUE(runs.runs[0].accepted && runs.runs[1].accepted && runs.runs[2].accepted);
    EXPECT_EQ(runs.runs[0].description.extraValues.value("viscosity"), 0.5);
    EXPECT_TRUE(runs.runs[1].description.extraValues.isEmpty());
    // A bad value is left out of the parameters instead of being read as 0, and the run itself
    // stays accepted.
    EXPECT_TRUE(runs.runs[2].description.extraValues.isEmpty());
    EXPECT_TRUE(said(runs, QStringLiteral("RUN TABLE: %1: no row for run 1").arg(dir.filePath("runs.csv"))));
    EXPECT_TRUE(said(runs, "line 3: viscosity of run 2 is \"abc\""));
    EXPECT_TRUE(said(runs, "line 4: 3 fields where the header has 2"));
}

TEST(RunTable, ParsesRowsAndNamesEveryProblem)
{
    const struct {
        const char *what;
        // Raw bytes, so that a case can hold a byte order mark. The last hex escape ends before
        // the "r" of "run", since that is no hex digit.
        QByteArray text;
        QStringList keys;
        int rows;
        QStringList problems; // each part of one problem line, in order
    } cases[] = {
        {"plain", "run,a,b\n0,1,2\n1,3.5e-1,-4\n", {"a", "b"}, 2, {}},
        {"BOM, CRLF, blanks, quotes and spaces", "\xEF\xBB\xBFrun, a ,\"b\"\r\n\r\n 0 , 1 ,\"2\"\r\n", {"a", "b"}, 1, {}},
        {"a header without run", "id,a\n0,1\n", {}, 0, {"line 1: the first column must be \"run\""}},
        {"unnamed and repeated columns", "run,a,,a\n0,1,2,3\n", {"a"}, 1,
         {"line 1: column 3 has no name", "line 1: column \"a\" comes twice"}},
        {"bad rows", "run,a\nx,1\n-1,2\n0,nan\n0,5\n1,2,3\n", {"a"}, 1,
         {"line 2: \"x\" is no run number", "line 3: \"-1\" is no run number", "line 4: a of run 0 is \"nan\"",
          "line 5: run 0 comes again (first on line 4)", "line 6: 3 fields where the header has 2"}},
        {"empty", "", {}, 0, {"line 1: the file is empty"}},
    };
    for (const auto &c : cases) {
        const quiravelRunTable table = parseRunTable(c.text, "p/runs.csv");
        // True for the empty file as well: it says that there is a table file, not that it holds
        // rows.
        EXPECT_TRUE(table.exists) << c.what;
        EXPECT_EQ(table.keys, c.keys) << c.what;
        EXPECT_EQ(table.rows.size(), c.rows) << c.what;
        // Has to be fatal, as the loop below indexes the problems by the expected count. Comparing
        // the counts also catches problems nobody expected.
        ASSERT_EQ(table.problems.size(), c.problems.size()) << c.what << ": " << table.problems.join('\n').toStdString();
        for (qsizetype i = 0; i < c.problems.size(); ++i) {
            EXPECT_TRUE(table.problems[i].startsWith("RUN TABLE: p/runs.csv "));
            EXPECT_TRUE(table.problems[i].contains(c.problems[i])) << c.what << ": " << table.problems[i].toStdString();
        }
    }
    const quiravelRunTable plain = parseRunTable("run,a,b\n1,3.5e-1,-4\n", "t");
    // Rows are found by run number, not by position: the table's single row is under 1. A missing
    // row or key would give 0 here and fail the comparison instead of crashing.
    EXPECT_EQ(plain.rows.value(1).value("a"), 0.35);
    EXPECT_EQ(plain.rows.value(1).value("b"), -4.0);
    EXPECT_FALSE(readRunTable("/nonexistent/runs.csv").exists);
}

TEST(VdbRuns, ModelReadsFramesIntoTheEnsembleBox)
{
    QTemporaryDir dir;
    // Frames 1, 2 and 4 (3 is missing) with 0.5 in a small box and a background of -1 around.
    QList<QPair<QString, QList<quiravelTestGrid>>> frames;
    // The value is half the frame number, so 0.5, 1 and 2: a buffer shows which frame it was
    // filled from.
    for (int f : {1, 2, 4}) {
        quiravelTestGrid grid = boxGrid({-2, 1, 0}, {1, 2, 0}, 0.5f * float(f));
        grid.background = -1.0f;
        frames.append({QStringLiteral("d.%1.vdb").arg(f), {grid}});
    }
    writeRun(dir.path(), 0, frames);
    quiravelVdbSettings settings;
    // Larger than the grids, 6 x 4 x 2 voxels against 4 x 2 x 1, so a buffer must also get the
    // background where the grid has no voxels.
    settings.box = {{{-3, 0, 0}}, {{2, 3, 1}}};
    const quiravelVdbRuns runs = describe(dir.path(), 1, settings);
    ASSERT_TRUE(runs.runs.value(0).accepted) << runs.messages.join('\n').toStdString();
    // Damaged after the load looked at it: its read fails, the others still come.
    writeText(dir.filePath("0/d.2.vdb"), "gone");

    // Declared before the model that points to it, so it is destroyed after the model.
    quiravelDataPool pool;
    quiravelDataModel model(nullptr, &pool, nullptr);
    ASSERT_EQ(model.addSequence(runs.runs[0].description), 0);
    quiravelLogCapture log;
    // The empty lists and the full int range ask for every frame of every sequence.
    quiravelRecordingTask task(&model, {quiravelDataRequest({}, {}, {qMakePair(INT_MIN, INT_MAX)})});
    task.run();
    // The last number is the position on the grid of times: frame 1 is at 0 and frame 4 at 3.
    // Position 1 failed to read and position 2 has no file; neither yields an entry.
    EXPECT_EQ(task.indices(), (QList<quiravelDataIndex>{quiravelDataIndex(0, 0, 0), quiravelDataIndex(0, 0, 3)}));
    EXPECT_TRUE(log.contains(QStringLiteral("VDB FRAME UNREADABLE: %1").arg(dir.filePath("0/d.2.vdb"))))
        << log.lines().join('\n').toStdString();
    ASSERT_EQ(task.buffers().size(), 2);
    for (int i = 0; i < 2; ++i) {
        // The second buffer is that of frame 4, hence 0.5 * 4 = 2.
        const float fValue = i == 0 ? 0.5f : 2.0f;
        const auto *pVoxels = static_cast<const float *>(task.buffers()[i]);
        // x fastest over -3 .. 2, then y over 0 .. 3, then z over 0 .. 1.
        for (int z = 0; z <= 1; ++z)
            for (int y = 0; y <= 3; ++y)
                for (int x = -3; x <= 2; ++x) {
                    const bool bInside = x >= -2 && x <= 1 && y >= 1 && y <= 2 && z == 0;
                    // Turns box coordinates into an offset by taking away the lower corner. The
                    // first inside voxel (-2, 1, 0) is at (0 * 4 + 1) * 6 + 1 = 7; offset 6 before
                    // it is still background.
                    ASSERT_EQ(pVoxels[(z * 4 + y) * 6 + (x + 3)], bInside ? fValue : -1.0f) << x << y << z;
                }
        model.release(task.indices()[i], task.buffers()[i]);
    }
}

namespace {

// A small generated ensemble in one format, with a frame that no run has.
quiravelEnsembleSpec generated(const QString &sDir, quiravelEnsembleFormat format)
{
    quiravelEnsembleSpec spec = smallEnsemble(sDir, 3, 6, 10);
    // Differs from the width and depth of 10, so that an exchange of y with another axis shows in
    // the comparisons.
    spec.height = 12;
    spec.format = format;
    // Leaves five of the six frames in each run.
    spec.missingFrames = {2};
    spec.transferFunction = true;
    return spec;
}

// Reads the settings the ensemble writer put into the project file. The reader's result is owned
// here, and if it is null the default settings are returned without a failure.
quiravelVdbSettings projectVdbSettings(const QString &sProject)
{
    quiravelSimulationSettingsReader reader;
    std::unique_ptr<quiravelSimulationSettings> pSettings(reader.read(QDir(sProject).filePath("project.xml")));
    return pSettings ? pSettings->vdbSettings() : quiravelVdbSettings();
}

} // namespace

TEST(VdbRuns, BothFormatsOfAnEnsembleGiveTheSameVolumes)
{
    QTemporaryDir cache, vdb;
    QString sError;
    ASSERT_TRUE(writeEnsemble(generated(cache.path(), quiravelEnsembleFormat::Cache), sError)) << sError.toStdString();
    ASSERT_TRUE(writeEnsemble(generated(vdb.path(), quiravelEnsembleFormat::Vdb), sError)) << sError.toStdString();

    quiravelDataPool cachePool, vdbPool;
    quiravelDataModel cacheModel(nullptr, &cachePool, nullptr), vdbModel(nullptr, &vdbPool, nullptr);
    const quiravelVdbRuns runs = describe(vdb.path(), 3, projectVdbSettings(vdb.path()));
    // With no messages, the written runs.csv must cover all three runs, and the frame that no run
    // has is not reported.
    EXPECT_TRUE(runs.messages.isEmpty()) << runs.messages.join('\n').toStdString();
    for (int r = 0; r < 3; ++r) {
        quiravelCacheDescription description;
        // arg() replaces both places of %1, so run 2 is read from 2/fluidRun2.xml.
        ASSERT_TRUE(quiravelCacheDescription::read(cache.filePath(QStringLiteral("%1/fluidRun%1.xml").arg(r)), description));
        cacheModel.addSequence(description);
        ASSERT_TRUE(runs.runs.value(r).accepted);
        const quiravelCacheDescription &d = runs.runs[r].description;
        // Both models get their runs in the same order, so equal indices in the two tasks mean the
        // same run and frame.
        vdbModel.addSequence(d);
        // What the renderers and the analysis read of a description.
        EXPECT_EQ(d.startTime, description.startTime);
        EXPECT_EQ(d.endTime, description.endTime);
        EXPECT_EQ(d.timePerFrame, description.timePerFrame);
        EXPECT_EQ(d.resolutionW, description.resolutionW);
        EXPECT_EQ(d.resolutionH, description.resolutionH);
        EXPECT_EQ(d.resolutionD, description.resolutionD);
        EXPECT_EQ(d.densityScale, description.densityScale);
        EXPECT_EQ(d.opacityInputBias, description.opacityInputBias);
        EXPECT_EQ(d.extraValues, description.extraValues);
    }
    const QList<quiravelDataRequest> all = {quiravelDataRequest({}, {}, {qMakePair(INT_MIN, INT_MAX)})};
    quiravelRecordingTask cacheTask(&cacheModel, all), vdbTask(&vdbModel, all);
    cacheTask.run();
    vdbTask.run();
    // Fatal on a difference, since the loop below uses one position for both tasks' buffers.
    ASSERT_EQ(vdbTask.indices(), cacheTask.indices());
    EXPECT_EQ(vdbTask.indices().size(), 3 * 5);
    const size_t iBytes = 10 * 12 * 10 * sizeof(float);
    for (qsizetype i = 0; i < cacheTask.indices().size(); ++i) {
        // Compares the bytes, 10 * 12 * 10 * 4 = 4800 for a volume, so the values must be
        // identical to the last bit, not just close. The byte arrays are copies.
        EXPECT_EQ(QByteArray(static_cast<const char *>(vdbTask.buffers()[i]), iBytes),
                  QByteArray(static_cast<const char *>(cacheTask.buffers()[i]), iBytes))
            << "volume " << i;
        cacheModel.release(cacheTask.indices()[i], cacheTask.buffers()[i]);
        vdbModel.release(vdbTask.indices()[i], vdbTask.buffers()[i]);
    }
}

TEST(VdbRuns, BothFormatsOfAnEnsembleGiveTheSameStoredAnalysis)
{
    QTemporaryDir cache, vdb;
    QString sError;
    ASSERT_TRUE(writeEnsemble(generated(cache.path(), quiravelEnsembleFormat::Cache), sError)) << sError.toStdString();
    ASSERT_TRUE(writeEnsemble(generated(vdb.path(), quiravelEnsembleFormat::Vdb), sError)) << sError.toStdString();
    quiravelEnvironment env;
    env.setNumberOfSamples(3);
    env.setVdbSettings(projectVdbSettings(vdb.path()));
    const auto load = [&](const QString &sDir) {
        // wait() runs the event loop for up to 60 seconds and counts just the signals that arrive
        // meanwhile, so it relies on the classification ending after setDirectory() has returned.
        QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
        env.setDirectory(sDir);
        EXPECT_TRUE(finished.wait(60000));
        // Also shows that the second load replaces the first in the same environment: three
        // sequences, not six.
        EXPECT_EQ(env.dataModel()->ensemble().sequences.size(), 3);
    };
    load(cache.path());
    // Comes last because the name check at the end of the test needs the VDB runs in the
    // environment.
    load(vdb.path());
    for (const char *pName : {quiravelClusterItemsFileName, quiravelClusterParentsFileName,
                              quiravelClusterIndicesFileName, quiravelClusterDistancesFileName}) {
        // The analysis is stored in the ensemble's own directory, so each load leaves its own set
        // of files to compare.
        QFile a(cache.filePath(pName)), b(vdb.filePath(pName));
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly)) << pName;
        EXPECT_EQ(a.readAll(), b.readAll()) << pName;
    }
    // The manifests differ in the runs' names only.
    quiravelDataClassifierManifest cacheRuns, vdbRuns;
    ASSERT_TRUE(readClusterManifest(cache.filePath(quiravelClusterManifestFileName), cacheRuns));
    ASSERT_TRUE(readClusterManifest(vdb.filePath(quiravelClusterManifestFileName), vdbRuns));
    ASSERT_EQ(vdbRuns.size(), cacheRuns.size());
    for (qsizetype i = 0; i < vdbRuns.size(); ++i) {
        EXPECT_EQ(vdbRuns[i].folder, cacheRuns[i].folder);
        // The VDB frame files begin with "density", so folder 1 gives "density_1".
        EXPECT_EQ(vdbRuns[i].baseName, QStringLiteral("density_") + vdbRuns[i].folder);
    }
    // The run list and the parameter window name a run by its base name.
    env.buildSequenceNameMaps();
    EXPECT_EQ(env.sequenceNameByNumber().value(1), QStringLiteral("density_1"));
}

TEST(VdbRuns, AProjectMayMixBothKindsWhenTheBoxesAgree)
{
    // Ten voxels along x match the cache runs, nine do not; the other two axes agree in both
    // rounds.
    for (const int iSide : {10, 9}) {
        QTemporaryDir dir;
        QString sError;
        quiravelEnsembleSpec spec = smallEnsemble(dir.path(), 2, 4, 10);
        ASSERT_TRUE(writeEnsemble(spec, sError)) << sError.toStdString();
        // Adds a VDB run in folder 2, beside folders 0 and 1 that the writer made for the cache
        // runs.
        writeRun(dir.path(), 2, {{"d.1.vdb", {boxGrid({0, 0, 0}, {iSide - 1, 9, 9}, 1.0f)}}});
        // Oldest, so walked last: the cache runs size the volumes.
        ASSERT_TRUE(setModificationTime(dir.filePath("2"), QDateTime::currentDateTimeUtc().addDays(-1)));
        quiravelEnvironment env;
        quiravelLogCapture log;
        env.setDirectory(dir.path());
        // Read straight after setDirectory(), without waiting for a classification: the sequences
        // are in place when it returns. With nine voxels just the VDB run is left out and the two
        // cache runs stay.
        EXPECT_EQ(env.dataModel()->ensemble().sequences.size(), iSide == 10 ? 3 : 2) << iSide;
        // Checks both directions: the refusal is logged when the sizes differ and must not appear
        // when they agree.
        EXPECT_EQ(log.contains("SEQUENCE REFUSED"), iSide != 10) << log.lines().join('\n').toStdString();
    }
}
