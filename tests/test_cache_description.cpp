/*
 * Checks how the XML description of a cache becomes a record, and how such records are folded into
 * an ensemble with numbered frames. Small XML fragments are wrapped in a root element and parsed
 * from memory, while the tests of whole files go through a temporary folder. The ensemble tests
 * skip the XML and fill records by hand. Unreadable numbers are expected to become 0 or to leave
 * no entry, and damaged XML to keep what was read before the damage. Message captures are created
 * before the call they watch, since they have to exist when the message is issued.
 */
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataEnsemble.h"
#include "ensemble/quiravelEnsembleWriter.h"
#include "support/quiravelCacheFixtures.h"
#include "support/quiravelTestSupport.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Hands back the record whatever the parser made of the bytes, so broken XML can be inspected like
// any other.
quiravelCacheDescription parse(const QByteArray &xml)
{
    // QBuffer works on a byte array it does not own and takes it by non-const pointer. The copy is
    // declared first so that it outlives the buffer.
    QByteArray bytes = xml;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    quiravelCacheDescription record;
    parseCacheDescription(buffer, record);
    return record;
}

// A description whose root holds the given elements.
quiravelCacheDescription parseRoot(const QByteArray &body)
{
    return parse("<?xml version=\"1.0\"?><Autodesk_Cache_File>" + body + "</Autodesk_Cache_File>");
}

// The entry goes in as it is, without escaping, so it must not contain characters such as < or &
// that XML reads as markup.
quiravelCacheDescription parseExtra(const QByteArray &entry)
{
    return parseRoot("<extra>" + entry + "</extra>");
}

} // namespace

TEST(CacheDescription, TimeRange)
{
    struct Case { const char *range; int start; int end; };
    // The text is split at the dashes and the first two parts count. "-250-5000" splits into an
    // empty part, 250 and 5000, so 250 becomes the end and 5000 is dropped. A part that is no
    // number reads as 0, and a lone "7" is a start without an end.
    const Case cases[] = {
        {"250-5000", 250, 5000},
        {"-250-5000", 0, 250}, // empty first part leaves the start alone
        {"abc-12", 0, 12},
        {"7", 7, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        // The warning is expected exactly when the range begins with a dash. For the empty range
        // the first character is the closing zero of the string, so that case is covered without a
        // length check.
        quiravelLogCapture log;
        const quiravelCacheDescription d = parseRoot(QByteArray("<time Range=\"") + c.range + "\"/>");
        EXPECT_EQ(d.startTime, c.start) << c.range;
        EXPECT_EQ(d.endTime, c.end) << c.range;
        // The frames a negative start loses are named in the log.
        EXPECT_EQ(log.contains(QStringLiteral("CACHE TIME RANGE: description: \"%1\" starts below 0, which is read as %2 "
                                              "to %3")
                                   .arg(QString::fromLatin1(c.range))
                                   .arg(c.start)
                                   .arg(c.end)),
                  c.range[0] == '-')
            << c.range;
    }
}

TEST(CacheDescription, HeaderElements)
{
    // Element names are matched with their case, so the later CacheType does not replace
    // cacheType. The child inside cacheType has to be skipped for the elements behind it to be
    // found.
    const quiravelCacheDescription d = parseRoot(
        "<cacheType Type=\"OneFilePerFrame\" Format=\"mcc\"><inner/></cacheType>"
        "<cacheTimePerFrame TimePerFrame=\"250\"/><cacheVersion Version=\"2.0\"/>"
        "<CacheType Type=\"ignored\"/>");
    EXPECT_EQ(d.cacheType, QStringLiteral("OneFilePerFrame"));
    EXPECT_EQ(d.cacheFormat, QStringLiteral("mcc"));
    EXPECT_EQ(d.timePerFrame, 250u);
    EXPECT_EQ(d.cacheVersion, QStringLiteral("2.0"));
    // The step is unsigned, so a negative one is not a number it can take and ends up as 0 instead
    // of wrapping to a huge value.
    EXPECT_EQ(parseRoot("<cacheTimePerFrame TimePerFrame=\"-5\"/>").timePerFrame, 0u);
}

TEST(CacheDescription, ExtraEntries)
{
    using Check = std::function<void(const quiravelCacheDescription &)>;
    // The check sits beside its entry because each entry touches other fields. An ASSERT inside it
    // leaves only that lambda, so the remaining entries are still tried.
    struct Case { const char *entry; Check check; };
    // What follows the shape's name and the dot decides where a value goes: a known field, a point
    // of a ramp, or extraValues under that name. Names are matched with their case, so
    // densityScaleX sets densityScale while DensityScale lands in extraValues. In "8=9" only the
    // part up to the second equals sign is read. An interpolation of 7 falls back to 0, while 2 is
    // kept.
    const Case cases[] = {
        {"shape1.resolutionW=64", [](const auto &d) { EXPECT_EQ(d.resolutionW, 64u); }},
        {"shape1.resolutionW=abc", [](const auto &d) { EXPECT_EQ(d.resolutionW, 0u); EXPECT_TRUE(d.extraValues.isEmpty()); }},
        {"shape1.resolutionD=8=9", [](const auto &d) { EXPECT_EQ(d.resolutionD, 8u); }},
        {"shape1.densityScaleX=2", [](const auto &d) { EXPECT_EQ(d.densityScale, 2.0); EXPECT_TRUE(d.extraValues.isEmpty()); }},
        {"shape1.DensityScale=2", [](const auto &d) { EXPECT_EQ(d.densityScale, 0.0); EXPECT_EQ(d.extraValues.value("DensityScale"), 2.0); }},
        {"shape1.opacityInputBias=0.25", [](const auto &d) { EXPECT_EQ(d.opacityInputBias, 0.25); EXPECT_TRUE(d.opacityRamp.isEmpty()); }},
        {"shape1.transparencyB=0.5", [](const auto &d) { EXPECT_EQ(d.transparencyB, 0.5); }},
        {"shape1.color[2].color_ColorG=0.5", [](const auto &d) {
             // The number in brackets names a point and is not a place in the list: color[2] alone
             // gives one point, not three. The parts of it that were not given stay 0.
             ASSERT_EQ(d.colorRamp.size(), 1);
             EXPECT_EQ(d.colorRamp[0].g, 0.5);
             EXPECT_EQ(d.colorRamp[0].r, 0.0);
             EXPECT_EQ(d.colorRamp[0].position, 0.0);
             EXPECT_EQ(d.colorRamp[0].interpolation, 0);
         }},
        {"shape1.opacity[1].opacity_Interp=7", [](const auto &d) { ASSERT_EQ(d.opacityRamp.size(), 1); EXPECT_EQ(d.opacityRamp[0].interpolation, 0); }},
        {"shape1.opacity[1].opacity_Interp=2", [](const auto &d) { ASSERT_EQ(d.opacityRamp.size(), 1); EXPECT_EQ(d.opacityRamp[0].interpolation, 2); }},
        {"shape1.opacity[1].opacity_FloatValue=0.75", [](const auto &d) { ASSERT_EQ(d.opacityRamp.size(), 1); EXPECT_EQ(d.opacityRamp[0].value, 0.75); }},
        {"shape1.incandescence[0].incandescence_ColorR=0.9", [](const auto &d) { ASSERT_EQ(d.incandescenceRamp.size(), 1); EXPECT_EQ(d.incandescenceRamp[0].r, 0.9); }},
        // The point is made even when the sub-attribute names nothing of its ramp.
        {"shape1.opacity[3].unknown=1", [](const auto &d) { EXPECT_EQ(d.opacityRamp.size(), 1); }},
        {"shape1.color.color_Position=1", [](const auto &d) { EXPECT_TRUE(d.colorRamp.isEmpty()); EXPECT_TRUE(d.extraValues.isEmpty()); }},
        {"shape1.color[x].color_Position=1", [](const auto &d) { EXPECT_TRUE(d.colorRamp.isEmpty()); }},
        {"shape1.color]0[.color_Position=1", [](const auto &d) { EXPECT_TRUE(d.colorRamp.isEmpty()); }},
        {"shape1.other[0].sub=1", [](const auto &d) { EXPECT_TRUE(d.colorRamp.isEmpty()); EXPECT_TRUE(d.extraValues.isEmpty()); }},
        {"shape1.textureTime=3", [](const auto &d) { EXPECT_TRUE(d.extraValues.isEmpty()); }},
        {"shape1.viscosity=3", [](const auto &d) { EXPECT_EQ(d.extraValues.value("viscosity"), 3.0); }},
        {"shape1.viscosity=thick", [](const auto &d) { EXPECT_TRUE(d.extraValues.isEmpty()); }},
        {"no equals sign", [](const auto &d) { EXPECT_TRUE(d.extraValues.isEmpty()); }},
    };
    for (const Case &c : cases) {
        // The assertions inside the checks do not say which entry they belong to; the trace adds
        // it to their messages.
        SCOPED_TRACE(c.entry);
        c.check(parseExtra(c.entry));
    }
}

TEST(CacheDescription, RampsAreSortedByPosition)
{
    // Entries with the same number build one point, even when others lie between them: opacity[1]
    // gets its position first and its value 1 later. Sorting must therefore wait until all entries
    // are in. Positions 0.8, 0.1, 0.5 come out as 0.1, 0.5, 0.8, and the value 1 moves along with
    // 0.1.
    const quiravelCacheDescription d = parseRoot(
        "<extra>s.opacity[0].opacity_Position=0.8</extra>"
        "<extra>s.opacity[1].opacity_Position=0.1</extra>"
        "<extra>s.opacity[2].opacity_Position=0.5</extra>"
        "<extra>s.opacity[1].opacity_FloatValue=1</extra>"
        "<extra>s.color[5].color_Position=nan</extra>"
        "<extra>s.color[9].color_Position=0.3</extra>");
    ASSERT_EQ(d.opacityRamp.size(), 3);
    EXPECT_EQ(d.opacityRamp[0].position, 0.1);
    EXPECT_EQ(d.opacityRamp[0].value, 1.0);
    EXPECT_EQ(d.opacityRamp[1].position, 0.5);
    EXPECT_EQ(d.opacityRamp[2].position, 0.8);
    // NaN compares false with every number, which would break a plain sort by "less than". The
    // point is kept, but it has to stand behind the one at 0.3.
    ASSERT_EQ(d.colorRamp.size(), 2);
    EXPECT_EQ(d.colorRamp[0].position, 0.3);
}

TEST(CacheDescription, ChannelsEndTheReading)
{
    // What follows the closing Channels tag is not read, so neither the second cacheType nor the
    // extra entry counts. Inside Channels each element is a channel whatever its name, its
    // children are skipped, and a rate of "fast" reads as 0.
    const quiravelCacheDescription d = parseRoot(
        "<cacheType Type=\"OneFile\"/>"
        "<Channels>"
        "<channel0 ChannelName=\"density\" ChannelType=\"FloatArray\" ChannelInterpretation=\"d\" "
        "SamplingType=\"Regular\" SamplingRate=\"250\" StartTime=\"1\" EndTime=\"2\"/>"
        "<anything ChannelName=\"temp\" SamplingRate=\"fast\"><child/></anything>"
        "</Channels>"
        "<cacheType Type=\"Second\"/><extra>s.viscosity=1</extra>");
    EXPECT_EQ(d.cacheType, QStringLiteral("OneFile"));
    EXPECT_TRUE(d.extraValues.isEmpty());
    ASSERT_EQ(d.channels.size(), 2);
    EXPECT_EQ(d.channels[0].ChannelName, QStringLiteral("density"));
    EXPECT_EQ(d.channels[0].ChannelType, QStringLiteral("FloatArray"));
    EXPECT_EQ(d.channels[0].ChannelInterpretation, QStringLiteral("d"));
    EXPECT_EQ(d.channels[0].SamplingType, QStringLiteral("Regular"));
    EXPECT_EQ(d.channels[0].SamplingRate, 250);
    EXPECT_EQ(d.channels[0].StartTime, 1);
    EXPECT_EQ(d.channels[0].EndTime, 2);
    EXPECT_EQ(d.channels[1].ChannelName, QStringLiteral("temp"));
    EXPECT_EQ(d.channels[1].SamplingRate, 0);
}

TEST(CacheDescription, BrokenXmlKeepsWhatCameBefore)
{
    // The closing tag does not match the open oops element, which is an XML error, so cacheVersion
    // behind it is never reached. Ramps have to be sorted on this way out too: 0.9 and 0.2 were
    // read in that order, and 0.2 must stand first.
    const quiravelCacheDescription d = parse(
        "<Autodesk_Cache_File><cacheTimePerFrame TimePerFrame=\"10\"/>"
        "<extra>s.opacity[0].opacity_Position=0.9</extra><extra>s.opacity[1].opacity_Position=0.2</extra>"
        "<oops></Autodesk_Cache_File><cacheVersion Version=\"late\"/>");
    EXPECT_EQ(d.timePerFrame, 10u);
    EXPECT_TRUE(d.cacheVersion.isEmpty());
    ASSERT_EQ(d.opacityRamp.size(), 2);
    EXPECT_EQ(d.opacityRamp[0].position, 0.2);
}

TEST(CacheDescription, ReadingFiles)
{
    QTemporaryDir dir;
    quiravelCacheDescription out;
    // A mark to show that a failed read leaves the caller's record as it was.
    out.baseName = QStringLiteral("kept");
    EXPECT_FALSE(quiravelCacheDescription::read(dir.filePath("absent.xml"), out));
    EXPECT_FALSE(quiravelCacheDescription::read(dir.path(), out));
    EXPECT_EQ(out.baseName, QStringLiteral("kept"));

    // A foreign XML file still reads: names only, every number 0.
    const QString sForeign = writeFixture(dir.path(), "notes.v2.xml",
        "<?xml version=\"1.0\"?><project><time Range=\"1-2\"/><Autodesk_Cache_File/></project>");
    ASSERT_TRUE(quiravelCacheDescription::read(sForeign, out));
    // The base name ends at the first dot, so notes.v2.xml gives notes. The time range counts for
    // nothing here because it does not stand under an Autodesk_Cache_File root, and that element
    // nested in another root is no substitute.
    EXPECT_EQ(out.baseName, QStringLiteral("notes"));
    EXPECT_EQ(out.xmlPath, sForeign);
    EXPECT_EQ(out.startTime, 0);
    EXPECT_EQ(out.endTime, 0);
    EXPECT_EQ(out.timePerFrame, 0u);
    EXPECT_TRUE(out.channels.isEmpty());
    EXPECT_TRUE(out.extraValues.isEmpty());
    // True means that the file could be read, not that it describes a cache. Callers have to look
    // at the record itself, for example at its frames or channels.
    EXPECT_TRUE(quiravelCacheDescription::read(writeFixture(dir.path(), "junk.xml", "\x01\x02 not xml"), out));
}

TEST(CacheDescription, GeneratedDescriptionReadsBack)
{
    QTemporaryDir dir;
    // Only names, times, sizes, channels and one extra value are set. The density scale of 1 and
    // the ramps of 3, 4 and 1 points expected below are put in by the writer itself, so a change
    // there has to be matched here.
    quiravelRunDescription written;
    written.baseName = "fluidRun3";
    written.cacheType = "OneFilePerFrame";
    written.startTime = 250;
    written.endTime = 2500;
    written.timePerFrame = 250;
    written.width = 16;
    written.height = 24;
    written.depth = 8;
    written.channelNames = {"fluidRun3_density", "fluidRun3_temperature"};
    written.extras = {{"viscosity", 0.375}};
    const QString sPath = dir.filePath("fluidRun3.xml");
    ASSERT_TRUE(writeCacheDescriptionFile(sPath, written));

    quiravelCacheDescription d;
    ASSERT_TRUE(quiravelCacheDescription::read(sPath, d));
    EXPECT_EQ(d.baseName, QStringLiteral("fluidRun3"));
    EXPECT_EQ(d.cacheType, QStringLiteral("OneFilePerFrame"));
    EXPECT_EQ(d.startTime, 250);
    EXPECT_EQ(d.endTime, 2500);
    EXPECT_EQ(d.timePerFrame, 250u);
    EXPECT_EQ(d.resolutionW, 16u);
    EXPECT_EQ(d.resolutionH, 24u);
    EXPECT_EQ(d.resolutionD, 8u);
    EXPECT_EQ(d.densityScale, 1.0);
    EXPECT_EQ(d.extraValues.value("viscosity"), 0.375);
    EXPECT_EQ(d.opacityRamp.size(), 3);
    EXPECT_EQ(d.incandescenceRamp.size(), 4);
    EXPECT_EQ(d.colorRamp.size(), 1);
    ASSERT_EQ(d.channels.size(), 2);
    EXPECT_EQ(d.channels[1].ChannelName, QStringLiteral("fluidRun3_temperature"));
}

namespace {
// Builds a record without any XML. The channels are named c0, c1 and so on, and their remaining
// fields stay empty or 0.
quiravelCacheDescription run(const char *name, int start, int end, uint tpf, int channels = 1)
{
    quiravelCacheDescription d;
    d.baseName = QString::fromLatin1(name);
    d.startTime = start;
    d.endTime = end;
    d.timePerFrame = tpf;
    for (int c = 0; c < channels; ++c)
        d.channels.append(quiravelCacheChannel{QStringLiteral("c%1").arg(c), {}, {}, {}, 0, 0, 0});
    return d;
}
} // namespace

TEST(DataEnsemble, FoldsTimesAndExtras)
{
    quiravelDataEnsemble ensemble;
    // The empty ensemble starts with its limits the wrong way round, so that the first run
    // replaces all of them: the smaller of INT32_MAX and 0 is 0. Code that reads these values has
    // to expect them while no run has joined.
    EXPECT_EQ(ensemble.startTime, INT32_MAX);
    EXPECT_EQ(ensemble.endTime, INT32_MIN);
    EXPECT_EQ(ensemble.timePerFrame, INT32_MAX);

    quiravelCacheDescription a = run("a", 0, 100, 10);
    a.extraValues.insert("viscosity", 2.0);
    quiravelCacheDescription b = run("b", 50, 200, 5);
    b.extraValues.insert("viscosity", 1.0);
    b.extraValues.insert("buoyancy", 4.0);
    EXPECT_EQ(ensemble.addSequence(a), 0);
    EXPECT_EQ(ensemble.addSequence(b), 1);
    // Start and step take the smallest value and the end takes the largest, so 0 to 100 by 10 and
    // 50 to 200 by 5 give 0 to 200 by 5. An extra value that only one run has counts as it is:
    // buoyancy starts at 4, not at 0.
    EXPECT_EQ(ensemble.startTime, 0);
    EXPECT_EQ(ensemble.endTime, 200);
    EXPECT_EQ(ensemble.timePerFrame, 5);
    EXPECT_EQ(ensemble.extraMinimum.value("viscosity"), 1.0);
    EXPECT_EQ(ensemble.extraMaximum.value("viscosity"), 2.0);
    EXPECT_EQ(ensemble.extraMinimum.value("buoyancy"), 4.0);

    // Same base name: appended, but the first one's position comes back.
    EXPECT_EQ(ensemble.addSequence(run("a", 0, 10, 1)), 0);
    // The number returned is therefore not always the place of the run just added; here that is 2,
    // while the call gave 0.
    EXPECT_EQ(ensemble.sequences.size(), 3);
}

TEST(DataEnsemble, RunsWithoutFramesJoinButSetNoStep)
{
    quiravelDataEnsemble ensemble;
    EXPECT_EQ(ensemble.addSequence(run("foreign", 0, 0, 0)), 0);
    // A step of 0 would win every comparison for the smallest. The next run's 0x80000000 is one
    // more than INT32_MAX and would turn negative in the ensemble's signed field. Both runs join,
    // but the step waits for a usable one.
    EXPECT_EQ(ensemble.timePerFrame, INT32_MAX);
    EXPECT_EQ(ensemble.addSequence(run("huge", 0, 0, 0x80000000u)), 1);
    EXPECT_EQ(ensemble.timePerFrame, INT32_MAX);
    EXPECT_EQ(ensemble.addSequence(run("real", 250, 1000, 250)), 2);
    EXPECT_EQ(ensemble.timePerFrame, 250);
    // With a step of 0 there is nothing to divide by, so the count is 0.
    EXPECT_EQ(frameCount(run("foreign", 0, 0, 0)), 0);
}

TEST(DataEnsemble, RunsThatIndicesCannotAddressAreRefused)
{
    struct Case { quiravelCacheDescription d; bool accepted; };
    // Both ends count, so a run has (end - start) / step + 1 frames: 2047 * 10 / 10 + 1 = 2048 is
    // the last number accepted and 2049 the first refused. Counting goes from the run's own start,
    // which is why the run beginning at 100 still fits. For channels the limit is 8.
    const Case cases[] = {
        {run("frames2047", 0, 2046 * 10, 10), true},
        {run("frames2048", 0, 2047 * 10, 10), true},
        {run("frames2049", 0, 2048 * 10, 10), false},
        {run("frames2048offGrid", 100, 100 + 2047 * 250, 250), true},
        {run("longTail", 250, 250 + 5000 * 250, 250), false},
        {run("channels8", 0, 10, 10, 8), true},
        {run("channels9", 0, 10, 10, 9), false},
    };
    for (const Case &c : cases) {
        // A new capture for each case, so a refusal in one cannot be mistaken for the next one's.
        quiravelMessageCapture capture;
        quiravelDataEnsemble ensemble;
        EXPECT_EQ(ensemble.addSequence(c.d), c.accepted ? 0 : -1) << qPrintable(c.d.baseName);
        EXPECT_EQ(ensemble.sequences.size(), c.accepted ? 1 : 0) << qPrintable(c.d.baseName);
        EXPECT_EQ(capture.contains("SEQUENCE REFUSED"), !c.accepted) << qPrintable(c.d.baseName);
        // A refused run must leave no trace in the folded times either, or the ensemble would span
        // a run it does not hold.
        if (!c.accepted)
            EXPECT_EQ(ensemble.startTime, INT32_MAX);
    }
}

TEST(DataEnsemble, FrameOfTime)
{
    struct Case { qint64 time; int start; uint tpf; qint64 frame; };
    // With start and step 250, time 499 is still frame 0 and 500 is frame 1. Before a start of 0
    // the division goes toward zero, so -5 gives frame 0 and -15 gives -1. Steps of 0 or beyond
    // the signed range give frame 0.
    const Case cases[] = {
        {250, 250, 250, 0}, {499, 250, 250, 0}, {500, 250, 250, 1}, {600, 250, 250, 1},
        {-5, 0, 10, 0},     {-15, 0, 10, -1},   {123, 0, 0, 0},     {5, 0, 0x80000000u, 0},
        // Off the step grid: counted from the run's own start.
        {100, 100, 250, 0}, {349, 100, 250, 0}, {350, 100, 250, 1}, {1350, 100, 250, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(frameOfTime(c.time, c.start, c.tpf), c.frame) << c.time << " " << c.start << " " << c.tpf;
}

// A start on a multiple of the step keeps the numbers frames always had; any other start numbers
// frames from the run's own start, so that every frame time gives its frame back.
TEST(DataEnsemble, FrameNumbersCountFromTheRunsOwnStart)
{
    for (const int iStart : {0, 250, -500, 1000, 100, 7, 1100, -100}) {
        // 7 and 250 have no common factor, so the times meet every possible distance from the step
        // grid.
        for (int t = -1500; t <= 3000; t += 7) {
            // The remainder takes the sign of t, so times below 0 are pulled up toward 0: t = -7
            // counts as time 0. For a start off the grid this loop tests only times from the start
            // on; the loop below tests earlier frames by their exact times.
            if (iStart % 250 == 0)
                ASSERT_EQ(frameOfTime(t, iStart, 250), (t - t % 250 - iStart) / 250) << "start " << iStart << " time " << t;
            else if (t >= iStart && iStart >= 0)
                ASSERT_EQ(frameOfTime(t, iStart, 250), (t - iStart) / 250) << "start " << iStart << " time " << t;
        }
        for (int f = -3; f <= 8; ++f)
            ASSERT_EQ(frameOfTime(int64_t(iStart) + f * 250, iStart, 250), f) << "start " << iStart << " frame " << f;
    }
    // From a start of 100 the frames lie at 100, 350, 600 and 850, so 600 is the last one not
    // after 700.
    EXPECT_EQ(alignedTime(700, 100, 250), 600);
}
