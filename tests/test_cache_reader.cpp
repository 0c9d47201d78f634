/*
 * Checks the reading of chunked cache files, from the single FL calls up to whole frames and
 * channels. Test files are built in memory with a chunk writer, stored in a temporary folder and
 * opened again. The normal path is open, which reads the header, then nextFrame, nextChannel and
 * one read of the data; a seek to a stored offset can replace the walk. Much of the rest feeds in
 * wrong sizes, cut files and foreign groups, and expects a plain failure with nothing written past
 * the target. The last part compares the ways of converting big-endian numbers with each other.
 */
#include "data/quiravelDataFile.h"
#include "platform/foundation/foundation.h"
#include "support/quiravelCacheFixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// googletest makes a new object for each test, so every test has a folder of its own, which is
// removed with it.
class CacheReader : public ::testing::Test
{
protected:
    // Tests that write in a loop reuse the default name; those that need several files side by
    // side pass their own.
    QString write(const QByteArray &bytes, const QString &sName = QStringLiteral("cache.mc"))
    {
        return writeFixture(m_dir.path(), sName, bytes);
    }
    QString write(const std::function<void(quiravelChunkWriter &)> &build)
    {
        return write(cacheBytes(build));
    }
    QTemporaryDir m_dir;
};

// A frame whose single channel is a raw data chunk after a given "SIZE".
QByteArray frameWithData(const char *pTag, quint32 iCount, const QByteArray &data)
{
    // SIZE holds whatever count is passed and need not fit the data, which is how the tests
    // produce chunks that contradict their own count.
    return cacheBytes([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "0.1", 250, 500);
        w.beginGroup("MYCH");
        w.chunkInt32("TIME", 250);
        w.chunkText("CHNM", "density");
        w.chunkInt32("SIZE", static_cast<qint32>(iCount));
        w.chunk(pTag, data);
        w.endGroup();
    });
}

// A file of one group that holds two chunks, opened for the chunk calls; its name does not matter.
FLfile *openTwoChunks(const QTemporaryDir &dir, const char *pFirstTag, const QByteArray &first,
                      const char *pSecondTag, const QByteArray &second)
{
    // The caller owns the returned file and ends it with FLclose. The group header takes 12 bytes
    // and each chunk header 8, which the offsets expected further down rely on.
    const QString sPath = writeFixture(dir.path(), QStringLiteral("c.mc"), cacheBytes([&](quiravelChunkWriter &w) {
        w.beginGroup("GRP1");
        w.chunk(pFirstTag, first);
        w.chunk(pSecondTag, second);
        w.endGroup();
    }));
    return FLopen(sPath.toLocal8Bit().constData(), "r");
}

} // namespace

TEST_F(CacheReader, OpensHeaderAndWalksFramesAndChannels)
{
    const float a[3] = {1.0f, 2.0f, 3.0f};
    const float b[3] = {-1.0f, 0.5f, 1e30f};
    const QString sPath = write([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "2.0", 250, 500);
        writeCacheFrame(w, 250, {{"density", a, 3}, {"temperature", b, 3}});
        writeCacheFrame(w, 500, {{"density", b, 3}});
    });
    quiravelDataFile file(sPath);
    ASSERT_TRUE(file.open());
    EXPECT_EQ(file.version(), QStringLiteral("2.0"));
    EXPECT_EQ(file.startTime(), 250);
    EXPECT_EQ(file.endTime(), 500);
    // The time is set before any frame is entered: it is the start time from the header.
    EXPECT_EQ(file.time(), 250);
    EXPECT_FALSE(file.inFrame());

    // nextChannel enters the first frame by itself; the first channel is skipped unread.
    ASSERT_TRUE(file.nextChannel());
    EXPECT_EQ(file.channelName(), QStringLiteral("density"));
    ASSERT_TRUE(file.nextChannel());
    EXPECT_EQ(file.channelName(), QStringLiteral("temperature"));
    // count is in elements and dataBytes in bytes: 3 floats of 4 bytes make 12.
    EXPECT_EQ(file.count(), 3u);
    EXPECT_EQ(file.dataBytes(), 12u);
    float values[3] = {};
    ASSERT_TRUE(file.readChannel(values, 3));
    EXPECT_EQ(values[0], -1.0f);
    EXPECT_EQ(values[1], 0.5f);
    EXPECT_EQ(values[2], 1e30f);

    // End of the frame: nextChannel fails, nextFrame enters the next one.
    EXPECT_FALSE(file.nextChannel());
    // nextChannel does not cross into the next frame on its own. That step belongs to nextFrame,
    // otherwise a caller could not tell where one frame ends.
    ASSERT_TRUE(file.nextFrame());
    EXPECT_EQ(file.time(), 500);
    ASSERT_TRUE(file.nextChannel());
    ASSERT_TRUE(file.readChannel(values, 3));
    EXPECT_EQ(values[2], 1e30f);
    EXPECT_FALSE(file.nextChannel());
    EXPECT_FALSE(file.nextFrame());
}

TEST_F(CacheReader, FirstGroupOtherThanHeaderGivesEmptyHeader)
{
    quiravelDataFile file(write([](quiravelChunkWriter &w) {
        w.beginGroup("HEAD");
        w.chunkText("VRSN", "9");
        w.chunkInt32("STIM", 7);
        w.endGroup();
    }));
    // The group holds the usual header chunks, yet they are not read, because only a group of type
    // CACH counts as a header. The file opens all the same, with an empty version and times of 0.
    ASSERT_TRUE(file.open());
    EXPECT_TRUE(file.version().isEmpty());
    EXPECT_EQ(file.startTime(), 0);
    EXPECT_EQ(file.endTime(), 0);
}

TEST_F(CacheReader, BrokenHeadersFailToOpen)
{
    struct Case
    {
        const char *name;
        std::function<void(quiravelChunkWriter &)> build;
        bool opens;
    };
    // The last case announces 0x100 = 256 bytes in a file of 12. Its length is given explicitly
    // because the bytes contain zeros, at which a plain C string would end.
    const Case cases[] = {
        {"8-byte STIM",
         [](quiravelChunkWriter &w) {
             w.beginGroup("CACH");
             w.chunkText("VRSN", "1");
             // Eight bytes where a 32-bit time belongs: the size is checked, not just the tag.
             w.chunk("STIM", QByteArray(8, '\0'));
             w.chunkInt32("ETIM", 1);
             w.endGroup();
         },
         false},
        {"ETIM missing",
         [](quiravelChunkWriter &w) {
             w.beginGroup("CACH");
             w.chunkText("VRSN", "1");
             // Without ETIM the group ends early, and a header with only half its times is no
             // header.
             w.chunkInt32("STIM", 1);
             w.endGroup();
         },
         false},
        {"other first chunk than VRSN is ended and the version stays empty",
         [](quiravelChunkWriter &w) {
             w.beginGroup("CACH");
             // Only the first place is lenient: a chunk of another kind is passed over there, and
             // STIM and ETIM are still found behind it.
             w.chunkText("NOTE", "hello");
             w.chunkInt32("STIM", 1);
             w.chunkInt32("ETIM", 2);
             w.endGroup();
         },
         true},
        {"version text over 64 KiB",
         [](quiravelChunkWriter &w) {
             w.beginGroup("CACH");
             // 65537 bytes, one more than the 64 KiB named above.
             w.chunkText("VRSN", QByteArray(64 * 1024 + 1, 'v'));
             w.chunkInt32("STIM", 1);
             w.chunkInt32("ETIM", 2);
             w.endGroup();
         },
         false},
        {"empty file", [](quiravelChunkWriter &) {}, false},
        {"not a group", [](quiravelChunkWriter &w) { w.raw("RIFF\0\0\0\4WAVE"); }, false},
        {"group larger than the file", [](quiravelChunkWriter &w) { w.raw(QByteArray("FOR4\0\0\1\0CACH", 12)); }, false},
    };
    for (const Case &c : cases) {
        quiravelDataFile file(write(cacheBytes(c.build)));
        EXPECT_EQ(file.open(), c.opens) << c.name;
        EXPECT_EQ(file.isOpen(), c.opens) << c.name;
    }
}

TEST_F(CacheReader, MissingFileAndFolderDoNotOpen)
{
    // A folder is tried as well, since some file calls open one for reading without complaint.
    EXPECT_FALSE(quiravelDataFile(m_dir.filePath(QStringLiteral("absent.mc"))).open());
    EXPECT_FALSE(quiravelDataFile(m_dir.path()).open());
}

TEST_F(CacheReader, SixtyFourBitGroupsAreRefusedWithAWarning)
{
    QByteArray bytes("FOR8", 4);
    // Four bytes of padding, then a 64-bit size of 16, which the type CACH and twelve zero bytes
    // fill exactly. The group is well formed, so the refusal is for its kind and not for damage.
    bytes += QByteArray(4, '\0') + QByteArray::fromHex("0000000000000010") + "CACH" + QByteArray(12, '\0');
    quiravelMessageCapture capture;
    quiravelDataFile file(write(bytes));
    EXPECT_FALSE(file.open());
    EXPECT_TRUE(capture.contains(QStringLiteral("CACHE FORMAT NOT SUPPORTED")));
}

TEST_F(CacheReader, FrameWithoutTimeKeepsThePreviousTimeAndItsFirstChunk)
{
    const float v[2] = {4.0f, 5.0f};
    quiravelDataFile file(write([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "1", 250, 750);
        writeCacheFrame(w, 500, {{"a", v, 2}});
        // This frame has no TIME chunk. nextFrame looks at the first chunk, finds CHNM in its
        // place and must not use it up, or the channel would lose its name.
        w.beginGroup("MYCH");
        w.chunkText("CHNM", "b");
        w.chunkInt32("SIZE", 2);
        w.chunkFloats("FBCA", v, 2);
        w.endGroup();
    }));
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.nextFrame());
    EXPECT_EQ(file.time(), 500);
    ASSERT_TRUE(file.nextFrame());
    EXPECT_EQ(file.time(), 500);
    // The "CHNM" entered by nextFrame is begun again by nextChannel.
    ASSERT_TRUE(file.nextChannel());
    EXPECT_EQ(file.channelName(), QStringLiteral("b"));
    float out[2] = {};
    ASSERT_TRUE(file.readChannel(out, 2));
    EXPECT_EQ(out[1], 5.0f);
}

TEST_F(CacheReader, FrameGroupOfAnotherTypeEndsTheWalk)
{
    const float v[1] = {1.0f};
    quiravelDataFile file(write([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "1", 0, 0);
        // The foreign group stands before a good frame. It is not skipped: the walk ends there and
        // the good frame is not reached.
        w.beginGroup("OTHR");
        w.chunkInt32("TIME", 0);
        w.endGroup();
        writeCacheFrame(w, 0, {{"a", v, 1}});
    }));
    ASSERT_TRUE(file.open());
    EXPECT_FALSE(file.nextFrame());
}

TEST_F(CacheReader, DataChunkTypesAndSizes)
{
    // A type of 0 means the chunk is rejected.
    struct Case
    {
        const char *tag;
        quint32 count;
        int bytes;
        int type;
        quint32 elementBytes;
    };
    // elementBytes is the whole-number quotient of bytes and count, so 404 / 100 gives 4 as a
    // valid float array would. That is why a chunk must also fill count * element size exactly.
    // The tag has to fit as well: DBCA with 4 bytes per element is refused, and so is the unknown
    // IBCA. A count of 0 gives 0 without a division.
    const Case cases[] = {
        {"FBCA", 100, 400, 1, 4},  {"FVCA", 100, 1200, 3, 12}, {"DBCA", 100, 800, 4, 8},
        {"DVCA", 100, 2400, 2, 24}, {"FBCA", 100, 396, 0, 3},  {"FBCA", 100, 404, 0, 4},
        {"DBCA", 100, 400, 0, 4},  {"FBCA", 0, 0, 0, 0},      {"FBCA", 0, 4, 0, 0},
        {"IBCA", 100, 400, 0, 4},
    };
    for (const Case &c : cases) {
        quiravelMessageCapture capture;
        quiravelDataFile file(write(frameWithData(c.tag, c.count, QByteArray(c.bytes, '\0'))));
        ASSERT_TRUE(file.open());
        const bool bAccepted = c.type != 0;
        EXPECT_EQ(file.nextChannel(), bAccepted) << c.tag << " " << c.bytes;
        EXPECT_EQ(file.inData(), bAccepted) << c.tag << " " << c.bytes;
        EXPECT_EQ(file.dataType(), c.type) << c.tag << " " << c.bytes;
        // Count and size are told for rejected chunks too, as the file states them.
        EXPECT_EQ(file.count(), c.count) << c.tag;
        EXPECT_EQ(file.dataBytes(), quint64(c.bytes)) << c.tag;
        EXPECT_EQ(file.elementBytes(), c.elementBytes) << c.tag << " " << c.bytes;
        EXPECT_EQ(capture.contains(QStringLiteral("DATA CHUNK REJECTED")), !bAccepted) << c.tag << " " << c.bytes;
    }
}

TEST_F(CacheReader, BigEndianElementsBecomeMachineValues)
{
    {
        // 3F800000 is 1.0 and C0000000 is -2.0 as IEEE floats with the high byte first. Read
        // without swapping on a little-endian machine, both would be other numbers.
        quiravelDataFile file(write(frameWithData("FBCA", 2, QByteArray::fromHex("3F800000C0000000"))));
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.nextChannel());
        float values[2] = {};
        // readData counts in bytes, readChannel in elements; 8 bytes are two floats.
        ASSERT_TRUE(file.readData(values, 8));
        EXPECT_EQ(values[0], 1.0f);
        EXPECT_EQ(values[1], -2.0f);
    }
    {
        quiravelDataFile file(write(frameWithData("DBCA", 1, QByteArray::fromHex("3FF0000000000000"))));
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.nextChannel());
        double value = 0.0;
        ASSERT_TRUE(file.readData(&value, 8));
        EXPECT_EQ(value, 1.0);
    }
}

TEST_F(CacheReader, ChannelReadsNeverPassTheChunkOrTheBuffer)
{
    // Buffers with a guard zone behind the expected elements.
    constexpr float kGuard = 12345.0f;
    // n elements as expected, and 16 more that have to keep the guard value.
    auto guarded = [&](size_t n) { return std::vector<float>(n + 16, kGuard); };
    // from = 0 asks that nothing was written at all; from = 4 allows the first four elements to
    // have changed.
    auto intact = [&](const std::vector<float> &buffer, size_t from) {
        for (size_t i = from; i < buffer.size(); ++i)
            if (buffer[i] != kGuard)
                return false;
        return true;
    };
    const QByteArray four = QByteArray::fromHex("3F8000003F8000003F8000003F800000");

    {   // A count other than expected is refused before anything is read.
        quiravelMessageCapture capture;
        quiravelDataFile file(write(frameWithData("FBCA", 4, four)));
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.nextChannel());
        std::vector<float> buffer = guarded(2);
        EXPECT_FALSE(file.readChannel(buffer.data(), 2));
        EXPECT_TRUE(intact(buffer, 0));
        EXPECT_TRUE(capture.contains(QStringLiteral("DATA CHUNK REFUSED")));
    }
    {   // Elements other than 32-bit floats are refused.
        quiravelMessageCapture capture;
        quiravelDataFile file(write(frameWithData("FVCA", 1, QByteArray(12, '\0'))));
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.nextChannel());
        std::vector<float> buffer = guarded(3);
        EXPECT_FALSE(file.readChannel(buffer.data(), 3));
        // The count of 1 matches this time, so only the element type can be the reason to refuse.
        EXPECT_FALSE(file.readChannel(buffer.data(), 1));
        EXPECT_TRUE(intact(buffer, 0));
        EXPECT_TRUE(capture.contains(QStringLiteral("DATA CHUNK REFUSED")));
    }
    {   // Asking for more bytes than the chunk holds fails without writing past the chunk.
        quiravelDataFile file(write(frameWithData("FBCA", 4, four)));
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.nextChannel());
        std::vector<float> buffer = guarded(4);
        // The chunk holds 16 bytes and the buffer 80, so a read that went on to 64 would land in
        // the guard zone and be noticed without leaving the vector.
        EXPECT_FALSE(file.readData(buffer.data(), 64));
        EXPECT_TRUE(intact(buffer, 4));
    }
    {   // Nothing to read outside a data chunk.
        quiravelDataFile file(write(frameWithData("FBCA", 4, four)));
        ASSERT_TRUE(file.open());
        // The file is open, but no channel has been entered, so there is no data chunk to read
        // from.
        std::vector<float> buffer = guarded(4);
        EXPECT_FALSE(file.readChannel(buffer.data(), 4));
        EXPECT_FALSE(file.readData(buffer.data(), 16));
        EXPECT_TRUE(intact(buffer, 0));
    }
}

TEST_F(CacheReader, OversizedChannelNameIsRejected)
{
    const float v[1] = {1.0f};
    quiravelDataFile file(write([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "1", 0, 0);
        // A name of 70000 bytes is over 64 KiB. The channel fails at its name, before its data
        // chunk is entered.
        writeCacheFrame(w, 0, {{QByteArray(70000, 'n'), v, 1}});
    }));
    ASSERT_TRUE(file.open());
    EXPECT_FALSE(file.nextChannel());
    EXPECT_FALSE(file.inData());
}

TEST_F(CacheReader, ChunkSizeBeyondItsGroupFails)
{
    QByteArray bytes = frameWithData("FBCA", 2, QByteArray(8, '\0'));
    // Make the data chunk's size claim 1 KiB inside a group that ends after 8 bytes.
    const qsizetype iAt = bytes.indexOf("FBCA");
    ASSERT_GT(iAt, 0);
    // The size follows the four bytes of the tag, and 0x400 is 1024. The replacement is as long as
    // what it replaces, so the sizes of the groups around it still hold.
    bytes.replace(iAt + 4, 4, QByteArray::fromHex("00000400"));
    quiravelDataFile file(write(bytes));
    ASSERT_TRUE(file.open());
    EXPECT_FALSE(file.nextChannel());
}

TEST_F(CacheReader, EveryTruncationFailsCleanly)
{
    const float v[4] = {1, 2, 3, 4};
    const QByteArray full = cacheBytes([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "1", 0, 10);
        writeCacheFrame(w, 0, {{"a", v, 4}, {"b", v, 4}});
        writeCacheFrame(w, 10, {{"a", v, 4}});
    });
    // The whole file gives three reads: a and b in the first frame, a in the second. Any shorter
    // prefix has to lose at least the last of them.
    int iFullReads = 0;
    for (qsizetype n = 0; n <= full.size(); ++n) {
        quiravelDataFile file(write(full.left(n), QStringLiteral("t%1.mc").arg(n)));
        int iReads = 0;
        if (file.open()) {
            // The limit of 8 frames keeps the test from running forever should a damaged file
            // never report its end.
            for (int f = 0; f < 8 && file.nextFrame(); ++f) {
                while (file.nextChannel()) {
                    float out[4] = {};
                    // The last element is checked so that a read which claims success without
                    // filling the buffer does not count.
                    if (file.readChannel(out, 4) && out[3] == 4.0f)
                        ++iReads;
                }
            }
        }
        if (n == full.size())
            iFullReads = iReads;
        else
            EXPECT_LT(iReads, 3) << "prefix of " << n << " bytes";
    }
    EXPECT_EQ(iFullReads, 3);
}

TEST_F(CacheReader, ReadersOnSeveralThreadsKeepTheirOwnState)
{
    std::vector<float> voxels(4096);
    for (size_t i = 0; i < voxels.size(); ++i)
        voxels[i] = float(i);
    const QString sPath = write([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "1", 0, 70);
        for (int f = 0; f < 8; ++f)
            writeCacheFrame(w, f * 10, {{"a", voxels.data(), 4096}, {"b", voxels.data(), 4096}});
    });
    // One counter per thread, made before the threads start. Each thread writes only its own, so
    // no lock is needed, and they are compared only after all have been joined.
    std::vector<int> reads(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            std::vector<float> out(4096);
            for (int pass = 0; pass < 20; ++pass) {
                quiravelDataFile file(sPath);
                // Leaving early makes this thread's count too small, which the comparison at the
                // end reports.
                if (!file.open())
                    return;
                int iFrame = 0;
                while (file.nextFrame()) {
                    while (file.nextChannel()) {
                        // Each thread reads a different mix of channels, skipping the rest.
                        if ((iFrame + t) % 2 == 0 && file.readChannel(out.data(), out.size()) &&
                            out[4095] == 4095.0f && file.time() == iFrame * 10)
                            ++reads[t];
                    }
                    ++iFrame;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Out of 8 frames a thread reads every second one, which is 4 frames of 2 channels or 8 reads
    // in a pass, and 20 passes make 160.
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(reads[t], 20 * 8) << "thread " << t;
}

TEST(ChunkContainer, CallSemantics)
{
    QTemporaryDir dir;
    const QString sPath = writeFixture(dir.path(), QStringLiteral("c.mc"), cacheBytes([](quiravelChunkWriter &w) {
        w.beginGroup("GRP1");
        w.chunk("ABCD", QByteArray("xyz", 3)); // padded to 4
        w.chunk("BIGC", QByteArray(70000, 'b'));
        w.chunkInt32("LAST", 7);
        w.endGroup();
        w.beginGroup("GRP2");
        w.endGroup();
    }));
    FLfile *f = FLopen(sPath.toLocal8Bit().constData(), "r");
    ASSERT_NE(f, nullptr);
    FLid form = 0, type = 0, tag = 0;
    FLsize size = 0;
    ASSERT_EQ(FLbgnrgroup(f, &form, &type), FL_OK);
    EXPECT_EQ(form, FLMAKEID('F', 'O', 'R', '4'));
    EXPECT_EQ(type, FLMAKEID('G', 'R', 'P', '1'));

    // Entered and unread: reported again.
    ASSERT_EQ(FLbgnget(f, &tag, &size), FL_OK);
    ASSERT_EQ(FLbgnget(f, &tag, &size), FL_OK);
    EXPECT_EQ(tag, FLMAKEID('A', 'B', 'C', 'D'));
    EXPECT_EQ(size, 3u);
    char text[8] = {};
    // Eight bytes are asked for and three come back: the padding byte is not part of the data. The
    // buffer was zeroed, so the text is closed.
    EXPECT_EQ(FLget(f, text, sizeof text), 3u);
    EXPECT_STREQ(text, "xyz");
    EXPECT_EQ(FLendget(f), FL_OK);
    // The chunk has already been ended, so there is none left to end.
    EXPECT_NE(FLendget(f), FL_OK);

    // Too large to take whole: null, but tag and size are told and the chunk stays entered.
    EXPECT_EQ(FLgetchunk(f, &tag, &size), nullptr);
    EXPECT_EQ(tag, FLMAKEID('B', 'I', 'G', 'C'));
    EXPECT_EQ(size, 70000u);
    ASSERT_EQ(FLbgnget(f, &tag, &size), FL_OK);
    EXPECT_EQ(tag, FLMAKEID('B', 'I', 'G', 'C'));
    // Ended unread; the next whole chunk comes next.
    EXPECT_EQ(FLendget(f), FL_OK);
    const void *pLast = FLgetchunk(f, &tag, &size);
    ASSERT_NE(pLast, nullptr);
    EXPECT_EQ(tag, FLMAKEID('L', 'A', 'S', 'T'));
    // The chunk comes back as the bytes in the file, so turning them into a machine number is up
    // to the caller.
    EXPECT_EQ(qFromBigEndian<qint32>(pLast), 7);
    // The end of a group is reported as FL_END, which a caller can tell apart from a failure.
    EXPECT_EQ(FLbgnget(f, &tag, &size), FL_END);

    // The group has to be left before the next one at the same level can be entered.
    ASSERT_EQ(FLendrgroup(f), FL_OK);
    ASSERT_EQ(FLbgnrgroup(f, &form, &type), FL_OK);
    EXPECT_EQ(type, FLMAKEID('G', 'R', 'P', '2'));
    EXPECT_EQ(FLbgnget(f, &tag, &size), FL_END);
    ASSERT_EQ(FLendrgroup(f), FL_OK);
    EXPECT_EQ(FLbgnrgroup(f, &form, &type), FL_END);
    // No group is entered any more, so ending one is an error and not a silent success.
    EXPECT_NE(FLendrgroup(f), FL_OK);
    EXPECT_EQ(FLclose(f), FL_OK);

    EXPECT_EQ(FLopen(sPath.toLocal8Bit().constData(), "w"), nullptr);
}

TEST_F(CacheReader, LongArraysConvertEveryElement)
{
    // Lengths that leave tails behind the wide conversion and span several read pieces.
    for (const quint32 n : {1u, 7u, 9u, 37u, 100003u, 700001u}) {
        std::vector<float> floats(n);
        std::vector<double> doubles(n);
        for (quint32 i = 0; i < n; ++i) {
            floats[i] = 0.5f * float(i) - 3.0f;
            doubles[i] = 1e10 + double(i) * 0.25;
        }
        QByteArray doubleBytes(int(n * 8), '\0');
        // The frame is put together by hand so that a channel of doubles can follow one of floats.
        // The doubles are swapped one by one here, which makes the expectation independent of the
        // conversion under test.
        for (quint32 i = 0; i < n; ++i)
            qToBigEndian<double>(doubles[i], doubleBytes.data() + 8 * i);
        quiravelDataFile file(write([&](quiravelChunkWriter &w) {
            writeCacheHeader(w, "1", 0, 0);
            w.beginGroup("MYCH");
            w.chunkInt32("TIME", 0);
            w.chunkText("CHNM", "f");
            w.chunkInt32("SIZE", qint32(n));
            w.chunkFloats("FBCA", floats.data(), n);
            w.chunkText("CHNM", "d");
            w.chunkInt32("SIZE", qint32(n));
            w.chunk("DBCA", doubleBytes);
            w.endGroup();
        }));
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.nextChannel());
        std::vector<float> outFloats(n);
        ASSERT_TRUE(file.readChannel(outFloats.data(), n));
        EXPECT_EQ(outFloats, floats) << n;
        ASSERT_TRUE(file.nextChannel());
        std::vector<double> outDoubles(n);
        // readChannel accepts only 32-bit floats, so the doubles are fetched with readData, 8 * n
        // bytes of them.
        ASSERT_TRUE(file.readData(outDoubles.data(), file.dataBytes()));
        EXPECT_EQ(outDoubles, doubles) << n;
    }
}

TEST(BigEndianConversion, CopyingMatchesConvertingInPlace)
{
    // Large enough for the streaming path, at target offsets that are and are not word-aligned.
    const int iBytes = 3 * 1024 * 1024 + 13;
    QByteArray source(iBytes, '\0');
    // i * 7 alone would repeat every 256 bytes; the shifted part makes neighbouring blocks differ,
    // so data copied from a wrong block shows up.
    for (int i = 0; i < iBytes; ++i)
        source[i] = char(i * 7 + (i >> 8));
    for (const int32_t iType : {quiravelDataNone, quiravelDataFloat, quiravelDataDoubleVector, quiravelDataFloatVector,
                                quiravelDataDouble}) {
        // The conversion in place sets the standard. The 13 bytes beyond 3 MiB end in the middle
        // of an element, so both ways also have to treat such a rest alike.
        QByteArray expected = source;
        convertFromBigEndian(expected.data(), iBytes, iType);
        for (const int iOffset : {0, 3, 4, 8, 20}) {
            // 64 spare bytes leave room for the largest offset, 20.
            QByteArray target(iBytes + 64, '\0');
            convertCopyFromBigEndian(target.data() + iOffset, source.constData(), iBytes, iType);
            EXPECT_EQ(target.mid(iOffset, iBytes), expected) << iType << " " << iOffset;
        }
    }
}

TEST(BigEndianConversion, StreamingWritesOnlyItsOwnBytes)
{
    // Pieces shorter than the way to the next 32-byte boundary of the target, as the last piece
    // of a large read can be: nothing past their end is written.
    alignas(32) unsigned char source[160];
    // 13 is odd, so none of the 160 bytes repeats and each misplaced one is noticed.
    for (int i = 0; i < int(sizeof source); ++i)
        source[i] = static_cast<unsigned char>(i * 13 + 1);
    for (const int32_t iType : {quiravelDataFloat, quiravelDataDouble}) {
        for (const int iBytes : {4, 8, 12, 16, 24, 28, 36, 100}) {
            // The target starts on a 32-byte boundary, so offset 8 leaves 24 bytes to the next
            // one. With a piece of only 4 bytes, the steps up to that boundary have to stop early.
            for (const int iOffset : {0, 4, 8, 16, 20, 24, 28}) {
                alignas(32) unsigned char target[256];
                // The filler shows writes beyond the piece. The furthest piece ends at 28 + 100 =
                // 128, so half of the 256 bytes always lies behind it.
                std::memset(target, 0x5A, sizeof target);
                convertStreamFromBigEndian(target + iOffset, source, iBytes, iType);
                QByteArray expected(reinterpret_cast<const char *>(source), iBytes);
                convertFromBigEndian(expected.data(), iBytes, iType);
                const QByteArray written(reinterpret_cast<const char *>(target) + iOffset, iBytes);
                EXPECT_EQ(written, expected) << iType << " " << iBytes << " " << iOffset;
                const int iAfter = iOffset + iBytes;
                EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(target) + iAfter, int(sizeof target) - iAfter),
                          QByteArray(int(sizeof target) - iAfter, char(0x5A)))
                    << iType << " " << iBytes << " " << iOffset;
            }
        }
    }
}

TEST_F(CacheReader, LargeArraysReadAloneOrWithHelpersAlike)
{
    // Large arrays are read in pieces that idle helper threads may share, unless the caller uses
    // them at once. Counts at and past the size where that starts (2 MiB of floats), one that
    // leaves a last piece of a single value, each into a target that is and one that is not on a
    // 32-byte boundary; and a file cut short while open.
    const QByteArray sHelpers = qgetenv("QUIRAVEL_READ_HELPERS");
    const quint32 kCounts[] = {524288u, 524289u, 700001u};
    const float kAfter[3] = {1.0f, 2.0f, 3.0f};
    const struct {
        const char *helpers;
        bool usedAtOnce;
    } kModes[] = {{"0", false}, {"3", false}, {"3", true}};
    for (const auto &mode : kModes) {
        const char *pHelpers = mode.helpers;
        // The variable belongs to the whole process, so the value found at the start is put back
        // at the end.
        qputenv("QUIRAVEL_READ_HELPERS", pHelpers);
        for (const quint32 n : kCounts) {
            std::vector<float> values(n);
            for (quint32 i = 0; i < n; ++i)
                values[i] = float(i) * 0.25f - 7.0f;
            const QString sPath = write(cacheBytes([&](quiravelChunkWriter &w) {
                                            writeCacheHeader(w, "1", 0, 0);
                                            writeCacheFrame(w, 0, {{"density", values.data(), qint64(n)},
                                                                   {"after", kAfter, 3}});
                                        }),
                                        QStringLiteral("large%1.mc").arg(n));
            for (const int iOffset : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "helpers " << pHelpers << " used at once " << mode.usedAtOnce
                                                << " count " << n << " offset " << iOffset);
                quiravelDataFile file(sPath);
                file.setUsedAtOnce(mode.usedAtOnce);
                ASSERT_TRUE(file.open());
                ASSERT_TRUE(file.nextChannel());
                // Room for one more 32-byte block behind the target, which must stay as it is.
                std::vector<float> out(n + 16, -1.0f);
                // One float further means 4 bytes off from where the vector begins.
                float *pTarget = out.data() + iOffset;
                ASSERT_TRUE(file.readChannel(pTarget, n));
                EXPECT_TRUE(std::equal(values.begin(), values.end(), pTarget));
                // Of the 16 spare floats, 16 or 15 lie behind the target depending on the offset,
                // and all of them have to keep their -1.
                EXPECT_TRUE(std::all_of(pTarget + n, out.data() + out.size(), [](float v) { return v == -1.0f; }));
                // The walk goes on behind the array.
                ASSERT_TRUE(file.nextChannel());
                EXPECT_EQ(file.channelName(), QStringLiteral("after"));
                float after[3] = {};
                ASSERT_TRUE(file.readChannel(after, 3));
                EXPECT_TRUE(std::equal(after, after + 3, kAfter));
            }
            // The channel is entered while the file is still whole, so its size has been accepted
            // when the cut to 1 MiB + 3 bytes comes. Even the smallest array needs 2 MiB, so the
            // read has to fail whether or not helpers take part.
            quiravelDataFile cut(sPath);
            cut.setUsedAtOnce(mode.usedAtOnce);
            ASSERT_TRUE(cut.open());
            ASSERT_TRUE(cut.nextChannel());
            ASSERT_TRUE(QFile::resize(sPath, 1024 * 1024 + 3));
            std::vector<float> out(n);
            EXPECT_FALSE(cut.readChannel(out.data(), n)) << pHelpers << " " << mode.usedAtOnce << " " << n;
        }
    }
    // qgetenv returns a null array for a variable that is not set and an empty one for a variable
    // set to nothing; only the first may be removed again.
    if (sHelpers.isNull())
        qunsetenv("QUIRAVEL_READ_HELPERS");
    else
        qputenv("QUIRAVEL_READ_HELPERS", sHelpers);
}

TEST_F(CacheReader, FileTruncatedWhileOpenFailsTheRead)
{
    // 4 MiB of floats, of which at most 64 KiB remain after the cut. The sizes checked on entering
    // the channel no longer hold, so the read itself has to notice that bytes are missing.
    std::vector<float> values(1 << 20, 1.5f);
    const QString sPath = write([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "1", 0, 0);
        writeCacheFrame(w, 0, {{"density", values.data(), qint64(values.size())}});
    });
    quiravelDataFile file(sPath);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.nextChannel());
    // Another program cuts the file short after it was opened.
    ASSERT_TRUE(QFile::resize(sPath, 64 * 1024));
    std::vector<float> out(values.size());
    EXPECT_FALSE(file.readChannel(out.data(), out.size()));
}

TEST_F(CacheReader, AChannelMetInAWalkIsEnteredAgainStraightFromItsOffset)
{
    const float a[3] = {1.0f, 2.0f, 3.0f};
    const float b[2] = {-4.0f, 5.5f};
    const QString sPath = write([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "2.0", 250, 500);
        writeCacheFrame(w, 250, {{"density", a, 3}, {"temperature", b, 2}});
        writeCacheFrame(w, 500, {{"density", b, 2}});
    });
    // All that is needed to come back to a channel. Time, name and count stand in chunks before
    // the data, which a seek does not visit, so they have to be kept from the walk and handed in
    // again.
    struct Met
    {
        uint64_t offset;
        int32_t time;
        QString name;
        uint32_t count;
    };
    std::vector<Met> met;
    {
        quiravelDataFile walk(sPath);
        ASSERT_TRUE(walk.open());
        while (walk.nextFrame())
            while (walk.nextChannel())
                met.push_back({walk.chunkOffset(), walk.time(), walk.channelName(), walk.count()});
    }
    ASSERT_EQ(met.size(), 3u);
    // Backwards, each from a file opened anew: every channel reads as in the walk, with the
    // walk's time, name and count.
    quiravelDataFile file(sPath);
    // This one reader serves all the seeks without calling nextFrame or nextChannel.
    ASSERT_TRUE(file.open());
    for (auto it = met.rbegin(); it != met.rend(); ++it) {
        ASSERT_TRUE(file.seekChannel(it->offset, it->time, it->name, it->count)) << it->offset;
        EXPECT_EQ(file.time(), it->time);
        EXPECT_EQ(file.channelName(), it->name);
        EXPECT_EQ(file.chunkOffset(), it->offset);
        std::vector<float> values(it->count);
        ASSERT_TRUE(file.readChannel(values.data(), values.size()));
        // The count tells the arrays apart: 3 elements are a, while both channels with 2 elements
        // were written from b.
        const float *pExpected = it->count == 3 ? a : b;
        EXPECT_EQ(values, std::vector<float>(pExpected, pExpected + it->count));
    }
    // Where no data chunk of that count lies (a changed file), the seek fails and reads nothing.
    const struct {
        uint64_t offset;
        uint32_t count;
    } wrong[] = {{met[0].offset, 4}, {met[0].offset + 4, 3}, {0, 3}, {uint64_t(QFileInfo(sPath).size()) - 4, 3},
                 {uint64_t(1) << 40, 3}};
    for (const auto &w : wrong) {
        EXPECT_FALSE(file.seekChannel(w.offset, 250, QStringLiteral("density"), w.count)) << w.offset << " " << w.count;
        float value = 0.0f;
        // After a failed seek no data chunk is entered, even though earlier seeks on the same
        // reader succeeded.
        EXPECT_FALSE(file.readChannel(&value, 1));
    }
}

TEST(ChunkContainer, ChunkOffsetsAndSeeks)
{
    QTemporaryDir dir;
    FLfile *f = openTwoChunks(dir, "ABCD", QByteArray("xyz", 3), "EFGH", QByteArray("12345678", 8));
    ASSERT_NE(f, nullptr);
    FLid form = 0, type = 0, tag = 0;
    FLsize size = 0, first = 0, second = 0;
    EXPECT_EQ(FLchunkoffset(f, &first), FL_BADSTATE); // no chunk entered
    ASSERT_EQ(FLbgnrgroup(f, &form, &type), FL_OK);
    ASSERT_EQ(FLbgnget(f, &tag, &size), FL_OK);
    ASSERT_EQ(FLchunkoffset(f, &first), FL_OK);
    EXPECT_EQ(first, 12u); // behind the group's form, size and type
    ASSERT_EQ(FLendget(f), FL_OK);
    ASSERT_EQ(FLbgnget(f, &tag, &size), FL_OK);
    ASSERT_EQ(FLchunkoffset(f, &second), FL_OK);
    // 8 bytes of header and 3 of data plus 1 of padding put the second chunk at 12 + 12 = 24.
    EXPECT_EQ(second, 12u + 8 + 4); // the first chunk's header, its data and its padding

    // Back to the first chunk from anywhere: entered, its data read, then the end of the file.
    ASSERT_EQ(FLseekchunk(f, first, &tag, &size), FL_OK);
    EXPECT_EQ(tag, FLMAKEID('A', 'B', 'C', 'D'));
    EXPECT_EQ(size, 3u);
    char text[8] = {};
    EXPECT_EQ(FLget(f, text, sizeof text), 3u);
    EXPECT_STREQ(text, "xyz");
    ASSERT_EQ(FLseekchunk(f, second, &tag, &size), FL_OK);
    EXPECT_EQ(tag, FLMAKEID('E', 'F', 'G', 'H'));
    EXPECT_EQ(FLendrgroup(f), FL_OK);
    // After a seek the place in the file is that of the chunk, not where the walk had stopped.
    // Leaving the group behind the second chunk therefore reaches the end of the file.
    EXPECT_EQ(FLbgnrgroup(f, &form, &type), FL_END);
    // No chunk fits: a header beyond the end, or a size beyond it.
    EXPECT_EQ(FLseekchunk(f, second + 4, &tag, &size), FL_BADFORMAT);
    EXPECT_EQ(FLseekchunk(f, FLsize(1) << 40, &tag, &size), FL_BADFORMAT);
    // A failed seek leaves no chunk entered, so there is nothing to get. At offset 28 the text
    // "1234" stands where a size belongs, which as a number is 825373492, while the file ends at
    // 40.
    EXPECT_EQ(FLget(f, text, sizeof text), 0u);
    EXPECT_EQ(FLclose(f), FL_OK);
}

TEST(ChunkContainer, PiecesAtPositionsNeverLeaveTheChunkNorMoveThePlace)
{
    QTemporaryDir dir;
    FLfile *f = openTwoChunks(dir, "DATA", QByteArray("0123456789", 10), "NEXT", QByteArray("abcd", 4));
    ASSERT_NE(f, nullptr);
    FLid form = 0, type = 0, tag = 0;
    FLsize size = 0;
    char piece[16] = {};
    EXPECT_EQ(FLgetat(f, 0, piece, 4), 0u); // no chunk entered
    EXPECT_EQ(FLskip(f, 4), 0u);
    ASSERT_EQ(FLbgnrgroup(f, &form, &type), FL_OK);
    ASSERT_EQ(FLbgnget(f, &tag, &size), FL_OK);
    char first[2] = {};
    // After two bytes position 0 means the digit 2. Position 5 is the 7, with only three bytes
    // left however many are asked for, and from position 8 on nothing is left.
    ASSERT_EQ(FLget(f, first, 2), 2u); // positions count from here
    const struct {
        FLsize position;
        FLsize bytes;
        const char *expected;
    } cases[] = {{0, 3, "234"}, {5, 16, "789"}, {7, 1, "9"}, {8, 1, ""}, {100, 4, ""}};
    for (const auto &c : cases) {
        // Cleared each time, so the bytes that arrive end in a zero and can be compared as text.
        std::memset(piece, 0, sizeof piece);
        EXPECT_EQ(FLgetat(f, c.position, piece, c.bytes), std::strlen(c.expected)) << c.position;
        EXPECT_STREQ(piece, c.expected) << c.position;
    }
    // The place is where FLget left it; skipping moves it, never past the chunk's end.
    EXPECT_EQ(FLget(f, piece, 2), 2u);
    EXPECT_EQ(QByteArray(piece, 2), QByteArray("23"));
    // The place was behind the 3, so skipping three bytes passes 4, 5 and 6, and the next one read
    // is the 7.
    EXPECT_EQ(FLskip(f, 3), 3u);
    EXPECT_EQ(FLget(f, piece, 1), 1u);
    EXPECT_EQ(piece[0], '7');
    // Only 8 and 9 are left, and the return value tells how far the skip really went.
    EXPECT_EQ(FLskip(f, 100), 2u);
    EXPECT_EQ(FLget(f, piece, 1), 0u);
    // The next chunk follows as usual.
    ASSERT_EQ(FLbgnget(f, &tag, &size), FL_OK);
    // No FLendget was needed: a chunk entered and unread would be reported again, but this one has
    // been used up, so FLbgnget goes on, past its two bytes of padding.
    EXPECT_EQ(tag, FLMAKEID('N', 'E', 'X', 'T'));
    EXPECT_EQ(FLclose(f), FL_OK);
}
