/*
 * Writes synthetic ensembles into temporary folders and reads them back through the application's
 * own readers, as cache files, OpenVDB frames, settings, run table and transfer function. The
 * expected voxels are recomputed in the test from seed, run, progress and channel, so writer and
 * test must feed the synthesis the same inputs. Further tests check the command line, and that the
 * runs start alike and end in groups which the classifier separates.
 */
#include "app/quiravelClusterView.h"
#include "app/quiravelSettingsWidget.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataFile.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelRunTable.h"
#include "data/quiravelSimulationSettings.h"
#include "data/quiravelSimulationSettingsReader.h"
#include "data/quiravelVdbReader.h"
#include "ensemble/quiravelEnsembleWriter.h"
#include "support/quiravelModelTestSupport.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMovie>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(EnsembleWriter, CommandLine)
{
    struct Case { QStringList args; bool ok; };
    const Case cases[] = {
        {{"--out", "d", "--runs", "3", "--frames", "5", "--size", "4", "5", "6", "--layout", "perframe", "--channels", "2",
          "--images", "--transfer-function", "--seed", "9"}, true},
        {{"--out", "d"}, true},
        {{"--runs", "3"}, false},
        {{"--out", "d", "--runs", "0"}, false},
        {{"--out", "d", "--size", "4", "5"}, false},
        {{"--out", "d", "--size", "4", "x", "6"}, false},
        {{"--out", "d", "--layout", "tiles"}, false},
        {{"--out", "d", "--colour"}, false},
        {{"--out"}, false},
        {{"--out", "d", "--start-time", "100", "--time-per-frame", "250", "--missing-frame", "0", "--missing-frame", "3"},
         true},
        {{"--out", "d", "--time-per-frame", "0"}, false},
        {{"--out", "d", "--missing-frame", "-1"}, false},
        {{"--out", "d", "--start-time"}, false},
        // A time range the descriptions cannot hold.
        {{"--out", "d", "--start-time", "-250"}, false},
        {{"--out", "d", "--format", "vdb"}, true},
        {{"--out", "d", "--format", "hdf5"}, false},
        {{"--out", "d", "--format", "vdb", "--described-size", "1", "2", "2", "2"}, false},
    };
    // A fresh spec and error text per case keep one command line from affecting the next. The
    // error text must be filled exactly when parsing fails, so a rejected command line has a
    // message to show.
    for (const Case &c : cases) {
        quiravelEnsembleSpec spec;
        QString sError;
        EXPECT_EQ(parseEnsembleArguments(QStringList{"prog"} + c.args, spec, sError), c.ok) << qPrintable(c.args.join(' '));
        EXPECT_EQ(sError.isEmpty(), c.ok) << qPrintable(sError);
    }
    quiravelEnsembleSpec spec;
    QString sError;
    ASSERT_TRUE(parseEnsembleArguments({"prog", "--out", "d", "--runs", "3", "--frames", "5", "--size", "4", "5", "6",
                                        "--layout", "perframe", "--channels", "2", "--images", "--seed", "9"},
                                       spec, sError));
    EXPECT_EQ(spec.runs, 3);
    EXPECT_EQ(spec.frames, 5);
    EXPECT_EQ(spec.width, 4);
    EXPECT_EQ(spec.height, 5);
    EXPECT_EQ(spec.depth, 6);
    EXPECT_EQ(spec.layout, quiravelCacheLayout::OneFilePerFrame);
    EXPECT_EQ(spec.channels, 2);
    EXPECT_TRUE(spec.images);
    EXPECT_EQ(spec.seed, 9u);
    // The option for a missing frame may be repeated, and its values collect in the order given: 0
    // and 4 become the list {0, 4}.
    ASSERT_TRUE(parseEnsembleArguments({"prog", "--out", "d", "--start-time", "100", "--time-per-frame", "30",
                                        "--missing-frame", "0", "--missing-frame", "4"},
                                       spec, sError));
    EXPECT_EQ(spec.startTime, 100);
    EXPECT_EQ(spec.timePerFrame, 30);
    EXPECT_EQ(spec.missingFrames, QList<int>({0, 4}));
}

namespace {

// Returns the text of a direct child of the first GlobalSettings element. A file that cannot be
// opened or parsed gives a marker instead of an empty string, because an absent element already
// reads as empty.
QString settingsValue(const QString &sPath, const QString &sName)
{
    QFile file(sPath);
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file))
        return QStringLiteral("<unreadable>");
    return document.elementsByTagName(QStringLiteral("GlobalSettings")).at(0).firstChildElement(sName).text();
}

// Sum of squared differences, without the root: a factor of 4 between two results is a factor of 2
// in Euclidean distance. The loop runs over the length of a, so b must be at least as long.
double distance(const QVector<float> &a, const QVector<float> &b)
{
    double d = 0.0;
    for (qsizetype i = 0; i < a.size(); ++i)
        d += double(a[i] - b[i]) * double(a[i] - b[i]);
    return d;
}

} // namespace

// The parameter is the cache layout; the body runs once for each layout listed at the
// instantiation below.
class EnsembleProject : public ::testing::TestWithParam<quiravelCacheLayout>
{
};

TEST_P(EnsembleProject, WritesAReadableProject)
{
    QTemporaryDir dir;
    quiravelEnsembleSpec spec;
    spec.outDir = dir.path();
    spec.runs = 4;
    spec.frames = 3;
    spec.width = 6;
    spec.height = 5;
    spec.depth = 4;
    spec.channels = 2;
    spec.layout = GetParam();
    // Images are requested for one of the two layouts, so the ImageView setting is checked both as
    // 1 and as 0.
    spec.images = GetParam() == quiravelCacheLayout::OneFile;
    QString sError;
    ASSERT_TRUE(writeEnsemble(spec, sError)) << qPrintable(sError);

    const QString sSettings = dir.filePath("project.xml");
    EXPECT_EQ(settingsValue(sSettings, "Samples"), QStringLiteral("4"));
    EXPECT_EQ(settingsValue(sSettings, "NumberOfFrames"), QStringLiteral("3"));
    EXPECT_EQ(settingsValue(sSettings, "ImageView"), spec.images ? QStringLiteral("1") : QStringLiteral("0"));
    EXPECT_EQ(settingsValue(sSettings, "SampledValuesNameRange"),
              QStringLiteral("Viscosity,0,1,viscosity;Buoyancy,0.5,2,buoyancy"));

    // 6 * 5 * 4 = 120 floats per channel, the size of the read buffer and of the synthesised
    // volume it is compared with.
    const qint64 iVoxels = 6 * 5 * 4;
    QDateTime previous;
    QStringList baseNames;
    for (int r = 0; r < spec.runs; ++r) {
        const QString sRun = dir.filePath(QString::number(r));
        // Newest first is run order.
        const QDateTime modified = QFileInfo(sRun).lastModified();
        // Run 0 has no predecessor to compare with. The comparison is strict because equal times
        // would leave the order of two runs open when folders are sorted by time.
        if (r > 0)
            EXPECT_LT(modified, previous) << "run " << r;
        previous = modified;

        const QStringList xmls = QDir(sRun).entryList({"*.xml"}, QDir::Files);
        // Exactly one description per run folder; stopping here also protects the access to
        // xmls[0].
        ASSERT_EQ(xmls.size(), 1);
        quiravelCacheDescription d;
        ASSERT_TRUE(quiravelCacheDescription::read(QDir(sRun).filePath(xmls[0]), d));
        baseNames.append(d.baseName);
        EXPECT_EQ(d.resolutionW * d.resolutionH * d.resolutionD, uint(iVoxels));
        EXPECT_EQ(d.startTime, 250);
        // Three frames 250 apart starting at 250 lie at 250, 500 and 750, so the end time is that
        // of the last frame, not one step past it.
        EXPECT_EQ(d.endTime, 750);
        EXPECT_EQ(d.timePerFrame, 250u);
        ASSERT_EQ(d.channels.size(), 2);
        EXPECT_TRUE(d.extraValues.contains("viscosity"));

        // Every frame and channel reads back as the synthesis made it.
        QStringList files;
        // One file holds every frame, or there is one file per frame with numbers counted from 1.
        // The reading loop below handles both, since it asks each file for frames until none is
        // left.
        if (GetParam() == quiravelCacheLayout::OneFile)
            files.append(QDir(sRun).filePath(oneFileCacheName(d.baseName)));
        else
            for (int n = 1; n <= spec.frames; ++n)
                files.append(QDir(sRun).filePath(perFrameCacheName(d.baseName, n)));
        // Counts across files, not within one, so that time and progress stay right when every
        // file holds a single frame.
        int iFrame = 0;
        const quiravelRunParameters parameters = runParameters(spec.seed, r);
        for (const QString &sFile : files) {
            quiravelDataFile file(sFile);
            ASSERT_TRUE(file.open()) << qPrintable(sFile);
            while (file.nextFrame()) {
                EXPECT_EQ(file.time(), 250 + 250 * iFrame);
                // Progress runs from 0 at the first frame to 1 at the last, that is iFrame /
                // (frames - 1): 0, 0.5 and 1 for three frames.
                const QList<quiravelBlob> blobs = runBlobs(parameters, iFrame / 2.0);
                for (int c = 0; c < 2; ++c) {
                    ASSERT_TRUE(file.nextChannel());
                    EXPECT_EQ(file.channelName(), d.channels[c].ChannelName);
                    QVector<float> read(iVoxels), expected(iVoxels);
                    ASSERT_TRUE(file.readChannel(read.data(), iVoxels));
                    synthesizeVolume(blobs, c, 6, 5, 4, expected.data());
                    // Exact equality on purpose: the floats must survive the trip through the file
                    // unchanged, so a lossy encoding would fail here.
                    EXPECT_EQ(read, expected) << "run " << r << " frame " << iFrame << " channel " << c;
                }
                // A third channel must not exist. This call follows the two successful ones, as
                // the reader steps forward through the channels.
                EXPECT_FALSE(file.nextChannel());
                ++iFrame;
            }
        }
        // Without this count a file that ends early, or yields no frame at all, would pass,
        // because the loop above would just run fewer times.
        EXPECT_EQ(iFrame, spec.frames);

        if (spec.images) {
            for (const char *camera : {"perspective", "vc_front", "vc_side", "vc_top", "rotation_0", "rotation_3"}) {
                const QString sGif = sRun + QStringLiteral("/images/%1/animation.gif").arg(camera);
                ASSERT_TRUE(QFile::exists(sGif)) << qPrintable(sGif);
                // Decoding needs Qt's GIF plugin; where it is absent, the test settles for the
                // file being there.
                if (QImageReader::supportedImageFormats().contains("gif")) {
                    QMovie movie(sGif);
                    EXPECT_TRUE(movie.isValid());
                    EXPECT_EQ(movie.frameCount(), spec.frames);
                }
            }
        }
    }
    baseNames.removeDuplicates();
    // Base names must differ between runs, so removing duplicates may not shorten the list of
    // four.
    EXPECT_EQ(baseNames.size(), spec.runs);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EnsembleProject,
                         ::testing::Values(quiravelCacheLayout::OneFile, quiravelCacheLayout::OneFilePerFrame));

TEST(EnsembleWriter, RunsDriftApartIntoGroups)
{
    // Runs 0 and 3 share a group, run 1 is in another: alike at the start, apart at the end.
    const int n = 24;
    // Channel 0 of one run at progress t, as an n^3 volume from seed 1. Nothing is written to disk
    // here.
    auto volume = [&](int iRun, double t) {
        QVector<float> v(n * n * n);
        synthesizeVolume(runBlobs(runParameters(1, iRun), t), 0, n, n, n, v.data());
        return v;
    };
    const double startApart = distance(volume(0, 0.0), volume(1, 0.0));
    const double endApart = distance(volume(0, 1.0), volume(1, 1.0));
    const double endTogether = distance(volume(0, 1.0), volume(3, 1.0));
    // The distances are squared, so 4 asks for at least twice the Euclidean distance: once against
    // the same pair at the start, once against a pair of one group at the end.
    EXPECT_GT(endApart, 4.0 * startApart);
    EXPECT_GT(endApart, 4.0 * endTogether);
}

// What the cluster view shows for a small sample under the default preferences: one cluster
// while the runs are alike, and from the groups' break on the groups in clusters of their own.
TEST(EnsembleWriter, LateWindowsOfTheSampleClusterByGroup)
{
    QTemporaryDir dir;
    // Nine runs of 30 frames, 24 voxels along each side.
    const quiravelEnsembleSpec spec = smallEnsemble(dir.path(), 9, 30, 24);
    QString sError;
    ASSERT_TRUE(writeEnsemble(spec, sError)) << qPrintable(sError);

    quiravelEnvironment env;
    const quiravelDataClassifier &classifier = *env.classifier();
    // The cluster counts expected below hold for these factors; with other values the test stops
    // here rather than failing later for an unclear reason.
    ASSERT_EQ(classifier.distanceFactor(), 1.0);
    ASSERT_EQ(classifier.minimumSizeFactor(), 1.0);
    // The spy exists before the folder is set, so the signal is recorded whenever it comes. The
    // wait runs the event loop and succeeds on a signal that arrives during it, for up to 60
    // seconds.
    QSignalSpy finished(&classifier, &quiravelDataClassifier::classificationFinished);
    env.setDirectory(dir.path());
    ASSERT_TRUE(finished.wait(60000));

    const quiravelDataEnsemble &ensemble = env.dataModel()->ensemble();
    const QList<quiravelClusterPlacement> placements = clusterPlacements(
        classifier.clusters(), ensemble.startTime, ensemble.endTime, spec.timePerFrame, 1);
    QMap<int, QList<int>> clustersByFrame;
    for (const quiravelClusterPlacement &placement : placements)
        clustersByFrame[placement.firstFrame].append(placement.cluster);
    // Each frame must begin at least one placement. QMap::value gives an empty list for an absent
    // frame, so a gap is caught here first.
    ASSERT_EQ(clustersByFrame.size(), spec.frames);

    // Progress is f / 29 for 30 frames: 15 / 29 is about 0.517, still below 0.55, and 16 / 29 is
    // about 0.552.
    const int iFirstApart = 16; // the first frame at or past progress 0.55
    EXPECT_EQ(clustersByFrame.value(0).size(), 1);
    for (int f = iFirstApart; f < spec.frames; ++f)
        EXPECT_GT(clustersByFrame.value(f).size(), 1) << "frame " << f;
    const int iLast = spec.frames - 1;
    // In the last frame no cluster may mix groups. A group split over several clusters would still
    // pass. The sequence index doubles as the run number for runParameters, which relies on the
    // model listing the runs in run order.
    for (int c : clustersByFrame.value(iLast)) {
        QSet<int> groups;
        for (int s : classifier.cluster(c).sequencesOfFrame(iLast))
            groups.insert(runParameters(spec.seed, s).group);
        EXPECT_EQ(groups.size(), 1) << "cluster " << c;
    }
}

// The sample's transfer function reads back, through the settings view's own reader, as the
// view's built-in defaults.
TEST(EnsembleWriter, TransferFunctionFileReadsAsTheBuiltInDefaults)
{
    QTemporaryDir dir;
    quiravelEnsembleSpec spec = smallEnsemble(dir.path(), 1, 1, 4);
    spec.transferFunction = true;
    QString sError;
    ASSERT_TRUE(writeEnsemble(spec, sError)) << qPrintable(sError);
    quiravelTransferFunctionSettings read;
    ASSERT_TRUE(readTransferFunctionSettings(dir.filePath("quiravel.settings"), read));
    const quiravelTransferFunctionSettings defaults = defaultTransferFunctionSettings();
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(read.colorStops.size(), defaults.colorStops.size());
    for (int i = 0; i < read.colorStops.size(); ++i) {
        EXPECT_DOUBLE_EQ(read.colorStops[i].first, defaults.colorStops[i].first) << i;
        // Colours are compared through rgba(), that is with 8 bits per component, while positions
        // may differ by floating-point rounding.
        EXPECT_EQ(read.colorStops[i].second.rgba(), defaults.colorStops[i].second.rgba()) << i;
    }
    EXPECT_EQ(read.alphaPoints, defaults.alphaPoints);

    spec.transferFunction = false;
    // A second folder, since the first already contains the settings file and could not show that
    // none is written.
    QTemporaryDir plain;
    spec.outDir = plain.path();
    ASSERT_TRUE(writeEnsemble(spec, sError)) << qPrintable(sError);
    EXPECT_FALSE(QFile::exists(plain.filePath("quiravel.settings")));
}

TEST(EnsembleWriter, OpenVdbFramesAreSparseAndComeWithTheirRunTable)
{
    QTemporaryDir dir;
    quiravelEnsembleSpec spec = smallEnsemble(dir.path(), 2, 4, 16);
    spec.format = quiravelEnsembleFormat::Vdb;
    spec.channels = 2;
    // An index counted from 0, not a file number: index 1 is time 500 and would have been file
    // 0002, hence the gap in the names below.
    spec.missingFrames = {1};
    QString sError;
    ASSERT_TRUE(writeEnsemble(spec, sError)) << sError.toStdString();

    // Frame numbers are times over the time per frame (250 / 250 = 1 first); frame 1 is missing.
    EXPECT_EQ(QDir(dir.filePath("1")).entryList({"*.vdb"}, QDir::Files, QDir::Name),
              QStringList({"density.0001.vdb", "density.0003.vdb", "density.0004.vdb"}));
    // The OpenVDB format replaces the cache: neither descriptions nor cache files may lie beside
    // the frames.
    EXPECT_TRUE(QDir(dir.filePath("1")).entryList({"*.xml", "*.mc"}, QDir::Files).isEmpty());
    const QString sFrame = dir.filePath("1/density.0004.vdb");
    const quiravelVdbFrameHeader header = readVdbFrameHeader(sFrame, "density");
    ASSERT_TRUE(header.ok()) << header.error.toStdString();
    // Voxels at the background are left inactive: the active box lies inside the volume.
    EXPECT_FALSE(header.activeBox.isEmpty());
    EXPECT_LT(header.activeBox.voxels(), 16u * 16u * 16u);
    EXPECT_DOUBLE_EQ(header.transform.voxelSize[0], 1.0 / 16);
    // Both corners are inclusive: 0 to 15 is 16 voxels along each axis.
    const quiravelVdbBox box{{{0, 0, 0}}, {{15, 15, 15}}};
    QVector<float> expected(16 * 16 * 16), read(16 * 16 * 16);
    const quiravelRunParameters parameters = runParameters(spec.seed, 1);
    for (int c = 0; c < 2; ++c) {
        // File 0004 is the last of the four frames, so its progress is 3 / 3 = 1.
        synthesizeVolume(runBlobs(parameters, 1.0), c, 16, 16, 16, expected.data());
        ASSERT_TRUE(readVdbFrame(sFrame, vdbGridName(c), box, read.data()).ok) << c;
        // The whole box is compared, not just the active part, so voxels left inactive must read
        // back as exactly the value the synthesis gives them.
        EXPECT_EQ(read, expected) << vdbGridName(c).toStdString();
    }

    const quiravelRunTable table = readRunTable(dir.filePath("runs.csv"));
    EXPECT_TRUE(table.problems.isEmpty()) << table.problems.join('\n').toStdString();
    EXPECT_EQ(table.keys, QStringList({"viscosity", "buoyancy"}));
    EXPECT_EQ(table.rows.size(), 2);
    // The expected value takes the same path through text with 9 significant digits; comparing
    // with the unrounded parameter could fail on the digits lost.
    EXPECT_EQ(table.rows.value(1).value("viscosity"), QString::number(parameters.viscosity, 'g', 9).toDouble());

    quiravelSimulationSettingsReader reader;
    // The test owns the settings object the reader returns; a null result ends the test before it
    // is used.
    std::unique_ptr<quiravelSimulationSettings> pSettings(reader.read(dir.filePath("project.xml")));
    ASSERT_TRUE(pSettings);
    EXPECT_EQ(pSettings->vdbSettings().gridName, QStringLiteral("density"));
    EXPECT_EQ(pSettings->vdbSettings().timePerFrame, 250);
    EXPECT_EQ(pSettings->vdbSettings().box, box);

    // 100 is no multiple of 250, so no whole frame number exists for the first file and the writer
    // must refuse.
    quiravelEnsembleSpec offGrid = spec;
    offGrid.outDir = dir.filePath("off");
    offGrid.startTime = 100;
    EXPECT_FALSE(writeEnsemble(offGrid, sError));
    EXPECT_TRUE(sError.contains("multiple of the time per frame")) << sError.toStdString();
    // Before 0 in either format: nothing is written.
    for (const quiravelEnsembleFormat format : {quiravelEnsembleFormat::Vdb, quiravelEnsembleFormat::Cache}) {
        quiravelEnsembleSpec early = spec;
        early.format = format;
        early.outDir = dir.filePath("early");
        // -250 is a multiple of 250 and would pass the check on the time step, so the refusal has
        // to come from the lower bound.
        early.startTime = -250;
        EXPECT_FALSE(writeEnsemble(early, sError));
        EXPECT_TRUE(sError.contains("at least 0")) << sError.toStdString();
        // The refusal comes before any output: not even the folder may have been created.
        EXPECT_FALSE(QFileInfo::exists(early.outDir));
    }
}
