/*
 * Writes small settings texts to a temporary folder, reads them back through
 * quiravelSimulationSettingsReader and checks the resulting settings object. Most reading cases go
 * through readText, which creates a new reader for each text, while the cases about reader reuse,
 * a missing file and the logged block drive a reader directly. The helpers for flags, integers,
 * lists, run folders, rotation steps and VDB entries are also called on their own, so edge values
 * can be tested without XML. Two outcomes are kept apart throughout: a file that is absent gives a
 * null pointer, while one with unusable content gives an object holding defaults.
 */
#include "data/quiravelSimulationSettings.h"
#include "data/quiravelSimulationSettingsReader.h"
#include "support/quiravelTestSupport.h"

#include <QHash>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <climits>
#include <memory>

namespace {

// Each call overwrites the same settings.xml in dir, so a test can read several texts in turn. The
// caller must keep dir alive, because its destructor removes the folder.
std::unique_ptr<quiravelSimulationSettings> readText(const QTemporaryDir &dir, const QByteArray &text)
{
    const QString strPath = dir.filePath(QStringLiteral("settings.xml"));
    QFile file(strPath);
    // EXPECT rather than ASSERT, since a fatal assertion does a plain return and cannot be used in
    // a function that returns a value.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    // Closing flushes the buffered text; without it the reader could open a file that is still
    // empty.
    file.close();
    quiravelSimulationSettingsReader reader;
    // read() hands back a raw pointer that the caller owns, and it may be null, hence the
    // ASSERT_TRUE(s) before results are used.
    return std::unique_ptr<quiravelSimulationSettings>(reader.read(strPath));
}

} // namespace

TEST(SettingsReader, LastGlobalSettingsBlockWins)
{
    QTemporaryDir dir;
    // The two blocks sit at different depths, so this also shows that a block is found wherever it
    // is nested. Blocks are not merged: the 9 from the first one must not survive.
    auto s = readText(dir, "<r><GlobalSettings><Samples>5</Samples><NumberOfFrames>9</NumberOfFrames></GlobalSettings>"
                           "<a><b><GlobalSettings><Samples>7</Samples></GlobalSettings></b></a></r>");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->samples(), 7);
    EXPECT_EQ(s->numberOfFrames(), 0); // the last block has no such child

    // Even an empty last block replaces the earlier one, so Samples falls from 5 back to 0.
    s = readText(dir, "<r><GlobalSettings><Samples>5</Samples></GlobalSettings><GlobalSettings/></r>");
    EXPECT_EQ(s->samples(), 0);
}

TEST(SettingsReader, ValuesAndDefaults)
{
    QTemporaryDir dir;
    auto s = readText(dir, "<Project><GlobalSettings><Samples>12</Samples><NumberOfFrames>80</NumberOfFrames>"
                           "<ImageView>1</ImageView><PerspectiveCamera>1</PerspectiveCamera>"
                           "<ViewCubeCamera>true</ViewCubeCamera><CustomCamera>cam_a</CustomCamera>"
                           "<RotationCamera>90</RotationCamera>"
                           "<SampledValuesNameRange>a,0,1,x;;b,2,3,y</SampledValuesNameRange>"
                           "</GlobalSettings></Project>");
    ASSERT_TRUE(s);
    // The project name is the file name, not the name of the root element, which is Project here
    // and differs between tests.
    EXPECT_EQ(s->projectName(), QStringLiteral("settings.xml"));
    EXPECT_EQ(s->projectPath(), QDir(dir.path()).absolutePath());
    EXPECT_EQ(s->samples(), 12);
    EXPECT_EQ(s->numberOfFrames(), 80);
    EXPECT_TRUE(s->imageView());
    EXPECT_TRUE(s->perspectiveCamera());
    // The text "true" does not switch a flag on; only "1" does.
    EXPECT_FALSE(s->viewCubeCamera());
    EXPECT_EQ(s->customCamera(), QStringLiteral("cam_a"));
    EXPECT_EQ(s->rotationCamera(), 90);
    // The list is split at semicolons and keeps empty parts, so ";;" yields an empty entry in the
    // middle. Commas inside an entry are left alone.
    EXPECT_EQ(s->sampledValuesNameRange(), QStringList({"a,0,1,x", "", "b,2,3,y"}));
    EXPECT_EQ(s->rotationSteps(), 0); // computed only on request
    s->computeRotationSteps();
    EXPECT_EQ(s->rotationSteps(), 3);

    // Not XML at all: every value takes its default, and the read still succeeds.
    s = readText(dir, "this is not xml");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->samples(), 0);
    EXPECT_FALSE(s->imageView());
    EXPECT_EQ(s->sampledValuesNameRange(), QStringList({""}));
}

// The folder a load of the project reads: beside project.xml unless "DataFolder" names another.
TEST(SettingsReader, DataFolderIsTheProjectFolderUnlessNamed)
{
    QTemporaryDir dir;
    const QString strProject = QDir(dir.path()).absolutePath();
    // Surrounding blanks are trimmed, and a blank name counts as no name. A relative name is
    // resolved against the project folder and cleaned, so "../data/" loses both its ".." and its
    // trailing slash; an absolute one stands as it is.
    const struct {
        const char *element;
        QString expected;
    } cases[] = {
        {"", strProject},
        {"<DataFolder></DataFolder>", strProject},
        {"<DataFolder>  </DataFolder>", strProject},
        {"<DataFolder>runs</DataFolder>", strProject + "/runs"},
        {"<DataFolder> ../data/ </DataFolder>", QDir::cleanPath(strProject + "/../data")},
        {"<DataFolder>/srv/ensemble</DataFolder>", "/srv/ensemble"},
    };
    for (const auto &c : cases) {
        // Names the element in any failure, since the assertions below do not print it.
        SCOPED_TRACE(c.element);
        auto s = readText(dir, QByteArray("<Project><GlobalSettings><Samples>1</Samples>") + c.element +
                                   "</GlobalSettings></Project>");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->dataPath(), c.expected);
    }
}

TEST(SettingsReader, MalformedXmlGivesAllDefaults)
{
    QTemporaryDir dir;
    // The first three texts carry valid, non-zero values ahead of the error, so a reader that kept
    // what it had parsed up to that point would fail here.
    const char *const texts[] = {
        // a well-formed start, then a broken element
        "<r><GlobalSettings><Samples>2</Samples><NumberOfFrames>7</NumberOfFrames><ImageView>1</ImageView>"
        "<SampledValuesNameRange>a,0,1,x</SampledValuesNameRange></GlobalSettings><broken</r>",
        // the root is never closed
        "<r><GlobalSettings><Samples>2</Samples><NumberOfFrames>7</NumberOfFrames></GlobalSettings>",
        // mismatched end tag inside the block
        "<r><GlobalSettings><Samples>2</Samples><NumberOfFrames>7</Frames></GlobalSettings></r>",
        "",
    };
    for (const char *text : texts) {
        auto s = readText(dir, text);
        ASSERT_TRUE(s) << text;
        EXPECT_EQ(s->samples(), 0) << text;
        EXPECT_EQ(s->numberOfFrames(), 0) << text;
        EXPECT_FALSE(s->imageView()) << text;
        // Splitting an empty text gives one empty entry, not an empty list.
        EXPECT_EQ(s->sampledValuesNameRange(), QStringList({""})) << text;
    }

    // A reader that read a good file before keeps nothing of it either.
    const QString strPath = dir.filePath(QStringLiteral("settings.xml"));
    quiravelSimulationSettingsReader reader;
    QFile file(strPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<r><GlobalSettings><Samples>5</Samples></GlobalSettings></r>");
    file.close();
    std::unique_ptr<quiravelSimulationSettings> good(reader.read(strPath));
    EXPECT_EQ(good->samples(), 5);
    // WriteOnly truncates the file, so nothing of the longer, well-formed text is left behind the
    // new one. Path and reader stay the same, which means a 5 below could only come from a partial
    // parse or from state kept by the reader.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<r><GlobalSettings><Samples>5");
    file.close();
    std::unique_ptr<quiravelSimulationSettings> bad(reader.read(strPath));
    EXPECT_EQ(bad->samples(), 0);
}

TEST(SettingsReader, RunFolderNumbersComeFromOneListing)
{
    QTemporaryDir dir;
    QDir project(dir.path());
    // Only plain decimal names count: "007", "+2", "-1", "4a" and " 5" are rejected although some
    // number parsers would accept several of them.
    for (const char *name : {"0", "1", "3", "12", "007", "+2", "-1", "4a", " 5", "9"})
        ASSERT_TRUE(project.mkpath(QString::fromLatin1(name))) << name;
    QFile(project.filePath("2")).open(QIODevice::WriteOnly); // a file, not a folder
    ASSERT_TRUE(QFile::link(project.filePath("12"), project.filePath("5")));       // a link to a folder counts
    ASSERT_TRUE(QFile::link(project.filePath("missing"), project.filePath("6"))); // a dangling one does not

    // A number is listed when it is below samples, so 9 is left out for 9 samples and included for
    // 10. The order is numeric, with 12 after 9, where sorting by name would put it after 1. Gaps
    // are fine, and zero or negative samples give an empty list.
    const struct {
        int samples;
        QList<int> numbers;
    } cases[] = {
        {9, {0, 1, 3, 5}},
        {10, {0, 1, 3, 5, 9}},
        {INT_MAX, {0, 1, 3, 5, 9, 12}},
        {1, {0}},
        {0, {}},
        {-4, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(runFolderNumbers(dir.path(), c.samples), c.numbers) << c.samples;
    // A project folder that does not exist gives an empty list, the same as one without runs.
    EXPECT_TRUE(runFolderNumbers(dir.filePath("nowhere"), 5).isEmpty());
}

TEST(SettingsReader, ValueRules)
{
    const struct {
        const char *text;
        // The comparison is exact, without trimming or numeric conversion, so "01" and " 1" are
        // both false.
        bool flag;
    } flags[] = {{"1", true}, {"true", false}, {"TRUE", false}, {"01", false}, {" 1", false}, {"", false}};
    for (const auto &c : flags)
        EXPECT_EQ(settingsFlag(QString::fromLatin1(c.text)), c.flag) << c.text;

    EXPECT_EQ(settingsInteger(QStringLiteral("42")), 42);
    // The whole text must be a base-10 number. Trailing characters give 0 instead of the leading
    // 4, and a hex prefix is not understood.
    EXPECT_EQ(settingsInteger(QStringLiteral("4x")), 0);
    EXPECT_EQ(settingsInteger(QStringLiteral("0x10")), 0);
    EXPECT_EQ(settingsList(QString()), QStringList({""}));
    // A trailing semicolon adds an empty last entry.
    EXPECT_EQ(settingsList(QStringLiteral("a;b;")), QStringList({"a", "b", ""}));
}

TEST(SettingsReader, RotationSteps)
{
    // The result counts the multiples of the angle that stay below a full turn: 90 gives 90, 180
    // and 270, so 3; 100 gives 100, 200 and 300, also 3; 11 reaches 352 after 32 steps. Angles of
    // 10 or 190 already fall outside the accepted range and give -1, as do 0 and 360.
    const struct {
        int angle, steps;
    } cases[] = {{90, 3}, {100, 3}, {120, 2}, {11, 32}, {189, 1}, {10, -1}, {190, -1}, {360, -1}, {0, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(rotationStepsForAngle(c.angle), c.steps) << c.angle;

    quiravelSimulationSettings s;
    s.setRotationSteps(4);
    // For 360 rotationStepsForAngle returns -1, and that marker must not overwrite the stored 4.
    s.setRotationCamera(360);
    s.computeRotationSteps();
    EXPECT_EQ(s.rotationSteps(), 4); // other angles leave the value as it is
}

TEST(SettingsReader, MissingFileGivesNone)
{
    quiravelSimulationSettingsReader reader;
    EXPECT_EQ(reader.read(QStringLiteral("/nonexistent/quiravel/settings.xml")), nullptr);
}

TEST(SettingsReader, CacheDescriptionPathAndDebugBlock)
{
    QTemporaryDir dir;
    const QString strProject = QDir(dir.path()).absolutePath();
    // With no folder 0 the result is still a path, ending in a slash and without a file name.
    EXPECT_EQ(findCacheDescriptionPath(strProject), strProject + "/0/");

    QDir(strProject).mkpath(QStringLiteral("0"));
    QFile(strProject + "/0/run.xml").open(QIODevice::WriteOnly);
    // Sorts before run.xml, so simply taking the first entry of the folder would pick the wrong
    // file.
    QFile(strProject + "/0/notes.txt").open(QIODevice::WriteOnly);
    EXPECT_EQ(findCacheDescriptionPath(strProject), strProject + "/0/run.xml");

    // Has to exist before read() runs, because the block checked below is logged during that call.
    quiravelLogCapture log;
    const QString strSettings = writeSettingsFile(strProject, 1);
    quiravelSimulationSettingsReader reader;
    std::unique_ptr<quiravelSimulationSettings> s(reader.read(strSettings));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cacheDescriptionPath(), strProject + "/0/run.xml");
    const QStringList lines = log.lines();
    // Fatal, because the indexes up to 9 used below would otherwise be out of range.
    ASSERT_GE(lines.size(), 10);
    EXPECT_EQ(lines.at(0), QStringLiteral("SIMULATION SETTINGS"));
    EXPECT_TRUE(lines.at(3).startsWith(QStringLiteral("Num. of samples: 1")));
    EXPECT_TRUE(lines.at(9).startsWith(QStringLiteral("Cam (rotation):")));
}

TEST(SettingsReader, EntriesOfRunsWrittenAsOpenVdbFrames)
{
    QTemporaryDir dir;
    quiravelLogCapture log;
    // The blanks around the grid name are trimmed, and the comma between the two box corners is
    // accepted as a separator.
    auto s = readText(dir, "<p><GlobalSettings><Samples>2</Samples><VdbGrid> smoke </VdbGrid>"
                           "<VdbTimePerFrame>40</VdbTimePerFrame><VdbBox>-8 0 0, 7 15 3</VdbBox>"
                           "<VdbDensityScale>2.5</VdbDensityScale><VdbOpacityInputBias>-0.25</VdbOpacityInputBias>"
                           "</GlobalSettings></p>");
    ASSERT_TRUE(s);
    const quiravelVdbSettings &vdb = s->vdbSettings();
    EXPECT_EQ(vdb.gridName, QStringLiteral("smoke"));
    EXPECT_EQ(vdb.timePerFrame, 40);
    EXPECT_EQ(vdb.box, (quiravelVdbBox{{{-8, 0, 0}}, {{7, 15, 3}}}));
    // Exact comparison works here because 2.5 and -0.25 have exact binary representations.
    EXPECT_EQ(vdb.densityScale, 2.5);
    EXPECT_EQ(vdb.opacityInputBias, -0.25);
    // The heading "SIMULATION SETTINGS" has no colon after it, so this filter matches only the
    // messages about entries that could not be read.
    EXPECT_TRUE(log.lines().filter("SETTINGS:").isEmpty());

    // Absent entries keep the defaults; ones that do not read keep them too, and say so.
    const quiravelVdbSettings defaults;
    EXPECT_EQ(defaults.gridName, QStringLiteral("density"));
    EXPECT_EQ(defaults.timePerFrame, 250);
    EXPECT_TRUE(defaults.box.isEmpty());
    // Besides text that is not a number, these are refused: a time of 0, a box with five numbers,
    // a box whose first corner exceeds the second (z runs from 5 to 4), and "inf", which can parse
    // as a floating-point value but is not finite.
    const struct {
        const char *key;
        const char *text;
    } bad[] = {
        {"VdbTimePerFrame", "0"},
        {"VdbTimePerFrame", "fast"},
        {"VdbBox", "0 0 0 1 1"},
        {"VdbBox", "0 0 5 1 1 4"},
        {"VdbDensityScale", "inf"},
        {"VdbOpacityInputBias", "abc"},
    };
    // Each round passes a single bad entry yet compares all four numeric settings, so a bad value
    // that ended up in another field would show too. Exactly one problem is expected, and it
    // quotes the key and the text as given.
    for (const auto &c : bad) {
        QStringList problems;
        const quiravelVdbSettings read = parseVdbSettings({{QLatin1String(c.key), QLatin1String(c.text)}}, problems);
        EXPECT_EQ(read.timePerFrame, defaults.timePerFrame) << c.key << " " << c.text;
        EXPECT_TRUE(read.box.isEmpty()) << c.key << " " << c.text;
        EXPECT_EQ(read.densityScale, defaults.densityScale) << c.key << " " << c.text;
        EXPECT_EQ(read.opacityInputBias, defaults.opacityInputBias) << c.key << " " << c.text;
        ASSERT_EQ(problems.size(), 1) << c.key << " " << c.text;
        EXPECT_TRUE(problems[0].startsWith(QStringLiteral("SETTINGS: %1 \"%2\"").arg(c.key, c.text))) << problems[0].toStdString();
    }
    QStringList none;
    // No entries at all is not a problem: the defaults apply and nothing is reported.
    EXPECT_EQ(parseVdbSettings({}, none).gridName, QStringLiteral("density"));
    EXPECT_TRUE(none.isEmpty());
}
