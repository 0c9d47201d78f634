// Mutated cache files: the reader must fail cleanly, never write past a buffer, never hang.
#include "data/quiravelDataFile.h"
#include "support/quiravelCacheFixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// Each array in the seed holds this many values, and it is also the capacity walk() passes to
// readChannel.
constexpr uint64_t kElements = 6;
constexpr float kGuard = -777.0f;

// Walks the whole file the way the data model does; returns the number of channels read.
int walk(const QString &sPath)
{
    quiravelDataFile file(sPath);
    if (!file.open())
        return 0;
    int iReads = 0;
    // The reader is told of 6 floats, but the buffer has 14; the last 8 keep the guard value, so a
    // write past the capacity shows up.
    std::vector<float> buffer(kElements + 8, kGuard);
    // The caps end the walk after at most 64 * 16 = 1024 channels even if a damaged file keeps
    // offering more.
    for (int f = 0; f < 64 && file.nextFrame(); ++f) {
        for (int c = 0; c < 16 && file.nextChannel(); ++c) {
            // A refused read is an acceptable outcome and is just not counted; the guards are
            // checked either way.
            if (file.readChannel(buffer.data(), kElements))
                ++iReads;
            for (size_t i = kElements; i < buffer.size(); ++i)
                EXPECT_EQ(buffer[i], kGuard) << "written past the buffer";
        }
    }
    return iReads;
}

QByteArray seedFile()
{
    const float a[kElements] = {1, 2, 3, 4, 5, 6};
    const double d[kElements] = {1, 2, 3, 4, 5, 6};
    return cacheBytes([&](quiravelChunkWriter &w) {
        writeCacheHeader(w, "2.0", 250, 750);
        writeCacheFrame(w, 250, {{"density", a, kElements}, {"temperature", a, kElements}});
        w.beginGroup("MYCH");
        w.chunkText("CHNM", "velocity");
        // Two vectors of three floats: 2 * 3 * 4 = 24 bytes, all six values of a.
        w.chunkInt32("SIZE", 2);
        w.chunk("FVCA", a, 24);
        w.chunkText("CHNM", "mass");
        w.chunkInt32("SIZE", kElements);
        w.chunk("DBCA", d, sizeof d);
        w.endGroup();
        writeCacheFrame(w, 750, {{"density", a, kElements}});
    });
}

QByteArray mutate(QByteArray bytes, std::mt19937 &rng)
{
    const int iEdits = 1 + int(rng() % 4);
    // Edits build on each other, so the size is read again each time; the empty check prevents a
    // modulo by zero after a truncation to nothing.
    for (int e = 0; e < iEdits && !bytes.isEmpty(); ++e) {
        const qsizetype at = qsizetype(rng() % uint32_t(bytes.size()));
        switch (rng() % 6) {
        case 0: bytes[at] = char(rng()); break;
        case 1: bytes[at] = char(bytes[at] ^ (1 << (rng() % 8))); break;
        case 2: bytes.truncate(at); break;
        case 3: bytes.remove(at, 1 + qsizetype(rng() % 8)); break;
        case 4: bytes.insert(at, QByteArray(1 + int(rng() % 8), char(rng()))); break;
        case 5: { // an extreme size word where a size might be
            static const char *const words[] = {"\xff\xff\xff\xff", "\x7f\xff\xff\xff", "\0\0\0\0", "\0\0\0\x04",
                                                "\x80\0\0\0"};
            // The mask rounds down to a multiple of four, so 13 becomes 12. The explicit length
            // keeps the zero bytes, at which a plain C string would end.
            bytes.replace(at & ~qsizetype(3), 4, QByteArray(words[rng() % 5], 4));
            break;
        }
        }
    }
    return bytes;
}

} // namespace

TEST(CacheReaderFuzz, KeptInputsFailCleanly)
{
    // Inputs kept from fuzzing runs (a coverage-minimised corpus); each must walk cleanly.
    if (qEnvironmentVariableIsEmpty("QUIRAVEL_SOURCE_DIR"))
        GTEST_SKIP() << "QUIRAVEL_SOURCE_DIR is not set";
    quiravelMessageCapture quiet;
    const QString sDir = qEnvironmentVariable("QUIRAVEL_SOURCE_DIR") + QStringLiteral("/tests/data/fuzz");
    int iInputs = 0;
    QDirIterator it(sDir, QDir::Files);
    while (it.hasNext()) {
        const QString sPath = it.next();
        walk(sPath);
        // The checks in walk() do not know the file, so its path is added here. HasFailure() stays
        // true once set, so the first path printed is the one to look at.
        EXPECT_FALSE(::testing::Test::HasFailure()) << qPrintable(sPath);
        ++iInputs;
    }
    // A missing or empty folder would otherwise pass without testing anything.
    EXPECT_GT(iInputs, 0);
}

TEST(CacheReaderFuzz, MutatedFilesFailCleanly)
{
    quiravelMessageCapture quiet;
    QTemporaryDir dir;
    const QByteArray seed = seedFile();
    const QString sSeed = writeFixture(dir.path(), QStringLiteral("seed.mc"), seed);
    // Proves that the unchanged seed is readable; otherwise the mutants could all be refused at
    // once and the rounds would show little.
    ASSERT_EQ(walk(sSeed), 3);

    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(20261231u);
    // An unset, non-numeric, zero or negative value falls back to 3000 rounds.
    const int iRounds = qEnvironmentVariableIntValue("QUIRAVEL_FUZZ_ROUNDS") > 0
                            ? qEnvironmentVariableIntValue("QUIRAVEL_FUZZ_ROUNDS")
                            : 3000;
    const QString sPath = dir.filePath(QStringLiteral("mutant.mc"));
    for (int i = 0; i < iRounds; ++i) {
        const QByteArray mutant = mutate(seed, rng);
        writeFixture(dir.path(), QStringLiteral("mutant.mc"), mutant);
        const int iReads = walk(sPath);
        ASSERT_LE(iReads, 6) << "round " << i;
        if (::testing::Test::HasFailure()) {
            // Keeps the folder after the test, so the saved input can be replayed.
            dir.setAutoRemove(false);
            writeFixture(dir.path(), QStringLiteral("failing.mc"), mutant);
            FAIL() << "round " << i << " failed; input kept as " << qPrintable(dir.filePath("failing.mc"));
        }
    }
}
