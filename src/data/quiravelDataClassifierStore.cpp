#include "quiravelDataClassifierStore.h"

#include "data/quiravelDataRequest.h"
#include "data/quiravelWholeFile.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QtDebug>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr qint64 kIndexBytes = 4;
constexpr qint64 kDistanceBytes = 8;
constexpr qint64 kCountBytes = 4;
constexpr qint64 kPairBytes = kIndexBytes + kDistanceBytes;
// An item holds four counts at least.
constexpr qint64 kItemBytes = kIndexBytes + 4 * kCountBytes;
// Opens a manifest whose runs are bound to their data files ("QRM2").
constexpr quint32 kManifestMark = 0x51524D32;

void prepare(QDataStream &stream)
{
    // The files keep the layout of their first format whatever Qt builds them.
    stream.setVersion(QDataStream::Qt_4_6);
    stream.setByteOrder(QDataStream::BigEndian);
}

template <typename Write>
bool saveStream(const QString &path, Write write, const std::atomic_bool *pCancel = nullptr)
{
    QSaveFile file(path);
    // Without the file every later start repeats the whole analysis: say why.
    const auto failed = [&](const QString &strReason) {
        qWarning().noquote() << "STORE WRITE ERROR:" << path << strReason;
        return false;
    };
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());
    QDataStream stream(&file);
    prepare(stream);
    write(stream);
    if (stream.status() != QDataStream::Ok) {
        const QString strReason = file.errorString();
        file.cancelWriting();
        return failed(strReason);
    }
    // A cancelled analysis stores nothing, not even a whole file.
    if (pCancel && pCancel->load()) {
        file.cancelWriting();
        return false;
    }
    QString strReason;
    if (!commitWholeFile(file, &strReason))
        return failed(strReason);
    return true;
}

// Reads a whole file and checks every count against the bytes that are left before anything is
// allocated for it, so that a damaged count cannot make us reserve gigabytes.
class StoredReader
{
public:
    explicit StoredReader(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            m_bOk = false;
            return;
        }
        m_data = file.readAll();
        m_stream.reset(new QDataStream(m_data));
        prepare(*m_stream);
    }

    bool ok() const { return m_bOk && m_stream && m_stream->status() == QDataStream::Ok; }
    QDataStream &stream() { return *m_stream; }
    qint64 remaining() const { return m_data.size() - m_stream->device()->pos(); }

    // A count of entries of at least iEntryBytes each that the file can hold.
    bool count(quint32 &iCount, qint64 iEntryBytes)
    {
        if (!ok() || remaining() < kCountBytes)
            return fail();
        *m_stream >> iCount;
        if (qint64(iCount) * iEntryBytes > remaining())
            return fail();
        return true;
    }

    bool index(quiravelDataIndex &index, const quiravelDataIndexValidator &isValid)
    {
        *m_stream >> index;
        if (!ok() || (isValid && !isValid(index)))
            return fail();
        return true;
    }

    // Succeeds only when everything read and nothing is left over.
    bool finish() { return ok() && remaining() == 0 ? true : fail(); }

    bool fail()
    {
        m_bOk = false;
        return false;
    }

private:
    QByteArray m_data;
    std::unique_ptr<QDataStream> m_stream;
    bool m_bOk = true;
};

// Reads a file of one container: a count of entries of at least iEntryBytes each, the entries
// (readEntry refuses a bad one) and nothing after them. out is left empty on failure.
template <typename Container, typename ReadEntry>
bool readStored(const QString &path, Container &out, qint64 iEntryBytes, ReadEntry readEntry)
{
    out = Container();
    StoredReader reader(path);
    quint32 iCount = 0;
    if (!reader.count(iCount, iEntryBytes))
        return false;
    Container result;
    result.reserve(iCount);
    for (quint32 i = 0; i < iCount; ++i)
        if (!readEntry(reader, result, i))
            return false;
    if (!reader.finish())
        return false;
    out = std::move(result);
    return true;
}

template <typename Key>
QList<Key> descendingKeys(const QList<Key> &keys)
{
    QList<Key> sorted = keys;
    std::sort(sorted.begin(), sorted.end(), [](const Key &a, const Key &b) { return b < a; });
    return sorted;
}

void writeDistanceHash(QDataStream &stream, const QHash<quiravelDataIndex, qreal> &hash)
{
    stream << quint32(hash.size());
    for (const quiravelDataIndex &key : descendingKeys(hash.keys()))
        stream << key << double(hash.value(key));
}

bool readDistanceHash(StoredReader &reader, QHash<quiravelDataIndex, qreal> &hash,
                      const quiravelDataIndexValidator &isValid)
{
    quint32 iCount = 0;
    if (!reader.count(iCount, kPairBytes))
        return false;
    hash.reserve(iCount);
    for (quint32 i = 0; i < iCount; ++i) {
        quiravelDataIndex key;
        double value = 0.0;
        if (!reader.index(key, isValid))
            return false;
        reader.stream() >> value;
        hash.insert(key, value);
    }
    return reader.ok();
}

void writeDistanceMap(QDataStream &stream, const QMultiMap<qreal, quiravelDataIndex> &map)
{
    // From the largest key down, equal keys last first: reading inserts each at the front of
    // its equal keys, which gives back the map's order.
    stream << quint32(map.size());
    for (auto it = map.cend(); it != map.cbegin();) {
        --it;
        stream << double(it.key()) << it.value();
    }
}

bool readDistanceMap(StoredReader &reader, QMultiMap<qreal, quiravelDataIndex> &map,
                     const quiravelDataIndexValidator &isValid)
{
    quint32 iCount = 0;
    if (!reader.count(iCount, kPairBytes))
        return false;
    for (quint32 i = 0; i < iCount; ++i) {
        double key = 0.0;
        quiravelDataIndex value;
        reader.stream() >> key;
        if (!reader.index(value, isValid))
            return false;
        // A key that is not a number would break the map's order.
        if (!(key == key))
            return reader.fail();
        map.insert(key, value);
    }
    return reader.ok();
}

QString filePath(const QString &directory, const char *name)
{
    return QDir(directory).filePath(QString::fromLatin1(name));
}

} // namespace

bool writeClusterIndices(const QString &path, const QList<quiravelDataIndex> &indices, const std::atomic_bool *pCancel)
{
    return saveStream(path, [&](QDataStream &stream) {
        stream << quint32(indices.size());
        for (const quiravelDataIndex &index : indices)
            stream << index;
    }, pCancel);
}

bool readClusterIndices(const QString &path, QList<quiravelDataIndex> &indices,
                        const quiravelDataIndexValidator &isValid)
{
    QSet<quiravelDataIndex> seen;
    return readStored(path, indices, kIndexBytes, [&](StoredReader &reader, QList<quiravelDataIndex> &result, quint32) {
        quiravelDataIndex index;
        if (!reader.index(index, isValid))
            return false;
        // Positions name rows of the distance matrix: an index twice makes them ambiguous.
        if (seen.contains(index))
            return false;
        seen.insert(index);
        result.append(index);
        return true;
    });
}

bool writeClusterDistances(const QString &path, const QVector<qreal> &distances, const std::atomic_bool *pCancel)
{
    return saveStream(path, [&](QDataStream &stream) {
        stream << quint32(distances.size());
        // One block instead of a stream call per double: these files grow with n squared.
        QByteArray block(distances.size() * kDistanceBytes, Qt::Uninitialized);
        for (qsizetype i = 0; i < distances.size(); ++i)
            qToBigEndian<double>(distances[i], block.data() + i * kDistanceBytes);
        stream.writeRawData(block.constData(), block.size());
    }, pCancel);
}

bool readClusterDistances(const QString &path, QVector<qreal> &distances, qint64 iExpectedCount)
{
    distances.clear();
    StoredReader reader(path);
    quint32 iCount = 0;
    if (!reader.count(iCount, kDistanceBytes) || qint64(iCount) != iExpectedCount ||
        reader.remaining() != qint64(iCount) * kDistanceBytes)
        return false;
    QByteArray block(iCount * kDistanceBytes, Qt::Uninitialized);
    if (reader.stream().readRawData(block.data(), block.size()) != block.size() || !reader.finish())
        return false;
    QVector<qreal> result(iCount);
    for (quint32 i = 0; i < iCount; ++i)
        result[i] = qFromBigEndian<double>(block.constData() + qsizetype(i) * kDistanceBytes);
    distances = result;
    return true;
}

bool writeClusterParents(const QString &path, const quiravelDataClassifierParents &parents,
                         const std::atomic_bool *pCancel)
{
    return saveStream(path, [&](QDataStream &stream) {
        stream << quint32(parents.size());
        for (const quiravelDataIndex &key : descendingKeys(parents.keys()))
            stream << key << parents.value(key);
    }, pCancel);
}

bool readClusterParents(const QString &path, quiravelDataClassifierParents &parents,
                        const quiravelDataIndexValidator &isValid)
{
    return readStored(path, parents, 2 * kIndexBytes,
                      [&](StoredReader &reader, quiravelDataClassifierParents &result, quint32) {
                          quiravelDataIndex frame, representative;
                          if (!reader.index(frame, isValid) || !reader.index(representative, isValid))
                              return false;
                          result.insert(frame, representative);
                          return true;
                      });
}

bool writeClusterItems(const QString &path, const quiravelDataClassifierItems &items, const std::atomic_bool *pCancel)
{
    return saveStream(path, [&](QDataStream &stream) {
        stream << quint32(items.size());
        for (const quiravelDataIndex &key : descendingKeys(items.keys())) {
            const quiravelDataClassifierItem &item = items[key];
            stream << key;
            writeDistanceHash(stream, item.neighbourDistance);
            writeDistanceMap(stream, item.neighboursByDistance);
            writeDistanceHash(stream, item.memberDistance);
            writeDistanceMap(stream, item.membersByDistance);
        }
    }, pCancel);
}

bool readClusterItems(const QString &path, quiravelDataClassifierItems &items,
                      const quiravelDataIndexValidator &isValid)
{
    return readStored(path, items, kItemBytes, [&](StoredReader &reader, quiravelDataClassifierItems &result, quint32) {
        quiravelDataIndex key;
        quiravelDataClassifierItem item;
        if (!reader.index(key, isValid) || !readDistanceHash(reader, item.neighbourDistance, isValid) ||
            !readDistanceMap(reader, item.neighboursByDistance, isValid) ||
            !readDistanceHash(reader, item.memberDistance, isValid) ||
            !readDistanceMap(reader, item.membersByDistance, isValid))
            return false;
        result.insert(key, item);
        return true;
    });
}

bool writeClusterManifest(const QString &path, const quiravelDataClassifierManifest &manifest,
                          const std::atomic_bool *pCancel)
{
    return saveStream(path, [&](QDataStream &stream) {
        stream << kManifestMark << quint32(manifest.size());
        for (qsizetype i = 0; i < manifest.size(); ++i)
            stream << qint32(i) << manifest[i].folder << manifest[i].baseName << manifest[i].binding;
    }, pCancel);
}

bool readClusterManifest(const QString &path, quiravelDataClassifierManifest &manifest)
{
    manifest.clear();
    StoredReader reader(path);
    quint32 iMark = 0;
    if (!reader.ok() || reader.remaining() < kCountBytes)
        return false;
    reader.stream() >> iMark;
    // Without the mark it names runs but not their data, which may be any project's.
    if (iMark != kManifestMark)
        return false;
    quint32 iCount = 0;
    // A sequence index and three lengths per run.
    if (!reader.count(iCount, 4 * 4))
        return false;
    quiravelDataClassifierManifest result;
    result.reserve(iCount);
    for (quint32 i = 0; i < iCount; ++i) {
        qint32 iSequence = -1;
        quiravelDataClassifierRun run;
        reader.stream() >> iSequence >> run.folder >> run.baseName >> run.binding;
        if (!reader.ok() || iSequence != qint32(i))
            return false;
        result.append(run);
    }
    if (!reader.finish())
        return false;
    manifest = std::move(result);
    return true;
}

QStringList runDataFiles(const quiravelCacheDescription &description)
{
    QStringList files{description.xmlPath};
    if (description.cacheType == QLatin1String("OneFile")) {
        files.append(oneFileCachePath(description));
    } else if (description.cacheType == QLatin1String("OneFilePerFrame")) {
        const int64_t iFrames = frameCount(description);
        for (int64_t f = 0; f < iFrames; ++f)
            files.append(perFrameCachePath(description, int(f + 1)));
    }
    return files;
}

QByteArray runDataBinding(const QStringList &files)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray record;
    for (const QString &strFile : files) {
        const QFileInfo info(strFile);
        record.clear();
        QDataStream stream(&record, QIODevice::WriteOnly);
        prepare(stream);
        // The name within the run folder: a project moved as a whole keeps its results.
        stream << info.fileName();
        if (info.exists())
            stream << qint64(info.size()) << qint64(info.lastModified().toMSecsSinceEpoch());
        else
            stream << qint64(-1) << qint64(-1);
        hash.addData(record);
    }
    return hash.result();
}

quiravelDataClassifierManifest ensembleManifest(const quiravelDataEnsemble &ensemble)
{
    quiravelDataClassifierManifest runs;
    for (const quiravelCacheDescription &description : ensemble.sequences)
        runs.append({QFileInfo(description.xmlPath).dir().dirName(), description.baseName,
                     runDataBinding(runDataFiles(description))});
    return runs;
}

quiravelDataClassifierStored readClusterResults(const QString &directory, const quiravelDataClassifierManifest &runs,
                                                const quiravelDataIndexValidator &isValid,
                                                const std::atomic_bool *pCancel)
{
    quiravelDataClassifierStored stored;
    const auto cancelled = [&] { return pCancel && pCancel->load(); };
    quiravelDataClassifierManifest manifest;
    if (!readClusterManifest(filePath(directory, quiravelClusterManifestFileName), manifest) || manifest != runs)
        return stored;
    const auto path = [&](const char *name) { return filePath(directory, name); };
    if (!cancelled() && readClusterItems(path(quiravelClusterItemsFileName), stored.items, isValid))
        stored.files |= quiravelClusterItems;
    if (!cancelled() && readClusterParents(path(quiravelClusterParentsFileName), stored.parents, isValid))
        stored.files |= quiravelClusterParents;
    if (!cancelled() && readClusterIndices(path(quiravelClusterIndicesFileName), stored.indices, isValid)) {
        const qint64 n = stored.indices.size();
        if (!cancelled() && readClusterDistances(path(quiravelClusterDistancesFileName), stored.distances, n * n))
            stored.files |= quiravelClusterIndices | quiravelClusterDistances;
        else
            stored.indices.clear();
    }
    if (cancelled())
        return quiravelDataClassifierStored();
    return stored;
}

unsigned writeClusterResults(const QString &directory, const quiravelDataClassifierManifest &runs, unsigned keep,
                             const QList<quiravelDataIndex> &indices, const QVector<qreal> &distances,
                             const quiravelDataClassifierItems &items, const quiravelDataClassifierParents &parents,
                             const std::atomic_bool *pCancel)
{
    if ((keep & quiravelClusterAllFiles) == quiravelClusterAllFiles)
        return 0;
    if (pCancel && pCancel->load())
        return 0;
    const QString manifestPath = filePath(directory, quiravelClusterManifestFileName);
    QFile::remove(manifestPath);

    unsigned written = 0;
    bool bAll = true;
    auto write = [&](unsigned file, bool bOk) {
        if (bOk)
            written |= file;
        bAll = bAll && bOk;
    };
    if (!(keep & quiravelClusterIndices))
        write(quiravelClusterIndices,
              writeClusterIndices(filePath(directory, quiravelClusterIndicesFileName), indices, pCancel));
    if (!(keep & quiravelClusterDistances))
        write(quiravelClusterDistances,
              writeClusterDistances(filePath(directory, quiravelClusterDistancesFileName), distances, pCancel));
    if (!(keep & quiravelClusterItems))
        write(quiravelClusterItems,
              writeClusterItems(filePath(directory, quiravelClusterItemsFileName), items, pCancel));
    if (!(keep & quiravelClusterParents))
        write(quiravelClusterParents,
              writeClusterParents(filePath(directory, quiravelClusterParentsFileName), parents, pCancel));
    if (bAll)
        writeClusterManifest(manifestPath, runs, pCancel);
    return written;
}
