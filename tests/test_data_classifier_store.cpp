/*
 * Checks how an analysis is written to a project folder and read back, and when stored files are
 * turned down. Writing takes a mask of files to keep and returns the mask of files it wrote;
 * reading returns the mask of files that can be used, which a caller passes on as the next mask to
 * keep. A manifest names the runs the results belong to, and unless it matches the runs asked for,
 * none of the files count. The fixture supplies a temporary folder and a sample analysis, and
 * several tests replace a file by hand-made bytes to fix the layout or provoke a refusal.
 */
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataDistance.h"
#include "data/quiravelVdbEnsemble.h"
#include "support/analysisSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A missing file and an empty one both give an empty array, so a check that a file exists needs
// more than this.
QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed on return, so a read that follows sees all the bytes.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A stream laid out like the stored files, for hand-made contents.
QByteArray streamed(const std::function<void(QDataStream &)> &write)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // Has to be set before anything is streamed, because the version decides how Qt types are
    // encoded.
    stream.setVersion(QDataStream::Qt_4_6);
    write(stream);
    return bytes;
}

// Three runs of up to four frames, channel 0: what a data model would accept.
bool validIndex(quiravelDataIndex index)
{
    // In the files an index takes four bytes, the sequence in the upper two and the frame at the
    // low end. So 00010002 is sequence 1, frame 2 and passes, while 00050000 (sequence 5) and
    // 00000009 (frame 9) fail.
    return index.getSequence() >= 0 && index.getSequence() < 3 && index.getChannel() == 0 && index.getFrame() >= 0 &&
           index.getFrame() < 4;
}

// The order is part of the identity: a run's position is the sequence number used in the indices,
// so folder 2 is sequence 0 here. The bindings stay empty, both when writing and when reading.
const quiravelDataClassifierManifest kRuns{{"2", "sampleA"}, {"0", "sampleB"}, {"1", "sampleC"}};

class ClassifierStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test works on a
        // folder that could not be made.
        ASSERT_TRUE(m_dir.isValid());
        m_analysis = sampleAnalysis();
    }

    QString path(const char *name) const { return QDir(m_dir.path()).filePath(QString::fromLatin1(name)); }

    // A bit set in keep leaves that file as it is on disk; 0 writes all of them. The result has
    // the bits of the files written by this call, without the kept ones.
    unsigned writeAll(unsigned keep = 0)
    {
        return writeClusterResults(m_dir.path(), kRuns, keep, m_analysis.indices, m_analysis.distances,
                                   m_analysis.items, m_analysis.parents);
    }

    // Goes to the disk on each call, so a test can change a file and call it again. Passing runs
    // other than kRuns asks for results under a different manifest.
    quiravelDataClassifierStored read(const quiravelDataClassifierManifest &runs = kRuns) const
    {
        return readClusterResults(m_dir.path(), runs, validIndex);
    }

    QTemporaryDir m_dir;
    quiravelSampleAnalysis m_analysis;
};

} // namespace

TEST_F(ClassifierStore, WrittenResultsReadBackWhole)
{
    EXPECT_EQ(writeAll(), unsigned(quiravelClusterAllFiles));
    const quiravelDataClassifierStored stored = read();
    EXPECT_TRUE(stored.complete());
    EXPECT_EQ(stored.indices, m_analysis.indices);
    EXPECT_EQ(stored.distances, m_analysis.distances);
    EXPECT_EQ(stored.parents, m_analysis.parents);
    EXPECT_EQ(stored.items, m_analysis.items);
    // Equal keys keep their order through the files.
    const quiravelDataClassifierItem &item = stored.items[quiravelDataIndex(0, 0, 0)];
    // Compared as a list, so that the order among members at the same distance counts and not just
    // which members there are.
    EXPECT_EQ(item.membersByDistance.values(), m_analysis.items[quiravelDataIndex(0, 0, 0)].membersByDistance.values());
}

TEST_F(ClassifierStore, RewritingGivesTheSameBytes)
{
    writeAll();
    const char *names[] = {quiravelClusterItemsFileName, quiravelClusterParentsFileName,
                           quiravelClusterIndicesFileName, quiravelClusterDistancesFileName,
                           quiravelClusterManifestFileName};
    // Taken before anything else is written, as the reference for both the fresh folder and the
    // files left in place.
    QList<QByteArray> before;
    for (const char *name : names)
        before.append(bytesOf(path(name)));

    // Results read back and written again, into a fresh directory, from hashes built in
    // another order.
    const quiravelDataClassifierStored stored = read();
    QTemporaryDir other;
    writeClusterResults(other.path(), kRuns, 0, stored.indices, stored.distances, stored.items, stored.parents);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(bytesOf(QDir(other.path()).filePath(QString::fromLatin1(names[i]))), before[i]) << names[i];

    // Keeping every file writes nothing at all.
    EXPECT_EQ(writeAll(quiravelClusterAllFiles), 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(bytesOf(path(names[i])), before[i]) << names[i];
}

TEST_F(ClassifierStore, FilesKeepTheirStreamLayout)
{
    const QString file = path("layout");
    // One file name serves all four layouts; each write replaces the whole content, so no bytes of
    // the previous, possibly longer, file remain.
    ASSERT_TRUE(writeClusterIndices(file, {quiravelDataIndex(1, 0, 2), quiravelDataIndex(0, 0, 0)}));
    EXPECT_EQ(bytesOf(file), QByteArray::fromHex("00000002" "00010002" "00000000"));

    ASSERT_TRUE(writeClusterDistances(file, {1.0, quiravelDistanceUnknown}));
    // A count of 2, then the doubles with the high byte first. 1.0 is 3ff0000000000000, and the
    // mark for an unknown distance is the largest finite double, so no finite distance sorts
    // behind it.
    EXPECT_EQ(bytesOf(file), QByteArray::fromHex("00000002" "3ff0000000000000" "7fefffffffffffff"));

    ASSERT_TRUE(writeClusterParents(file, {{quiravelDataIndex(0, 0, 1), quiravelDataIndex(0, 0, 0)},
                                           {quiravelDataIndex(0, 0, 0), quiravelDataIndex(0, 0, 0)}}));
    // After the count come pairs of key and parent with the larger key first: frame 1 with parent
    // frame 0, then frame 0, which is its own parent.
    EXPECT_EQ(bytesOf(file), QByteArray::fromHex("00000002" "00000001" "00000000" "00000000" "00000000"));

    quiravelDataClassifierItem item;
    // The table in memory takes the pair once, but the file holds it twice, as hash and as
    // multi-map. The members below have two containers in memory too, and both have to be filled
    // alike.
    item.neighbourDistance.insert(quiravelDataIndex(1, 0, 0), 2.0);
    item.membersByDistance.insert(0.5, quiravelDataIndex(0, 0, 1));
    item.membersByDistance.insert(1.0, quiravelDataIndex(0, 0, 2));
    item.memberDistance.insert(quiravelDataIndex(0, 0, 1), 0.5);
    item.memberDistance.insert(quiravelDataIndex(0, 0, 2), 1.0);
    ASSERT_TRUE(writeClusterItems(file, {{quiravelDataIndex(0, 0, 0), item}}));
    // The hashes store the index before its distance, the multi-maps the distance before its
    // index. 4000000000000000 is 2.0 and 3fe0000000000000 is 0.5.
    EXPECT_EQ(bytesOf(file), QByteArray::fromHex("00000001" "00000000"                        // one item, its key
                                                 "00000001" "00010000" "4000000000000000"     // neighbour hash
                                                 "00000001" "4000000000000000" "00010000"     // neighbour map
                                                 "00000002" "00000002" "3ff0000000000000"     // member hash,
                                                 "00000001" "3fe0000000000000"                // keys descending
                                                 "00000002" "3ff0000000000000" "00000002"     // member map,
                                                 "3fe0000000000000" "00000001"));             // largest key first
}

TEST_F(ClassifierStore, DamagedFilesAreRejected)
{
    writeAll();
    const QString indicesPath = path(quiravelClusterIndicesFileName);
    const QString itemsPath = path(quiravelClusterItemsFileName);
    const QByteArray indices = bytesOf(indicesPath);
    const QByteArray items = bytesOf(itemsPath);

    struct Damage
    {
        const char *what;
        QString file;
        QByteArray bytes;
        // The files that have to be missing from the mask after the damage; the rest must still be
        // offered, so that one bad file does not cost the whole analysis.
        unsigned lost;
    };
    // The distances form a square table over the indices, so neither file is of use without the
    // other, and damage to one loses both.
    const unsigned pair = quiravelClusterIndices | quiravelClusterDistances;
    // Counts are held against the bytes that follow: ffffffff entries with 4 bytes left, or
    // 7fffffff neighbours with 16, have to be refused and not allocated. Content counts too:
    // 7ff8000000000000 is not a number, and a neighbour stored at 2.0 in the hash
    // (4000000000000000) but at 3.0 in the multi-map (4008000000000000) makes the halves disagree.
    const Damage damages[] = {
        {"empty indices", indicesPath, QByteArray(), pair},
        {"truncated indices", indicesPath, indices.left(indices.size() - 1), pair},
        {"trailing bytes", indicesPath, indices + QByteArray(4, '\0'), pair},
        {"huge count", indicesPath, QByteArray::fromHex("ffffffff00000000"), pair},
        // Three indices for a 4 x 4 distance file.
        {"indices not matching the distances", indicesPath,
         QByteArray::fromHex("00000003" "00000000" "00000003" "00010000"), pair},
        {"index of no loaded run", indicesPath, QByteArray::fromHex("00000001" "00050000"), pair},
        {"index twice", indicesPath, QByteArray::fromHex("00000002" "00000000" "00000000"), pair},
        {"truncated distances", path(quiravelClusterDistancesFileName),
         bytesOf(path(quiravelClusterDistancesFileName)).left(20), pair},
        {"truncated items", itemsPath, items.left(items.size() - 3), quiravelClusterItems},
        {"nested count beyond the file", itemsPath,
         QByteArray::fromHex("00000001" "00000000" "7fffffff") + QByteArray(16, '\0'), quiravelClusterItems},
        {"item key of no loaded run", itemsPath,
         QByteArray::fromHex("00000001" "00070000" "00000000" "00000000" "00000000" "00000000"),
         quiravelClusterItems},
        {"distance key that is not a number", itemsPath,
         QByteArray::fromHex("00000001" "00000000" "00000000" "00000001" "7ff8000000000000" "00010000"
                             "00000000" "00000000"),
         quiravelClusterItems},
        // The table in memory holds each neighbour once: both stored halves must agree.
        {"neighbour hash not its multi-map", itemsPath,
         QByteArray::fromHex("00000001" "00000000" "00000001" "00010000" "4000000000000000"
                             "00000001" "4008000000000000" "00010000" "00000000" "00000000"),
         quiravelClusterItems},
        {"neighbour hash missing a pair", itemsPath,
         QByteArray::fromHex("00000001" "00000000" "00000000" "00000001" "4008000000000000" "00010000"
                             "00000000" "00000000"),
         quiravelClusterItems},
        {"neighbour twice in the multi-map", itemsPath,
         QByteArray::fromHex("00000001" "00000000" "00000001" "00010000" "4000000000000000"
                             "00000002" "4000000000000000" "00010000" "4000000000000000" "00010000"
                             "00000000" "00000000"),
         quiravelClusterItems},
        {"parent of no loaded frame", path(quiravelClusterParentsFileName),
         QByteArray::fromHex("00000001" "00000009" "00000000"), quiravelClusterParents},
    };
    for (const Damage &damage : damages) {
        // Put back at the end of the row, so that each row has a single damaged file. The read
        // after the loop confirms that the full set is there again.
        const QByteArray original = bytesOf(damage.file);
        writeBytes(damage.file, damage.bytes);
        const quiravelDataClassifierStored stored = read();
        EXPECT_EQ(stored.files, quiravelClusterAllFiles & ~damage.lost) << damage.what;
        // A refused list must come back empty, not filled up to the point where the damage was
        // met.
        if (damage.lost & quiravelClusterIndices)
            EXPECT_TRUE(stored.indices.isEmpty()) << damage.what;
        if (damage.lost & quiravelClusterItems)
            EXPECT_TRUE(stored.items.isEmpty()) << damage.what;
        writeBytes(damage.file, original);
    }
    EXPECT_TRUE(read().complete());
}

TEST_F(ClassifierStore, ResultsOfOtherRunsAreNotUsed)
{
    writeAll();
    quiravelDataClassifierManifest touched = kRuns;
    std::swap(touched[0], touched[1]); // a touched folder moved to the front
    EXPECT_EQ(read(touched).files, 0u);
    // The first two of the three runs: a manifest that merely begins with the runs asked for is no
    // match.
    EXPECT_EQ(read(kRuns.mid(0, 2)).files, 0u);
    quiravelDataClassifierManifest renamed = kRuns;
    renamed[2].baseName = "other";
    EXPECT_EQ(read(renamed).files, 0u);

    // Stored before the manifest existed, or with a damaged one: not trusted either.
    QFile::remove(path(quiravelClusterManifestFileName));
    EXPECT_EQ(read().files, 0u);
    // A count of 1, then the number 4 where a single run would have 0, and nothing after the base
    // name.
    writeBytes(path(quiravelClusterManifestFileName), streamed([](QDataStream &s) {
                   s << quint32(1) << qint32(4) << QString("2") << QString("sampleA");
               }));
    EXPECT_EQ(read().files, 0u);
}

TEST_F(ClassifierStore, ThreeRoadsWriteWhatIsMissing)
{
    // Nothing stored: everything is computed and written.
    EXPECT_EQ(read().files, 0u);
    // The pattern of a normal start: what read() could use is kept, the rest is written. Here
    // read() gives 0, so nothing is kept.
    EXPECT_EQ(writeAll(read().files), unsigned(quiravelClusterAllFiles));
    EXPECT_TRUE(read().complete());

    // Indices and distances stored, items and parents missing: only those two are written.
    QFile::remove(path(quiravelClusterItemsFileName));
    QFile::remove(path(quiravelClusterParentsFileName));
    const QByteArray distances = bytesOf(path(quiravelClusterDistancesFileName));
    quiravelDataClassifierStored stored = read();
    EXPECT_TRUE(stored.hasIndicesAndDistances());
    EXPECT_FALSE(stored.complete());
    // The mask returned names the two rewritten files alone, and the distances compared below show
    // that a kept file is not touched.
    EXPECT_EQ(writeAll(stored.files), unsigned(quiravelClusterItems | quiravelClusterParents));
    EXPECT_EQ(bytesOf(path(quiravelClusterDistancesFileName)), distances);
    EXPECT_TRUE(read().complete());

    // All four stored: nothing to compute or write.
    EXPECT_EQ(writeAll(read().files), 0u);

    // Results of other runs are replaced whole, and then belong to the new runs.
    quiravelDataClassifierManifest others = kRuns;
    others[0].folder = "7";
    stored = readClusterResults(m_dir.path(), others, validIndex);
    EXPECT_EQ(stored.files, 0u);
    // The old files are still on disk, but the mask is 0 because they belong to other runs, so all
    // four are overwritten. Keeping any of them would put the results of the old runs under the
    // new manifest.
    EXPECT_EQ(writeClusterResults(m_dir.path(), others, stored.files, m_analysis.indices, m_analysis.distances,
                                  m_analysis.items, m_analysis.parents),
              unsigned(quiravelClusterAllFiles));
    EXPECT_TRUE(readClusterResults(m_dir.path(), others, validIndex).complete());
    EXPECT_EQ(read().files, 0u);
}

TEST_F(ClassifierStore, FailedWritesLeaveNoManifest)
{
    writeAll();
    // The items file's name taken by a directory: its write fails.
    QFile::remove(path(quiravelClusterItemsFileName));
    // Removing the file first frees its name. The kept mask below covers the other three files, so
    // the items are the one file left to write.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(quiravelClusterItemsFileName));
    quiravelLogCapture log;
    EXPECT_EQ(writeAll(quiravelClusterIndices | quiravelClusterDistances | quiravelClusterParents), 0u);
    // Said once, naming the file, so that a start that repeats the analysis can be explained.
    const QStringList lines = log.lines().filter("STORE WRITE ERROR");
    ASSERT_EQ(lines.size(), 1) << qPrintable(log.lines().join('\n'));
    EXPECT_TRUE(lines.first().contains(path(quiravelClusterItemsFileName))) << qPrintable(lines.first());
    // The first writeAll() had left a valid manifest. If it survived the failure, it would vouch
    // for a set of files that is no longer whole.
    EXPECT_FALSE(QFile::exists(path(quiravelClusterManifestFileName)));
    EXPECT_EQ(read().files, 0u);
}

TEST_F(ClassifierStore, MissingFilesReadAsEmpty)
{
    // The containers start with content, so the checks below show that a failed read clears its
    // output and does not leave old values in place.
    QList<quiravelDataIndex> indices{quiravelDataIndex(0, 0, 0)};
    QVector<qreal> distances{1.0};
    quiravelDataClassifierParents parents{{quiravelDataIndex(0, 0, 0), quiravelDataIndex(0, 0, 0)}};
    quiravelDataClassifierItems items{{quiravelDataIndex(0, 0, 0), {}}};
    quiravelDataClassifierManifest manifest = kRuns;
    EXPECT_FALSE(readClusterIndices(path("none"), indices, {}));
    EXPECT_FALSE(readClusterDistances(path("none"), distances, 0));
    EXPECT_FALSE(readClusterParents(path("none"), parents, {}));
    EXPECT_FALSE(readClusterItems(path("none"), items, {}));
    EXPECT_FALSE(readClusterManifest(path("none"), manifest));
    EXPECT_TRUE(indices.isEmpty() && distances.isEmpty() && parents.isEmpty() && items.isEmpty() &&
                manifest.isEmpty());
    // An empty list is a valid file.
    ASSERT_TRUE(writeClusterIndices(path("empty"), {}));
    // The list is empty after this as after the failed read above; the return value alone tells an
    // empty file from a missing one.
    EXPECT_TRUE(readClusterIndices(path("empty"), indices, validIndex));
}

TEST_F(ClassifierStore, RunsAreBoundToTheSizeAndTimeOfTheirFiles)
{
    const QString a = path("a.mc"), b = path("b.mc");
    writeBytes(a, "frames of a");
    writeBytes(b, "frames of b");
    const QDateTime time = QDateTime::fromSecsSinceEpoch(1700000000);
    // Has to follow each write, since writing moves the modification time. ReadWrite opens the
    // file without truncating it, which WriteOnly would do.
    const auto stamp = [&](const QString &file, const QDateTime &when) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    };
    stamp(a, time);
    stamp(b, time);
    const QByteArray bound = runDataBinding({a, b});
    EXPECT_FALSE(bound.isEmpty());
    EXPECT_EQ(runDataBinding({a, b}), bound);

    // The binding covers size, time, order and number of files, but not their bytes: "frames of B"
    // has the same 11 bytes in length as "frames of b" and gives the same binding at the same
    // time, while the 12 of "frames of bb" change it. One millisecond is enough to count as
    // modified.
    const struct {
        const char *change;
        std::function<void()> apply;
        QStringList files;
        bool same;
    } cases[] = {
        {"nothing", [] {}, {a, b}, true},
        {"same size and time, other bytes", [&] { writeBytes(b, "frames of B"); stamp(b, time); }, {a, b}, true},
        {"modified later", [&] { stamp(a, time.addMSecs(1)); }, {a, b}, false},
        {"longer", [&] { writeBytes(b, "frames of bb"); stamp(b, time); }, {a, b}, false},
        {"files in another order", [] {}, {b, a}, false},
        {"a file less", [] {}, {a}, false},
        {"a file missing", [&] { QFile::remove(b); }, {a, b}, false},
    };
    for (const auto &c : cases) {
        c.apply();
        EXPECT_EQ(runDataBinding(c.files) == bound, c.same) << c.change;
        // Restores b, which a row may have rewritten or removed; the content of a is not changed
        // by any row, so its time is enough. The stamps come last because the write moves the time
        // of b.
        writeBytes(b, "frames of b");
        stamp(a, time);
        stamp(b, time);
    }
}

TEST_F(ClassifierStore, ARunsDataFilesAreItsDescriptionAndCacheFiles)
{
    quiravelCacheDescription description;
    description.xmlPath = path("run.xml");
    description.baseName = QStringLiteral("run");
    description.cacheType = QStringLiteral("OneFile");
    // None of these files has been created: the list follows from the description, without a look
    // at the folder.
    EXPECT_EQ(runDataFiles(description), QStringList({path("run.xml"), path("run.mc")}));
    description.cacheType = QStringLiteral("OneFilePerFrame");
    // Times 250 to 750 in steps of 250 make (750 - 250) / 250 + 1 = 3 frames, numbered from 250 /
    // 250 = 1 up to 3.
    description.startTime = 250;
    description.endTime = 750;
    description.timePerFrame = 250;
    EXPECT_EQ(runDataFiles(description),
              QStringList({path("run.xml"), path("runFrame1.mc"), path("runFrame2.mc"), path("runFrame3.mc")}));
    // A foreign file in a run folder: only itself.
    description.cacheType = QStringLiteral("other");
    EXPECT_EQ(runDataFiles(description), QStringList({path("run.xml")}));

    // A run of OpenVDB frames: its frames, and the box it is read in binds as well.
    quiravelCacheDescription frames;
    frames.cacheType = QString::fromLatin1(quiravelVdbCacheType);
    frames.dataFiles = {path("density.0001.vdb"), path("density.0002.vdb")};
    // The description's path is itself the first frame, and the list expected below has it once,
    // not twice.
    frames.xmlPath = frames.dataFiles.first();
    frames.resolutionW = frames.resolutionH = frames.resolutionD = 8;
    EXPECT_EQ(runDataFiles(frames), frames.dataFiles);
    quiravelCacheDescription moved = frames;
    // The list of files stays the same, so the binding can differ only through the box. Moving the
    // box alone has to make stored results unusable.
    moved.originX = 4;
    EXPECT_NE(runBinding(moved), runBinding(frames));
    EXPECT_EQ(runBinding(description), runDataBinding(runDataFiles(description)));
}

TEST_F(ClassifierStore, ResultsOfOtherDataOrWithoutBindingAreNotUsed)
{
    quiravelDataClassifierManifest bound = kRuns;
    // Gives each run a binding of its own, 32 times a, b or c, so a mix-up between runs would
    // show.
    for (int i = 0; i < bound.size(); ++i)
        bound[i].binding = QByteArray(32, char('a' + i));
    ASSERT_EQ(writeClusterResults(m_dir.path(), bound, 0, m_analysis.indices, m_analysis.distances, m_analysis.items,
                                  m_analysis.parents),
              unsigned(quiravelClusterAllFiles));
    EXPECT_TRUE(read(bound).complete());
    quiravelDataClassifierManifest changed = bound;
    changed[1].binding = QByteArray(32, 'z'); // one run's files changed, or another project's
    EXPECT_EQ(read(changed).files, 0u);

    // A manifest as written before runs were bound to their files, naming exactly these runs.
    writeBytes(path(quiravelClusterManifestFileName), streamed([&](QDataStream &s) {
                   s << quint32(bound.size());
                   for (int i = 0; i < bound.size(); ++i)
                       s << qint32(i) << bound[i].folder << bound[i].baseName;
               }));
    quiravelDataClassifierManifest manifest;
    EXPECT_FALSE(readClusterManifest(path(quiravelClusterManifestFileName), manifest));
    // kRuns has empty bindings, yet it does not match either: a manifest without bindings is
    // refused as a whole and not read as one with empty ones.
    EXPECT_EQ(read(kRuns).files, 0u);
    EXPECT_EQ(read(bound).files, 0u);
}

// Items stored in another order than ours (a multi-map written unsorted, a hash in any order)
// read back as the stream operators would have built them: equal distances in the reverse of
// the file's order.
TEST_F(ClassifierStore, ForeignOrdersReadAsTheContainersWouldHoldThem)
{
    // In ascending order these are X, Z, Y. X and Z will share the distance 2.0, so their order
    // shows how ties are treated.
    const quiravelDataIndex X(1, 0, 0), Y(2, 0, 0), Z(1, 0, 1);
    const QString file = path(quiravelClusterItemsFileName);
    writeBytes(file, streamed([&](QDataStream &stream) {
                   stream << quint32(1) << quiravelDataIndex(0, 0, 0);
                   // The hash comes first, in an order we would not write, then the multi-map with
                   // its distances unsorted. Both hold the same three pairs, so the check that the
                   // halves agree lets them through.
                   stream << quint32(3) << X << 2.0 << Z << 2.0 << Y << 3.0;
                   stream << quint32(3) << 2.0 << X << 3.0 << Y << 2.0 << Z;
                   stream << quint32(0) << quint32(0);
               }));
    quiravelDataClassifierItems items;
    ASSERT_TRUE(readClusterItems(file, items, validIndex));
    // Filled in the file's order. QMultiMap puts a newer value before older ones under an equal
    // key, so its values are Z, X, Y.
    QMultiMap<qreal, quiravelDataIndex> map;
    map.insert(2.0, X);
    map.insert(3.0, Y);
    map.insert(2.0, Z);
    const quiravelDataNeighbourTable &table = items[quiravelDataIndex(0, 0, 0)].neighbourDistance;
    EXPECT_EQ(table.indices(), map.values());
    EXPECT_EQ(table.value(Y), 3.0);

    // Written back in our order: the hash by descending index, the multi-map from its end.
    ASSERT_TRUE(writeClusterItems(file, items));
    // The multi-map Z, X, Y written from its end gives Y, X, Z. Reading inserts these in turn and
    // arrives at Z, X, Y again, so further rounds of reading and writing change nothing.
    EXPECT_EQ(bytesOf(file), streamed([&](QDataStream &stream) {
                  stream << quint32(1) << quiravelDataIndex(0, 0, 0);
                  stream << quint32(3) << Y << 3.0 << Z << 2.0 << X << 2.0;
                  stream << quint32(3) << 3.0 << Y << 2.0 << X << 2.0 << Z;
                  stream << quint32(0) << quint32(0);
              }));
}
