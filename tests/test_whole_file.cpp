// Files replaced whole (favourites, current selection, transfer-function settings, stored
// results): a full disk leaves the old file as it was and the log says why, on a real full file
// system (as root) and through the QUIRAVEL_WRITE_LIMIT seam everywhere.

#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelWholeFile.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

#include <sys/mount.h>
#include <unistd.h>

namespace {

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

// One writer of whole files with new content of about 3 KB, smaller than a write buffer, so that
// its bytes reach the disk only in the final flush. Returns whether it reports success.
struct Writer
{
    const char *name;
    bool logs; // says why in the log; the others return the reason to their caller
    std::function<bool(const QString &)> write;
};

const Writer kWriters[] = {
    {"whole file", false, [](const QString &path) { return writeWholeFile(path, QByteArray(3000, 'n')); }},
    {"favourites", true,
     [](const QString &path) {
         quiravelLogCapture log;
         quiravelEnvironment::saveFavorites(path, QList<bool>(1500, true));
         return !log.contains(QStringLiteral("FILE NOT WRITTEN"));
     }},
    {"stored manifest", true,
     [](const QString &path) {
         quiravelDataClassifierManifest manifest;
         for (int i = 0; i < 100; ++i)
             manifest.append({QString::number(i), QStringLiteral("run%1").arg(i)});
         return writeClusterManifest(path, manifest);
     }},
    {"stored distances", true, [](const QString &path) { return writeClusterDistances(path, QVector<qreal>(370, 1.0)); }},
};

// Runs every writer over an existing file in dir and checks that each fails, keeps the old
// bytes, leaves nothing else behind and logs the disk's reason.
void expectOldFilesKept(const QString &strDir)
{
    for (const Writer &writer : kWriters) {
        const QString path = QDir(strDir).filePath(QString::fromLatin1(writer.name).replace(' ', '_'));
        const QByteArray old = bytesOf(path);
        ASSERT_FALSE(old.isEmpty()) << writer.name;
        quiravelLogCapture log;
        EXPECT_FALSE(writer.write(path)) << writer.name;
        EXPECT_EQ(bytesOf(path), old) << writer.name << ": the old file must stay";
        const QString strLog = log.lines().join('\n');
        if (writer.logs)
            EXPECT_TRUE(strLog.contains(QStringLiteral("No space left on device")))
                << writer.name << ": " << strLog.toStdString();
        EXPECT_FALSE(strLog.contains(QStringLiteral("canceled"))) << writer.name << ": " << strLog.toStdString();
    }
}

void writeOldFiles(const QString &strDir)
{
    for (const Writer &writer : kWriters)
        ASSERT_TRUE(writeBytes(QDir(strDir).filePath(QString::fromLatin1(writer.name).replace(' ', '_')),
                               QByteArray("old content")));
}

// A small tmpfs mounted for the test's lifetime; only root may mount one.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(const QString &strDir) : m_strDir(strDir)
    {
        m_bMounted = ::geteuid() == 0 &&
                     ::mount("tmpfs", QFile::encodeName(strDir).constData(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallFileSystem()
    {
        if (m_bMounted)
            ::umount2(QFile::encodeName(m_strDir).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_bMounted; }
    // Fills what is left with one file.
    void fill() const
    {
        QFile filler(QDir(m_strDir).filePath(QStringLiteral("filler")));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
    }

private:
    QString m_strDir;
    bool m_bMounted = false;
};

} // namespace

TEST(WholeFile, AFullFileSystemKeepsTheOldFilesAndSaysWhy)
{
    QTemporaryDir dir;
    SmallFileSystem disk(dir.path());
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    writeOldFiles(dir.path());
    disk.fill();
    expectOldFilesKept(dir.path());
    QStringList names = QDir(dir.path()).entryList(QDir::Files);
    names.removeOne(QStringLiteral("filler"));
    EXPECT_EQ(names.size(), int(std::size(kWriters))) << "no temporary file is left: " << names.join(' ').toStdString();
}

TEST(WholeFile, TheWriteLimitSeamFailsLikeAFullDisk)
{
    QTemporaryDir dir;
    writeOldFiles(dir.path());
    qputenv("QUIRAVEL_WRITE_LIMIT", "1000");
    expectOldFilesKept(dir.path());
    // What fits is written.
    QString strError;
    EXPECT_TRUE(writeWholeFile(dir.filePath("small"), QByteArray(1000, 's'), &strError)) << strError.toStdString();
    qunsetenv("QUIRAVEL_WRITE_LIMIT");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), int(std::size(kWriters)) + 1);
    for (const Writer &writer : kWriters)
        EXPECT_TRUE(writer.write(dir.filePath(QString::fromLatin1(writer.name).replace(' ', '_')))) << writer.name;
}

TEST(WholeFile, TheReasonIsReturnedToTheCaller)
{
    QTemporaryDir dir;
    qputenv("QUIRAVEL_WRITE_LIMIT", "0");
    QString strError;
    EXPECT_FALSE(writeWholeFile(dir.filePath("file"), QByteArray("x"), &strError));
    qunsetenv("QUIRAVEL_WRITE_LIMIT");
    EXPECT_TRUE(strError.contains(QStringLiteral("No space left on device"))) << strError.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("file")));
    // A folder that does not exist: the open fails and says so.
    EXPECT_FALSE(writeWholeFile(dir.filePath("none/file"), QByteArray("x"), &strError));
    EXPECT_FALSE(strError.isEmpty());
}
