/*
 * Turns one analysis into six files: four CSV tables, a distance matrix and a JSON summary.
 * collectResultsExport fills a quiravelExportInput from the live environment, and
 * writeResultsExport then builds every file from that value alone. The tables are tied together by
 * position: a sequence index is an offset into input.runs, a cluster number an offset into
 * input.clusters, and the order of input.indices is also the row and column order of the
 * distances. Reordering one of these lists without its partners gives files that name the wrong
 * run, cluster or distance.
 */
#include "quiravelResultsExport.h"

#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelWholeFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMap>
#include <QtEndian>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <limits>

namespace {

// The shortest text that reads back as the same double.
QString shortest(double value)
{
    // QString::number writes a point as the decimal separator whatever the locale, so a value
    // brings no comma of its own into the CSV. The default of six significant digits would cut
    // 0.12345678 to 0.123457.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// The run number of a sequence, or -1 for none.
int runNumber(const quiravelExportInput &input, int iSequence)
{
    return iSequence >= 0 && iSequence < input.runs.size() ? input.runs.at(iSequence).number : -1;
}

QString runFolder(const quiravelExportInput &input, int iSequence)
{
    return iSequence >= 0 && iSequence < input.runs.size() ? input.runs.at(iSequence).folder : QString();
}

bool writeFileWhole(const QString &strPath, const QByteArray &data, QString *pError)
{
    // Never half a file: an interrupted export leaves the old one or none.
    QString strWhy;
    if (writeWholeFile(strPath, data, &strWhy))
        return true;
    if (pError)
        *pError = QStringLiteral("cannot write %1: %2").arg(strPath, strWhy);
    return false;
}

} // namespace

// An exact name wins outright, whatever other names contain the key; the scan runs only without
// one. With "a.viscosity" alone the key "viscosity" finds it; with "b.viscosity" beside it the
// answer is false. *pValue is written on success only, so a caller's default survives a failure.
bool runParameterValue(const QHash<QString, double> &values, const QString &strKey, double *pValue)
{
    // Every string contains the empty string, so without this check an empty key would match the
    // entry of a table that has just one.
    if (strKey.isEmpty())
        return false;
    auto found = values.constFind(strKey);
    if (found == values.constEnd()) {
        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            if (!it.key().contains(strKey))
                continue;
            // Two names that hold the key: which one is meant cannot be told.
            if (found != values.constEnd())
                return false;
            // The scan goes on after the first hit, because a second one must still turn the
            // result into a failure. Until then found equal to constEnd() means no match so far.
            found = it;
        }
    }
    if (found == values.constEnd())
        return false;
    if (pValue)
        *pValue = found.value();
    return true;
}

// The number is the cluster's position in the list. An index listed in two clusters gets the later
// one, since insert replaces. Frames in no cluster have no entry, which the tables turn into -1
// through the default given to value().
QHash<quiravelDataIndex, int> clusterOfFrames(const QList<quiravelDataCluster> &clusters)
{
    QHash<quiravelDataIndex, int> hash;
    for (qsizetype c = 0; c < clusters.size(); ++c) {
        for (const quiravelDataIndex &index : clusters.at(c).indices())
            hash.insert(index, int(c));
    }
    return hash;
}

QList<quiravelExportSegment> exportSegments(const QList<quiravelDataIndex> &indices,
                                            const quiravelDataClassifierParents &parents,
                                            const QList<quiravelDataCluster> &clusters)
{
    // Frame range of every representative's segment; a representative stands for itself too.
    QHash<quiravelDataIndex, QPair<int, int>> ranges;
    for (const quiravelDataIndex &index : indices)
        ranges.insert(index, {index.getFrame(), index.getFrame()});
    // Each analysed frame stretches the range of its representative: with the representative at
    // frame 10 and frames 8, 9 and 11 pointing to it, 10..10 grows to 8..11. The hash has no fixed
    // order, which min and max do not mind.
    for (auto it = parents.cbegin(); it != parents.cend(); ++it) {
        const auto range = ranges.find(it.value());
        // A frame whose representative is not in indices is left out, as the segments are made
        // from indices alone.
        if (range == ranges.end())
            continue;
        range->first = std::min(range->first, it.key().getFrame());
        range->second = std::max(range->second, it.key().getFrame());
    }
    const QHash<quiravelDataIndex, int> clusterOf = clusterOfFrames(clusters);

    QList<quiravelExportSegment> segments;
    for (const quiravelDataIndex &index : indices) {
        const QPair<int, int> range = ranges.value(index);
        // The segment number stays -1 here; it can only be given once the list is sorted.
        segments.append({index.getSequence(), -1, range.first, range.second, index, clusterOf.value(index, -1)});
    }
    std::sort(segments.begin(), segments.end(), [](const quiravelExportSegment &a, const quiravelExportSegment &b) {
        if (a.sequence != b.sequence)
            return a.sequence < b.sequence;
        if (a.firstFrame != b.firstFrame)
            return a.firstFrame < b.firstFrame;
        // std::sort does not keep the order of equal elements, so segments that start on the same
        // frame need this last comparison to come out the same way each time.
        return a.representative < b.representative;
    });
    // A start value that is no sequence index makes the first segment open a new run. Sorted
    // sequences 0, 0, 1 are numbered 0, 1, 0. This relies on the sort having put each run's
    // segments next to each other.
    int iSequence = INT_MIN;
    int iSegment = 0;
    for (quiravelExportSegment &segment : segments) {
        if (segment.sequence != iSequence) {
            iSequence = segment.sequence;
            iSegment = 0;
        }
        segment.segment = iSegment++;
    }
    return segments;
}

int exportWindowCount(qint32 iStart, qint32 iEnd, qint32 iStep)
{
    if (iStep < 1 || iEnd < iStart)
        return 0;
    // Both ends count: start 0, end 100, step 25 gives 100 / 25 + 1 = 5 windows, and end 99 gives
    // 3 + 1 = 4. The subtraction is done in 64 bits because the difference of two 32-bit times may
    // not fit in 32.
    return int((qint64(iEnd) - iStart) / iStep + 1);
}

// The list has one entry per window whatever the run holds, so runsTable can index it with the
// same window numbers as its header. Windows that the run does not reach keep the -1 they start
// with.
QList<int> exportRunWindowFrames(const quiravelExportRun &run, qint32 iStart, qint32 iEnd, qint32 iStep)
{
    const int iWindows = exportWindowCount(iStart, iEnd, iStep);
    QList<int> frames(iWindows, -1);
    // A count of 0 also covers a step below 1, which would otherwise divide by zero or keep the
    // loop from moving forward. A run whose frame time is 0 or beyond the signed 32-bit range gets
    // -1 in every window.
    if (iWindows == 0 || run.timePerFrame == 0 || run.timePerFrame > quint32(INT32_MAX))
        return frames;
    // Windows of one frame, walked from the run's own start as the cluster view's run paths are.
    for (qint64 t = run.startTime; t <= run.endTime; t += iStep) {
        // The run's times need not fall on window starts: with start 0 and step 10, a run starting
        // at 25 is looked at for 25, 35, 45, which land in windows 2, 3 and 4.
        const qint64 iWindow = (t - iStart) / iStep;
        if (iWindow < 0 || iWindow >= iWindows)
            continue;
        const qint64 iFrame = frameOfTime(t, run.startTime, run.timePerFrame);
        // Frames outside 0 to quiravelMaxFrames leave the window at -1, and a window that already
        // has a frame keeps it.
        if (iFrame >= 0 && iFrame <= quiravelMaxFrames && frames.at(iWindow) < 0)
            frames[iWindow] = int(iFrame);
    }
    return frames;
}

QString csvField(const QString &strValue)
{
    // Spaces at either end force quotes because some readers trim bare fields. The empty check
    // must come before front() and back(), which need at least one character; an empty value is
    // written as nothing at all.
    const bool bQuote = strValue.contains(QLatin1Char(',')) || strValue.contains(QLatin1Char('"')) ||
                        strValue.contains(QLatin1Char('\n')) || strValue.contains(QLatin1Char('\r')) ||
                        (!strValue.isEmpty() && (strValue.front().isSpace() || strValue.back().isSpace()));
    if (!bQuote)
        return strValue;
    QString strQuoted = strValue;
    // The inner quotes are doubled before the outer pair is added, or the outer pair would be
    // doubled too: a"b becomes "a""b".
    strQuoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + strQuoted + QLatin1Char('"');
}

QByteArray csvText(const QList<QStringList> &rows)
{
    QByteArray text;
    for (const QStringList &row : rows) {
        QStringList fields;
        for (const QString &strValue : row)
            fields.append(csvField(strValue));
        // Fields are quoted before joining, so the commas added here are the only bare ones in the
        // line.
        text += fields.join(QLatin1Char(',')).toUtf8();
        text += '\n';
    }
    return text;
}

QList<QStringList> segmentsTable(const quiravelExportInput &input)
{
    QList<QStringList> rows;
    // Header and cells are matched by position only, here and in the other tables: a new column
    // must be added at the same place in both.
    rows.append({"run", "run_folder", "segment", "first_frame", "last_frame", "representative_frame", "cluster"});
    for (const quiravelExportSegment &segment : exportSegments(input.indices, input.parents, input.clusters))
        rows.append({QString::number(runNumber(input, segment.sequence)), runFolder(input, segment.sequence),
                     QString::number(segment.segment), QString::number(segment.firstFrame),
                     QString::number(segment.lastFrame), QString::number(segment.representative.getFrame()),
                     QString::number(segment.cluster)});
    return rows;
}

QList<QStringList> clustersTable(const quiravelExportInput &input)
{
    QList<QStringList> rows;
    rows.append({"cluster", "members", "segments", "runs", "medoid_run", "medoid_run_folder", "medoid_frame",
                 "first_window", "last_window", "mean_distance"});
    QHash<int, int> segmentsPerCluster;
    const QHash<quiravelDataIndex, int> clusterOf = clusterOfFrames(input.clusters);
    // Every index is one segment's representative, so counting the indices per cluster counts its
    // segments. Those in no cluster are passed over, and a cluster that gets none reads as 0
    // below.
    for (const quiravelDataIndex &index : input.indices) {
        const int c = clusterOf.value(index, -1);
        if (c >= 0)
            ++segmentsPerCluster[c];
    }
    for (qsizetype c = 0; c < input.clusters.size(); ++c) {
        const quiravelDataCluster &cluster = input.clusters.at(c);
        const quiravelDataIndex medoid = cluster.representative();
        // An index value of -1 stands for no medoid; its three columns are then left empty rather
        // than filled with a run and frame that do not exist.
        const bool bMedoid = medoid.value() != -1;
        const QSet<int> &frames = cluster.frames();
        // min_element and max_element return the end iterator for an empty set, which must not be
        // dereferenced. The set is unordered, so both ends have to be searched for.
        const bool bFrames = !frames.isEmpty();
        rows.append({QString::number(c), QString::number(cluster.size()),
                     QString::number(segmentsPerCluster.value(int(c))), QString::number(cluster.sequences().size()),
                     bMedoid ? QString::number(runNumber(input, medoid.getSequence())) : QString(),
                     bMedoid ? runFolder(input, medoid.getSequence()) : QString(),
                     bMedoid ? QString::number(medoid.getFrame()) : QString(),
                     bFrames ? QString::number(*std::min_element(frames.cbegin(), frames.cend())) : QString(),
                     bFrames ? QString::number(*std::max_element(frames.cbegin(), frames.cend())) : QString(),
                     shortest(double(cluster.meanDistance()))});
    }
    return rows;
}

QList<QStringList> runsTable(const quiravelExportInput &input)
{
    const int iWindows = exportWindowCount(input.startTime, input.endTime, input.timeStep);
    QStringList header = {"run", "run_folder"};
    header += input.parameterKeys;
    for (int w = 0; w < iWindows; ++w)
        header.append(QStringLiteral("window_%1").arg(w));
    QList<QStringList> rows = {header};

    const QHash<quiravelDataIndex, int> clusterOf = clusterOfFrames(input.clusters);
    for (qsizetype s = 0; s < input.runs.size(); ++s) {
        const quiravelExportRun &run = input.runs.at(s);
        QStringList row = {QString::number(run.number), run.folder};
        for (const QString &strKey : input.parameterKeys) {
            const auto it = run.parameters.constFind(strKey);
            // A parameter the run does not give becomes an empty field, which keeps the later
            // columns in place and cannot be taken for a real 0.
            row.append(it == run.parameters.constEnd() ? QString() : shortest(*it));
        }
        // The same start, end and step as for the header, so frames holds exactly iWindows entries
        // and at(w) stays in range.
        const QList<int> frames = exportRunWindowFrames(run, input.startTime, input.endTime, input.timeStep);
        for (int w = 0; w < iWindows; ++w) {
            // The sequence index here is the run's position in input.runs, not its folder number.
            // The index may be built from a frame of -1, but it is looked up only after that case
            // is ruled out.
            const quiravelDataIndex index(int(s), 0, frames.at(w));
            // Empty: no analysed frame there; -1: analysed, in no cluster.
            if (frames.at(w) < 0 || !input.parents.contains(index))
                row.append(QString());
            else
                row.append(QString::number(clusterOf.value(index, -1)));
        }
        rows.append(row);
    }
    return rows;
}

QList<QStringList> representativesTable(const quiravelExportInput &input)
{
    // Keyed by representative, because exportSegments returns run and frame order while this table
    // must keep the stored order.
    QHash<quiravelDataIndex, QPair<int, int>> segmentAndCluster;
    for (const quiravelExportSegment &segment : exportSegments(input.indices, input.parents, input.clusters))
        segmentAndCluster.insert(segment.representative, {segment.segment, segment.cluster});
    QList<QStringList> rows;
    rows.append({"row", "run", "run_folder", "frame", "segment", "cluster"});
    for (qsizetype i = 0; i < input.indices.size(); ++i) {
        const quiravelDataIndex index = input.indices.at(i);
        const QPair<int, int> info = segmentAndCluster.value(index, {-1, -1});
        // The row column is the position in input.indices, so row i here describes both row i and
        // column i of the distance matrix.
        rows.append({QString::number(i), QString::number(runNumber(input, index.getSequence())),
                     runFolder(input, index.getSequence()), QString::number(index.getFrame()),
                     QString::number(info.first), QString::number(info.second)});
    }
    return rows;
}

QByteArray summaryJson(const quiravelExportInput &input)
{
    int iNoise = 0;
    const QHash<quiravelDataIndex, int> clusterOf = clusterOfFrames(input.clusters);
    // A segment counts as noise when its representative is in no cluster; the segments table shows
    // the same ones with cluster -1.
    for (const quiravelDataIndex &index : input.indices)
        iNoise += clusterOf.contains(index) ? 0 : 1;

    QJsonObject counts;
    counts.insert("runs", int(input.runs.size()));
    counts.insert("windows", exportWindowCount(input.startTime, input.endTime, input.timeStep));
    counts.insert("analysed_frames", int(input.parents.size()));
    counts.insert("segments", int(input.indices.size()));
    counts.insert("clusters", int(input.clusters.size()));
    counts.insert("noise_segments", iNoise);

    QJsonObject factors;
    factors.insert("minimum_size", double(input.minimumSizeFactor));
    factors.insert("distance", double(input.distanceFactor));

    QJsonObject time;
    time.insert("start", input.startTime);
    time.insert("end", input.endTime);
    time.insert("step", input.timeStep);

    QJsonArray steps;
    for (const auto &step : input.stepTimes) {
        QJsonObject entry;
        entry.insert("step", step.first);
        entry.insert("milliseconds", double(step.second));
        steps.append(entry);
    }

    // QJsonObject keeps its keys sorted, so the order of these inserts does not show in the file.
    // The step times are an array because their order matters.
    QJsonObject root;
    root.insert("project", input.project);
    root.insert("settings", input.settingsPath);
    root.insert("data_directory", input.dataDirectory);
    root.insert("program", input.program);
    root.insert("version", input.version);
    root.insert("counts", counts);
    root.insert("factors", factors);
    root.insert("radius", double(input.radius));
    root.insert("minimum_count", input.minimumCount);
    root.insert("median_distance", double(input.medianDistance));
    root.insert("time", time);
    root.insert("stored_results_reused", input.storedResultsReused);
    root.insert("step_times", steps);
    root.insert("parameters", QJsonArray::fromStringList(input.parameterKeys));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QVector<double> exportDistanceMatrix(const QVector<qreal> &distances, int n)
{
    // Everything starts as infinity, so a list of the wrong size gives a matrix with no usable
    // distance, diagonal included. The product is taken in qsizetype: n = 50000 needs 2500000000
    // entries, more than a 32-bit int holds.
    QVector<double> matrix(qsizetype(n) * n, std::numeric_limits<double>::infinity());
    if (distances.size() != qsizetype(n) * n)
        return matrix;
    for (qsizetype i = 0; i < matrix.size(); ++i) {
        const double d = distances.at(i);
        // The store marks a distance never computed by the largest finite double.
        if (d < DBL_MAX)
            matrix[i] = d;
    }
    // Done after the copy, so that the diagonal is 0 whatever was stored there.
    for (int i = 0; i < n; ++i)
        matrix[qsizetype(i) * n + i] = 0.0;
    return matrix;
}

QByteArray npyMatrix(const QVector<double> &values, qint64 iRows, qint64 iColumns)
{
    QByteArray header = QStringLiteral("{'descr': '<f8', 'fortran_order': False, 'shape': (%1, %2), }")
                            .arg(iRows)
                            .arg(iColumns)
                            .toLatin1();
    // Magic, version and the length field take 10 bytes; the header ends with a line feed and
    // the data start on a multiple of 64 bytes.
    const qsizetype iTotal = ((10 + header.size() + 1 + 63) / 64) * 64;
    // For a 3 x 3 matrix the text is 59 bytes, iTotal is (133 / 64) * 64 = 128, and 128 - 10 - 59
    // - 1 = 58 spaces are added. With the line feed the header is 118 bytes, and 10 + 118 = 128.
    header.append(QByteArray(iTotal - 10 - header.size() - 1, ' '));
    header.append('\n');

    QByteArray out;
    out.reserve(iTotal + values.size() * 8);
    // The length is given because the six bytes are raw data. The two bytes after them are the
    // numbers 1 and 0, not the digits.
    out.append("\x93NUMPY", 6);
    out.append(char(1));
    out.append(char(0));
    // Taken after padding and line feed, as readers use it to find the first value. It is stored
    // low byte first.
    const quint16 iLength = quint16(header.size());
    out.append(char(iLength & 0xFF));
    out.append(char(iLength >> 8));
    out.append(header);
    QByteArray data(values.size() * 8, Qt::Uninitialized);
    // Values are converted one by one, so the bytes match '<f8' on a big-endian machine too.
    for (qsizetype i = 0; i < values.size(); ++i)
        qToLittleEndian<double>(values.at(i), data.data() + i * 8);
    out.append(data);
    return out;
}

bool writeResultsExport(const QString &strDirectory, const quiravelExportInput &input, QString *pError)
{
    const QDir dir(strDirectory);
    // The folder must exist before the comparison below, since canonicalPath() is empty for a path
    // that does not. A later refusal leaves the new folder behind.
    if (!dir.mkpath(QStringLiteral("."))) {
        if (pError)
            *pError = QStringLiteral("cannot make the folder %1").arg(dir.absolutePath());
        return false;
    }
    // The project folder holds the runs' own runs.csv, their parameters, and the data folder the
    // runs: an export there would replace the one or mix with the others.
    QStringList ownFolders;
    if (!input.settingsPath.isEmpty())
        ownFolders.append(QFileInfo(input.settingsPath).absolutePath());
    if (!input.dataDirectory.isEmpty())
        ownFolders.append(input.dataDirectory);
    for (const QString &strFolder : std::as_const(ownFolders)) {
        // Canonical paths resolve links and "..", so the project's folder is recognised under
        // another spelling as well.
        if (QDir(strFolder).canonicalPath() == dir.canonicalPath()) {
            if (pError)
                *pError = QStringLiteral("%1 is the project's own folder: an export needs a folder of its own")
                              .arg(dir.absolutePath());
            return false;
        }
    }
    const int n = int(input.indices.size());
    // Checked before anything is written, because exportDistanceMatrix would answer a mismatch
    // with infinities instead of an error.
    if (input.distances.size() != qsizetype(n) * n) {
        if (pError)
            *pError = QStringLiteral("the distances do not match the %1 representatives").arg(n);
        return false;
    }
    // All six contents are built in memory before the first write, so the files of one export come
    // from the same input.
    const QList<QPair<const char *, QByteArray>> files = {
        {quiravelExportSegmentsFileName, csvText(segmentsTable(input))},
        {quiravelExportClustersFileName, csvText(clustersTable(input))},
        {quiravelExportRunsFileName, csvText(runsTable(input))},
        {quiravelExportRepresentativesFileName, csvText(representativesTable(input))},
        {quiravelExportDistancesFileName, npyMatrix(exportDistanceMatrix(input.distances, n), n, n)},
        {quiravelExportSummaryFileName, summaryJson(input)},
    };
    for (const auto &file : files) {
        // The first failure ends the export. Each file is whole, but those written before it stay,
        // so the folder can then hold files of two exports.
        if (!writeFileWhole(dir.absoluteFilePath(QString::fromLatin1(file.first)), file.second, pError))
            return false;
    }
    return true;
}

// Fills what the environment knows. The project name, settings path, program, version, step times
// and the storedResultsReused flag are not touched here and stay as the caller set them.
bool collectResultsExport(const quiravelEnvironment &environment, quiravelExportInput &input, QString *pError)
{
    const auto fail = [pError](const QString &strWhy) {
        if (pError)
            *pError = strWhy;
        return false;
    };
    const quiravelDataClassifier *pClassifier = environment.classifier();
    const QString strDirectory = environment.getDirectory();
    if (strDirectory.isEmpty() || !pClassifier)
        return fail(QStringLiteral("no project is loaded"));
    if (pClassifier->isBusy())
        return fail(QStringLiteral("the analysis is still running"));
    if (pClassifier->indices().isEmpty())
        return fail(QStringLiteral("the analysis has no results"));

    // The distances are not kept in memory after the tables are built: they are read back from
    // the stored results, which must belong to these runs and these representatives.
    const QDir dir(strDirectory);
    quiravelDataClassifierManifest manifest;
    // The manifest is compared only once it has been read. Without this check, distances stored
    // for other runs could be paired with the loaded ones.
    if (!readClusterManifest(dir.filePath(QString::fromLatin1(quiravelClusterManifestFileName)), manifest) ||
        manifest != pClassifier->manifest())
        return fail(QStringLiteral("the stored results in %1 do not belong to the loaded runs").arg(strDirectory));
    QList<quiravelDataIndex> storedIndices;
    // The lists must agree in order as well as content, since a distance is found only by the
    // positions of its two representatives.
    if (!readClusterIndices(dir.filePath(QString::fromLatin1(quiravelClusterIndicesFileName)), storedIndices, {}) ||
        storedIndices != pClassifier->indices())
        return fail(QStringLiteral("the stored representatives in %1 cannot be read or differ from the analysis")
                        .arg(strDirectory));
    const qint64 n = storedIndices.size();
    if (!readClusterDistances(dir.filePath(QString::fromLatin1(quiravelClusterDistancesFileName)), input.distances,
                              n * n))
        return fail(QStringLiteral("the stored distances in %1 cannot be read").arg(strDirectory));

    // Nothing from here on returns false, so a failure above leaves the fields below as they were.
    input.dataDirectory = strDirectory;
    input.indices = storedIndices;
    input.parents = pClassifier->parents();
    input.clusters = pClassifier->clusters();
    // The factors the clusters were made with, not those set for the next clustering.
    input.minimumSizeFactor = pClassifier->clusteredMinimumSizeFactor();
    input.distanceFactor = pClassifier->clusteredDistanceFactor();
    input.radius = pClassifier->radius();
    input.minimumCount = pClassifier->minimumCount();
    input.medianDistance = pClassifier->median();

    const quiravelDataEnsemble &ensemble = environment.dataModel()->ensemble();
    input.startTime = ensemble.startTime;
    input.endTime = ensemble.endTime;
    input.timeStep = ensembleTimeStep(ensemble);
    // The sampled parameters in the project's order, as the parameter plots have them; a run's
    // value is taken from its own description (or the run table's row, which stands for it).
    QMap<int, QString> keysInOrder;
    const QHash<QString, int> &attributeIndex = environment.parameterAttributeIndex();
    // The hash has no order of its own; putting the position first in a QMap sorts the keys by it,
    // and values() returns them that way.
    for (auto it = attributeIndex.cbegin(); it != attributeIndex.cend(); ++it)
        keysInOrder.insert(it.value(), it.key());
    input.parameterKeys = keysInOrder.values();
    // Without attribute positions the names come from the run table's values, sorted so that the
    // columns do not change from one export to the next.
    if (input.parameterKeys.isEmpty()) {
        input.parameterKeys = environment.parameterRunValues().keys();
        input.parameterKeys.sort();
    }

    // Runs are appended in sequence order with none skipped, because the tables use the sequence
    // index as the position in this list. Clearing first keeps that true when input is used again.
    input.runs.clear();
    for (qsizetype s = 0; s < ensemble.sequences.size(); ++s) {
        const quiravelCacheDescription &description = ensemble.sequences.at(s);
        // The folder is the one that directly holds the description file: "/sim/run_7/cache.xml"
        // gives "run_7".
        quiravelExportRun run{environment.sequenceNumber(int(s)), QFileInfo(description.xmlPath).dir().dirName(),
                              description.startTime, description.endTime, description.timePerFrame, {}};
        for (const QString &strKey : std::as_const(input.parameterKeys)) {
            double value = 0.0;
            // A parameter that is missing or ambiguous gets no entry, which runsTable shows as an
            // empty field.
            if (runParameterValue(description.extraValues, strKey, &value))
                run.parameters.insert(strKey, value);
        }
        input.runs.append(run);
    }
    return true;
}
