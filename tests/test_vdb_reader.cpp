// The OpenVDB boundary: frame names, the choice of grid, header scans without voxels, the dense
// copy, and damaged files, which must give a reason and never an exception or a crash.

// OpenVDB first: Qt's "emit" keyword breaks the TBB headers it brings.
#include "data/quiravelVdbGrid.h"

#include "support/quiravelVdbTestSupport.h"

#include <openvdb/io/File.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

// The 2 of "v2_frame-0007" is passed over because a later group follows. The number must fit in 32
// signed bits: 2147483647 is taken, one more gives -1, as does a name without digits. The stem
// loses the digits and the separator before them even when the number is refused, so
// "d.2147483648.vdb" still has the stem "d".
TEST(VdbReader, FrameNumberIsTheLastDigitGroup)
{
    const struct {
        const char *name;
        int64_t number;
        const char *stem;
    } cases[] = {
        {"smoke_0042.vdb", 42, "smoke"},
        {"d.42.vdb", 42, "d"},
        {"density.0001.vdb", 1, "density"},
        {"v2_frame-0007.vdb", 7, "v2_frame"},
        {"0005.vdb", 5, ""},
        {"preview.vdb", -1, "preview"},
        {"d.2147483647.vdb", 2147483647, "d"},
        {"d.2147483648.vdb", -1, "d"},
        {"d.99999999999999999999999.vdb", -1, "d"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vdbFrameNumber(QString::fromLatin1(c.name)), c.number) << c.name;
        EXPECT_EQ(vdbFrameStem(QString::fromLatin1(c.name)), QString::fromLatin1(c.stem)) << c.name;
    }
}

// A float grid with the wanted name wins. Failing that, a sole float grid is taken whatever its
// name, even if the wanted name exists with another type. Two or more float grids without the name
// are refused, not guessed at.
TEST(VdbReader, GridChoice)
{
    using G = QList<quiravelVdbGridInfo>;
    const struct {
        const char *what;
        G grids;
        const char *chosen;   // empty: refused
        const char *because;  // part of the reason
    } cases[] = {
        {"the named float grid", {{"velocity", "vec3s"}, {"density", "float"}, {"heat", "float"}}, "density", ""},
        {"the only float grid", {{"smoke", "float"}, {"velocity", "vec3s"}}, "smoke", ""},
        {"named, but not float", {{"density", "vec3s"}, {"smoke", "float"}}, "smoke", ""},
        {"two to choose from", {{"a", "float"}, {"b", "float"}}, "", "2 float grids to choose from (a, b)"},
        {"no float grid", {{"density", "vec3s"}}, "", "holds vec3s, not float"},
        {"no grid", {}, "", "no float grid"},
    };
    for (const auto &c : cases) {
        QString sError;
        EXPECT_EQ(chooseVdbGrid(c.grids, QStringLiteral("density"), sError), QString::fromLatin1(c.chosen)) << c.what;
        // An empty because is found in any text, so for the accepted rows this line checks
        // nothing; the next one does.
        EXPECT_TRUE(sError.contains(QString::fromLatin1(c.because))) << c.what << ": " << sError.toStdString();
        // The reason is set exactly when no grid is chosen.
        EXPECT_EQ(sError.isEmpty(), *c.chosen != 0) << c.what;
    }
}

// Both corners belong to the box: -2..1 and 0..3 are 4 voxels each and 1..1 is one, so b has 4 * 4
// * 1 = 16. A default box is empty and adds nothing to a union.
TEST(VdbReader, BoxArithmetic)
{
    quiravelVdbBox a;
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(a.voxels(), 0u);
    const quiravelVdbBox b{{{-2, 0, 1}}, {{1, 3, 1}}};
    EXPECT_EQ(b.voxels(), 16u);
    EXPECT_EQ(a.united(b), b);
    const quiravelVdbBox c{{{5, 5, 5}}, {{6, 6, 6}}};
    EXPECT_EQ(b.united(c), (quiravelVdbBox{{{-2, 0, 1}}, {{6, 6, 6}}}));
    // A claim of the whole index space does not wrap.
    const quiravelVdbBox all{{{INT32_MIN, INT32_MIN, INT32_MIN}}, {{INT32_MAX, INT32_MAX, INT32_MAX}}};
    // 2^32 voxels a side make 2^96, which would wrap to 0 in 64 bits. The count stops at the
    // largest value instead, so that a size check on it still refuses the box.
    EXPECT_EQ(all.voxels(), std::numeric_limits<uint64_t>::max());
}

// The velocity grid is written first and lies far off at (100, 100, 100), so a header taken from
// the first grid, or a box over both, would show at once.
TEST(VdbReader, HeaderGivesGridBoxAndTransformWithoutVoxels)
{
    QTemporaryDir dir;
    const QString sPath = dir.filePath("d.1.vdb");
    quiravelTestGrid density = boxGrid({-3, 2, 5}, {4, 6, 9}, 0.5f, 0.25);
    density.translation = {{1, 2, 3}};
    quiravelTestGrid velocity;
    velocity.name = "velocity";
    velocity.type = "vec3s";
    velocity.voxels = {{100, 100, 100, 1.0f}};
    ASSERT_TRUE(writeTestVdb(sPath, {velocity, density}));

    const quiravelVdbFrameHeader header = readVdbFrameHeader(sPath, "density");
    ASSERT_TRUE(header.ok()) << header.error.toStdString();
    EXPECT_EQ(header.gridName, QStringLiteral("density"));
    EXPECT_FALSE(header.empty);
    EXPECT_EQ(header.activeBox, (quiravelVdbBox{{{-3, 2, 5}}, {{4, 6, 9}}}));
    EXPECT_TRUE(header.transform.linear);
    EXPECT_DOUBLE_EQ(header.transform.voxelSize[0], 0.25);
    // Element 12 starts the last row of the 4 by 4 matrix, where OpenVDB keeps the translation;
    // 1.0 is its x.
    EXPECT_DOUBLE_EQ(header.transform.matrix[12], 1.0);

    quiravelTestGrid other = density;
    other.voxelSize = 0.5;
    ASSERT_TRUE(writeTestVdb(dir.filePath("d.2.vdb"), {other}));
    // The voxel size goes back to 0.25 so that the third file differs from the first in its origin
    // alone, as the second differs in its voxel size alone.
    other.voxelSize = 0.25;
    other.translation = {{0, 0, 0}};
    ASSERT_TRUE(writeTestVdb(dir.filePath("d.3.vdb"), {other}));
    ASSERT_TRUE(writeTestVdb(dir.filePath("d.4.vdb"), {density}));
    // The headers come back in the order of the paths, which the indices below rely on.
    const QList<quiravelVdbFrameHeader> headers =
        readVdbFrameHeaders({dir.filePath("d.2.vdb"), dir.filePath("d.3.vdb"), dir.filePath("d.4.vdb")}, "density");
    ASSERT_EQ(headers.size(), 3);
    EXPECT_FALSE(sameVdbTransform(header.transform, headers[0].transform)); // voxel size
    EXPECT_FALSE(sameVdbTransform(header.transform, headers[1].transform)); // origin
    EXPECT_TRUE(sameVdbTransform(header.transform, headers[2].transform));
    EXPECT_TRUE(describeVdbTransform(headers[0].transform).contains("voxel size 0.5 x 0.5 x 0.5"));
}

TEST(VdbReader, HeaderTroublesAreReasons)
{
    QTemporaryDir dir;
    // A grid of two voxels whose box spans the index space: a tiny file with a huge claim.
    quiravelTestGrid far;
    // The box is 2000000001 voxels a side, about 8e27 in all. Reading the header must still
    // succeed, since it makes no room for voxels; whether the box is too large is for the caller
    // to decide.
    far.voxels = {{0, 0, 0, 1.0f}, {2000000000, 2000000000, 2000000000, 1.0f}};
    ASSERT_TRUE(writeTestVdb(dir.filePath("far.vdb"), {far}));
    quiravelTestGrid empty;
    ASSERT_TRUE(writeTestVdb(dir.filePath("empty.vdb"), {empty}));
    quiravelTestGrid doubles = boxGrid({0, 0, 0}, {1, 1, 1}, 1.0f);
    doubles.type = "double";
    ASSERT_TRUE(writeTestVdb(dir.filePath("doubles.vdb"), {doubles}));
    QFile garbage(dir.filePath("garbage.vdb"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("this is no vdb file at all\n");
    garbage.close();
    // An interrupted copy: the grid's data ends after the file does.
    QFile whole(dir.filePath("doubles.vdb")), cut(dir.filePath("cut.vdb"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly) && cut.open(QIODevice::WriteOnly));
    // Ten bytes fewer leave the start of the file intact, so the cut shows only when the grids'
    // end is compared with the file's size.
    cut.write(whole.readAll().chopped(10));
    cut.close();

    const quiravelVdbFrameHeader farHeader = readVdbFrameHeader(dir.filePath("far.vdb"), "density");
    ASSERT_TRUE(farHeader.ok());
    EXPECT_EQ(farHeader.activeBox.max[0], 2000000000);
    EXPECT_GT(farHeader.activeBox.voxels(), uint64_t(1) << 62);
    const quiravelVdbFrameHeader emptyHeader = readVdbFrameHeader(dir.filePath("empty.vdb"), "density");
    // A grid without active voxels is no error: the header is ok, with the empty flag set and an
    // empty box.
    EXPECT_TRUE(emptyHeader.ok());
    EXPECT_TRUE(emptyHeader.empty);
    EXPECT_TRUE(emptyHeader.activeBox.isEmpty());

    const struct {
        const char *file;
        const char *because;
    } cases[] = {
        {"doubles.vdb", "no float grid"},
        {"garbage.vdb", "not a VDB file"},
        {"missing.vdb", "cannot be opened"},
        {"cut.vdb", "it is cut short: its grids end at byte"},
    };
    for (const auto &c : cases) {
        const quiravelVdbFrameHeader header = readVdbFrameHeader(dir.filePath(c.file), "density");
        EXPECT_FALSE(header.ok()) << c.file;
        EXPECT_TRUE(header.error.contains(QString::fromLatin1(c.because))) << c.file << ": " << header.error.toStdString();
        // The box asked for is a single voxel, so one float is enough room. The full read has to
        // fail on the same four files, but its wording is left open.
        float fVoxel = 0.0f;
        const quiravelVdbRead read = readVdbFrame(dir.filePath(c.file), "density", quiravelVdbBox{{{0, 0, 0}}, {{0, 0, 0}}}, &fVoxel);
        EXPECT_FALSE(read.ok) << c.file;
        EXPECT_FALSE(read.error.isEmpty()) << c.file;
    }
}

namespace {

// The box's voxels by the definition: one query per voxel.
std::vector<float> expectedVoxels(const openvdb::FloatGrid &grid, const quiravelVdbBox &box)
{
    // The rule densifyVdbGrid has to match: a background that is not finite counts as 0.
    float fBackground = grid.background();
    if (!std::isfinite(fBackground))
        fBackground = 0.0f;
    std::vector<float> voxels;
    auto accessor = grid.getConstAccessor();
    // x runs fastest, then y, then z, the order in which densifyVdbGrid fills its output. Both
    // corners are included.
    for (int z = box.min[2]; z <= box.max[2]; ++z)
        for (int y = box.min[1]; y <= box.max[1]; ++y)
            for (int x = box.min[0]; x <= box.max[0]; ++x) {
                float v = fBackground;
                // probeValue writes v for inactive voxels too and tells by its result whether the
                // voxel is active, so v has to be set back to the background here.
                if (!accessor.probeValue(openvdb::Coord(x, y, z), v) || !std::isfinite(v))
                    v = fBackground;
                voxels.push_back(v);
            }
    return voxels;
}

} // namespace

TEST(VdbReader, DenseCopyGivesActiveValuesAndElseTheBackground)
{
    // OpenVDB has to be initialised before its grids are used.
    initializeVdb();
    // A background of -1.5 is neither 0 nor a value written below, so it can be told apart in the
    // output.
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(-1.5f);
    auto accessor = grid->getAccessor();
    // A leaf with some voxels active, one inactive voxel holding a value of its own, an active
    // tile of 8^3 and one of 128^3, values that are not finite.
    for (int i = 0; i < 40; ++i)
        accessor.setValueOn(openvdb::Coord(i % 7 - 3, (i * 3) % 11, i / 5), 0.25f * float(i));
    accessor.setValueOff(openvdb::Coord(2, 2, 2), 9.0f);
    // Level 1 is a tile of 8 voxels a side, here x 8..15; level 2 is one of 128, here x and y
    // -128..-1 and z 0..127. The third tile is inactive, so its 5.0 must not show although the
    // first box reaches into it.
    grid->tree().addTile(1, openvdb::Coord(8, 0, 0), 3.0f, true);
    grid->tree().addTile(2, openvdb::Coord(-128, -128, 0), 4.0f, true);
    grid->tree().addTile(1, openvdb::Coord(16, 8, 0), 5.0f, false);
    accessor.setValueOn(openvdb::Coord(1, 1, 1), std::numeric_limits<float>::quiet_NaN());
    accessor.setValueOn(openvdb::Coord(-1, 4, 3), std::numeric_limits<float>::infinity());

    // Boxes not aligned to the leaves, reaching past the data on every side.
    const quiravelVdbBox boxes[] = {
        {{{-5, -3, -2}}, {{21, 12, 9}}},
        {{{-130, -2, 3}}, {{-120, 3, 5}}},
        {{{1, 1, 1}}, {{1, 1, 1}}},
        {{{300, 300, 300}}, {{302, 301, 300}}},
    };
    for (const quiravelVdbBox &box : boxes) {
        // Filled with 123 beforehand, so that a voxel the copy forgets to write shows up.
        std::vector<float> voxels(box.voxels(), 123.0f);
        const quiravelVdbDensified densified = densifyVdbGrid(*grid, box, voxels.data());
        const std::vector<float> expected = expectedVoxels(*grid, box);
        ASSERT_EQ(voxels.size(), expected.size());
        for (size_t i = 0; i < voxels.size(); ++i)
            ASSERT_EQ(voxels[i], expected[i]) << box.text().toStdString() << " voxel " << i;
        EXPECT_FALSE(densified.nonFiniteBackground);
        // The first box holds both the NaN at (1, 1, 1) and the infinity at (-1, 4, 3). They are
        // counted, and the background stands in for them.
        if (box == boxes[0])
            EXPECT_EQ(densified.nonFiniteVoxels, 2u);
    }
    // The inactive voxel's own value does not show; the tiles' do.
    std::vector<float> one(1);
    densifyVdbGrid(*grid, quiravelVdbBox{{{2, 2, 2}}, {{2, 2, 2}}}, one.data());
    EXPECT_EQ(one[0], -1.5f);
    densifyVdbGrid(*grid, quiravelVdbBox{{{-100, -100, 50}}, {{-100, -100, 50}}}, one.data());
    EXPECT_EQ(one[0], 4.0f);

    // With false, the nodes below the root keep their inactive -1.5. The voxel at (200, 0, 0) lies
    // in such a node, so 0 shows that the copy takes the background from the root and replaces the
    // NaN.
    grid->tree().root().setBackground(std::numeric_limits<float>::quiet_NaN(), false);
    densifyVdbGrid(*grid, quiravelVdbBox{{{200, 0, 0}}, {{200, 0, 0}}}, one.data());
    EXPECT_EQ(one[0], 0.0f);
}

TEST(VdbReader, FrameReadFromFileMatchesWhatWasWritten)
{
    QTemporaryDir dir;
    const QString sPath = dir.filePath("d.7.vdb");
    quiravelTestGrid grid;
    grid.background = 0.125f;
    // 37, 29 and 23 share no factor, so the coordinates repeat only after 37 * 29 * 23 = 24679
    // steps and the 500 voxels are all distinct; a duplicate would make the expected value depend
    // on the write order. The values i + 0.5 are exact in a float, which lets the vectors be
    // compared with ==.
    for (int i = 0; i < 500; ++i)
        grid.voxels.append({(i * 7) % 37 - 10, (i * 13) % 29, (i * 5) % 23 - 4, float(i) + 0.5f});
    ASSERT_TRUE(writeTestVdb(sPath, {grid}));
    // The voxels span -10..26, 0..28 and -4..18, so the box leaves at least one layer of
    // background on every side.
    const quiravelVdbBox box{{{-12, -1, -5}}, {{27, 29, 19}}};
    std::vector<float> voxels(box.voxels());
    const quiravelVdbRead read = readVdbFrame(sPath, "density", box, voxels.data());
    ASSERT_TRUE(read.ok) << read.error.toStdString();
    std::vector<float> expected(box.voxels(), 0.125f);
    const auto size = box.size();
    // The first voxel, (-10, 0, -4), is 2, 1 and 1 from the box's corner. With a size of 40 by 31
    // by 25 its place is (1 * 31 + 1) * 40 + 2 = 1282.
    for (const quiravelTestVoxel &v : grid.voxels)
        expected[((v.z - box.min[2]) * size[1] + (v.y - box.min[1])) * size[0] + (v.x - box.min[0])] = v.value;
    EXPECT_EQ(voxels, expected);
}

// Cut and scrambled files: every read ends with a result, and a failed one says why.
TEST(VdbReader, DamagedFilesNeverThrowOrCrash)
{
    QTemporaryDir dir;
    const QString sGood = dir.filePath("good.vdb");
    quiravelTestGrid grid = boxGrid({0, 0, 0}, {20, 9, 9}, 1.0f);
    // A voxel far from the rest puts a second leaf in the file, so damage can strike one and spare
    // the other.
    grid.voxels.append({-40, 3, 3, 2.0f});
    ASSERT_TRUE(writeTestVdb(sGood, {grid}));
    QFile good(sGood);
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray bytes = good.readAll();
    const quiravelVdbBox box{{{-40, 0, 0}}, {{20, 9, 9}}};
    std::vector<float> voxels(box.voxels());

    // A fixed seed, so each run scrambles the same bytes and a failing round can be repeated.
    std::mt19937 random(7);
    int iFailed = 0;
    for (int round = 0; round < 48; ++round) {
        QByteArray damaged = bytes;
        // The first 24 rounds cut the file to round / 24 of its length: nothing at round 0, half
        // at round 12, about 96 percent at round 23. The later rounds keep the length and
        // overwrite one to four bytes.
        if (round < 24) {
            damaged.truncate(qsizetype(bytes.size() * round / 24));
        } else {
            for (int k = 0; k < 1 + round % 4; ++k)
                damaged[qsizetype(random() % uint32_t(bytes.size()))] = char(random());
        }
        const QString sPath = dir.filePath(QStringLiteral("damaged%1.vdb").arg(round));
        QFile file(sPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damaged);
        file.close();
        const quiravelVdbFrameHeader header = readVdbFrameHeader(sPath, "density");
        const quiravelVdbRead read = readVdbFrame(sPath, "density", box, voxels.data());
        // ok and an empty reason must agree. Whether a scrambled file reads is left open, because
        // a changed byte may sit where it does no harm; that is why the count at the end is a
        // lower bound.
        EXPECT_EQ(header.ok(), header.error.isEmpty());
        EXPECT_EQ(read.ok, read.error.isEmpty()) << round;
        iFailed += read.ok ? 0 : 1;
    }
    // Every cut file fails.
    EXPECT_GE(iFailed, 24);
}

// A delay-loaded leaf whose data turns out damaged when the copy reaches it: the copy ends with
// the reason instead of an exception, and the leaf no longer claims to be on disk (OpenVDB would
// otherwise free its value array as a file record when the grid goes).
TEST(VdbReader, ALeafThatFailsToLoadEndsTheCopyAndLeavesTheGridSafe)
{
    QTemporaryDir dir;
    // 512 voxels fill a single leaf of 8 * 8 * 8, x fastest. Their values all differ, so the leaf
    // cannot be stored as one constant.
    quiravelTestGrid grid;
    for (int i = 0; i < 512; ++i)
        grid.voxels.append({i % 8, (i / 8) % 8, i / 64, float(i) * 0.37f + 0.01f});
    const QString sPath = dir.filePath("leaf.vdb");
    ASSERT_TRUE(writeTestVdb(sPath, {grid}));
    QFile file(sPath);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // The one leaf's values end the file: a 64-bit byte count, then as many compressed bytes.
    // Their codec's header is zeroed, so that the topology reads and the values do not.
    qsizetype iAt = -1;
    // Searches back from the end for an 8-byte count that reaches exactly to the end of the file.
    // In a file of 1000 bytes a count at 600 would have to be 392, since 600 + 8 + 392 = 1000.
    for (qsizetype i = bytes.size() - 16; i >= 0 && iAt < 0; --i) {
        qint64 iCount = 0;
        // Copied out because the offset need not be aligned for a 64-bit read.
        std::memcpy(&iCount, bytes.constData() + i, sizeof(iCount));
        if (iCount >= 16 && i + 8 + iCount == bytes.size())
            iAt = i + 8;
    }
    ASSERT_GE(iAt, 0) << "no compressed values at the end";
    // The search took no count below 16, so these 16 bytes lie within the file.
    std::memset(bytes.data() + iAt, 0, 16);
    // The length has not changed, so writing from the start replaces the whole file without
    // truncating it. It is closed before OpenVDB opens it, so that the bytes are flushed.
    file.seek(0);
    file.write(bytes);
    file.close();

    openvdb::FloatGrid::Ptr loaded;
    openvdb::io::File vdb(QFile::encodeName(sPath).toStdString());
    // OpenVDB may copy a small file to a private one before it loads with delay; 0 turns that off,
    // so the leaf is bound to this file.
    vdb.setCopyMaxBytes(0);
    // true asks for delayed loading: readGrid brings in the topology and leaves the leaf's values
    // on disk.
    vdb.open(true);
    loaded = openvdb::gridPtrCast<openvdb::FloatGrid>(vdb.readGrid("density"));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->tree().leafCount(), 1u);
    // The test rests on this: with the values already loaded, the damage would have struck in
    // readGrid and not in the copy.
    ASSERT_TRUE(loaded->tree().cbeginLeaf()->buffer().isOutOfCore()) << "not delay-loaded";
    const quiravelVdbBox box{{{0, 0, 0}}, {{7, 7, 7}}};
    std::vector<float> voxels(box.voxels());
    // Declared outside the macro, whose block would otherwise end its life before the checks
    // below.
    quiravelVdbDensified densified;
    EXPECT_NO_THROW(densified = densifyVdbGrid(*loaded, box, voxels.data()));
    EXPECT_FALSE(densified.error.isEmpty());
    // The failed load must have cleared the mark that the values are still on disk; loaded is
    // destroyed at the end of this test and goes through that clean-up.
    EXPECT_FALSE(loaded->tree().cbeginLeaf()->buffer().isOutOfCore());
    // And the whole read says why.
    const quiravelVdbRead read = readVdbFrame(sPath, "density", box, voxels.data());
    EXPECT_FALSE(read.ok);
    EXPECT_FALSE(read.error.isEmpty());
}
