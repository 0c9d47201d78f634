#include "quiravelDataClassifierStore.h"

#include "data/quiravelDataParallel.h"
#include "data/quiravelDataRequest.h"
#include "data/quiravelVdbEnsemble.h"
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
#include <atomic>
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

QString filePath(const QString &directory, const char *name)
{
    return QDir(directory).filePath(QString::fromLatin1(name));
}

// The big files are encoded and decoded on the pool in pieces of about this size, so that
// neither a whole file nor a second copy of the tables is ever held in memory.
constexpr qint64 kBatchBytes = qint64(64) << 20;

char *put32(char *p, quint32 value)
{
    qToBigEndian<quint32>(value, p);
    return p + kCountBytes;
}

char *putDouble(char *p, double value)
{
    qToBigEndian<double>(value, p);
    return p + kDistanceBytes;
}

quint32 get32(const char *p)
{
    return qFromBigEndian<quint32>(p);
}

double getDouble(const char *p)
{
    return qFromBigEndian<double>(p);
}

quiravelDataIndex getIndex(const char *p)
{
    return quiravelDataIndex::fromValue(qint32(get32(p)));
}

bool cancelled(const std::atomic_bool *pCancel)
{
    return pCancel && pCancel->load(std::memory_order_relaxed);
}

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The stored bytes of one item: its key, then the neighbour hash (count, (index, distance) by
// descending index), the neighbour multi-map (count, (distance, index) from the end of the
// distance order), and the member hash and multi-map likewise.
qint64 itemBytes(const quiravelDataClassifierItem &item)
{
    return kIndexBytes + 4 * kCountBytes + 2 * kPairBytes * item.neighbourDistance.size() +
           kPairBytes * (item.memberDistance.size() + item.membersByDistance.size());
}

char *encodeItem(char *p, quiravelDataIndex key, const quiravelDataClassifierItem &item)
{
    p = put32(p, quint32(key.value()));
    const quiravelDataNeighbourTable &table = item.neighbourDistance;
    const qsizetype n = table.size();
    p = put32(p, quint32(n));
    for (qsizetype k = n; k-- > 0;) {
        const qsizetype position = table.positionByIndex(k);
        p = put32(p, quint32(table.indexAt(position).value()));
        p = putDouble(p, table.distanceAt(position));
    }
    p = put32(p, quint32(n));
    for (qsizetype i = n; i-- > 0;) {
        p = putDouble(p, table.distanceAt(i));
        p = put32(p, quint32(table.indexAt(i).value()));
    }
    p = put32(p, quint32(item.memberDistance.size()));
    QList<quiravelDataIndex> members = item.memberDistance.keys();
    std::sort(members.begin(), members.end());
    for (qsizetype k = members.size(); k-- > 0;) {
        p = put32(p, quint32(members[k].value()));
        p = putDouble(p, item.memberDistance.value(members[k]));
    }
    // From the largest key down, equal keys last first: reading inserts each at the front of
    // its equal keys, which gives back the map's order.
    p = put32(p, quint32(item.membersByDistance.size()));
    for (auto it = item.membersByDistance.cend(); it != item.membersByDistance.cbegin();) {
        --it;
        p = putDouble(p, it.key());
        p = put32(p, quint32(it.value().value()));
    }
    return p;
}

// A whole file's bytes: mapped where the file system allows it, read otherwise.
class FileBytes
{
public:
    explicit FileBytes(const QString &path) : m_file(path)
    {
        if (!m_file.open(QIODevice::ReadOnly))
            return;
        m_iSize = m_file.size();
        if (m_iSize == 0) {
            m_bOk = true;
            return;
        }
        if (uchar *pMap = m_file.map(0, m_iSize)) {
            m_pData = reinterpret_cast<const char *>(pMap);
            m_bOk = true;
            return;
        }
        m_copy = m_file.readAll();
        m_pData = m_copy.constData();
        m_bOk = m_copy.size() == m_iSize;
    }

    bool ok() const { return m_bOk; }
    const char *data() const { return m_pData; }
    qint64 size() const { return m_iSize; }

private:
    QFile m_file; // unmaps when closed
    QByteArray m_copy;
    const char *m_pData = nullptr;
    qint64 m_iSize = 0;
    bool m_bOk = false;
};

// A count of entries of iEntryBytes each at offset, that the iEnd bytes can hold; offset moves
// past it and the entries.
bool skipCounted(const char *pData, qint64 iEnd, qint64 &offset, qint64 iEntryBytes, quint32 &iCount)
{
    if (iEnd - offset < kCountBytes)
        return false;
    iCount = get32(pData + offset);
    offset += kCountBytes;
    if (qint64(iCount) * iEntryBytes > iEnd - offset)
        return false;
    offset += qint64(iCount) * iEntryBytes;
    return true;
}

using Entry = quiravelDataNeighbourTable::Entry;

// One stored item from its bytes, checked as the stream operators of its containers would
// read it, and its neighbour hash against its neighbour multi-map: they hold the same pairs in
// every file this program wrote, and the table in memory keeps them once.
bool decodeItem(const char *p, quiravelDataIndex &key, quiravelDataClassifierItem &item,
                const quiravelDataIndexValidator &isValid)
{
    auto valid = [&](quiravelDataIndex index) { return !isValid || isValid(index); };
    key = getIndex(p);
    p += kIndexBytes;
    if (!valid(key))
        return false;

    const quint32 iHash = get32(p);
    const char *pHash = p + kCountBytes;
    p = pHash + qint64(iHash) * kPairBytes;
    const quint32 iMap = get32(p);
    const char *pMap = p + kCountBytes;
    p = pMap + qint64(iMap) * kPairBytes;

    // The multi-map: inserting each pair at the front of its equal keys, from the file's first
    // pair on, leaves them in the reverse of the file's order once sorted by distance.
    QVector<Entry> entries(iMap);
    for (quint32 i = 0; i < iMap; ++i) {
        const char *q = pMap + qint64(iMap - 1 - i) * kPairBytes;
        const double distance = getDouble(q);
        const quiravelDataIndex index = getIndex(q + kDistanceBytes);
        // A key that is not a number would break the map's order.
        if (!(distance == distance) || !valid(index))
            return false;
        entries[i] = Entry{distance, index, 0};
    }
    const auto byDistance = [](const Entry &x, const Entry &y) { return x.distance < y.distance; };
    if (!std::is_sorted(entries.cbegin(), entries.cend(), byDistance))
        std::stable_sort(entries.begin(), entries.end(), byDistance);
    if (!quiravelDataNeighbourTable::fromEntries(std::move(entries), false, item.neighbourDistance))
        return false;

    // The hash: a key met twice keeps its last value. Written by descending index, so read
    // backwards it ascends.
    QVector<Entry> hash(iHash);
    bool bDescending = true;
    for (quint32 i = 0; i < iHash; ++i) {
        const char *q = pHash + qint64(iHash - 1 - i) * kPairBytes;
        hash[i] = Entry{getDouble(q + kIndexBytes), getIndex(q), i};
        if (!valid(hash[i].index))
            return false;
        bDescending = bDescending && (i == 0 || hash[i - 1].index < hash[i].index);
    }
    if (!bDescending) {
        // rank: the position read backwards; the first of equal keys there is the last written
        std::sort(hash.begin(), hash.end(), [](const Entry &x, const Entry &y) {
            return x.index < y.index || (x.index == y.index && x.rank < y.rank);
        });
        hash.erase(std::unique(hash.begin(), hash.end(),
                               [](const Entry &x, const Entry &y) { return x.index == y.index; }),
                   hash.end());
    }
    const quiravelDataNeighbourTable &table = item.neighbourDistance;
    if (hash.size() != table.size())
        return false;
    for (qsizetype k = 0; k < hash.size(); ++k) {
        const qsizetype position = table.positionByIndex(k);
        if (hash[k].index != table.indexAt(position) || !sameBits(hash[k].distance, table.distanceAt(position)))
            return false;
    }

    const quint32 iMembers = get32(p);
    p += kCountBytes;
    item.memberDistance.reserve(iMembers);
    for (quint32 i = 0; i < iMembers; ++i, p += kPairBytes) {
        const quiravelDataIndex index = getIndex(p);
        if (!valid(index))
            return false;
        item.memberDistance.insert(index, getDouble(p + kIndexBytes));
    }
    const quint32 iMembersByDistance = get32(p);
    p += kCountBytes;
    for (quint32 i = 0; i < iMembersByDistance; ++i, p += kPairBytes) {
        const double distance = getDouble(p);
        const quiravelDataIndex index = getIndex(p + kDistanceBytes);
        if (!(distance == distance) || !valid(index))
            return false;
        item.membersByDistance.insert(distance, index);
    }
    return true;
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
        // Blocks converted on the pool instead of a stream call per double: these files grow
        // with n squared. A cancel stops between blocks; saveStream then drops the file.
        const qsizetype iBatch = kBatchBytes / kDistanceBytes;
        QByteArray block;
        for (qsizetype first = 0; first < distances.size() && stream.status() == QDataStream::Ok && !cancelled(pCancel);
             first += iBatch) {
            const qsizetype iCount = std::min(iBatch, distances.size() - first);
            block.resize(iCount * kDistanceBytes);
            char *pBlock = block.data();
            const qreal *pDistances = distances.constData() + first;
            if (!quiravelParallelRanges(iCount, iCount < 65536 ? 1 : 0, [&](qsizetype begin, qsizetype end) {
                    for (qsizetype i = begin; i < end; ++i)
                        putDouble(pBlock + i * kDistanceBytes, pDistances[i]);
                }, pCancel))
                break;
            stream.writeRawData(block.constData(), int(block.size()));
        }
    }, pCancel);
}

bool readClusterDistances(const QString &path, QVector<qreal> &distances, qint64 iExpectedCount,
                          const std::atomic_bool *pCancel)
{
    distances.clear();
    const FileBytes bytes(path);
    if (!bytes.ok() || bytes.size() < kCountBytes)
        return false;
    const qint64 iCount = get32(bytes.data());
    if (iCount != iExpectedCount || bytes.size() - kCountBytes != iCount * kDistanceBytes)
        return false;
    QVector<qreal> result(iCount);
    qreal *pResult = result.data();
    const char *pData = bytes.data() + kCountBytes;
    if (!quiravelParallelRanges(iCount, iCount < 65536 ? 1 : 0, [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i)
                pResult[i] = getDouble(pData + i * kDistanceBytes);
        }, pCancel))
        return false;
    distances = std::move(result);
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
    const QList<quiravelDataIndex> keys = descendingKeys(items.keys());
    QVector<const quiravelDataClassifierItem *> ordered;
    ordered.reserve(keys.size());
    for (const quiravelDataIndex &key : keys)
        ordered.append(&items.find(key).value());
    return saveStream(path, [&](QDataStream &stream) {
        stream << quint32(items.size());
        // Batches of items encoded on the pool, each item into its own part of the block.
        QByteArray block;
        QVector<qint64> offsets;
        // A cancel stops between batches and inside them between items; saveStream then drops
        // the file.
        for (qsizetype first = 0; first < keys.size() && stream.status() == QDataStream::Ok && !cancelled(pCancel);) {
            offsets = {0};
            qsizetype end = first;
            while (end < keys.size() && (end == first || offsets.last() < kBatchBytes))
                offsets.append(offsets.last() + itemBytes(*ordered[end++]));
            block.resize(offsets.last());
            char *pBlock = block.data();
            if (!quiravelParallelFor(end - first, [&](qsizetype i) {
                    encodeItem(pBlock + offsets[i], keys[first + i], *ordered[first + i]);
                }, pCancel))
                break;
            stream.writeRawData(block.constData(), int(block.size()));
            first = end;
        }
    }, pCancel);
}

bool readClusterItems(const QString &path, quiravelDataClassifierItems &items,
                      const quiravelDataIndexValidator &isValid, const std::atomic_bool *pCancel)
{
    items.clear();
    const FileBytes bytes(path);
    if (!bytes.ok())
        return false;
    const char *pData = bytes.data();
    const qint64 iEnd = bytes.size();
    // Where each item starts, every count checked against the bytes left before anything is
    // allocated for it, so that a damaged count cannot make us reserve gigabytes.
    qint64 offset = 0;
    quint32 iCount = 0;
    if (!skipCounted(pData, iEnd, offset, 0, iCount) || qint64(iCount) * kItemBytes > iEnd - offset)
        return false;
    QVector<qint64> starts(iCount);
    for (quint32 i = 0; i < iCount; ++i) {
        // The walk touches every item of a file that may not be in memory yet.
        if ((i & 255) == 0 && cancelled(pCancel))
            return false;
        starts[i] = offset;
        if (iEnd - offset < kIndexBytes)
            return false;
        offset += kIndexBytes;
        quint32 iEntries = 0;
        for (int section = 0; section < 4; ++section)
            if (!skipCounted(pData, iEnd, offset, kPairBytes, iEntries))
                return false;
    }
    if (offset != iEnd)
        return false;

    QVector<quiravelDataIndex> keys(iCount);
    QVector<quiravelDataClassifierItem> decoded(iCount);
    std::atomic<bool> bFailed{false};
    const bool bDecoded = quiravelParallelFor(iCount, [&](qsizetype i) {
        if (!bFailed && !decodeItem(pData + starts[i], keys[i], decoded[i], isValid))
            bFailed = true;
    }, pCancel);
    if (bFailed || !bDecoded)
        return false;
    quiravelDataClassifierItems result;
    result.reserve(iCount);
    for (quint32 i = 0; i < iCount; ++i)
        result.insert(keys[i], std::move(decoded[i]));
    items = std::move(result);
    return true;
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
    // Runs of OpenVDB frames have no description file: their frames are all there is.
    if (isVdbRun(description))
        return description.dataFiles;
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

QByteArray runBinding(const quiravelCacheDescription &description)
{
    const QByteArray files = runDataBinding(runDataFiles(description));
    if (!isVdbRun(description))
        return files;
    // Such a run is read in a box that the project's settings or every run's frames give, not
    // its own files alone: the box is bound as well.
    QByteArray record;
    QDataStream stream(&record, QIODevice::WriteOnly);
    prepare(stream);
    stream << files << description.originX << description.originY << description.originZ
           << description.resolutionW << description.resolutionH << description.resolutionD;
    return QCryptographicHash::hash(record, QCryptographicHash::Sha256);
}

quiravelDataClassifierManifest ensembleManifest(const quiravelDataEnsemble &ensemble)
{
    quiravelDataClassifierManifest runs;
    for (const quiravelCacheDescription &description : ensemble.sequences)
        runs.append({QFileInfo(description.xmlPath).dir().dirName(), description.baseName, runBinding(description)});
    return runs;
}

quiravelDataClassifierStored readClusterResults(const QString &directory, const quiravelDataClassifierManifest &runs,
                                                const quiravelDataIndexValidator &isValid, qint64 iBudgetBytes,
                                                const std::atomic_bool *pCancel)
{
    quiravelDataClassifierStored stored;
    const auto cancelled = [&] { return pCancel && pCancel->load(); };
    quiravelDataClassifierManifest manifest;
    if (!readClusterManifest(filePath(directory, quiravelClusterManifestFileName), manifest) || manifest != runs)
        return stored;
    // The indices first: they tell what the rest takes in memory.
    const bool bIndices =
        readClusterIndices(filePath(directory, quiravelClusterIndicesFileName), stored.indices, isValid);
    if (bIndices) {
        const qint64 n = stored.indices.size();
        const qint64 iRequired = neighbourTablesBytes(n) + distanceMatrixBytes(n);
        if (iRequired > iBudgetBytes) {
            stored = quiravelDataClassifierStored();
            stored.requiredBytes = iRequired;
            return stored;
        }
    }
    const auto path = [&](const char *name) { return filePath(directory, name); };
    if (!cancelled() && readClusterItems(path(quiravelClusterItemsFileName), stored.items, isValid, pCancel))
        stored.files |= quiravelClusterItems;
    if (!cancelled() && readClusterParents(path(quiravelClusterParentsFileName), stored.parents, isValid))
        stored.files |= quiravelClusterParents;
    if (bIndices && !cancelled()) {
        const qint64 n = stored.indices.size();
        if (readClusterDistances(path(quiravelClusterDistancesFileName), stored.distances, n * n, pCancel))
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
