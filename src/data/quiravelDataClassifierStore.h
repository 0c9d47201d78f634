#pragma once

#include "data/quiravelDataClassifierItem.h"
#include "data/quiravelDataIndex.h"

#include <QList>
#include <QString>
#include <QVector>

#include <functional>
#include <limits>

// The costly results of an analysis, stored in the data directory so that the next load of the
// same runs skips them. Each result file is one big-endian data stream (version Qt 4.6) of one
// container without header: a count (unsigned 32-bit) and the entries; an index is its packed
// 32-bit value, a distance a 64-bit double. Hash entries are written in descending key order and
// multi-maps from their largest key down, so the same results always give the same bytes.
// Files are written through QSaveFile: an interrupted write leaves the old file or none.

inline constexpr char quiravelClusterItemsFileName[] = "cluster.items";
inline constexpr char quiravelClusterParentsFileName[] = "cluster.parents";
inline constexpr char quiravelClusterIndicesFileName[] = "cluster.indices";
inline constexpr char quiravelClusterDistancesFileName[] = "cluster.distances";
// Which runs the results belong to: run indices follow folder modification times, so the same
// folder may hold other runs under the same indices after a touch.
inline constexpr char quiravelClusterManifestFileName[] = "cluster.manifest";

// One run as the manifest records it; its position in the manifest is its sequence index.
struct quiravelDataClassifierRun
{
    QString folder;   // the run folder's name in the data directory
    QString baseName; // the base name of its cache description
    bool operator==(const quiravelDataClassifierRun &other) const
    {
        return folder == other.folder && baseName == other.baseName;
    }
    bool operator!=(const quiravelDataClassifierRun &other) const { return !(*this == other); }
};
using quiravelDataClassifierManifest = QList<quiravelDataClassifierRun>;

// Whether an index names a volume of the loaded runs (the data model's answer). The readers
// of the big files call it from several threads at once.
using quiravelDataIndexValidator = std::function<bool(quiravelDataIndex)>;

// Single files. Writers return whether the file was committed. Readers return whether the file
// exists and holds exactly what its counts say, with every index accepted by isValid (an empty
// validator accepts all); on failure the container is left empty.
bool writeClusterIndices(const QString &path, const QList<quiravelDataIndex> &indices);
bool readClusterIndices(const QString &path, QList<quiravelDataIndex> &indices,
                        const quiravelDataIndexValidator &isValid);
bool writeClusterDistances(const QString &path, const QVector<qreal> &distances);
// iExpectedCount: n x n for the n stored indices; any other count fails.
bool readClusterDistances(const QString &path, QVector<qreal> &distances, qint64 iExpectedCount);
bool writeClusterParents(const QString &path, const quiravelDataClassifierParents &parents);
bool readClusterParents(const QString &path, quiravelDataClassifierParents &parents,
                        const quiravelDataIndexValidator &isValid);
bool writeClusterItems(const QString &path, const quiravelDataClassifierItems &items);
bool readClusterItems(const QString &path, quiravelDataClassifierItems &items,
                      const quiravelDataIndexValidator &isValid);
// Count, then per run its sequence index, folder and base name.
bool writeClusterManifest(const QString &path, const quiravelDataClassifierManifest &manifest);
bool readClusterManifest(const QString &path, quiravelDataClassifierManifest &manifest);

// The result files, as bits.
enum quiravelDataClassifierFile : unsigned {
    quiravelClusterItems = 0x1,
    quiravelClusterParents = 0x2,
    quiravelClusterIndices = 0x4,
    quiravelClusterDistances = 0x8,
    quiravelClusterAllFiles = 0xF
};

// What a data directory holds for the loaded runs. files says which results can be used;
// indices and distances only come together.
struct quiravelDataClassifierStored
{
    quiravelDataClassifierItems items;
    quiravelDataClassifierParents parents;
    QList<quiravelDataIndex> indices;
    QVector<qreal> distances;
    unsigned files = 0;
    // Set instead of reading anything when the results would take more memory than allowed:
    // the bytes they would take.
    qint64 requiredBytes = 0;

    bool complete() const { return files == quiravelClusterAllFiles; }
    bool hasIndicesAndDistances() const
    {
        return (files & (quiravelClusterIndices | quiravelClusterDistances)) ==
               (quiravelClusterIndices | quiravelClusterDistances);
    }
};

// Reads the stored results of directory for the runs. Nothing is used when the manifest is
// missing or lists other runs; a file that is missing or fails its checks counts as missing.
// Nothing is read either when the neighbour tables and the distances of the stored indices
// would take more than iBudgetBytes; requiredBytes then says how much.
quiravelDataClassifierStored readClusterResults(const QString &directory, const quiravelDataClassifierManifest &runs,
                                                const quiravelDataIndexValidator &isValid,
                                                qint64 iBudgetBytes = std::numeric_limits<qint64>::max());

// Writes, in the order indices, distances, items, parents, every result file whose bit is not
// in keep (the files that were read and are still good), and then the manifest of the runs.
// Nothing is written when keep holds all four. The old manifest goes first so that a partly
// written set is never taken for the runs; it is written again only when all writes succeeded.
// Returns the bits of the files written.
unsigned writeClusterResults(const QString &directory, const quiravelDataClassifierManifest &runs, unsigned keep,
                             const QList<quiravelDataIndex> &indices, const QVector<qreal> &distances,
                             const quiravelDataClassifierItems &items, const quiravelDataClassifierParents &parents);
