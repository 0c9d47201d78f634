#pragma once

#include "data/quiravelDataClassifierItem.h"
#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataIndex.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>
#include <limits>

// The costly results of an analysis, stored in the data directory so that the next load of the
// same runs skips them. Each result file is one big-endian data stream (version Qt 4.6) of one
// container without header: a count (unsigned 32-bit) and the entries; an index is its packed
// 32-bit value, a distance a 64-bit double. Hash entries are written in descending key order and
// multi-maps from their largest key down, so the same results always give the same bytes.
// Files are written whole (commitWholeFile): an interrupted or failed write leaves the old file
// or none.

inline constexpr char quiravelClusterItemsFileName[] = "cluster.items";
inline constexpr char quiravelClusterParentsFileName[] = "cluster.parents";
inline constexpr char quiravelClusterIndicesFileName[] = "cluster.indices";
inline constexpr char quiravelClusterDistancesFileName[] = "cluster.distances";
// Which runs the results belong to: run indices follow folder modification times, so the same
// folder may hold other runs under the same indices after a touch, and two projects generated
// alike name their runs alike: each run is also bound to the files its volumes come from.
inline constexpr char quiravelClusterManifestFileName[] = "cluster.manifest";

// One run as the manifest records it; its position in the manifest is its sequence index.
struct quiravelDataClassifierRun
{
    QString folder;     // the run folder's name in the data directory
    QString baseName;   // the base name of its cache description
    QByteArray binding; // runDataBinding of its data files when the analysis started
    bool operator==(const quiravelDataClassifierRun &other) const
    {
        return folder == other.folder && baseName == other.baseName && binding == other.binding;
    }
    bool operator!=(const quiravelDataClassifierRun &other) const { return !(*this == other); }
};
using quiravelDataClassifierManifest = QList<quiravelDataClassifierRun>;

// The files a run's volumes are read from: its description, then its cache data files
// ("<base>.mc", or "<base>Frame<n>.mc" for every frame); for a run of OpenVDB frames, its frames.
QStringList runDataFiles(const quiravelCacheDescription &description);
// What binds results to data: a digest over each file's name, size and modification time, in
// list order (a missing file counts as such). Any list of files fits, whatever the run's format.
QByteArray runDataBinding(const QStringList &files);
// A run's binding: that of its data files; for a run of OpenVDB frames with the box it is read in.
QByteArray runBinding(const quiravelCacheDescription &description);
// The manifest of the ensemble's runs, each bound to its data files as they are now.
quiravelDataClassifierManifest ensembleManifest(const quiravelDataEnsemble &ensemble);

// Whether an index names a volume of the loaded runs (the data model's answer). The readers
// of the big files call it from several threads at once.
using quiravelDataIndexValidator = std::function<bool(quiravelDataIndex)>;

// Single files. Writers return whether the file was committed (never once *pCancel is set; the
// big ones stop encoding then). Readers return whether the file exists and holds exactly what
// its counts say, with every index accepted by isValid (an empty validator accepts all); on
// failure the container is left empty. The readers of the big files stop decoding once *pCancel
// is set and fail.
bool writeClusterIndices(const QString &path, const QList<quiravelDataIndex> &indices,
                         const std::atomic_bool *pCancel = nullptr);
bool readClusterIndices(const QString &path, QList<quiravelDataIndex> &indices,
                        const quiravelDataIndexValidator &isValid);
bool writeClusterDistances(const QString &path, const QVector<qreal> &distances,
                           const std::atomic_bool *pCancel = nullptr);
// iExpectedCount: n x n for the n stored indices; any other count fails.
bool readClusterDistances(const QString &path, QVector<qreal> &distances, qint64 iExpectedCount,
                          const std::atomic_bool *pCancel = nullptr);
bool writeClusterParents(const QString &path, const quiravelDataClassifierParents &parents,
                         const std::atomic_bool *pCancel = nullptr);
bool readClusterParents(const QString &path, quiravelDataClassifierParents &parents,
                        const quiravelDataIndexValidator &isValid);
bool writeClusterItems(const QString &path, const quiravelDataClassifierItems &items,
                       const std::atomic_bool *pCancel = nullptr);
bool readClusterItems(const QString &path, quiravelDataClassifierItems &items,
                      const quiravelDataIndexValidator &isValid, const std::atomic_bool *pCancel = nullptr);
// A format mark, the count, then per run its sequence index, folder, base name and binding. A
// manifest without the mark (written before runs were bound to their files) does not read.
bool writeClusterManifest(const QString &path, const quiravelDataClassifierManifest &manifest,
                          const std::atomic_bool *pCancel = nullptr);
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
// missing or lists other runs or other data; a file that is missing or fails its checks counts
// as missing. Nothing is read either when the neighbour tables and the distances of the stored
// indices would take more than iBudgetBytes; requiredBytes then says how much. Once *pCancel is
// set the reading stops, also inside a file, and nothing is used.
quiravelDataClassifierStored readClusterResults(const QString &directory, const quiravelDataClassifierManifest &runs,
                                                const quiravelDataIndexValidator &isValid,
                                                qint64 iBudgetBytes = std::numeric_limits<qint64>::max(),
                                                const std::atomic_bool *pCancel = nullptr);

// Writes, in the order indices, distances, items, parents, every result file whose bit is not
// in keep (the files that were read and are still good), and then the manifest of the runs.
// Nothing is written when keep holds all four. The old manifest goes first so that a partly
// written set is never taken for the runs; it is written again only when all writes succeeded.
// Once *pCancel is set no further file is committed (nor the manifest). Returns the bits of the
// files written.
unsigned writeClusterResults(const QString &directory, const quiravelDataClassifierManifest &runs, unsigned keep,
                             const QList<quiravelDataIndex> &indices, const QVector<qreal> &distances,
                             const quiravelDataClassifierItems &items, const quiravelDataClassifierParents &parents,
                             const std::atomic_bool *pCancel = nullptr);
