// The settings view: the transfer-function settings file (layout, damaged files, atomic
// replacement), the time per frame of the interaction pause, the lookup table of the edited
// points, and the view's life over loads: wiring once, reloading, deriving and saving.

#include "app/quiravelCustomPlotView.h"
#include "app/quiravelFavoritesDialog.h"
#include "app/quiravelHelpDialog.h"
#include "app/quiravelPreferencesDialog.h"
#include "app/quiravelSettingsWidget.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelLookupTable.h"
#include "render/quiravelGradientWidget.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDataStream>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Spaces only group the digits for reading. They go before decoding, so "01 FFFF" gives the three
// bytes 01 FF FF.
QByteArray hex(const char *pText)
{
    return QByteArray::fromHex(QByteArray(pText).replace(' ', ""));
}

// Compares the floats exactly, without tolerance, so both tables must come from the same
// calculation on the same points. The size check comes first because the loop indexes both vectors
// by the length of the first.
bool sameTable(const QVector<float4> &a, const QVector<float4> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z || a[i].w != b[i].w)
            return false;
    }
    return true;
}

// A file that does not open and an empty file both give an empty array. A test that must tell them
// apart checks QFile::exists first.
QByteArray fileBytes(const QString &strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE can only be used in a function that returns void, and on failure it leaves this
// helper but not the test that called it. The bytes are on disk at return because the QFile
// destructor closes the file.
void writeBytes(const QString &strPath, const QByteArray &data)
{
    QFile file(strPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// One stop at 0.5 in red, one opacity point (0.25, 0.75).
const char *const kOneOfEach = "00000001 3FE0000000000000 01 FFFF FFFF 0000 0000 0000"
                               " 00000001 3FD0000000000000 3FE8000000000000";

TEST(SettingsFile, LaysOutCountsPointsAndToolkitColours)
{
    // One entry in each list gives 43 bytes: a count of 4, a stop of 19 (position 8, spec 1, five
    // 16-bit values 10), a second count of 4 and a point of 16. The damaged-file cases below cut
    // this same string at those borders.
    quiravelTransferFunctionSettings settings;
    settings.colorStops = {{0.5, QColor(255, 0, 0)}};
    settings.alphaPoints = {QPointF(0.25, 0.75)};
    const QByteArray data = serializeTransferFunctionSettings(settings);
    EXPECT_EQ(data.toHex(), hex(kOneOfEach).toHex());

    // The colour part is what the toolkit writes for a colour in that stream format, also for a
    // colour made in another spec.
    QByteArray expected;
    // The stream version fixes how colours and doubles are laid out. Without it the expected bytes
    // would follow the default of the Qt version in use.
    QDataStream stream(&expected, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_6);
    stream << quint32(1) << 0.5 << QColor(255, 0, 0) << quint32(0);
    // Hue 0 at full saturation and value is the same red, but as HSV it would be written with
    // another spec byte. Equal bytes therefore show that the writer converts to RGB first.
    settings.colorStops = {{0.5, QColor::fromHsv(0, 255, 255)}};
    settings.alphaPoints.clear();
    EXPECT_EQ(serializeTransferFunctionSettings(settings).toHex(), expected.toHex());

    // Empty lists still write their two 32-bit counts, hence eight zero bytes.
    EXPECT_EQ(serializeTransferFunctionSettings({}).toHex(), QByteArray("0000000000000000"));
}

// The built-in transfer function as a file: each colour is spec 1, then alpha, red, green,
// blue (8-bit values spread to 16 bits) and a zero pad.
const char *const kDefaultsFile = "00000004"
                                  " 3FA999999999999A 01 FFFF 5555 0000 0000 0000"
                                  " 3FC5C28F5C28F5C3 01 FFFF FEFE 6363 2F2F 0000"
                                  " 3FDB851EB851EB85 01 FFFF FFFF FFFF 7B7B 0000"
                                  " 3FF0000000000000 01 FFFF FFFF FFFF FFFF 0000"
                                  " 00000003"
                                  " 3FA47AE147AE147B 0000000000000000"
                                  " 3FC70A3D70A3D70A 3FD851EB851EB852"
                                  " 3FD6666666666666 3FC5C28F5C28F5C3";

TEST(SettingsFile, TheDefaultsFileByteForByte)
{
    // The fixed text is checked in both directions, since a writer and a reader that changed
    // together would still pass a plain round trip.
    const quiravelTransferFunctionSettings defaults = defaultTransferFunctionSettings();
    EXPECT_EQ(serializeTransferFunctionSettings(defaults).toHex(), hex(kDefaultsFile).toHex());
    const quiravelTransferFunctionSettings read = parseTransferFunctionSettings(hex(kDefaultsFile));
    EXPECT_EQ(read.colorStops, defaults.colorStops);
    EXPECT_EQ(read.alphaPoints, defaults.alphaPoints);
    // Must hold before at(1) below, which does not tolerate an index past the end.
    ASSERT_EQ(read.colorStops.size(), 4);
    // The second stop holds FEFE 6363 2F2F. Each 16-bit value repeats its 8-bit one, so FE, 63 and
    // 2F come back as 254, 99 and 47.
    EXPECT_EQ(read.colorStops.at(1).second.rgba(), qRgba(254, 99, 47, 255));
}

TEST(SettingsFile, ReadsBackWhatItWrites)
{
    const quiravelTransferFunctionSettings defaults = defaultTransferFunctionSettings();
    // Positions are stored as 64-bit doubles, so the trip through the file rounds nothing and the
    // lists can be compared directly.
    const quiravelTransferFunctionSettings read = parseTransferFunctionSettings(serializeTransferFunctionSettings(defaults));
    EXPECT_EQ(read.colorStops, defaults.colorStops);
    EXPECT_EQ(read.alphaPoints, defaults.alphaPoints);
}

TEST(SettingsFile, DamagedFilesGiveOnlyTheSoundPoints)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Builds a damaged file through a stream of the file's own version, so that the bytes differ
    // from a sound file just where the case wants it.
    auto bytes = [](const std::function<void(QDataStream &)> &write) {
        QByteArray data;
        QDataStream stream(&data, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_4_6);
        write(stream);
        return data;
    };
    // Writes one colour stop of 19 bytes. The position and the spec byte can be set to bad values
    // while the length stays right, which keeps the stops after it aligned.
    auto rgb = [](QDataStream &s, double p, qint8 spec = 1) {
        s << p << spec << quint16(0xffff) << quint16(0x1111) << quint16(0x2222) << quint16(0x3333) << quint16(0);
    };
    const QByteArray full = hex(kOneOfEach);
    // The cuts follow the 43-byte layout. The first 4 + 19 bytes end right after the stop, so the
    // second count is absent. Three bytes less than the whole leaves the point's y with 5 of its 8
    // bytes, and the point is dropped. Ten bytes leave 6 bytes of a position, so not even the stop
    // survives. A count of 4294967295 with one stop behind it gives that one stop: the end of the
    // data ends the list, not the count.
    const struct {
        const char *name;
        QByteArray data;
        // A negative value means that the case expects no exact counts. Text read as binary may
        // give anything, and then just the range checks in the loop apply.
        int stops;
        int points;
    } cases[] = {
        {"empty file", QByteArray(), 0, 0},
        {"four zero bytes", hex("00000000"), 0, 0},
        {"two bytes", hex("0000"), 0, 0},
        {"second list missing", full.left(4 + 19), 1, 0},
        {"second list cut inside its point", full.left(full.size() - 3), 1, 0},
        {"colour stop cut short", full.left(10), 0, 0},
        {"counts larger than the data", bytes([&](QDataStream &s) { s << quint32(0xffffffff); rgb(s, 0.1); }), 1, 0},
        {"positions out of range or not numbers",
         bytes([&](QDataStream &s) {
             // NaN, 1.5 and -0.01 are dropped, while 1.0 is kept because the upper bound belongs
             // to the range.
             s << quint32(4);
             rgb(s, nan);
             rgb(s, 1.5);
             rgb(s, -0.01);
             rgb(s, 1.0);
             // The eight doubles are four points: (0.5, NaN), (0.5, 1.01), (infinity, 0.5) and (0,
             // 1). The last one alone has both coordinates in range, and it sits on both bounds.
             s << quint32(4) << 0.5 << nan << 0.5 << 1.01 << std::numeric_limits<double>::infinity() << 0.5 << 0.0
               << 1.0;
         }),
         1, 1},
        {"colours of no spec", bytes([&](QDataStream &s) {
             // Specs 0 and 9 give no usable colour, yet the stop at 0.3 after them still counts.
             // The reader has to step over all the bytes of a bad stop and go on.
             s << quint32(3);
             rgb(s, 0.1, 0);
             rgb(s, 0.2, 9);
             rgb(s, 0.3, 1);
             s << quint32(0);
         }),
         1, 0},
        {"text", QByteArray("opacity=0.5\ncolour=red\n"), -1, -1},
    };
    for (const auto &c : cases) {
        const quiravelTransferFunctionSettings read = parseTransferFunctionSettings(c.data);
        if (c.stops >= 0) {
            EXPECT_EQ(read.colorStops.size(), c.stops) << c.name;
            EXPECT_EQ(read.alphaPoints.size(), c.points) << c.name;
        }
        // Runs for the text case too. NaN fails both comparisons, so these checks would also catch
        // a position that is not a number.
        for (const auto &stop : read.colorStops) {
            EXPECT_TRUE(stop.first >= 0.0 && stop.first <= 1.0) << c.name;
            EXPECT_TRUE(stop.second.isValid()) << c.name;
        }
        for (const QPointF &point : read.alphaPoints)
            EXPECT_TRUE(point.x() >= 0.0 && point.x() <= 1.0 && point.y() >= 0.0 && point.y() <= 1.0) << c.name;
    }

    // An HSV colour of the toolkit's own writing reads as the same colour.
    QByteArray hsv;
    // Comparing two QColor values takes their spec into account, so an HSV green would differ from
    // QColor(0, 255, 0). The reader must therefore hand out RGB colours.
    QDataStream stream(&hsv, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_6);
    stream << quint32(1) << 0.5 << QColor::fromHsv(120, 255, 255) << quint32(0);
    const quiravelTransferFunctionSettings read = parseTransferFunctionSettings(hsv);
    ASSERT_EQ(read.colorStops.size(), 1);
    EXPECT_EQ(read.colorStops.first().second, QColor(0, 255, 0));
}

TEST(SettingsFile, ReplacesTheFileWholeOrNotAtAll)
{
    QTemporaryDir dir;
    const QString strPath = dir.filePath(QStringLiteral("quiravel.settings"));
    // The old content is there so that the write has to replace a file and not merely create one.
    writeBytes(strPath, QByteArray("old content"));
    ASSERT_TRUE(writeTransferFunctionSettings(strPath, defaultTransferFunctionSettings()));
    EXPECT_EQ(fileBytes(strPath), serializeTransferFunctionSettings(defaultTransferFunctionSettings()));
    // The settings file must be the sole file in the directory afterwards, so a helper file used
    // for the replacement may not stay behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("quiravel.settings")});

    quiravelTransferFunctionSettings read;
    EXPECT_TRUE(readTransferFunctionSettings(strPath, read));
    EXPECT_EQ(read.alphaPoints, defaultTransferFunctionSettings().alphaPoints);
    // A missing file is reported as false, which is how a caller tells it from a file that opens
    // but holds an empty transfer function.
    EXPECT_FALSE(readTransferFunctionSettings(dir.filePath(QStringLiteral("none")), read));
    // The folder "missing" does not exist, and the writer reports failure instead of creating it.
    EXPECT_FALSE(writeTransferFunctionSettings(dir.filePath(QStringLiteral("missing/quiravel.settings")), {}));
}

TEST(SettingsFile, AWritableFileInALockedDirectoryIsStillSaved)
{
    QTemporaryDir dir;
    const QString strPath = dir.filePath(QStringLiteral("quiravel.settings"));
    writeBytes(strPath, QByteArray("old content"));
    // Without write permission on the directory no second file can be created beside the old one
    // and renamed over it. The old file itself stays writable, so writing into it is the way left.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    QFile probe(dir.filePath(QStringLiteral("probe")));
    // Some users, such as root, are not bound by the directory's permissions. If the probe can be
    // created the lock has no effect and the test would prove nothing, so it is skipped.
    if (probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        GTEST_SKIP() << "this user writes into any directory";
    }
    const bool bWritten = writeTransferFunctionSettings(strPath, defaultTransferFunctionSettings());
    // The permissions come back before the checks, because the QTemporaryDir destructor could not
    // delete the file in a locked directory.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(bWritten);
    EXPECT_EQ(fileBytes(strPath), serializeTransferFunctionSettings(defaultTransferFunctionSettings()));
}

TEST(TimePerFrame, FirstReadableValueOfTheRoot)
{
    QTemporaryDir dir;
    // 250 is the value for every file that yields no usable number. Text and negative values are
    // passed over in favour of the next element, elements below another child do not count, and
    // 99999999999 is held at the largest int, 2147483647.
    const struct {
        const char *name;
        const char *xml;
        int interval;
    } cases[] = {
        {"plain", "<Autodesk_Cache_File><cacheTimePerFrame TimePerFrame=\"160\"/></Autodesk_Cache_File>", 160},
        {"after other children",
         "<?xml version=\"1.0\"?><Autodesk_Cache_File><cacheType Type=\"x\"/>"
         "<cacheTimePerFrame TimePerFrame=\"40\"/><cacheTimePerFrame TimePerFrame=\"41\"/></Autodesk_Cache_File>",
         40},
        {"first unreadable, second taken",
         "<Autodesk_Cache_File><cacheTimePerFrame TimePerFrame=\"fast\"/><cacheTimePerFrame TimePerFrame=\"-5\"/>"
         "<cacheTimePerFrame TimePerFrame=\"75\"/></Autodesk_Cache_File>",
         75},
        {"only deeper down",
         "<Autodesk_Cache_File><extra><cacheTimePerFrame TimePerFrame=\"12\"/></extra></Autodesk_Cache_File>", 250},
        {"no value", "<Autodesk_Cache_File><cacheTimePerFrame/></Autodesk_Cache_File>", 250},
        {"no root", "<Project/>", 250},
        {"broken XML", "<Autodesk_Cache_File><cacheTime", 250},
        {"beyond an int", "<Autodesk_Cache_File><cacheTimePerFrame TimePerFrame=\"99999999999\"/></Autodesk_Cache_File>",
         std::numeric_limits<int>::max()},
    };
    for (const auto &c : cases) {
        // All cases reuse one path. writeBytes truncates, so nothing of a longer earlier case is
        // left behind a shorter one.
        const QString strPath = dir.filePath(QStringLiteral("run.xml"));
        writeBytes(strPath, QByteArray(c.xml));
        EXPECT_EQ(readTimePerFrame(strPath), c.interval) << c.name;
    }
    EXPECT_EQ(readTimePerFrame(dir.filePath(QStringLiteral("missing.xml"))), 250);
    // An empty path, as when no description was chosen, gives the same 250 as a missing file.
    EXPECT_EQ(readTimePerFrame(QString()), 250);
}

TEST(TransferFunctionTable, ColoursAndOpacityOfTheEditedPoints)
{
    // The first colour stop lies at 0.05 and the first opacity point at 0.04, so the first cell
    // lies before both and takes red 85 / 255 and opacity 0.
    const QVector<float4> table = transferFunctionLookupTable(defaultTransferFunctionSettings());
    ASSERT_EQ(table.size(), quiravelLookupTableSize);
    // Before the first stop and point: their values; after the last: theirs.
    EXPECT_FLOAT_EQ(table.first().x, 85.0f / 255.0f);
    EXPECT_FLOAT_EQ(table.first().y, 0.0f);
    EXPECT_FLOAT_EQ(table.first().w, 0.0f);
    EXPECT_FLOAT_EQ(table.last().x, 1.0f);
    EXPECT_FLOAT_EQ(table.last().z, 1.0f);
    // The last opacity point lies at 0.35, so its 0.17 is carried over the rest of the table.
    EXPECT_FLOAT_EQ(table.last().w, 0.17f);
    // At the second stop and point exactly.
    const int iStop = int(0.17f * 511.0f);
    EXPECT_FLOAT_EQ(table.at(iStop).x, 254.0f / 255.0f);
    EXPECT_FLOAT_EQ(table.at(int(0.18f * 511.0f)).w, 0.38f);

    // No points still give a table of full size, all zero, so users of the table need no special
    // case for an empty one.
    const QVector<float4> empty = transferFunctionLookupTable({});
    ASSERT_EQ(empty.size(), quiravelLookupTableSize);
    for (const float4 &entry : empty)
        ASSERT_TRUE(entry.x == 0.0f && entry.y == 0.0f && entry.z == 0.0f && entry.w == 0.0f);
}

// Fixture with two project directories, one environment and one view. The host owns the view as
// its Qt parent. Members are destroyed in reverse order, so the host takes the view down while the
// environment it points to is still alive; keep env declared before host.
class SettingsView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both directories get a run of the same name and frame count, so tests tell them apart by
        // their settings files and not by their data.
        for (QTemporaryDir *pDir : {&first, &second})
            writeTestRun(pDir->path(), {.folder = QStringLiteral("0"), .baseName = QStringLiteral("run0"), .frames = 2});
        // A short pause keeps the tests quick.
        const QString strXml = QDir(first.path()).filePath(QStringLiteral("pause.xml"));
        writeBytes(strXml, "<Autodesk_Cache_File><cacheTimePerFrame TimePerFrame=\"60\"/></Autodesk_Cache_File>");
        // Set before the view is constructed, because a test finds its timer at 60 before anything
        // is loaded.
        env.setCacheDescriptionPath(strXml);
        view = new quiravelSettingsWidget(&env);
        host.resize(400, 400);
        view->setParent(&host);
    }
    // A test may have made one of the temporary directories current. Leaving it first lets the
    // directory be removed, which some systems refuse for a current directory.
    void TearDown() override { QDir::setCurrent(QDir::tempPath()); }
    // Loads a directory and waits for the settings to be read (a zero-interval hand-off).
    void load(const QTemporaryDir &dir)
    {
        // The spy must exist before the directory is set, or a quick signal would be missed. The
        // wait ends with the classification; the view's own reading may come a moment later, so
        // tests poll with the QTRY macros for the file or the points.
        QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
        env.setDirectory(dir.path());
        ASSERT_TRUE(finished.wait(60000));
    }
    QString settingsFile(const QTemporaryDir &dir) const { return dir.filePath(QStringLiteral("quiravel.settings")); }
    // What the editor holds now, which may differ from the settings file and from the
    // environment's table.
    quiravelTransferFunctionSettings shown() const
    {
        return {view->gradientWidget()->colorPoints(), view->gradientWidget()->alphaPoints()};
    }
    // The opacity expected after deriving, worked out from the first run's ramp. It needs a
    // finished load, since first() requires at least one sequence.
    QList<QPointF> firstRunOpacity() const
    {
        return opacityPointsFromRamp(env.dataModel()->ensemble().sequences.first().opacityRamp);
    }

    QTemporaryDir first, second;
    quiravelEnvironment env;
    QWidget host;
    quiravelSettingsWidget *view = nullptr;
};

TEST_F(SettingsView, BeforeTheFirstLoadTheButtonsAreAbsentAndUnwired)
{
    // The 60 comes from the description file written in SetUp.
    EXPECT_EQ(view->interactionTimer()->interval(), 60);
    EXPECT_TRUE(view->interactionTimer()->isSingleShot());
    EXPECT_TRUE(view->infoLabel()->text().isEmpty());
    // Children of a hidden window are never visible, so without showing the host the checks for
    // absent buttons would pass for the wrong reason.
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    for (QPushButton *button : {view->reloadButton(), view->saveButton(), view->defaultsButton()}) {
        EXPECT_FALSE(button->isVisible());
        // click() works on a hidden button as long as it is enabled, so this shows that nothing is
        // connected yet.
        button->click();
    }
    EXPECT_TRUE(view->gradientWidget()->colorPoints().isEmpty()) << "defaults not loaded";
    // A relative name, because without a loaded directory the settings file would land in the
    // current one.
    EXPECT_FALSE(QFile::exists(QStringLiteral("quiravel.settings")));
    EXPECT_EQ(view->helpButton()->width(), 50);
    EXPECT_TRUE(view->helpButton()->text().isEmpty());

    // The editor's edits do not reach the environment yet.
    QSignalSpy tables(&env, &quiravelEnvironment::lookupTableChanged);
    // This edit would change the table if it arrived, so a count of 0 shows that the editor is not
    // connected.
    view->gradientWidget()->setAlphaPoints({QPointF(0.2, 0.5)});
    EXPECT_EQ(tables.count(), 0);
}

TEST_F(SettingsView, ALoadWithoutSettingsDerivesTheOpacityAndWritesTheFile)
{
    host.show();
    load(first);
    // The file is written after classificationFinished, in the zero-interval hand-off, so it has
    // to be polled for.
    QTRY_VERIFY(QFile::exists(settingsFile(first)));
    EXPECT_TRUE(view->reloadButton()->isVisible());
    const quiravelTransferFunctionSettings written = parseTransferFunctionSettings(fileBytes(settingsFile(first)));
    // Deriving yields opacity alone; the runs supply no colours. Later tests use this to tell a
    // derived state from the defaults, which have four stops.
    EXPECT_TRUE(written.colorStops.isEmpty());
    // Guards the comparisons below, which two empty lists would also pass.
    ASSERT_FALSE(firstRunOpacity().isEmpty());
    EXPECT_EQ(written.alphaPoints, firstRunOpacity());
    EXPECT_EQ(shown().alphaPoints, firstRunOpacity());
    // The editor's points went into the environment's table.
    EXPECT_TRUE(sameTable(env.getLookupTable(0), transferFunctionLookupTable(shown())));
}

TEST_F(SettingsView, DefaultsShowAtOnceAndAreWrittenOnlyBySave)
{
    load(first);
    QTRY_VERIFY(QFile::exists(settingsFile(first)));
    // Kept to show that the Defaults button changes the editor but not the file.
    const QByteArray derived = fileBytes(settingsFile(first));

    // Any text will do; it makes the clearing by the button visible.
    view->infoLabel()->setText(QStringLiteral("x"));
    view->defaultsButton()->click();
    EXPECT_EQ(shown().colorStops, defaultTransferFunctionSettings().colorStops);
    EXPECT_EQ(shown().alphaPoints, defaultTransferFunctionSettings().alphaPoints);
    EXPECT_TRUE(view->infoLabel()->text().isEmpty());
    EXPECT_EQ(fileBytes(settingsFile(first)), derived);

    view->saveButton()->click();
    // The editor keeps opacity upside down, so the last bits may differ from the table above.
    const quiravelTransferFunctionSettings saved = parseTransferFunctionSettings(fileBytes(settingsFile(first)));
    EXPECT_EQ(saved.colorStops, defaultTransferFunctionSettings().colorStops);
    // QPointF compares with a small tolerance, which takes up those last bits. An exact comparison
    // of the bytes could fail here.
    EXPECT_EQ(saved.alphaPoints, defaultTransferFunctionSettings().alphaPoints);

    // Reload brings back what the file holds, not what the editor shows.
    view->gradientWidget()->setAlphaPoints({QPointF(0.5, 0.5)});
    view->reloadButton()->click();
    EXPECT_EQ(shown().alphaPoints, defaultTransferFunctionSettings().alphaPoints);
}

TEST_F(SettingsView, AFileOfAnEmptyTransferFunctionEmptiesTheEditor)
{
    // The short form of an empty transfer function. The writer would produce eight zero bytes, so
    // a rewrite by the view would show in the length.
    writeBytes(settingsFile(first), hex("00000000"));
    // Fills the editor first, as an editor that was empty from the start would prove nothing.
    view->gradientWidget()->setColorPoints(defaultTransferFunctionSettings().colorStops);
    view->gradientWidget()->setAlphaPoints(defaultTransferFunctionSettings().alphaPoints);
    load(first);
    QTRY_VERIFY(shown().colorStops.isEmpty());
    EXPECT_TRUE(shown().alphaPoints.isEmpty());
    EXPECT_EQ(fileBytes(settingsFile(first)), hex("00000000")) << "a file that opens is not rewritten";
}

TEST_F(SettingsView, EveryLoadReloadsButWiresOnce)
{
    // The second directory has colours and the first will derive a file without any, so the colour
    // stops show which of the two is in the editor.
    writeTransferFunctionSettings(settingsFile(second), defaultTransferFunctionSettings());
    load(first);
    QTRY_VERIFY(QFile::exists(settingsFile(first)));
    load(second);
    QTRY_COMPARE(shown().colorStops, defaultTransferFunctionSettings().colorStops);

    // One click, one run of the slot: a second wiring would double what a click sets off.
    QSignalSpy tables(&env, &quiravelEnvironment::lookupTableChanged);
    view->defaultsButton()->click();
    // One click may change the table more than once, for colours and for opacity. The count itself
    // does not matter, only that it is the same after another load.
    const int iOnce = tables.count();
    EXPECT_GT(iOnce, 0);
    load(first);
    QTRY_VERIFY(shown().colorStops.isEmpty());
    tables.clear();
    view->defaultsButton()->click();
    EXPECT_EQ(tables.count(), iOnce);
    // A load that built the buttons anew would raise this number.
    EXPECT_EQ(view->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly).size(), 4);

    // Save must go to the directory loaded last, which is the first one again.
    view->gradientWidget()->setAlphaPoints({QPointF(0.3, 0.3)});
    view->saveButton()->click();
    EXPECT_EQ(parseTransferFunctionSettings(fileBytes(settingsFile(first))).alphaPoints,
              (QList<QPointF>{QPointF(0.3, 0.3)}));
    EXPECT_EQ(parseTransferFunctionSettings(fileBytes(settingsFile(second))).colorStops,
              defaultTransferFunctionSettings().colorStops)
        << "the other directory's file is left alone";
}

// Runs the zero-interval hand-off that a load schedules, if it scheduled one.
void settle()
{
    // For tests that expect a load to change nothing: there is no state to poll for, so they let
    // the event loop run for a fixed short time.
    QTest::qWait(20);
}

TEST_F(SettingsView, ALoadOfTheSameProjectKeepsUnsavedEdits)
{
    load(first);
    QTRY_VERIFY(QFile::exists(settingsFile(first)));
    const QByteArray saved = fileBytes(settingsFile(first));
    EXPECT_FALSE(view->hasUnsavedEdits());

    const QList<QPointF> edit = {QPointF(0.3, 0.6)};
    view->gradientWidget()->setAlphaPoints(edit);
    EXPECT_TRUE(view->hasUnsavedEdits());
    EXPECT_EQ(view->saveStateLabel()->text(), QStringLiteral("Unsaved changes"));
    // Loading the directory that is already open must neither replace the edits nor write them
    // anywhere. They are still in the editor, so no recovery file is needed.
    load(first);
    settle();
    EXPECT_EQ(shown().alphaPoints, edit);
    EXPECT_TRUE(view->hasUnsavedEdits());
    EXPECT_EQ(view->saveStateLabel()->text(), QStringLiteral("Unsaved changes"));
    EXPECT_EQ(fileBytes(settingsFile(first)), saved);
    EXPECT_FALSE(QFile::exists(first.filePath(quiravelSettingsRecoveryFileName)));

    // Saved, a load of the same project reads the file again, also what another program wrote.
    view->saveButton()->click();
    EXPECT_FALSE(view->hasUnsavedEdits());
    // Writes behind the view's back. With no unsaved edits in the way, the next load has to pick
    // it up.
    writeTransferFunctionSettings(settingsFile(first), defaultTransferFunctionSettings());
    load(first);
    QTRY_COMPARE(shown().colorStops, defaultTransferFunctionSettings().colorStops);
    EXPECT_FALSE(view->hasUnsavedEdits());
}

TEST_F(SettingsView, ALoadOfAnotherProjectKeepsTheEditsAndTheirNextLoadOffersThem)
{
    quiravelTransferFunctionSettings secondsOwn;
    // A point found nowhere else in this test, so its appearance in the editor proves that the
    // second project was read.
    secondsOwn.alphaPoints = {QPointF(0.1, 0.1)};
    writeTransferFunctionSettings(settingsFile(second), secondsOwn);
    const QString strKept = first.filePath(quiravelSettingsRecoveryFileName);
    // Both rounds start from the same state: a first project without a settings file or a recovery
    // file, whose opacity is then derived.
    for (const bool bRestore : {true, false}) {
        SCOPED_TRACE(bRestore ? "restore" : "discard");
        load(first);
        QTRY_VERIFY(QFile::exists(settingsFile(first)));
        const quiravelTransferFunctionSettings saved = shown();
        const QByteArray savedBytes = fileBytes(settingsFile(first));
        // The defaults serve as the edit. They have colour stops and the derived state has none,
        // so the stops later tell a restore from a discard.
        view->defaultsButton()->click();
        const quiravelTransferFunctionSettings edited = shown();

        quiravelLogCapture log;
        load(second);
        QTRY_COMPARE(shown().alphaPoints, secondsOwn.alphaPoints);
        ASSERT_TRUE(QFile::exists(strKept));
        const quiravelTransferFunctionSettings kept = parseTransferFunctionSettings(fileBytes(strKept));
        EXPECT_EQ(kept.colorStops, edited.colorStops);
        EXPECT_EQ(kept.alphaPoints, edited.alphaPoints);
        EXPECT_EQ(fileBytes(settingsFile(first)), savedBytes) << "the settings file is not changed";
        EXPECT_TRUE(log.contains(QStringLiteral("UNSAVED TRANSFER FUNCTION KEPT:")));
        // The kept edits belong to the first project and must not be offered in the second.
        // isVisibleTo is used because the host is not shown here, which makes isVisible false for
        // every child.
        EXPECT_FALSE(view->recoveryRow()->isVisibleTo(view));

        load(first);
        // The offer comes with the load of the project that owns the edits, while the editor shows
        // its saved file until the user decides.
        QTRY_VERIFY(view->recoveryRow()->isVisibleTo(view));
        EXPECT_EQ(shown().alphaPoints, saved.alphaPoints) << "the saved file comes first";
        EXPECT_FALSE(view->hasUnsavedEdits());
        (bRestore ? view->restoreButton() : view->discardButton())->click();
        EXPECT_FALSE(view->recoveryRow()->isVisibleTo(view));
        EXPECT_FALSE(QFile::exists(strKept));
        EXPECT_EQ(shown().colorStops, bRestore ? edited.colorStops : saved.colorStops);
        EXPECT_EQ(view->hasUnsavedEdits(), bRestore);
        // Restoring puts the edits into the editor and leaves the settings file alone until Save.
        EXPECT_EQ(fileBytes(settingsFile(first)), savedBytes);
        if (bRestore) {
            // Restored edits are saved like any others.
            view->saveButton()->click();
            EXPECT_EQ(parseTransferFunctionSettings(fileBytes(settingsFile(first))).colorStops, edited.colorStops);
            // Removed so that the second round derives the opacity again and does not start from
            // the edits saved here.
            QFile::remove(settingsFile(first));
        }
    }
}

TEST_F(SettingsView, AQuitKeepsUnsavedEditsForTheNextStart)
{
    const QString strKept = first.filePath(quiravelSettingsRecoveryFileName);
    // Two ways to end: the application quits while the view lives, or the view is destroyed
    // without a quit. Each must leave the recovery file.
    for (const bool bQuit : {true, false}) {
        SCOPED_TRACE(bQuit ? "quit" : "torn down");
        load(first);
        QTRY_VERIFY(QFile::exists(settingsFile(first)));
        // The last value differs between the rounds, so a recovery file left by the first could
        // not satisfy the second. All the numbers are exact in binary.
        const QList<QPointF> edit = {QPointF(0.25, 0.5), QPointF(0.75, bQuit ? 0.25 : 0.125)};
        view->gradientWidget()->setAlphaPoints(edit);
        if (bQuit) {
            // Queued before exec() so that the quit is handled as soon as the event loop runs; a
            // quit() called before exec() would have no effect.
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            EXPECT_EQ(QCoreApplication::exec(), 0);
        } else {
            // Deleting a child widget takes it out of its parent's list, so the host will not
            // delete it a second time.
            delete view;
            view = nullptr;
        }
        ASSERT_TRUE(QFile::exists(strKept));
        EXPECT_EQ(parseTransferFunctionSettings(fileBytes(strKept)).alphaPoints, edit);

        // The next start: another environment and view on the same project.
        quiravelEnvironment next;
        next.setCacheDescriptionPath(env.getCacheDescriptionPath());
        // Declared after the environment, so the new view is destroyed before the environment it
        // uses.
        QWidget nextHost;
        auto *pNext = new quiravelSettingsWidget(&next, &nextHost);
        QSignalSpy finished(next.classifier(), &quiravelDataClassifier::classificationFinished);
        next.setDirectory(first.path());
        ASSERT_TRUE(finished.wait(60000));
        QTRY_VERIFY(pNext->recoveryRow()->isVisibleTo(pNext));
        // The point of the test: a view that never saw the edits gets them from the file alone and
        // treats them as unsaved.
        pNext->restoreButton()->click();
        EXPECT_EQ(pNext->gradientWidget()->alphaPoints(), edit);
        EXPECT_TRUE(pNext->hasUnsavedEdits());
        pNext->saveButton()->click();
        EXPECT_FALSE(QFile::exists(strKept));
        // The torn-down round left no view, so the fixture gets a new one with the same owner as
        // in SetUp.
        if (!view) {
            view = new quiravelSettingsWidget(&env);
            view->setParent(&host);
        }
    }
}

TEST_F(SettingsView, SaveSettingsSaysWhenItSavedAndWhenItFailed)
{
    load(first);
    QTRY_VERIFY(QFile::exists(settingsFile(first)));
    view->defaultsButton()->click();
    view->saveButton()->click();
    // Only the start is compared, as the rest depends on the clock.
    EXPECT_TRUE(view->saveStateLabel()->text().startsWith(QStringLiteral("Saved at ")))
        << view->saveStateLabel()->text().toStdString();
    EXPECT_FALSE(view->hasUnsavedEdits());

    // A folder where the file should be: nothing can be written there, whoever runs this.
    ASSERT_TRUE(QFile::remove(settingsFile(first)));
    // Neither a rename over a folder nor opening it for writing succeeds, and this does not depend
    // on permissions.
    ASSERT_TRUE(QDir(first.path()).mkdir(QStringLiteral("quiravel.settings")));
    view->gradientWidget()->setAlphaPoints({QPointF(0.5, 0.5)});
    quiravelLogCapture log;
    view->saveButton()->click();
    EXPECT_TRUE(view->saveStateLabel()->text().startsWith(QStringLiteral("Not saved: ")))
        << view->saveStateLabel()->text().toStdString();
    // A failed save must leave the edits marked as unsaved, or the next load of another project
    // would drop them without a recovery file.
    EXPECT_TRUE(view->hasUnsavedEdits());
    EXPECT_TRUE(log.contains(QStringLiteral("FILE NOT WRITTEN: %1").arg(settingsFile(first))));
    // A further edit must not hide the failure: the label now says both that there are changes and
    // that the last save did not work.
    view->gradientWidget()->setAlphaPoints({QPointF(0.5, 0.25)});
    EXPECT_TRUE(view->saveStateLabel()->text().startsWith(QStringLiteral("Unsaved changes (not saved: ")))
        << view->saveStateLabel()->text().toStdString();
}

TEST_F(SettingsView, ABurstOfEditsEndsInOneFinishedInteraction)
{
    load(first);
    QTRY_VERIFY(QFile::exists(settingsFile(first)));
    QTest::qWait(150); // the load's own edits have had their pause
    // A longer pause than the edits' spacing, even on a busy machine.
    view->interactionTimer()->setInterval(500);
    // The spies start after the load's own edits have settled, so they count just the burst below.
    QSignalSpy started(&env, &quiravelEnvironment::interactionStarted);
    QSignalSpy finished(&env, &quiravelEnvironment::interactionFinished);
    QSignalSpy tables(&env, &quiravelEnvironment::lookupTableChanged);
    // Five edits about 10 ms apart, with a pause of 500 ms. Each edit starts the single-shot timer
    // anew, so it can run out once, after the last. The table and the start signal follow each
    // edit at once.
    for (int i = 0; i < 5; ++i) {
        // The first point's opacity grows from 0 to 0.4, so every round is a real change.
        view->gradientWidget()->setAlphaPoints({QPointF(0.1, 0.1 * i), QPointF(0.9, 0.5)});
        QTest::qWait(10);
    }
    EXPECT_EQ(started.count(), 5);
    EXPECT_EQ(tables.count(), 5);
    EXPECT_EQ(finished.count(), 0);
    ASSERT_TRUE(finished.wait(5000));
    // Leaves time for a second finish signal, which would then fail the count.
    QTest::qWait(100);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(sameTable(env.getLookupTable(0), transferFunctionLookupTable(shown())));
}

TEST_F(SettingsView, DerivingWithoutRunsKeepsTheOpacityAndStillWrites)
{
    // No directory is loaded, so the settings file resolves against the current directory. Making
    // the second directory current keeps the write inside the test's own folder.
    ASSERT_TRUE(QDir::setCurrent(second.path()));
    view->gradientWidget()->setAlphaPoints({QPointF(0.2, 0.4)});
    // The first load would wire this, but a load would also bring runs. Connecting by hand reaches
    // the slot while the data model is still empty.
    QObject::connect(&env, &quiravelEnvironment::loadSettingsFromXMLFile_Signal, view,
                     &quiravelSettingsWidget::loadSettingsFromXMLFile);
    emit env.loadSettingsFromXMLFile_Signal();
    // With no run to derive from, the editor's own point stays, and it is what gets written.
    EXPECT_EQ(shown().alphaPoints, (QList<QPointF>{QPointF(0.2, 0.4)}));
    EXPECT_EQ(parseTransferFunctionSettings(fileBytes(settingsFile(second))).alphaPoints,
              (QList<QPointF>{QPointF(0.2, 0.4)}));
}

TEST_F(SettingsView, InfoTextOfTheEditorShowsOnceWired)
{
    // The signal is emitted from outside to stand for the editor. Direct connections run within
    // the emit, so the label can be checked on the next line without waiting.
    emit view->gradientWidget()->setInfoLabelText(QStringLiteral("early"));
    EXPECT_TRUE(view->infoLabel()->text().isEmpty());
    load(first);
    emit view->gradientWidget()->setInfoLabelText(QStringLiteral("Opacity 1: 0.50"));
    EXPECT_EQ(view->infoLabel()->text(), QStringLiteral("Opacity 1: 0.50"));
}

// Collects URLs that would otherwise open a browser. QDesktopServices calls the handler's slot by
// its name, so the class needs Q_OBJECT, and the moc file must be included at the end of this
// source.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

TEST_F(SettingsView, OpensTheDialogsPlotsAndHelp)
{
    host.show();
    view->editPreferences();
    EXPECT_TRUE(view->preferencesDialog()->isVisible());
    view->editFavorites();
    EXPECT_TRUE(view->favoritesDialog()->isVisible());

    view->setViewPolicyDefault();
    EXPECT_EQ(view->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(view->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    // The anchor's height of 768 is the base of the 384 used below for its middle.
    EXPECT_EQ(view->plotAnchor()->size(), QSize(350, 768));
    view->initCustomPlotViewAttributes();
    quiravelCustomPlotView *plot = view->lastPlotView();
    ASSERT_NE(plot, nullptr);
    EXPECT_TRUE(plot->isVisible());
    // The anchor serves as a place and a parent for the plots and is not itself shown.
    EXPECT_FALSE(view->plotAnchor()->isVisible());
    const QPoint anchor = view->plotAnchor()->pos();
    // Centres the plot on the middle of the anchor: a plot 400 high would start 384 - 200 = 184
    // below the anchor's top.
    EXPECT_EQ(plot->pos(), QPoint(anchor.x(), anchor.y() + 384 - plot->height() / 2));
    view->initCustomPlotViewAttributes();
    EXPECT_NE(view->lastPlotView(), plot) << "every call makes a new window";
    EXPECT_TRUE(plot->isVisible());

    // Help is the program's own box, not a web page that most machines cannot open.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    view->helpButton()->click();
    // The handlers hold a pointer to a local object, so they are removed before any ASSERT below
    // could leave the test.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    EXPECT_TRUE(catcher.urls.isEmpty());
    // Searched from the host because the view offers no accessor for it here; the search goes
    // through all levels of children.
    auto *pHelp = host.findChild<quiravelHelpDialog *>();
    ASSERT_NE(pHelp, nullptr);
    EXPECT_TRUE(pHelp->isVisible());
    EXPECT_TRUE(pHelp->browser()->toPlainText().contains(QStringLiteral("Ctrl+G")));
    view->helpButton()->click();
    EXPECT_EQ(host.findChildren<quiravelHelpDialog *>().size(), 1) << "one box, raised again";
    pHelp->close();
}

TEST_F(SettingsView, AClosedPlotWindowIsGone)
{
    host.show();
    // Plot windows are children of the anchor, so counting there shows whether closed ones pile
    // up.
    auto openPlots = [&] { return view->plotAnchor()->findChildren<quiravelCustomPlotView *>().size(); };
    for (int i = 0; i < 3; ++i) {
        view->initCustomPlotViewAttributes();
        // QPointer turns null when the window is deleted, which is what the test has to see; a
        // plain pointer would dangle.
        QPointer<quiravelCustomPlotView> plot = view->lastPlotView();
        ASSERT_TRUE(plot);
        EXPECT_EQ(openPlots(), 1);
        // Its own button on even rounds, the window's close on odd ones.
        if (i % 2 == 0) {
            auto *pButton = plot->findChild<QPushButton *>();
            ASSERT_TRUE(pButton);
            pButton->click();
        } else {
            plot->close();
        }
        // Deferred deletion waits for an event loop, and none runs inside the test body. Sending
        // the posted events of that type carries it out now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(plot) << "round " << i;
        // The view must forget the window as well, or its accessor would return a deleted object.
        EXPECT_EQ(view->lastPlotView(), nullptr);
    }
    EXPECT_EQ(openPlots(), 0);
}

TEST_F(SettingsView, ItsToolWindowsStayUsableWhileTheViewIsDisabled)
{
    // The window keeps the view disabled until the first analysis ends; the tool bar still
    // opens the dialogs and plots.
    host.show();
    // Qt passes the disabled state on to children, and a window with a parent is one of them.
    // Unlike an ordinary child, a window can be enabled again while its parent stays disabled.
    view->setEnabled(false);
    view->editPreferences();
    view->editFavorites();
    view->initCustomPlotViewAttributes();
    const QList<QWidget *> windows = {view->preferencesDialog(), view->favoritesDialog(), view->lastPlotView()};
    for (QWidget *pWindow : windows)
        EXPECT_TRUE(pWindow->isEnabled()) << pWindow->metaObject()->className();
    // The counterpart: the controls inside the view must stay disabled.
    EXPECT_FALSE(view->gradientWidget()->isEnabled());
    EXPECT_FALSE(view->reloadButton()->isEnabled());

    // The windows above were opened while the view was disabled. Now they are already open when
    // the disabling comes, so both orders are covered.
    view->setEnabled(true);
    view->setEnabled(false);
    view->initCustomPlotViewAttributes();
    for (QWidget *pWindow : windows)
        EXPECT_TRUE(pWindow->isEnabled()) << pWindow->metaObject()->className() << " after a second disabling";
    EXPECT_TRUE(view->lastPlotView()->isEnabled());
    view->setEnabled(true);
    EXPECT_TRUE(view->gradientWidget()->isEnabled());
}

TEST_F(SettingsView, TheFavoritesDialogFollowsTheMarks)
{
    // The favourites are set up for two samples before the load, so that index 0 below has an
    // entry to mark.
    env.loadFavorites(2, first.path());
    env.setNumberOfSamples(2);
    load(first);
    view->editFavorites();
    // The dialog is already open, so the name has to reach it through the mark itself and not
    // through reopening. Index 0 is the run written in SetUp.
    env.updateFavoritesListSlot(0, true);
    EXPECT_EQ(view->favoritesDialog()->names(), QStringList{QStringLiteral("run0")});
}

} // namespace

#include "test_settings_widget.moc"
